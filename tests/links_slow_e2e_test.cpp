// The link to the sender deleted and made again 25 times in a row, more often than
// the kernel lets one socket hold memberships (net.ipv4.igmp_max_memberships, 20):
// the frames come back every time, by the system's choice of interface and by name.
// About two seconds per round: the service checks its membership after two quiet
// seconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/links.hpp"
#include "tests/support/support.hpp"

namespace morvane::testing {
namespace {

constexpr int kRounds = 25;
constexpr int kFirstLifeB = 100;

const std::string kWarningLine =
    std::string(R"(level=warning msg="multicast membership of )") + kGroup + R"( was lost; joined again")";

// The value of an unlabelled series in the metrics listener's exposition.
std::string metric(int port, const std::string& name) {
  TCPClient c("127.0.0.1", port);
  if (!c.Send("GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")) return "(not sent)";
  std::string got;
  ClosedWithin(c.Fd(), 5s, &got);
  const std::size_t at = got.find("\n" + name + " ");
  if (at == std::string::npos) return "(missing)";
  const std::size_t value = at + name.size() + 2;
  return got.substr(value, got.find('\n', value) - value);
}

// The end of the service's log, for failures: the whole of it runs to megabytes.
std::string lastOf(const std::string& log) { return log.size() <= 4000 ? log : log.substr(log.size() - 4000); }

void relinkRounds(const std::string& interface) {
  PeerHost peer;
  ASSERT_TRUE(peer.Running());
  // Multicast has no route but the link's: while the link is away, the group has no
  // interface, as on a computer whose only route for it is that link.
  ASSERT_TRUE(Shell("ip route flush exact 224.0.0.0/4"));
  // By name, the group needs no route at all.
  const LinkSpec link{"veth0", "169.254.1.1", "veth1", {"169.254.1.2"}, interface.empty() ? kGroup : ""};
  ASSERT_TRUE(MakeLink(peer, link));

  const int metricsPort = FreeTCPPort();
  Service s({.env = {"MORVANE_STATUS_BITS_UDP_INTERFACE=" + interface,
                     "MORVANE_METRICS_PORT=" + std::to_string(metricsPort)}});
  ASSERT_TRUE(s.Started());
  FrameStream stream(peer.UDPSocket(), kGroup, s.UDPPort(), kFirstLifeB, 50ms);
  ASSERT_TRUE(s.WaitForStderr(LifeBText(kFirstLifeB))) << s.Stderr();

  std::vector<double> took;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(DeleteLink("veth0"));
    ASSERT_TRUE(MakeLink(peer, link));
    const auto made = Clock::now();
    stream.lifeB = static_cast<std::uint8_t>(kFirstLifeB + round);
    ASSERT_TRUE(s.WaitForStderr(LifeBText(kFirstLifeB + round), 10s)) << lastOf(s.Stderr());
    took.push_back(std::chrono::duration<double>(Clock::now() - made).count());
  }

  const auto lines = s.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kWarningLine), kRounds);
  EXPECT_EQ(metric(metricsPort, "morvane_multicast_memberships_restored_total"), std::to_string(kRounds));
  EXPECT_EQ(InterfacesJoined(kGroup), std::vector<std::string>{"veth0"});
  EXPECT_TRUE(ExitedWithZero(s.Stop())) << s.Stderr();
  EXPECT_TRUE(DeleteLink("veth0"));

  std::sort(took.begin(), took.end());
  std::printf("frames back after a relink (%zu rounds): min %.2f s, median %.2f s, max %.2f s\n", took.size(),
              took.front(), took[took.size() / 2], took.back());
}

TEST(Relink, TheSystemsChoiceComesBack) { relinkRounds(""); }

TEST(Relink, ANamedInterfaceIsFoundAgain) { relinkRounds("veth0"); }

}  // namespace
}  // namespace morvane::testing
