/*
 * Runs the status-bits handler against a fake store and a fake response writer, without a network.
 * For a single request, serve() parses the target, captures descriptor 2 around ServeHTTP and
 * leaves the writer and the log text in a Served, which the test then compares with exact expected
 * values. The tables cover routing by path and method, records that cannot be encoded and failing
 * writes. The parallel test bypasses serve(), because one capture has to span all its threads.
 */
#include "internal/api/handler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/testdata/testdata.hpp"
#include "tests/support/stderr_capture.hpp"

namespace morvane::api {
namespace {

using tcms::testdata::kZeroJSON;
using tcms::testdata::ReplaceOnce;

// Default peer of makeRequest, serve and handlingLine alike, so a test that leaves it out gets
// matching request and expected log line.
constexpr std::string_view kPeer = "192.0.2.10:51234";

using Lines = std::vector<http::Header::Line>;

// Hands out a copy of a record the test sets directly. The record has no lock, so a test may
// change it only while no request is running.
class FakeStore final : public Store {
 public:
  tcms::SensorbusStsM Get() const override {
    ++gets;
    return record;
  }
  tcms::SensorbusStsM record;
  // Mutable because Get is const, atomic because the parallel test calls Get from four threads.
  mutable std::atomic<int> gets{0};
};

// Records what the handler does to the response, as the server's writer would see it:
// the first status counts, a write without a status fixes 200.
class FakeWriter final : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return header; }
  void WriteHeader(int s) override {
    ++statusCalls;
    fix(s);
  }
  // The call is counted and the status settled before the failure is reported, so a failed write
  // still leaves writes at 1 and status at 200. The body stays empty in that case.
  std::expected<std::size_t, Error> Write(std::string_view b, std::string_view type) override {
    ++writes;
    fix(200);
    if (failWrites) return std::unexpected(Error("write tcp: broken pipe"));
    body += b;
    if (!type.empty()) contentType = type;
    return b.size();
  }

  http::Header header;
  int status = 0;
  // Counts calls that come too late as well. It stays 0 on a plain success, where the 200 comes
  // from Write.
  int statusCalls = 0;
  int writes = 0;
  std::string body;
  std::string contentType;  // the body's own media type
  Lines linesAtStatus;  // the header lines when the status was fixed
  bool failWrites = false;

 private:
  // The first call wins, with 0 standing for no status yet. The header lines are copied at that
  // moment, so a line added later appears in header but not in linesAtStatus.
  void fix(int s) {
    if (status != 0) return;
    status = s;
    auto l = header.Lines();
    linesAtStatus.assign(l.begin(), l.end());
  }
};

// What was written to descriptor 2, each line from its "level=" key on (the time pair
// before it dropped).
std::string logWithoutTimes(morvane::testing::StderrCapture& capture) {
  const std::string raw = capture.Finish();
  std::string out;
  for (std::size_t start = 0; start < raw.size();) {
    std::size_t end = raw.find('\n', start);
    // A last line without a newline is still taken, up to the end of the text.
    end = end == std::string::npos ? raw.size() : end + 1;
    std::string_view line(raw.data() + start, end - start);
    // A line without the key is kept whole, so unexpected output on descriptor 2 makes the
    // comparison fail instead of vanishing.
    if (auto level = line.find("level="); level != std::string_view::npos) line.remove_prefix(level);
    out += line;
    start = end;
  }
  return out;
}

// What one request left behind. Use a new one per request: the writer's status and counters are
// not reset.
struct Served {
  FakeWriter w;
  std::string log;
};

// Fills Url but leaves Target empty, so the request carries no original bytes for its URL text.
// The parse is checked with EXPECT because gtest's ASSERT macros work only in functions that
// return void.
http::Request makeRequest(std::string_view method, std::string_view target, std::string_view peer = kPeer) {
  http::Request r;
  r.Method = method;
  EXPECT_TRUE(http::ParseRequestURI(target, r.Url).has_value()) << target;
  r.RemoteAddr = peer;
  return r;
}

void serve(Handler& h, Served& s, std::string_view method, std::string_view target,
           std::string_view peer = kPeer) {
  const http::Request r = makeRequest(method, target, peer);
  // The capture starts after the request is built and ends inside logWithoutTimes, so the log
  // holds what was written during ServeHTTP.
  morvane::testing::StderrCapture capture;
  h.ServeHTTP(s.w, r);
  s.log = logWithoutTimes(capture);
}

// The url argument is the rendered text, not the target: for the target "/a{" pass "/a%7B".
std::string handlingLine(std::string_view method, std::string_view url, std::string_view peer = kPeer) {
  return "level=info msg=\"Handling " + std::string(method) + " " + std::string(url) + " from " +
         std::string(peer) + "\"\n";
}

// Compared as a vector, so the order of the two lines counts too.
const Lines kNotFoundLines = {{"Content-Type", "text/plain; charset=utf-8"},
                              {"X-Content-Type-Options", "nosniff"}};

TEST(HandlerTest, AllZeroRecordByteForByte) {
  // The record is never set, so this relies on a new one being all zeros.
  FakeStore store;
  auto h = NewHandler(store);
  Served s;
  serve(*h, s, "GET", "/v1/status-bits");
  EXPECT_EQ(s.w.status, 200);
  // Pins the length as a number of its own, so that a change to the shared expected text is
  // noticed here as well.
  EXPECT_EQ(s.w.body.size(), 693u);
  EXPECT_EQ(s.w.body, kZeroJSON);
  EXPECT_EQ(s.w.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(s.w.writes, 1);
  EXPECT_EQ(s.w.statusCalls, 0);
  // The media type travels as an argument of Write, not as a header line; compare the 404 answer,
  // which does it the other way round.
  EXPECT_TRUE(s.w.header.Lines().empty());
  EXPECT_EQ(store.gets, 1);
  EXPECT_EQ(s.log, handlingLine("GET", "/v1/status-bits"));
}

TEST(HandlerTest, IPv6PeerAsGiven) {
  FakeStore store;
  auto h = NewHandler(store);
  Served s;
  serve(*h, s, "GET", "/v1/status-bits", "[::1]:40000");
  EXPECT_EQ(s.log, handlingLine("GET", "/v1/status-bits", "[::1]:40000"));
}

// urlText is the text expected in the log. It differs from target where a raw byte gets escaped,
// as in "#x" becoming "%23x".
struct TargetCase {
  std::string_view label;
  std::string_view target;
  int status;
  std::string_view urlText;
};

// The route has to match the path as escaped. "/v1/status%2Dbits" decodes to the route's path and
// still gets 404. Query, scheme and host play no part in the match, and nothing is cleaned or
// redirected: a doubled slash or a dot segment is simply another path.
TEST(HandlerTest, Targets) {
  const TargetCase cases[] = {
      {"the route", "/v1/status-bits", 200, "/v1/status-bits"},
      {"query is ignored", "/v1/status-bits?x=1", 200, "/v1/status-bits?x=1"},
      {"empty query keeps its question mark", "/v1/status-bits?", 200, "/v1/status-bits?"},
      {"absolute form", "http://example.com/v1/status-bits?x=1", 200, "http://example.com/v1/status-bits?x=1"},
      {"trailing slash", "/v1/status-bits/", 404, "/v1/status-bits/"},
      {"longer path", "/v1/status-bits/x", 404, "/v1/status-bits/x"},
      {"upper case", "/V1/STATUS-BITS", 404, "/V1/STATUS-BITS"},
      {"doubled slash", "/v1//status-bits", 404, "/v1//status-bits"},
      {"dot segment", "/v1/./status-bits", 404, "/v1/./status-bits"},
      {"escaped hyphen", "/v1/status%2Dbits", 404, "/v1/status%2Dbits"},
      {"escaped question mark", "/v1/status-bits%3F", 404, "/v1/status-bits%3F"},
      {"hash in the path", "/v1/status-bits#x", 404, "/v1/status-bits%23x"},
      {"root", "/", 404, "/"},
      {"absolute form without path", "http://example.com", 404, "http://example.com"},
      {"asterisk", "*", 404, "*"},
      {"raw brace is escaped in the log", "/a{", 404, "/a%7B"},
  };
  // One store and one handler serve all rows; the record stays untouched, so each 200 must carry
  // the same body.
  FakeStore store;
  auto h = NewHandler(store);
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.label);
    Served s;
    serve(*h, s, "GET", c.target);
    EXPECT_EQ(s.log, handlingLine("GET", c.urlText));
    EXPECT_EQ(s.w.status, c.status);
    EXPECT_EQ(s.w.writes, 1);
    if (c.status == 200) {
      EXPECT_EQ(s.w.body, kZeroJSON);
      EXPECT_EQ(s.w.contentType, "text/plain; charset=utf-8");
      EXPECT_TRUE(s.w.header.Lines().empty());
    } else {
      EXPECT_EQ(s.w.body, "404 page not found\n");
      EXPECT_EQ(s.w.contentType, "");
      EXPECT_EQ(s.w.linesAtStatus, kNotFoundLines);
      EXPECT_EQ(s.w.header.Lines().size(), 2u);
    }
  }
}

// allowGET marks the rows where the path exists and the method is a known one other than GET. Only
// these name GET in an Allow line.
struct MethodCase {
  std::string_view label;
  std::string_view method;
  std::string_view target;
  int status;
  bool allowGET;
};

// The rows fix the order of the decisions. An unknown method is refused first, whatever the path:
// "get" on "/nope" gives 405 without Allow. A known method then needs a known path, so POST on
// "/nope" gives 404. POST on the route gives 405 with "Allow: GET".
TEST(HandlerTest, Methods) {
  const MethodCase cases[] = {
      {"GET", "GET", "/v1/status-bits", 200, false},
      {"HEAD is not answered by GET", "HEAD", "/v1/status-bits", 405, true},
      {"OPTIONS gets no special treatment", "OPTIONS", "/v1/status-bits", 405, true},
      {"POST", "POST", "/v1/status-bits", 405, true},
      {"PUT", "PUT", "/v1/status-bits", 405, true},
      {"PATCH", "PATCH", "/v1/status-bits", 405, true},
      {"DELETE", "DELETE", "/v1/status-bits", 405, true},
      {"CONNECT", "CONNECT", "/v1/status-bits", 405, true},
      {"TRACE", "TRACE", "/v1/status-bits", 405, true},
      {"POST elsewhere", "POST", "/nope", 404, false},
      {"HEAD elsewhere", "HEAD", "/", 404, false},
      {"lower-case get", "get", "/v1/status-bits", 405, false},
      {"lower-case get elsewhere", "get", "/nope", 405, false},
      {"unknown token", "BREW", "/v1/status-bits", 405, false},
      {"unknown token elsewhere", "BREW", "/", 405, false},
      {"HTTP/2 preface", "PRI", "*", 405, false},
  };
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.label);
    FakeStore store;
    auto h = NewHandler(store);
    Served s;
    serve(*h, s, c.method, c.target);
    EXPECT_EQ(s.log, handlingLine(c.method, c.target));
    EXPECT_EQ(s.w.status, c.status);
    // Holds for a 405 too, which makes one write with an empty body.
    EXPECT_EQ(s.w.writes, 1);
    // The store is read only once the request has reached the route.
    EXPECT_EQ(store.gets, c.status == 200 ? 1 : 0);
    if (c.status == 405) {
      EXPECT_EQ(s.w.body, "");
      // The outer parentheses are needed: the preprocessor would otherwise split the macro's
      // arguments at the comma inside the braces.
      EXPECT_EQ(s.w.linesAtStatus, (c.allowGET ? Lines{{"Allow", "GET"}} : Lines{}));
      EXPECT_EQ(s.w.header.Lines().size(), c.allowGET ? 1u : 0u);
    } else if (c.status == 404) {
      EXPECT_EQ(s.w.body, "404 page not found\n");
      EXPECT_EQ(s.w.linesAtStatus, kNotFoundLines);
    }
  }
}

// Values for two float fields, one of them not finite, and the log line that must follow the
// "Handling" line.
struct FailureCase {
  std::string_view label;
  float speed;
  float latitude;
  std::string_view errorLine;
};

TEST(HandlerTest, UnencodableRecordGives500) {
  const FailureCase cases[] = {
      {"NaN latitude", 1.5f, std::numeric_limits<float>::quiet_NaN(),
       "level=error msg=\"json encoding status bits error\" error=\"json: unsupported value: NaN\"\n"},
      {"minus infinity speed", -std::numeric_limits<float>::infinity(), 0,
       "level=error msg=\"json encoding status bits error\" error=\"json: unsupported value: -Inf\"\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    FakeStore store;
    store.record.GpsSpeedOverGround = c.speed;
    store.record.GpsLatitudeDD = c.latitude;
    auto h = NewHandler(store);
    Served s;
    serve(*h, s, "GET", "/v1/status-bits");
    EXPECT_EQ(s.w.status, 500);
    // Encoding fails before anything is sent, so the 500 still takes effect; after a failed write,
    // as in the next test, it would come too late.
    EXPECT_EQ(s.w.writes, 0);
    EXPECT_EQ(s.w.body, "");
    EXPECT_TRUE(s.w.header.Lines().empty());
    EXPECT_EQ(s.log, handlingLine("GET", "/v1/status-bits") + std::string(c.errorLine));
  }
}

TEST(HandlerTest, FailedWriteIsLoggedAndAsksFor500) {
  FakeStore store;
  auto h = NewHandler(store);
  Served s;
  s.w.failWrites = true;
  // Write settles 200 and then fails, and the handler's WriteHeader(500) is counted without
  // changing the status. The log message is the one used for encoding errors; only the error text
  // tells the two apart.
  serve(*h, s, "GET", "/v1/status-bits");
  EXPECT_EQ(s.w.writes, 1);
  EXPECT_EQ(s.w.statusCalls, 1);  // the 500 that comes too late
  EXPECT_EQ(s.w.status, 200);
  EXPECT_EQ(s.log, handlingLine("GET", "/v1/status-bits") +
                       "level=error msg=\"json encoding status bits error\" error=\"write tcp: broken pipe\"\n");
}

// One thread, one handler, a record that changes between requests: every answer is
// the text of the record stored at that moment, however little it changed.
TEST(HandlerTest, EachAnswerFollowsTheStoredRecord) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string negativeZero = ReplaceOnce(kZeroJSON, "\"gps_latitude_dd\":0,", "\"gps_latitude_dd\":-0,");
  // Built on negativeZero because that step keeps the latitude at -0 and changes only the integer.
  const std::string lifeOne = ReplaceOnce(negativeZero, "\"life_b\":0,", "\"life_b\":1,");
  struct Step {
    const char* label;
    float latitude;
    std::uint8_t life;
    int status;
    std::string body;
  } steps[] = {
      {"zero", 0.0f, 0, 200, kZeroJSON},
      {"same again", 0.0f, 0, 200, kZeroJSON},
      {"negative zero", -0.0f, 0, 200, negativeZero},
      {"one bit of an integer", -0.0f, 1, 200, lifeOne},
      {"NaN", nan, 1, 500, ""},
      {"NaN again", nan, 1, 500, ""},
      {"back to zero", 0.0f, 0, 200, kZeroJSON},
  };
  FakeStore store;
  auto h = NewHandler(store);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    store.record.GpsLatitudeDD = step.latitude;
    store.record.LifeB = step.life;
    Served s;
    serve(*h, s, "GET", "/v1/status-bits");
    EXPECT_EQ(s.w.status, step.status);
    EXPECT_EQ(s.w.body, step.body);
    EXPECT_EQ(s.log.find("json encoding status bits error") != std::string::npos, step.status == 500);
  }
}

TEST(HandlerTest, ParallelRequestsGetWholeBodies) {
  FakeStore store;
  // Set before the threads start and only read afterwards. 4294967295 is the largest 32-bit
  // unsigned value, giving that field its longest text.
  store.record.GpsLatitudeDD = 52.3676f;
  store.record.FailDispDW = 4294967295u;
  auto h = NewHandler(store);
  const std::string expected = ReplaceOnce(
      ReplaceOnce(kZeroJSON, "\"gps_latitude_dd\":0,", "\"gps_latitude_dd\":52.3676,"), "\"fail_disp_dw\":0,",
      "\"fail_disp_dw\":4294967295,");
  std::atomic<int> mismatches{0};
  // Descriptor 2 belongs to the whole process, so a single capture surrounds all threads.
  morvane::testing::StderrCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        FakeWriter w;
        const http::Request r = makeRequest("GET", i % 2 ? "/v1/status-bits?i=1" : "/v1/status-bits");
        h->ServeHTTP(w, r);
        // Workers only count mismatches; the comparison with zero is made on the main thread after
        // the join.
        if (w.status != 200 || w.body != expected) ++mismatches;
      }
    });
  }
  // Joining comes before the capture is read, so that no line is still being written.
  for (auto& th : threads) th.join();
  const std::string log = logWithoutTimes(capture);
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(store.gets, 800);
  std::size_t lines = 0;
  for (char c : log) lines += c == '\n';
  // 4 threads with 200 requests each make 800 lines. Only their number is checked, as the order
  // between threads is not fixed.
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace morvane::api
