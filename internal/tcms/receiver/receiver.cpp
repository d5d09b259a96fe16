#include "internal/tcms/receiver/receiver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "log/log.hpp"

namespace morvane::tcms {
namespace {

using log::Level;

constexpr int kSocketReceiveBuffer = 2048;  // SO_RCVBUF
constexpr std::size_t kReadBufferSize = 2048;
constexpr timeval kReadTimeval{kReadTimeout.count(), 0};
// Read time-outs in a row, one second each, after which the membership is checked.
// While frames come it is never checked: no system call, no IGMP report.
constexpr int kQuietReadsBeforeCheck = 2;

// "OP udp4 ADDR: CALL: cause", the shape of every socket error of the receiver; the
// call is left out where there is none to name.
Error socketError(std::string_view op, const std::string& addr, std::string_view call, std::string_view cause) {
  std::string text(op);
  text += " udp4 ";
  text += addr;
  text += ": ";
  if (!call.empty()) {
    text += call;
    text += ": ";
  }
  text += cause;
  return Error(std::move(text));
}

// The socket's own endpoint, for the texts of errors that happen after the bind.
std::string localEndpoint(const UDPConn& conn) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  UDPAddr addr;
  if (getsockname(conn.Fd(), reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    addr.hasHost = true;
    addr.host = local.sin_addr;
    addr.port = ntohs(local.sin_port);
  }
  return addr.String();
}

// An error of setting up the bound socket, from errno.
Error setError(const UDPConn& conn, std::string_view call) {
  const int err = errno;
  return socketError("set", localEndpoint(conn), call, text::SystemErrorText(err));
}

int setIntOption(const UDPConn& conn, int level, int name, int value) {
  return setsockopt(conn.Fd(), level, name, &value, sizeof value);
}

// Opens the UDP socket and joins the group; on failure the socket is closed.
std::expected<UDPConn, Error> listenMulticastUDP(const UDPAddr& addr, const Membership& membership, const Trust& trust) {
  const std::string text = addr.String();
  if (!addr.hasHost) return std::unexpected(Error("listen udp4 " + text + ": missing address"));

  UDPConn conn(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  auto fail = [&](std::string_view call, int err = errno) {
    return std::unexpected(socketError("listen", text, call, text::SystemErrorText(err)));
  };
  if (conn.Fd() < 0) return fail("socket");

  if (setIntOption(conn, SOL_SOCKET, SO_BROADCAST, 1) != 0) return fail("setsockopt");

  if (trust.Active()) {
    // Before the bind, so that no datagram queues unchecked. The arriving interface
    // comes with every datagram, for the check after the receive.
    if (setIntOption(conn, IPPROTO_IP, IP_PKTINFO, 1) != 0) return fail("setsockopt");
    // The filter keeps foreign datagrams out of the queue, which holds only a few
    // frames: a flood would push the TCMS's own out. A system that refuses it still
    // has the check after the receive.
    if (const int err = trust.Attach(conn.Fd()); err != 0) {
      log::WithError(Level::Warning, "socket filter refused; senders and interface are checked after the receive only",
                     Error("setsockopt: " + text::SystemErrorText(err)));
    }
  }

  sockaddr_in bindTo{};
  bindTo.sin_family = AF_INET;
  bindTo.sin_port = htons(addr.port);
  if (IsMulticast(addr.host)) {
    // The wildcard, not the group: the socket takes the port's datagrams whichever
    // interface the system joins on, and others may share the port.
    if (setIntOption(conn, SOL_SOCKET, SO_REUSEADDR, 1) != 0) return fail("setsockopt");
    // Without this Linux hands a socket bound to the wildcard the datagrams of every
    // group that any socket of the computer joined on the port: a second feed on the
    // same port would pass for ours. Unicast datagrams to the port still come. Set
    // before the bind, so that no other group's datagram queues in between.
    // qemu-user, on which the ARM builds are tested, does not know the option and
    // refuses it as unknown: there the socket works as it would without it.
    if (setIntOption(conn, IPPROTO_IP, IP_MULTICAST_ALL, 0) != 0 && errno != ENOPROTOOPT) return fail("setsockopt");
    bindTo.sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    bindTo.sin_addr = addr.host;
  }
  if (bind(conn.Fd(), reinterpret_cast<const sockaddr*>(&bindTo), sizeof bindTo) != 0) return fail("bind");

  if (setIntOption(conn, IPPROTO_IP, IP_MULTICAST_LOOP, 0) != 0) return fail("setsockopt");

  if (const int err = Join(conn.Fd(), membership); err != 0) return fail("setsockopt", err);

  return conn;
}

// The joined socket, its receive buffer set and its reads limited to a second.
std::expected<UDPConn, Error> openConn(const UDPAddr& addr, const Membership& membership, const Trust& trust) {
  auto conn = listenMulticastUDP(addr, membership, trust);
  if (!conn) return std::unexpected(conn.error());
  if (setIntOption(*conn, SOL_SOCKET, SO_RCVBUF, kSocketReceiveBuffer) != 0) {
    return std::unexpected(setError(*conn, "setsockopt"));
  }
  if (auto timeout = SetReadTimeout(*conn); !timeout) return std::unexpected(timeout.error());
  return conn;
}

// Makes the membership again when the kernel has dropped it, which it does when the
// interface is deleted (a plain down and up keeps it). A new socket rather than a
// second join on this one: the memberships of vanished interfaces stay with a socket
// and count against net.ipv4.igmp_max_memberships (20), so that after some twenty
// losses a join on the old socket would fail; closing it drops them. Datagrams still
// queued on the old socket are lost, but none came for seconds.
// Returns whether the socket was replaced.
bool keepMembership(UDPConn& conn, const Rejoin& rejoin, const Trust& trust, metrics::ReceiverCounters* counters) {
  if (CheckMembership(conn.Fd(), rejoin.membership) != MembershipState::Lost) return false;
  auto fresh = openConn(rejoin.addr, rejoin.membership, trust);
  if (!fresh) {
    log::WithError(Level::Debug, "failed to join udp multicast group again", fresh.error());
    return false;
  }
  conn = std::move(*fresh);
  char group[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &rejoin.membership.group, group, sizeof group);
  log::Printf(Level::Warning, "multicast membership of %s was lost; joined again", std::string_view(group));
  if (counters != nullptr) counters->MembershipRestored();
  return true;
}

// The datagrams that the kernel dropped on the socket so far: those its filter
// refused, and any that found the queue full.
std::uint32_t kernelDrops(const UDPConn& conn) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (getsockopt(conn.Fd(), SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len <= SK_MEMINFO_DROPS * sizeof info[0]) {
    return 0;
  }
  return info[SK_MEMINFO_DROPS];
}

// One datagram with its sender and arriving interface, for the check after the
// receive. -1 as recv would.
ssize_t receiveFrom(const UDPConn& conn, std::uint8_t* buf, std::size_t size, sockaddr_in& from, int& ifindex) {
  iovec iov{buf, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(conn.Fd(), &msg, 0);
  ifindex = 0;
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      ifindex = info.ipi_ifindex;
    }
  }
  return n;
}

// What the socket filter refused since the last look, reported under the reason
// that the settings make likeliest: the kernel does not say which check it was.
void reportKernelDrops(const UDPConn& conn, std::uint32_t& seen, const Trust& trust, RefusalReport& report,
                       RefusalReport::Clock::time_point now) {
  const std::uint32_t drops = kernelDrops(conn);
  const std::uint32_t fresh = drops - seen;  // the kernel's count wraps as unsigned
  seen = drops;
  report.RefusedInKernel(trust.ChecksSender() ? Refusal::Sender : Refusal::Interface, fresh, now);
}

// The receive task: reads, decodes, logs and stores frames until `stop` is
// cancelled, then closes the socket. Releasing `wg` is its very last act.
void receive(Store& store, UDPConn&& taken, const std::optional<Rejoin>& rejoin, metrics::ReceiverCounters* counters,
             sync::Heartbeat& heartbeat, const sync::StopContext& stop, sync::WaitGroup& wg) {
  // Ends in reverse order: the socket is closed first, the wait group released last.
  struct Release {
    sync::WaitGroup& wg;
    ~Release() { wg.Done(); }
  } release{wg};
  UDPConn conn = std::move(taken);
  const std::string local = localEndpoint(conn);
  int quietReads = 0;
  Trust trust(rejoin ? rejoin->membership : Membership{});
  RefusalReport refusals(counters);
  std::uint32_t dropsSeen = 0;  // the socket's kernel drops already reported
  using Clock = RefusalReport::Clock;
  Clock::time_point dropsRead{};

  // All zero before every read: after a datagram only the bytes it wrote are cleared.
  alignas(64) std::uint8_t buf[kReadBufferSize] = {};
  char text[kMaxFormattedSize];

  // Each pass starts with a read that returns within a second, by its time-out.
  while (!stop.Cancelled()) {
    heartbeat.Beat();
    sockaddr_in from{};
    int ifindex = 0;
    // With neither setting nothing is checked, and the sender is not asked for.
    const ssize_t n = trust.Active() ? receiveFrom(conn, buf, sizeof buf, from, ifindex)
                                     : recv(conn.Fd(), buf, sizeof buf, 0);
    if (n < 0) {
      const int err = errno;
      const bool timedOut = err == EAGAIN || err == EWOULDBLOCK;
      if (counters != nullptr && !timedOut) counters->ReadFailed();
      log::WithError(Level::Debug, "failed to read udp frame",
                     socketError("read", local, "", timedOut ? "i/o timeout" : text::SystemErrorText(err)));
      if (trust.Active()) {
        const auto now = Clock::now();
        reportKernelDrops(conn, dropsSeen, trust, refusals, now);
        dropsRead = now;
        refusals.Flush(now);
      }
      if (rejoin && timedOut && ++quietReads == kQuietReadsBeforeCheck) {
        quietReads = 0;
        // A link made again has a new index: the filter follows it, on the new
        // socket or on this one.
        const bool moved = trust.Refresh();
        if (keepMembership(conn, *rejoin, trust, counters)) {
          dropsSeen = 0;
        } else if (moved) {
          if (const int e = trust.Attach(conn.Fd()); e != 0) {
            log::WithError(Level::Debug, "failed to attach socket filter again",
                           Error("setsockopt: " + text::SystemErrorText(e)));
          }
        }
      }
      continue;
    }

    if (trust.Active()) {
      const Refusal why = trust.Check(from.sin_addr, ifindex);
      const auto now = Clock::now();
      // The filter's count is looked at once a second at most while datagrams come.
      if (now - dropsRead >= std::chrono::seconds(1)) {
        reportKernelDrops(conn, dropsSeen, trust, refusals, now);
        dropsRead = now;
      }
      if (why != Refusal::None) {
        std::memset(buf, 0, static_cast<std::size_t>(n));
        refusals.Refused(why, from, now);
        continue;
      }
      if (refusals.Pending()) refusals.Flush(now);
    }
    quietReads = 0;

    // A datagram cut to the buffer still counts as longer than a frame.
    if (counters != nullptr) counters->FrameRead(static_cast<std::size_t>(n) <=> kFrameSize);

    // The whole buffer is decoded: it always holds a frame, so the decoding never fails.
    static_assert(kReadBufferSize >= kFrameSize);
    const SensorbusStsM record = *UnpackSensorbusStsM(buf);
    std::memset(buf, 0, static_cast<std::size_t>(n));
    const std::size_t len = FormatSensorbusStsM(record, text);
    log::Printf(Level::Info, "Received SensorbusStsM packet: %+v", std::string_view(text, len));
    store.Set(record);
  }

  log::Print(Level::Info, "closing udp receiver and connection");
}

}  // namespace

UDPConn::UDPConn(UDPConn&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

UDPConn& UDPConn::operator=(UDPConn&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) close(fd);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

UDPConn::~UDPConn() {
  if (fd >= 0) close(fd);  // a failure to close changes nothing for the service
}

std::expected<void, Error> SetReadTimeout(const UDPConn& conn) {
  const int flags = fcntl(conn.Fd(), F_GETFL);
  if (flags < 0 || fcntl(conn.Fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(setError(conn, "fcntl"));
  }
  if (setsockopt(conn.Fd(), SOL_SOCKET, SO_RCVTIMEO, &kReadTimeval, sizeof kReadTimeval) != 0) {
    return std::unexpected(setError(conn, "setsockopt"));
  }
  return {};
}

Receiver::Receiver(Store& target, UDPConn joined, metrics::ReceiverCounters* frameCounters,
                   std::optional<Rejoin> joinAgain)
    : store(target), conn(std::move(joined)), counters(frameCounters), rejoin(std::move(joinAgain)) {}

void Receiver::Start(sync::StopContext& stop, sync::WaitGroup& wg) {
  wg.Add(1);
  sync::StartThread([&store = store, conn = std::move(conn), rejoin = std::move(rejoin), counters = counters,
                     heartbeat = heartbeat, &stop, &wg]() mutable {
    pthread_setname_np(pthread_self(), "udp-receiver");
    receive(store, std::move(conn), rejoin, counters, *heartbeat, stop, wg);
  }).detach();
}

std::expected<std::unique_ptr<Receiver>, Error> NewReceiver(std::string_view address, Store& store,
                                                          metrics::ReceiverCounters* counters,
                                                          const MembershipSettings& settings) {
  auto addr = ResolveUDPAddr(address);
  if (!addr) return std::unexpected(addr.error());
  Rejoin rejoin{.addr = *addr, .membership = {}};
  rejoin.membership.group = addr->host;
  if (auto chosen = SetInterface(rejoin.membership, settings.interface); !chosen) {
    return std::unexpected(chosen.error());
  }
  if (auto senders = SetSources(rejoin.membership, settings.sources); !senders) {
    return std::unexpected(senders.error());
  }

  log::Printf(Level::Info, "Listening for TCMS packets on %s", addr->String());

  auto conn = openConn(*addr, rejoin.membership, Trust(rejoin.membership));
  if (!conn) return std::unexpected(conn.error());
  return std::make_unique<Receiver>(store, std::move(*conn), counters, std::move(rejoin));
}

}  // namespace morvane::tcms
