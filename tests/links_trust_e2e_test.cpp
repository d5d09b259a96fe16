// Which datagrams the service takes with the sender and interface settings, over real
// links: the TCMS behind one veth pair, a second host behind another. Every
// destination (the group, the service's address, the limited and the link broadcast),
// both links, and a relink of the TCMS's link; each cell's result written out.
// Every host is a namespace inside the test's own.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/links.hpp"
#include "tests/support/support.hpp"

namespace morvane::testing {
namespace {

constexpr bool T = true;   // taken: logged as a frame and stored
constexpr bool F = false;  // refused

// The settings of the four columns.
enum Column { kBoth, kSenderOnly, kInterfaceOnly, kNeither, kColumns };
const char* const kColumnNames[kColumns] = {"both settings", "sender only", "interface only", "neither"};

const std::string kListed = "169.254.77.2";      // the TCMS, on the list
const std::string kOther = "169.254.77.3";       // another sender on the TCMS's link
const std::string kStranger = "169.254.88.2";    // a host on the other link
const std::string kServiceOnTCMSLink = "169.254.77.1";
const std::string kServiceOnOtherLink = "169.254.88.1";

std::vector<std::string> settings(Column c) {
  const std::string interface = "MORVANE_STATUS_BITS_UDP_INTERFACE=veth0";
  const std::string source = "MORVANE_STATUS_BITS_UDP_SOURCE=" + kListed;
  switch (c) {
    case kBoth: return {interface, source};
    case kSenderOnly: return {source};
    case kInterfaceOnly: return {interface};
    default: return {};
  }
}

enum class Host { TCMS, Stranger };

struct Row {
  const char* label;
  Host host;         // which peer sends
  std::string from;  // its source address
  std::string to;    // empty: the group
  bool taken[kColumns];
  // Refused by the membership's source filter, before any socket sees it: not
  // counted as refused.
  bool byMembership = false;
};

// Sent before the TCMS's link is deleted and made again, and after.
const Row kBefore[] = {
    {"the listed sender to the group", Host::TCMS, kListed, "", {T, T, T, T}},
    {"the listed sender, unicast", Host::TCMS, kListed, kServiceOnTCMSLink, {T, T, T, T}},
    {"the listed sender to 255.255.255.255", Host::TCMS, kListed, "255.255.255.255", {T, T, T, T}},
    {"the listed sender's address from the other link", Host::Stranger, kListed, "255.255.255.255", {F, T, F, T}},
    {"another sender on the TCMS link to the group", Host::TCMS, kOther, "", {F, F, T, T}, true},
    {"another sender on the TCMS link, unicast", Host::TCMS, kOther, kServiceOnTCMSLink, {F, F, T, T}},
    {"another sender on the TCMS link to 255.255.255.255", Host::TCMS, kOther, "255.255.255.255", {F, F, T, T}},
    {"another sender on the TCMS link to its broadcast", Host::TCMS, kOther, "169.254.77.255", {F, F, T, T}},
    {"a host on the other link, unicast", Host::Stranger, kStranger, kServiceOnOtherLink, {F, F, F, T}},
    {"a host on the other link to 255.255.255.255", Host::Stranger, kStranger, "255.255.255.255", {F, F, F, T}},
    {"a host on the other link to its broadcast", Host::Stranger, kStranger, "169.254.88.255", {F, F, F, T}},
};
const Row kAfterRelink[] = {
    {"after a relink: the listed sender, unicast", Host::TCMS, kListed, kServiceOnTCMSLink, {T, T, T, T}},
    {"after a relink: another sender on the TCMS link, unicast", Host::TCMS, kOther, kServiceOnTCMSLink,
     {F, F, T, T}},
    {"after a relink: a host on the other link to 255.255.255.255", Host::Stranger, kStranger, "255.255.255.255",
     {F, F, F, T}},
};
// LifeB of the frames that show, after the relink, that the listed sender's frames
// to the group are taken again (in every column).
constexpr int kRelinkLifeB = 99;
constexpr int kFramesPerRow = 3;
// Long enough for a frame that would be taken to be logged.
constexpr auto kNoneTaken = 300ms;

struct Hosts {
  PeerHost tcms;
  PeerHost stranger;
  LinkSpec tcmsLink{"veth0", kServiceOnTCMSLink, "veth1", {kListed, kOther}, kGroup, true};
  LinkSpec otherLink{"veth2", kServiceOnOtherLink, "veth3", {kStranger, kListed + "/32"}, "", true};
};

// Sends every row's frames, LifeB `first` + the row's index, then checks each.
void sendAndCheck(Service& s, const Hosts& h, Column column, const Row* rows, std::size_t count, int first,
                  int& refused) {
  for (std::size_t i = 0; i < count; ++i) {
    const Row& r = rows[i];
    const PeerHost& peer = r.host == Host::TCMS ? h.tcms : h.stranger;
    ASSERT_TRUE(SendFrames(peer.UDPSocket(r.from), r.to.empty() ? kGroup : r.to, s.UDPPort(),
                           static_cast<std::uint8_t>(first + static_cast<int>(i)), kFramesPerRow))
        << r.label;
    if (!r.taken[column] && !r.byMembership) refused += kFramesPerRow;
  }
  std::this_thread::sleep_for(kNoneTaken);
  for (std::size_t i = 0; i < count; ++i) {
    const Row& r = rows[i];
    const bool taken = s.Stderr().find(LifeBText(first + static_cast<int>(i))) != std::string::npos;
    EXPECT_EQ(taken, r.taken[column]) << kColumnNames[column] << ": " << r.label;
  }
}

// One column per test, so that the columns run side by side, each in its own namespace.
class Trust : public ::testing::TestWithParam<Column> {};

TEST_P(Trust, EveryDestinationOnEveryLink) {
  if (const std::string why = MulticastOptionsRefused(); !why.empty()) GTEST_SKIP() << why;
  const Column column = GetParam();
  Hosts h;
  ASSERT_TRUE(h.tcms.Running() && h.stranger.Running());
  ASSERT_TRUE(MakeLink(h.tcms, h.tcmsLink));
  ASSERT_TRUE(MakeLink(h.stranger, h.otherLink));
  // The service's host takes a datagram from a sender whose route is another link,
  // as a host with loose or no reverse-path filtering does, so that only the
  // service's own settings decide.
  ASSERT_TRUE(Shell("for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 0 > $f; done"));
  const int metricsPort = FreeTCPPort();
  std::vector<std::string> env = settings(column);
  env.push_back("MORVANE_METRICS_PORT=" + std::to_string(metricsPort));
  {
    Service s({.env = env});
    ASSERT_TRUE(s.Started()) << s.Stderr();
    int refused = 0;
    sendAndCheck(s, h, column, kBefore, std::size(kBefore), 1, refused);

    ASSERT_TRUE(DeleteLink("veth0"));
    ASSERT_TRUE(MakeLink(h.tcms, h.tcmsLink));
    ASSERT_TRUE(Shell("for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 0 > $f; done"));
    {
      FrameStream again(h.tcms.UDPSocket(kListed), kGroup, s.UDPPort(), kRelinkLifeB);
      ASSERT_TRUE(s.WaitForStderr(LifeBText(kRelinkLifeB), 10s)) << s.Stderr();
    }
    sendAndCheck(s, h, column, kAfterRelink, std::size(kAfterRelink), 51, refused);

    // Refused datagrams are counted, never as frames read; the kernel's count of
    // what the filter refused is looked at within a second.
    std::this_thread::sleep_for(1200ms);
    const std::string sender = MetricValue(metricsPort, R"(morvane_datagrams_refused_total{reason="sender"})");
    const std::string interface =
        MetricValue(metricsPort, R"(morvane_datagrams_refused_total{reason="interface"})");
    // What the filter refuses counts under sender when a sender list is set.
    const int bySender = column == kBoth || column == kSenderOnly ? refused : 0;
    const int byInterface = column == kInterfaceOnly ? refused : 0;
    EXPECT_EQ(sender, std::to_string(bySender));
    EXPECT_EQ(interface, std::to_string(byInterface));

    // One warning line per reason so far: the first refusal's, at once; the rest
    // wait for the minute.
    int lines = 0;
    for (const std::string& line : s.Lines()) {
      if (line.find("level=warning msg=\"refused ") != std::string::npos) ++lines;
    }
    EXPECT_EQ(lines, refused == 0 ? 0 : 1) << s.Stderr();
    EXPECT_TRUE(ExitedWithZero(s.Stop())) << s.Stderr();
  }
  ASSERT_TRUE(DeleteLink("veth0"));
  ASSERT_TRUE(DeleteLink("veth2"));
}

std::string columnName(const ::testing::TestParamInfo<Column>& info) {
  const char* const names[kColumns] = {"Both", "SenderOnly", "InterfaceOnly", "Neither"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Columns, Trust, ::testing::Values(kBoth, kSenderOnly, kInterfaceOnly, kNeither), columnName);

}  // namespace
}  // namespace morvane::testing
