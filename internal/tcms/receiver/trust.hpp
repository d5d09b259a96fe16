#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/tcms/receiver/counters.hpp"
#include "internal/tcms/receiver/membership.hpp"

namespace morvane::tcms {

// Why a datagram to the port was not taken.
enum class Refusal : std::uint8_t { None, Sender, Interface };

// Which datagrams the receiver takes: with a sender list, only those from a listed
// sender; with an interface, only those that came in on it. This holds whatever the
// datagram's destination (the group, this host's address, a broadcast address): the
// membership's source filter covers the group only, and the interface setting alone
// only says where the group is joined. With neither setting every datagram is taken.
// Not thread-safe: the receive task's own.
class Trust {
 public:
  explicit Trust(const Membership& m);

  bool ChecksSender() const { return !sources.empty(); }
  bool ChecksInterface() const { return !where.interfaceName.empty() || where.interfaceAddress.s_addr != INADDR_ANY; }
  bool Active() const { return ChecksSender() || ChecksInterface(); }

  // Looks the interface up again (by name, or by the address it holds); true when
  // its index changed, after which the socket filter must be attached again.
  bool Refresh();

  // Attaches to `fd` a socket filter that drops in the kernel, before they take room
  // in the receive queue, the datagrams that Check would refuse. Replaces an earlier
  // one. Returns 0, or the errno of the refusal.
  int Attach(int fd) const;

  // The check after the receive: `ifindex` is the arriving interface's (IP_PKTINFO),
  // 0 when unknown, which a check of the interface refuses. A datagram that fails
  // both checks is refused for its sender.
  Refusal Check(in_addr sender, int ifindex) const;

 private:
  std::vector<in_addr> sources;
  Membership where;    // its interface part only
  unsigned index = 0;  // the interface's index when last looked up; 0: none now
};

// Counts the refused datagrams and reports them: the counters (when given) at once,
// the log at most one warning line per reason per minute, with the count since the
// last line and the last sender seen. Not thread-safe: the receive task's own.
class RefusalReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kInterval = std::chrono::minutes(1);

  explicit RefusalReport(metrics::ReceiverCounters* counters) : counters(counters) {}

  // A datagram that the check after the receive refused.
  void Refused(Refusal why, const sockaddr_in& from, Clock::time_point now);
  // `n` datagrams that the socket filter refused: the kernel counts them, but not
  // their senders nor which check refused them.
  void RefusedInKernel(Refusal why, std::uint64_t n, Clock::time_point now);
  // Whether a count waits for its line; cheap, for the frame path.
  bool Pending() const { return pending[0].count != 0 || pending[1].count != 0; }
  // Writes the lines that are due.
  void Flush(Clock::time_point now);

 private:
  struct Reason {
    std::uint64_t count = 0;
    std::string lastFrom;  // empty: no sender seen since the last line
    bool logged = false;
    Clock::time_point lastLine{};
  };
  void add(Refusal why, std::uint64_t n, const sockaddr_in* from, Clock::time_point now);
  void flush(Refusal why, Clock::time_point now);

  metrics::ReceiverCounters* const counters;
  Reason pending[2];  // by Refusal - 1
};

}  // namespace morvane::tcms
