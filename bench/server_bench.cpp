// The server's share of one request: reading the head, framing the answer, the whole
// request step, and dropping a small body. Sockets are left out, and the handler is
// a stand-in that writes the 693-byte body.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "http/http1/exchange.hpp"
#include "http/http1/exchange.hpp"
#include "http/http1/request_parser.hpp"
#include "http/http1/response.hpp"

namespace {

using morvane::http1::BodyDiscarder;
using morvane::http1::BodyKind;
using morvane::http1::Exchange;
using morvane::http1::RequestHeadParser;
using morvane::http1::Response;

// What curl sends for the status bits.
constexpr std::string_view kCurlRequest =
    "GET /v1/status-bits HTTP/1.1\r\nHost: 192.0.2.10:9090\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// A body of the status bits' length and first byte.
std::string statusBody() { return "{" + std::string(691, '0') + "\n"; }

void BM_ParseRequestHead(benchmark::State& state) {
  RequestHeadParser parser;
  for (auto _ : state) {
    parser.Reset();
    benchmark::DoNotOptimize(parser.Parse(kCurlRequest));
    benchmark::DoNotOptimize(parser.Head().length);
  }
}
BENCHMARK(BM_ParseRequestHead);

// A request head that arrives in many small pieces: each piece resumes the parse.
void BM_ParseRequestHeadInPieces(benchmark::State& state) {
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  RequestHeadParser parser;
  for (auto _ : state) {
    parser.Reset();
    for (std::size_t n = piece; n < kCurlRequest.size() + piece; n += piece)
      benchmark::DoNotOptimize(parser.Parse(kCurlRequest.substr(0, n)));
  }
}
BENCHMARK(BM_ParseRequestHeadInPieces)->Arg(1)->Arg(16);

// The 200 answer: a 693-byte body written once, framed with its length and type.
void BM_FrameStatusAnswer(benchmark::State& state) {
  const std::string json = statusBody();
  std::string out;
  Response response;
  morvane::http::ResponseWriter& w = response;
  for (auto _ : state) {
    out.clear();
    response.Reset(false);
    benchmark::DoNotOptimize(w.Write(json, kPlainText));
    response.AppendTo(out, true, false);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_FrameStatusAnswer);

// The not-found answer: two fields set by the handler, then the body.
void BM_FrameNotFoundAnswer(benchmark::State& state) {
  std::string out;
  Response response;
  morvane::http::ResponseWriter& w = response;
  for (auto _ : state) {
    out.clear();
    response.Reset(false);
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.Headers().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    benchmark::DoNotOptimize(w.Write("404 page not found\n"));
    response.AppendTo(out, true, false);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FrameNotFoundAnswer);

// Writes the status bits' body as the API does, without the log line and the store.
class StatusBitsStandIn final : public morvane::http::Handler {
 public:
  void ServeHTTP(morvane::http::ResponseWriter& w, const morvane::http::Request&) override {
    (void)w.Write(body, kPlainText);
  }
  const std::string body = statusBody();
};

// The whole request step of a kept-alive connection: head, request, handler, answer.
void BM_ServeRequest(benchmark::State& state) {
  StatusBitsStandIn handler;
  Exchange exchange(handler, "192.0.2.10:51234");
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(exchange.ReadHead(kCurlRequest));
    benchmark::DoNotOptimize(exchange.Serve(kCurlRequest));
    benchmark::DoNotOptimize(exchange.Answer(false, out));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ServeRequest);

void BM_DropChunkedBody(benchmark::State& state) {
  std::string body;
  for (int i = 0; i < 16; ++i) body += "100\r\n" + std::string(256, 'x') + "\r\n";
  body += "0\r\n\r\n";
  BodyDiscarder discarder;
  for (auto _ : state) {
    discarder.Reset(BodyKind::Chunked, 0, 256 << 10);
    benchmark::DoNotOptimize(discarder.Feed(body));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_DropChunkedBody);

}  // namespace
