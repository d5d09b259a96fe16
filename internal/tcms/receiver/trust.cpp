/*
 * Decides which datagrams the receive task takes and reports the ones it refuses. Trust applies
 * one rule in two places: as a packet filter in the kernel, and as a check on a datagram already
 * received. Both rest on the interface index from the last lookup, which is built into the filter
 * as a constant, so a changed index takes effect in the kernel only after another Attach.
 * RefusalReport adds refusals up per reason and writes a line as soon as the interval allows,
 * either on the next refusal or on a Flush.
 */
#include "internal/tcms/receiver/trust.hpp"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "internal/tcms/receiver/udpaddr.hpp"
#include "log/log.hpp"

namespace morvane::tcms {
namespace {

sock_filter statement(std::uint16_t code, std::uint32_t k) { return {code, 0, 0, k}; }
sock_filter jumpIfEqual(std::uint32_t k, std::uint8_t ifTrue, std::uint8_t ifFalse) {
  return {BPF_JMP | BPF_JEQ | BPF_K, ifTrue, ifFalse, k};
}

// A socket filter returns how many bytes of the datagram to keep: 0 discards it, the largest value
// keeps it whole.
constexpr std::uint32_t kDrop = 0;
constexpr std::uint32_t kKeepAll = std::numeric_limits<std::uint32_t>::max();
// Loads relative to the IPv4 header reach behind the UDP header, where a UDP
// socket's filter starts; the sender's address is at byte 12 of that header.
constexpr std::uint32_t kSourceAddress = static_cast<std::uint32_t>(SKF_NET_OFF + 12);
// The kernel offers such metadata at negative offsets; the cast keeps their bit pattern in the
// unsigned operand.
constexpr std::uint32_t kArrivingInterface = static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_IFINDEX);

std::string endpointText(const sockaddr_in& from) {
  UDPAddr a;
  a.hasHost = true;
  a.host = from.sin_addr;
  a.port = ntohs(from.sin_port);
  return a.String();
}

}  // namespace

Trust::Trust(const Membership& m) : sources(m.sources) {
  where.interfaceName = m.interfaceName;
  where.interfaceAddress = m.interfaceAddress;
  index = InterfaceIndex(where);
}

bool Trust::Refresh() {
  if (!ChecksInterface()) return false;
  const unsigned now = InterfaceIndex(where);
  // The old index is compared as the new one is stored: 3 to 0 returns true, and a further lookup
  // that gives 0 returns false.
  return std::exchange(index, now) != now;
}

int Trust::Attach(int fd) const {
  if (!Active()) return 0;
  // Each jump skips at most 255 instructions; the kernel allows far fewer senders
  // in one membership (net.ipv4.igmp_max_msf, 10).
  if (sources.size() > 255) return EINVAL;
  std::vector<sock_filter> program;
  if (ChecksInterface()) {
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, kArrivingInterface));
    // While the interface is away (index 0) nothing matches: nothing is taken.
    program.push_back(jumpIfEqual(index, 1, 0));
    // Reached only on a mismatch, since a match skips one instruction.
    program.push_back(statement(BPF_RET | BPF_K, kDrop));
  }
  if (ChecksSender()) {
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, kSourceAddress));
    const std::size_t n = sources.size();
    // With three senders the jumps are 3, 2 and 1 long, each ending just behind the drop. The
    // filter loads words in host byte order, hence the ntohl on the stored addresses.
    for (std::size_t i = 0; i < n; ++i) {
      // A match jumps over the other senders and the drop.
      program.push_back(jumpIfEqual(ntohl(sources[i].s_addr), static_cast<std::uint8_t>(n - i), 0));
    }
    program.push_back(statement(BPF_RET | BPF_K, kDrop));
  }
  program.push_back(statement(BPF_RET | BPF_K, kKeepAll));
  const sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  // The kernel copies the program during the call, so the local vector may go afterwards.
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) == 0 ? 0 : errno;
}

Refusal Trust::Check(in_addr sender, int ifindex) const {
  if (ChecksSender() &&
      std::none_of(sources.begin(), sources.end(), [&](in_addr s) { return s.s_addr == sender.s_addr; })) {
    return Refusal::Sender;
  }
  // Index 0 needs its own test: an unknown arriving interface is also 0 and would otherwise match
  // an interface that is away.
  if (ChecksInterface() && (index == 0 || ifindex != static_cast<int>(index))) return Refusal::Interface;
  return Refusal::None;
}

void RefusalReport::Refused(Refusal why, const sockaddr_in& from, Clock::time_point now) { add(why, 1, &from, now); }

void RefusalReport::RefusedInKernel(Refusal why, std::uint64_t n, Clock::time_point now) {
  if (n != 0) add(why, n, nullptr, now);
}

void RefusalReport::add(Refusal why, std::uint64_t n, const sockaddr_in* from, Clock::time_point now) {
  if (why == Refusal::None) return;
  if (counters != nullptr) counters->Refused(why == Refusal::Sender ? metrics::RefusalReason::Sender
                                                                     : metrics::RefusalReason::Interface, n);
  // Sender is 1 and Interface 2, giving slots 0 and 1; None would give -1, so it has to return
  // before this.
  Reason& r = pending[static_cast<int>(why) - 1];
  r.count += n;
  // A kernel count has no sender and leaves the last one seen in place for the next line.
  if (from != nullptr) r.lastFrom = endpointText(*from);
  flush(why, now);
}

void RefusalReport::Flush(Clock::time_point now) {
  flush(Refusal::Sender, now);
  flush(Refusal::Interface, now);
}

void RefusalReport::flush(Refusal why, Clock::time_point now) {
  Reason& r = pending[static_cast<int>(why) - 1];
  // The first refusal is written at once, because `logged` is still false. After a line at second
  // 0, one refused at second 1 waits, and a flush at second 60 writes it.
  if (r.count == 0 || (r.logged && now - r.lastLine < kInterval)) return;
  std::string message = "refused " + std::to_string(r.count) + (r.count == 1 ? " datagram " : " datagrams ") +
                        (why == Refusal::Sender ? "from senders not on the list" : "that came in on another interface") +
                        " in the last minute";
  if (!r.lastFrom.empty()) message += "; last from " + r.lastFrom;
  log::Print(log::Level::Warning, message);
  r.count = 0;
  r.lastFrom.clear();
  r.logged = true;
  r.lastLine = now;
}

}  // namespace morvane::tcms
