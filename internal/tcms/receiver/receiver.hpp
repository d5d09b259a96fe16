#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "internal/tcms/receiver/counters.hpp"
#include "base/heartbeat.hpp"
#include "base/sync.hpp"
#include "internal/tcms/receiver/membership.hpp"
#include "internal/tcms/store.hpp"
#include "internal/tcms/receiver/trust.hpp"
#include "internal/tcms/receiver/udpaddr.hpp"

namespace morvane::tcms {

// A UDP socket descriptor with its one owner, which closes it when it goes.
class UDPConn {
 public:
  explicit UDPConn(int descriptor) : fd(descriptor) {}
  UDPConn(UDPConn&& other) noexcept;
  // Closes the descriptor held so far and takes `other`'s.
  UDPConn& operator=(UDPConn&& other) noexcept;
  ~UDPConn();

  int Fd() const { return fd; }

 private:
  int fd;
};

// Makes every read of `conn` wait at most one second: a blocking socket with a
// receive time-out, so that a read costs one system call even when the queue runs
// empty between frames. Errors read "set udp4 0.0.0.0:12068: setsockopt: ...".
std::expected<void, Error> SetReadTimeout(const UDPConn& conn);

// What the receive task needs to open its socket anew and join again.
struct Rejoin {
  UDPAddr addr;
  Membership membership;
};

// Joins the TCMS multicast group and runs the receive task, the store's only writer.
// Not thread-safe: the entry creates it and calls Start once; after that only the
// receive task touches the socket.
class Receiver {
 public:
  // `conn` is bound, and its reads are limited by SetReadTimeout. The task counts its
  // datagrams and failed reads in `counters` when given; they must outlive the task.
  // With `rejoin`, after two seconds without a datagram the task checks that the
  // socket still holds its membership, and when the kernel has dropped it, opens and
  // joins a new socket in its place.
  Receiver(Store& store, UDPConn conn, metrics::ReceiverCounters* counters = nullptr,
           std::optional<Rejoin> rejoin = std::nullopt);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Adds one to `wg`, starts the receive task and returns at once. Called once.
  // The task ends within about a second after `stop` is cancelled, closing the
  // socket and releasing `wg` as its last act.
  void Start(sync::StopContext& stop, sync::WaitGroup& wg);

  // Beaten by the receive task each time it comes back to its read, for the watchdog.
  // Shared with the task, which may outlive the Receiver.
  std::shared_ptr<const sync::Heartbeat> Beats() const { return heartbeat; }

 private:
  Store& store;
  UDPConn conn;  // the joined UDP socket, until Start hands it to the task
  metrics::ReceiverCounters* const counters;
  std::optional<Rejoin> rejoin;
  const std::shared_ptr<sync::Heartbeat> heartbeat = std::make_shared<sync::Heartbeat>();
};

// Where the group is joined, and for which senders: the values of
// MORVANE_STATUS_BITS_UDP_INTERFACE and MORVANE_STATUS_BITS_UDP_SOURCE as they stand
// (SetInterface, SetSources); empty for the system's interface and any sender.
struct MembershipSettings {
  std::string_view interface;
  std::string_view sources;
};

// Resolves `address` (host:port, IPv4) and the membership settings, logs the
// listening line, opens and joins the multicast socket. The error text is passed on
// unchanged. `counters`: as for Receiver.
std::expected<std::unique_ptr<Receiver>, Error> NewReceiver(std::string_view address, Store& store,
                                                          metrics::ReceiverCounters* counters = nullptr,
                                                          const MembershipSettings& settings = {});

}  // namespace morvane::tcms
