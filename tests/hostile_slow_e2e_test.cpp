// Clients and conditions that take time against the real binary: clients that trickle
// their head until the ten-second limit, a service out of descriptors for a while,
// hundreds of heads near the size limit at once, and a standard error whose reader
// goes away (4 to 11 s each).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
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

// Under a sanitizer the service's resident size says more about the sanitizer's own
// memory than about the service's.
// And a sanitizer build takes in heads so slowly that hundreds of them at once would
// run into the 10-second head deadline: fewer clients there, still past the budget.
constexpr bool kResidentSizeCounts = !kUnderSanitizer;
constexpr int kNearLimitClients = kUnderSanitizer ? 60 : 300;

// Three hundred clients send heads just under the size limit at once. All that the
// service holds for them together stays within its head budget (32 MiB, see
// docs/operations.md): the heads that would go beyond it get the 431 answer, the
// others are answered once they end, and a fresh GET is answered meanwhile. Once
// they have gone, the service gives the memory back.
TEST(Hostile, NearLimitHeadsAtOnceStayWithinTheHeadBudget) {
  constexpr int kClients = kNearLimitClients;
  constexpr long kBudgetKB = 32 << 10;
  Service s;
  ASSERT_TRUE(s.Started());
  ASSERT_EQ(FreshGet("127.0.0.1", s.HTTPPort()), kStatus200);
  std::this_thread::sleep_for(500ms);
  const long idle = ProcStatusKB(s.Pid(), "VmRSS");

  struct Client {
    std::unique_ptr<TCPClient> c;
    std::string head;  // all but its closing empty line
    std::size_t sent = 0;
    std::string received;
    bool closed = false;
  };
  std::mt19937 random(16);
  std::vector<Client> clients(kClients);
  for (Client& x : clients) {
    x.c = std::make_unique<TCPClient>("127.0.0.1", s.HTTPPort());
    ASSERT_TRUE(x.c->Connected());
    fcntl(x.c->Fd(), F_SETFL, fcntl(x.c->Fd(), F_GETFL) | O_NONBLOCK);
    const std::size_t size = std::uniform_int_distribution<std::size_t>(1'000'000, 1'048'576)(random);
    x.head = "GET /v1/status-bits HTTP/1.1\r\nHost: a\r\nX-Fill: ";
    x.head.resize(size - 4, 'f');
    x.head += "\r\n";
  }
  std::this_thread::sleep_for(300ms);
  // The service at rest with all of them connected; from here on its peak counts.
  const long connected = ProcStatusKB(s.Pid(), "VmRSS");
  std::ofstream(("/proc/" + std::to_string(s.Pid()) + "/clear_refs").c_str()) << "5";

  // One round of sending what each client still has to send and reading what came
  // back; false once nothing is left to do or the time is up.
  const auto deadline = Clock::now() + 60s;
  auto step = [&](auto done) {
    std::vector<pollfd> polls;
    std::vector<Client*> who;
    for (Client& x : clients) {
      if (x.closed || done(x)) continue;
      polls.push_back({x.c->Fd(), static_cast<short>(POLLIN | (x.sent < x.head.size() ? POLLOUT : 0)), 0});
      who.push_back(&x);
    }
    if (polls.empty() || Clock::now() >= deadline) return false;
    if (poll(polls.data(), polls.size(), 200) < 0) return false;
    for (std::size_t i = 0; i < polls.size(); ++i) {
      Client& x = *who[i];
      if (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = recv(x.c->Fd(), buf, sizeof buf, 0);
        if (n > 0) x.received.append(buf, static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN)) x.closed = true;
      }
      if (!x.closed && (polls[i].revents & POLLOUT)) {
        const ssize_t n = send(x.c->Fd(), x.head.data() + x.sent, x.head.size() - x.sent, MSG_NOSIGNAL);
        if (n > 0) x.sent += static_cast<std::size_t>(n);
      }
    }
    return true;
  };
  auto refused = [](const Client& x) { return x.received.starts_with("HTTP/1.1 431 "); };

  // Every head in but for its end, or refused; the service has taken in what it can
  // once no head has bytes left to send and its size has not changed for a second (a
  // sanitizer build can be slow enough to stay still for a second in between).
  long held = ProcStatusKB(s.Pid(), "VmRSS");
  auto unsent = [&] {
    return std::any_of(clients.begin(), clients.end(),
                       [&](const Client& x) { return !x.closed && !refused(x) && x.sent < x.head.size(); });
  };
  for (auto steady = Clock::now(); (unsent() || Clock::now() - steady < 1s) && Clock::now() < deadline;) {
    if (!step([&](const Client& x) { return refused(x); })) std::this_thread::sleep_for(200ms);
    if (const long now = ProcStatusKB(s.Pid(), "VmRSS"); now != held) {
      held = now;
      steady = Clock::now();
    }
  }
  const long peak = ProcStatusKB(s.Pid(), "VmHWM");
  int refusals = 0;
  for (const Client& x : clients) {
    if (refused(x)) {
      ++refusals;
      EXPECT_EQ(x.received, Refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"));
    } else {
      EXPECT_EQ(x.received, "") << "answered before its head ended";
      EXPECT_EQ(x.sent, x.head.size()) << "not all sent";
    }
  }
  if (kResidentSizeCounts) {
    EXPECT_LE(peak - connected, kBudgetKB) << "held " << held << " kB, " << connected << " kB before the heads";
  }
  EXPECT_GT(refusals, 0) << "the heads never reached the budget";
  std::chrono::milliseconds took{};
  EXPECT_EQ(FreshGet("127.0.0.1", s.HTTPPort(), &took), kStatus200) << "while the heads are held";
  EXPECT_LT(took, 1s);

  // The heads that were let in end now, and are answered.
  for (Client& x : clients)
    if (!refused(x)) x.head += "\r\n";
  const std::size_t answerSize = WireSize(kStatus200);
  while (step([&](const Client& x) { return refused(x) || x.received.size() >= answerSize; })) {
  }
  int answered = 0;
  for (const Client& x : clients) {
    if (refused(x)) continue;
    EXPECT_EQ(MaskDates(x.received), kStatus200);
    ++answered;
  }
  EXPECT_GT(answered, 0);

  clients.clear();
  long after = ProcStatusKB(s.Pid(), "VmRSS");
  for (const auto until = Clock::now() + 10s; kResidentSizeCounts && after > idle + 2048 && Clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    after = ProcStatusKB(s.Pid(), "VmRSS");
  }
  if (kResidentSizeCounts) {
    EXPECT_LE(after, idle + 2048) << "at rest before: " << idle << " kB";
  }
  std::cout << "resident kB: at rest " << idle << ", " << kClients << " connected " << connected << ", heads held "
            << held << " (peak " << peak << "), after " << after << "; " << answered << " answered, " << refusals
            << " refused\n";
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
