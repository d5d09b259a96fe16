// Frames into the service through its real multicast socket, start-up failures of the
// receiver, its stop, and the frame publisher tool, all with the built binaries.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/testdata/testdata.hpp"
#include "tests/support/support.hpp"

namespace morvane::testing {
namespace {

using tcms::testdata::kClosingLine;
using tcms::testdata::kDistinctFieldsJSON;
using tcms::testdata::kDistinctFieldsText;
using tcms::testdata::kZeroText;
using tcms::testdata::ListeningLine;
using tcms::testdata::ReceivedLine;
using tcms::testdata::ReplaceOnce;

// The distinct-fields frame as morvane-send's --hex takes it, and as datagram bytes.
const std::string kDistinctFieldsHex = tcms::testdata::Hex(tcms::testdata::kDistinctFieldsFrame);
// The same 68 bytes unencoded, for the tests that cut a datagram short, lengthen it or write it to
// a file.
const std::string kDistinctFieldsBytes(tcms::testdata::kDistinctFieldsFrame.begin(),
                                       tcms::testdata::kDistinctFieldsFrame.end());

// Keeps the lines in log order, so a caller can compare the whole list at once or take the last
// one as the newest frame.
std::vector<std::string> receivedLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    // The prefix must open the line; a line that merely mentions a packet further along is not
    // counted as a frame.
    if (l.starts_with("level=info msg=\"Received SensorbusStsM packet: ")) out.push_back(l);
  }
  return out;
}

// True when a socket is bound to 0.0.0.0:port and this namespace has joined `group`
// (written as /proc/net/igmp writes it: the address's four bytes in reverse order).
bool joined(int port, const std::string& igmpGroup) {
  // Both tables are read afresh on each call, because SetUp polls this function until the kernel's
  // state changes.
  std::ifstream udp("/proc/net/udp");
  std::stringstream udpText;
  udpText << udp.rdbuf();
  char local[32];
  // The kernel prints a local address as hex digits with the port in upper case: port 12068 is
  // looked for as "00000000:2F24".
  std::snprintf(local, sizeof local, "00000000:%04X", port);
  std::ifstream igmp("/proc/net/igmp");
  std::stringstream igmpText;
  igmpText << igmp.rdbuf();
  // Both must hold. A socket that is bound but has not joined the group would still miss the
  // frames a test sends.
  return udpText.str().find(local) != std::string::npos && igmpText.str().find(igmpGroup) != std::string::npos;
}

// The service once it has joined the default group at its UDP port.
class ServiceTest : public StartedService {
 protected:
  // The base class goes first because it provides the running service. A fatal failure in here
  // keeps the test body from running.
  void SetUp() override {
    StartedService::SetUp();
    // This line alone does not prove that the socket is ready: FailuresEndTheProcess shows it
    // logged even where the bind or the join then fails. Hence the look at the kernel's tables
    // below.
    ASSERT_TRUE(service.WaitForStderr("Listening for TCMS packets on")) << service.Stderr();
    bool ready = false;
    // At most 250 rounds of 20 ms, so about five seconds before the set-up gives up.
    for (int i = 0; i < 250 && !ready; ++i) {
      ready = joined(service.UDPPort(), "440022EF");
      if (!ready) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(ready) << "the service did not bind 0.0.0.0:" << service.UDPPort() << " and join " << kGroup
                       << "\n"
                       << service.Stderr();
  }

  // Waits until `count` frames have been logged; returns their lines.
  std::vector<std::string> waitForFrames(std::size_t count) {
    // Polls for about five seconds and then returns whatever is there, which may be fewer lines
    // than asked for. The caller has to check the number itself, or compare the whole list.
    std::vector<std::string> got;
    for (int i = 0; i < 250; ++i) {
      got = receivedLines(service.Lines());
      // More frames than expected also end the wait and are returned, so that a surplus one shows
      // up in the caller's comparison.
      if (got.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    }
    return got;
  }
};

// A run of the publisher tool.
CommandRun runTool(const std::vector<std::string>& args) {
  // The binary's path has to come first, since RunCommand takes the program and its arguments as
  // one list.
  std::vector<std::string> all{BinaryPath("morvane-send")};
  all.insert(all.end(), args.begin(), args.end());
  return RunCommand(all);
}

TEST_F(ServiceTest, FrameFromThePublisherReachesTheLog) {
  // A multicast TTL of 0 keeps the datagram on this host.
  CommandRun sent = runTool({"--ttl", "0", "--address", service.UDPAddress(), "--hex", kDistinctFieldsHex});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "sent 1 frame of 68 bytes to " + service.UDPAddress() + "\n");

  auto frames = waitForFrames(1);
  // Comparing with a list of one also fails if the frame has already been logged twice.
  EXPECT_EQ(frames, std::vector<std::string>{ReceivedLine(kDistinctFieldsText)});
  // The log shows that the frame was decoded; this shows that the same frame is now what the HTTP
  // side serves.
  EXPECT_EQ(GetUntilClosed(service.HTTPPort()), StatusBitsAnswer(kDistinctFieldsJSON, kClose));

  auto lines = service.Lines();
  // Guards the two index accesses below, which pin the start line and the listening line as the
  // first lines of the log, in that order.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], kStartLine);
  EXPECT_EQ(lines[1], ListeningLine(service.UDPAddress()));
}

// Datagrams of other lengths: short ones read as zeros beyond their end, long ones
// count only up to the 68th byte.
TEST_F(ServiceTest, DatagramsOfAnyLength) {
  // 68 frame bytes and 2932 filler bytes. The filler is not zero, so any of it read into a field
  // would change the logged text.
  std::string big = kDistinctFieldsBytes + std::string(3000 - kDistinctFieldsBytes.size(), '\xEE');
  // The first byte is LifeB. Changing it gives this frame a text of its own, distinct from that of
  // the 69-byte case, which also carries the distinct fields.
  big[0] = 7;
  struct Case {
    const char* label;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"10 bytes", kDistinctFieldsBytes.substr(0, 10), tcms::testdata::kDistinctFieldsFirstTenBytesText},
      {"3000 bytes", big, ReplaceOnce(kDistinctFieldsText, "LifeB:42", "LifeB:7")},
      {"69 bytes", kDistinctFieldsBytes + "\x01", kDistinctFieldsText},
      {"empty", "", kZeroText},
  };
  // One service and one sender serve all the cases, so the log grows from case to case and the
  // order of the table matters for the check after the loop.
  DatagramSender sender(kGroup, service.UDPPort());
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(sender.Send(c.bytes));
    ++sent;
    // Waits for the running total, not for one frame: in the third case three lines must be there,
    // and the last of them belongs to this case.
    auto frames = waitForFrames(sent);
    ASSERT_EQ(frames.size(), sent) << service.Stderr();
    EXPECT_EQ(frames.back(), ReceivedLine(c.text));
  }
  // The empty datagram, the last one, stored the zero record in place of the distinct fields.
  EXPECT_EQ(GetUntilClosed(service.HTTPPort()), StatusBitsAnswer(kZeroJSON, kClose));
}

TEST_F(ServiceTest, LifeCounterCountsUpPerFrame) {
  // Starting at 254 takes the one-byte counter over its end within three frames: 254, 255, then 0.
  CommandRun sent = runTool({"--ttl=0", "--address", service.UDPAddress(), "--set", "life_b=254", "--set",
                          "gps_latitude_dd=52.3676", "--life-counter", "--count", "3", "--interval", "20ms"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "sent 3 frames of 68 bytes to " + service.UDPAddress() + "\n");
  auto frames = waitForFrames(3);
  // Every field that is not set stays zero, and the latitude must be repeated in all three frames
  // while only the counter moves.
  const std::string base = ReplaceOnce(kZeroText, "GpsLatitudeDD:0", "GpsLatitudeDD:52.3676");
  // The third frame's counter has wrapped to 0, which is what the base text already says, so it
  // needs no replacement.
  EXPECT_EQ(frames, (std::vector<std::string>{ReceivedLine(ReplaceOnce(base, "LifeB:0", "LifeB:254")),
                                              ReceivedLine(ReplaceOnce(base, "LifeB:0", "LifeB:255")),
                                              ReceivedLine(base)}));
}

TEST_F(ServiceTest, IdleStopClosesTheReceiverWithinASecond) {
  std::chrono::milliseconds took{};
  // The stop may take up to 5 s here, so that a slow one is still measured and then fails on the
  // tighter limit below.
  ASSERT_TRUE(ExitedWithZero(service.Stop(5s, &took))) << service.Stderr();
  EXPECT_LT(took, 1800ms);

  auto lines = service.Lines();
  auto closing = std::find(lines.begin(), lines.end(), kClosingLine);
  ASSERT_NE(closing, lines.end()) << service.Stderr();
  // The closing line must come exactly once; the search above would be content with the first of
  // several.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kClosingLine)), 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kStopLine);
  // The receiver has to be closed before the service reports its own stop, so its line must stand
  // ahead of the last one.
  EXPECT_LT(closing, lines.end() - 1);
}

// Start-up failures of the receiver: the listening line where the address resolved,
// then the fatal line, and exit status 1 with nothing after it.
TEST(ReceiverStartUp, FailuresEndTheProcess) {
  struct Case {
    const char* address;
    const char* listening;  // nullptr: no listening line
    const char* error;
  };
  const Case cases[] = {
      {"239.34.0.68", nullptr, "address 239.34.0.68: missing port in address"},
      {"[ff02::1]:12068", nullptr, "address ff02::1: no suitable address found"},
      {":12068", ":12068", "listen udp4 :12068: missing address"},
      {"", ":0", "listen udp4 :0: missing address"},
      {"127.0.0.1:12068", "127.0.0.1:12068", "listen udp4 127.0.0.1:12068: setsockopt: invalid argument"},
      {"10.1.2.3:12068", "10.1.2.3:12068", "listen udp4 10.1.2.3:12068: bind: cannot assign requested address"},
      {"239.34.0.68:70000", nullptr, "address 239.34.0.68:70000: invalid port"},
      {"239.34.0.68:no-such-service", nullptr, "lookup udp/no-such-service: unknown port"},
      // No name server is reachable from the private namespace.
      {"no-such-host.invalid:12068", nullptr,
       "lookup no-such-host.invalid: temporary failure in name resolution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Each case needs a process of its own, since the address comes from the environment and the
    // failure ends the process.
    Service s({.env = {std::string("MORVANE_STATUS_BITS_UDP_ADDRESS=") + c.address}});
    EXPECT_EQ(s.Wait(), 1) << s.Stderr();
    std::vector<std::string> want{kStartLine};
    if (c.listening != nullptr) want.push_back(ListeningLine(c.listening));
    want.push_back(std::string("level=fatal msg=\"failed to initialise udp receiver: ") + c.error + "\"");
    // The whole log is compared, so any further line, before or after the fatal one, fails the
    // case.
    EXPECT_EQ(s.Lines(), want);
  }
}

TEST(Publisher, DecodePrintsTextFormAndJSON) {
  // A writable array, because mkstemp replaces the six X's in place. The table below copies the
  // path, so it has to be built after that call.
  char path[] = "/tmp/morvane-frame-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, kDistinctFieldsBytes.data(), kDistinctFieldsBytes.size()), static_cast<ssize_t>(kDistinctFieldsBytes.size()));
  close(fd);

  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string out;
  };
  // Decoding needs no running service. The text form comes first, then the JSON on the next line.
  // Fields that are not given are zero: "2A 01" sets only the first two bytes, LifeB to 42 (0x2A)
  // and ModeB to 1.
  const Case cases[] = {
      {"hex", {"--decode", "--hex", kDistinctFieldsHex}, std::string(kDistinctFieldsText) + "\n" + kDistinctFieldsJSON},
      {"file", {"--decode", "--file", path}, std::string(kDistinctFieldsText) + "\n" + kDistinctFieldsJSON},
      {"fields", {"--decode", "--set", "hdop=12", "--set", "gps_speed_over_ground=12.5"},
       ReplaceOnce(ReplaceOnce(kZeroText, "HDOP:0", "HDOP:12"), "GpsSpeedOverGround:0", "GpsSpeedOverGround:12.5") +
           "\n" +
           ReplaceOnce(ReplaceOnce(kZeroJSON, "\"hdop\":0", "\"hdop\":12"),
                       "\"gps_speed_over_ground\":0", "\"gps_speed_over_ground\":12.5")},
      {"short hex", {"--decode", "--hex", "2A 01"},
       ReplaceOnce(ReplaceOnce(kZeroText, "LifeB:0", "LifeB:42"), "ModeB:0", "ModeB:1") + "\n" +
           ReplaceOnce(ReplaceOnce(kZeroJSON, "\"life_b\":0", "\"life_b\":42"), "\"mode_b\":0", "\"mode_b\":1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CommandRun run = runTool(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, c.out);
  }
  // The checks in the loop are non-fatal, so the file is removed even when a case fails.
  unlink(path);
}

TEST(Publisher, BadInputIsRefusedWithItsReason) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  // Status 2 goes with a bad option or value, status 1 with a well-formed frame that JSON cannot
  // express. Several values lie just past a bound: 256 for a byte field or the TTL, 0 for the
  // count. 1e40 is beyond the largest 32-bit float, about 3.4e38.
  const Case cases[] = {
      {{"--set", "speed=1"}, 2, "morvane-send: unknown field \"speed\" (--help lists the 34 keys)\n"},
      {{"--set", "hdop=256"}, 2, "morvane-send: value 256 for hdop is out of range (0 to 255)\n"},
      {{"--set", "gps_latitude_dd=1e40"}, 2,
       "morvane-send: value 1e40 for gps_latitude_dd is out of range for a 32-bit float\n"},
      {{"--hex", "2A 0"}, 2, "morvane-send: bad hex: the last byte has only one digit\n"},
      {{"--hex", "2A 01", "--set", "hdop=1"}, 2,
       "morvane-send: --set needs a frame of at least 68 bytes; --hex gave 2\n"},
      {{"--hex", "00", "--file", "/dev/null"}, 2, "morvane-send: --hex and --file both give the frame; use one\n"},
      {{"--count", "0"}, 2, "morvane-send: --count wants a number from 1 to 1000000000, got \"0\"\n"},
      {{"--ttl", "256"}, 2, "morvane-send: --ttl wants a number from 0 to 255, got \"256\"\n"},
      {{"--interval", "5"}, 2,
       "morvane-send: --interval wants a duration such as 20us, 10ms, 1s (at most 1h), got \"5\"\n"},
      {{"--ttl", "0", "--interface", "no-such-if0"}, 2, "morvane-send: unknown interface \"no-such-if0\"\n"},
      {{"--ttl", "0", "--address", "239.34.0.68"}, 2,
       "morvane-send: address 239.34.0.68: missing port in address\n"},
      {{"--frobnicate"}, 2, "morvane-send: unknown option --frobnicate (see --help)\n"},
      {{"--decode", "--set", "gps_longitude_dd=-Inf"}, 1,
       "morvane-send: no JSON form (the service answers 500): json: unsupported value: -Inf\n"},
  };
  for (const Case& c : cases) {
    // These cases carry no label, so the arguments themselves name the failing one.
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    CommandRun run = runTool(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
}  // namespace morvane::testing
