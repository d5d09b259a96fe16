#pragma once

// The listening socket and the settings of accepted connections: dual-stack where
// the system allows, address reuse, the system's largest backlog; no-delay and
// keep-alive probes on every connection; the retry rule for failed accepts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace morvane::server {

// The listen backlog: the first number in `path` (the kernel's somaxconn), or 128
// where that cannot be read or is 0.
int ListenBacklog(const char* path = "/proc/sys/net/core/somaxconn");

struct ListeningSocket {
  int fd = -1;            // non-blocking, close-on-exec, listening
  bool v6 = false;        // an IPv6 socket (dual-stack for the wildcard address)
  std::string localAddr;  // "[::]:9090", "0.0.0.0:9090"
  int port = 0;           // the port bound: the one the system chose when asked for 0
};

// Opens a listening TCP socket on host:port. The host is a numeric IPv4 or IPv6
// address (in brackets or not), or empty for every local address.
// Errors read "listen tcp :9090: bind: address already in use" or
// "listen tcp: address 65536: invalid port".
std::expected<ListeningSocket, Error> ListenTCP(std::string_view host, std::int64_t port);

// Accept failures that pass by themselves (descriptors or memory running short, a
// connection that went away in the queue, network trouble on the way in).
bool IsTemporaryAcceptError(int errnum);

// The wait before the next accept after failures in a row: kFirstAcceptDelay after the
// first, doubled after each further one, at most kLongestAcceptDelay.
inline constexpr std::chrono::milliseconds kFirstAcceptDelay{5};
inline constexpr std::chrono::milliseconds kLongestAcceptDelay{1000};
// `previous` is 0 after a success.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous);

// A wait as diagnostics show it: "5ms", "640ms", "1s".
std::string FormatDelay(std::chrono::milliseconds d);

// Quiet time on an accepted connection before its first keep-alive probe, and the
// time between probes.
inline constexpr std::chrono::seconds kKeepAliveIdle{15};

// TCP no-delay, and keep-alive probes (kKeepAliveIdle).
void ConfigureAccepted(int fd);

// "ip:port", the IPv6 address in brackets; IPv4 clients of a dual-stack socket are
// shown with their IPv4 address.
std::string PeerAddress(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace morvane::server
