#include "server/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/text.hpp"

namespace morvane::server {
namespace {

std::string endpointText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return std::string("[") + ip + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
}

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool dualStack = false;  // the IPv6 wildcard, with IPv4 mapped onto it
};

std::expected<Target, Error> listenTarget(std::string_view host, std::uint16_t port,
                                          const std::string& addrText) {
  Target t;
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&t.addr);
  auto* in = reinterpret_cast<sockaddr_in*>(&t.addr);
  if (h.empty()) {
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(port);
    t.len = sizeof(sockaddr_in6);
    t.dualStack = true;
    return t;
  }
  if (inet_pton(AF_INET, h.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    t.len = sizeof(sockaddr_in);
    return t;
  }
  if (inet_pton(AF_INET6, h.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    t.len = sizeof(sockaddr_in6);
    return t;
  }
  // The service listens on every address; tests give a numeric one. Names are not
  // looked up.
  return std::unexpected(Error("listen tcp " + addrText + ": address " + h + ": not a numeric IP address"));
}

// One attempt on one address family. `fallback` is set when the failure means this
// family is unusable here (so IPv4 alone should be tried).
std::expected<ListeningSocket, Error> listenOn(const Target& t, const std::string& addrText,
                                               bool& fallback) {
  auto fail = [&](const char* op, int fd, int err) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(Error("listen tcp " + addrText + ": " + op + ": " + text::SystemErrorText(err)));
  };
  const int family = t.addr.ss_family;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    fallback = t.dualStack && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT);
    return fail("socket", -1, errno);
  }
  if (t.dualStack) {
    const int off = 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      fallback = true;
      return fail("setsockopt", fd, errno);
    }
  }
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return fail("setsockopt", fd, errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len) != 0) {
    fallback = t.dualStack && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT);
    return fail("bind", fd, errno);
  }
  if (::listen(fd, ListenBacklog()) != 0) return fail("listen", fd, errno);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return fail("getsockname", fd, errno);
  const std::uint16_t boundPort = family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                                                     : reinterpret_cast<const sockaddr_in*>(&local)->sin_port;
  return ListeningSocket{fd, family == AF_INET6, endpointText(reinterpret_cast<sockaddr*>(&local)), ntohs(boundPort)};
}

}  // namespace

int ListenBacklog(const char* path) {
  // Read with plain calls: a file stream would link the whole locale machinery into
  // the program and touch it at start, for one number.
  constexpr int kFallback = 128;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kFallback;
  char buf[64];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return kFallback;
  buf[n] = '\0';
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(buf, &end, 10);
  if (end == buf || value <= 0) return kFallback;
  return value > 0x7fffffff ? 0x7fffffff : static_cast<int>(value);
}

std::expected<ListeningSocket, Error> ListenTCP(std::string_view host, std::int64_t port) {
  const std::string addrText = std::string(host) + ":" + std::to_string(port);
  if (port < 0 || port > 65535) {
    const std::string shown = host.empty() ? std::to_string(port) : addrText;
    return std::unexpected(Error("listen tcp: address " + shown + ": invalid port"));
  }
  auto target = listenTarget(host, static_cast<std::uint16_t>(port), addrText);
  if (!target) return std::unexpected(target.error());
  bool fallback = false;
  auto result = listenOn(*target, addrText, fallback);
  if (result || !fallback) return result;
  // No IPv6 here: every IPv4 address instead.
  Target v4;
  auto* in = reinterpret_cast<sockaddr_in*>(&v4.addr);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_ANY);
  in->sin_port = htons(static_cast<std::uint16_t>(port));
  v4.len = sizeof(sockaddr_in);
  return listenOn(v4, addrText, fallback);
}

bool IsTemporaryAcceptError(int errnum) {
  switch (errnum) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous) {
  if (previous <= std::chrono::milliseconds(0)) return kFirstAcceptDelay;
  return std::min(previous * 2, kLongestAcceptDelay);
}

std::string FormatDelay(std::chrono::milliseconds d) {
  const long long ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000);
  if (long long frac = ms % 1000; frac != 0) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%03lld", frac);
    std::string f(digits);
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "s";
}

void ConfigureAccepted(int fd) {
  // Failures are ignored: a connection that cannot take these options still works.
  const int on = 1;
  const int seconds = static_cast<int>(kKeepAliveIdle.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

std::string PeerAddress(const boost::asio::ip::tcp::endpoint& ep) {
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  std::string text;
  if (address.is_v6()) text += '[';
  text += address.to_string();
  if (address.is_v6()) text += ']';
  text += ':';
  text += std::to_string(ep.port());
  return text;
}

}  // namespace morvane::server
