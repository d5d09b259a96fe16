#include "internal/metrics/handler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/tcms/store.hpp"
#include "server/http1/exchange.hpp"
#include "tests/support/stderr_capture.hpp"

namespace morvane::metrics {
namespace {


// The handler behind the server's own request step, so that the answers are the bytes
// that a scraper gets.
class HandlerTest : public ::testing::Test {
 protected:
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
  Exporter exporter{{receiver, http, [] { return std::uint64_t{0}; }}};
  tcms::Store store;
  std::unique_ptr<http::Handler> handler = NewHandler(exporter, [this] { return store.Latest(); });
};

TEST_F(HandlerTest, MetricsPathAnswersTheExposition) {
  // Before the first frame the store's all-zero record is not shown.
  const std::string before = answer("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(before.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(before.find("\nmorvane_status_field{"), std::string::npos) << before;

  tcms::SensorbusStsM record;
  record.LifeB = 42;
  receiver.FrameRead(std::strong_ordering::equal);
  store.Set(record);
  morvane::testing::StderrCapture capture;
  const std::string got = answer("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(capture.Finish(), "") << "a scrape leaves no log line";

  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  const std::size_t headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  const std::string head = got.substr(0, headEnd + 2);
  const std::string body = got.substr(headEnd + 4);
  EXPECT_NE(head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
  // The store's record at the time of the scrape, and the counters.
  EXPECT_NE(body.find("\nmorvane_status_field{field=\"life_b\"} 42\n"), std::string::npos);
  EXPECT_NE(body.find("\nmorvane_frames_received_total 1\n"), std::string::npos);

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
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "X-Content-Type-Options: nosniff"},
      {"GET /metrics/ HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "Content-Length: 19"},
      {"GET /v1/status-bits HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "Content-Length: 19"},
      {"POST /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", "Allow: GET"},
      {"HEAD /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", "Allow: GET"},
      {"BREW /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", "Content-Length: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    morvane::testing::StderrCapture capture;
    const std::string got = answer(c.request);
    EXPECT_EQ(capture.Finish(), "");
    EXPECT_TRUE(got.starts_with(c.statusLine)) << got;
    EXPECT_NE(got.find(std::string("\r\n") + c.field + "\r\n"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace morvane::metrics
