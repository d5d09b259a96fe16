// The metrics listener of the built service: nothing of it without MORVANE_METRICS_PORT,
// and with it what a scraper gets while frames and requests come in.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/exposition.hpp"
#include "tests/support/support.hpp"
#include "tests/testdata/testdata.hpp"

namespace morvane::testing {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tcms::testdata::kDistinctFieldsFrame;
using tcms::testdata::kDistinctFieldsJSON;

std::string startLine(int port) { return R"(level=info msg="HTTP interface starting on :)" + std::to_string(port) + "\""; }

// The metrics listener's own lines, which name it.
std::string metricsStartLine(int port) {
  return R"(level=info msg="metrics listener starting on :)" + std::to_string(port) + "\"";
}
constexpr char kMetricsStoppedLine[] = R"(level=info msg="metrics listener stopped" error="http: Server closed")";
constexpr char kMetricsShutdownCompleteLine[] = R"(level=info msg="metrics listener shutdown complete")";

// `request` on a new connection to the port, "Connection: close" added to its head:
// all that came back until the service closed the connection, dates masked.
std::string exchange(int port, std::string_view method, std::string_view path) {
  TCPClient c("127.0.0.1", port);
  if (!c.Connected()) return "(no connection)";
  std::string request(method);
  request += " ";
  request += path;
  request += " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (!c.Send(request)) return "(not sent)";
  std::string got;
  if (!ClosedWithin(c.Fd(), 5s, &got)) got += "(left open)";
  return MaskDates(got);
}

std::string bodyOf(const std::string& answer) {
  const std::size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// One scrape: the whole answer, and its body read as an exposition.
struct Scrape {
  std::string answer;
  Exposition values;

  std::string operator[](const std::string& series) const { return values[series]; }
  std::map<std::string, std::string> With(std::string_view prefix) const { return values.With(prefix); }
};

Scrape scrape(int port) {
  Scrape s;
  s.answer = exchange(port, "GET", "/metrics");
  s.values = Exposition(bodyOf(s.answer));
  return s;
}

std::string requests(int code) { return "morvane_http_requests_total{code=\"" + std::to_string(code) + "\"}"; }

double wallSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::size_t receivedFrames(Service& s) {
  const auto lines = s.Lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Received SensorbusStsM packet") != std::string::npos;
  }));
}

bool waitForFrames(Service& s, std::size_t n) {
  for (int i = 0; i < 250 && receivedFrames(s) < n; ++i) std::this_thread::sleep_for(20ms);
  return receivedFrames(s) >= n;
}

std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Polls the listening ports until they are `want` (sorted), at most two seconds.
std::vector<int> waitForListeners(const std::vector<int>& want) {
  std::vector<int> got;
  for (int i = 0; i < 100; ++i) {
    got = sorted(ListeningTCPPorts());
    if (got == want) break;
    std::this_thread::sleep_for(20ms);
  }
  return got;
}

TEST(MetricsOff, NothingChangesWithoutTheVariable) {
  ASSERT_TRUE(ListeningTCPPorts().empty()) << "this namespace should hold no listener yet";
  Service s({.env = {"MORVANE_METRICS_PORT"}});
  ASSERT_TRUE(s.Started());
  EXPECT_EQ(waitForListeners({s.HTTPPort()}), std::vector<int>{s.HTTPPort()}) << "only the HTTP port listens";
  // The API knows no such path.
  EXPECT_EQ(exchange(s.HTTPPort(), "GET", "/metrics"), kNotFoundHead + kClose + "\r\n" + kNotFoundBody);
  ASSERT_TRUE(ExitedWithZero(s.Stop())) << s.Stderr();

  const auto lines = s.Lines();
  ASSERT_EQ(lines.size(), 8u) << s.Stderr();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{kStartLine, tcms::testdata::ListeningLine(s.UDPAddress()),
                                      startLine(s.HTTPPort())}));
  EXPECT_THAT(lines[3], StartsWith(R"(level=info msg="Handling GET /metrics from 127.0.0.1:)"));
  ExpectSameLines(std::vector<std::string>(lines.begin() + 4, lines.end()),
                  {kServerStoppedLine, kShutdownCompleteLine, tcms::testdata::kClosingLine, kStopLine});
  EXPECT_EQ(lines.back(), kStopLine);
}

class MetricsOn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.Started());
    ASSERT_TRUE(WaitForListening("127.0.0.1", metricsPort)) << service.Stderr();
  }

  const int metricsPort = FreeTCPPort();
  Service service{{.env = {"MORVANE_METRICS_PORT=" + std::to_string(metricsPort)}}};
};

TEST_F(MetricsOn, SecondListenerStartsAfterTheAPIAndStopsWithIt) {
  EXPECT_EQ(waitForListeners(sorted({service.HTTPPort(), metricsPort})), sorted({service.HTTPPort(), metricsPort}));
  std::chrono::milliseconds took{};
  ASSERT_TRUE(ExitedWithZero(service.Stop(5s, &took))) << service.Stderr();
  EXPECT_LT(took, 2500ms) << "both servers stop side by side, the receiver within its second";

  const auto lines = service.Lines();
  ASSERT_GE(lines.size(), 4u) << service.Stderr();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{kStartLine, tcms::testdata::ListeningLine(service.UDPAddress()),
                                      startLine(service.HTTPPort()), metricsStartLine(metricsPort)}));
  ExpectSameLines(std::vector<std::string>(lines.begin() + 4, lines.end()),
                  {kServerStoppedLine, kMetricsStoppedLine, kShutdownCompleteLine, kMetricsShutdownCompleteLine,
                   tcms::testdata::kClosingLine, kStopLine});
  EXPECT_EQ(lines.back(), kStopLine);
}

TEST_F(MetricsOn, ScrapeAnswersTheExpositionAndOnlyThat) {
  const std::string got = exchange(metricsPort, "GET", "/metrics");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: "));
  EXPECT_THAT(got, HasSubstr("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  EXPECT_THAT(got, HasSubstr("\r\nConnection: close\r\n\r\n# HELP "));

  EXPECT_EQ(exchange(metricsPort, "GET", "/v1/status"), kNotFoundHead + kClose + "\r\n" + kNotFoundBody);
  EXPECT_EQ(exchange(metricsPort, "POST", "/metrics"),
            "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nAllow: HEAD\r\n" + kDate + kEmptyBody + kClose + "\r\n");
  // Scrapes leave no line in the log, and the API's requests are the ones counted.
  const Scrape after = scrape(metricsPort);
  EXPECT_TRUE(after.With("morvane_http_requests_total").empty()) << after.answer;
  for (const std::string& l : service.Lines()) EXPECT_THAT(l, Not(HasSubstr("Handling"))) << l;
}

TEST_F(MetricsOn, CountersFollowFramesAndRequests) {
  const Scrape before = scrape(metricsPort);
  EXPECT_EQ(before["morvane_frames_received_total"], "0") << before.answer;
  EXPECT_EQ(before["morvane_last_frame_timestamp_seconds"], "0");
  // No frame yet: no record values and no age, only the counter at 0 saying so.
  EXPECT_EQ(before["morvane_status_field{field=\"life_b\"}"], "<none>");
  EXPECT_EQ(before["morvane_last_frame_age_seconds"], "<none>");

  // Short, long and empty datagrams, and the distinct-fields frame last.
  const double sentAt = wallSeconds();
  DatagramSender sender(kGroup, service.UDPPort());
  const std::string example(reinterpret_cast<const char*>(kDistinctFieldsFrame.data()), kDistinctFieldsFrame.size());
  std::string longer = example + std::string(3000 - example.size(), '\xee');
  longer[0] = 7;
  // One at a time: the service's small socket buffer holds little more than one.
  std::size_t sent = 0;
  for (const std::string& d : {example.substr(0, 10), longer, std::string(), example}) {
    ASSERT_TRUE(sender.Send(d));
    ASSERT_TRUE(waitForFrames(service, ++sent)) << service.Stderr();
  }
  const double storedAt = wallSeconds();

  // Answers of the API and of the server itself, one connection kept alive.
  EXPECT_EQ(exchange(service.HTTPPort(), "GET", "/v1/status-bits"), StatusBitsAnswer(kDistinctFieldsJSON, kClose));
  EXPECT_EQ(exchange(service.HTTPPort(), "GET", "/nope"), kNotFoundHead + kClose + "\r\n" + kNotFoundBody);
  EXPECT_EQ(exchange(service.HTTPPort(), "DELETE", "/v1/status-bits"), kNotAllowedHead + kEmptyBody + kClose + "\r\n");
  EXPECT_EQ(exchange(service.HTTPPort(), "GET", "/v1/%zz"), Refusal("400 Bad Request", "400 Bad Request"));
  EXPECT_EQ(exchange(service.HTTPPort(), "OPTIONS", "*"), kOptionsHead + kClose + "\r\n");
  TCPClient kept("127.0.0.1", service.HTTPPort());
  const std::string example200 = StatusBitsAnswer(kDistinctFieldsJSON);
  EXPECT_EQ(SendAndReceive(kept, kGet, example200), example200);

  // The closed connections are counted out as the service notices their end.
  Scrape now;
  for (int i = 0; i < 100; ++i) {
    now = scrape(metricsPort);
    if (now["morvane_http_connections_open"] == "1") break;
    std::this_thread::sleep_for(20ms);
  }
  const std::map<std::string, std::string> want = {
      {"morvane_frames_received_total", "4"},
      {"morvane_frames_wrong_length_total{length=\"shorter\"}", "2"},
      {"morvane_frames_wrong_length_total{length=\"longer\"}", "1"},
      {"morvane_frame_read_errors_total", "0"},
      {"morvane_http_connections_open", "1"},
      {"morvane_http_accept_errors_total", "0"},
      {"morvane_http_read_header_timeouts_total", "0"},
      {"morvane_log_write_failures_total", "0"},
      {"morvane_listener_up{listener=\"api\"}", "1"},
      {"morvane_listener_up{listener=\"metrics\"}", "1"},
  };
  for (const auto& [series, value] : want) EXPECT_EQ(now[series], value) << series << "\n" << now.answer;
  EXPECT_EQ(now.With("morvane_http_requests_total"),
            (std::map<std::string, std::string>{{requests(200), "3"}, {requests(400), "1"}, {requests(404), "1"},
                                                {requests(405), "1"}}));
  const double last = std::stod(now["morvane_last_frame_timestamp_seconds"]);
  // The service reads a coarse clock, a few milliseconds behind.
  EXPECT_GE(last, sentAt - 0.05);
  EXPECT_LE(last, storedAt);
  const double age = std::stod(now["morvane_last_frame_age_seconds"]);
  EXPECT_GE(age, 0);
  EXPECT_LE(age, wallSeconds() - sentAt + 0.05);

  // The record's gauges are the stored record: the distinct-fields frame, as the API shows it.
  const auto json = JSONMembers(kDistinctFieldsJSON);
  ASSERT_EQ(json.size(), 34u);
  for (const auto& [key, value] : json) EXPECT_EQ(now["morvane_status_field{field=\"" + key + "\"}"], value) << key;
}

TEST(Metrics, BadPortIsFatal) {
  Service s({.env = {"MORVANE_METRICS_PORT=9_100_"}});
  EXPECT_EQ(s.Wait(), 1);
  const auto lines = s.Lines();
  ASSERT_EQ(lines.size(), 2u) << s.Stderr();
  EXPECT_EQ(lines[0], kStartLine);
  EXPECT_EQ(lines[1], R"(level=fatal msg="failed to initialise service config: environment variable parse error: )"
                      R"(reading environment: assigning MORVANE_METRICS_PORT to MetricsPort: converting '9_100_' )"
                      R"(to type int. details: parse int: parsing \"9_100_\": invalid syntax")");
}

TEST(Metrics, PortThatCannotBeListenedOnIsLoggedAndTheServiceGoesOn) {
  // A socket of the test's own holds the port.
  const int port = FreeTCPPort();
  const int holder = HoldTCPPort(port);
  ASSERT_GE(holder, 0);

  Service s({.env = {"MORVANE_METRICS_PORT=" + std::to_string(port)}});
  ASSERT_TRUE(s.Started());
  ASSERT_TRUE(s.WaitForStderr("msg=\"metrics listener stopped unexpectedly\"", 2s)) << s.Stderr();
  EXPECT_EQ(FreshGet("127.0.0.1", s.HTTPPort()), kStatus200);
  ASSERT_TRUE(ExitedWithZero(s.Stop())) << s.Stderr();
  close(holder);

  const std::string error = "\"listen tcp :" + std::to_string(port) + ": bind: address already in use\"";
  // Its lines name the metrics listener; the API's are those of a normal stop.
  std::vector<std::string> lines;
  for (const std::string& l : s.Lines())
    if (l.find("metrics listener") != std::string::npos) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{metricsStartLine(port),
                                             R"(level=error msg="metrics listener stopped unexpectedly" error=)" + error,
                                             R"(level=info msg="metrics listener stopped" error=)" + error,
                                             kMetricsShutdownCompleteLine}));
  ExpectSameLines(ServerLines(s.Lines()), NormalStopLines(s.HTTPPort()));
}

// An HTTP port that cannot be listened on shows in the gauge; the service serves its
// metrics all the same.
TEST(Metrics, ListenerThatCannotListenShowsAsDown) {
  const int metricsPort = FreeTCPPort();
  Service s({.env = {"MORVANE_HTTP_PORT=70000", "MORVANE_METRICS_PORT=" + std::to_string(metricsPort)}});
  ASSERT_TRUE(s.Started(false));
  ASSERT_TRUE(WaitForListening("127.0.0.1", metricsPort)) << s.Stderr();
  const Scrape got = scrape(metricsPort);
  EXPECT_EQ(got.With("morvane_listener_up"),
            (std::map<std::string, std::string>{{"morvane_listener_up{listener=\"api\"}", "0"},
                                                {"morvane_listener_up{listener=\"metrics\"}", "1"}}))
      << got.answer;
  ASSERT_TRUE(ExitedWithZero(s.Stop())) << s.Stderr();
}

// Out of descriptors, the API's failed accepts are counted.
TEST(Metrics, AcceptErrorsAreCounted) {
  const int metricsPort = FreeTCPPort();
  Service s({.env = {"MORVANE_METRICS_PORT=" + std::to_string(metricsPort)},
             .wrapper = {"/usr/bin/prlimit", "--nofile=24:24"}});
  ASSERT_TRUE(s.Started());
  ASSERT_TRUE(WaitForListening("127.0.0.1", metricsPort)) << s.Stderr();
  {
    std::vector<std::unique_ptr<TCPClient>> clients = ConnectUntilAcceptFails(s, 40, 100ms);
    ASSERT_FALSE(clients.empty());
  }
  // The descriptors are free again once the service has seen the clients go.
  Scrape got;
  for (int i = 0; i < 100; ++i) {
    got = scrape(metricsPort);
    if (got["morvane_http_connections_open"] == "0") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(got["morvane_http_accept_errors_total"], Not(AnyOf("0", "<none>"))) << got.answer;
  ASSERT_TRUE(ExitedWithZero(s.Stop())) << s.Stderr();
}

}  // namespace
}  // namespace morvane::testing
