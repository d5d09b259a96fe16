// The metrics listener over longer times: a real Prometheus server (Debian's prometheus
// package) scraping it inside the test's network namespace, read through its HTTP
// query API while frames from morvane-send come in; a request head that never ends.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace morvane::testing {
namespace {

// Prometheus on 127.0.0.1:`port`, scraping 127.0.0.1:`target` every 200 ms, its data
// and log in `dir`. Stopped with SIGTERM (SIGKILL after 10 s) when it goes.
class Prometheus {
 public:
  Prometheus(const std::string& dir, int port, int target) : log(dir + "/prometheus.log") {
    const std::string config = dir + "/prometheus.yml";
    std::ofstream(config) << "global:\n"
                             "  scrape_interval: 200ms\n"
                             "  scrape_timeout: 200ms\n"
                             "scrape_configs:\n"
                             "  - job_name: morvane\n"
                             "    static_configs:\n"
                             "      - targets: ['127.0.0.1:"
                          << target << "']\n";
    std::vector<std::string> args = {"/usr/bin/prometheus",
                                     "--config.file=" + config,
                                     "--storage.tsdb.path=" + dir + "/data",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                     "--log.level=warn"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Prometheus() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) return;
      std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;

  std::string Log() const {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string log;
  pid_t pid = -1;
};

// The value of an instant query whose result is one sample, as the API writes it
// ("value":[<time>,"<value>"]); nothing while the result is empty.
std::optional<double> query(int port, const std::string& expression) {
  auto body = HTTPGetBody(port, "/api/v1/query?query=" + URLEncode(expression));
  if (!body || body->find("\"status\":\"success\"") == std::string::npos) return std::nullopt;
  const std::size_t value = body->find("\"value\":[");
  if (value == std::string::npos) return std::nullopt;
  const std::size_t open = body->find(",\"", value);
  const std::size_t close = body->find('"', open + 2);
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  return std::stod(body->substr(open + 2, close - open - 2));
}

// Polls `expression` until `done` holds for its value, at most `limit`.
std::optional<double> queryUntil(int port, const std::string& expression, auto done,
                                 std::chrono::milliseconds limit = 20s) {
  std::optional<double> v;
  for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    v = query(port, expression);
    if (v && done(*v)) break;
  }
  return v;
}

TEST(Prometheus, SeesFramesCountedAndTheLastFrameTimeAdvance) {
  const int metricsPort = FreeTCPPort();
  Service service({.env = {"MORVANE_METRICS_PORT=" + std::to_string(metricsPort)}});
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(WaitForListening("127.0.0.1", metricsPort)) << service.Stderr();

  ScratchDir dir("morvane-prometheus");
  ASSERT_FALSE(dir.path.empty());
  const int port = FreeTCPPort();
  Prometheus prometheus(dir.path, port, metricsPort);
  bool ready = false;
  for (const auto end = Clock::now() + 30s; !ready && Clock::now() < end; std::this_thread::sleep_for(100ms))
    ready = HTTPGetBody(port, "/-/ready").has_value();
  ASSERT_TRUE(ready) << "Prometheus (Debian's prometheus package, see metrics.deps) is not ready:\n"
                     << prometheus.Log();

  // Scraped, and nothing received yet.
  auto up = queryUntil(port, "up{job=\"morvane\"}", [](double v) { return v == 1; });
  ASSERT_EQ(up, 1.0) << prometheus.Log();
  EXPECT_EQ(query(port, "morvane_frames_received_total"), 0.0);
  EXPECT_EQ(query(port, "morvane_last_frame_timestamp_seconds"), 0.0);

  auto send = [&](const std::string& lifeB) {
    const CommandRun sent = RunCommand({BinaryPath("morvane-send"), "--ttl", "0", "--address", service.UDPAddress(),
                                        "--count", "3", "--interval", "10ms", "--set", "life_b=" + lifeB});
    ASSERT_EQ(sent.status, 0) << sent.err;
  };
  send("21");
  auto frames = queryUntil(port, "morvane_frames_received_total", [](double v) { return v >= 3; });
  EXPECT_EQ(frames, 3.0);
  EXPECT_EQ(query(port, "morvane_status_field{field=\"life_b\"}"), 21.0);
  const auto first = query(port, "morvane_last_frame_timestamp_seconds");
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(*first, 0);

  // Later frames: the counter rises further and the time moves on.
  std::this_thread::sleep_for(1100ms);
  send("22");
  frames = queryUntil(port, "morvane_frames_received_total", [](double v) { return v >= 6; });
  EXPECT_EQ(frames, 6.0);
  const auto second =
      queryUntil(port, "morvane_last_frame_timestamp_seconds", [&](double v) { return v > *first; });
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(*second, *first + 1);
  EXPECT_EQ(queryUntil(port, "morvane_status_field{field=\"life_b\"}", [](double v) { return v == 22; }), 22.0);
  // The rate that an alert on a stale feed would watch.
  EXPECT_GT(query(port, "increase(morvane_frames_received_total[1m])").value_or(0), 0);

  ASSERT_TRUE(ExitedWithZero(service.Stop())) << service.Stderr();
}

TEST(Metrics, ReadHeaderTimeOutIsCounted) {
  const int metricsPort = FreeTCPPort();
  Service service({.env = {"MORVANE_METRICS_PORT=" + std::to_string(metricsPort)}});
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(WaitForListening("127.0.0.1", metricsPort)) << service.Stderr();
  const std::string series = "\nmorvane_http_read_header_timeouts_total ";

  TCPClient idle("127.0.0.1", service.HTTPPort());
  TCPClient halfway("127.0.0.1", service.HTTPPort());
  ASSERT_TRUE(halfway.Send("GET /v1/status-bits HTTP/1.1\r\nHost: a\r\n"));
  ASSERT_TRUE(ClosedWithin(idle.Fd(), 12s));
  ASSERT_TRUE(ClosedWithin(halfway.Fd(), 2s));
  const auto body = HTTPGetBody(metricsPort, "/metrics");
  ASSERT_TRUE(body.has_value());
  EXPECT_NE(body->find(series + "2\n"), std::string::npos) << *body;
  EXPECT_NE(body->find("\nmorvane_http_connections_open 0\n"), std::string::npos) << *body;
  EXPECT_EQ(body->find("morvane_http_requests_total"), std::string::npos) << "no answer went out";
  ASSERT_TRUE(ExitedWithZero(service.Stop())) << service.Stderr();
}

}  // namespace
}  // namespace morvane::testing
