// The service's start, stop and exit status, as an operator sees them: the real
// binary, real signals, its standard error read line by line.
#include <signal.h>

#include <algorithm>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace morvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;


// Environment for a service on a free HTTP port; the group is the default one.
ProcessOptions serviceOptions(std::vector<std::string> extra = {}) {
  ProcessOptions o;
  o.env = {"MORVANE_STATUS_BITS_UDP_ADDRESS", "MORVANE_HTTP_PORT=" + std::to_string(FreeTCPPort()), "TZ=UTC"};
  o.env.insert(o.env.end(), extra.begin(), extra.end());
  return o;
}

class LifecycleTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { MORVANE_REQUIRE_NETNS(); }
};

TEST_P(LifecycleTest, StopsInOrderOnSignal) {
  NotifySocket notify;
  Process p(BinaryPath("morvane"), serviceOptions({notify.EnvEntry()}));
  ASSERT_EQ(notify.Receive(), "READY=1") << p.Stderr();
  p.Signal(GetParam());
  auto started = std::chrono::steady_clock::now();
  auto status = p.Wait(5s);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(status.has_value()) << "no exit within 5 s after the signal:\n" << p.Stderr();
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 2500ms) << "an idle stop takes about one second";
  auto lines = WithoutTimes(p.StderrLines());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), kStartLine);
  EXPECT_EQ(lines.back(), kStopLine);
}

INSTANTIATE_TEST_SUITE_P(Signals, LifecycleTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST(Lifecycle, SecondSignalDuringStopChangesNothing) {
  MORVANE_REQUIRE_NETNS();
  NotifySocket notify;
  Process p(BinaryPath("morvane"), serviceOptions({notify.EnvEntry()}));
  ASSERT_EQ(notify.Receive(), "READY=1") << p.Stderr();
  p.Signal(SIGTERM);
  p.Signal(SIGINT);
  p.Signal(SIGTERM);
  ASSERT_TRUE(ExitedWithZero(p.Wait(5s))) << p.Stderr();
  auto lines = WithoutTimes(p.StderrLines());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kStopLine)), 1);
  EXPECT_EQ(lines.back(), kStopLine);
}

TEST(Lifecycle, DefaultsStartTheServiceOnPort9090) {
  MORVANE_REQUIRE_NETNS();
  NotifySocket notify;
  ProcessOptions o;
  o.env = {"MORVANE_STATUS_BITS_UDP_ADDRESS", "MORVANE_HTTP_PORT", "TZ=UTC", notify.EnvEntry(),
           // Names in another case are not the service's variables.
           "morvane_http_port=1", "Morvane_Status_Bits_UDP_Address=nonsense"};
  Process p(BinaryPath("morvane"), o);
  ASSERT_EQ(notify.Receive(), "READY=1") << p.Stderr();
  // Served on every local address, IPv4 and IPv6, once the serving task listens.
  ASSERT_TRUE(WaitForListening("127.0.0.1", 9090)) << p.Stderr();
  EXPECT_EQ(ParseResponse(HTTPGet(9090)).status, 200);
  EXPECT_EQ(ParseResponse(HTTPGet(9090, "/v1/status-bits", "::1")).status, 200);
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(5s), 0) << p.Stderr();
  auto lines = WithoutTimes(p.StderrLines());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], kStartLine);
  EXPECT_EQ(lines[1], R"(level=info msg="Listening for TCMS packets on 239.34.0.68:12068")");
  EXPECT_EQ(lines[2], R"(level=info msg="HTTP interface starting on :9090")");
}

// A configuration that the integer rule rejects ends the start with one fatal line.
TEST(Lifecycle, BadHTTPPortIsFatal) {
  MORVANE_REQUIRE_NETNS();
  struct Case {
    const char* label;
    std::string value;
    std::string tail;  // how the fatal line's message ends
  };
  const Case cases[] = {
      {"letters", "http", R"(parsing \"http\": invalid syntax")"},
      {"empty", "", R"(parsing \"\": invalid syntax")"},
      {"leading zero then 9", "09090", R"(parsing \"09090\": invalid syntax")"},
      {"trailing blank", "9090 ", R"(parsing \"9090 \": invalid syntax")"},
      {"decimal point", "9090.0", R"(parsing \"9090.0\": invalid syntax")"},
      {"too large", "9223372036854775808", R"(parsing \"9223372036854775808\": value out of range")"},
      {"control character", "90\x01" "90", R"(parsing \"90\\x0190\": invalid syntax")"},
      {"invalid UTF-8", "90\xff", R"(parsing \"90\\xff\": invalid syntax")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Process p(BinaryPath("morvane"), serviceOptions({"MORVANE_HTTP_PORT=" + c.value}));
    auto status = p.Wait(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    auto lines = WithoutTimes(p.StderrLines());
    ASSERT_EQ(lines.size(), 2u) << p.Stderr();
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
  MORVANE_REQUIRE_NETNS();
  int port = FreeTCPPort();
  ProcessOptions o;
  NotifySocket notify;
  o.env = {"MORVANE_STATUS_BITS_UDP_ADDRESS", "MORVANE_HTTP_PORT=" + std::to_string(port), notify.EnvEntry()};
  o.stderrMode = ProcessOptions::Stderr::Closed;
  Process p(BinaryPath("morvane"), o);
  ASSERT_EQ(notify.Receive(), "READY=1");
  ASSERT_TRUE(WaitForListening("127.0.0.1", port, 5s));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    TCPClient c("127.0.0.1", port);
    ASSERT_TRUE(c.Send("GET /v1/status-bits HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string raw = c.ReadResponse(5s);
    Response r = ParseResponse(raw);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body.size(), 693u);
    EXPECT_EQ(raw.find("level="), std::string::npos) << raw;
    // Nothing follows the answer on the connection.
    c.Send("GET /nothing-here HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string rest = c.ReadAll(2s);
    EXPECT_EQ(rest.find("level="), std::string::npos) << rest;
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 404 Not Found\r\n")) << rest;
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(5s), 0);
}

// Under a service manager the service reports readiness once it takes signals, and
// the start of its stop.
TEST(Lifecycle, NotifiesTheServiceManager) {
  MORVANE_REQUIRE_NETNS();
  NotifySocket notify;
  Process p(BinaryPath("morvane"), serviceOptions({notify.EnvEntry()}));
  ASSERT_EQ(notify.Receive(), "READY=1") << p.Stderr();
  EXPECT_TRUE(p.WaitForStderr("HTTP interface starting on")) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(notify.Receive(), "STOPPING=1");
  EXPECT_EQ(p.Wait(5s), 0);
  EXPECT_EQ(notify.Receive(100ms), "") << "nothing more after the stop began";
}

}  // namespace
}  // namespace morvane::testing
