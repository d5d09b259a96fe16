#include "tests/support/links.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/support.hpp"

namespace morvane::testing {

PeerHost::PeerHost() {
  if (!InPrivateNetworkNamespace()) {
    ADD_FAILURE() << "peer hosts are made only inside the test's private network namespace (tests/netns-run)";
    return;
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  pid = fork();
  if (pid == 0) {
    // The child: a namespace of its own, then it only waits to be killed.
    const char ok = unshare(CLONE_NEWNET) == 0 ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1 || ok != '1') _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char got = '0';
  if (pid < 0 || read(ready[0], &got, 1) != 1 || got != '1') {
    ADD_FAILURE() << "cannot make the peer host's network namespace";
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  close(ready[0]);
  if (pid > 0 && !Shell("nsenter -t " + std::to_string(pid) + " -n ip link set lo up")) pid = -1;
}

PeerHost::~PeerHost() {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

int PeerHost::UDPSocket(const std::string& source) const {
  int fd = -1;
  // A thread of its own enters the namespace, so that the test's threads stay where
  // they are; the socket stays in the namespace it was made in.
  std::thread([&] {
    const int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    const bool entered = setns(ns, CLONE_NEWNET) == 0;
    close(ns);
    if (!entered) return;
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }).join();
  if (fd < 0) return -1;
  const int ttl = 1;
  bool ok = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
  if (ok && !source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ok = inet_pton(AF_INET, source.c_str(), &from.sin_addr) == 1 &&
         bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

::testing::AssertionResult Shell(const std::string& script) {
  CommandRun run = RunCommand({"/bin/sh", "-ec", script});
  if (run.status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << run.status << " from\n" << script << "\n" << run.err << run.out;
}

::testing::AssertionResult MakeLink(const PeerHost& peer, const LinkSpec& link) {
  const std::string inPeer = "nsenter -t " + std::to_string(peer.Pid()) + " -n ";
  std::string script = "ip link add " + link.local + " type veth peer name " + link.remote + " netns " +
                       std::to_string(peer.Pid()) + "\n" + "ip addr add " + link.localAddress + "/24 dev " +
                       link.local + "\n" + "ip link set " + link.local + " up\n";
  for (const std::string& a : link.remoteAddresses) {
    const std::string prefixed = a.find('/') == std::string::npos ? a + "/24" : a;
    script += inPeer + "ip addr add " + prefixed + " dev " + link.remote + "\n";
  }
  script += inPeer + "ip link set " + link.remote + " up\n";
  script += inPeer + "ip route add 224.0.0.0/4 dev " + link.remote + "\n";
  if (link.peerDefaultRoute) script += inPeer + "ip route add default dev " + link.remote + "\n";
  if (!link.groupRoute.empty()) script += "ip route add " + link.groupRoute + "/32 dev " + link.local + "\n";
  return Shell(script);
}

::testing::AssertionResult DeleteLink(const std::string& local) { return Shell("ip link del " + local); }

std::vector<std::string> InterfacesJoined(const std::string& group) {
  in_addr a{};
  inet_pton(AF_INET, group.c_str(), &a);
  char hex[9];
  // /proc/net/igmp writes the address as one host-order word of the network-order bytes.
  std::snprintf(hex, sizeof hex, "%08X", a.s_addr);
  std::ifstream igmp("/proc/net/igmp");
  std::vector<std::string> out;
  std::string line;
  std::string device;
  while (std::getline(igmp, line)) {
    if (line.empty()) continue;
    if (line[0] != '\t') {
      // "3\tveth0     :     1      V3"
      std::istringstream fields(line);
      std::string index;
      fields >> index >> device;
      continue;
    }
    std::istringstream fields(line);
    std::string address;
    fields >> address;
    if (address == hex) out.push_back(device);
  }
  return out;
}

FrameStream::FrameStream(int socket, const std::string& group, int port, std::uint8_t firstLifeB,
                         std::chrono::milliseconds interval)
    : lifeB(firstLifeB), fd(socket) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, group.c_str(), &to.sin_addr);
  thread = std::thread([this, to, interval] {
    std::array<std::uint8_t, 68> frame{};
    while (!done.load()) {
      frame[0] = lifeB.load();
      sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(interval);
    }
  });
}

FrameStream::~FrameStream() {
  done.store(true);
  thread.join();
  if (fd >= 0) close(fd);
}

::testing::AssertionResult SendFrames(int socket, const std::string& to, int port, std::uint8_t lifeB, int count) {
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{socket};
  const int on = 1;
  if (socket < 0 || setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return ::testing::AssertionFailure() << "no socket to send to " << to;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, to.c_str(), &address.sin_addr) != 1) return ::testing::AssertionFailure() << "bad " << to;
  std::array<std::uint8_t, 68> frame{};
  frame[0] = lifeB;
  for (int i = 0; i < count; ++i) {
    if (sendto(socket, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
        static_cast<ssize_t>(frame.size())) {
      return ::testing::AssertionFailure() << "send to " << to << ": " << std::strerror(errno);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ::testing::AssertionSuccess();
}

std::string MetricValue(int port, const std::string& series) {
  TCPClient c("127.0.0.1", port);
  if (!c.Send("GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")) return "(not sent)";
  std::string got;
  ClosedWithin(c.Fd(), std::chrono::seconds(5), &got);
  const std::size_t at = got.find("\n" + series + " ");
  if (at == std::string::npos) return "(missing)";
  const std::size_t value = at + series.size() + 2;
  return got.substr(value, got.find('\n', value) - value);
}

std::string LifeBText(int lifeB) { return "packet: &{LifeB:" + std::to_string(lifeB) + " "; }

std::string MulticastOptionsRefused() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no UDP socket: " + std::string(std::strerror(errno));
  std::string refused;
  const int zero = 0;
  ip_mreqn join{};
  inet_pton(AF_INET, "239.34.0.99", &join.imr_multiaddr);
  join.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
  ip_msfilter filter{};
  filter.imsf_multiaddr = join.imr_multiaddr;
  inet_pton(AF_INET, "127.0.0.1", &filter.imsf_interface);
  socklen_t length = sizeof filter;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) != 0) {
    refused = "IP_MULTICAST_ALL";
  } else if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
    refused = "IP_ADD_MEMBERSHIP by interface index";
  } else if (getsockopt(fd, IPPROTO_IP, IP_MSFILTER, &filter, &length) != 0) {
    refused = "IP_MSFILTER";
  }
  const int err = errno;
  close(fd);
  if (refused.empty()) return "";
  return "this system refuses " + refused + " (" + std::strerror(err) +
         "), as qemu-user does: the test cannot run under emulation";
}

}  // namespace morvane::testing
