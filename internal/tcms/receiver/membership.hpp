#pragma once

#include <netinet/in.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvane::tcms {

// The group membership the receiver asks for: the group, the interface it is joined
// on and the senders it takes. Kept by the receive task so that it can make the
// membership again after the kernel has dropped it (its interface was deleted).
struct Membership {
  in_addr group{};
  // The interface: by name (found again by name, whatever its index now), by one of
  // its IPv4 addresses, or neither: the one the routing table gives for the group.
  std::string interfaceName;
  in_addr interfaceAddress{};  // INADDR_ANY: not chosen by address
  // Source-specific membership for these senders; empty: any sender.
  std::vector<in_addr> sources;
};

// Fills the interface of `m` from MORVANE_STATUS_BITS_UDP_INTERFACE's value: empty
// leaves the choice to the system, a dotted IPv4 address must be held by an
// interface, anything else must name one. Errors read
// "interface 'eth9': no such network interface" and
// "interface '10.9.9.9': no local interface holds this address".
std::expected<void, Error> SetInterface(Membership& m, std::string_view value);

// Fills the senders of `m` from MORVANE_STATUS_BITS_UDP_SOURCE's value: empty for
// any sender, else unicast IPv4 addresses in dotted decimal separated by commas (a
// repeated one counts once). Errors name the value and the first bad item:
// "source '10.0.0.1,x': 'x' is not a unicast IPv4 address".
std::expected<void, Error> SetSources(Membership& m, std::string_view value);

// Joins `m` on the socket `fd`: once for any sender, or once per sender. Returns 0,
// or the errno of the call that failed (ENODEV when a named interface is missing).
int Join(int fd, const Membership& m);

// The index of the interface that `m` chooses now: the one of that name, or the one
// that holds that address (a link made again has a new index). 0 when `m` leaves the
// choice to the system, or when no interface fits now.
unsigned InterfaceIndex(const Membership& m);

// Whether the socket `fd` holds `m` on the interface that `m` means now.
enum class MembershipState {
  InPlace,
  Lost,         // the interface is there but the socket is not joined on it
  NoInterface,  // there is no such interface now (deleted, or no route for the group)
};
MembershipState CheckMembership(int fd, const Membership& m);

}  // namespace morvane::tcms
