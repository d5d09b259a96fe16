/*
 * Turns "host:port" text into an IPv4 address and port, and back into text. ResolveUDPAddr splits
 * the text, then resolves the port and after it the host, so a bad port is reported without a host
 * lookup. The first step that fails ends the work, and its error is passed on as it is. An absent
 * host is valid here and leaves `hasHost` false.
 */
#include "internal/tcms/receiver/udpaddr.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "base/number.hpp"
#include "base/text.hpp"

namespace morvane::tcms {
namespace {

Error addressError(std::string_view address, std::string_view what) {
  std::string text = "address ";
  text += address;
  text += ": ";
  text += what;
  return Error(std::move(text));
}

// Splits "host:port" with the host optionally in brackets.
std::expected<std::pair<std::string_view, std::string_view>, Error> splitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return std::unexpected(addressError(address, "missing ']' in address"));
    // Must come before the next test, which reads the character behind the bracket.
    if (close + 1 == address.size()) return std::unexpected(addressError(address, "missing port in address"));
    // "[::1]5" is reported as a missing port, "[::1]5:6" as too many colons.
    if (address[close + 1] != ':') {
      return std::unexpected(addressError(
          address, address.find(':', close + 1) == std::string_view::npos ? "missing port in address"
                                                                            : "too many colons in address"));
    }
    // In "[ff02::1]:12068" the bracket closes at 8, so the host is the 7 characters from 1 and the
    // port starts at 10.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    // The host ends at the first ']', so only a '[' can be found here.
    if (host.find_first_of("[]") != std::string_view::npos) {
      return std::unexpected(addressError(address, "unexpected '[' in address"));
    }
  } else {
    // Splitting at the last colon leaves any other in the host, so a bare "::1:80" is refused
    // below; an IPv6 host needs brackets.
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
  // Both parts are views into `address` and last only as long as its text; either may be empty.
  return std::pair{host, port};
}

std::expected<std::uint16_t, Error> resolvePort(std::string_view address, std::string_view port) {
  if (port.empty()) return 0;
  // Digits make a number, which must fit; anything else is a service name.
  if (port.find_first_not_of("0123456789") == std::string_view::npos) {
    const auto number = text::ParseDecimal<std::uint16_t>(port);
    if (!number) return std::unexpected(addressError(address, "invalid port"));
    return *number;
  }
  // The lookup needs a terminated string, which a view does not promise.
  std::string name(port);
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  // An unknown service can also come back as 0 with no entry, so both results are tested. The
  // entry's strings lie in `buf`.
  if (getservbyname_r(name.c_str(), "udp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return std::unexpected(Error("lookup udp/" + name + ": unknown port"));
  }
  // `s_port` is an int that holds the port in network byte order.
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

std::expected<in_addr, Error> resolveHost(std::string_view hostText) {
  std::string host(hostText);
  in_addr a{};
  // A dotted IPv4 address is done here, without asking the resolver.
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return a;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;  // to tell "no such host" from "no IPv4 address"
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string message = "lookup " + host + ": ";
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY || rc == EAI_FAIL) {
      message += "no such host";
    } else if (rc == EAI_SYSTEM) {
      message += text::SystemErrorText(errno);
    } else {
      message += text::LowerFirst(gai_strerror(rc));
    }
    return std::unexpected(Error(std::move(message)));
  }
  // The first IPv4 entry in the resolver's order wins. It is copied out before the list is freed,
  // which has to happen on both ways out.
  for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      a = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
      freeaddrinfo(list);
      return a;
    }
  }
  freeaddrinfo(list);
  // Names the host alone: "[ff02::1]:12068" fails with "address ff02::1: ...".
  return std::unexpected(addressError(host, "no suitable address found"));
}

}  // namespace

std::string UDPAddr::String() const {
  return text::EndpointText(hasHost ? std::optional(host) : std::nullopt, port);
}

std::expected<UDPAddr, Error> ResolveUDPAddr(std::string_view address) {
  UDPAddr addr;
  // Empty text means no host and port 0; the split would refuse it for its missing port.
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

}  // namespace morvane::tcms
