#pragma once

// Helpers for end-to-end tests: run the built binaries as a user would, read their
// standard error, talk to them over real sockets. Everything is bounded in time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::testing {

using namespace std::chrono_literals;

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

// Sends one UDP datagram to group:port with multicast TTL 0 and loopback on, so it
// never leaves this host.
bool SendDatagram(const std::string& group, int port, std::string_view bytes);

// A plain-form log line without its leading time="..." pair, e.g.
// `level=info msg="starting morvane for halvik statusbits"`. Lines without a time
// pair are returned unchanged.
std::string WithoutTime(std::string_view line);

// The lines of `lines` with their time pairs removed.
std::vector<std::string> WithoutTimes(const std::vector<std::string>& lines);

// Bytes from a hex text ("2A 01 0A ..."; blanks and newlines ignored).
std::string FromHex(std::string_view hex);

}  // namespace morvane::testing
