#pragma once

// Helpers for end-to-end tests: run the built binaries as a user would, read their
// standard error, talk to them over real sockets. Everything is bounded in time.

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testdata/testdata.hpp"

namespace morvane::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The default multicast group, and the service's first and last log lines.
inline constexpr char kGroup[] = "239.34.0.68";
inline constexpr char kStartLine[] = R"(level=info msg="starting morvane for halvik statusbits")";
inline constexpr char kStopLine[] = R"(level=info msg="morvane for halvik statusbits shutdown")";

// The body served before any frame has arrived: the all-zero record.
using tcms::testdata::kZeroJSON;

// HTTP as it arrives, with every Date value replaced by <date> (see MaskDates): a GET
// of the status bits, and the answer before any frame has come.
inline const std::string kDate = "Date: <date>\r\n";
inline const std::string kGet = "GET /v1/status-bits HTTP/1.1\r\nHost: localhost\r\n\r\n";
inline const std::string kStatus200 = "HTTP/1.1 200 OK\r\n" + kDate +
                                      "Content-Length: 693\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                                      tcms::testdata::kZeroJSON;

// Path of a built binary ("morvane", "morvane-send") in the build directory.
std::string BinaryPath(std::string_view name);

// True when this process runs in a private network namespace set up by the test
// wrapper (only loopback, multicast routed to it). Multicast tests assert this first.
bool InPrivateNetworkNamespace();

// Fails the calling test with a clear message unless in a private network namespace.
#define MORVANE_REQUIRE_NETNS()                                                            \
  ASSERT_TRUE(::morvane::testing::InPrivateNetworkNamespace())                            \
      << "this test must run in a private network namespace (run it through ctest, which " \
         "wraps it with unshare -n); creating one failed or was skipped"

struct ProcessOptions {
  // Variables set (or, with no '=', removed) on top of the current environment.
  std::vector<std::string> env;
  // Clear the environment first, then apply `env`.
  bool clearEnv = false;
  // Standard error: a pipe read by the test (default), a pseudo-terminal, or closed.
  enum class Stderr { Pipe, Pty, Closed } stderrMode = Stderr::Pipe;
  std::vector<std::string> args;
};

// A child process with its standard error captured. The destructor kills it (SIGKILL)
// if it still runs.
class Process {
 public:
  Process(const std::string& path, ProcessOptions options = {});
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t Pid() const { return pid_; }
  void Signal(int sig);

  // Everything read from standard error so far.
  std::string Stderr();
  // Waits until standard error contains `needle`; false on time-out or when the
  // stream ends first.
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout = 5s);
  // Complete lines of standard error so far.
  std::vector<std::string> StderrLines();

  // Waits for the process to end. The result is the exit status, or 128 + the signal
  // number when a signal ended it; nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 5s);
  // SIGTERM, then Wait; the time from the signal to the end goes to `*took`.
  std::optional<int> Terminate(std::chrono::milliseconds timeout, std::chrono::milliseconds* took = nullptr);
  // After Wait: the standard error stream read to its end.
  std::string StderrUntilEof(std::chrono::milliseconds timeout = 5s);

 private:
  void readAvailable(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stderrFd_ = -1;
  bool eof_ = false;
  std::optional<int> status_;
  std::string stderr_;
};

// A service manager's notification socket on an abstract address. Pass
// "NOTIFY_SOCKET=" + Name() to the service: it sends "READY=1" once it takes SIGINT and
// SIGTERM (a signal before that ends it by the signal's default effect) and
// "STOPPING=1" when its stop begins.
class NotifySocket {
 public:
  NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket();

  const std::string& Name() const { return name_; }
  std::string EnvEntry() const { return "NOTIFY_SOCKET=" + name_; }
  // The next message, or "" after the time-out.
  std::string Receive(std::chrono::milliseconds timeout = 5s);

 private:
  int fd_ = -1;
  std::string name_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTCPPort();
// A UDP port that was free a moment ago.
int FreeUDPPort();

// A blocking TCP client with time-outs.
class TCPClient {
 public:
  // host: "127.0.0.1" or "::1".
  TCPClient(const std::string& host, int port, std::chrono::milliseconds timeout = 5s);
  TCPClient(const TCPClient&) = delete;
  TCPClient& operator=(const TCPClient&) = delete;
  ~TCPClient();

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  bool Send(std::string_view bytes);
  // Reads until the peer closes or the time-out passes.
  std::string ReadAll(std::chrono::milliseconds timeout = 5s);
  // Reads one complete HTTP response (head and, by Content-Length or chunks, body).
  // Empty on time-out or close before a whole head.
  std::string ReadResponse(std::chrono::milliseconds timeout = 5s);
  // True when the peer closed the connection within the time-out (read gives 0 or reset).
  bool WaitClosed(std::chrono::milliseconds timeout = 5s);
  void Close();

 private:
  int fd_ = -1;
  std::string pending_;
};

// Waits until a TCP connect to host:port succeeds.
bool WaitForListening(const std::string& host, int port, std::chrono::milliseconds timeout = 5s);

// One request on a fresh connection; returns the whole response.
std::string HTTPGet(int port, std::string_view target = "/v1/status-bits",
                    const std::string& host = "127.0.0.1");

// A parsed HTTP response.
struct Response {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  std::optional<std::string> Field(std::string_view name) const;
};
Response ParseResponse(const std::string& raw);

// Passes when `status` (from Process::Wait) is a normal exit with status 0.
::testing::AssertionResult ExitedWithZero(const std::optional<int>& status);

// A UDP socket for datagrams to group:port with multicast TTL 0 and loopback on, so
// they never leave this host.
class DatagramSender {
 public:
  DatagramSender(const std::string& group, int port);
  DatagramSender(const DatagramSender&) = delete;
  DatagramSender& operator=(const DatagramSender&) = delete;
  ~DatagramSender();

  bool Send(std::string_view bytes);

 private:
  int fd_ = -1;
  sockaddr_in to_{};
};

// One datagram through a DatagramSender of its own.
bool SendDatagram(const std::string& group, int port, std::string_view bytes);

// True when `s` has the shape of `pattern`: 'A' an upper-case letter, 'a' a lower-case
// one, '9' a digit, anything else itself.
bool HasShape(std::string_view s, std::string_view pattern);

// Every "Date: " value that is an HTTP date ("Tue, 15 Dec 2026 05:33:27 GMT")
// replaced by <date>.
std::string MaskDates(std::string raw);

// Size on the wire of an answer written with masked dates.
std::size_t WireSize(const std::string& masked);

// Milliseconds until `deadline`, 0 once it has passed.
int MillisecondsLeft(Clock::time_point deadline);

// Bytes from `fd` until `n` have arrived, the peer closes, or the time-out.
std::string Receive(int fd, std::size_t n, std::chrono::milliseconds timeout = 5s);

// True when the peer closes (or resets) within the time-out; bytes that arrive
// meanwhile are appended to `*got`.
bool ClosedWithin(int fd, std::chrono::milliseconds timeout, std::string* got = nullptr);

// Sends `request` on `c` and reads as many bytes as `maskedWant` takes on the wire;
// the result with its dates masked, to compare with `maskedWant`.
std::string SendAndReceive(TCPClient& c, std::string_view request, const std::string& maskedWant,
                           std::chrono::milliseconds timeout = 5s);

// kGet on a new connection from `host`: the answer with its dates masked, and the time
// it took in `*took`.
std::string FreshGet(const std::string& host, int port, std::chrono::milliseconds* took = nullptr);

// A new connection from `host` that has had one kGet answered with kStatus200 and is
// kept alive; nullptr, and a test failure showing the answer, when not.
std::unique_ptr<TCPClient> KeptAlive(const std::string& host, int port);

// A plain-form log line without its leading time="..." pair, e.g.
// `level=info msg="starting morvane for halvik statusbits"`. Lines without a time
// pair are returned unchanged.
std::string WithoutTime(std::string_view line);

// The lines of `lines` with their time pairs removed.
std::vector<std::string> WithoutTimes(const std::vector<std::string>& lines);

}  // namespace morvane::testing
