// Any bytes as what a client sends on one connection: request heads, parsed as they
// arrive in pieces of a size the input picks, bodies dropped, each request answered as
// the connection answers it (the server's own refusals, "OPTIONS *", or the API's
// router), pipelined requests one after the other. Checks: the parse of growing
// pieces agrees with the parse of everything at once, and so does the body's framing;
// a refused head gets exactly its answer; every other answer is one well-formed
// HTTP/1.1 response with the status, fields and body the API promises, whose framing
// tells where it ends.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "internal/api/json.hpp"
#include "internal/api/router.hpp"
#include "internal/http/http.hpp"
#include "internal/tcms/record.hpp"
#include "server/body.hpp"
#include "server/request_parser.hpp"
#include "server/response.hpp"

namespace {

namespace server = morvane::server;
using server::HeadError;
using Status = server::RequestHeadParser::Status;

constexpr std::string_view kRoute = "/v1/status-bits";
constexpr std::string_view kDate = "Thu, 01 Jan 1970 00:00:00 GMT";
constexpr std::string_view kCloseFields = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

std::string_view fixedDate() { return kDate; }

// The API's route as the service has it, without its log line.
const morvane::api::Router& router() {
  static const morvane::api::Router r = [] {
    morvane::api::Router made;
    made.Handle("GET", kRoute, [](morvane::http::ResponseWriter& w, const morvane::http::Request&) {
      std::string body;
      FUZZ_CHECK(morvane::api::EncodeStatusBits(morvane::tcms::SensorbusStsM{}, body).has_value());
      (void)w.Write(body);
    });
    return made;
  }();
  return r;
}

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
    for (const auto& f : fields) n += morvane::http::EqualFold(f.first, name) ? 1 : 0;
    return n;
  }
  std::string get(std::string_view name) const {
    for (const auto& f : fields)
      if (morvane::http::EqualFold(f.first, name)) return f.second;
    return {};
  }
};

// Splits one response into its parts, checking the shape of the head and that the
// framing (length, chunks, or none) accounts for every body byte.
Parsed parseResponse(std::string_view out, bool head) {
  const std::string shown = morvane::fuzz::Printable(out);
  Parsed p;
  const std::size_t end = out.find("\r\n\r\n");
  FUZZ_CHECK_MSG(end != std::string_view::npos, shown);
  std::string_view lines = out.substr(0, end + 2);
  std::string_view rest = out.substr(end + 4);
  const std::size_t first = lines.find("\r\n");
  const std::string_view statusLine = lines.substr(0, first);
  FUZZ_CHECK_MSG(statusLine.size() >= 13 && statusLine.starts_with("HTTP/1.1 ") && statusLine[12] == ' ', shown);
  p.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  FUZZ_CHECK_EQ(statusLine.substr(13), server::StatusText(p.status));
  lines.remove_prefix(first + 2);
  while (!lines.empty()) {
    const std::size_t eol = lines.find("\r\n");
    const std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol + 2);
    FUZZ_CHECK_MSG(line.find_first_of("\r\n") == std::string_view::npos, shown);
    const std::size_t colon = line.find(": ");
    FUZZ_CHECK_MSG(colon != std::string_view::npos && colon > 0, shown);
    p.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  FUZZ_CHECK_MSG(p.count("Date") == 1 && p.get("Date") == kDate, shown);
  FUZZ_CHECK_MSG(p.count("Content-Length") <= 1 && p.count("Transfer-Encoding") <= 1, shown);
  FUZZ_CHECK_MSG(p.count("Content-Length") + p.count("Transfer-Encoding") <= 1, shown);
  if (head) {
    FUZZ_CHECK_MSG(rest.empty(), shown);
  } else if (p.count("Content-Length") == 1) {
    FUZZ_CHECK_EQ(p.get("Content-Length"), std::to_string(rest.size()));
    p.body = rest;
  } else if (p.count("Transfer-Encoding") == 1) {
    FUZZ_CHECK_EQ(p.get("Transfer-Encoding"), "chunked");
    for (int chunks = 0;; ++chunks) {
      FUZZ_CHECK(chunks < 1000);
      const std::size_t eol = rest.find("\r\n");
      FUZZ_CHECK_MSG(eol != std::string_view::npos, shown);
      const std::size_t n = std::strtoul(std::string(rest.substr(0, eol)).c_str(), nullptr, 16);
      rest.remove_prefix(eol + 2);
      if (n == 0) break;
      FUZZ_CHECK_MSG(rest.size() >= n + 2 && rest.substr(n, 2) == "\r\n", shown);
      p.body += rest.substr(0, n);
      rest.remove_prefix(n + 2);
    }
    FUZZ_CHECK_MSG(rest == "\r\n", shown);
  } else {
    p.body = rest;  // ended by closing the connection
  }
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t step = in.ConsumeIntegralInRange<std::size_t>(1, 64);
  const std::string stream = in.ConsumeRemainingBytesAsString();

  server::RequestHeadParser parser;
  server::BodyDiscarder body;
  std::string out;
  server::Response response(out, &fixedDate);
  std::size_t pos = 0;
  for (int requests = 0; requests < 16 && pos < stream.size(); ++requests) {
    const std::string_view all = std::string_view(stream).substr(pos);

    // The head as it arrives, piece by piece, then all of it at once.
    parser.Reset();
    std::size_t seen = std::min(step, all.size());
    Status status;
    for (;;) {
      status = parser.Parse(all.substr(0, seen));
      if (status != Status::Incomplete || seen == all.size()) break;
      seen = std::min(seen + step, all.size());
    }
    const server::ParseOutcome whole = server::ParseRequestHead(all);
    FUZZ_CHECK(whole.status == status);
    FUZZ_CHECK(whole.error == parser.Error());
    if (status == Status::Incomplete) return 0;  // the client has more to send
    if (status == Status::Error) {
      out.clear();
      server::AppendErrorAnswer(out, parser.Error());
      FUZZ_CHECK_EQ(out, errorAnswer(parser.Error()));
      return 0;  // the connection closes after it
    }

    // A complete head: where its parts are, and what they hold.
    server::RequestHead& head = parser.Head();
    FUZZ_CHECK(head.length >= 2 && head.length <= seen && all[head.length - 1] == '\n');
    for (const server::Piece piece : {head.method, head.target, head.host})
      FUZZ_CHECK(std::size_t{piece.offset} + piece.length <= head.length);
    const std::string_view method = head.method.In(all);
    const std::string_view target = head.target.In(all);
    FUZZ_CHECK(!method.empty() && !target.empty());
    for (unsigned char c : method) FUZZ_CHECK(server::IsTokenChar(c));
    FUZZ_CHECK(head.protoMajor == 1 || head.h2Preface);
    if (head.ProtoAtLeast(1, 1) && !head.h2Preface && method != "CONNECT") FUZZ_CHECK(head.hasHost);
    FUZZ_CHECK(!(head.body == server::BodyKind::Chunked && !head.ProtoAtLeast(1, 1)));

    std::vector<morvane::http::HeaderField> fields;
    for (const server::FieldPiece& f : head.fields) fields.push_back({f.name.In(all), f.value.In(all)});
    morvane::http::Request request;
    request.Method = method;
    request.RequestURI = target;
    request.Url = head.url;
    request.ProtoMajor = head.protoMajor;
    request.ProtoMinor = head.protoMinor;
    request.Header = fields;
    request.RemoteAddr = "127.0.0.1:40000";

    server::ResponseContext context;
    context.head = method == "HEAD";
    context.http11 = head.ProtoAtLeast(1, 1);
    context.wantsClose = head.connectionClose || (!context.http11 && !head.connectionKeepAlive);
    context.wantsKeepAlive10 = !context.http11 && head.connectionKeepAlive && !head.connectionClose;
    response.Reset(context);
    const bool optionsStar = method == "OPTIONS" && target == "*";
    if (optionsStar) {
      response.Headers().Set("Content-Length", "0");
      response.WriteHeader(200);
    } else {
      router().ServeHTTP(response, request);
    }

    // The body, dropped in the same pieces, then all at once.
    const std::string_view after = all.substr(head.length);
    const std::uint64_t limit = optionsStar ? server::kMaxOptionsBody : server::kMaxDiscardedBody;
    body.Reset(head.body, head.contentLength, limit);
    std::size_t consumed = 0;
    while (body.state() == server::BodyDiscarder::State::Reading && consumed < after.size())
      consumed += body.Feed(after.substr(consumed, step));
    server::BodyDiscarder once;
    once.Reset(head.body, head.contentLength, limit);
    FUZZ_CHECK(once.Feed(after) == consumed);
    FUZZ_CHECK(once.state() == body.state());
    if (body.state() == server::BodyDiscarder::State::Reading && !head.expectContinue) return 0;
    // A client that waits for a go-ahead gets the final answer instead; its body stays unread.
    const bool unread = head.body != server::BodyKind::None &&
                        (head.expectContinue || body.state() != server::BodyDiscarder::State::Done);

    const bool closeAfter = response.Finish(unread || head.h2Preface);
    const Parsed p = parseResponse(out, context.head);
    FUZZ_CHECK((p.count("Connection") == 1 && p.get("Connection") == "close") == (closeAfter && context.http11));
    if (p.count("Content-Length") == 0 && p.count("Transfer-Encoding") == 0 && !p.body.empty())
      FUZZ_CHECK(closeAfter);
    if (!context.http11 && !context.wantsKeepAlive10) FUZZ_CHECK(closeAfter);

    // Every body of the API fits the hold-back buffer, so its length is always declared.
    if (!context.head && p.status != 204 && p.status != 304 && p.status >= 200)
      FUZZ_CHECK_EQ(p.get("Content-Length"), std::to_string(p.body.size()));

    // The answer that this method and target call for.
    const std::string_view routing = morvane::api::RoutingPath(head.url);
    const bool known = std::find(std::begin(morvane::api::kKnownMethods), std::end(morvane::api::kKnownMethods),
                                 method) != std::end(morvane::api::kKnownMethods);
    if (optionsStar) {
      FUZZ_CHECK(p.status == 200 && p.get("Content-Length") == "0" && p.body.empty());
    } else if (!known) {
      FUZZ_CHECK(p.status == 405 && p.count("Allow") == 0 && p.body.empty());
    } else if (routing == kRoute && method == "GET") {
      FUZZ_CHECK(p.status == 200 && p.body.size() == 693);
      FUZZ_CHECK_EQ(p.get("Content-Type"), "text/plain; charset=utf-8");
    } else if (routing == kRoute) {
      FUZZ_CHECK(p.status == 405 && p.count("Allow") == 1 && p.get("Allow") == "GET" && p.body.empty());
    } else {
      FUZZ_CHECK(p.status == 404 && p.get("X-Content-Type-Options") == "nosniff");
      if (!context.head) FUZZ_CHECK_EQ(p.body, "404 page not found\n");
    }
    if (closeAfter) return 0;
    pos += head.length + consumed;
  }
  return 0;
}
