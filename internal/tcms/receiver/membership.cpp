#include "internal/tcms/receiver/membership.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/text.hpp"
#include "internal/tcms/receiver/udpaddr.hpp"

namespace morvane::tcms {
namespace {

bool parseIPv4(std::string_view text, in_addr& out) {
  char buf[INET_ADDRSTRLEN];
  if (text.size() >= sizeof buf) return false;
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  return inet_pton(AF_INET, buf, &out) == 1;
}

// Neither "any" (0.0.0.0), nor a group, nor the limited broadcast: a host can send
// from it.
bool isUnicast(in_addr a) {
  const std::uint32_t host = ntohl(a.s_addr);
  return host != 0 && !IsMulticast(a) && host != 0xFFFFFFFFu;
}

// The name of an interface that holds `address`, from the kernel's list of IPv4
// addresses (SIOCGIFCONF): unlike getifaddrs, which asks over netlink, this works
// under the unit's RestrictAddressFamilies. Empty when none does; the errno of a
// failed listing.
std::expected<std::string, int> interfaceHolding(in_addr address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  // The list fits when the kernel leaves room to spare; else try again, larger.
  std::vector<ifreq> entries(32);
  ifconf list{};
  for (;;) {
    list.ifc_len = static_cast<int>(entries.size() * sizeof(ifreq));
    list.ifc_req = entries.data();
    if (ioctl(fd, SIOCGIFCONF, &list) != 0) {
      const int err = errno;
      close(fd);
      return std::unexpected(err);
    }
    if (static_cast<std::size_t>(list.ifc_len) < entries.size() * sizeof(ifreq)) break;
    entries.resize(entries.size() * 2);
  }
  close(fd);
  const std::size_t count = static_cast<std::size_t>(list.ifc_len) / sizeof(ifreq);
  const auto end = entries.begin() + static_cast<std::ptrdiff_t>(count);
  const auto found = std::find_if(entries.begin(), end, [&](const ifreq& e) {
    return reinterpret_cast<const sockaddr_in*>(&e.ifr_addr)->sin_addr.s_addr == address.s_addr;
  });
  if (found == end) return std::string();
  // An address label ("eth0:1") names its interface before the colon.
  std::string name(found->ifr_name, strnlen(found->ifr_name, sizeof found->ifr_name));
  return name.substr(0, name.find(':'));
}

std::string quoted(std::string_view text) {
  std::string out = "'";
  out += text;
  out += "'";
  return out;
}

// The index of the named interface now; 0 when there is none.
unsigned indexOf(const std::string& name) { return if_nametoindex(name.c_str()); }

sockaddr_storage socketAddress(in_addr a) {
  sockaddr_storage storage{};
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  in->sin_family = AF_INET;
  in->sin_addr = a;
  return storage;
}

}  // namespace

std::expected<void, Error> SetInterface(Membership& m, std::string_view value) {
  m.interfaceName.clear();
  m.interfaceAddress.s_addr = htonl(INADDR_ANY);
  if (value.empty()) return {};
  in_addr address{};
  if (parseIPv4(value, address)) {
    const auto held = interfaceHolding(address);
    if (!held) {
      return std::unexpected(Error("interface " + quoted(value) + ": ioctl: " + text::SystemErrorText(held.error())));
    }
    if (held->empty()) {
      return std::unexpected(Error("interface " + quoted(value) + ": no local interface holds this address"));
    }
    m.interfaceAddress = address;
    return {};
  }
  m.interfaceName = std::string(value);
  if (indexOf(m.interfaceName) == 0) {
    m.interfaceName.clear();
    return std::unexpected(Error("interface " + quoted(value) + ": no such network interface"));
  }
  return {};
}

std::expected<void, Error> SetSources(Membership& m, std::string_view value) {
  m.sources.clear();
  if (value.empty()) return {};
  std::string_view rest = value;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    in_addr source{};
    if (!parseIPv4(item, source) || !isUnicast(source)) {
      m.sources.clear();
      return std::unexpected(
          Error("source " + quoted(value) + ": " + quoted(item) + " is not a unicast IPv4 address"));
    }
    // The kernel refuses a sender that the membership already holds.
    if (std::none_of(m.sources.begin(), m.sources.end(), [&](in_addr s) { return s.s_addr == source.s_addr; })) {
      m.sources.push_back(source);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {};
}

int Join(int fd, const Membership& m) {
  unsigned index = 0;
  if (!m.interfaceName.empty()) {
    // Index 0 would mean "the system's choice": a missing interface is no interface.
    index = indexOf(m.interfaceName);
    if (index == 0) return ENODEV;
  }
  if (m.sources.empty() && index == 0) {
    // The plain form where no index is needed: qemu-user for arm64 misreads the
    // index form's size and joins on no device.
    ip_mreq join{};
    join.imr_multiaddr = m.group;
    join.imr_interface = m.interfaceAddress;
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0 ? 0 : errno;
  }
  if (m.sources.empty()) {
    ip_mreqn join{};
    join.imr_multiaddr = m.group;
    join.imr_address = m.interfaceAddress;
    join.imr_ifindex = static_cast<int>(index);
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0 ? 0 : errno;
  }
  for (const in_addr source : m.sources) {
    int done;
    // The address form takes no interface index, the index form no interface address.
    if (index != 0) {
      group_source_req join{};
      join.gsr_interface = index;
      join.gsr_group = socketAddress(m.group);
      join.gsr_source = socketAddress(source);
      done = setsockopt(fd, IPPROTO_IP, MCAST_JOIN_SOURCE_GROUP, &join, sizeof join);
    } else {
      ip_mreq_source join{};
      join.imr_multiaddr = m.group;
      join.imr_interface = m.interfaceAddress;
      join.imr_sourceaddr = source;
      done = setsockopt(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &join, sizeof join);
    }
    if (done != 0) return errno;
  }
  return 0;
}

unsigned InterfaceIndex(const Membership& m) {
  if (!m.interfaceName.empty()) return indexOf(m.interfaceName);
  if (m.interfaceAddress.s_addr == htonl(INADDR_ANY)) return 0;
  const auto held = interfaceHolding(m.interfaceAddress);
  return held && !held->empty() ? indexOf(*held) : 0;
}

// Asks the kernel for the socket's source filter of the group on the interface that
// a join would pick now: it has one only while the socket is joined there. Nothing is
// sent and nothing changes.
MembershipState CheckMembership(int fd, const Membership& m) {
  int got;
  if (!m.interfaceName.empty()) {
    const unsigned index = indexOf(m.interfaceName);
    if (index == 0) return MembershipState::NoInterface;
    group_filter filter{};
    filter.gf_interface = index;
    filter.gf_group = socketAddress(m.group);
    socklen_t len = sizeof filter;
    got = getsockopt(fd, IPPROTO_IP, MCAST_MSFILTER, &filter, &len);
  } else {
    // The kernel finds the interface by this address, or by the group's route.
    ip_msfilter filter{};
    filter.imsf_multiaddr = m.group;
    filter.imsf_interface = m.interfaceAddress;
    socklen_t len = sizeof filter;
    got = getsockopt(fd, IPPROTO_IP, IP_MSFILTER, &filter, &len);
  }
  if (got == 0) return MembershipState::InPlace;
  return errno == EADDRNOTAVAIL ? MembershipState::Lost : MembershipState::NoInterface;
}

}  // namespace morvane::tcms
