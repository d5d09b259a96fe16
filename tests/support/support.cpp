#include "tests/support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace morvane::testing {
namespace {

bool fillAddress(const std::string& host, int port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return false;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return false;
    len = sizeof *a;
  }
  return true;
}

int freePort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

std::string BinaryPath(std::string_view name) {
#ifdef MORVANE_BIN_DIR
  std::string dir = MORVANE_BIN_DIR;
#else
  std::string dir = ".";
#endif
  if (const char* env = std::getenv("MORVANE_BIN_DIR")) dir = env;
  return dir + "/" + std::string(name);
}

bool InPrivateNetworkNamespace() {
  const char* flag = std::getenv("MORVANE_NETNS");
  if (flag == nullptr || std::string_view(flag) != "1") return false;
  // Only loopback may exist in here.
  std::ifstream dev("/proc/net/dev");
  std::string line;
  int interfaces = 0;
  while (std::getline(dev, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") return false;
    ++interfaces;
  }
  return interfaces == 1;
}

Process::Process(const std::string& path, ProcessOptions options) {
  // Environment for the child, built before fork.
  std::vector<std::string> env;
  if (!options.clearEnv)
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& kv : options.env) {
    auto eq = kv.find('=');
    std::string name = kv.substr(0, eq == std::string::npos ? kv.size() : eq);
    std::erase_if(env, [&](const std::string& have) {
      return have.compare(0, name.size(), name) == 0 && have.size() > name.size() &&
             have[name.size()] == '=';
    });
    if (eq != std::string::npos) env.push_back(kv);
  }
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{path};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int readFd = -1;
  int childFd = -1;
  if (options.stderrMode == ProcessOptions::Stderr::Pipe) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    readFd = p[0];
    childFd = p[1];
  } else if (options.stderrMode == ProcessOptions::Stderr::Pty) {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    readFd = master;
    childFd = slave;
  }

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Signals start unblocked and at their defaults, as from a shell.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    if (options.stderrMode == ProcessOptions::Stderr::Closed) {
      close(2);
    } else {
      if (options.stderrMode == ProcessOptions::Stderr::Pty) setsid();
      dup2(childFd, 2);
    }
    if (devnull > 2) close(devnull);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (childFd >= 0) close(childFd);
  stderrFd_ = readFd;
  if (stderrFd_ < 0) eof_ = true;
}

Process::~Process() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (stderrFd_ >= 0) close(stderrFd_);
}

void Process::Signal(int sig) {
  if (!status_) kill(pid_, sig);
}

void Process::readAvailable(std::chrono::milliseconds timeout) {
  if (eof_) {
    if (timeout.count() > 0) std::this_thread::sleep_for(std::min(timeout, 10ms));
    return;
  }
  pollfd p{stderrFd_, POLLIN, 0};
  int r = poll(&p, 1, static_cast<int>(timeout.count()));
  if (r <= 0) return;
  char buf[65536];
  ssize_t n = read(stderrFd_, buf, sizeof buf);
  if (n > 0) {
    stderr_.append(buf, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    eof_ = true;  // EIO on a pty once the child has gone
  }
}

std::string Process::Stderr() {
  readAvailable(0ms);
  while (!eof_) {
    std::size_t before = stderr_.size();
    readAvailable(0ms);
    if (stderr_.size() == before) break;
  }
  return stderr_;
}

bool Process::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (stderr_.find(needle) != std::string::npos) return true;
    if (eof_ || Clock::now() >= deadline) return false;
    readAvailable(std::chrono::milliseconds(MillisecondsLeft(deadline)));
  }
}

std::vector<std::string> Process::StderrLines() {
  Stderr();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    auto nl = stderr_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string line = stderr_.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();  // pty line ends
    lines.push_back(std::move(line));
    start = nl + 1;
  }
  return lines;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = Clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Keep draining stderr so a chatty child never blocks on a full pipe.
    readAvailable(5ms);
  }
}

std::optional<int> Process::Terminate(std::chrono::milliseconds timeout, std::chrono::milliseconds* took) {
  const auto start = Clock::now();
  Signal(SIGTERM);
  auto status = Wait(timeout);
  if (took != nullptr) *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return status;
}

std::string Process::StderrUntilEof(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!eof_ && Clock::now() < deadline) readAvailable(std::chrono::milliseconds(MillisecondsLeft(deadline)));
  return stderr_;
}

NotifySocket::NotifySocket() {
  static std::atomic<int> serial{0};
  name_ = "@morvane-test-notify-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name_.data() + 1, name_.size() - 1);  // abstract: leading NUL
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) close(fd_);
}

std::string NotifySocket::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (fd_ < 0 || poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
  char buf[256];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}

int FreeTCPPort() { return freePort(SOCK_STREAM); }
int FreeUDPPort() { return freePort(SOCK_DGRAM); }

TCPClient::TCPClient(const std::string& host, int port, std::chrono::milliseconds timeout) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!fillAddress(host, port, ss, len)) return;
  fd_ = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;
  int r = connect(fd_, reinterpret_cast<sockaddr*>(&ss), len);
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t l = sizeof err;
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &l);
      r = err == 0 ? 0 : -1;
    }
  }
  if (r != 0) {
    close(fd_);
    fd_ = -1;
  }
}

TCPClient::~TCPClient() { Close(); }

void TCPClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool TCPClient::Send(std::string_view bytes) {
  auto deadline = Clock::now() + 5s;
  while (!bytes.empty()) {
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::string TCPClient::ReadAll(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string out = std::move(pending_);
  pending_.clear();
  char buf[65536];
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) break;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// Length of the first complete response in `data`, or 0 when it is not complete yet.
std::size_t completeResponseLength(const std::string& data, bool headRequest) {
  auto headEnd = data.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  std::size_t bodyStart = headEnd + 4;
  Response r = ParseResponse(data.substr(0, bodyStart));
  if (headRequest || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200))
    return bodyStart;
  if (auto cl = r.Field("Content-Length")) {
    std::size_t n = std::stoul(*cl);
    return data.size() >= bodyStart + n ? bodyStart + n : 0;
  }
  if (auto te = r.Field("Transfer-Encoding"); te && *te == "chunked") {
    std::size_t pos = bodyStart;
    while (true) {
      auto lineEnd = data.find("\r\n", pos);
      if (lineEnd == std::string::npos) return 0;
      std::size_t size = std::stoul(data.substr(pos, lineEnd - pos), nullptr, 16);
      pos = lineEnd + 2;
      if (size == 0) {
        auto end = data.find("\r\n", pos);  // no trailers are sent
        return end == std::string::npos ? 0 : end + 2;
      }
      if (data.size() < pos + size + 2) return 0;
      pos += size + 2;
    }
  }
  return std::string::npos;  // delimited by close
}

}  // namespace

std::string TCPClient::ReadResponse(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  char buf[65536];
  while (true) {
    std::size_t n = completeResponseLength(pending_, false);
    if (n != 0 && n != std::string::npos) {
      std::string out = pending_.substr(0, n);
      pending_.erase(0, n);
      return out;
    }
    if (fd_ < 0) return {};
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) return {};
    ssize_t got = recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) {
      if (n == std::string::npos) {  // body ended by close
        std::string out = std::move(pending_);
        pending_.clear();
        return out;
      }
      return {};
    }
    pending_.append(buf, static_cast<std::size_t>(got));
  }
}

bool TCPClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) return false;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool WaitForListening(const std::string& host, int port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    TCPClient c(host, port, 200ms);
    if (c.Connected()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string HTTPGet(int port, std::string_view target, const std::string& host) {
  TCPClient c(host, port);
  if (!c.Connected()) return {};
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (!c.Send(req)) return {};
  return c.ReadAll();
}

std::optional<std::string> Response::Field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return v;
  }
  return std::nullopt;
}

Response ParseResponse(const std::string& raw) {
  Response r;
  auto headEnd = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, headEnd);
  r.body = headEnd == std::string::npos ? std::string() : raw.substr(headEnd + 4);
  std::size_t pos = head.find("\r\n");
  r.statusLine = head.substr(0, pos);
  if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
  while (pos != std::string::npos) {
    std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.fields.emplace_back(line.substr(0, colon), value);
  }
  return r;
}

::testing::AssertionResult ExitedWithZero(const std::optional<int>& status) {
  if (!status.has_value()) return ::testing::AssertionFailure() << "the process did not end in time";
  if (*status != 0) return ::testing::AssertionFailure() << "the process ended with status " << *status;
  return ::testing::AssertionSuccess();
}

DatagramSender::DatagramSender(const std::string& group, int port) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  unsigned char ttl = 0;
  unsigned char loop = 1;
  setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  to_.sin_family = AF_INET;
  to_.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, group.c_str(), &to_.sin_addr);
}

DatagramSender::~DatagramSender() {
  if (fd_ >= 0) close(fd_);
}

bool DatagramSender::Send(std::string_view bytes) {
  if (fd_ < 0) return false;
  return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) ==
         static_cast<ssize_t>(bytes.size());
}

bool SendDatagram(const std::string& group, int port, std::string_view bytes) {
  return DatagramSender(group, port).Send(bytes);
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

namespace {
constexpr std::string_view kDateShape = "Aaa, 99 Aaa 9999 99:99:99 GMT";
}  // namespace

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

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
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

std::unique_ptr<TCPClient> KeptAlive(const std::string& host, int port) {
  auto c = std::make_unique<TCPClient>(host, port);
  const std::string got = SendAndReceive(*c, kGet, kStatus200);
  if (got != kStatus200) {
    ADD_FAILURE() << "a GET on a new connection from " << host << " to port " << port << " got:\n" << got;
    return nullptr;
  }
  return c;
}

std::string WithoutTime(std::string_view line) {
  if (!line.starts_with("time=\"")) return std::string(line);
  auto end = line.find('"', 6);
  if (end == std::string_view::npos) return std::string(line);
  line.remove_prefix(end + 1);
  if (line.starts_with(' ')) line.remove_prefix(1);
  return std::string(line);
}

std::vector<std::string> WithoutTimes(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const std::string& l : lines) out.push_back(WithoutTime(l));
  return out;
}

}  // namespace morvane::testing
