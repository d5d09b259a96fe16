#include "internal/tcms/receiver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>

#include "internal/sync/heartbeat.hpp"
#include "log/log.hpp"

namespace morvane::tcms {
namespace {

using log::Level;

constexpr int kSocketReceiveBuffer = 2048;  // SO_RCVBUF
constexpr std::size_t kReadBufferSize = 2048;
constexpr long kReadTimeoutNanos = 1'000'000'000;

// Stands for the read time-out among errno values (which are all far smaller).
constexpr int kTimedOut = 1 << 20;

// The system's description of an error code with its first letter in lower case:
// "invalid argument", "cannot assign requested address".
std::string systemText(int err) {
  if (err == kTimedOut) return "i/o timeout";
  const char* desc = strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// "OP udp4 ADDR: CALL: cause", the shape of every socket error of the receiver.
Error socketError(std::string_view op, const std::string& addr, std::string_view call, int err) {
  std::string text(op);
  text += " udp4 ";
  text += addr;
  text += ": ";
  if (!call.empty()) {
    text += call;
    text += ": ";
  }
  text += systemText(err);
  return Error(std::move(text));
}

Error addressError(std::string_view address, std::string_view what) {
  std::string text = "address ";
  text += address;
  text += ": ";
  text += what;
  return Error(std::move(text));
}

// The socket's own endpoint, for the texts of errors that happen after the bind.
std::string localEndpoint(int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  UDPAddr addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    addr.hasHost = true;
    addr.host = local.sin_addr;
    addr.port = ntohs(local.sin_port);
  }
  return addr.String();
}

bool isMulticast(in_addr a) { return (ntohl(a.s_addr) & 0xF0000000u) == 0xE0000000u; }

int setIntOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value);
}

// Splits "host:port" with the host optionally in brackets.
std::expected<std::pair<std::string_view, std::string_view>, Error> splitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return std::unexpected(addressError(address, "missing ']' in address"));
    if (close + 1 == address.size()) return std::unexpected(addressError(address, "missing port in address"));
    if (address[close + 1] != ':') {
      return std::unexpected(addressError(
          address, address.find(':', close + 1) == std::string_view::npos ? "missing port in address"
                                                                            : "too many colons in address"));
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return std::unexpected(addressError(address, "unexpected '[' in address"));
    }
  } else {
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(addressError(address, "missing port in address"));
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return std::unexpected(addressError(address, "too many colons in address"));
    }
    if (host.find_first_of("[]") != std::string_view::npos) {
      return std::unexpected(addressError(address, "unexpected '[' or ']' in address"));
    }
  }
  if (port.find_first_of("[]") != std::string_view::npos) {
    return std::unexpected(addressError(address, "unexpected '[' or ']' in address"));
  }
  return std::pair{host, port};
}

std::expected<std::uint16_t, Error> resolvePort(std::string_view address, std::string_view port) {
  if (port.empty()) return 0;
  bool digits = true;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return std::unexpected(addressError(address, "invalid port"));
    }
    return static_cast<std::uint16_t>(value);
  }
  std::string name(port);
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(name.c_str(), "udp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return std::unexpected(Error("lookup udp/" + name + ": unknown port"));
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

std::expected<in_addr, Error> resolveHost(std::string_view hostText) {
  std::string host(hostText);
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return a;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;  // to tell "no such host" from "no IPv4 address"
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string text = "lookup " + host + ": ";
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY || rc == EAI_FAIL) {
      text += "no such host";
    } else if (rc == EAI_SYSTEM) {
      text += systemText(errno);
    } else {
      std::string desc = gai_strerror(rc);
      if (!desc.empty() && desc[0] >= 'A' && desc[0] <= 'Z') desc[0] = static_cast<char>(desc[0] - 'A' + 'a');
      text += desc;
    }
    return std::unexpected(Error(std::move(text)));
  }
  for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      a = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
      freeaddrinfo(list);
      return a;
    }
  }
  freeaddrinfo(list);
  return std::unexpected(addressError(host, "no suitable address found"));
}

// Opens the UDP socket and joins the group; on any failure the socket is closed.
std::expected<int, Error> listenMulticastUDP(const UDPAddr& addr) {
  const std::string text = addr.String();
  if (!addr.hasHost) return std::unexpected(Error("listen udp4 " + text + ": missing address"));

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(socketError("listen", text, "socket", errno));
  auto fail = [&](std::string_view call) {
    int err = errno;
    close(fd);
    return std::unexpected(socketError("listen", text, call, err));
  };

  if (setIntOption(fd, SOL_SOCKET, SO_BROADCAST, 1) != 0) return fail("setsockopt");

  sockaddr_in bindTo{};
  bindTo.sin_family = AF_INET;
  bindTo.sin_port = htons(addr.port);
  if (isMulticast(addr.host)) {
    // The wildcard, not the group: the socket takes the port's datagrams whichever
    // interface the system joins on, and others may share the port.
    if (setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0) return fail("setsockopt");
    bindTo.sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    bindTo.sin_addr = addr.host;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&bindTo), sizeof bindTo) != 0) return fail("bind");

  if (setIntOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 0) != 0) return fail("setsockopt");

  ip_mreq join{};
  join.imr_multiaddr = addr.host;
  join.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) return fail("setsockopt");

  return fd;
}

// Makes every read of `fd` wait in the kernel for at most one second: blocking mode
// with a receive time-out. One system call per frame, where polling a non-blocking
// socket would take three whenever the queue runs empty between frames.
bool useReceiveTimeout(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  timeval timeout{kReadTimeoutNanos / 1'000'000'000, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0) return true;
  fcntl(fd, F_SETFL, flags);
  return false;
}

// Reads one datagram, waiting at most one second. Returns the byte count, or the
// negated errno (-kTimedOut for the time-out).
ssize_t readDatagram(int fd, bool kernelTimeout, std::uint8_t* buf, std::size_t size) {
  if (kernelTimeout) {
    ssize_t n = recv(fd, buf, size, 0);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -kTimedOut : -errno;
  }

  // Fallback for a socket that stayed non-blocking: poll up to the deadline.
  timespec deadline{};
  bool haveDeadline = false;
  // Bounded by the deadline: every pass either returns or waits out part of it.
  for (;;) {
    ssize_t n = recv(fd, buf, size, 0);
    if (n >= 0) return n;
    int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) return -err;

    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!haveDeadline) {
      deadline = now;
      deadline.tv_sec += kReadTimeoutNanos / 1'000'000'000;
      haveDeadline = true;
    }
    long long left = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1'000'000'000LL +
                     (deadline.tv_nsec - now.tv_nsec);
    if (left <= 0) return -kTimedOut;
    timespec wait{static_cast<time_t>(left / 1'000'000'000LL), static_cast<long>(left % 1'000'000'000LL)};
    pollfd pfd{fd, POLLIN, 0};
    int rc = ppoll(&pfd, 1, &wait, nullptr);
    if (rc == 0) return -kTimedOut;
    if (rc < 0 && errno != EINTR) return -errno;
  }
}

// The receive task: reads, decodes, logs and stores frames until `stop` is
// cancelled, then closes the socket. Releasing `wg` is its very last act.
void receive(Store& store, int conn, const sync::StopContext& stop, sync::WaitGroup& wg) {
  struct Release {
    sync::WaitGroup& wg;
    ~Release() { wg.Done(); }
  } release{wg};

  // All zero before every read: after a datagram only the bytes it wrote are cleared.
  alignas(64) std::uint8_t buf[kReadBufferSize] = {};
  char text[kMaxFormattedSize];
  const bool kernelTimeout = useReceiveTimeout(conn);

  while (!stop.Cancelled()) {
    sync::receiveHeartbeat.Beat();
    ssize_t n = readDatagram(conn, kernelTimeout, buf, sizeof buf);
    if (n < 0) {
      if constexpr (log::Enabled(Level::Debug)) {
        log::WithError(Level::Debug, "failed to read udp frame",
                       socketError("read", localEndpoint(conn), "", static_cast<int>(-n)));
      }
      continue;
    }

    auto record = UnpackSensorbusStsM(std::span<const std::uint8_t>(buf, sizeof buf));
    std::memset(buf, 0, static_cast<std::size_t>(n));
    if (!record) {
      log::WithError(Level::Error, "failed to unpack data to sensorbus struct", record.error());
      continue;
    }
    std::size_t len = FormatSensorbusStsM(*record, text);
    log::Printf(Level::Info, "Received SensorbusStsM packet: %+v", std::string_view(text, len));
    store.Set(*record);
  }

  log::Print(Level::Info, "closing udp receiver and connection");
  close(conn);
}

}  // namespace

std::string UDPAddr::String() const {
  std::string text;
  if (hasHost) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &host, buf, sizeof buf);
    text = buf;
  }
  text += ':';
  char digits[8];
  auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  text.append(digits, end);
  return text;
}

std::expected<UDPAddr, Error> ResolveUDPAddr(std::string_view address) {
  UDPAddr addr;
  if (address.empty()) return addr;
  auto parts = splitHostPort(address);
  if (!parts) return std::unexpected(parts.error());
  auto [host, port] = *parts;
  auto portNumber = resolvePort(address, port);
  if (!portNumber) return std::unexpected(portNumber.error());
  addr.port = *portNumber;
  if (host.empty()) return addr;
  auto hostAddress = resolveHost(host);
  if (!hostAddress) return std::unexpected(hostAddress.error());
  addr.hasHost = true;
  addr.host = *hostAddress;
  return addr;
}

Receiver::Receiver(Store& s, int c) : store(s), conn(c) {}

Receiver::~Receiver() {
  if (conn >= 0) close(conn);
}

void Receiver::Start(sync::StopContext& stop, sync::WaitGroup& wg) {
  wg.Add(1);
  Store& s = store;
  int c = conn;
  conn = -1;  // the task owns the socket from here on
  sync::StartThread([&s, c, &stop, &wg] {
    pthread_setname_np(pthread_self(), "udp-receiver");
    receive(s, c, stop, wg);
  }).detach();
}

std::expected<std::unique_ptr<Receiver>, Error> NewReceiver(std::string_view address, Store& store) {
  auto addr = ResolveUDPAddr(address);
  if (!addr) return std::unexpected(addr.error());

  log::Printf(Level::Info, "Listening for TCMS packets on %s", addr->String());

  auto conn = listenMulticastUDP(*addr);
  if (!conn) return std::unexpected(conn.error());

  if (setIntOption(*conn, SOL_SOCKET, SO_RCVBUF, kSocketReceiveBuffer) != 0) {
    int err = errno;
    Error e = socketError("set", localEndpoint(*conn), "setsockopt", err);
    close(*conn);
    return std::unexpected(std::move(e));
  }
  return std::make_unique<Receiver>(store, *conn);
}

}  // namespace morvane::tcms
