// The service on a computer with real links: the sender a host of its own behind a
// veth pair, the interface and the senders chosen by the settings, two feeds on one
// port, and the settings' bad values. Every host is a namespace inside the test's own.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/links.hpp"
#include "tests/support/support.hpp"

namespace morvane::testing {
namespace {

const std::string kInterfaceVar = "MORVANE_STATUS_BITS_UDP_INTERFACE=";
const std::string kSourceVar = "MORVANE_STATUS_BITS_UDP_SOURCE=";
const std::string kWarningLine =
    std::string(R"(level=warning msg="multicast membership of )") + kGroup + R"( was lost; joined again")";

// Long enough for a frame sent every 20 ms that would be taken to be logged.
constexpr auto kNoneTaken = 300ms;

int count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Two links, the group routed through the first: frames from each peer, and the
// setting that picks the interface, or the system's choice without it.
TEST(TwoLinks, TheSettingPicksTheInterface) {
  if (const std::string why = MulticastOptionsRefused(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* label;
    std::string interface;  // the setting's value; empty: the system's choice
    int taken;              // LifeB of the peer whose frames are taken
    int dropped;
    std::string joinedOn;
  };
  const Case cases[] = {
      {"the system's choice: the group's route", "", 1, 2, "veth0"},
      {"the second link by name", "veth2", 2, 1, "veth2"},
      {"the second link by address", "169.254.2.1", 2, 1, "veth2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PeerHost first;
    PeerHost second;
    ASSERT_TRUE(first.Running() && second.Running());
    ASSERT_TRUE(MakeLink(first, {"veth0", "169.254.1.1", "veth1", {"169.254.1.2"}, kGroup}));
    ASSERT_TRUE(MakeLink(second, {"veth2", "169.254.2.1", "veth3", {"169.254.2.2"}}));
    {
      Service s({.env = {kInterfaceVar + c.interface}});
      ASSERT_TRUE(s.Started());
      FrameStream fromFirst(first.UDPSocket(), kGroup, s.UDPPort(), 1);
      FrameStream fromSecond(second.UDPSocket(), kGroup, s.UDPPort(), 2);
      ASSERT_TRUE(s.WaitForStderr(LifeBText(c.taken))) << s.Stderr();
      std::this_thread::sleep_for(kNoneTaken);
      EXPECT_EQ(s.Stderr().find(LifeBText(c.dropped)), std::string::npos);
      EXPECT_EQ(InterfacesJoined(kGroup), std::vector<std::string>{c.joinedOn});
      EXPECT_TRUE(ExitedWithZero(s.Stop())) << s.Stderr();
    }
    ASSERT_TRUE(DeleteLink("veth0"));
    ASSERT_TRUE(DeleteLink("veth2"));
  }
}

// A sender with two addresses: only the named one's frames are taken, also after the
// link was deleted and made again (the source-specific membership comes back too).
TEST(Senders, OnlyTheNamedSourceIsTaken) {
  if (const std::string why = MulticastOptionsRefused(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* label;
    std::string interface;
  };
  const Case cases[] = {
      {"the system's interface", ""},
      {"an interface by name", "veth0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PeerHost peer;
    ASSERT_TRUE(peer.Running());
    const LinkSpec link{"veth0", "169.254.1.1", "veth1", {"169.254.1.2", "169.254.1.3"}, kGroup};
    ASSERT_TRUE(MakeLink(peer, link));
    {
      Service s({.env = {kInterfaceVar + c.interface, kSourceVar + "192.0.2.9,169.254.1.2"}});
      ASSERT_TRUE(s.Started());
      FrameStream named(peer.UDPSocket("169.254.1.2"), kGroup, s.UDPPort(), 2);
      FrameStream other(peer.UDPSocket("169.254.1.3"), kGroup, s.UDPPort(), 3);
      ASSERT_TRUE(s.WaitForStderr(LifeBText(2))) << s.Stderr();
      std::this_thread::sleep_for(kNoneTaken);
      EXPECT_EQ(s.Stderr().find(LifeBText(3)), std::string::npos);

      ASSERT_TRUE(DeleteLink("veth0"));
      ASSERT_TRUE(MakeLink(peer, link));
      named.lifeB = 4;
      other.lifeB = 5;
      ASSERT_TRUE(s.WaitForStderr(LifeBText(4), 10s)) << s.Stderr();
      std::this_thread::sleep_for(kNoneTaken);
      EXPECT_EQ(s.Stderr().find(LifeBText(5)), std::string::npos);
      EXPECT_EQ(count(s.Lines(), kWarningLine), 1) << s.Stderr();
      EXPECT_TRUE(ExitedWithZero(s.Stop())) << s.Stderr();
    }
    ASSERT_TRUE(DeleteLink("veth0"));
  }
}

// Two services on one port, one per group: each takes only its own group's frames,
// although both sockets are bound to the wildcard address.
TEST(SharedPort, TwoFeedsDoNotMix) {
  if (const std::string why = MulticastOptionsRefused(); !why.empty()) GTEST_SKIP() << why;
  const int port = FreeUDPPort();
  const std::string tail = ":" + std::to_string(port);
  Service first({.env = {"MORVANE_STATUS_BITS_UDP_ADDRESS=239.34.0.68" + tail}});
  Service second({.env = {"MORVANE_STATUS_BITS_UDP_ADDRESS=239.34.0.69" + tail}});
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(second.Started());
  DatagramSender toFirst("239.34.0.68", port);
  DatagramSender toSecond("239.34.0.69", port);
  ASSERT_TRUE(toFirst.Send(std::string(1, '\x44') + std::string(67, '\0')));
  ASSERT_TRUE(toSecond.Send(std::string(1, '\x45') + std::string(67, '\0')));
  ASSERT_TRUE(first.WaitForStderr(LifeBText(0x44))) << first.Stderr();
  ASSERT_TRUE(second.WaitForStderr(LifeBText(0x45))) << second.Stderr();
  std::this_thread::sleep_for(kNoneTaken);
  EXPECT_EQ(first.Stderr().find(LifeBText(0x45)), std::string::npos) << first.Stderr();
  EXPECT_EQ(second.Stderr().find(LifeBText(0x44)), std::string::npos) << second.Stderr();
  EXPECT_NE(GetUntilClosed(first.HTTPPort()).find("{\"life_b\":68,"), std::string::npos);
  EXPECT_NE(GetUntilClosed(second.HTTPPort()).find("{\"life_b\":69,"), std::string::npos);
}

// The wildcard bind takes unicast datagrams to the port too, as it always did.
TEST(SharedPort, UnicastToThePortIsTaken) {
  Service s;
  ASSERT_TRUE(s.Started());
  DatagramSender unicast("127.0.0.1", s.UDPPort());
  ASSERT_TRUE(unicast.Send(std::string(1, '\x07') + std::string(67, '\0')));
  EXPECT_TRUE(s.WaitForStderr(LifeBText(7))) << s.Stderr();
}

// Bad values of the two settings: the fatal line names the value, exit status 1,
// and no socket was opened (no listening line).
TEST(Settings, BadValuesEndTheStart) {
  struct Case {
    std::string variable;
    const char* error;
  };
  const Case cases[] = {
      {kInterfaceVar + "no-such-if0", "interface 'no-such-if0': no such network interface"},
      {kInterfaceVar + "eth0 ", "interface 'eth0 ': no such network interface"},
      {kInterfaceVar + "198.51.100.1", "interface '198.51.100.1': no local interface holds this address"},
      {kSourceVar + "239.34.0.69", "source '239.34.0.69': '239.34.0.69' is not a unicast IPv4 address"},
      {kSourceVar + "169.254.1.2,", "source '169.254.1.2,': '' is not a unicast IPv4 address"},
      {kSourceVar + "tcms", "source 'tcms': 'tcms' is not a unicast IPv4 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    Service s({.env = {c.variable}});
    EXPECT_EQ(s.Wait(), 1) << s.Stderr();
    EXPECT_EQ(s.Lines(), (std::vector<std::string>{
                             kStartLine, std::string("level=fatal msg=\"failed to initialise udp receiver: ") +
                                             c.error + "\""}));
  }
}

}  // namespace
}  // namespace morvane::testing
