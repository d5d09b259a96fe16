// Clients that misbehave, on purpose, against the real binary over loopback: thousands
// of idle connections, clients that trickle, flood, pipeline without pause or vanish
// mid-answer, and a stop under load. The service must keep serving everyone else.
// Those that wait out time limits are in hostile_slow_e2e_test.cpp.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace morvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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
    if (l.starts_with("level=error") || l.starts_with("level=fatal") || l.starts_with("level=panic") ||
        l.find(" http: ") != std::string::npos)
      out.push_back(l);
  }
  return out;
}

// Ends a connection with a reset instead of an orderly close.
void reset(TCPClient& c) {
  linger l{1, 0};
  setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  c.Close();
}

TEST(Hostile, ThousandsOfIdleKeptAliveConnectionsDoNotStarveOthers) {
  constexpr int kIdle = 2000;
  ASSERT_TRUE(raiseDescriptorLimit(kIdle * 2 + 256)) << "cannot raise the descriptor limit for 2,000 connections";
  Service s;
  ASSERT_TRUE(s.Started());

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

  EXPECT_THAT(troubleLines(s.Lines()), ::testing::IsEmpty());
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
  Service s;
  ASSERT_TRUE(s.Started());
  constexpr std::size_t kCap = 64 << 20;
  const std::string close405 = kNotAllowedHead + kEmptyBody + kClose + "\r\n";
  const std::string close404 = kNotFoundHead + kClose + "\r\n" + kNotFoundBody;
  const std::string refused431 =
      Refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
  struct Row {
    const char* label;
    std::string start;
    std::string unit;  // repeated until the server gives up
    std::string answer;
  } rows[] = {
      {"a head without end", "GET /v1/status-bits HTTP/1.1\r\nHost: a\r\nX-Flood: ", std::string(65536, 'h'),
       refused431},
      {"header fields without end", "GET /v1/status-bits HTTP/1.1\r\nHost: a\r\n", "X-Many: field\r\n", refused431},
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
    const std::string want = kNotAllowed + kStatus200;
    EXPECT_EQ(MaskDates(Receive(c.Fd(), WireSize(want))), want);
    EXPECT_FALSE(ClosedWithin(c.Fd(), 200ms));
  }
  ASSERT_TRUE(ExitedWithZero(s.Stop(5s)));
}

// Two thousand requests written as fast as the connection takes them, while the answers
// are read as they come: every answer arrives whole and in order.
TEST(Hostile, PipelinedFloodIsAnsweredInOrder) {
  Service s;
  ASSERT_TRUE(s.Started());
  const std::pair<std::string, std::string> kinds[] = {
      {kGet, kStatus200},
      {"GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n", kNotFound},
      {"HEAD /v1/status-bits HTTP/1.1\r\nHost: a\r\n\r\n", kNotAllowedHead + "\r\n"},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", kOptionsHead + "\r\n"},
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
  Service s;
  ASSERT_TRUE(s.Started());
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
          reset(c);
          break;
        case Leave::ResetAfterPart:
          EXPECT_EQ(Receive(fd, 1000).size(), 1000u);
          reset(c);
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
  EXPECT_THAT(troubleLines(s.Lines()), ::testing::IsEmpty());
  ASSERT_TRUE(ExitedWithZero(s.Stop(5s)));
}

// Fifty clients send GETs back to back on kept-alive connections when SIGTERM comes.
// Every answer a client got is whole; the stop completes in order and in time.
TEST(Hostile, StopWhileFiftyClientsHammer) {
  Service s;
  ASSERT_TRUE(s.Started());
  const std::string lastAnswer = StatusBitsAnswer(kZeroJSON, kClose);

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
  const auto lines = s.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kStopLine);
  EXPECT_THAT(lines, ::testing::Contains(kShutdownCompleteLine));
  EXPECT_THAT(lines, ::testing::Contains(kServerStoppedLine));
  EXPECT_THAT(s.Stderr(), Not(HasSubstr("shutdown error")));
}

}  // namespace
}  // namespace morvane::testing
