#pragma once

// Real links for end-to-end tests: other hosts as network namespaces made inside the
// test's private one (tests/netns-run), joined to it by veth pairs with link-local
// addresses. Nothing leaves the test's namespace: its only way out is loopback.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace morvane::testing {

// A host of the test's own: a child process in a network namespace of its own, made
// inside the test's. Killed by the destructor, which takes its namespace with it.
class PeerHost {
 public:
  PeerHost();
  PeerHost(const PeerHost&) = delete;
  PeerHost& operator=(const PeerHost&) = delete;
  ~PeerHost();

  bool Running() const { return pid > 0; }
  pid_t Pid() const { return pid; }
  // A UDP socket in the host's namespace, bound to `source` (any port) when given,
  // multicast TTL 1; -1 on failure. The caller closes it.
  int UDPSocket(const std::string& source = "") const;

 private:
  pid_t pid = -1;
};

// One veth pair: `local` in the test's namespace, `remote` in `peer`'s, both up, with
// their link-local addresses (169.254.x.y, /24; the first of `remoteAddresses` is
// the peer's own, the others more of its addresses; one written with its own prefix,
// "169.254.77.2/32", keeps it) and the peer's route for all multicast through its
// end. With `groupRoute`, also the route for that group through `local` here, so that
// the system's choice for the group is this link. With `peerDefaultRoute`, the
// peer's default route is its end too, so that it can send to 255.255.255.255.
struct LinkSpec {
  std::string local;
  std::string localAddress;
  std::string remote;
  std::vector<std::string> remoteAddresses;
  std::string groupRoute = "";
  bool peerDefaultRoute = false;
};

// Makes the link (again, after DeleteLink), as a network manager would.
::testing::AssertionResult MakeLink(const PeerHost& peer, const LinkSpec& link);
// Deletes `local` and with it its peer end, their addresses and routes.
::testing::AssertionResult DeleteLink(const std::string& local);
// Runs `script` under "sh -e" in the test's namespace; its output in the failure.
::testing::AssertionResult Shell(const std::string& script);

// The interface names under which /proc/net/igmp lists `group` ("239.34.0.68").
std::vector<std::string> InterfacesJoined(const std::string& group);

// Sends 68-byte frames from a socket of a peer host to group:port every `interval`
// until destroyed; the first byte (the record's LifeB) is `lifeB`, which the test may
// change at any time. Failed sends (the link is away) are skipped.
class FrameStream {
 public:
  FrameStream(int socket, const std::string& group, int port, std::uint8_t firstLifeB,
              std::chrono::milliseconds interval = std::chrono::milliseconds(20));
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;
  ~FrameStream();

  std::atomic<std::uint8_t> lifeB;

 private:
  int fd;
  std::atomic<bool> done{false};
  std::thread thread;
};

// Sends `count` 68-byte frames whose first byte is `lifeB` from `socket` (a peer's,
// which it closes) to `to`:`port`, a few milliseconds apart; broadcast allowed.
::testing::AssertionResult SendFrames(int socket, const std::string& to, int port, std::uint8_t lifeB, int count);

// The value of one series ("name" or "name{label=\"value\"}") in the metrics
// listener's exposition on `port`; "(missing)" when it has none.
std::string MetricValue(int port, const std::string& series);

// The text by which the service's log shows a frame whose LifeB is `lifeB`.
std::string LifeBText(int lifeB);

// Why this system cannot run the tests of the membership's socket options, or empty
// when it can: qemu-user, on which the ARM builds are tested, refuses
// IP_MULTICAST_ALL and IP_MSFILTER, and for arm64 misreads the index form of a join.
std::string MulticastOptionsRefused();

}  // namespace morvane::testing
