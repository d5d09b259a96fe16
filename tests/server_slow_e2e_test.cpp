// The HTTP server's time limits as clients see them, with the real binary: the ten
// seconds for a request head and the five seconds a new connection gets at the stop,
// and the ten-second shutdown limit. Each test waits them out (10 s and more).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace morvane::testing {
namespace {

class ServerTimeouts : public StartedService {
 protected:
  // A connection answered one GET; after `pause` (which may check the connection), a
  // head that stops half-way is closed, without an answer, ten seconds after its own
  // first bytes and not before.
  void expectNextHeadHasItsOwnTime(const std::string& host, const std::function<void(TCPClient&)>& pause,
                                   const char* closedTooSoon) {
    auto c = KeptAlive(host, service.HTTPPort());
    ASSERT_NE(c, nullptr);
    pause(*c);
    ASSERT_TRUE(c->Send("GET /v1/status-bits HTTP/1.1\r\n"));
    const auto firstBytes = Clock::now();
    EXPECT_FALSE(ClosedWithin(c->Fd(), 8s)) << closedTooSoon;
    std::string got;
    EXPECT_TRUE(ClosedWithin(c->Fd(), 4s, &got));
    EXPECT_GT(Clock::now() - firstBytes, 9500ms);
    EXPECT_EQ(got, "");
    ASSERT_TRUE(ExitedWithZero(service.Stop()));
  }
};

TEST_F(ServerTimeouts, SilentClientIsClosedAfterTenSeconds) {
  struct Row {
    const char* label;
    std::string sent;
  } rows[] = {{"nothing sent", ""}, {"half a head sent", "GET /v1/status-bits HTTP/1.1\r\nHost: a\r\n"}};
  std::vector<std::unique_ptr<TCPClient>> clients;
  const auto start = Clock::now();
  for (const Row& r : rows) {
    clients.push_back(std::make_unique<TCPClient>("127.0.0.1", service.HTTPPort()));
    ASSERT_TRUE(clients.back()->Connected());
    if (!r.sent.empty()) {
      ASSERT_TRUE(clients.back()->Send(r.sent));
    }
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(rows[i].label);
    std::string got;
    EXPECT_TRUE(ClosedWithin(clients[i]->Fd(), 13s, &got));
    const auto after = Clock::now() - start;
    EXPECT_GT(after, 9500ms);
    EXPECT_LT(after, 12s);
    EXPECT_EQ(got, "") << "closed without an answer";
  }
  ASSERT_TRUE(ExitedWithZero(service.Stop()));
}

// No idle time-out between requests; the next head's ten seconds start with its first bytes.
TEST_F(ServerTimeouts, KeptAliveConnectionWaitsAndNextHeadHasItsOwnTime) {
  expectNextHeadHasItsOwnTime(
      "::1",
      [](TCPClient& c) {
        EXPECT_FALSE(ClosedWithin(c.Fd(), 11s)) << "an idle kept-alive connection has no time limit";
      },
      "closed before its own ten seconds");
}

// The next head starts while the first head's ten seconds (counted from the accept)
// are still running: it is measured from its own first bytes, not cut when the
// first head's time runs out.
TEST_F(ServerTimeouts, HeadSoonAfterAnAnswerHasItsOwnTime) {
  expectNextHeadHasItsOwnTime(
      "127.0.0.1", [](TCPClient&) { std::this_thread::sleep_for(3s); }, "closed when the first head's time ran out");
}

class ServerStop : public StartedService {};

TEST_F(ServerStop, WaitsForANewConnectionToBeFiveSecondsOld) {
  TCPClient c("127.0.0.1", service.HTTPPort());
  ASSERT_TRUE(c.Connected());
  std::this_thread::sleep_for(100ms);  // accepted
  const auto start = Clock::now();
  service.Signal(SIGTERM);
  std::string got;
  EXPECT_TRUE(ClosedWithin(c.Fd(), 9s, &got));
  const auto closedAfter = Clock::now() - start;
  EXPECT_GT(closedAfter, 4900ms) << "a new connection is left alone for 5 seconds";
  EXPECT_LT(closedAfter, 7500ms);
  EXPECT_EQ(got, "") << "closed without an answer";
  ASSERT_TRUE(ExitedWithZero(service.Wait())) << service.Stderr();
  ExpectSameLines(ServerLines(service.Lines()), NormalStopLines(service.HTTPPort()));
}

TEST_F(ServerStop, GivesUpOnAnUnfinishedAnswerAfterTenSeconds) {
  TCPClient c("127.0.0.1", service.HTTPPort());
  ASSERT_TRUE(SendUnfinishedPost(service, c));
  std::chrono::milliseconds took{};
  ASSERT_TRUE(ExitedWithZero(service.Stop(15s, &took))) << service.Stderr();
  EXPECT_GT(took, 9900ms);
  EXPECT_LT(took, 12s);
  const std::string error = R"(level=info msg="http server shutdown error: context deadline exceeded")";
  const auto lines = ServerLines(service.Lines());
  ExpectSameLines(lines, {R"(level=info msg="HTTP interface starting on :)" + std::to_string(service.HTTPPort()) + "\"",
                          kServerStoppedLine, error, kShutdownCompleteLine, kStopLine});
  // The error comes before the completion line, and the service's line is last.
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(std::find(lines.begin(), lines.end(), error),
            std::find(lines.begin(), lines.end(), std::string(kShutdownCompleteLine)));
  EXPECT_EQ(lines.back(), kStopLine);
}

}  // namespace
}  // namespace morvane::testing
