#include "internal/tcms/receiver/trust.hpp"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/stderr_capture.hpp"

namespace morvane::tcms {
namespace {

using namespace std::chrono_literals;

in_addr ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}

sockaddr_in endpoint(const char* host, int port) {
  sockaddr_in e{};
  e.sin_family = AF_INET;
  e.sin_addr = ip(host);
  e.sin_port = htons(static_cast<std::uint16_t>(port));
  return e;
}

// The messages of the captured lines.
std::vector<std::string> messages(const std::string& captured) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < captured.size()) {
    std::size_t end = captured.find('\n', start);
    if (end == std::string::npos) end = captured.size();
    const std::string line = captured.substr(start, end - start);
    const std::size_t level = line.find(" level=");
    out.push_back(level == std::string::npos ? line : line.substr(level + 1));
    start = end + 1;
  }
  return out;
}

// The check after the receive, for each setting; loopback is the interface that
// certainly exists.
TEST(TrustTest, CheckAfterTheReceive) {
  const int lo = static_cast<int>(if_nametoindex("lo"));
  Membership both;
  both.sources = {ip("169.254.77.2"), ip("169.254.77.4")};
  both.interfaceName = "lo";
  Membership senders;
  senders.sources = both.sources;
  Membership byAddress;
  byAddress.interfaceAddress = ip("127.0.0.1");
  struct Case {
    const char* label;
    const Membership& m;
    const char* sender;
    int ifindex;
    Refusal want;
  };
  const Case cases[] = {
      {"listed, on the interface", both, "169.254.77.4", lo, Refusal::None},
      {"listed, elsewhere", both, "169.254.77.2", lo + 1000, Refusal::Interface},
      {"listed, interface unknown", both, "169.254.77.2", 0, Refusal::Interface},
      {"not listed, on the interface", both, "169.254.77.3", lo, Refusal::Sender},
      {"not listed, elsewhere: its sender", both, "169.254.77.3", lo + 1000, Refusal::Sender},
      {"senders only: any interface", senders, "169.254.77.2", lo + 1000, Refusal::None},
      {"senders only: not listed", senders, "10.0.0.1", lo, Refusal::Sender},
      {"by address: its interface", byAddress, "10.0.0.1", lo, Refusal::None},
      {"by address: another", byAddress, "10.0.0.1", lo + 1000, Refusal::Interface},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Trust trust(c.m);
    EXPECT_TRUE(trust.Active());
    EXPECT_EQ(trust.Check(ip(c.sender), c.ifindex), c.want);
  }
  EXPECT_FALSE(Trust(Membership{}).Active());
}

// A UDP socket on loopback bound to `host` (any port); -1 on failure.
int boundSocket(const char* host) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at = endpoint(host, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// The socket filter in the kernel, over loopback (127.0.0.0/8 is all of lo's): what
// reaches the socket from each sender, and the kernel's count of what it dropped.
// Another interface is refused over the veth links of tests/links_trust_e2e_test.
TEST(TrustTest, TheSocketFilterDropsInTheKernel) {
  const int lo = static_cast<int>(if_nametoindex("lo"));
  ASSERT_GT(lo, 0);
  Membership three;  // the match must hold for every place in the list
  three.sources = {ip("127.0.0.2"), ip("127.0.0.3"), ip("127.0.0.4")};
  Membership onLo = three;
  onLo.interfaceName = "lo";
  Membership byAddress;  // loopback, as the interface that holds 127.0.0.1
  byAddress.interfaceAddress = ip("127.0.0.1");
  struct Case {
    const char* label;
    const Membership& m;
    std::vector<const char*> taken;
    std::vector<const char*> dropped;
  };
  const Case cases[] = {
      {"three senders", three, {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, {"127.0.0.1", "127.0.0.5"}},
      {"three senders on lo", onLo, {"127.0.0.2", "127.0.0.4"}, {"127.0.0.9"}},
      {"lo by address, any sender", byAddress, {"127.0.0.1", "127.0.0.7"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int receiver = boundSocket("127.0.0.1");
    ASSERT_GE(receiver, 0);
    sockaddr_in to{};
    socklen_t len = sizeof to;
    getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &len);
    const Trust trust(c.m);
    ASSERT_EQ(trust.Attach(receiver), 0);
    auto send = [&](const char* from) {
      const int fd = boundSocket(from);
      ASSERT_GE(fd, 0) << from;
      const char byte = 1;
      EXPECT_EQ(sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
      close(fd);
    };
    for (const char* from : c.dropped) send(from);
    for (const char* from : c.taken) send(from);
    // Loopback delivers at once; what came is queued in the order sent.
    std::vector<std::string> got;
    for (;;) {
      pollfd p{receiver, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) break;
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      char byte;
      if (recvfrom(receiver, &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLen) != 1) break;
      char text[INET_ADDRSTRLEN];
      got.emplace_back(inet_ntop(AF_INET, &from.sin_addr, text, sizeof text));
    }
    EXPECT_EQ(got, std::vector<std::string>(c.taken.begin(), c.taken.end()));
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t infoLen = sizeof info;
    ASSERT_EQ(getsockopt(receiver, SOL_SOCKET, SO_MEMINFO, info, &infoLen), 0);
    // qemu-user, on which the ARM builds are tested, answers SO_MEMINFO with zeros: a
    // real kernel never gives a socket no receive buffer.
    if (info[SK_MEMINFO_RCVBUF] != 0) {
      EXPECT_EQ(info[SK_MEMINFO_DROPS], c.dropped.size());
    }
    close(receiver);
  }
}

// One line per reason per minute: the first refusal at once, then the count and the
// last sender of the minute, when the minute is over.
TEST(RefusalReportTest, AtMostOneLinePerReasonPerMinute) {
  metrics::ReceiverCounters counters;
  testing::StderrCapture capture;
  RefusalReport report(&counters);
  const auto t0 = RefusalReport::Clock::time_point{} + 1h;
  report.Refused(Refusal::Sender, endpoint("169.254.77.9", 40000), t0);
  report.Refused(Refusal::Sender, endpoint("169.254.77.8", 40001), t0 + 1s);
  report.RefusedInKernel(Refusal::Sender, 500, t0 + 2s);
  report.Refused(Refusal::Interface, endpoint("169.254.88.2", 5000), t0 + 3s);
  report.Refused(Refusal::Sender, endpoint("169.254.77.7", 40002), t0 + 4s);
  report.Flush(t0 + 59s);
  EXPECT_TRUE(report.Pending());
  report.Flush(t0 + 60s);
  report.RefusedInKernel(Refusal::Sender, 0, t0 + 70s);  // nothing new: nothing pending
  report.RefusedInKernel(Refusal::Sender, 7, t0 + 80s);
  report.Flush(t0 + 121s);
  EXPECT_FALSE(report.Pending());
  EXPECT_EQ(messages(capture.Finish()),
            (std::vector<std::string>{
                R"(level=warning msg="refused 1 datagram from senders not on the list in the last minute; last from 169.254.77.9:40000")",
                R"(level=warning msg="refused 1 datagram that came in on another interface in the last minute; last from 169.254.88.2:5000")",
                R"(level=warning msg="refused 502 datagrams from senders not on the list in the last minute; last from 169.254.77.7:40002")",
                R"(level=warning msg="refused 7 datagrams from senders not on the list in the last minute")",
            }));
  EXPECT_EQ(counters.refused[static_cast<std::size_t>(metrics::RefusalReason::Sender)].load(), 510u);
  EXPECT_EQ(counters.refused[static_cast<std::size_t>(metrics::RefusalReason::Interface)].load(), 1u);
  EXPECT_EQ(counters.framesReceived.load(), 0u);
}

}  // namespace
}  // namespace morvane::tcms
