// The HTTP side of the service as clients and operators see it: the real binary,
// raw TCP sockets over IPv4 and IPv6 loopback, real signals, its standard error.
// The tests that wait out the server's time limits are in server_slow_e2e_test.cpp.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace morvane::testing {
namespace {

// Sends hand-written request bytes to the service's HTTP port and compares the answers byte for
// byte, then checks what the service logged. A table pairs each request with its answer, the fate
// of its connection and whether the API logs it; one test replays the table and also works out
// from it how many handler lines the log must hold. The parameterised tests run once for each
// loopback address and end with a clean stop. The others stop the service themselves, as they look
// at shutdown, failed listening and failed accepts, and they wait for a log line before taking a
// step that depends on the service having got that far.
struct Exchange {
  const char* label;
  std::string request;
  std::string answer;  // Date values masked
  bool closes;         // the server ends the connection after the answer
  bool api = true;     // handed to the API, which logs it
};

// Called twice by the test that uses it, once to send the requests and once to count the log lines
// they should have caused, so both must see the same table.
std::vector<Exchange> exchanges() {
  // The answer for requests too malformed to be given a reason; the rows with a reason build
  // theirs with RefusalWithReason.
  const std::string bad = Refusal("400 Bad Request", "400 Bad Request");
  // A row without a fifth value is one the API handles. The OPTIONS * rows mark a limit: after
  // 4096 body bytes the connection is kept, after 4097 it is closed, and the chunk size 1001 is
  // hex for 4097.
  return {
      // The API's answers, framed by the server.
      {"status bits", kGet, kStatus200, false},
      {"status bits with a query", "GET /v1/status-bits?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", kStatus200, false},
      {"status bits, absolute form", "GET http://a/v1/status-bits HTTP/1.1\r\nHost: a\r\n\r\n", kStatus200, false},
      {"HEAD of status bits", "HEAD /v1/status-bits HTTP/1.1\r\nHost: a\r\n\r\n", kNotAllowedHead + "\r\n", false},
      {"POST of status bits", "POST /v1/status-bits HTTP/1.1\r\nHost: a\r\n\r\n", kNotAllowed, false},
      {"OPTIONS of status bits", "OPTIONS /v1/status-bits HTTP/1.1\r\nHost: a\r\n\r\n", kNotAllowed, false},
      {"method outside the table", "get /v1/status-bits HTTP/1.1\r\nHost: a\r\n\r\n",
       kUnknownMethodHead + kEmptyBody + "\r\n", false},
      {"unknown method elsewhere", "BREW /pot HTTP/1.1\r\nHost: a\r\n\r\n", kUnknownMethodHead + kEmptyBody + "\r\n",
       false},
      {"other path", "GET /v1/status-bits/ HTTP/1.1\r\nHost: a\r\n\r\n", kNotFound, false},
      {"HEAD of other path", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", kNotFoundHead + "\r\n", false},
      {"POST with a body", "POST /v1/status-bits HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", kNotAllowed,
       false},
      {"POST with a chunked body",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", kNotFound,
       false},
      {"body length with leading zeros",
       "GET /v1/status-bits HTTP/1.1\r\nHost: h\r\nContent-Length: 00000000000000000000005\r\n\r\nbbbbb", kStatus200,
       false},
      {"trailer line without a colon: nothing after it is served",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nE /1\r\n\r\n" + kGet,
       kNotFoundHead + kClose + "\r\n" + kNotFoundBody, true},
      {"HTTP/1.0", "GET /v1/status-bits HTTP/1.0\r\n\r\n", kStatus200, true},
      {"HTTP/1.0 keep-alive", "GET /v1/status-bits HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       StatusBitsAnswer(kZeroJSON, "Connection: keep-alive\r\n"), false},
      {"client closes", "GET /v1/status-bits HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       StatusBitsAnswer(kZeroJSON, kClose), true},
      {"expecting 100-continue", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       kNotFoundHead + kClose + "\r\n" + kNotFoundBody, true},
      {"HTTP/2 preface goes to the API", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       kUnknownMethodHead + kEmptyBody + kClose + "\r\n", true},

      // The server's own answers.
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", kOptionsHead + "\r\n", false, false},
      {"OPTIONS * with 4096 body bytes",
       "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'o'),
       kOptionsHead + "\r\n", false, false},
      {"OPTIONS * with 4097 body bytes",
       "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'o'),
       kOptionsHead + kClose + "\r\n", true, false},
      {"OPTIONS * with a long chunked body",
       "OPTIONS * HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1001\r\n" + std::string(4097, 'o') +
           "\r\n0\r\n\r\n",
       kOptionsHead + kClose + "\r\n", true, false},
      {"no Host", "GET /v1/status-bits HTTP/1.1\r\n\r\n",
       RefusalWithReason("400 Bad Request", "missing required Host header"), true, false},
      {"malformed Host", "GET /v1/status-bits HTTP/1.1\r\nHost: a b\r\n\r\n",
       RefusalWithReason("400 Bad Request", "malformed Host header"), true, false},
      {"invalid header name", "GET /v1/status-bits HTTP/1.1\r\nHost: a\r\nBad Name: 1\r\n\r\n",
       RefusalWithReason("400 Bad Request", "invalid header name"), true, false},
      {"invalid header value", "GET /v1/status-bits HTTP/1.1\r\nHost: a\r\nX: \x01\r\n\r\n",
       RefusalWithReason("400 Bad Request", "invalid header value"), true, false},
      {"HTTP/3.0", "GET /v1/status-bits HTTP/3.0\r\nHost: a\r\n\r\n",
       RefusalWithReason("505 HTTP Version Not Supported", "unsupported protocol version"), true, false},
      {"unsupported transfer coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       Refusal("501 Not Implemented", "Unsupported transfer encoding"), true, false},
      {"malformed request line", "GET /v1/status-bits\r\nHost: a\r\n\r\n", bad, true, false},
      {"control byte in the target", "GET /v1/\x7fstatus-bits HTTP/1.1\r\nHost: a\r\n\r\n", bad, true, false},
      {"bad percent-escape", "GET /v1/%zzstatus-bits HTTP/1.1\r\nHost: a\r\n\r\n", bad, true, false},
      {"absolute form with an unclosed IP literal", "GET http://[::1/x HTTP/1.1\r\nHost: x\r\n\r\n", bad, true, false},
      {"absolute form with a bad port", "GET p://:g HTTP/1.1\r\nHost: x\r\n\r\n", bad, true, false},
      {"both framings", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello",
       bad, true, false},
      {"differing lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       bad, true, false},
  };
}

// Each test on one loopback address, the service stopped cleanly after it.
class ServerTest : public StartedService, public ::testing::WithParamInterface<const char*> {
 protected:
  // Part of every parameterised test: whatever requests it sent, the service must still be running
  // and must exit with zero when told to stop.
  void TearDown() override { ASSERT_TRUE(ExitedWithZero(service.Stop())) << service.Stderr(); }
  // Returned as a string so that comparing it with "::1" compares the text and not two pointers.
  std::string host() const { return GetParam(); }
};

TEST_P(ServerTest, AnswersEveryRequestByteForByte) {
  for (const Exchange& e : exchanges()) {
    SCOPED_TRACE(e.label);
    // A new connection for each row, so that a row whose connection is closed cannot affect the
    // next one.
    TCPClient c(host(), service.HTTPPort());
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(e.request));
    // The table's answers have their dates masked, so the number of bytes to read comes from
    // WireSize and not from the text's own length.
    std::string got = Receive(c.Fd(), WireSize(e.answer));
    EXPECT_EQ(MaskDates(got), e.answer);
    if (e.closes) {
      // Whatever arrives before the close is added to the answer already read, so the second
      // comparison catches stray bytes after it.
      EXPECT_TRUE(ClosedWithin(c.Fd(), 2s, &got)) << "connection left open";
      EXPECT_EQ(MaskDates(got), e.answer) << "bytes after the answer";
    } else {
      // Still open, and the next request on it is served.
      EXPECT_EQ(SendAndReceive(c, kGet, kStatus200), kStatus200);
    }
  }
  // Every request of the API's part was logged by it, and the follow-up GETs; none of
  // the server's own answers reached it.
  std::size_t handled = 0;
  // A row counts one line if the API handles it and one more if the connection stays open for the
  // follow-up GET. Plain status bits give 2, HTTP/1.0 gives 1, OPTIONS * gives 1 and a request
  // without Host gives 0.
  for (const Exchange& e : exchanges()) handled += (e.api ? 1 : 0) + (e.closes ? 0 : 1);
  auto countHandled = [this] {
    const auto lines = service.Lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("msg=\"Handling ") != std::string::npos;
    }));
  };
  // The log may lag behind the answers, so up to two seconds are allowed. The check after the loop
  // is for the exact number, which also catches lines too many.
  for (int i = 0; i < 100 && countHandled() < handled; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(countHandled(), handled);
}

TEST_P(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TCPClient c(host(), service.HTTPPort());
  // Five answers to five requests sent in one go. The HEAD answer has no body, and the three body
  // bytes of the POST must be skipped, or the answers after it would be out of step.
  const std::string want = kStatus200 + kNotFoundHead + "\r\n" + kNotAllowed + kOptionsHead + "\r\n" + kStatus200;
  EXPECT_EQ(SendAndReceive(c,
                           kGet + "HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n" +
                               "POST /v1/status-bits HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc" +
                               "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n" + kGet,
                           want),
            want);
  // The requests asked for no close, so 200 ms of quiet must pass without one.
  EXPECT_FALSE(ClosedWithin(c.Fd(), 200ms)) << "a kept-alive connection stays open";
}

TEST_P(ServerTest, RequestsInPiecesAreServed) {
  TCPClient c(host(), service.HTTPPort());
  ASSERT_TRUE(c.Connected());
  for (char ch : kGet) {
    ASSERT_TRUE(c.Send(std::string(1, ch)));
    // The pause makes it likely that the bytes reach the server in separate reads, and not
    // gathered into one.
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(MaskDates(Receive(c.Fd(), WireSize(kStatus200))), kStatus200);
}

TEST_P(ServerTest, HeadSizeLimit) {
  // 1052672 bytes, counted from the request line through the blank line that ends the head.
  constexpr std::size_t kLimit = 1048576 + 4096;
  // Builds a head of exactly n bytes; the 4 is the closing pair of line ends. n must be at least
  // the length of the fixed start plus 4, or the unsigned subtraction wraps round.
  auto headOfSize = [](std::size_t n) {
    const std::string start = "GET /v1/status-bits HTTP/1.1\r\nHost: a\r\nX-Fill: ";
    return start + std::string(n - start.size() - 4, 'f') + "\r\n\r\n";
  };
  {
    SCOPED_TRACE("a head of exactly the limit is served");
    TCPClient c(host(), service.HTTPPort());
    EXPECT_EQ(SendAndReceive(c, headOfSize(kLimit), kStatus200), kStatus200);
    // A second request on the same connection shows that the large head was consumed whole and
    // does not count against the next one.
    EXPECT_EQ(SendAndReceive(c, kGet, kStatus200), kStatus200);
  }
  {
    SCOPED_TRACE("one byte more is refused");
    TCPClient c(host(), service.HTTPPort());
    ASSERT_TRUE(c.Connected());
    // The head would be one byte over the limit, but its last byte is held back. The server
    // therefore has to refuse once the limit is used up without an end of the head, and not wait
    // for more.
    ASSERT_TRUE(c.Send(headOfSize(kLimit + 1).substr(0, kLimit)));
    const std::string want =
        Refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
    // This refusal carries no date, so its plain length and an unmasked comparison will do.
    std::string got = Receive(c.Fd(), want.size());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(ClosedWithin(c.Fd(), 2s, &got));
    EXPECT_EQ(got, want);
  }
}

TEST_P(ServerTest, LogsThePeerOfEachRequest) {
  TCPClient c(host(), service.HTTPPort());
  EXPECT_EQ(SendAndReceive(c, kGet, kStatus200), kStatus200);
  // The client's own end of the connection is the peer that the service sees. sockaddr_storage has
  // room for an address of either family.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(getsockname(c.Fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  const int port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  // An IPv6 address is bracketed to set it apart from the port. An IPv4 client must appear in
  // plain dotted form, although one dual-stack socket serves both families.
  const std::string peer = host() == "::1" ? "[::1]:" + std::to_string(port) : "127.0.0.1:" + std::to_string(port);
  // The closing quote belongs to the pattern: without it, port 4567 would also match a line for
  // port 45678.
  EXPECT_TRUE(service.WaitForStderr("msg=\"Handling GET /v1/status-bits from " + peer + "\"", 2s))
      << service.Stderr();
}

// The names are spelt out because GoogleTest accepts only letters, digits and underscores in them,
// which rules out the addresses themselves.
INSTANTIATE_TEST_SUITE_P(Loopback, ServerTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.param) == "::1" ? "IPv6" : "IPv4"; });

// No clean-up step of its own: each test here stops the service itself, the stop being what it
// examines.
class ServerStop : public StartedService {};

TEST_F(ServerStop, WithNoClientIsQuick) {
  std::chrono::milliseconds took{};
  ASSERT_TRUE(ExitedWithZero(service.Stop(5s, &took))) << service.Stderr();
  EXPECT_LT(took, 2500ms) << "the receiver's read time-out is the only wait";
  ExpectSameLines(ServerLines(service.Lines()), NormalStopLines(service.HTTPPort()));
}

TEST_F(ServerStop, ClosesAnIdleKeptAliveConnectionAtOnce) {
  auto c = KeptAlive("::1", service.HTTPPort());
  ASSERT_NE(c, nullptr);
  // Taken before the signal, so the limit at the end covers the closing of the connection as well
  // as the exit.
  const auto start = Clock::now();
  // A bare signal, because Stop returns only with the exit status, and the connection has to be
  // watched while the service is still going down.
  service.Signal(SIGTERM);
  std::string extra;
  EXPECT_TRUE(ClosedWithin(c->Fd(), 1s, &extra));
  EXPECT_EQ(extra, "") << "closed without a word";
  ASSERT_TRUE(ExitedWithZero(service.Wait())) << service.Stderr();
  EXPECT_LT(Clock::now() - start, 2500ms);
  ExpectSameLines(ServerLines(service.Lines()), NormalStopLines(service.HTTPPort()));
}

TEST_F(ServerStop, CompletesTheAnswerInProgress) {
  TCPClient c("127.0.0.1", service.HTTPPort());
  // The POST's body still lacks its last five bytes, so the request is in progress when the signal
  // comes.
  ASSERT_TRUE(SendUnfinishedPost(service, c));
  service.Signal(SIGTERM);
  // Waiting for this line makes sure that the shutdown is under way before the rest of the body is
  // sent.
  ASSERT_TRUE(service.WaitForStderr(kServerStoppedLine, 2s)) << service.Stderr();
  std::this_thread::sleep_for(1500ms);
  // An empty result means that the process is still running. The 1 ms makes this a glance and not
  // a wait.
  EXPECT_FALSE(service.Wait(1ms).has_value()) << "stopped before the answer was out";
  // A POST gets the same refusal as in normal running, but with a Connection: close, since the
  // connection will not outlive the stop.
  const std::string want = kNotAllowedHead + kEmptyBody + kClose + "\r\n";
  ASSERT_TRUE(c.Send("world"));
  std::string got = Receive(c.Fd(), WireSize(want));
  EXPECT_EQ(MaskDates(got), want);
  EXPECT_TRUE(ClosedWithin(c.Fd(), 1s, &got));
  ASSERT_TRUE(ExitedWithZero(service.Wait())) << service.Stderr();
  ExpectSameLines(ServerLines(service.Lines()), NormalStopLines(service.HTTPPort()));
}

TEST(ServerListen, FailureLeavesTheServiceRunning) {
  // A socket of the test's own holds the port.
  const int port = FreeTCPPort();
  // The descriptor has to stay open until the first row has run, and is closed after the loop.
  const int holder = HoldTCPPort(port);
  ASSERT_GE(holder, 0);

  // The wrapper is the command the service is run under, empty for none. For port 80 it takes away
  // the capability to bind low ports, so the bind is refused even where the tests themselves hold
  // that right.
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
    Service s({.env = {"MORVANE_HTTP_PORT=" + r.port}, .wrapper = r.wrapper});
    // Here and in the port-zero test Started is passed false; in neither is there a known HTTP
    // port that could be tried.
    ASSERT_TRUE(s.Started(false));
    ASSERT_TRUE(s.WaitForStderr("msg=\"http server stopped\"", 2s)) << s.Stderr();
    // Allows a little time for an exit that might follow the failed listen, before checking that
    // the process is still there.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(s.Wait(1ms).has_value()) << "the service ended without HTTP";
    std::chrono::milliseconds took{};
    ASSERT_TRUE(ExitedWithZero(s.Stop(5s, &took))) << s.Stderr();
    EXPECT_LT(took, 2500ms);
    const std::string quoted = "\"" + r.error + "\"";
    // The port is logged as it was given, even -1, and the same error stands on both lines about
    // the server. The stop then adds only the last two lines, with no second report that the HTTP
    // server stopped.
    EXPECT_EQ(ServerLines(s.Lines()), (std::vector<std::string>{
                                          R"(level=info msg="HTTP interface starting on :)" + r.port + "\"",
                                          R"(level=error msg="http server stopped unexpectedly" error=)" + quoted,
                                          R"(level=info msg="http server stopped" error=)" + quoted,
                                          kShutdownCompleteLine,
                                          kStopLine,
                                      }));
  }
  close(holder);
}

TEST(ServerListen, PortZeroTakesAPortTheSystemPicks) {
  // The port is found by listing the listeners, so one that was already there would be mistaken
  // for the service's.
  ASSERT_TRUE(ListeningTCPPorts().empty()) << "this namespace should hold no listener yet";
  // The default group and port, so that no other number in the log could pass for the
  // port chosen.
  Service s({.env = {"MORVANE_HTTP_PORT=0", "MORVANE_STATUS_BITS_UDP_ADDRESS"}});
  ASSERT_TRUE(s.Started(false));
  std::vector<int> ports;
  // The listener may appear a little after the process has started, so up to two seconds are
  // allowed for it.
  for (int i = 0; i < 100 && ports.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    ports = ListeningTCPPorts();
  }
  ASSERT_EQ(ports.size(), 1u) << "one dual-stack socket serves IPv4 and IPv6";
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    // The same port number must answer over both families, each time on a new connection.
    EXPECT_EQ(FreshGet(host, ports[0]), kStatus200);
  }
  ASSERT_TRUE(ExitedWithZero(s.Stop())) << s.Stderr();
  // The port chosen is never logged.
  EXPECT_EQ(s.Stderr().find(std::to_string(ports[0])), std::string::npos) << s.Stderr();
  ExpectSameLines(ServerLines(s.Lines()), {R"(level=info msg="HTTP interface starting on :0")", kServerStoppedLine,
                                           kShutdownCompleteLine, kStopLine});
}

// Out of descriptors, the accept loop backs off with a plain diagnostic line and
// picks up again once descriptors are free.
TEST(ServerAccept, BacksOffWhileOutOfDescriptors) {
  // The soft and the hard limit are both 24, so a modest number of open connections is enough to
  // make accept fail.
  Service s({.wrapper = {"/usr/bin/prlimit", "--nofile=24:24"}});
  ASSERT_TRUE(s.Started());
  std::vector<std::unique_ptr<TCPClient>> clients = ConnectUntilAcceptFails(s, 40, 100ms);
  ASSERT_FALSE(clients.empty());
  // The fourth delay is 40 ms, so once this line is there at least four failures have been logged,
  // which the count further down relies on.
  ASSERT_TRUE(s.WaitForStderr("retrying in 40ms", 2s)) << s.Stderr();
  // The last connection waits in the queue; closing the others frees descriptors.
  std::unique_ptr<TCPClient> queued = std::move(clients.back());
  // Removes only the slot emptied by the move; the connection itself lives on in queued while
  // clear() closes the rest.
  clients.pop_back();
  clients.clear();
  // An answer shows that accepting has resumed and that the waiting connection was kept, with no
  // need to connect again.
  EXPECT_EQ(SendAndReceive(*queued, kGet, kStatus200), kStatus200);

  // "YYYY/MM/DD HH:MM:SS http: Accept error: accept tcp [::]:PORT: accept4: too many open
  // files; retrying in DELAY", the delay doubling from 5 ms.
  const std::string middle = "http: Accept error: accept tcp [::]:" + std::to_string(s.HTTPPort()) +
                             ": accept4: too many open files; retrying in ";
  std::vector<std::string> delays;
  for (const std::string& l : s.Lines()) {
    if (l.find("Accept error") == std::string::npos) continue;
    // The time stamp takes 20 characters: ten for the date, eight for the time and a space after
    // each. A longer line keeps the substr calls below in range and leaves some text for the
    // delay.
    ASSERT_GT(l.size(), 20 + middle.size()) << l;
    EXPECT_TRUE(HasShape(std::string_view(l).substr(0, 20), "9999/99/99 99:99:99 ")) << l;
    EXPECT_EQ(l.substr(20, middle.size()), middle) << l;
    delays.push_back(l.substr(20 + middle.size()));
  }
  ASSERT_GE(delays.size(), 4u);
  // Each delay is twice the one before it until the cap: 640 ms doubled would be 1280 ms, and 1 s
  // is used instead.
  const std::vector<std::string> doubling = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"};
  // How many failures occur depends on timing, so only as many delays are compared as both lists
  // hold.
  for (std::size_t i = 0; i < delays.size() && i < doubling.size(); ++i) EXPECT_EQ(delays[i], doubling[i]) << i;
  // Closes the last connection first, so that the stop is not left with an open one to deal with.
  queued.reset();
  ASSERT_TRUE(ExitedWithZero(s.Stop())) << s.Stderr();
}

}  // namespace
}  // namespace morvane::testing
