// The server's share of one request: reading the head, framing the answer, and
// dropping a small body. Sockets and the handler are left out.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "server/body.hpp"
#include "server/request_parser.hpp"
#include "server/response.hpp"

namespace {

using morvane::server::BodyDiscarder;
using morvane::server::BodyKind;
using morvane::server::RequestHeadParser;
using morvane::server::Response;
using morvane::server::ResponseContext;

// What curl sends for the status bits.
constexpr std::string_view kCurlRequest =
    "GET /v1/status-bits HTTP/1.1\r\nHost: 192.0.2.10:9090\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";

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

// The 200 answer: a 693-byte body written once, held back, framed with its length.
void BM_FrameStatusAnswer(benchmark::State& state) {
  const std::string body(692, '0');
  const std::string json = "{" + body.substr(1) + "\n";
  std::string out;
  Response response(out);
  for (auto _ : state) {
    response.Reset(ResponseContext{});
    benchmark::DoNotOptimize(response.Write(json));
    benchmark::DoNotOptimize(response.Finish(false));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_FrameStatusAnswer);

// The not-found answer: two fields set by the handler, then the body.
void BM_FrameNotFoundAnswer(benchmark::State& state) {
  std::string out;
  Response response(out);
  for (auto _ : state) {
    response.Reset(ResponseContext{});
    response.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    response.Headers().Set("X-Content-Type-Options", "nosniff");
    response.WriteHeader(404);
    benchmark::DoNotOptimize(response.Write("404 page not found\n"));
    benchmark::DoNotOptimize(response.Finish(false));
  }
}
BENCHMARK(BM_FrameNotFoundAnswer);

void BM_DropChunkedBody(benchmark::State& state) {
  std::string body;
  for (int i = 0; i < 16; ++i) body += "100\r\n" + std::string(256, 'x') + "\r\n";
  body += "0\r\n\r\n";
  BodyDiscarder discarder;
  for (auto _ : state) {
    discarder.Reset(BodyKind::Chunked, 0, morvane::server::kMaxDiscardedBody);
    benchmark::DoNotOptimize(discarder.Feed(body));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_DropChunkedBody);

}  // namespace
