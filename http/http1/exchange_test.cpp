#include "http/http1/exchange.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace morvane::http1 {
namespace {

const std::string kDate = "Date: <date>\r\n";
const std::string kJSON = "{\"life_b\":0}\n";

// A stream that never has anything: only the framing of its answer counts here.
class QuietStream final : public http::Stream {
 public:
  bool Next(std::string&) override { return true; }
  void Listen(std::function<void()>) override {}
};

// Answers by path, as the API does and a little more.
class TestHandler final : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) override {
    ++calls;
    method = r.Method;
    url.clear();
    r.Url.AppendString(url);
    peer = r.RemoteAddr;
    const std::string_view path = r.Url.Path;
    if (path == "/json") {
      (void)w.Write(kJSON, "text/plain; charset=utf-8");
    } else if (path == "/kept") {
      (void)w.Write(kept, "text/plain; charset=utf-8");
    } else if (path == "/405") {
      w.Headers().Add("Allow", "GET");
      w.WriteHeader(405);
      (void)w.Write({});
    } else if (path == "/500") {
      w.WriteHeader(500);
    } else if (path == "/stream") {
      (void)w.Write("replaced by the stream");
      w.StartStream(std::make_shared<QuietStream>(), "text/event-stream");
    } else if (path == "/first") {
      w.WriteHeader(404);
      w.WriteHeader(500);
      (void)w.Write("x");
    } else {
      w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
      w.Headers().Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");
    }
  }

  int calls = 0;
  std::string kept = "kept text\n";  // the handler's own bytes, changed after it wrote them
  std::string method;
  std::string url;
  std::string peer;
};

// The answer with its Date value replaced by <date>, once it has the shape of one.
std::string maskDate(std::string answer) {
  const std::size_t at = answer.find("\r\nDate: ");
  if (at == std::string::npos || answer.size() < at + 8 + 29) return answer;
  const std::string_view value = std::string_view(answer).substr(at + 8, 29);
  if (value[3] == ',' && value.ends_with(" GMT")) answer.replace(at + 8, 29, "<date>");
  return answer;
}

// The status code in an answer's status line, "HTTP/1.1 NNN ...".
int statusInLine(std::string_view answer) {
  if (answer.size() < 12) return -1;
  return std::stoi(std::string(answer.substr(9, 3)));
}

struct Result {
  std::string answer;  // Date masked
  NextStep after;
  std::size_t consumed;  // request bytes taken: head and body
};

// One request through all steps, its bytes arriving at once. A body that is not all
// there counts as a connection that broke off.
Result exchangeOnce(Exchange& e, std::string_view bytes, bool mustClose) {
  EXPECT_NE(e.ReadHead(bytes), RequestHeadParser::Status::Incomplete);
  std::size_t consumed = e.Serve(bytes);
  consumed += e.DropBody(bytes.substr(consumed));
  std::string out;
  const NextStep after = e.Answer(mustClose || e.BodyPending(), out);
  EXPECT_EQ(e.AnswerStatus(), statusInLine(out));
  return Result{maskDate(out), after, consumed};
}

const char* afterName(NextStep a) {
  switch (a) {
    case NextStep::Next: return "Next";
    case NextStep::Close: return "Close";
    case NextStep::Linger: return "Linger";
    case NextStep::Stream: return "Stream";
  }
  return "?";
}

std::string refusal(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

TEST(Exchange, AnswersRequests) {
  const std::string json = "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 13\r\nContent-Type: text/plain; charset=utf-8\r\n";
  const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "X-Content-Type-Options: nosniff\r\n" + kDate + "Content-Length: 19\r\n";
  const std::string allow405 = "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\n" + kDate;
  const std::string options = "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 0\r\n";
  struct Row {
    const char* label;
    std::string request;
    bool mustClose;
    std::string answer;
    NextStep after;
    int handlerCalls;
  } rows[] = {
      {"typed body", "GET /json HTTP/1.1\r\nHost: a\r\n\r\n", false, json + "\r\n" + kJSON, NextStep::Next, 1},
      {"fields set by the handler come first", "GET /nope HTTP/1.1\r\nHost: a\r\n\r\n", false,
       notFound + "\r\n404 page not found\n", NextStep::Next, 1},
      {"empty body", "POST /405 HTTP/1.1\r\nHost: a\r\n\r\n", false, allow405 + "Content-Length: 0\r\n\r\n",
       NextStep::Next, 1},
      {"status without a write", "GET /500 HTTP/1.1\r\nHost: a\r\n\r\n", false,
       "HTTP/1.1 500 Internal Server Error\r\n" + kDate + "Content-Length: 0\r\n\r\n", NextStep::Next, 1},
      {"first status counts", "GET /first HTTP/1.1\r\nHost: a\r\n\r\n", false,
       "HTTP/1.1 404 Not Found\r\n" + kDate + "Content-Length: 1\r\n\r\nx", NextStep::Next, 1},
      {"HEAD without body bytes has no length", "HEAD /405 HTTP/1.1\r\nHost: a\r\n\r\n", false, allow405 + "\r\n",
       NextStep::Next, 1},
      {"HEAD gets the length of the body, not the body", "HEAD /nope HTTP/1.1\r\nHost: a\r\n\r\n", false,
       notFound + "\r\n", NextStep::Next, 1},
      {"HTTP/1.0 closes", "GET /json HTTP/1.0\r\n\r\n", false, json + "\r\n" + kJSON, NextStep::Close, 1},
      {"HTTP/1.0 keep-alive", "GET /json HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false,
       json + "Connection: keep-alive\r\n\r\n" + kJSON, NextStep::Next, 1},
      {"HTTP/1.0 keep-alive and close", "GET /json HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false,
       json + "\r\n" + kJSON, NextStep::Close, 1},
      {"HTTP/1.0 keep-alive while shutting down", "GET /json HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true,
       json + "\r\n" + kJSON, NextStep::Close, 1},
      {"client asks to close", "GET /json HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false,
       json + "Connection: close\r\n\r\n" + kJSON, NextStep::Close, 1},
      {"shutting down", "GET /json HTTP/1.1\r\nHost: a\r\n\r\n", true, json + "Connection: close\r\n\r\n" + kJSON,
       NextStep::Close, 1},
      {"long-lived answer: its head, then chunks", "GET /stream HTTP/1.1\r\nHost: a\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\n" + kDate + "Transfer-Encoding: chunked\r\nContent-Type: text/event-stream\r\n"
       "Connection: close\r\n\r\n", NextStep::Stream, 1},
      {"long-lived answer over HTTP/1.0: ended by the close", "GET /stream HTTP/1.0\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\n" + kDate + "Content-Type: text/event-stream\r\n\r\n", NextStep::Stream, 1},
      {"long-lived answer to HEAD: its head alone", "HEAD /stream HTTP/1.1\r\nHost: a\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\n" + kDate + "Content-Type: text/event-stream\r\n\r\n", NextStep::Next, 1},
      {"long-lived answer while shutting down: ended at once", "GET /stream HTTP/1.1\r\nHost: a\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\n" + kDate + "Transfer-Encoding: chunked\r\nContent-Type: text/event-stream\r\n"
       "Connection: close\r\n\r\n0\r\n\r\n", NextStep::Close, 1},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, notFound + "Connection: close\r\n\r\n404 page not found\n",
       NextStep::Close, 1},
      {"body dropped", "POST /405 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", false,
       allow405 + "Content-Length: 0\r\n\r\n", NextStep::Next, 1},
      {"chunked body dropped", "POST /405 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       false, allow405 + "Content-Length: 0\r\n\r\n", NextStep::Next, 1},
      {"body that broke off", "POST /405 HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nhello", false,
       allow405 + "Content-Length: 0\r\nConnection: close\r\n\r\n", NextStep::Close, 1},
      {"malformed chunked body", "POST /405 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nx\r\n", false,
       allow405 + "Content-Length: 0\r\nConnection: close\r\n\r\n", NextStep::Linger, 1},
      {"trailer line without a colon",
       "POST /405 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nE /1\r\n\r\nGET /json HTTP/1.1\r\n\r\n", false,
       allow405 + "Content-Length: 0\r\nConnection: close\r\n\r\n", NextStep::Linger, 1},
      {"body length with leading zeros",
       "POST /405 HTTP/1.1\r\nHost: a\r\nContent-Length: 00000000000000000000005\r\n\r\nhello", false,
       allow405 + "Content-Length: 0\r\n\r\n", NextStep::Next, 1},
      {"body length too large behind zeros",
       "POST /405 HTTP/1.1\r\nHost: a\r\nContent-Length: 00000009223372036854775808\r\n\r\n", false,
       refusal("400 Bad Request", "400 Bad Request"), NextStep::Close, 0},
      {"absolute-form target with an unclosed IP literal", "GET http://[::1/x HTTP/1.1\r\nHost: x\r\n\r\n", false,
       refusal("400 Bad Request", "400 Bad Request"), NextStep::Close, 0},
      {"absolute-form target with a bad port", "GET p://:g HTTP/1.1\r\nHost: x\r\n\r\n", false,
       refusal("400 Bad Request", "400 Bad Request"), NextStep::Close, 0},
      {"body longer than is dropped", "POST /405 HTTP/1.1\r\nHost: a\r\nContent-Length: 262145\r\n\r\n", false,
       allow405 + "Content-Length: 0\r\nConnection: close\r\n\r\n", NextStep::Linger, 1},
      {"client waits for a go-ahead", "POST /405 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       false, allow405 + "Content-Length: 0\r\nConnection: close\r\n\r\n", NextStep::Linger, 1},
      {"OPTIONS * is the server's", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", false, options + "\r\n", NextStep::Next, 0},
      {"OPTIONS * with 4096 body bytes",
       "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'o'), false,
       options + "\r\n", NextStep::Next, 0},
      {"OPTIONS * with 4097 body bytes", "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4097\r\n\r\n", false,
       options + "Connection: close\r\n\r\n", NextStep::Linger, 0},
      {"refused head", "GET / HTTP/1.1\r\n\r\n", false,
       refusal("400 Bad Request: missing required Host header", "400 Bad Request: missing required Host header"),
       NextStep::Close, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    TestHandler handler;
    Exchange e(handler, "192.0.2.10:51234");
    const Result got = exchangeOnce(e, r.request, r.mustClose);
    EXPECT_EQ(got.answer, r.answer);
    EXPECT_STREQ(afterName(got.after), afterName(r.after));
    EXPECT_EQ(handler.calls, r.handlerCalls);
    if (r.after == NextStep::Next) {
      EXPECT_EQ(got.consumed, r.request.size());
    }
  }
}

TEST(Exchange, HandsTheRequestOn) {
  TestHandler handler;
  Exchange e(handler, "[::1]:40000");
  exchangeOnce(e, "get http://h/v1/status%2Dbits?x HTTP/1.1\r\nHost: h\r\n\r\n", false);
  EXPECT_EQ(handler.method, "get");
  EXPECT_EQ(handler.url, "http://h/v1/status%2Dbits?x");
  EXPECT_EQ(handler.peer, "[::1]:40000");
}

// A head that the connection has no more room for (RefuseHead) gets the answer of a
// head over the limit, and the rest of it is left unread.
TEST(Exchange, HeadWithoutRoom) {
  TestHandler handler;
  Exchange e(handler, "192.0.2.10:51234");
  const std::string partial = "GET /json HTTP/1.1\r\nHost: a\r\nX-Fill: ffff";
  EXPECT_EQ(e.ReadHead(partial), RequestHeadParser::Status::Incomplete);
  e.RefuseHead();
  EXPECT_EQ(e.Serve(partial), 0u);
  std::string out;
  EXPECT_STREQ(afterName(e.Answer(false, out)), "Linger");
  EXPECT_EQ(out, refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"));
  EXPECT_EQ(e.AnswerStatus(), 431);
  EXPECT_EQ(handler.calls, 0);
}

// Requests one after another on one exchange, as a kept-alive connection has them:
// each starts where the one before it ended, and nothing of one carries over.
TEST(Exchange, RequestsInARow) {
  TestHandler handler;
  Exchange e(handler, "192.0.2.10:51234");
  const std::string first = "POST /405 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc";
  const std::string second = "HEAD /json HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string third = "GET /json HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string all = first + second + third;
  std::size_t at = 0;
  Result got = exchangeOnce(e, std::string_view(all).substr(at), false);
  EXPECT_EQ(got.consumed, first.size());
  at += got.consumed;
  got = exchangeOnce(e, std::string_view(all).substr(at), false);
  EXPECT_EQ(got.answer, "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 13\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_EQ(got.consumed, second.size());
  at += got.consumed;
  got = exchangeOnce(e, std::string_view(all).substr(at), false);
  EXPECT_EQ(got.answer,
            "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 13\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + kJSON);
  EXPECT_STREQ(afterName(got.after), "Next");
  EXPECT_EQ(handler.calls, 3);
}

// A client that polls sends the same head again and again; the parse of the first is
// used for the others, and any other head is parsed anew.
TEST(Exchange, RepeatedHeads) {
  TestHandler handler;
  Exchange e(handler, "192.0.2.10:51234");
  const std::string a = "GET /json?x=1 HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string b = "GET /json?x=2 HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string aClosing = "GET /json?x=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  // A URL too long to be kept for the next request.
  const std::string longQuery = "/json?x=" + std::string(5000, 'x');
  const std::string c = "GET " + longQuery + " HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Step {
    std::string bytes;
    std::string url;
    const char* after;
  } steps[] = {
      {a, "/json?x=1", "Next"},
      {a + b, "/json?x=1", "Next"},  // with the next request already behind it
      {b, "/json?x=2", "Next"},
      {a, "/json?x=1", "Next"},
      {aClosing, "/json?x=1", "Close"},
      {"GET /json?x=1 HTTP/1.1\r\nHost: a b\r\n\r\n", "", "Close"},  // refused: 400
      {a, "/json?x=1", "Next"},
      {c, longQuery, "Next"},
      {a, "/json?x=1", "Next"},
      {a, "/json?x=1", "Next"},
      {c, longQuery, "Next"},
      {c, longQuery, "Next"},
      {b, "/json?x=2", "Next"},
  };
  int calls = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.bytes);
    const Result got = exchangeOnce(e, step.bytes, false);
    EXPECT_STREQ(afterName(got.after), step.after);
    if (step.url.empty()) {
      EXPECT_EQ(handler.calls, calls);
      continue;
    }
    EXPECT_EQ(handler.calls, ++calls);
    EXPECT_EQ(handler.url, step.url);
    EXPECT_EQ(got.consumed, step.bytes.substr(0, step.bytes.find("\r\n\r\n") + 4).size());
    EXPECT_EQ(got.answer, "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 13\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                              (std::string_view(step.after) == "Close" ? "Connection: close\r\n" : "") + "\r\n" + kJSON);
  }
}

// The answer holds its own copy of what the handler wrote: other requests may be
// served while its body is read, and the handler's bytes may change meanwhile.
TEST(Exchange, KeptBodies) {
  TestHandler handler;
  Exchange e(handler, "192.0.2.10:51234");
  const std::string framing = "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  EXPECT_EQ(exchangeOnce(e, "GET /kept HTTP/1.1\r\nHost: a\r\n\r\n", false).answer, framing + "kept text\n");

  const std::string head = "GET /kept HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n";
  ASSERT_EQ(e.ReadHead(head), RequestHeadParser::Status::Complete);
  EXPECT_EQ(e.Serve(head), head.size());
  EXPECT_TRUE(e.BodyPending());
  handler.kept = "changed!!\n";
  EXPECT_EQ(e.DropBody("abc"), 3u);
  std::string out;
  EXPECT_EQ(e.Answer(false, out), NextStep::Next);
  EXPECT_EQ(maskDate(out), framing + "kept text\n");
}

}  // namespace
}  // namespace morvane::http1
