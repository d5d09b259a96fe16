// The service's start, stop and exit status, as an operator sees them: the real
// binary, real signals, its standard error read line by line.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace morvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class LifecycleTest : public ::testing::TestWithParam<int> {};

TEST_P(LifecycleTest, StopsInOrderOnSignal) {
  Service s;
  ASSERT_TRUE(s.Started(false));
  s.Signal(GetParam());
  const auto started = Clock::now();
  const auto status = s.Wait(5s);
  const auto took = Clock::now() - started;
  ASSERT_TRUE(status.has_value()) << "no exit within 5 s after the signal:\n" << s.Stderr();
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 2500ms) << "an idle stop takes about one second";
  const auto lines = s.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), kStartLine);
  EXPECT_EQ(lines.back(), kStopLine);
}

INSTANTIATE_TEST_SUITE_P(Signals, LifecycleTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST(Lifecycle, SecondSignalDuringStopChangesNothing) {
  Service s;
  ASSERT_TRUE(s.Started(false));
  s.Signal(SIGTERM);
  s.Signal(SIGINT);
  s.Signal(SIGTERM);
  ASSERT_TRUE(ExitedWithZero(s.Wait())) << s.Stderr();
  const auto lines = s.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kStopLine)), 1);
  EXPECT_EQ(lines.back(), kStopLine);
}

TEST(Lifecycle, DefaultsStartTheServiceOnPort9090) {
  Service s({.env = {"MORVANE_STATUS_BITS_UDP_ADDRESS", "MORVANE_HTTP_PORT",
                     // Names in another case are not the service's variables.
                     "morvane_http_port=1", "Morvane_Status_Bits_UDP_Address=nonsense"}});
  ASSERT_TRUE(s.Started(false));
  // Served on every local address, IPv4 and IPv6, once the serving task listens.
  ASSERT_TRUE(WaitForListening("127.0.0.1", 9090)) << s.Stderr();
  EXPECT_EQ(FreshGet("127.0.0.1", 9090), kStatus200);
  EXPECT_EQ(FreshGet("::1", 9090), kStatus200);
  s.Signal(SIGTERM);
  ASSERT_EQ(s.Wait(), 0) << s.Stderr();
  const auto lines = s.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], kStartLine);
  EXPECT_EQ(lines[1], R"(level=info msg="Listening for TCMS packets on 239.34.0.68:12068")");
  EXPECT_EQ(lines[2], R"(level=info msg="HTTP interface starting on :9090")");
}

// A configuration that the integer rule rejects ends the start with one fatal line.
// The rule's cases are the configuration's unit tests; here one of each outcome.
TEST(Lifecycle, BadHTTPPortIsFatal) {
  struct Case {
    const char* label;
    std::string value;
    std::string tail;  // how the fatal line's message ends
  };
  const Case cases[] = {
      {"letters", "http", R"(parsing \"http\": invalid syntax")"},
      {"too large", "9223372036854775808", R"(parsing \"9223372036854775808\": value out of range")"},
      {"control character", "90\x01" "90", R"(parsing \"90\\x0190\": invalid syntax")"},
      {"invalid UTF-8", "90\xff", R"(parsing \"90\\xff\": invalid syntax")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Service s({.env = {"MORVANE_HTTP_PORT=" + c.value}});
    EXPECT_EQ(s.Wait(), 1);
    const auto lines = s.Lines();
    ASSERT_EQ(lines.size(), 2u) << s.Stderr();
    EXPECT_EQ(lines[0], kStartLine);
    EXPECT_THAT(lines[1], StartsWith(R"(level=fatal msg="failed to initialise service config: )"
                                     R"(environment variable parse error: )"));
    EXPECT_THAT(lines[1], HasSubstr("MORVANE_HTTP_PORT"));
    EXPECT_THAT(lines[1], ::testing::EndsWith(c.tail));
  }
}

// Started with descriptor 2 closed, the service must not hand that number to a socket:
// log lines would then go into a client's connection.
TEST(Lifecycle, ClosedStandardErrorNeverReachesClients) {
  Service s({.stderrMode = ServiceOptions::Stderr::Closed});
  ASSERT_TRUE(s.Started());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    TCPClient c("127.0.0.1", s.HTTPPort());
    EXPECT_EQ(SendAndReceive(c, kGet, kStatus200), kStatus200);
    // Nothing follows the answer on the connection.
    ASSERT_TRUE(c.Send("GET /nothing-here HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string rest;
    EXPECT_TRUE(ClosedWithin(c.Fd(), 2s, &rest));
    EXPECT_EQ(MaskDates(rest), kNotFoundHead + kClose + "\r\n" + kNotFoundBody);
  }
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
}

// Under a service manager the service reports readiness once it takes signals, and
// the start of its stop.
TEST(Lifecycle, NotifiesTheServiceManager) {
  Service s;
  ASSERT_EQ(s.Notification(), "READY=1") << s.Stderr();
  EXPECT_TRUE(s.WaitForStderr("HTTP interface starting on")) << s.Stderr();
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Notification(), "STOPPING=1");
  EXPECT_EQ(s.Wait(), 0);
  EXPECT_EQ(s.Notification(100ms), "") << "nothing more after the stop began";
}

// The status line that `systemctl status` shows: the version and what the service
// does, with ready. An HTTP port that cannot be used, which the service runs on
// without, shows there.
TEST(Lifecycle, StatusLineSaysWhatTheServiceDoes) {
  const int held = FreeTCPPort();
  const int holder = HoldTCPPort(held);
  ASSERT_GE(holder, 0);
  const int metricsPort = FreeTCPPort();
  const std::string heldText = std::to_string(held);
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    // After "receiving frames on GROUP:PORT"; "{http}" stands for the HTTP port given.
    std::string want;
  };
  const Case cases[] = {
      // Arguments are ignored: --version starts the service like any other.
      {"listening", {}, {"--version"}, "; HTTP on :{http}"},
      {"invalid port", {"MORVANE_HTTP_PORT=70000"}, {}, "; HTTP not listening: listen tcp: address 70000: invalid port"},
      {"port in use", {"MORVANE_HTTP_PORT=" + heldText}, {},
       "; HTTP not listening: listen tcp :" + heldText + ": bind: address already in use"},
      {"metrics listener", {"MORVANE_METRICS_PORT=" + std::to_string(metricsPort)}, {},
       "; HTTP on :{http}; metrics on :" + std::to_string(metricsPort)},
      {"metrics port in use", {"MORVANE_METRICS_PORT=" + heldText}, {},
       "; HTTP on :{http}; metrics not listening: listen tcp :" + heldText + ": bind: address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s({.env = c.env, .args = c.args});
    ASSERT_EQ(s.Notification(), "READY=1") << s.Stderr();
    std::string want = c.want;
    if (const auto at = want.find("{http}"); at != std::string::npos)
      want.replace(at, 6, std::to_string(s.HTTPPort()));
    EXPECT_EQ(s.Status(), "morvane " MORVANE_VERSION ": receiving frames on " + s.UDPAddress() + want);
    EXPECT_TRUE(ExitedWithZero(s.Stop())) << s.Stderr();
  }
  close(holder);
}

// Port 0 listens on a port that the system chooses: the log shows ":0", the status
// line the port.
TEST(Lifecycle, StatusLineShowsThePortChosenForPortZero) {
  Service s({.env = {"MORVANE_HTTP_PORT=0"}});
  ASSERT_EQ(s.Notification(), "READY=1") << s.Stderr();
  const std::vector<int> ports = ListeningTCPPorts();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_NE(ports[0], 0);
  EXPECT_THAT(s.Status(), ::testing::EndsWith("; HTTP on :" + std::to_string(ports[0])));
  EXPECT_TRUE(ExitedWithZero(s.Stop())) << s.Stderr();
}

// A stop signal that comes while the main thread is not waiting for it (just after
// READY=1, or at a busy moment) goes to any thread that leaves it open, and with no
// handler its default effect ends the process at once, with no orderly stop. So every
// thread but the main one keeps SIGINT and SIGTERM blocked, with both listeners on.
TEST(Lifecycle, OnlyTheMainThreadTakesStopSignals) {
  Service s({.env = {"MORVANE_METRICS_PORT=" + std::to_string(FreeTCPPort())}});
  ASSERT_EQ(s.Notification(), "READY=1") << s.Stderr();
  const std::string tasks = "/proc/" + std::to_string(s.Pid()) + "/task";
  int others = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
    const std::string tid = entry.path().filename();
    if (tid == std::to_string(s.Pid())) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    std::uint64_t blocked = 0;
    bool found = false;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) == 0) {
        blocked = std::stoull(line.substr(7), nullptr, 16);
        found = true;
      }
    }
    std::ifstream commFile(entry.path() / "comm");
    std::string comm;
    std::getline(commFile, comm);
    SCOPED_TRACE("thread " + tid + " (" + comm + ")");
    ASSERT_TRUE(found);
    EXPECT_NE(blocked & (std::uint64_t{1} << (SIGINT - 1)), 0u);
    EXPECT_NE(blocked & (std::uint64_t{1} << (SIGTERM - 1)), 0u);
    ++others;
  }
  EXPECT_GT(others, 0);
  EXPECT_TRUE(ExitedWithZero(s.Stop())) << s.Stderr();
}

}  // namespace
}  // namespace morvane::testing
