#include "tests/support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace morvane::testing {
namespace {

constexpr std::string_view kDateShape = "Aaa, 99 Aaa 9999 99:99:99 GMT";

int freePort(int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The environment of this process with `changes` ("NAME=value", or "NAME" to remove)
// applied in order.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& kv : changes) {
    const std::string name = kv.substr(0, kv.find('='));
    std::erase_if(env, [&](const std::string& have) { return have.starts_with(name + "="); });
    if (kv.size() > name.size()) env.push_back(kv);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string StatusBitsAnswer(std::string_view body, std::string_view connection) {
  return "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n" + std::string(connection) + "\r\n" + std::string(body);
}

std::string Refusal(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\n" + kClose + "\r\n" + body;
}

std::string RefusalWithReason(const std::string& status, const std::string& reason) {
  return Refusal(status + ": " + reason, status + ": " + reason);
}

std::string MaskDates(std::string raw) {
  for (std::size_t at = raw.find("Date: "); at != std::string::npos; at = raw.find("Date: ", at + 1)) {
    const std::size_t value = at + 6;
    if (raw.size() >= value + kDateShape.size() + 2 &&
        HasShape(std::string_view(raw).substr(value, kDateShape.size()), kDateShape) &&
        raw.compare(value + kDateShape.size(), 2, "\r\n") == 0)
      raw.replace(value, kDateShape.size(), "<date>");
  }
  return raw;
}

std::size_t WireSize(const std::string& masked) {
  std::size_t n = masked.size();
  for (std::size_t at = masked.find(kDate); at != std::string::npos; at = masked.find(kDate, at + 1))
    n += kDateShape.size() - std::string_view("<date>").size();
  return n;
}

bool HasShape(std::string_view s, std::string_view pattern) {
  if (s.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (pattern[i]) {
      case 'A': if (c < 'A' || c > 'Z') return false; break;
      case 'a': if (c < 'a' || c > 'z') return false; break;
      case '9': if (c < '0' || c > '9') return false; break;
      default: if (c != pattern[i]) return false;
    }
  }
  return true;
}

std::string WithoutTime(std::string_view line) {
  if (!line.starts_with("time=\"")) return std::string(line);
  const auto end = line.find('"', 6);
  if (end == std::string_view::npos) return std::string(line);
  line.remove_prefix(end + 1);
  if (line.starts_with(' ')) line.remove_prefix(1);
  return std::string(line);
}

std::string BinaryPath(std::string_view name) {
  std::string dir = MORVANE_BIN_DIR;
  if (const char* env = std::getenv("MORVANE_BIN_DIR")) dir = env;
  return dir + "/" + std::string(name);
}

CommandRun RunCommand(std::vector<std::string> args, std::chrono::milliseconds timeout, const std::string& input) {
  CommandRun run;
  int outPipe[2];
  int errPipe[2];
  if (args.empty() || pipe2(outPipe, O_CLOEXEC) != 0) return run;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return run;
  }
  std::vector<char*> argv = pointers(args);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
    dup2(in, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  const auto deadline = Clock::now() + timeout;
  while (open > 0 && Clock::now() < deadline) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  if (pid < 0) return run;
  if (open > 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

bool InPrivateNetworkNamespace() {
  const char* flag = std::getenv("MORVANE_NETNS");
  if (flag == nullptr || std::string_view(flag) != "1") return false;
  // The namespace once seen holding only loopback: a test may then add links to hosts
  // of its own (links.hpp) and it stays the private one.
  static ino_t verified = 0;
  struct stat ns {};
  if (stat("/proc/self/ns/net", &ns) != 0) return false;
  if (verified != 0 && verified == ns.st_ino) return true;
  // Only loopback may exist in here.
  std::ifstream dev("/proc/net/dev");
  int interfaces = 0;
  for (std::string line; std::getline(dev, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") return false;
    ++interfaces;
  }
  if (interfaces != 1) return false;
  verified = ns.st_ino;
  return true;
}

int FreeTCPPort() { return freePort(SOCK_STREAM); }
int FreeUDPPort() { return freePort(SOCK_DGRAM); }

Service::Service(ServiceOptions options)
    : httpPort(FreeTCPPort()), udpPort(FreeUDPPort()), stderrMode(options.stderrMode) {
  if (!InPrivateNetworkNamespace()) {
    ADD_FAILURE() << "the service runs only in a private network namespace (run the test through ctest, "
                     "which wraps it with tests/netns-run); creating one failed or was skipped";
    return;
  }
  // The notification socket, on an abstract address, is bound before the service can
  // send to it.
  static std::atomic<int> serial{0};
  notifyName = "@morvane-test-notify-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  notifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, notifyName.data() + 1, notifyName.size() - 1);  // abstract: leading NUL
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notifyName.size());
  if (notifyFd < 0 || bind(notifyFd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
    ADD_FAILURE() << "no notification socket: " << std::strerror(errno);
    return;
  }

  std::vector<std::string> changes = {
      "MORVANE_STATUS_BITS_UDP_ADDRESS=" + UDPAddress(), "MORVANE_HTTP_PORT=" + std::to_string(httpPort),
      "TZ=UTC", "NOTIFY_SOCKET=" + notifyName};
  changes.insert(changes.end(), options.env.begin(), options.env.end());
  std::vector<std::string> env = environmentWith(changes);
  std::vector<std::string> args = options.wrapper;
  args.push_back(BinaryPath("morvane"));
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> envp = pointers(env);
  std::vector<char*> argv = pointers(args);

  int childFd = -1;
  if (stderrMode == ServiceOptions::Stderr::File) {
    // Appended to by the service, read by the test at its own offsets.
    stderrFd = open(options.stderrFolder.c_str(), O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
    childFd = stderrFd;
  } else if (stderrMode == ServiceOptions::Stderr::Pipe) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) == 0) {
      stderrFd = p[0];
      childFd = p[1];
    }
  }
  if (stderrMode != ServiceOptions::Stderr::Closed && childFd < 0) {
    ADD_FAILURE() << "no standard error for the service: " << std::strerror(errno);
    return;
  }

  pid = fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, options.ignoreSIGPIPE ? SIG_IGN : SIG_DFL);  // kept across exec
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    if (childFd >= 0) {
      dup2(childFd, 2);
    } else {
      close(2);
    }
    if (devnull > 2) close(devnull);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (stderrMode == ServiceOptions::Stderr::Pipe) close(childFd);
  if (pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

Service::~Service() {
  if (pid > 0 && !status) {
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
  }
  const std::string& err = Stderr();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err.substr(0, 20000);
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err.substr(0, 20000);
  if (stderrFd >= 0) close(stderrFd);
  if (notifyFd >= 0) close(notifyFd);
}

::testing::AssertionResult Service::Started(bool listening) {
  if (pid < 0) return ::testing::AssertionFailure() << "the service was not started";
  if (Notification(10s) != "READY=1") return ::testing::AssertionFailure() << "not ready:\n" << Stderr();
  if (listening && !WaitForListening("127.0.0.1", httpPort))
    return ::testing::AssertionFailure() << "not listening on " << httpPort << ":\n" << Stderr();
  return ::testing::AssertionSuccess();
}

// Reads one datagram from `fd` if one comes within `timeout`: its lines other than
// "STATUS=..." joined again, the last status into `*status`.
static std::optional<std::string> readNotification(int fd, std::chrono::milliseconds timeout, std::string* status) {
  pollfd p{fd, POLLIN, 0};
  if (fd < 0 || poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buf[1024];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  std::string rest;
  std::string_view text(buf, static_cast<std::size_t>(n));
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    if (line.starts_with("STATUS=")) {
      *status = line.substr(7);
    } else {
      if (!rest.empty()) rest += '\n';
      rest += line;
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return rest;
}

std::string Service::Notification(std::chrono::milliseconds timeout) {
  if (!unread.empty()) {
    std::string first = unread.front();
    unread.erase(unread.begin());
    return first;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto got = readNotification(notifyFd, std::max(left, 0ms), &status_);
    if (!got) return "";
    if (!got->empty()) return *got;
  }
}

std::string Service::Status() {
  while (const auto got = readNotification(notifyFd, 0ms, &status_))
    if (!got->empty()) unread.push_back(*got);
  return status_;
}

void Service::Signal(int sig) {
  if (pid > 0 && !status) kill(pid, sig);
}

std::optional<int> Service::Wait(std::chrono::milliseconds timeout) {
  if (status || pid < 0) return status;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Meanwhile a pipe is drained, so that a chatty service never blocks on it.
    readAvailable(5ms);
  }
}

std::optional<int> Service::Stop(std::chrono::milliseconds timeout, std::chrono::milliseconds* took) {
  const auto start = Clock::now();
  Signal(SIGTERM);
  auto result = Wait(timeout);
  if (took != nullptr) *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return result;
}

void Service::readAvailable(std::chrono::milliseconds wait) {
  char buf[65536];
  if (stderrMode == ServiceOptions::Stderr::File && stderrFd >= 0) {
    const std::size_t before = stderrText.size();
    for (ssize_t n; (n = pread(stderrFd, buf, sizeof buf, static_cast<off_t>(stderrText.size()))) > 0;)
      stderrText.append(buf, static_cast<std::size_t>(n));
    if (stderrText.size() == before && wait > 0ms) std::this_thread::sleep_for(std::min(wait, 10ms));
    return;
  }
  if (stderrMode == ServiceOptions::Stderr::Pipe && stderrFd >= 0) {
    pollfd p{stderrFd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    const ssize_t n = read(stderrFd, buf, sizeof buf);
    if (n > 0) {
      stderrText.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      CloseStderr();  // the service's end is closed
    }
    return;
  }
  if (wait > 0ms) std::this_thread::sleep_for(std::min(wait, 10ms));
}

const std::string& Service::Stderr() {
  for (std::size_t before = std::string::npos; before != stderrText.size();) {
    before = stderrText.size();
    readAvailable(0ms);
  }
  return stderrText;
}

bool Service::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (Stderr().find(needle) != std::string::npos) return true;
    const bool ended = stderrMode == ServiceOptions::Stderr::Pipe && stderrFd < 0;
    if (ended || Clock::now() >= deadline) return false;
    readAvailable(std::chrono::milliseconds(MillisecondsLeft(deadline)));
  }
}

std::vector<std::string> Service::Lines() {
  const std::string& text = Stderr();
  std::vector<std::string> lines;
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(WithoutTime(std::string_view(text).substr(start, nl - start)));
  return lines;
}

void Service::CloseStderr() {
  if (stderrFd >= 0) close(stderrFd);
  stderrFd = -1;
}

::testing::AssertionResult ExitedWithZero(const std::optional<int>& status) {
  if (!status.has_value()) return ::testing::AssertionFailure() << "the process did not end in time";
  if (*status != 0) return ::testing::AssertionFailure() << "the process ended with status " << *status;
  return ::testing::AssertionSuccess();
}

std::vector<std::string> ServerLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.find("http server") != std::string::npos || l.find("HTTP interface") != std::string::npos ||
        l.find("http: ") != std::string::npos || l == kStopLine)
      out.push_back(l);
  return out;
}

std::vector<std::string> NormalStopLines(int port) {
  return {R"(level=info msg="HTTP interface starting on :)" + std::to_string(port) + "\"", kServerStoppedLine,
          kShutdownCompleteLine, kStopLine};
}

void ExpectSameLines(std::vector<std::string> got, std::vector<std::string> want) {
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TCPClient::TCPClient(const std::string& host, int port, std::chrono::milliseconds timeout) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return;
    len = sizeof *a;
  }
  fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  int r = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t l = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
      r = err == 0 ? 0 : -1;
    }
  }
  if (r != 0) Close();
}

void TCPClient::Close() {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool TCPClient::Send(std::string_view bytes) {
  const auto deadline = Clock::now() + 5s;
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

int HoldTCPPort(int port) {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<int> ListeningTCPPorts() {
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

bool WaitForListening(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (TCPClient(host, port, 200ms).Connected()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

long ProcStatusKB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

std::string Receive(int fd, std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) break;
    const ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

bool ClosedWithin(int fd, std::chrono::milliseconds timeout, std::string* got) {
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) return false;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0 && got != nullptr) got->append(buf, static_cast<std::size_t>(n));
  }
}

std::string SendAndReceive(TCPClient& c, std::string_view request, const std::string& maskedWant,
                           std::chrono::milliseconds timeout) {
  if (!c.Connected() || !c.Send(request)) return "(not sent)";
  return MaskDates(Receive(c.Fd(), WireSize(maskedWant), timeout));
}

std::string FreshGet(const std::string& host, int port, std::chrono::milliseconds* took) {
  const auto start = Clock::now();
  TCPClient c(host, port);
  const std::string got = SendAndReceive(c, kGet, kStatus200);
  if (took != nullptr) *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return got;
}

std::string GetUntilClosed(int port, const std::string& host) {
  TCPClient c(host, port);
  if (!c.Connected() || !c.Send("GET /v1/status-bits HTTP/1.1\r\nHost: localhost\r\n" + kClose + "\r\n"))
    return "(not sent)";
  std::string got;
  if (!ClosedWithin(c.Fd(), 5s, &got)) got += "(left open)";
  return MaskDates(got);
}

std::unique_ptr<TCPClient> KeptAlive(const std::string& host, int port) {
  auto c = std::make_unique<TCPClient>(host, port);
  const std::string got = SendAndReceive(*c, kGet, kStatus200);
  if (got != kStatus200) {
    ADD_FAILURE() << "a GET on a new connection from " << host << " to port " << port << " got:\n" << got;
    return nullptr;
  }
  return c;
}

std::vector<std::unique_ptr<TCPClient>> ConnectUntilAcceptFails(Service& s, int most, std::chrono::milliseconds wait) {
  std::vector<std::unique_ptr<TCPClient>> clients;
  for (int i = 0; i < most; ++i) {
    clients.push_back(std::make_unique<TCPClient>("127.0.0.1", s.HTTPPort()));
    if (!clients.back()->Connected()) break;
    if (s.WaitForStderr("http: Accept error: ", wait)) return clients;
  }
  ADD_FAILURE() << "accepting never failed:\n" << s.Stderr();
  return {};
}

::testing::AssertionResult SendUnfinishedPost(Service& s, TCPClient& c) {
  if (!c.Connected()) return ::testing::AssertionFailure() << "not connected";
  if (!c.Send("POST /v1/status-bits HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nhello"))
    return ::testing::AssertionFailure() << "the request could not be sent";
  if (!s.WaitForStderr("Handling POST", 2s))
    return ::testing::AssertionFailure() << "the request was not handled:\n" << s.Stderr();
  return ::testing::AssertionSuccess();
}

DatagramSender::DatagramSender(const std::string& group, int port) {
  if (!InPrivateNetworkNamespace()) {
    ADD_FAILURE() << "multicast is sent only inside a private network namespace";
    return;
  }
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const unsigned char ttl = 0;
  const unsigned char loop = 1;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, group.c_str(), &to.sin_addr);
}

DatagramSender::~DatagramSender() {
  if (fd >= 0) close(fd);
}

bool DatagramSender::Send(std::string_view bytes) {
  if (fd < 0) return false;
  return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(bytes.size());
}

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) path = pattern;
}

ScratchDir::~ScratchDir() {
  if (!path.empty()) RunCommand({"/bin/rm", "-rf", path});
}

std::optional<std::string> HTTPGetBody(int port, const std::string& target) {
  TCPClient c("127.0.0.1", port, std::chrono::seconds(2));
  if (!c.Connected() || !c.Send("GET " + target + " HTTP/1.0\r\nHost: localhost\r\n\r\n")) return std::nullopt;
  std::string got;
  if (!ClosedWithin(c.Fd(), std::chrono::seconds(10), &got) || got.size() < 13 || got.compare(8, 5, " 200 ") != 0) {
    return std::nullopt;
  }
  const std::size_t body = got.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  return got.substr(body + 4);
}

std::string URLEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace morvane::testing
