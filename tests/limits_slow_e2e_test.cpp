// The service's bounds against the real binary, with both listeners and the watchdog
// on: out of descriptors at any moment it backs off, keeps pinging and serves again
// once descriptors are free; under long heads on both listeners its resident size
// stays within its bound and comes back near its size at rest (12 to 20 s each).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace morvane::testing {
namespace {

// The watchdog time that systemd gives the service: a ping every 5 s.
const std::string kWatchdog = "WATCHDOG_USEC=10000000";

constexpr int kNearLimitClients = 400;

// The bound: at most this resident under any load, and back within kReturnKB of the
// size at rest kReturnWithin after the load.
constexpr long kBoundKB = 48 * 1000;
constexpr long kReturnKB = 3 * 1000;
constexpr auto kReturnWithin = 15s;

int openDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

ServiceOptions withBothListeners(int metricsPort, std::vector<std::string> wrapper = {}) {
  return {.env = {kWatchdog, "MORVANE_METRICS_PORT=" + std::to_string(metricsPort)}, .wrapper = std::move(wrapper)};
}

// The descriptors the service holds at rest, as it runs in these tests.
int descriptorsAtRest() {
  const int metricsPort = FreeTCPPort();
  Service s(withBothListeners(metricsPort));
  EXPECT_TRUE(s.Started());
  EXPECT_TRUE(WaitForListening("127.0.0.1", metricsPort)) << s.Stderr();
  EXPECT_EQ(FreshGet("127.0.0.1", s.HTTPPort()), kStatus200);
  std::this_thread::sleep_for(200ms);
  const int n = openDescriptors(s.Pid());
  EXPECT_TRUE(ExitedWithZero(s.Stop())) << s.Stderr();
  return n;
}

// Out of descriptors: at the limit of what it holds at rest (it can accept nothing),
// one above, and at 64 (it serves a few dozen clients first). Kept-alive clients hold
// what it has while new ones wait; for more than ten seconds it backs off, never
// aborts, and the watchdog pings go on. Given descriptors again, it serves again.
class OutOfDescriptors : public ::testing::TestWithParam<int> {};

TEST_P(OutOfDescriptors, BacksOffPingsAndServesAgain) {
  const int rest = descriptorsAtRest();
  ASSERT_GT(rest, 3);
  const int limit = GetParam() == 0 ? rest : GetParam() == -1 ? rest + 1 : GetParam();
  SCOPED_TRACE("limit " + std::to_string(limit) + ", " + std::to_string(rest) + " at rest");
  // The soft limit; the hard one leaves room to raise it again without privileges.
  const std::string nofile = "--nofile=" + std::to_string(limit) + ":1024";
  const int metricsPort = FreeTCPPort();
  Service s(withBothListeners(metricsPort, {"/usr/bin/prlimit", nofile}));
  ASSERT_TRUE(s.Started(false));

  std::vector<std::unique_ptr<TCPClient>> kept;
  for (int i = 0; i < std::min(3, limit - rest); ++i) kept.push_back(KeptAlive("127.0.0.1", s.HTTPPort()));
  std::vector<std::unique_ptr<TCPClient>> waiting = ConnectUntilAcceptFails(s, 200, 50ms);
  ASSERT_FALSE(waiting.empty());

  // Twelve seconds without descriptors: pings every 5 s all the while; the clients
  // it holds are served.
  int pings = 0;
  for (const auto until = Clock::now() + 12s; Clock::now() < until;) {
    if (s.Notification(500ms) == "WATCHDOG=1") ++pings;
    for (auto& c : kept) {
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(SendAndReceive(*c, kGet, kStatus200, 2s), kStatus200);
    }
    ASSERT_TRUE(s.Running()) << s.Stderr();
  }
  EXPECT_GE(pings, 2) << s.Stderr();
  EXPECT_THAT(s.Stderr(), ::testing::HasSubstr(": accept4: too many open files; retrying in 5ms\n"));
  EXPECT_THAT(s.Stderr(), ::testing::HasSubstr("; retrying in 1s\n")) << "the back-off grows to its longest";

  // Descriptors again: the soft limit raised, the waiting clients gone.
  const std::string pid = std::to_string(s.Pid());
  ASSERT_EQ(RunCommand({"/usr/bin/prlimit", "--pid", pid, "--nofile=1024:1024"}).status, 0);
  waiting.clear();
  std::chrono::milliseconds took{};
  EXPECT_EQ(FreshGet("127.0.0.1", s.HTTPPort(), &took), kStatus200);
  EXPECT_LT(took, 3s) << "the back-off is at most one second";
  EXPECT_NE(HTTPGetBody(metricsPort, "/metrics"), std::nullopt) << "the metrics listener serves again too";
  EXPECT_EQ(s.Notification(6s), "WATCHDOG=1");
  ASSERT_TRUE(ExitedWithZero(s.Stop(5s))) << s.Stderr();
}

// 0: the descriptors at rest; -1: one more; otherwise the limit itself.
INSTANTIATE_TEST_SUITE_P(Limits, OutOfDescriptors, ::testing::Values(0, -1, 64), [](const auto& info) {
  return info.param == 0 ? std::string("AtRest") : info.param == -1 ? std::string("AtRestPlusOne") : "Limit64";
});

// A loop that hangs stops the pings: with standard error a pipe that nobody reads, the
// loop's next log line blocks once the pipe is full, and the watchdog, which asks the
// loop for a beat at each look, stops pinging. Read again, the loop goes on, and so do
// the pings.
TEST(Watchdog, HungEventLoopStopsThePings) {
  Service s({.env = {"WATCHDOG_USEC=3000000"}, .stderrMode = ServiceOptions::Stderr::Pipe});
  ASSERT_TRUE(s.Started());
  EXPECT_EQ(s.Notification(4s), "WATCHDOG=1");

  // Far more "Handling" lines than the pipe holds (64 KiB), pipelined on one connection.
  TCPClient c("127.0.0.1", s.HTTPPort());
  std::string requests;
  for (int i = 0; i < 2000; ++i) requests += kGet;
  ASSERT_TRUE(c.Send(requests));
  std::this_thread::sleep_for(2s);  // the pings that were on their way
  while (!s.Notification(0ms).empty()) {
  }
  EXPECT_EQ(s.Notification(4s), "") << "a ping while the event loop hangs";
  ASSERT_TRUE(s.Running());

  // The pipe read: the loop writes its lines and answers the pings' asks again.
  std::string ping;
  for (const auto until = Clock::now() + 10s; ping.empty() && Clock::now() < until;) {
    s.Stderr();
    ping = s.Notification(200ms);
  }
  EXPECT_EQ(ping, "WATCHDOG=1");
  c.Close();
  ASSERT_TRUE(ExitedWithZero(s.Stop(5s)));
}

// Clients that each send one request at once, all of them together, and read until
// the end of the answer's head.
struct Flood {
  struct Client {
    std::unique_ptr<TCPClient> c;
    std::string request;
    std::size_t sent = 0;
    std::string received;
    bool done = false;
  };
  std::vector<Client> clients;

  void Add(int port, std::string request) {
    Client x;
    x.c = std::make_unique<TCPClient>("127.0.0.1", port);
    x.request = std::move(request);
    ASSERT_TRUE(x.c->Connected());
    fcntl(x.c->Fd(), F_SETFL, fcntl(x.c->Fd(), F_GETFL) | O_NONBLOCK);
    clients.push_back(std::move(x));
  }

  // Until every client has its answer's head or has been closed, at most `limit`.
  void Run(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      std::vector<pollfd> polls;
      std::vector<Client*> who;
      for (Client& x : clients) {
        if (x.done) continue;
        polls.push_back({x.c->Fd(), static_cast<short>(POLLIN | (x.sent < x.request.size() ? POLLOUT : 0)), 0});
        who.push_back(&x);
      }
      if (polls.empty() || poll(polls.data(), polls.size(), 200) < 0) return;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        Client& x = *who[i];
        if (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[4096];
          const ssize_t n = recv(x.c->Fd(), buf, sizeof buf, 0);
          if (n > 0) x.received.append(buf, static_cast<std::size_t>(n));
          if (n == 0 || (n < 0 && errno != EAGAIN) || x.received.find("\r\n\r\n") != std::string::npos) x.done = true;
        }
        if (!x.done && (polls[i].revents & POLLOUT)) {
          const ssize_t n = send(x.c->Fd(), x.request.data() + x.sent, x.request.size() - x.sent, MSG_NOSIGNAL);
          if (n > 0) x.sent += static_cast<std::size_t>(n);
        }
      }
    }
  }

  // How many answers began with `statusLine`.
  int Count(std::string_view statusLine) const {
    return static_cast<int>(std::count_if(clients.begin(), clients.end(),
                                          [&](const Client& x) { return x.received.starts_with(statusLine); }));
  }
};

// A service with both listeners under a load: the peak resident size while the load
// runs, and the size at rest before it and after its clients have gone, which must
// come back within the bound's margin.
class MemoryBound : public ::testing::Test {
 protected:
  void SetUp() override {
    // The figures would be the sanitizer's; the hostile heads themselves run under the
    // sanitizers in hostile_slow_e2e_test.
    if (kUnderSanitizer) GTEST_SKIP() << "resident sizes under a sanitizer say nothing of the service";
    metricsPort = FreeTCPPort();
    service = std::make_unique<Service>(withBothListeners(metricsPort));
    ASSERT_TRUE(service->Started());
    ASSERT_TRUE(WaitForListening("127.0.0.1", metricsPort)) << service->Stderr();
    ASSERT_EQ(FreshGet("127.0.0.1", service->HTTPPort()), kStatus200);
    ASSERT_NE(HTTPGetBody(metricsPort, "/metrics"), std::nullopt);
    std::this_thread::sleep_for(500ms);
    idle = ProcStatusKB(service->Pid(), "VmRSS");
    // From here on the peak counts.
    std::ofstream(("/proc/" + std::to_string(service->Pid()) + "/clear_refs").c_str()) << "5";
  }

  void ExpectWithinBound(const std::string& what) {
    const long peak = ProcStatusKB(service->Pid(), "VmHWM");
    long after = ProcStatusKB(service->Pid(), "VmRSS");
    const auto start = Clock::now();
    while (after > idle + kReturnKB && Clock::now() - start < kReturnWithin) {
      std::this_thread::sleep_for(200ms);
      after = ProcStatusKB(service->Pid(), "VmRSS");
    }
    std::cout << what << ": resident kB at rest " << idle << ", peak " << peak << ", after " << after << " ("
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() << " ms)\n";
    EXPECT_LE(peak, kBoundKB);
    EXPECT_LE(after, idle + kReturnKB);
    std::chrono::milliseconds took{};
    EXPECT_EQ(FreshGet("127.0.0.1", service->HTTPPort(), &took), kStatus200);
    EXPECT_LT(took, 1s);
    ASSERT_TRUE(ExitedWithZero(service->Stop(5s))) << service->Stderr();
  }

  int metricsPort = 0;
  std::unique_ptr<Service> service;
  long idle = 0;
};

// Forty requests at once whose targets are 1 MB of 0xFF bytes: each makes a URL text
// and a "Handling" line of some 3 MB. Those that the head budget lets in are answered
// (404), the rest refused (431).
TEST_F(MemoryBound, LongTargetsAtOnce) {
  Flood flood;
  const std::string request = "GET /" + std::string(1'000'000, '\xff') + " HTTP/1.1\r\nHost: a\r\n\r\n";
  for (int i = 0; i < 40; ++i) flood.Add(service->HTTPPort(), request);
  flood.Run(60s);
  const int answered = flood.Count("HTTP/1.1 404 Not Found\r\n");
  const int refused = flood.Count("HTTP/1.1 431 Request Header Fields Too Large\r\n");
  EXPECT_EQ(answered + refused, 40);
  EXPECT_GT(answered, 0);
  flood.clients.clear();  // the load ends
  ExpectWithinBound("40 long targets: " + std::to_string(answered) + " answered, " + std::to_string(refused) +
                    " refused");
}

// Hundreds of heads just under the size limit at once, spread over both listeners: one
// budget holds them all, and a flood on one listener leaves the other's usual requests
// served.
TEST_F(MemoryBound, NearLimitHeadsOnBothListeners) {
  Flood flood;
  for (int i = 0; i < kNearLimitClients; ++i) {
    const bool api = i % 2 == 0;
    std::string head = std::string("GET ") + (api ? "/v1/status-bits" : "/metrics") + " HTTP/1.1\r\nHost: a\r\nX-Fill: ";
    head.resize(1'040'000 + static_cast<std::size_t>(i) * 20, 'f');
    head += "\r\n\r\n";
    flood.Add(api ? service->HTTPPort() : metricsPort, std::move(head));
  }
  flood.Run(60s);
  const int answered = flood.Count("HTTP/1.1 200 OK\r\n");
  const int refused = flood.Count("HTTP/1.1 431 Request Header Fields Too Large\r\n");
  EXPECT_EQ(answered + refused, kNearLimitClients);
  EXPECT_GT(answered, 0);
  EXPECT_NE(HTTPGetBody(metricsPort, "/metrics"), std::nullopt);
  flood.clients.clear();  // the load ends
  ExpectWithinBound(std::to_string(kNearLimitClients) + " near-limit heads: " + std::to_string(answered) +
                    " answered, " + std::to_string(refused) + " refused");
}

}  // namespace
}  // namespace morvane::testing
