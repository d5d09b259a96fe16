// Clients that misbehave, on purpose, against the real binary over loopback: thousands
// of idle connections, clients that trickle, flood, pipeline without pause or vanish
// mid-answer, a service out of descriptors, a stop under load, and a standard error
// whose reader goes away. The service must keep serving everyone else. Built twice:
// the quick tests, and (with MORVANE_SLOW_TESTS) those that wait out time limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/logged_service.hpp"
#include "tests/support/support.hpp"

namespace morvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

#ifndef MORVANE_SLOW_TESTS

// Raises this process's descriptor limit (and so that of the services it starts) to
// at least `want`; false when the hard limit does not allow it.
bool raiseDescriptorLimit(rlim_t want) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= want) return true;
  if (r.rlim_max < want) {
    r.rlim_max = want;  // root may raise the hard limit too
  }
  r.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// Lines at error level or worse, and the HTTP server's own diagnostics.
std::vector<std::string> troubleLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    const std::string bare = WithoutTime(l);
    if (bare.starts_with("level=error") || bare.starts_with("level=fatal") || bare.starts_with("level=panic") ||
        l.find(" http: ") != std::string::npos)
      out.push_back(l);
  }
  return out;
}

TEST(Hostile, ThousandsOfIdleKeptAliveConnectionsDoNotStarveOthers) {
  MORVANE_REQUIRE_NETNS();
  constexpr int kIdle = 2000;
  ASSERT_TRUE(raiseDescriptorLimit(kIdle * 2 + 256)) << "cannot raise the descriptor limit for 2,000 connections";
  LoggedService s;
  ASSERT_TRUE(s.Ready());

  std::vector<std::unique_ptr<TCPClient>> idle;
  const auto start = Clock::now();
  for (int i = 0; i < kIdle && Clock::now() - start < 60s; ++i) {
    idle.push_back(KeptAlive("127.0.0.1", s.HTTPPort()));
    ASSERT_NE(idle.back(), nullptr) << "connection " << i;
    if (i % 100 == 99) {
      SCOPED_TRACE("fresh GET with " + std::to_string(i + 1) + " idle connections");
      std::chrono::milliseconds took{};
      EXPECT_EQ(FreshGet("127.0.0.1", s.HTTPPort(), &took), kStatus200);
      EXPECT_LT(took, 1s);
    }
  }
  ASSERT_EQ(idle.size(), static_cast<std::size_t>(kIdle));

  // With all of them held open, fresh clients are served at once...
  for (int i = 0; i < 50; ++i) {
    std::chrono::milliseconds took{};
    EXPECT_EQ(FreshGet("127.0.0.1", s.HTTPPort(), &took), kStatus200) << i;
    EXPECT_LT(took, 1s) << i;
  }
  // ...and none of the idle ones was dropped: each answers its next request.
  for (int i = 0; i < kIdle; ++i) ASSERT_TRUE(idle[i]->Send(kGet)) << i;
  for (int i = 0; i < kIdle; ++i)
    ASSERT_EQ(MaskDates(Receive(idle[i]->Fd(), WireSize(kStatus200))), kStatus200) << "connection " << i;

  EXPECT_THAT(troubleLines(s.LogLines()), ::testing::IsEmpty());
  std::chrono::milliseconds took{};
  ASSERT_TRUE(ExitedWithZero(s.Stop(10s, &took))) << "no exit with 2,000 idle connections open";
  EXPECT_LT(took, 3s) << "idle connections are closed at once at the stop";
}

// What a client that sends without end gets: the answer for what it sent, then the end
// of the connection, long before it runs out of bytes.
struct Flood {
  std::string received;
  std::size_t sent = 0;
  bool closed = false;
};

Flood flood(int port, const std::string& start, const std::string& unit, std::size_t cap) {
  Flood f;
  TCPClient c("127.0.0.1", port);
  if (!c.Connected()) return f;
  std::string pending = start;
  bool sending = true;
  const auto deadline = Clock::now() + 20s;
  char buf[65536];
  while (!f.closed && Clock::now() < deadline) {
    pollfd p{c.Fd(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) break;
    if (p.revents & POLLIN || p.revents & (POLLHUP | POLLERR)) {
      const ssize_t n = recv(c.Fd(), buf, sizeof buf, 0);
      if (n > 0) {
        f.received.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno == ECONNRESET) {
        f.closed = true;
      }
    }
    if (sending && (p.revents & POLLOUT)) {
      if (pending.empty()) pending = unit;
      const ssize_t n = send(c.Fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        pending.erase(0, static_cast<std::size_t>(n));
        f.sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // reset or shut by the server: now only read what came back
      }
      if (f.sent >= cap) sending = false;
    }
  }
  return f;
}

TEST(Hostile, FloodsAreCutOff) {
  MORVANE_REQUIRE_NETNS();
  LoggedService s;
  ASSERT_TRUE(s.Ready());
  constexpr std::size_t kCap = 64 << 20;
  const std::string close405 =
      "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\n" + kDate + "Content-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string close404 = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "X-Content-Type-Options: nosniff\r\n" +
                               kDate + "Content-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n";
  struct Row {
    const char* label;
    std::string start;
    std::string unit;  // repeated until the server gives up
    std::string answer;
  } rows[] = {
      {"a head without end", "GET /v1/status-bits HTTP/1.1\r\nHost: a\r\nX-Flood: ", std::string(65536, 'h'),
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n431 Request Header Fields Too Large"},
      {"header fields without end", "GET /v1/status-bits HTTP/1.1\r\nHost: a\r\n", "X-Many: field\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n431 Request Header Fields Too Large"},
      {"a declared length of 10 GB", "POST /v1/status-bits HTTP/1.1\r\nHost: a\r\nContent-Length: 10000000000\r\n\r\n",
       std::string(65536, 'b'), close405},
      {"chunks without end", "POST /elsewhere HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       "1000\r\n" + std::string(4096, 'c') + "\r\n", close404},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const Flood f = flood(s.HTTPPort(), r.start, r.unit, kCap);
    EXPECT_TRUE(f.closed) << "the server kept reading";
    EXPECT_EQ(MaskDates(f.received), r.answer);
    EXPECT_LT(f.sent, std::size_t{16} << 20) << "the server read far past its limits";
    std::chrono::milliseconds took{};
    EXPECT_EQ(FreshGet("127.0.0.1", s.HTTPPort(), &took), kStatus200);
    EXPECT_LT(took, 1s);
  }
  {
    SCOPED_TRACE("a body within what is dropped, then the next request");
    TCPClient c("127.0.0.1", s.HTTPPort());
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send("POST /v1/status-bits HTTP/1.1\r\nHost: a\r\nContent-Length: 200000\r\n\r\n" +
                       std::string(200000, 'b') + kGet));
    const std::string want =
        "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\n" + kDate + "Content-Length: 0\r\n\r\n" + kStatus200;
    EXPECT_EQ(MaskDates(Receive(c.Fd(), WireSize(want))), want);
    EXPECT_FALSE(ClosedWithin(c.Fd(), 200ms));
  }
  ASSERT_TRUE(ExitedWithZero(s.Stop(5s)));
}

// Two thousand requests written as fast as the connection takes them, while the answers
// are read as they come: every answer arrives whole and in order.
TEST(Hostile, PipelinedFloodIsAnsweredInOrder) {
  MORVANE_REQUIRE_NETNS();
  LoggedService s;
  ASSERT_TRUE(s.Ready());
  const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "X-Content-Type-Options: nosniff\r\n" +
                               kDate + "Content-Length: 19\r\n\r\n404 page not found\n";
  const std::pair<std::string, std::string> kinds[] = {
      {kGet, kStatus200},
      {"GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n", notFound},
      {"HEAD /v1/status-bits HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\n" + kDate + "\r\n"},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 0\r\n\r\n"},
  };
  std::string requests;
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    requests += kinds[i % 4].first;
    want += kinds[i % 4].second;
  }
  TCPClient c("127.0.0.1", s.HTTPPort());
  ASSERT_TRUE(c.Connected());
  std::string got;
  std::size_t sent = 0;
  const std::size_t wantWire = WireSize(want);
  const auto deadline = Clock::now() + 30s;
  char buf[65536];
  while (got.size() < wantWire && Clock::now() < deadline) {
    pollfd p{c.Fd(), static_cast<short>(POLLIN | (sent < requests.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) break;
    if (p.revents & POLLOUT) {
      const ssize_t n = send(c.Fd(), requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if (p.revents & POLLIN) {
      const ssize_t n = recv(c.Fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  EXPECT_EQ(sent, requests.size());
  const std::string masked = MaskDates(got);
  ASSERT_EQ(masked.size(), want.size());
  EXPECT_TRUE(masked == want) << "answers out of order or mangled";
  EXPECT_FALSE(ClosedWithin(c.Fd(), 200ms)) << "a kept-alive connection stays open";
  ASSERT_TRUE(ExitedWithZero(s.Stop(5s)));
}

// Clients that vanish while their answers are on the way: each affects only its own
// connection, and none makes the service log trouble.
TEST(Hostile, ClientsThatGoAwayMidAnswer) {
  MORVANE_REQUIRE_NETNS();
  LoggedService s;
  ASSERT_TRUE(s.Ready());
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += kGet;
  enum class Leave { ResetAtOnce, ResetAfterPart, HalfClose };
  struct Row {
    const char* label;
    Leave leave;
  } rows[] = {{"reset before reading", Leave::ResetAtOnce},
              {"reset after part of the answers", Leave::ResetAfterPart},
              {"half-close after the requests", Leave::HalfClose}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    for (int round = 0; round < 50; ++round) {
      TCPClient c("127.0.0.1", s.HTTPPort());
      ASSERT_TRUE(c.Connected());
      ASSERT_TRUE(c.Send(hundred));
      const int fd = c.Fd();
      switch (r.leave) {
        case Leave::ResetAtOnce:
          Reset(c);
          break;
        case Leave::ResetAfterPart:
          EXPECT_EQ(Receive(fd, 1000).size(), 1000u);
          Reset(c);
          break;
        case Leave::HalfClose: {
          // The requests before the end of the stream are all answered, then it closes.
          shutdown(fd, SHUT_WR);
          std::string got;
          EXPECT_TRUE(ClosedWithin(fd, 5s, &got));
          std::string want;
          for (int i = 0; i < 100; ++i) want += kStatus200;
          EXPECT_TRUE(MaskDates(got) == want) << "round " << round << ": " << got.size() << " bytes";
          break;
        }
      }
    }
    std::chrono::milliseconds took{};
    EXPECT_EQ(FreshGet("127.0.0.1", s.HTTPPort(), &took), kStatus200);
    EXPECT_LT(took, 1s);
  }
  EXPECT_TRUE(s.Running());
  EXPECT_THAT(troubleLines(s.LogLines()), ::testing::IsEmpty());
  ASSERT_TRUE(ExitedWithZero(s.Stop(5s)));
}

// Fifty clients send GETs back to back on kept-alive connections when SIGTERM comes.
// Every answer a client got is whole; the stop completes in order and in time.
TEST(Hostile, StopWhileFiftyClientsHammer) {
  MORVANE_REQUIRE_NETNS();
  LoggedService s;
  ASSERT_TRUE(s.Ready());
  const std::string lastAnswer =
      "HTTP/1.1 200 OK\r\n" + kDate +
      "Content-Length: 693\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + kZeroJSON;

  std::atomic<int> whole{0};
  std::atomic<int> broken{0};
  std::mutex mu;
  std::vector<std::string> brokenSamples;
  std::vector<std::thread> clients;
  const auto until = Clock::now() + 20s;
  for (int t = 0; t < 50; ++t) {
    clients.emplace_back([&] {
      while (Clock::now() < until) {
        TCPClient c("127.0.0.1", s.HTTPPort(), 1s);
        if (!c.Connected()) return;  // the listener is gone: the stop has begun
        while (Clock::now() < until) {
          if (!c.Send(kGet)) break;
          const std::string got = MaskDates(Receive(c.Fd(), WireSize(kStatus200), 5s));
          if (got == kStatus200) {
            ++whole;
            continue;
          }
          if (got.empty()) break;  // closed between answers: no answer is fine
          // The last answer before the stop may say so; anything else is broken.
          std::string rest = got + MaskDates(Receive(c.Fd(), WireSize(lastAnswer) - WireSize(got), 2s));
          if (rest == lastAnswer) {
            ++whole;
          } else {
            ++broken;
            std::lock_guard lock(mu);
            brokenSamples.push_back(rest);
          }
          break;
        }
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  const int beforeStop = whole.load();
  std::chrono::milliseconds took{};
  auto status = s.Stop(15s, &took);
  for (std::thread& t : clients) t.join();

  ASSERT_TRUE(ExitedWithZero(status)) << "no exit within 15 s";
  EXPECT_LT(took, 3s) << "answers in progress finish quickly; the receiver needs about a second";
  EXPECT_GT(beforeStop, 100) << "the clients were not hammering";
  EXPECT_EQ(broken.load(), 0) << (brokenSamples.empty() ? "" : brokenSamples.front());
  const auto lines = WithoutTimes(s.LogLines());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kStopLine);
  EXPECT_THAT(lines, ::testing::Contains(R"(level=info msg="http server shutdown complete")"));
  EXPECT_THAT(lines, ::testing::Contains(R"(level=info msg="http server stopped" error="http: Server closed")"));
  EXPECT_THAT(s.Log(), Not(HasSubstr("shutdown error")));
}

#else  // MORVANE_SLOW_TESTS

// A client that sends its head one byte per second is cut off when the head's ten
// seconds are up, however steadily it trickles; everyone else is served meanwhile.
TEST(Hostile, SlowHeaderClientsAreClosedAtTenSeconds) {
  MORVANE_REQUIRE_NETNS();
  LoggedService s;
  ASSERT_TRUE(s.Ready());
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
  MORVANE_REQUIRE_NETNS();
  LoggedService s({"/usr/bin/prlimit", "--nofile=64:64"});
  ASSERT_TRUE(s.Ready());
  std::vector<std::unique_ptr<TCPClient>> served;
  for (int i = 0; i < 5; ++i) {
    served.push_back(KeptAlive("127.0.0.1", s.HTTPPort()));
    ASSERT_NE(served.back(), nullptr);
  }
  std::vector<std::unique_ptr<TCPClient>> extra;
  bool exhausted = false;
  for (int i = 0; i < 200 && !exhausted; ++i) {
    extra.push_back(std::make_unique<TCPClient>("127.0.0.1", s.HTTPPort()));
    ASSERT_TRUE(extra.back()->Connected());
    exhausted = s.WaitForLog("http: Accept error: ", 50ms);
  }
  ASSERT_TRUE(exhausted) << s.Log();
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
  for (const std::string& l : s.LogLines())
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
  MORVANE_REQUIRE_NETNS();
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
    const int httpPort = FreeTCPPort();
    const int udpPort = FreeUDPPort();
    NotifySocket notify;
    const std::vector<std::string> env = {
        "MORVANE_STATUS_BITS_UDP_ADDRESS=" + std::string(kGroup) + ":" + std::to_string(udpPort),
        "MORVANE_HTTP_PORT=" + std::to_string(httpPort), "TZ=UTC", notify.EnvEntry()};
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const std::string path = BinaryPath("morvane");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
      signal(SIGPIPE, r.startIgnoringSIGPIPE ? SIG_IGN : SIG_DFL);  // kept across exec
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(p[1], 2);
      execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(p[1]);
    const bool ready = notify.Receive(10s) == "READY=1";
    std::string seen;
    char buf[4096];
    const auto deadline = Clock::now() + 5s;
    while (seen.find("HTTP interface starting on") == std::string::npos && Clock::now() < deadline) {
      pollfd q{p[0], POLLIN, 0};
      if (poll(&q, 1, MillisecondsLeft(deadline)) <= 0) break;
      const ssize_t n = read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    close(p[0]);  // the reader goes away
    int st = 0;
    bool alive = ready && WaitForListening("127.0.0.1", httpPort);
    std::this_thread::sleep_for(1500ms);  // nothing is logged meanwhile: it lives on
    alive = alive && waitpid(pid, &st, WNOHANG) == 0;

    std::string answer = "not asked";
    if (r.trigger == Trigger::Request) {
      TCPClient c("127.0.0.1", httpPort);
      if (c.Connected() && c.Send(kGet)) {
        answer.clear();
        ClosedWithin(c.Fd(), 5s, &answer);
      }
    } else {
      SendDatagram(kGroup, udpPort, std::string(68, '\x01'));
    }
    pid_t ended = 0;
    for (int i = 0; i < 250 && ended == 0; ++i) {
      ended = waitpid(pid, &st, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(20ms);
    }
    if (ended == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    }
    EXPECT_TRUE(ready) << seen;
    EXPECT_TRUE(alive) << "ended before anything was logged";
    ASSERT_NE(ended, 0) << "still running 5 s after its log line";
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGPIPE)
        << (WIFEXITED(st) ? "exit status " + std::to_string(WEXITSTATUS(st))
                          : "signal " + std::to_string(WTERMSIG(st)));
    if (r.trigger == Trigger::Request) {
      EXPECT_EQ(answer, "") << "the request is logged before it is answered";
    }
  }
}

#endif  // MORVANE_SLOW_TESTS

}  // namespace
}  // namespace morvane::testing
