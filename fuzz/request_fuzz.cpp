// Any bytes as what a client sends on one connection, through the connection's own
// request steps (http/http1/exchange.hpp): each head read as it arrives in pieces of a
// size the input picks, the request served by the API's router, its body dropped in
// the same pieces, pipelined requests one after the other, the shutdown begun or not
// as the input says. Checks: the steps in pieces agree with the same steps on all
// bytes at once; a refused head gets exactly its answer; every other answer is one
// well-formed HTTP/1.1 response with the status, fields and body the API promises,
// and its Content-Length tells where it ends.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.hpp"
#include "internal/api/json.hpp"
#include "http/router.hpp"
#include "http/http.hpp"
#include "internal/tcms/record.hpp"
#include "http/http1/exchange.hpp"

namespace {

namespace http1 = morvane::http1;
using morvane::http::EqualFold;
using http1::NextStep;
using http1::HeadError;
using Status = http1::RequestHeadParser::Status;

constexpr std::string_view kRoute = "/v1/status-bits";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kCloseFields = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The API's route as the service has it, without its log line.
class API final : public morvane::http::Handler {
 public:
  API() {
    FUZZ_CHECK(morvane::api::EncodeStatusBits(morvane::tcms::SensorbusStsM{}, body).has_value());
    router.Handle("GET", kRoute, [this](morvane::http::ResponseWriter& w, const morvane::http::Request&) {
      (void)w.Write(body, kPlainText);
    });
  }
  void ServeHTTP(morvane::http::ResponseWriter& w, const morvane::http::Request& r) override {
    router.ServeHTTP(w, r);
  }

 private:
  std::string body;
  morvane::http::Router router;
};

std::string errorAnswer(HeadError e) {
  auto withReason = [](std::string_view status, std::string_view reason) {
    const std::string s = std::string(status) + ": " + std::string(reason);
    return "HTTP/1.1 " + s + std::string(kCloseFields) + s;
  };
  switch (e) {
    case HeadError::TooLarge:
      return "HTTP/1.1 431 Request Header Fields Too Large" + std::string(kCloseFields) +
             "431 Request Header Fields Too Large";
    case HeadError::UnsupportedTransferEncoding:
      return "HTTP/1.1 501 Not Implemented" + std::string(kCloseFields) + "Unsupported transfer encoding";
    case HeadError::MissingHost: return withReason("400 Bad Request", "missing required Host header");
    case HeadError::MalformedHost: return withReason("400 Bad Request", "malformed Host header");
    case HeadError::InvalidHeaderName: return withReason("400 Bad Request", "invalid header name");
    case HeadError::InvalidHeaderValue: return withReason("400 Bad Request", "invalid header value");
    case HeadError::UnsupportedVersion:
      return withReason("505 HTTP Version Not Supported", "unsupported protocol version");
    case HeadError::BadRequest:
      return "HTTP/1.1 400 Bad Request" + std::string(kCloseFields) + "400 Bad Request";
    case HeadError::None: break;
  }
  FUZZ_CHECK(!"an error without a kind");
  return {};
}

struct Parsed {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& f : fields) n += EqualFold(f.first, name) ? 1 : 0;
    return n;
  }
  std::string get(std::string_view name) const {
    for (const auto& f : fields)
      if (EqualFold(f.first, name)) return f.second;
    return {};
  }
};

// Splits one answer into its parts, checking the shape of the head and that its
// Content-Length accounts for every body byte.
Parsed parseAnswer(std::string_view out, bool head) {
  const std::string shown = morvane::fuzz::Printable(out);
  Parsed p;
  const std::size_t end = out.find("\r\n\r\n");
  FUZZ_CHECK_MSG(end != std::string_view::npos, shown);
  std::string_view lines = out.substr(0, end + 2);
  const std::string_view rest = out.substr(end + 4);
  const std::size_t first = lines.find("\r\n");
  const std::string_view statusLine = lines.substr(0, first);
  FUZZ_CHECK_MSG(statusLine.size() >= 13 && statusLine.starts_with("HTTP/1.1 ") && statusLine[12] == ' ', shown);
  p.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  FUZZ_CHECK_EQ(statusLine.substr(13), http1::StatusText(p.status));
  lines.remove_prefix(first + 2);
  while (!lines.empty()) {
    const std::size_t eol = lines.find("\r\n");
    const std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol + 2);
    const std::size_t colon = line.find(": ");
    FUZZ_CHECK_MSG(colon != std::string_view::npos && colon > 0, shown);
    p.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  const std::string date = p.get("Date");
  FUZZ_CHECK_MSG(p.count("Date") == 1 && date.size() == 29 && date[3] == ',' && date.ends_with(" GMT"), shown);
  FUZZ_CHECK_MSG(p.count("Content-Length") <= 1 && p.count("Transfer-Encoding") == 0, shown);
  if (head) {
    FUZZ_CHECK_MSG(rest.empty(), shown);
  } else {
    FUZZ_CHECK_EQ(p.get("Content-Length"), std::to_string(rest.size()));
    p.body = rest;
  }
  return p;
}

// The answer with its Date value blanked, to compare two answers made at different
// moments.
std::string withoutDate(std::string answer) {
  if (const std::size_t at = answer.find("\r\nDate: "); at != std::string::npos) answer.replace(at + 8, 29, 29, '-');
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t step = in.ConsumeIntegralInRange<std::size_t>(1, 64);
  const bool shuttingDown = in.ConsumeBool();
  const std::string stream = in.ConsumeRemainingBytesAsString();

  static API api;
  http1::Exchange exchange(api, "127.0.0.1:40000");
  std::size_t pos = 0;
  for (int requests = 0; requests < 16 && pos < stream.size(); ++requests) {
    const std::string_view all = std::string_view(stream).substr(pos);

    // The head as it arrives, piece by piece; the same steps on all bytes at once
    // beside them.
    std::size_t seen = std::min(step, all.size());
    Status status;
    for (;;) {
      status = exchange.ReadHead(all.substr(0, seen));
      if (status != Status::Incomplete || seen == all.size()) break;
      seen = std::min(seen + step, all.size());
    }
    http1::RequestHeadParser whole;
    whole.Reset();
    FUZZ_CHECK(whole.Parse(all) == status);
    http1::Exchange atOnce(api, "127.0.0.1:40000");
    FUZZ_CHECK(atOnce.ReadHead(all) == status);
    if (status == Status::Incomplete) return 0;  // the client has more to send

    const std::size_t headLength = exchange.Serve(all);
    FUZZ_CHECK(atOnce.Serve(all) == headLength);
    std::string out;
    if (status == Status::Error) {
      FUZZ_CHECK(headLength == 0 && !exchange.BodyPending());
      const NextStep after = exchange.Answer(shuttingDown, out);
      FUZZ_CHECK_EQ(out, errorAnswer(whole.Error()));
      FUZZ_CHECK(after == (whole.Error() == HeadError::TooLarge ? NextStep::Linger : NextStep::Close));
      return 0;  // the connection closes after it
    }

    // A complete head: where its parts are, and what they hold.
    const http1::RequestHead& head = whole.Head();
    FUZZ_CHECK(head.length == headLength && head.length >= 2 && head.length <= seen && all[head.length - 1] == '\n');
    for (const http1::ByteRange piece : {head.method, head.target})
      FUZZ_CHECK(std::size_t{piece.offset} + piece.length <= head.length);
    const std::string_view method = head.method.In(all);
    const std::string_view target = head.target.In(all);
    FUZZ_CHECK(!method.empty() && !target.empty());
    for (unsigned char c : method) FUZZ_CHECK(http1::IsTokenChar(c));
    FUZZ_CHECK(head.protoMajor == 1 || head.h2Preface);
    FUZZ_CHECK(!(head.body == http1::BodyKind::Chunked && !head.ProtoAtLeast(1, 1)));

    // The body, dropped in the same pieces, then all at once.
    const std::string_view rest = all.substr(headLength);
    std::size_t consumed = 0;
    while (exchange.BodyPending() && consumed < rest.size()) consumed += exchange.DropBody(rest.substr(consumed, step));
    FUZZ_CHECK(atOnce.DropBody(rest) == consumed);
    FUZZ_CHECK(atOnce.BodyPending() == exchange.BodyPending());
    if (exchange.BodyPending()) return 0;  // the client has more to send

    const NextStep after = exchange.Answer(shuttingDown, out);
    std::string once;
    FUZZ_CHECK(atOnce.Answer(shuttingDown, once) == after);
    FUZZ_CHECK_EQ(withoutDate(once), withoutDate(out));

    const bool isHead = method == "HEAD";
    const bool http11 = head.ProtoAtLeast(1, 1);
    const Parsed p = parseAnswer(out, isHead);
    const bool closes = after != NextStep::Next;
    FUZZ_CHECK((p.count("Connection") == 1 && p.get("Connection") == "close") == (closes && http11));
    FUZZ_CHECK((p.count("Connection") == 1 && p.get("Connection") == "keep-alive") == (!closes && !http11));
    if (shuttingDown || head.connectionClose || head.h2Preface || (!http11 && !head.connectionKeepAlive))
      FUZZ_CHECK(closes);
    if (after == NextStep::Linger) FUZZ_CHECK(head.body != http1::BodyKind::None);

    // The answer that this method and target call for.
    const std::string_view routing = morvane::http::RoutingPath(head.url);
    const bool known = std::find(std::begin(morvane::http::kKnownMethods), std::end(morvane::http::kKnownMethods),
                                 method) != std::end(morvane::http::kKnownMethods);
    const bool optionsStar = method == "OPTIONS" && target == "*";
    if (optionsStar) {
      FUZZ_CHECK(p.status == 200 && p.get("Content-Length") == "0" && p.body.empty());
    } else if (!known) {
      FUZZ_CHECK(p.status == 405 && p.count("Allow") == 0 && p.body.empty());
    } else if (routing == kRoute && method == "GET") {
      FUZZ_CHECK(p.status == 200 && p.body.size() == 693);
      FUZZ_CHECK_EQ(p.get("Content-Type"), kPlainText);
    } else if (routing == kRoute) {
      FUZZ_CHECK(p.status == 405 && p.count("Allow") == 1 && p.get("Allow") == "GET" && p.body.empty());
      FUZZ_CHECK(p.count("Content-Length") == (isHead ? 0 : 1));
    } else {
      FUZZ_CHECK(p.status == 404 && p.get("X-Content-Type-Options") == "nosniff");
      FUZZ_CHECK_EQ(p.get("Content-Length"), "19");
      if (!isHead) FUZZ_CHECK_EQ(p.body, "404 page not found\n");
    }
    if (closes) return 0;
    pos += headLength + consumed;
  }
  return 0;
}
