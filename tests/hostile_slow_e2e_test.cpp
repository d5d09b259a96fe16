// Clients and conditions that take time against the real binary: clients that trickle
// their head until the ten-second limit, a service out of descriptors for a while,
// and a standard error whose reader goes away (4 to 11 s each).
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace morvane::testing {
namespace {

// A client that sends its head one byte per second is cut off when the head's ten
// seconds are up, however steadily it trickles; everyone else is served meanwhile.
TEST(Hostile, SlowHeaderClientsAreClosedAtTenSeconds) {
  Service s;
  ASSERT_TRUE(s.Started());
  auto neighbour = KeptAlive("127.0.0.1", s.HTTPPort());
  ASSERT_NE(neighbour, nullptr);

  const std::string head = "GET /v1/status-bits HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + std::string(100, 's');
  struct Slow {
    std::unique_ptr<TCPClient> c;
    Clock::time_point connected;
    std::optional<std::chrono::milliseconds> closedAfter;
    std::string received;
  };
  std::vector<Slow> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back({std::make_unique<TCPClient>("127.0.0.1", s.HTTPPort()), Clock::now(), std::nullopt, {}});
    ASSERT_TRUE(slow.back().c->Connected());
  }

  const auto start = Clock::now();
  std::size_t sentBytes = 0;
  auto nextByte = start;
  int neighbourGets = 0;
  while (Clock::now() - start < 14s) {
    const bool allClosed = std::all_of(slow.begin(), slow.end(), [](const Slow& x) { return x.closedAfter; });
    if (allClosed) break;
    if (Clock::now() >= nextByte && sentBytes < head.size()) {
      for (Slow& x : slow)
        if (!x.closedAfter) (void)send(x.c->Fd(), head.data() + sentBytes, 1, MSG_NOSIGNAL);
      ++sentBytes;
      nextByte += 1s;
    }
    // The others: a kept-alive client and a fresh one, answered promptly throughout.
    std::chrono::milliseconds took{};
    EXPECT_EQ(FreshGet("127.0.0.1", s.HTTPPort(), &took), kStatus200);
    EXPECT_LT(took, 1s);
    ASSERT_TRUE(neighbour->Send(kGet));
    EXPECT_EQ(MaskDates(Receive(neighbour->Fd(), WireSize(kStatus200), 1s)), kStatus200);
    ++neighbourGets;
    for (Slow& x : slow) {
      if (x.closedAfter) continue;
      if (ClosedWithin(x.c->Fd(), 0ms, &x.received))
        x.closedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - x.connected);
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(neighbourGets, 50);
  for (std::size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE("slow client " + std::to_string(i));
    ASSERT_TRUE(slow[i].closedAfter.has_value()) << "still open after 14 s";
    EXPECT_GE(*slow[i].closedAfter, 9500ms);
    EXPECT_LT(*slow[i].closedAfter, 11500ms);
    EXPECT_EQ(slow[i].received, "") << "closed without an answer";
  }
  ASSERT_TRUE(ExitedWithZero(s.Stop(5s)));
}

// Out of descriptors, the service cannot accept, but the clients it already has are
// still served; once descriptors are free, new clients are too.
TEST(Hostile, KeptAliveClientsAreServedWhileOutOfDescriptors) {
  Service s({.wrapper = {"/usr/bin/prlimit", "--nofile=64:64"}});
  ASSERT_TRUE(s.Started());
  std::vector<std::unique_ptr<TCPClient>> served;
  for (int i = 0; i < 5; ++i) {
    served.push_back(KeptAlive("127.0.0.1", s.HTTPPort()));
    ASSERT_NE(served.back(), nullptr);
  }
  std::vector<std::unique_ptr<TCPClient>> extra = ConnectUntilAcceptFails(s, 200, 50ms);
  ASSERT_FALSE(extra.empty());
  // Let the back-off grow a while, serving the established clients all the time.
  for (int round = 0; round < 10; ++round) {
    for (std::size_t i = 0; i < served.size(); ++i) {
      const auto start = Clock::now();
      ASSERT_TRUE(served[i]->Send(kGet));
      EXPECT_EQ(MaskDates(Receive(served[i]->Fd(), WireSize(kStatus200), 2s)), kStatus200) << i;
      EXPECT_LT(Clock::now() - start, 1s);
    }
    std::this_thread::sleep_for(50ms);
  }
  // "YYYY/MM/DD HH:MM:SS http: Accept error: ... too many open files; retrying in 5ms"
  // first, then longer delays.
  std::vector<std::string> accept;
  for (const std::string& l : s.Lines())
    if (l.find("http: Accept error: ") != std::string::npos) accept.push_back(l);
  ASSERT_GE(accept.size(), 2u);
  EXPECT_EQ(accept[0].substr(4, 1) + accept[0].substr(7, 1) + accept[0].substr(10, 1), "// ") << accept[0];
  EXPECT_THAT(accept[0].substr(19), ::testing::EndsWith(": too many open files; retrying in 5ms"));
  EXPECT_THAT(accept[1], ::testing::EndsWith("; retrying in 10ms"));

  extra.clear();
  std::chrono::milliseconds took{};
  EXPECT_EQ(FreshGet("127.0.0.1", s.HTTPPort(), &took), kStatus200);
  EXPECT_LT(took, 3s) << "the back-off is at most one second";
  ASSERT_TRUE(ExitedWithZero(s.Stop(5s)));
}

// Standard error is a pipe whose reader goes away: the service lives on until its next
// log line, and that line ends it by SIGPIPE, whatever it inherited for that signal.
TEST(StandardError, ReaderGoneEndsTheServiceAtItsNextLine) {
  enum class Trigger { Request, Frame };
  struct Row {
    const char* label;
    Trigger trigger;
    bool startIgnoringSIGPIPE;
  } rows[] = {{"a request is logged", Trigger::Request, false},
              {"a frame is logged", Trigger::Frame, false},
              {"started with SIGPIPE ignored, a request is logged", Trigger::Request, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Service s({.stderrMode = ServiceOptions::Stderr::Pipe, .ignoreSIGPIPE = r.startIgnoringSIGPIPE});
    ASSERT_TRUE(s.Started());
    ASSERT_TRUE(s.WaitForStderr("HTTP interface starting on")) << s.Stderr();
    s.CloseStderr();  // the reader goes away
    std::this_thread::sleep_for(1500ms);  // nothing is logged meanwhile: it lives on
    ASSERT_TRUE(s.Running()) << "ended before anything was logged";

    std::string answer = "not asked";
    if (r.trigger == Trigger::Request) {
      TCPClient c("127.0.0.1", s.HTTPPort());
      if (c.Connected() && c.Send(kGet)) {
        answer.clear();
        ClosedWithin(c.Fd(), 5s, &answer);
      }
    } else {
      DatagramSender(kGroup, s.UDPPort()).Send(std::string(68, '\x01'));
    }
    EXPECT_EQ(s.Wait(5s), 128 + SIGPIPE) << "not ended by SIGPIPE within 5 s of its log line";
    if (r.trigger == Trigger::Request) {
      EXPECT_EQ(answer, "") << "the request is logged before it is answered";
    }
  }
}

}  // namespace
}  // namespace morvane::testing
