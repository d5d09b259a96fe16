#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvane::tcms {

// An IPv4 UDP endpoint. Without a host it stands for "any address" and is written
// as ":port".
struct UDPAddr {
  bool hasHost = false;
  in_addr host{};  // network byte order, as the socket calls take it
  std::uint16_t port = 0;

  // "192.0.2.1:12068", or ":12068" without a host.
  std::string String() const;
};

// Resolves "host:port" to an IPv4 endpoint: the host as dotted decimal or a name
// (the first IPv4 address the system resolver gives), the port as a number from 0
// to 65535 or a UDP service name. An empty host is allowed; an empty text is ":0".
// Errors read "address 239.34.0.68: missing port in address",
// "address ff02::1: no suitable address found" and the like.
std::expected<UDPAddr, Error> ResolveUDPAddr(std::string_view address);

// Whether `a` is an IPv4 group address (224.0.0.0/4).
inline bool IsMulticast(in_addr a) { return (ntohl(a.s_addr) & 0xF0000000u) == 0xE0000000u; }

}  // namespace morvane::tcms
