#pragma once

// Helpers for end-to-end tests: the built service started as a user would, its
// standard error read back, real sockets to talk to it, and the answers and log lines
// it gives, written out once. Everything is bounded in time.

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testdata/testdata.hpp"

namespace morvane::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcms::testdata::kZeroJSON;

// ---- What the service says ----

// The default multicast group, and the service's first and last log lines.
inline constexpr char kGroup[] = "239.34.0.68";
inline constexpr char kStartLine[] = R"(level=info msg="starting morvane for halvik statusbits")";
inline constexpr char kStopLine[] = R"(level=info msg="morvane for halvik statusbits shutdown")";
// The HTTP server's lines at a normal stop.
inline constexpr char kServerStoppedLine[] = R"(level=info msg="http server stopped" error="http: Server closed")";
inline constexpr char kShutdownCompleteLine[] = R"(level=info msg="http server shutdown complete")";

// HTTP as it arrives, with every Date value replaced by <date> (see MaskDates). Heads
// without their closing empty line can take a "Connection" field (kClose) first.
inline const std::string kDate = "Date: <date>\r\n";
inline const std::string kClose = "Connection: close\r\n";
inline const std::string kEmptyBody = "Content-Length: 0\r\n";
inline const std::string kGet = "GET /v1/status-bits HTTP/1.1\r\nHost: localhost\r\n\r\n";

// The 200 answer with the status bits `body`; `connection` is a Connection field line
// at the end of its head, or empty.
std::string StatusBitsAnswer(std::string_view body, std::string_view connection = "");
// The answer before any frame has come: the all-zero record.
inline const std::string kStatus200 = StatusBitsAnswer(kZeroJSON);

// The router's 404: head (with its Content-Length) and body.
inline const std::string kNotFoundHead =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" +
    kDate + "Content-Length: 19\r\n";
inline const std::string kNotFoundBody = "404 page not found\n";
inline const std::string kNotFound = kNotFoundHead + "\r\n" + kNotFoundBody;
// The router's 405 for another method on the status-bits path (no Content-Length in
// answer to HEAD), and for a method it does not know.
inline const std::string kNotAllowedHead = "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\n" + kDate;
inline const std::string kNotAllowed = kNotAllowedHead + kEmptyBody + "\r\n";
inline const std::string kUnknownMethodHead = "HTTP/1.1 405 Method Not Allowed\r\n" + kDate;
// The server's own answer to OPTIONS *.
inline const std::string kOptionsHead = "HTTP/1.1 200 OK\r\n" + kDate + kEmptyBody;
// The server's own answer to a request it refuses: `status` ("400 Bad Request") in the
// status line and as the body, or, with a reason, "status: reason" in both.
std::string Refusal(const std::string& status, const std::string& body);
std::string RefusalWithReason(const std::string& status, const std::string& reason);

// Every "Date: " value that is an HTTP date ("Tue, 15 Dec 2026 05:33:27 GMT")
// replaced by <date>.
std::string MaskDates(std::string raw);
// Size on the wire of an answer written with masked dates.
std::size_t WireSize(const std::string& masked);

// True when `s` has the shape of `pattern`: 'A' an upper-case letter, 'a' a lower-case
// one, '9' a digit, anything else itself.
bool HasShape(std::string_view s, std::string_view pattern);

// A plain-form log line without its leading time="..." pair, e.g.
// `level=info msg="starting morvane for halvik statusbits"`; other lines unchanged.
std::string WithoutTime(std::string_view line);

// ---- The service ----

// Path of a built binary ("morvane", "morvane-send") in the build directory.
std::string BinaryPath(std::string_view name);

// A command run to its end: exit status (128 + the signal number when a signal ended
// it) and both output streams.
struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs `args` (args[0] the program's path) with standard input from /dev/null, or from
// the file `input` when given; killed when it has not ended within `timeout`.
CommandRun RunCommand(std::vector<std::string> args, std::chrono::milliseconds timeout = 10s,
                      const std::string& input = "");

// True when this process runs in the private network namespace of tests/netns-run
// (only loopback, multicast routed to it). Once it has said so, links that the test
// adds to hosts of its own (links.hpp) do not change its answer: call it before.
bool InPrivateNetworkNamespace();

// A TCP port on 127.0.0.1, and a UDP port, that were free a moment ago.
int FreeTCPPort();
int FreeUDPPort();

// Given with designated initializers; the "= {}" lets them leave members out without
// g++ 12's missing-initializer warning.
struct ServiceOptions {
  // Variables over the defaults (the group at a free UDP port, a free HTTP port,
  // TZ=UTC, the notification socket): "NAME=value", or "NAME" alone to remove one.
  std::vector<std::string> env = {};
  // A command that runs the service (prlimit, setpriv); the service's path follows it.
  std::vector<std::string> wrapper = {};
  // Arguments after the service's path.
  std::vector<std::string> args = {};
  // Standard error: an unnamed file that no amount of logging fills (read back by the
  // test), a pipe that the test may close, or closed from the start.
  enum class Stderr { File, Pipe, Closed } stderrMode = Stderr::File;
  // The folder of that unnamed file: a measurement may want one in memory (/dev/shm),
  // as a journal's socket is, rather than on a disk that other work keeps busy.
  std::string stderrFolder = "/tmp";
  // SIGPIPE ignored when the service starts, instead of at its default.
  bool ignoreSIGPIPE = false;
};

// The built service, started only inside a private network namespace (elsewhere its
// group join would reach the machine's network: the test fails instead). Its signals
// start unblocked and at their defaults, as from a shell. The destructor kills it if it
// still runs and fails the test when a sanitizer reported anything.
class Service {
 public:
  explicit Service(ServiceOptions options = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // The ports given to it (unless `env` set others).
  int HTTPPort() const { return httpPort; }
  // Its process, for what /proc shows of it.
  pid_t Pid() const { return pid; }
  int UDPPort() const { return udpPort; }
  std::string UDPAddress() const { return std::string(kGroup) + ":" + std::to_string(udpPort); }

  // Waits until it takes its stop signals (it then notifies "READY=1") and, when
  // `listening`, until its HTTP port accepts connections.
  ::testing::AssertionResult Started(bool listening = true);
  // The next message on its notification socket, or "" after the time-out. Status
  // lines ("STATUS=...") are taken out of the messages and kept for Status().
  std::string Notification(std::chrono::milliseconds timeout = 5s);
  // The latest status line it has sent, without "STATUS=", or "" when none came;
  // messages read meanwhile stay for Notification.
  std::string Status();

  void Signal(int sig);
  // Waits for it to end: its exit status, or 128 + the signal number when a signal
  // ended it; nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 5s);
  // SIGTERM, then Wait; the time from the signal to the end goes to `*took`.
  std::optional<int> Stop(std::chrono::milliseconds timeout = 5s, std::chrono::milliseconds* took = nullptr);
  bool Running() { return !Wait(0ms).has_value(); }

  // Everything on its standard error so far.
  const std::string& Stderr();
  // Waits until standard error holds `needle`; false on time-out or when a closed
  // stream ends first.
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout = 5s);
  // Its complete lines so far, time pairs removed (WithoutTime).
  std::vector<std::string> Lines();
  // Closes the test's end of a Stderr::Pipe: the reader goes away.
  void CloseStderr();

 private:
  void readAvailable(std::chrono::milliseconds wait);

  int httpPort;
  int udpPort;
  int notifyFd = -1;
  std::vector<std::string> unread;  // messages that Status() read past
  std::string status_;
  std::string notifyName;
  ServiceOptions::Stderr stderrMode;
  int stderrFd = -1;
  pid_t pid = -1;
  std::optional<int> status;
  std::string stderrText;
};

// A test that starts the service on its own ports before it runs.
class StartedService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.Started()); }
  Service service;
};

// Passes when `status` (from Service::Wait) is a normal exit with status 0.
::testing::AssertionResult ExitedWithZero(const std::optional<int>& status);

// The HTTP server's lines and the service's last line, from `lines` in their order.
std::vector<std::string> ServerLines(const std::vector<std::string>& lines);
// What ServerLines gives after a normal stop of the service on `port`.
std::vector<std::string> NormalStopLines(int port);
// The serving task's closing line and the shutdown function's lines run beside each
// other, in no fixed order: compares without that order.
void ExpectSameLines(std::vector<std::string> got, std::vector<std::string> want);

// A figure of /proc/PID/status in kB ("VmRSS", "VmHWM"), or -1.
long ProcStatusKB(pid_t pid, const std::string& field);

// Built with a sanitizer: the service's resident size then says more about the
// sanitizer's own memory than about the service's, and it takes in heads far slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// ---- Sockets ----

// A blocking TCP client; host "127.0.0.1" or "::1".
class TCPClient {
 public:
  TCPClient(const std::string& host, int port, std::chrono::milliseconds timeout = 5s);
  TCPClient(const TCPClient&) = delete;
  TCPClient& operator=(const TCPClient&) = delete;
  ~TCPClient() { Close(); }

  bool Connected() const { return fd >= 0; }
  int Fd() const { return fd; }
  bool Send(std::string_view bytes);
  void Close();

 private:
  int fd = -1;
};

// A socket of the test's own that listens on `port` of every address, IPv4 and IPv6,
// so that nothing else can; -1 on failure. The caller closes it.
int HoldTCPPort(int port);

// The TCP ports that sockets in this network namespace listen on, from the kernel's
// socket tables; a port twice when two sockets listen on it.
std::vector<int> ListeningTCPPorts();

// Waits until a TCP connect to host:port succeeds.
bool WaitForListening(const std::string& host, int port, std::chrono::milliseconds timeout = 5s);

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

// A GET of the status bits with "Connection: close" on a new connection from `host`:
// all that came back until the service closed it, dates masked.
std::string GetUntilClosed(int port, const std::string& host = "127.0.0.1");

// A new connection from `host` that has had one kGet answered with kStatus200 and is
// kept alive; nullptr, and a test failure showing the answer, when not.
std::unique_ptr<TCPClient> KeptAlive(const std::string& host, int port);

// New connections to the service, `wait` apart, until it logs that accepting failed
// (it is out of descriptors), at most `most`: all of them, the last ones waiting to be
// accepted. Empty, with a test failure, when it never logs that.
std::vector<std::unique_ptr<TCPClient>> ConnectUntilAcceptFails(Service& s, int most, std::chrono::milliseconds wait);

// Sends on `c` a POST head and half of its body, and waits until the service logs that
// its API was handed the request: the answer waits for the rest of the body ("world").
::testing::AssertionResult SendUnfinishedPost(Service& s, TCPClient& c);

// A UDP socket for datagrams to group:port with multicast TTL 0 and loopback on, so
// they never leave this host; only inside a private network namespace.
class DatagramSender {
 public:
  DatagramSender(const std::string& group, int port);
  DatagramSender(const DatagramSender&) = delete;
  DatagramSender& operator=(const DatagramSender&) = delete;
  ~DatagramSender();

  bool Send(std::string_view bytes);

 private:
  int fd = -1;
  sockaddr_in to{};
};

// A scratch folder under /tmp named after `prefix`, removed with everything in it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string path;  // empty when it could not be made
};

// The body of a GET of `target` from 127.0.0.1:port, or nothing unless the answer is a
// 200. Asked in HTTP/1.0, so that a long body comes whole rather than in chunks.
std::optional<std::string> HTTPGetBody(int port, const std::string& target);

// `text` percent-encoded for a query string.
std::string URLEncode(std::string_view text);

}  // namespace morvane::testing
