#include "server/response.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

namespace morvane::server {
namespace {

constexpr std::string_view kDate = "Tue, 15 Dec 2026 05:33:27 GMT";
std::string_view fixedDate() { return kDate; }

const std::string kJSON = "{\"life_b\":0}\n";

ResponseContext http11() { return ResponseContext{}; }
ResponseContext head11() {
  ResponseContext c;
  c.head = true;
  return c;
}
ResponseContext http10(bool keepAlive) {
  ResponseContext c;
  c.http11 = false;
  c.wantsClose = !keepAlive;
  c.wantsKeepAlive10 = keepAlive;
  return c;
}
ResponseContext close11() {
  ResponseContext c;
  c.wantsClose = true;
  return c;
}

struct FramingCase {
  const char* label;
  ResponseContext context;
  std::function<void(http::ResponseWriter&)> handler;
  bool mustClose;
  std::string expected;
  bool closeAfter;
};

std::string D() { return std::string("Date: ") + std::string(kDate) + "\r\n"; }

std::vector<FramingCase> framingCases() {
  const std::string body2048(2048, 'a');
  const std::string body2049(2049, 'b');
  return {
      {"nothing written", http11(), [](auto&) {}, false,
       "HTTP/1.1 200 OK\r\n" + D() + "Content-Length: 0\r\n\r\n", false},
      {"body without type is sniffed", http11(), [](auto& w) { (void)w.Write(kJSON); }, false,
       "HTTP/1.1 200 OK\r\n" + D() + "Content-Length: 13\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + kJSON,
       false},
      {"binary body is sniffed as such", http11(), [](auto& w) { (void)w.Write(std::string_view("\x00\x01\x02", 3)); }, false,
       "HTTP/1.1 200 OK\r\n" + D() + "Content-Length: 3\r\nContent-Type: application/octet-stream\r\n\r\n" +
           std::string("\x00\x01\x02", 3),
       false},
      {"not-found answer", http11(),
       [](auto& w) {
         w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
         w.Headers().Set("X-Content-Type-Options", "nosniff");
         w.WriteHeader(404);
         (void)w.Write("404 page not found\n");
       },
       false,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" + D() +
           "Content-Length: 19\r\n\r\n404 page not found\n",
       false},
      {"method-not-allowed answer", http11(),
       [](auto& w) {
         w.Headers().Add("Allow", "GET");
         w.WriteHeader(405);
         (void)w.Write("");
       },
       false, "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\n" + D() + "Content-Length: 0\r\n\r\n", false},
      {"HEAD without body bytes has no length", head11(),
       [](auto& w) {
         w.Headers().Add("Allow", "GET");
         w.WriteHeader(405);
         (void)w.Write("");
       },
       false, "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\n" + D() + "\r\n", false},
      {"HEAD with body bytes gets their length, not the bytes", head11(), [](auto& w) { (void)w.Write(kJSON); }, false,
       "HTTP/1.1 200 OK\r\n" + D() + "Content-Length: 13\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n", false},
      {"status without body", http11(), [](auto& w) { w.WriteHeader(500); }, false,
       "HTTP/1.1 500 Internal Server Error\r\n" + D() + "Content-Length: 0\r\n\r\n", false},
      {"204 has no length", http11(), [](auto& w) { w.WriteHeader(204); }, false,
       "HTTP/1.1 204 No Content\r\n" + D() + "\r\n", false},
      {"304 has no length", http11(), [](auto& w) { w.WriteHeader(304); }, false,
       "HTTP/1.1 304 Not Modified\r\n" + D() + "\r\n", false},
      {"first status counts", http11(),
       [](auto& w) {
         w.WriteHeader(404);
         w.WriteHeader(500);
         (void)w.Write("x");
       },
       false, "HTTP/1.1 404 Not Found\r\n" + D() + "Content-Length: 1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nx",
       false},
      {"unregistered status", http11(), [](auto& w) { w.WriteHeader(599); }, false,
       "HTTP/1.1 599 \r\n" + D() + "Content-Length: 0\r\n\r\n", false},
      {"status out of range", http11(), [](auto& w) { w.WriteHeader(42); }, false,
       "HTTP/1.1 500 Internal Server Error\r\n" + D() + "Content-Length: 0\r\n\r\n", false},
      {"2048 bytes are held back whole", http11(), [body2048](auto& w) { (void)w.Write(body2048); }, false,
       "HTTP/1.1 200 OK\r\n" + D() + "Content-Length: 2048\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body2048,
       false},
      {"2049 bytes go in chunks over HTTP/1.1", http11(), [body2049](auto& w) { (void)w.Write(body2049); }, false,
       "HTTP/1.1 200 OK\r\n" + D() + "Content-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" +
           body2049 + "\r\n0\r\n\r\n",
       false},
      {"later writes are chunks of their own", http11(),
       [](auto& w) {
         (void)w.Write(std::string(2000, 'c'));
         (void)w.Write(std::string(100, 'd'));
         (void)w.Write("");
         (void)w.Write("eeeee");
       },
       false,
       "HTTP/1.1 200 OK\r\n" + D() + "Content-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n834\r\n" +
           std::string(2000, 'c') + std::string(100, 'd') + "\r\n5\r\neeeee\r\n0\r\n\r\n",
       false},
      {"2049 bytes over HTTP/1.0 end with the connection", http10(true), [body2049](auto& w) { (void)w.Write(body2049); }, false,
       "HTTP/1.1 200 OK\r\n" + D() + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body2049, true},
      {"HTTP/1.0 keep-alive with a length", http10(true), [](auto& w) { (void)w.Write("ok"); }, false,
       "HTTP/1.1 200 OK\r\n" + D() + "Content-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\nok",
       false},
      {"HTTP/1.0 HEAD keep-alive", []{ auto c = http10(true); c.head = true; return c; }(), [](auto& w) { w.WriteHeader(405); },
       false, "HTTP/1.1 405 Method Not Allowed\r\n" + D() + "Connection: keep-alive\r\n\r\n", false},
      {"HTTP/1.0 without keep-alive closes", http10(false), [](auto& w) { (void)w.Write("ok"); }, false,
       "HTTP/1.1 200 OK\r\n" + D() + "Content-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nok", true},
      {"HTTP/1.0 keep-alive while shutting down", http10(true), [](auto& w) { (void)w.Write("ok"); }, true,
       "HTTP/1.1 200 OK\r\n" + D() + "Content-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nok", true},
      {"client asked to close", close11(), [](auto& w) { (void)w.Write("ok"); }, false,
       "HTTP/1.1 200 OK\r\n" + D() + "Content-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nok",
       true},
      {"server must close", http11(), [](auto& w) { (void)w.Write("ok"); }, true,
       "HTTP/1.1 200 OK\r\n" + D() + "Content-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nok",
       true},
      {"handler asks to close", http11(),
       [](auto& w) {
         w.Headers().Set("Connection", "close");
         w.WriteHeader(204);
       },
       false, "HTTP/1.1 204 No Content\r\n" + D() + "Connection: close\r\n\r\n", true},
      {"handler's own Date and Content-Type", http11(),
       [](auto& w) {
         w.Headers().Set("Date", "yesterday");
         w.Headers().Set("Content-Type", "application/json");
         (void)w.Write("{}");
       },
       false, "HTTP/1.1 200 OK\r\nDate: yesterday\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", false},
      {"handler's own Content-Length", http11(),
       [](auto& w) {
         w.Headers().Set("Content-Length", "3");
         (void)w.Write("abc");
       },
       false, "HTTP/1.1 200 OK\r\n" + D() + "Content-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nabc", false},
      {"body short of the handler's length closes", http11(),
       [](auto& w) {
         w.Headers().Set("Content-Length", "5");
         (void)w.Write("abc");
       },
       false,
       "HTTP/1.1 200 OK\r\n" + D() + "Content-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nabc",
       true},
      {"line breaks in values are blanked", http11(),
       [](auto& w) {
         w.Headers().Set("X-A", "a\r\nInjected: 1");
         w.WriteHeader(204);
       },
       false, "HTTP/1.1 204 No Content\r\nX-A: a  Injected: 1\r\n" + D() + "\r\n", false},
      {"fields set after the status are dropped", http11(),
       [](auto& w) {
         w.WriteHeader(204);
         w.Headers().Set("X-Late", "1");
       },
       false, "HTTP/1.1 204 No Content\r\n" + D() + "\r\n", false},
  };
}

TEST(Response, FramesHandlerOutput) {
  std::string out;
  Response response(out, &fixedDate);
  for (const FramingCase& c : framingCases()) {
    SCOPED_TRACE(c.label);
    response.Reset(c.context);
    c.handler(response);
    const bool closeAfter = response.Finish(c.mustClose);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(closeAfter, c.closeAfter);
  }
}

TEST(Response, WriteErrors) {
  std::string out;
  Response response(out, &fixedDate);

  response.Reset(http11());
  response.WriteHeader(204);
  auto r = response.Write("x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "http: request method or response status code does not allow body");

  response.Reset(http11());
  response.Headers().Set("Content-Length", "2");
  ASSERT_TRUE(response.Write("ab").has_value());
  r = response.Write("c");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "http: wrote more than the declared Content-Length");

  response.Reset(http11());
  r = response.Write(kJSON);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, kJSON.size());
}

TEST(Response, ErrorAnswers) {
  const std::string fields = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  struct Row {
    HeadError error;
    std::string expected;
  } rows[] = {
      {HeadError::TooLarge, "HTTP/1.1 431 Request Header Fields Too Large" + fields + "431 Request Header Fields Too Large"},
      {HeadError::UnsupportedTransferEncoding, "HTTP/1.1 501 Not Implemented" + fields + "Unsupported transfer encoding"},
      {HeadError::MissingHost,
       "HTTP/1.1 400 Bad Request: missing required Host header" + fields + "400 Bad Request: missing required Host header"},
      {HeadError::MalformedHost, "HTTP/1.1 400 Bad Request: malformed Host header" + fields + "400 Bad Request: malformed Host header"},
      {HeadError::InvalidHeaderName, "HTTP/1.1 400 Bad Request: invalid header name" + fields + "400 Bad Request: invalid header name"},
      {HeadError::InvalidHeaderValue,
       "HTTP/1.1 400 Bad Request: invalid header value" + fields + "400 Bad Request: invalid header value"},
      {HeadError::UnsupportedVersion,
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + fields +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {HeadError::BadRequest, "HTTP/1.1 400 Bad Request" + fields + "400 Bad Request"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.expected.substr(0, 40));
    std::string out;
    AppendErrorAnswer(out, r.error);
    EXPECT_EQ(out, r.expected);
  }
}

TEST(Response, HTTPDate) {
  struct Row {
    std::time_t t;
    const char* text;
  } rows[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1798868007, "Sat, 02 Jan 2027 05:33:27 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    char out[29];
    FormatHTTPDate(r.t, out);
    EXPECT_EQ(std::string_view(out, 29), r.text);
  }
  EXPECT_EQ(CurrentHTTPDate().size(), 29u);
  EXPECT_EQ(CurrentHTTPDate().substr(25), " GMT");
}

TEST(Response, StatusTexts) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(405), "Method Not Allowed");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(505), "HTTP Version Not Supported");
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace morvane::server
