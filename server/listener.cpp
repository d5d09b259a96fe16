#include "server/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/file.hpp"
#include "base/text.hpp"

namespace morvane::server {
namespace {

using boost::asio::ip::tcp;

std::string endpointText(const boost::asio::ip::address& address, unsigned short port) {
  const std::string ip = address.to_string();
  return (address.is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

// One attempt on one address. `fallback` is set when the failure means that the
// IPv6 wildcard (`dualStack`) is unusable here, so IPv4 alone should be tried.
std::expected<ListeningSocket, Error> listenOn(const tcp::endpoint& at, bool dualStack, const std::string& addrText,
                                               bool& fallback) {
  auto fail = [&](const char* op, int fd, int err) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(Error("listen tcp " + addrText + ": " + op + ": " + text::SystemErrorText(err)));
  };
  const int fd = ::socket(at.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    fallback = dualStack && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT);
    return fail("socket", -1, errno);
  }
  const int on = 1;
  const int off = 0;
  if (dualStack && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    fallback = true;
    return fail("setsockopt", fd, errno);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt", fd, errno);
  if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) {
    fallback = dualStack && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT);
    return fail("bind", fd, errno);
  }
  if (::listen(fd, ListenBacklog()) != 0) return fail("listen", fd, errno);
  tcp::endpoint local;
  socklen_t len = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd, local.data(), &len) != 0) return fail("getsockname", fd, errno);
  local.resize(len);
  return ListeningSocket{fd, local.address().is_v6(), endpointText(local.address(), local.port()), local.port()};
}

}  // namespace

int ListenBacklog(const char* path) {
  constexpr int kFallback = 128;
  const auto text = file::ReadSmall(path);
  if (!text || text->empty()) return kFallback;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text->c_str(), &end, 10);
  if (end == text->c_str() || value <= 0) return kFallback;
  return value > 0x7fffffff ? 0x7fffffff : static_cast<int>(value);
}

std::expected<ListeningSocket, Error> ListenTCP(std::string_view host, std::int64_t port) {
  const std::string addrText = std::string(host) + ":" + std::to_string(port);
  if (port < 0 || port > 65535) {
    const std::string shown = host.empty() ? std::to_string(port) : addrText;
    return std::unexpected(Error("listen tcp: address " + shown + ": invalid port"));
  }
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  const auto address = h.empty() ? boost::asio::ip::address(boost::asio::ip::address_v6::any())
                                 : boost::asio::ip::make_address(h, ec);
  // The service listens on every address; tests give a numeric one. Names are not
  // looked up.
  if (ec) return std::unexpected(Error("listen tcp " + addrText + ": address " + h + ": not a numeric IP address"));
  const auto p = static_cast<unsigned short>(port);
  bool fallback = false;
  auto result = listenOn(tcp::endpoint(address, p), h.empty(), addrText, fallback);
  if (result || !fallback) return result;
  // No IPv6 here: every IPv4 address instead.
  return listenOn(tcp::endpoint(tcp::v4(), p), false, addrText, fallback);
}

bool IsTemporaryAcceptError(int errnum) {
  for (const int temporary : {EMFILE, ENFILE, ENOBUFS, ENOMEM, EAGAIN, EINTR, ECONNABORTED, ECONNRESET, ETIMEDOUT,
                              EPROTO, ENETDOWN, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, ENETUNREACH})
    if (errnum == temporary) return true;
  return false;
}

std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous) {
  if (previous <= std::chrono::milliseconds(0)) return kFirstAcceptDelay;
  return std::min(previous * 2, kLongestAcceptDelay);
}

std::string FormatDelay(std::chrono::milliseconds d) {
  const long long ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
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
  return endpointText(address, ep.port());
}

}  // namespace morvane::server
