// The server runner in this process, with a handler of the test's own, on loopback:
// parallel kept-alive clients, a handler that throws, the shutdown.
#include "server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/heartbeat.hpp"
#include "base/sync.hpp"
#include "tests/support/stderr_capture.hpp"

namespace morvane::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A long-lived answer's stream that the test feeds from its own thread.
class TestStream final : public http::Stream {
 public:
  void Push(std::string_view piece, bool end = false) {
    std::function<void()> w;
    {
      std::lock_guard lock(mutex);
      pending += piece;
      ended = ended || end;
      w = std::exchange(wake, nullptr);
    }
    if (w) w();
  }
  bool Next(std::string& out) override {
    std::lock_guard lock(mutex);
    out += std::exchange(pending, std::string());
    return !ended;
  }
  void Listen(std::function<void()> w) override {
    {
      std::lock_guard lock(mutex);
      if (pending.empty() && !ended) {
        wake = std::move(w);
        return;
      }
    }
    w();
  }

 private:
  std::mutex mutex;
  std::string pending;
  bool ended = false;
  std::function<void()> wake;
};

class TestHandler final : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) override {
    ++calls;
    if (r.Url.Path == "/throw") throw std::runtime_error("handler broke");
    if (r.Url.Path == "/stream") {
      w.StartStream(stream, "text/event-stream");
      return;
    }
    w.Headers().Set("Content-Type", "text/plain");
    (void)w.Write(std::string(r.Method) + " " + r.Url.Path);
  }
  std::atomic<int> calls{0};
  std::shared_ptr<TestStream> stream = std::make_shared<TestStream>();
};

// A port that was free a moment ago: the system picks it, and it is let go at once.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  close(fd);
  return ok ? ntohs(a.sin_port) : -1;
}

int connectTo(int port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Reads until `n` bytes, the peer's close, or two seconds.
std::string readBytes(int fd, std::size_t n) {
  std::string out;
  char buf[16384];
  const auto deadline = Clock::now() + 2s;
  while (out.size() < n && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// The answer to "GET /x".
const std::string kSmall =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 6\r\n\r\nGET /x";

std::string withoutDate(std::string s) {
  for (std::size_t at = s.find("Date: "); at != std::string::npos; at = s.find("Date: ", at + 1))
    s.replace(at + 6, 29, "<date>");
  return s;
}

class ServerRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    port = freePort();
    ASSERT_GT(port, 0);
    shutdown = StartServer(wg, "127.0.0.1", port, handler);
  }
  void TearDown() override {
    if (shutdown) stop();
  }
  std::chrono::milliseconds stop() {
    const auto start = Clock::now();
    shutdown();
    wg.Wait();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    shutdown = nullptr;  // joins the server's threads
    return took;
  }

  sync::WaitGroup wg;
  TestHandler handler;
  int port = 0;
  ShutdownFunc shutdown;
};

TEST_F(ServerRunner, ParallelKeptAliveClients) {
  constexpr int kClients = 8;
  constexpr int kRequests = 50;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      const int fd = connectTo(port);
      if (fd < 0) return;
      const std::string req = "GET /n HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\n";
      const std::string want = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 6\r\n\r\nGET /n";
      for (int i = 0; i < kRequests; ++i) {
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) break;
        if (withoutDate(readBytes(fd, want.size() + 23)) != want) break;
        ++answered;
      }
      close(fd);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kRequests);
  EXPECT_EQ(handler.calls.load(), kClients * kRequests);
  EXPECT_LT(stop(), 1000ms);
}

using morvane::testing::StderrCapture;

TEST_F(ServerRunner, HandlerThatThrowsEndsOnlyItsConnection) {
  StderrCapture capture;
  const int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  const std::string req = "GET /throw HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(readBytes(fd, 100), "") << "closed without an answer";
  close(fd);
  const int again = connectTo(port);
  ASSERT_GE(again, 0);
  const std::string next = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(send(again, next.data(), next.size(), 0), static_cast<ssize_t>(next.size()));
  EXPECT_EQ(withoutDate(readBytes(again, kSmall.size() + 23)), kSmall);
  close(again);
  stop();
  const std::string err = capture.Finish();
  EXPECT_NE(err.find(" http: connection task failed: handler broke\n"), std::string::npos) << err;
}

// The head of a long-lived answer, Date masked.
const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\nContent-Type: text/event-stream\r\n"
    "Connection: close\r\n\r\n";
const std::size_t kStreamHeadSize = kStreamHead.size() - 6 + 29;

// A long-lived answer: its head goes out at once, before any piece, and each piece as
// the stream has it, from whichever thread fed the stream, until the stream ends.
TEST_F(ServerRunner, LongLivedAnswerSendsEachPieceAsItComes) {
  const int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(withoutDate(readBytes(fd, kStreamHeadSize)), kStreamHead);
  for (const std::string piece : {"data: 1\n\n", "data: 22\n\n"}) {
    SCOPED_TRACE(piece);
    handler.stream->Push(piece);
    const std::string chunk = (piece.size() < 10 ? "9" : "a") + std::string("\r\n") + piece + "\r\n";
    EXPECT_EQ(readBytes(fd, chunk.size()), chunk);
  }
  handler.stream->Push("data: 3\n\n", true);
  EXPECT_EQ(readBytes(fd, 100), "9\r\ndata: 3\n\n\r\n0\r\n\r\n") << "the last piece, the end, then the close";
  close(fd);
}

// The shutdown closes a long-lived answer that waits for its stream as it closes an idle
// connection: at once, so the stop takes no longer for it.
TEST_F(ServerRunner, ShutdownClosesALongLivedAnswerAtOnce) {
  const int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(withoutDate(readBytes(fd, kStreamHeadSize)), kStreamHead);
  StderrCapture capture;
  EXPECT_LT(stop(), 500ms);
  const std::string err = capture.Finish();
  EXPECT_EQ(err.find("shutdown error"), std::string::npos) << err;
  EXPECT_EQ(readBytes(fd, 100), "") << "closed without more";
  close(fd);
}

TEST_F(ServerRunner, ShutdownRightAfterStartIsClean) {
  StderrCapture capture;
  EXPECT_LT(stop(), 1000ms);
  const std::string err = capture.Finish();
  EXPECT_NE(err.find("msg=\"http server shutdown complete\""), std::string::npos) << err;
  EXPECT_EQ(err.find("shutdown error"), std::string::npos) << err;
  // Listening or not, the serving task ends with the server-closed result.
  EXPECT_NE(err.find("msg=\"http server stopped\" error=\"http: Server closed\""), std::string::npos) << err;
  EXPECT_EQ(err.find("unexpectedly"), std::string::npos) << err;
}

// The loop beats when asked, once for the asks it finds waiting, and not while it is
// held up by a handler that does not return.
TEST(EventLoop, BeatsWhenAskedUnlessHeldUp) {
  EventLoop loop;
  sync::Heartbeat beats;
  loop.BeatWhenAsked(beats);
  auto waitFor = [&](std::uint64_t n) {
    for (int i = 0; i < 200 && beats.Count() < n; ++i) std::this_thread::sleep_for(5ms);
    return beats.Count();
  };
  loop.AskForBeat();
  EXPECT_EQ(waitFor(1), 1u);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::post(loop.ioc, [released] { released.wait(); });
  for (int i = 0; i < 3; ++i) loop.AskForBeat();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(beats.Count(), 1u) << "a loop that is held up does not beat";
  release.set_value();
  EXPECT_EQ(waitFor(2), 2u) << "one beat for the asks that waited";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(beats.Count(), 2u);
}

// The counters of a server that has them: every answer by its status, the server's own
// included; connections in and out.
TEST(ServerWithOptions, CountsAnswersAndConnections) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  sync::WaitGroup wg;
  TestHandler handler;
  metrics::ServerCounters counters;
  ShutdownFunc shutdown = StartServer(wg, "127.0.0.1", port, handler, {.counters = &counters});
  auto answers = [&](int status) { return counters.requests[static_cast<std::size_t>(status - 100)].load(); };

  const int kept = connectTo(port);
  ASSERT_GE(kept, 0);
  const std::string requests = "GET /x HTTP/1.1\r\nHost: h\r\n\r\nOPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(send(kept, requests.data(), requests.size(), 0), static_cast<ssize_t>(requests.size()));
  EXPECT_EQ(withoutDate(readBytes(kept, kSmall.size() + 23)), kSmall);
  const int refused = connectTo(port);
  ASSERT_GE(refused, 0);
  const std::string noHost = "GET /x HTTP/1.1\r\n\r\n";
  ASSERT_EQ(send(refused, noHost.data(), noHost.size(), 0), static_cast<ssize_t>(noHost.size()));
  EXPECT_NE(readBytes(refused, 200).find("400 Bad Request: missing required Host header"), std::string::npos);
  close(refused);

  for (int i = 0; i < 200 && (answers(200) < 2 || counters.connectionsOpen.load() != 1); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(answers(200), 2u) << "GET /x and OPTIONS *";
  EXPECT_EQ(answers(400), 1u);
  EXPECT_EQ(counters.connectionsOpen.load(), 1) << "the kept-alive one";
  EXPECT_EQ(counters.acceptErrors.load(), 0u);
  EXPECT_EQ(counters.readHeaderTimeouts.load(), 0u);

  close(kept);
  shutdown();
  wg.Wait();
  // The shutdown closes an idle connection without waiting for its task to end, and
  // the task counts it out as it ends.
  for (int i = 0; i < 200 && counters.connectionsOpen.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(counters.connectionsOpen.load(), 0);
}

}  // namespace
}  // namespace morvane::server
