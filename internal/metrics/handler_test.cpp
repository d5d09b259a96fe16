/*
 * Tests the metrics handler at two levels. One fixture sends raw request text through the HTTP/1
 * exchange and checks the answer's bytes. The other calls ServeHTTP directly with a recording
 * writer, which also holds on to any event stream the handler starts. Records go into a real
 * store, whose Set gives each one the next sequence number and wakes waiting streams, so entity
 * tags, event ids and conditional answers can be predicted from the number of Set calls. Streams
 * are driven by hand through Next and Listen, in place of a connection's loop.
 */
#include "internal/metrics/handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/api/json.hpp"
#include "internal/tcms/store.hpp"
#include "http/http1/exchange.hpp"
#include "tests/support/stderr_capture.hpp"

namespace morvane::metrics {
namespace {


// The handler behind the server's own request step, so that the answers are the bytes
// that a scraper gets.
class HandlerTest : public ::testing::Test {
 protected:
  // Takes one whole request through the exchange in its required order: the head is parsed, the
  // handler runs, then the answer is serialised. The text must hold a complete head, up to the
  // empty line, or the first expectation fails.
  std::string answer(std::string_view request) {
    http1::Exchange e(*handler, "192.0.2.10:51234");
    EXPECT_NE(e.ReadHead(request), http1::RequestHeadParser::Status::Incomplete);
    e.Serve(request);
    std::string out;
    e.Answer(false, out);
    return out;
  }

  ReceiverCounters receiver;
  ServerCounters http;
  // Holds references to the counters above, so it is declared after them. The handler comes last
  // and is therefore destroyed first: its destructor still calls the store to take its hook out.
  Exporter exporter{{receiver, http, [] { return std::uint64_t{0}; }}};
  tcms::Store store;
  std::unique_ptr<http::Handler> handler = NewHandler(exporter, store, {.staleAfter = std::chrono::seconds(5), .runID = "r1"});
};

TEST_F(HandlerTest, MetricsPathAnswersTheExposition) {
  // Before the first frame the store's all-zero record is not shown.
  const std::string before = answer("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(before.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(before.find("\nmorvane_status_field{"), std::string::npos) << before;

  tcms::SensorbusStsM record;
  record.LifeB = 42;
  // The store has no link to these counters, so the frame total expected below comes from this
  // call and not from Set.
  receiver.FrameRead(std::strong_ordering::equal);
  store.Set(record);
  // Starts after the record is set, so that only output of the scrape itself is caught.
  morvane::testing::StderrCapture capture;
  const std::string got = answer("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(capture.Finish(), "") << "a scrape leaves no log line";

  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  const std::size_t headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  // Keeps the CR LF of the last field line, so that a search for a field between two line ends
  // also finds the last one.
  const std::string head = got.substr(0, headEnd + 2);
  const std::string body = got.substr(headEnd + 4);
  EXPECT_NE(head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
  // The store's record at the time of the scrape, and the counters.
  EXPECT_NE(body.find("\nmorvane_status_field{field=\"life_b\"} 42\n"), std::string::npos);
  EXPECT_NE(body.find("\nmorvane_frames_received_total 1\n"), std::string::npos);

  // A second record shows that the exposition is rendered for each request from what the store
  // holds then.
  record.LifeB = 7;
  store.Set(record);
  const std::string again = answer("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(again.find("\nmorvane_status_field{field=\"life_b\"} 7\n"), std::string::npos);
}

TEST_F(HandlerTest, OtherPathsAndMethods) {
  struct Case {
    const char* request;
    const char* statusLine;
    const char* field;  // a field the answer has
  };
  // A trailing slash makes another path, hence 404. A known path with a method it does not serve
  // gives 405, even for a method name that HTTP does not define.
  const Case cases[] = {
      {"GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "X-Content-Type-Options: nosniff"},
      {"GET /metrics/ HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "Content-Length: 19"},
      {"GET /v1/status-bits/ HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "Content-Length: 19"},
      {"POST /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", "Allow: GET"},
      {"PUT /-/ready HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", "Allow: HEAD"},
      {"BREW /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", "Content-Length: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    morvane::testing::StderrCapture capture;
    const std::string got = answer(c.request);
    EXPECT_EQ(capture.Finish(), "");
    EXPECT_TRUE(got.starts_with(c.statusLine)) << got;
    // The line ends on both sides make this match a whole field line. The Allow cases thus need
    // one line per method; a joined "Allow: GET, HEAD" would match neither.
    EXPECT_NE(got.find(std::string("\r\n") + c.field + "\r\n"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace morvane::metrics

namespace morvane::metrics {
namespace {

// A response writer that keeps what the handler did, streams included.
class Recorder final : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return header; }
  // The first status wins, so the 200 that Write implies does not replace a 503 or 304 set before
  // it. A status of 0 means that nothing was written, as after StartStream.
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  std::expected<std::size_t, Error> Write(std::string_view b, std::string_view type) override {
    WriteHeader(200);
    body += b;
    contentType = type;
    return b.size();
  }
  // Holding the stream keeps its slot in the hub taken until the last copy of this pointer goes.
  void StartStream(std::shared_ptr<http::Stream> s, std::string_view type) override {
    stream = std::move(s);
    contentType = type;
  }
  // The first field of that name, compared without regard to case. An absent field and an empty
  // one both give "".
  std::string Field(std::string_view name) const {
    for (const auto& [n, v] : header.Lines())
      if (http::EqualFold(n, name)) return v;
    return "";
  }

  int status = 0;
  http::Header header;
  std::string body;
  // Only a view: the text that the handler passes as the type must outlive this recorder.
  std::string_view contentType;
  std::shared_ptr<http::Stream> stream;
};

class FreshnessTest : public ::testing::Test {
 protected:
  // `fields`: header lines, each ending in CR LF.
  Recorder get(std::string_view path, std::string_view method = "GET", const std::string& fields = "") {
    Recorder w;
    http::Request r;
    r.Method = method;
    r.Target = path;
    // Extra fields reach the handler through this head text, from which it reads If-None-Match and
    // Last-Event-ID. The string must live until ServeHTTP returns.
    const std::string head = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n";
    r.Head = head;
    // The path that the router goes by.
    r.Url.Path = std::string(path);
    handler->ServeHTTP(w, r);
    return w;
  }

  ReceiverCounters receiver;
  ServerCounters http;
  // Shared by the handler, which moves them, and the exporter, which shows them. Declared before
  // both, as the streams still count down when they close.
  FreshnessCounters counters;
  Exporter exporter{{receiver, http, [] { return std::uint64_t{0}; }, nullptr, &counters}};
  tcms::Store store;
  // The short stale limit keeps the readiness test quick, and three streams are few enough to use
  // up in a test.
  std::unique_ptr<http::Handler> handler = NewHandler(
      exporter, store,
      {.staleAfter = std::chrono::milliseconds(200), .runID = "run1", .maxStreams = 3, .counters = &counters});
};

TEST_F(FreshnessTest, ReadinessFollowsTheAgeOfTheLastFrame) {
  EXPECT_EQ(get("/-/healthy").status, 200);
  Recorder before = get("/-/ready");
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(before.body, "no frame received yet\n");
  EXPECT_EQ(before.Field("Access-Control-Allow-Origin"), "*");

  store.Set(tcms::SensorbusStsM{});
  Recorder fresh = get("/-/ready");
  EXPECT_EQ(fresh.status, 200);
  // The age is rounded to a tenth, so this holds while the request comes within about 50 ms of
  // Set.
  EXPECT_EQ(fresh.body, "last frame 0.0 s ago\n");

  // 300 ms is past the 200 ms limit. The sleep may take longer, so the checks below leave the
  // tenths open.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Recorder stale = get("/-/ready");
  EXPECT_EQ(stale.status, 503);
  EXPECT_TRUE(stale.body.starts_with("last frame 0.")) << stale.body;
  EXPECT_TRUE(stale.body.ends_with(" s ago\n")) << stale.body;
}

TEST_F(FreshnessTest, StatusBitsCarriesTheTagOfItsFrame) {
  Recorder before = get("/v1/status-bits");
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(before.body, "no frame received yet\n");
  EXPECT_EQ(before.Field("ETag"), "");

  tcms::SensorbusStsM record;
  record.LifeB = 42;
  store.Set(record);
  Recorder first = get("/v1/status-bits");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.contentType, "application/json");
  std::string want;
  ASSERT_TRUE(api::EncodeStatusBits(record, want));
  EXPECT_EQ(first.body, want);
  EXPECT_EQ(first.Field("ETag"), "\"run1-1\"");
  EXPECT_EQ(first.Field("Cache-Control"), "no-cache");
  EXPECT_EQ(first.Field("Access-Control-Allow-Origin"), "*");
  EXPECT_TRUE(first.Field("Last-Modified").ends_with(" GMT")) << first.Field("Last-Modified");
  // An IMF-fixdate has a fixed width: "Sun, 06 Nov 1994 08:49:37 GMT" is 29 characters.
  EXPECT_EQ(first.Field("Last-Modified").size(), 29u) << first.Field("Last-Modified");

  store.Set(record);  // the same bytes again: another frame, another tag
  EXPECT_EQ(get("/v1/status-bits").Field("ETag"), "\"run1-2\"");
}

// If-None-Match as RFC 9110 has it: a tag the client holds, in a list, weak, or "*",
// gives 304 with the tag and no body; another tag, or the frame after, the record.
TEST_F(FreshnessTest, ConditionalRequestsGetNotModified) {
  tcms::SensorbusStsM record;
  record.LifeB = 7;
  store.Set(record);
  // The store holds frame 1 throughout, so only "run1-1" is current: the same number under another
  // run, or another number in this run, gets the full record. The row with two field lines matches
  // only if both are taken into account.
  const struct {
    const char* field;
    int status;
  } rows[] = {
      {"If-None-Match: \"run1-1\"\r\n", 304},
      {"If-None-Match: \"run0-1\", W/\"run1-1\"\r\n", 304},
      {"If-None-Match: \"x\"\r\nIf-None-Match: \"run1-1\"\r\n", 304},
      {"If-None-Match: *\r\n", 304},
      {"If-None-Match: \"run1-2\"\r\n", 200},
      {"If-None-Match: \"run2-1\"\r\n", 200},
      {"", 200},
  };
  std::uint64_t notModified = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field);
    Recorder w = get("/v1/status-bits", "GET", row.field);
    EXPECT_EQ(w.status, row.status);
    EXPECT_EQ(w.Field("ETag"), "\"run1-1\"");
    if (row.status == 304) {
      ++notModified;
      EXPECT_EQ(w.body, "");
      EXPECT_FALSE(w.Field("Last-Modified").empty());
    } else {
      EXPECT_FALSE(w.body.empty());
    }
  }
  // Only the 304 answers are counted, not the conditional requests that got a body.
  EXPECT_EQ(counters.notModified.load(), notModified);
  store.Set(record);
  EXPECT_EQ(get("/v1/status-bits", "GET", "If-None-Match: \"run1-1\"\r\n").status, 200) << "the next frame";
}

// Last-Event-ID resumes a stream: the record at once only when it is newer than the
// one the client saw last in this run.
TEST_F(FreshnessTest, EventsResumeAfterTheLastEventID) {
  tcms::SensorbusStsM record;
  store.Set(record);
  store.Set(record);  // frame 2
  // The current frame is 2. An id of another run or one without a number counts as 0, which
  // differs from 2, so the record is sent; only run1-2 leaves nothing to send. Each row's stream
  // closes at the end of its pass, which is how five rows fit into three slots.
  const struct {
    const char* field;
    bool recordAtOnce;
  } rows[] = {
      {"", true},
      {"Last-Event-ID: run1-2\r\n", false},
      {"Last-Event-ID: run1-1\r\n", true},
      {"Last-Event-ID: run0-2\r\n", true},  // another run's
      {"Last-Event-ID: run1-x\r\n", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field);
    Recorder w = get("/v1/status-bits/events", "GET", row.field);
    ASSERT_NE(w.stream, nullptr);
    std::string out;
    EXPECT_TRUE(w.stream->Next(out));
    EXPECT_EQ(out.starts_with("id: run1-2\n"), row.recordAtOnce) << out;
    if (!row.recordAtOnce) {
      EXPECT_EQ(out, "");
    }
  }
}

// A record that JSON cannot carry (a NaN from the TCMS) is no 200 and no broken event.
TEST_F(FreshnessTest, UnencodableRecord) {
  tcms::SensorbusStsM record;
  record.GpsSpeedOverGround = std::numeric_limits<float>::quiet_NaN();
  store.Set(record);
  Recorder w = get("/v1/status-bits");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "json: unsupported value: NaN\n");
  Recorder events = get("/v1/status-bits/events");
  ASSERT_NE(events.stream, nullptr);
  std::string out;
  events.stream->Next(out);
  // The event still carries its sequence number, and the error takes the place of status_bits, so
  // the data stays valid JSON.
  EXPECT_TRUE(out.ends_with(",\"sequence\":1,\"error\":\"json: unsupported value: NaN\"}\n\n")) << out;
  Recorder head = get("/v1/status-bits/events", "HEAD");
  EXPECT_EQ(head.stream, nullptr) << "a HEAD opens no stream";
  EXPECT_EQ(head.contentType, "text/event-stream");
}

TEST_F(FreshnessTest, LivePageIsSelfContained) {
  Recorder w = get("/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.contentType, "text/html; charset=utf-8");
  EXPECT_TRUE(w.body.starts_with("<!doctype html>")) << w.body.substr(0, 100);
  EXPECT_NE(w.body.find("new EventSource(\"/v1/status-bits/events\")"), std::string::npos);
  // The handler's 200 ms stale limit, carried into the page in milliseconds.
  EXPECT_NE(w.body.find("const staleMs = 200.000;"), std::string::npos);
  EXPECT_NE(w.body.find("morvane " MORVANE_VERSION " "), std::string::npos);
  // Nothing from elsewhere: no scheme, no protocol-relative reference, no placeholder left.
  EXPECT_EQ(w.body.find("http:"), std::string::npos);
  EXPECT_EQ(w.body.find("https:"), std::string::npos);
  EXPECT_EQ(w.body.find("\"//"), std::string::npos);
  EXPECT_EQ(w.body.find('@'), std::string::npos);
}

TEST(IfNoneMatch, ListsWeakTagsAndStar) {
  struct Case {
    const char* field;
    bool match;
  };
  // Tags are compared whole, so "r-70" does not match. An unclosed quote leaves an element that
  // does not end in a quote, and the weak prefix is a capital W only. In the last row the first
  // comma is inside quotes, so the whole value is one element, which differs from the tag.
  const Case cases[] = {
      {"\"r-7\"", true},
      {"W/\"r-7\"", true},
      {"\"r-6\", \"r-7\"", true},
      {"\"a\",W/\"r-7\" ,\"b\"", true},
      {"*", true},
      {" * ", true},
      {"\"r-6\"", false},
      {"\"r-70\"", false},
      {"r-7", false},
      {"\"r-7", false},
      {"w/\"r-7\"", false},
      {"", false},
      {"\"a,\"r-7\"\"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IfNoneMatchMatches(c.field, "\"r-7\""), c.match) << c.field;
}

TEST_F(FreshnessTest, EventStreamYieldsOnlyTheLatestRecord) {
  Recorder w = get("/v1/status-bits/events");
  ASSERT_NE(w.stream, nullptr);
  EXPECT_EQ(w.contentType, "text/event-stream");
  std::string out;
  EXPECT_TRUE(w.stream->Next(out));
  EXPECT_EQ(out, "event: none\ndata: no frame received yet\n\n");

  // A plain int is enough, as the wake is expected to run inside Set, on this thread.
  int woken = 0;
  w.stream->Listen([&woken] { ++woken; });
  EXPECT_EQ(woken, 0) << "nothing new yet";
  tcms::SensorbusStsM record;
  for (std::uint8_t i = 1; i <= 5; ++i) {
    record.LifeB = i;
    store.Set(record);
  }
  // The first Set takes the waiting wake out of the stream, so the other four find none. A stream
  // must call Listen again to be woken again.
  EXPECT_EQ(woken, 1);
  out.clear();
  w.stream->Next(out);
  // One event, of the last frame: a slow reader never gets a queue.
  EXPECT_TRUE(out.starts_with("id: run1-5\nevent: status-bits\ndata: {\"age_seconds\":")) << out;
  EXPECT_NE(out.find(",\"sequence\":5,\"status_bits\":{"), std::string::npos) << out;
  EXPECT_NE(out.find("\"life_b\":5"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("}}\n\n")) << out;
  // The id, event and data lines and the empty line that ends the event. JSON with a line break
  // inside would split the data line.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);
  out.clear();
  // Frame 5 is already sent and no comment is due, so Next adds nothing.
  w.stream->Next(out);
  EXPECT_EQ(out, "");
}

// An idle stream is woken for a comment line, one per beat however long it slept.
TEST(FreshnessHeartbeat, IdleStreamGetsAComment) {
  ReceiverCounters receiver;
  ServerCounters http;
  Exporter exporter{{receiver, http, [] { return std::uint64_t{0}; }}};
  tcms::Store store;
  auto handler = NewHandler(exporter, store, {.runID = "r", .heartbeat = std::chrono::milliseconds(30)});
  Recorder w;
  http::Request r;
  r.Method = "GET";
  r.Url.Path = "/v1/status-bits/events";
  handler->ServeHTTP(w, r);
  ASSERT_NE(w.stream, nullptr);
  std::string out;
  // Takes the greeting first. Without this call the stream would count as having something to
  // give, and Listen would wake at once instead of waiting for a beat.
  w.stream->Next(out);
  // Atomic because the wake runs on the hub's heartbeat thread.
  std::atomic<bool> woken = false;
  w.stream->Listen([&woken] { woken = true; });
  // Waits at most about a second for a beat that is due every 30 ms.
  for (int i = 0; i < 200 && !woken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(woken);
  // Lets about three more beats pass unread. Each sets the same flag again, so they add up to one
  // comment.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  out.clear();
  w.stream->Next(out);
  EXPECT_EQ(out, ": heartbeat\n\n");
}

TEST_F(FreshnessTest, EventStreamsAreBounded) {
  // With a frame in the store, the first Next of each stream yields a counted event; the "none"
  // greeting is not counted.
  store.Set(tcms::SensorbusStsM{});
  std::vector<std::shared_ptr<http::Stream>> open;
  for (int i = 0; i < 3; ++i) {
    Recorder w = get("/v1/status-bits/events");
    ASSERT_NE(w.stream, nullptr);
    std::string out;
    w.stream->Next(out);
    EXPECT_TRUE(out.starts_with("id: run1-1\n")) << out;
    // The recorder goes at the end of each pass, so this copy is what keeps the slot taken.
    open.push_back(w.stream);
  }
  Recorder refused = get("/v1/status-bits/events");
  EXPECT_EQ(refused.stream, nullptr);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many event streams\n");
  // The refused stream was built and destroyed too, but it never entered the hub's list, so its
  // destructor does not lower the count.
  EXPECT_EQ(counters.streamsOpen.load(), 3);
  EXPECT_EQ(counters.streamsRefused.load(), 1u);
  EXPECT_EQ(counters.eventsSent.load(), 3u);
  // The stream counters appear in the exposition even without a record.
  const std::string exposition = exporter.Render(std::nullopt);
  EXPECT_NE(exposition.find("\nmorvane_event_streams_open 3\n"), std::string::npos) << exposition;
  EXPECT_NE(exposition.find("\nmorvane_events_sent_total 3\n"), std::string::npos);
  // Drops the last reference, so the stream's destructor leaves the hub at once.
  open.pop_back();  // a closed stream frees its place
  EXPECT_EQ(counters.streamsOpen.load(), 2);
  EXPECT_NE(get("/v1/status-bits/events").stream, nullptr);
}

}  // namespace
}  // namespace morvane::metrics
