// The HTTP side of the service as clients and operators see it: the real binary,
// raw TCP sockets over IPv4 and IPv6 loopback, real signals, its standard error.
// Built twice: the quick tests, and (with MORVANE_SLOW_TESTS) those that wait out the
// server's time limits.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace morvane::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kStopped[] = R"(level=info msg="http server stopped" error="http: Server closed")";
constexpr char kComplete[] = R"(level=info msg="http server shutdown complete")";

// The service on a free port, standard error captured; stopped with SIGTERM.
class Service {
 public:
  explicit Service(std::string port = "", std::vector<std::string> wrapper = {}) {
    port_ = port.empty() ? FreeTCPPort() : std::atoi(port.c_str());
    ProcessOptions o;
    o.env = {"MORVANE_STATUS_BITS_UDP_ADDRESS", "MORVANE_HTTP_PORT=" + (port.empty() ? std::to_string(port_) : port),
             "TZ=UTC", notify_.EnvEntry()};
    std::string path = BinaryPath("morvane");
    if (!wrapper.empty()) {
      o.args.assign(wrapper.begin() + 1, wrapper.end());
      o.args.push_back(path);
      path = wrapper.front();
    }
    process_ = std::make_unique<Process>(path, o);
  }

  // A sanitizer build reports to standard error and may carry on: any report fails.
  ~Service() {
    const std::string err = process_->Stderr();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Process& process() { return *process_; }
  int port() const { return port_; }

  // Waits until the service takes its stop signals and, unless listening is expected to
  // fail, for the socket.
  ::testing::AssertionResult Started(bool listening = true) {
    if (notify_.Receive(10s) != "READY=1")
      return ::testing::AssertionFailure() << "not ready:\n" << process_->Stderr();
    if (listening && !WaitForListening("127.0.0.1", port_))
      return ::testing::AssertionFailure() << "not listening on " << port_ << ":\n" << process_->Stderr();
    return ::testing::AssertionSuccess();
  }

  // SIGTERM; the exit status (nullopt when it does not end in time) and the time taken.
  std::optional<int> Stop(std::chrono::milliseconds timeout, std::chrono::milliseconds* took = nullptr) {
    return process_->Terminate(timeout, took);
  }

  // The HTTP server's log lines (and the service's last line), times removed.
  std::vector<std::string> ServerLines() {
    std::vector<std::string> out;
    for (const std::string& l : WithoutTimes(process_->StderrLines()))
      if (l.find("http server") != std::string::npos || l.find("HTTP interface") != std::string::npos ||
          l.find("http: ") != std::string::npos || l == kStopLine)
        out.push_back(l);
    return out;
  }

 private:
  int port_ = 0;
  NotifySocket notify_;
  std::unique_ptr<Process> process_;
};

std::vector<std::string> normalStop(int port) {
  return {R"(level=info msg="HTTP interface starting on :)" + std::to_string(port) + "\"", kStopped, kComplete,
          kStopLine};
}

// The serving task's closing line and the shutdown function's lines run beside each
// other, in no fixed order: compare without that order.
void expectLines(std::vector<std::string> got, std::vector<std::string> want) {
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// The service started on a free port for each test, which stops it itself.
class StartedService : public ::testing::Test {
 protected:
  void SetUp() override {
    MORVANE_REQUIRE_NETNS();
    service_ = std::make_unique<Service>();
    ASSERT_TRUE(service_->Started());
  }

  Service& s() { return *service_; }

  // Sends on `c` a POST head and half of its body, and waits until the API has been
  // handed the request: the answer waits for the rest of the body.
  ::testing::AssertionResult sendUnfinishedPost(TCPClient& c) {
    if (!c.Connected()) return ::testing::AssertionFailure() << "not connected";
    if (!c.Send("POST /v1/status-bits HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nhello"))
      return ::testing::AssertionFailure() << "the request could not be sent";
    if (!s().process().WaitForStderr("Handling POST", 2s))
      return ::testing::AssertionFailure() << "the request was not handled:\n" << s().process().Stderr();
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<Service> service_;
};

class ServerStop : public StartedService {};

#ifndef MORVANE_SLOW_TESTS

// The server's own answer to a request it refuses.
std::string refusal(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}
std::string refusalWithReason(const std::string& status, const std::string& reason) {
  return refusal(status + ": " + reason, status + ": " + reason);
}


struct Exchange {
  const char* label;
  std::string request;
  std::string answer;  // Date values masked
  bool closes;         // the server ends the connection after the answer
  bool api = true;     // handed to the API, which logs it
};

std::vector<Exchange> exchanges() {
  const std::string allowGet405 = "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\n" + kDate;
  const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "X-Content-Type-Options: nosniff\r\n" + kDate + "Content-Length: 19\r\n\r\n";
  const std::string bad = refusal("400 Bad Request", "400 Bad Request");
  return {
      // The API's answers, framed by the server.
      {"status bits", kGet, kStatus200, false},
      {"status bits with a query", "GET /v1/status-bits?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", kStatus200, false},
      {"status bits, absolute form", "GET http://a/v1/status-bits HTTP/1.1\r\nHost: a\r\n\r\n", kStatus200, false},
      {"HEAD of status bits", "HEAD /v1/status-bits HTTP/1.1\r\nHost: a\r\n\r\n", allowGet405 + "\r\n", false},
      {"POST of status bits", "POST /v1/status-bits HTTP/1.1\r\nHost: a\r\n\r\n",
       allowGet405 + "Content-Length: 0\r\n\r\n", false},
      {"OPTIONS of status bits", "OPTIONS /v1/status-bits HTTP/1.1\r\nHost: a\r\n\r\n",
       allowGet405 + "Content-Length: 0\r\n\r\n", false},
      {"method outside the table", "get /v1/status-bits HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n" + kDate + "Content-Length: 0\r\n\r\n", false},
      {"unknown method elsewhere", "BREW /pot HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n" + kDate + "Content-Length: 0\r\n\r\n", false},
      {"other path", "GET /v1/status-bits/ HTTP/1.1\r\nHost: a\r\n\r\n", notFound + "404 page not found\n", false},
      {"HEAD of other path", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", notFound, false},
      {"POST with a body", "POST /v1/status-bits HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
       allowGet405 + "Content-Length: 0\r\n\r\n", false},
      {"POST with a chunked body",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
       notFound + "404 page not found\n", false},
      {"HTTP/1.0", "GET /v1/status-bits HTTP/1.0\r\n\r\n", kStatus200, true},
      {"HTTP/1.0 keep-alive", "GET /v1/status-bits HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + kDate +
           "Content-Length: 693\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\n" + kZeroJSON,
       false},
      {"client closes", "GET /v1/status-bits HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + kDate +
           "Content-Length: 693\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + kZeroJSON,
       true},
      {"expecting 100-continue", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" +
           kDate + "Content-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n",
       true},
      {"HTTP/2 preface goes to the API", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n" + kDate + "Content-Length: 0\r\nConnection: close\r\n\r\n", true},

      // The server's own answers.
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 0\r\n\r\n", false, false},
      {"OPTIONS * with 4096 body bytes",
       "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'o'),
       "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 0\r\n\r\n", false, false},
      {"OPTIONS * with 4097 body bytes",
       "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'o'),
       "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 0\r\nConnection: close\r\n\r\n", true, false},
      {"OPTIONS * with a long chunked body",
       "OPTIONS * HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1001\r\n" + std::string(4097, 'o') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 0\r\nConnection: close\r\n\r\n", true, false},
      {"no Host", "GET /v1/status-bits HTTP/1.1\r\n\r\n",
       refusalWithReason("400 Bad Request", "missing required Host header"), true, false},
      {"malformed Host", "GET /v1/status-bits HTTP/1.1\r\nHost: a b\r\n\r\n",
       refusalWithReason("400 Bad Request", "malformed Host header"), true, false},
      {"invalid header name", "GET /v1/status-bits HTTP/1.1\r\nHost: a\r\nBad Name: 1\r\n\r\n",
       refusalWithReason("400 Bad Request", "invalid header name"), true, false},
      {"invalid header value", "GET /v1/status-bits HTTP/1.1\r\nHost: a\r\nX: \x01\r\n\r\n",
       refusalWithReason("400 Bad Request", "invalid header value"), true, false},
      {"HTTP/3.0", "GET /v1/status-bits HTTP/3.0\r\nHost: a\r\n\r\n",
       refusalWithReason("505 HTTP Version Not Supported", "unsupported protocol version"), true, false},
      {"unsupported transfer coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       refusal("501 Not Implemented", "Unsupported transfer encoding"), true, false},
      {"malformed request line", "GET /v1/status-bits\r\nHost: a\r\n\r\n", bad, true, false},
      {"control byte in the target", "GET /v1/\x7fstatus-bits HTTP/1.1\r\nHost: a\r\n\r\n", bad, true, false},
      {"bad percent-escape", "GET /v1/%zzstatus-bits HTTP/1.1\r\nHost: a\r\n\r\n", bad, true, false},
      {"both framings", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello",
       bad, true, false},
      {"differing lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       bad, true, false},
  };
}

// Each test on one loopback address, the service stopped cleanly after it.
class ServerTest : public StartedService, public ::testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override {
    if (!service_) return;
    ASSERT_TRUE(ExitedWithZero(s().Stop(5s))) << s().process().Stderr();
  }
  std::string host() const { return GetParam(); }
};

TEST_P(ServerTest, AnswersEveryRequestByteForByte) {
  for (const Exchange& e : exchanges()) {
    SCOPED_TRACE(e.label);
    TCPClient c(host(), s().port());
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(e.request));
    std::string got = Receive(c.Fd(), WireSize(e.answer));
    EXPECT_EQ(MaskDates(got), e.answer);
    if (e.closes) {
      EXPECT_TRUE(ClosedWithin(c.Fd(), 2s, &got)) << "connection left open";
      EXPECT_EQ(MaskDates(got), e.answer) << "bytes after the answer";
    } else {
      // Still open, and the next request on it is served.
      ASSERT_TRUE(c.Send(kGet));
      EXPECT_EQ(MaskDates(Receive(c.Fd(), WireSize(kStatus200))), kStatus200);
    }
  }
  // Every request of the API's part was logged by it, and the follow-up GETs; none of
  // the server's own answers reached it.
  std::size_t handled = 0;
  for (const Exchange& e : exchanges()) handled += (e.api ? 1 : 0) + (e.closes ? 0 : 1);
  auto countHandled = [this] {
    auto lines = s().process().StderrLines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("msg=\"Handling ") != std::string::npos;
    }));
  };
  for (int i = 0; i < 100 && countHandled() < handled; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(countHandled(), handled);
}

TEST_P(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TCPClient c(host(), s().port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send(kGet + "HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n" +
                     "POST /v1/status-bits HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc" +
                     "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n" + kGet));
  const std::string want =
      kStatus200 +
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" +
      kDate + "Content-Length: 19\r\n\r\n" + "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\n" + kDate +
      "Content-Length: 0\r\n\r\n" + "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 0\r\n\r\n" + kStatus200;
  EXPECT_EQ(MaskDates(Receive(c.Fd(), WireSize(want))), want);
  EXPECT_FALSE(ClosedWithin(c.Fd(), 200ms)) << "a kept-alive connection stays open";
}

TEST_P(ServerTest, RequestsInPiecesAreServed) {
  TCPClient c(host(), s().port());
  ASSERT_TRUE(c.Connected());
  for (char ch : kGet) {
    ASSERT_TRUE(c.Send(std::string(1, ch)));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(MaskDates(Receive(c.Fd(), WireSize(kStatus200))), kStatus200);
}

TEST_P(ServerTest, HeadSizeLimit) {
  constexpr std::size_t kLimit = 1048576 + 4096;
  auto headOfSize = [](std::size_t n) {
    const std::string start = "GET /v1/status-bits HTTP/1.1\r\nHost: a\r\nX-Fill: ";
    return start + std::string(n - start.size() - 4, 'f') + "\r\n\r\n";
  };
  {
    SCOPED_TRACE("a head of exactly the limit is served");
    TCPClient c(host(), s().port());
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(headOfSize(kLimit)));
    EXPECT_EQ(MaskDates(Receive(c.Fd(), WireSize(kStatus200))), kStatus200);
    ASSERT_TRUE(c.Send(kGet));
    EXPECT_EQ(MaskDates(Receive(c.Fd(), WireSize(kStatus200))), kStatus200);
  }
  {
    SCOPED_TRACE("one byte more is refused");
    TCPClient c(host(), s().port());
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(headOfSize(kLimit + 1).substr(0, kLimit)));
    const std::string want =
        refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
    std::string got = Receive(c.Fd(), want.size());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(ClosedWithin(c.Fd(), 2s, &got));
    EXPECT_EQ(got, want);
  }
}

TEST_P(ServerTest, LogsThePeerOfEachRequest) {
  TCPClient c(host(), s().port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send(kGet));
  EXPECT_EQ(MaskDates(Receive(c.Fd(), WireSize(kStatus200))), kStatus200);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(getsockname(c.Fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  const int port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  const std::string peer = host() == "::1" ? "[::1]:" + std::to_string(port) : "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(s().process().WaitForStderr("msg=\"Handling GET /v1/status-bits from " + peer + "\"", 2s))
      << s().process().Stderr();
}

INSTANTIATE_TEST_SUITE_P(Loopback, ServerTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.param) == "::1" ? "IPv6" : "IPv4"; });

TEST_F(ServerStop, WithNoClientIsQuick) {
  std::chrono::milliseconds took{};
  ASSERT_TRUE(ExitedWithZero(s().Stop(5s, &took))) << s().process().Stderr();
  EXPECT_LT(took, 2500ms) << "the receiver's read time-out is the only wait";
  expectLines(s().ServerLines(), normalStop(s().port()));
}

TEST_F(ServerStop, ClosesAnIdleKeptAliveConnectionAtOnce) {
  auto c = KeptAlive("::1", s().port());
  ASSERT_NE(c, nullptr);
  const auto start = Clock::now();
  s().process().Signal(SIGTERM);
  std::string extra;
  EXPECT_TRUE(ClosedWithin(c->Fd(), 1s, &extra));
  EXPECT_EQ(extra, "") << "closed without a word";
  ASSERT_TRUE(ExitedWithZero(s().process().Wait(5s))) << s().process().Stderr();
  EXPECT_LT(Clock::now() - start, 2500ms);
  expectLines(s().ServerLines(), normalStop(s().port()));
}

TEST_F(ServerStop, CompletesTheAnswerInProgress) {
  TCPClient c("127.0.0.1", s().port());
  ASSERT_TRUE(sendUnfinishedPost(c));
  s().process().Signal(SIGTERM);
  ASSERT_TRUE(s().process().WaitForStderr(kStopped, 2s)) << s().process().Stderr();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(s().process().Wait(1ms).has_value()) << "stopped before the answer was out";
  ASSERT_TRUE(c.Send("world"));
  const std::string want = "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\n" + kDate +
                           "Content-Length: 0\r\nConnection: close\r\n\r\n";
  std::string got = Receive(c.Fd(), WireSize(want));
  EXPECT_EQ(MaskDates(got), want);
  EXPECT_TRUE(ClosedWithin(c.Fd(), 1s, &got));
  ASSERT_TRUE(ExitedWithZero(s().process().Wait(5s))) << s().process().Stderr();
  expectLines(s().ServerLines(), normalStop(s().port()));
}

TEST(ServerListen, FailureLeavesTheServiceRunning) {
  MORVANE_REQUIRE_NETNS();
  // A socket of the test's own holds the port.
  const int port = FreeTCPPort();
  const int holder = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  struct Row {
    const char* label;
    std::string port;
    std::vector<std::string> wrapper;
    std::string error;
  } rows[] = {
      {"port in use", std::to_string(port), {}, "listen tcp :" + std::to_string(port) + ": bind: address already in use"},
      {"negative port", "-1", {}, "listen tcp: address -1: invalid port"},
      {"port past 65535", "65536", {}, "listen tcp: address 65536: invalid port"},
      {"privileged port without the right", "80",
       {"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-net_bind_service"},
       "listen tcp :80: bind: permission denied"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Service s(r.port, r.wrapper);
    ASSERT_TRUE(s.Started(false));
    ASSERT_TRUE(s.process().WaitForStderr("msg=\"http server stopped\"", 2s)) << s.process().Stderr();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(s.process().Wait(1ms).has_value()) << "the service ended without HTTP";
    std::chrono::milliseconds took{};
    ASSERT_TRUE(ExitedWithZero(s.Stop(5s, &took))) << s.process().Stderr();
    EXPECT_LT(took, 2500ms);
    const std::string quoted = "\"" + r.error + "\"";
    EXPECT_EQ(s.ServerLines(),
              (std::vector<std::string>{
                  R"(level=info msg="HTTP interface starting on :)" + r.port + "\"",
                  R"(level=error msg="http server stopped unexpectedly" error=)" + quoted,
                  R"(level=info msg="http server stopped" error=)" + quoted,
                  kComplete,
                  kStopLine,
              }));
  }
  close(holder);
}

// The listening TCP ports in this network namespace, from the kernel's socket tables.
std::vector<int> listeningPorts() {
  std::vector<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::FILE* f = std::fopen(table, "r");
    if (!f) continue;
    char line[512];
    bool header = true;  // the first line names the columns
    while (std::fgets(line, sizeof line, f)) {
      if (header) {
        header = false;
        continue;
      }
      char local[128], remote[128];
      unsigned state = 0;
      if (std::sscanf(line, " %*d: %127s %127s %x", local, remote, &state) != 3 || state != 0x0A) continue;
      const char* colon = std::strrchr(local, ':');
      if (colon) ports.push_back(static_cast<int>(std::strtol(colon + 1, nullptr, 16)));
    }
    std::fclose(f);
  }
  return ports;
}

TEST(ServerListen, PortZeroTakesAPortTheSystemPicks) {
  MORVANE_REQUIRE_NETNS();
  ASSERT_TRUE(listeningPorts().empty()) << "this namespace should hold no listener yet";
  Service s("0");
  ASSERT_TRUE(s.Started(false));
  std::vector<int> ports;
  for (int i = 0; i < 100 && ports.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    ports = listeningPorts();
  }
  ASSERT_EQ(ports.size(), 1u) << "one dual-stack socket serves IPv4 and IPv6";
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    TCPClient c(host, ports[0]);
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(kGet));
    EXPECT_EQ(MaskDates(Receive(c.Fd(), WireSize(kStatus200))), kStatus200);
  }
  ASSERT_TRUE(ExitedWithZero(s.Stop(5s))) << s.process().Stderr();
  // The port chosen is never logged.
  EXPECT_EQ(s.process().Stderr().find(std::to_string(ports[0])), std::string::npos) << s.process().Stderr();
  expectLines(s.ServerLines(), {R"(level=info msg="HTTP interface starting on :0")", kStopped, kComplete, kStopLine});
}

// Out of descriptors, the accept loop backs off with a plain diagnostic line and
// picks up again once descriptors are free.
TEST(ServerAccept, BacksOffWhileOutOfDescriptors) {
  MORVANE_REQUIRE_NETNS();
  Service s("", {"/usr/bin/prlimit", "--nofile=24:24"});
  ASSERT_TRUE(s.Started());
  std::vector<std::unique_ptr<TCPClient>> clients;
  bool backingOff = false;
  for (int i = 0; i < 40 && !backingOff; ++i) {
    clients.push_back(std::make_unique<TCPClient>("127.0.0.1", s.port()));
    ASSERT_TRUE(clients.back()->Connected());
    backingOff = s.process().WaitForStderr("http: Accept error: ", 100ms);
  }
  ASSERT_TRUE(backingOff) << s.process().Stderr();
  ASSERT_TRUE(s.process().WaitForStderr("retrying in 40ms", 2s)) << s.process().Stderr();
  // The last connection waits in the queue; closing the others frees descriptors.
  std::unique_ptr<TCPClient> queued = std::move(clients.back());
  clients.pop_back();
  clients.clear();
  ASSERT_TRUE(queued->Send(kGet));
  EXPECT_EQ(MaskDates(Receive(queued->Fd(), WireSize(kStatus200), 5s)), kStatus200);

  // "YYYY/MM/DD HH:MM:SS http: Accept error: accept tcp [::]:PORT: accept4: too many open
  // files; retrying in DELAY", the delay doubling from 5 ms.
  const std::string middle = "http: Accept error: accept tcp [::]:" + std::to_string(s.port()) +
                             ": accept4: too many open files; retrying in ";
  std::vector<std::string> delays;
  for (const std::string& l : s.process().StderrLines()) {
    if (l.find("Accept error") == std::string::npos) continue;
    ASSERT_GT(l.size(), 20 + middle.size()) << l;
    EXPECT_TRUE(HasShape(std::string_view(l).substr(0, 20), "9999/99/99 99:99:99 ")) << l;
    EXPECT_EQ(l.substr(20, middle.size()), middle) << l;
    delays.push_back(l.substr(20 + middle.size()));
  }
  ASSERT_GE(delays.size(), 4u);
  const std::vector<std::string> doubling = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"};
  for (std::size_t i = 0; i < delays.size() && i < doubling.size(); ++i) EXPECT_EQ(delays[i], doubling[i]) << i;
  queued.reset();
  ASSERT_TRUE(ExitedWithZero(s.Stop(5s))) << s.process().Stderr();
}

#else  // MORVANE_SLOW_TESTS

class ServerTimeouts : public StartedService {
 protected:
  // A connection answered one GET; after `pause` (which may check the connection), a
  // head that stops half-way is closed, without an answer, ten seconds after its own
  // first bytes and not before.
  void expectNextHeadHasItsOwnTime(const std::string& host, const std::function<void(TCPClient&)>& pause,
                                   const char* closedTooSoon) {
    auto c = KeptAlive(host, s().port());
    ASSERT_NE(c, nullptr);
    pause(*c);
    ASSERT_TRUE(c->Send("GET /v1/status-bits HTTP/1.1\r\n"));
    const auto firstBytes = Clock::now();
    EXPECT_FALSE(ClosedWithin(c->Fd(), 8s)) << closedTooSoon;
    std::string got;
    EXPECT_TRUE(ClosedWithin(c->Fd(), 4s, &got));
    EXPECT_GT(Clock::now() - firstBytes, 9500ms);
    EXPECT_EQ(got, "");
    ASSERT_TRUE(ExitedWithZero(s().Stop(5s)));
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
    clients.push_back(std::make_unique<TCPClient>("127.0.0.1", s().port()));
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
  ASSERT_TRUE(ExitedWithZero(s().Stop(5s)));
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

TEST_F(ServerStop, WaitsForANewConnectionToBeFiveSecondsOld) {
  TCPClient c("127.0.0.1", s().port());
  ASSERT_TRUE(c.Connected());
  std::this_thread::sleep_for(100ms);  // accepted
  const auto start = Clock::now();
  s().process().Signal(SIGTERM);
  std::string got;
  EXPECT_TRUE(ClosedWithin(c.Fd(), 9s, &got));
  const auto closedAfter = Clock::now() - start;
  EXPECT_GT(closedAfter, 4900ms) << "a new connection is left alone for 5 seconds";
  EXPECT_LT(closedAfter, 7500ms);
  EXPECT_EQ(got, "") << "closed without an answer";
  ASSERT_TRUE(ExitedWithZero(s().process().Wait(5s))) << s().process().Stderr();
  expectLines(s().ServerLines(), normalStop(s().port()));
}

TEST_F(ServerStop, GivesUpOnAnUnfinishedAnswerAfterTenSeconds) {
  TCPClient c("127.0.0.1", s().port());
  ASSERT_TRUE(sendUnfinishedPost(c));
  std::chrono::milliseconds took{};
  ASSERT_TRUE(ExitedWithZero(s().Stop(15s, &took))) << s().process().Stderr();
  EXPECT_GT(took, 9900ms);
  EXPECT_LT(took, 12s);
  auto lines = s().ServerLines();
  expectLines(lines, {R"(level=info msg="HTTP interface starting on :)" + std::to_string(s().port()) + "\"", kStopped,
                      R"(level=info msg="http server shutdown error: context deadline exceeded")", kComplete,
                      kStopLine});
  // The error comes before the completion line, and the service's line is last.
  auto error = std::find(lines.begin(), lines.end(),
                         std::string(R"(level=info msg="http server shutdown error: context deadline exceeded")"));
  auto complete = std::find(lines.begin(), lines.end(), std::string(kComplete));
  EXPECT_LT(error, complete);
  EXPECT_EQ(lines.back(), kStopLine);
}

#endif  // MORVANE_SLOW_TESTS

}  // namespace
}  // namespace morvane::testing
