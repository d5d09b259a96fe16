/*
 * Builds capture files byte by byte and checks which UDP datagrams the reader finds in them. The
 * helpers nest as the layers do: a payload goes into a UDP datagram, that into an IPv4 packet, and
 * that into an Ethernet or Linux cooked frame. The fixture has libpcap write such frames to a
 * scratch directory, reads the file back through Capture and keeps the loss counts for the test to
 * compare. Tests of damaged or refused recordings and of the survey call the reader directly,
 * since the fixture's reading helper treats a read error as a failure.
 */
#include "tools/capture.hpp"

#include <pcap/pcap.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace morvane::tools {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kTCMS = 0x0A000105;   // 10.0.1.5
constexpr std::uint32_t kGroup = 0xEF220044;  // 239.34.0.68

// High byte first, the network's order; bits above the lowest 16 are dropped, so lengths passed in
// must stay below 65536.
void append16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void append32(Bytes& b, std::uint32_t v) {
  append16(b, v >> 16);
  append16(b, v & 0xFFFF);
}

// The bytes count up from `first` and wrap after 255, so a misplaced piece shows: in a 3000-byte
// payload, the fragments cut at 1480 and 2960 begin with the values 193 and 137.
Bytes payloadOf(std::size_t size, std::uint8_t first = 1) {
  Bytes p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(first + i);
  return p;
}

// An IPv4 packet: header (with `options` bytes of options), then `body`.
Bytes ipv4(std::uint32_t source, std::uint32_t destination, std::uint8_t protocol, const Bytes& body,
           std::uint16_t id = 7, std::size_t fragmentOffset = 0, bool moreFragments = false, std::size_t options = 0) {
  Bytes b;
  // Version 4 in the high half, the header's length in 4-byte words in the low half: 8 bytes of
  // options give 28 / 4 = 7, so 0x47. `options` must therefore be a multiple of 4, at most 40.
  b.push_back(static_cast<std::uint8_t>(0x40 | (20 + options) / 4));
  b.push_back(0);
  append16(b, 20 + options + body.size());
  append16(b, id);
  // The offset counts 8-byte blocks, below the more-fragments bit: offset 1480 with more to come
  // gives 0x2000 | 185 = 0x20B9. An offset that is no multiple of 8 would be rounded down.
  append16(b, (moreFragments ? 0x2000 : 0) | fragmentOffset / 8);
  b.push_back(1);  // TTL
  b.push_back(protocol);
  append16(b, 0);  // checksum: never checked, as offloading leaves it wrong in captures
  append32(b, source);
  append32(b, destination);
  b.insert(b.end(), options, 1);  // NOPs
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes udp(std::uint16_t sourcePort, std::uint16_t destinationPort, const Bytes& payload) {
  Bytes b;
  append16(b, sourcePort);
  append16(b, destinationPort);
  // The length counts the 8 header bytes too; the zero after it means "no checksum" in UDP over
  // IPv4.
  append16(b, 8 + payload.size());
  append16(b, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes udpPacket(const Bytes& payload, std::uint32_t destination = kGroup, std::uint16_t port = 12068) {
  return ipv4(kTCMS, destination, 17, udp(40000, port, payload));
}

// Link layers around a packet of type `type`, with VLAN tags (each an outer type).
Bytes ethernet(const Bytes& packet, std::vector<std::uint16_t> tags = {}, std::uint16_t type = 0x0800) {
  // Two hardware addresses, 12 bytes in all, which the reader skips; they stay the same whatever
  // IP destination the packet has.
  Bytes b = {0x01, 0x00, 0x5E, 0x22, 0x00, 0x44, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  // Each tag puts 4 bytes before the real type, so two tags move the IP header from offset 14 to
  // 22.
  for (std::uint16_t tag : tags) {
    append16(b, tag);
    append16(b, 100);  // VLAN 100
  }
  append16(b, type);
  b.insert(b.end(), packet.begin(), packet.end());
  // An empty datagram makes 14 + 20 + 8 = 42 bytes and gets 18 of padding, which the reader must
  // tell from payload by the IP total length.
  if (b.size() < 60) b.resize(60, 0);  // Ethernet's shortest frame: padding after the packet
  return b;
}
Bytes sll(const Bytes& packet, std::vector<std::uint16_t> tags = {}) {
  // 14 bytes, so that the first type, a tag's or the packet's, lands at offset 14 where the reader
  // looks for it in this link type.
  Bytes b = {0x00, 0x02, 0x00, 0x01, 0x00, 0x06, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
  for (std::uint16_t tag : tags) {
    append16(b, tag);
    append16(b, 100);
  }
  append16(b, 0x0800);
  b.insert(b.end(), packet.begin(), packet.end());
  return b;
}
Bytes sll2(const Bytes& packet) {
  // Here the type comes first and the header is 20 bytes long: 2 + 2 + 4 + 2 + 1 + 1 + 8.
  Bytes b;
  append16(b, 0x0800);
  append16(b, 0);
  append32(b, 2);  // interface index
  append16(b, 1);  // ARPHRD_ETHER
  b.push_back(2);  // multicast
  b.push_back(6);
  Bytes address = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
  b.insert(b.end(), address.begin(), address.end());
  b.insert(b.end(), packet.begin(), packet.end());
  return b;
}

struct Packet {
  Bytes bytes;
  long long nanos = 0;    // capture time after 2026-12-16T07:00:00Z
  // Zero stands for the whole packet, so a capture of no bytes cannot be asked for.
  std::size_t cutTo = 0;  // captured bytes, when fewer than all
};

constexpr time_t kStart = 1797404400;  // 2026-12-16T07:00:00Z

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array rather than a pointer to a literal, because mkdtemp writes the name it chose over
    // the X's.
    char dir[] = "/tmp/capture_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    scratch = dir;
  }
  void TearDown() override { std::filesystem::remove_all(scratch); }

  // A pcap file of `link` type with these packets, written by libpcap itself.
  std::string write(int link, const std::vector<Packet>& packets, const std::string& name = "rec.pcap") {
    // A second call with the same name overwrites the first file; a test that needs two at once
    // must name them.
    std::string path = scratch + "/" + name;
    // With nanosecond precision, tv_usec in the headers below holds nanoseconds: 1'500'000'123
    // becomes 1 s and 500'000'123.
    pcap_t* dead = pcap_open_dead_with_tstamp_precision(link, 262144, PCAP_TSTAMP_PRECISION_NANO);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    EXPECT_NE(dumper, nullptr) << pcap_geterr(dead);
    for (const Packet& p : packets) {
      pcap_pkthdr h{};
      h.ts.tv_sec = kStart + p.nanos / 1'000'000'000;
      h.ts.tv_usec = p.nanos % 1'000'000'000;
      h.len = static_cast<bpf_u_int32>(p.bytes.size());
      // `len` keeps the size on the wire even for a cut packet; the reader counts a datagram as
      // cut short only when `len` would have covered it.
      h.caplen = p.cutTo != 0 ? static_cast<bpf_u_int32>(p.cutTo) : h.len;
      pcap_dump(reinterpret_cast<u_char*>(dumper), &h, p.bytes.data());
    }
    // Closing the dumper writes out what is still buffered, so it must come before anyone opens
    // the path.
    pcap_dump_close(dumper);
    pcap_close(dead);
    return path;
  }

  // Every datagram of the recording; a read error fails the test.
  std::vector<Datagram> readAll(const std::string& path, const std::string& filter = "") {
    std::vector<Datagram> out;
    auto capture = Capture::Open(path, filter);
    // The text is only evaluated when the check fails, so error() is not called on a capture that
    // opened.
    EXPECT_TRUE(capture.has_value()) << capture.error().Text();
    if (!capture) return out;
    for (;;) {
      auto next = capture->Next();
      EXPECT_TRUE(next.has_value()) << next.error().Text();
      // Two layers: an expected without a value is a read error, an empty optional inside it is
      // the end of the file.
      if (!next || !*next) break;
      out.push_back(std::move(**next));
    }
    // Taken after the loop, since datagrams still waiting for fragments count as incomplete. The
    // capture ends with this function, so the counts are kept in the fixture; if opening failed,
    // they keep their former values.
    incomplete = capture->Incomplete();
    cutShort = capture->CutShort();
    return out;
  }

  std::string scratch;
  std::size_t incomplete = 0;
  std::size_t cutShort = 0;
};

TEST_F(CaptureTest, LinkLayersAndVLANTags) {
  const Bytes frame = payloadOf(68);
  const Bytes packet = udpPacket(frame);
  struct Case {
    const char* name;
    int link;
    Bytes bytes;
  } cases[] = {
      {"Ethernet", DLT_EN10MB, ethernet(packet)},
      {"Ethernet, one VLAN tag", DLT_EN10MB, ethernet(packet, {0x8100})},
      {"Ethernet, 802.1ad and 802.1Q tags", DLT_EN10MB, ethernet(packet, {0x88A8, 0x8100})},
      {"Linux cooked (SLL)", DLT_LINUX_SLL, sll(packet)},
      {"Linux cooked (SLL) with a VLAN tag", DLT_LINUX_SLL, sll(packet, {0x8100})},
      {"Linux cooked v2 (SLL2)", DLT_LINUX_SLL2, sll2(packet)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readAll(write(c.link, {{c.bytes, 1'500'000'123}}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, frame);
    EXPECT_EQ(got[0].source.String(), "10.0.1.5:40000");
    EXPECT_EQ(got[0].destination.String(), "239.34.0.68:12068");
    // The odd 123 ns would be lost if either writing or reading fell back to microseconds.
    EXPECT_EQ(got[0].time, (kStart + 1) * 1'000'000'000LL + 500'000'123);
  }
}

TEST_F(CaptureTest, DatagramsAsTheReceivingHostSeesThem) {
  // Each packet with the payload it carries, or nothing when it is no IPv4 UDP
  // datagram or one that the receiving host would drop.
  Bytes tooLongUDP = udp(40000, 12068, payloadOf(10));
  Bytes cut = ethernet(udpPacket({}));
  // Leaves 16 of the IP header's 20 bytes after the 14 of Ethernet.
  cut.resize(30);
  // The low byte of the length field: it claims 30 bytes where the datagram has 18.
  tooLongUDP[5] = 30;  // a UDP length beyond the packet
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<std::size_t> payload;
  } cases[] = {
      {"empty datagram, padded frame", ethernet(udpPacket({})), 0},
      {"5 bytes, padded frame", ethernet(udpPacket(payloadOf(5))), 5},
      {"3000 bytes in one packet", ethernet(udpPacket(payloadOf(3000))), 3000},
      {"IP options", ethernet(ipv4(kTCMS, kGroup, 17, udp(40000, 12068, payloadOf(68)), 7, 0, false, 8)), 68},
      {"TCP", ethernet(ipv4(kTCMS, kGroup, 6, payloadOf(40))), std::nullopt},
      {"IPv6", ethernet(payloadOf(60), {}, 0x86DD), std::nullopt},
      {"ARP", ethernet(payloadOf(28), {}, 0x0806), std::nullopt},
      {"UDP length beyond the packet", ethernet(ipv4(kTCMS, kGroup, 17, tooLongUDP)), std::nullopt},
      {"frame shorter than its headers", cut, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readAll(write(DLT_EN10MB, {{c.frame}}));
    // No value means that nothing may be returned, whereas 0 demands one datagram with an empty
    // payload.
    if (!c.payload) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, payloadOf(*c.payload));
  }
}

TEST_F(CaptureTest, FragmentsArePutTogether) {
  const Bytes whole = udp(40000, 12068, payloadOf(3000));  // 3008 bytes of IP payload
  // Cuts bytes `from` up to `to` out of the UDP datagram, header included, so only the piece from
  // 0 carries the ports. `from` must be a multiple of 8; pieces join up by sharing `id`.
  auto fragment = [&](std::uint16_t id, std::size_t from, std::size_t to, bool more) {
    Bytes part(whole.begin() + static_cast<std::ptrdiff_t>(from), whole.begin() + static_cast<std::ptrdiff_t>(to));
    return ethernet(ipv4(kTCMS, kGroup, 17, part, id, from, more));
  };
  Bytes first = fragment(1, 0, 1480, true);
  Bytes second = fragment(1, 1480, 2960, true);
  Bytes last = fragment(1, 2960, 3008, false);
  Bytes between = ethernet(udpPacket(payloadOf(68)));

  struct Case {
    const char* name;
    std::vector<Packet> packets;
    std::vector<std::size_t> sizes;  // of the datagrams read, in order
    std::size_t incomplete;
  } cases[] = {
      {"in order, another datagram between", {{first, 0}, {between, 1}, {second, 2}, {last, 3}}, {68, 3000}, 0},
      {"last fragment first", {{last, 0}, {second, 1}, {first, 2}}, {3000}, 0},
      {"a fragment twice", {{first, 0}, {first, 1}, {second, 2}, {last, 3}}, {3000}, 0},
      {"the middle fragment missing", {{first, 0}, {last, 1}, {between, 2}}, {68}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readAll(write(DLT_EN10MB, c.packets));
    std::vector<std::size_t> sizes;
    for (const Datagram& d : got) {
      sizes.push_back(d.payload.size());
      if (d.payload.size() == 3000) {
        EXPECT_EQ(d.payload, payloadOf(3000));
        // Holds because, in the cases that yield 3000 bytes, the packet listed last is the one
        // that completes the datagram.
        EXPECT_EQ(d.time, kStart * 1'000'000'000LL + c.packets.back().nanos);  // when the last piece came
      }
    }
    EXPECT_EQ(sizes, c.sizes);
    // Without the middle piece, blocks 185 to 369 never come, and the datagram is still pending at
    // the end.
    EXPECT_EQ(incomplete, c.incomplete);
  }

  // A filter sees the datagram whole: the port is only in the first fragment, the
  // length only in the whole.
  std::string path = write(DLT_EN10MB, {{second, 0}, {first, 1}, {last, 2}, {between, 3}});
  // The rebuilt frame has 14 + 20 + 3008 = 3042 bytes, while the largest fragment's frame has only
  // 1514.
  EXPECT_EQ(readAll(path, "udp dst port 12068 and greater 3000").size(), 1u);
  EXPECT_EQ(readAll(path, "udp dst port 12068").size(), 2u);
}

TEST_F(CaptureTest, FilterPicksDatagrams) {
  std::string path = write(DLT_EN10MB, {{ethernet(udpPacket(payloadOf(68))), 0},
                                        {ethernet(udpPacket(payloadOf(10), 0xEF010101, 5000)), 1},
                                        {ethernet(udpPacket(payloadOf(68), 0x0A000102, 12068)), 2},
                                        {ethernet(ipv4(kTCMS, kGroup, 6, payloadOf(40))), 3}});
  EXPECT_EQ(readAll(path).size(), 3u);
  auto got = readAll(path, "udp port 5000");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].destination.String(), "239.1.1.1:5000");
  EXPECT_EQ(readAll(path, "tcp").size(), 0u);  // matched, but no UDP datagram
}

TEST_F(CaptureTest, CutBySnapshotLength) {
  Bytes frame = ethernet(udpPacket(payloadOf(68)));
  // Of 110 bytes on the wire the first packet keeps 60; it is counted and skipped, and reading
  // goes on to the second.
  auto got = readAll(write(DLT_EN10MB, {{frame, 0, 60}, {frame, 1}}));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(cutShort, 1u);
}

TEST_F(CaptureTest, MostFrequentMulticastDestination) {
  std::vector<Packet> packets;
  auto add = [&](std::uint32_t destination, std::uint16_t port, int times) {
    for (int i = 0; i < times; ++i) packets.push_back({ethernet(udpPacket(payloadOf(68), destination, port))});
  };
  add(0x0A000102, 12068, 5);  // unicast, the most of all
  add(0xEF220044, 12068, 3);
  add(0xEF220044, 12069, 2);
  add(0xEF010101, 12068, 3);  // as many as 239.34.0.68:12068, lower address
  auto survey = SurveyCapture(write(DLT_EN10MB, packets), "");
  ASSERT_TRUE(survey.has_value()) << survey.error().Text();
  EXPECT_EQ(survey->datagrams, 13u);
  EXPECT_FALSE(survey->damage);
  auto chosen = MostFrequentMulticast(*survey);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->String(), "239.1.1.1:12068");

  packets.clear();
  add(0x0A000102, 12068, 2);
  survey = SurveyCapture(write(DLT_EN10MB, packets), "");
  ASSERT_TRUE(survey.has_value());
  EXPECT_FALSE(MostFrequentMulticast(*survey));
}

TEST_F(CaptureTest, TruncatedLastPacket) {
  Bytes frame = ethernet(udpPacket(payloadOf(68)));
  std::string path = write(DLT_EN10MB, {{frame, 0}, {frame, 1}, {frame, 2}});
  // Takes the last 10 of the third packet's 110 bytes, leaving the two before it whole.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 10);

  auto capture = Capture::Open(path, "");
  ASSERT_TRUE(capture.has_value());
  for (int i = 0; i < 2; ++i) {
    auto next = capture->Next();
    ASSERT_TRUE(next.has_value() && next->has_value());
  }
  auto broken = capture->Next();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Text(), "truncated dump file; tried to read 110 captured bytes, only got 100");

  auto survey = SurveyCapture(path, "");
  // Damage does not fail the survey: it returns what it counted up to there, with the error beside
  // it.
  ASSERT_TRUE(survey.has_value());
  EXPECT_EQ(survey->datagrams, 2u);
  ASSERT_TRUE(survey->damage);
  EXPECT_EQ(survey->damage->Text(), broken.error().Text());
}

TEST_F(CaptureTest, RefusedInput) {
  std::string text = scratch + "/notes.txt";
  // The temporary stream closes at the end of the statement, so the text is in the file before it
  // is opened for reading.
  std::ofstream(text) << "not a capture, just some words long enough for a header\n";
  std::string empty = scratch + "/empty.pcap";
  std::ofstream(empty).flush();
  // A well-formed pcap file, so that only its link type can be the reason for refusal.
  std::string wifi = write(DLT_IEEE802_11, {{payloadOf(40)}}, "wifi.pcap");
  std::string good = write(DLT_EN10MB, {{ethernet(udpPacket(payloadOf(68)))}}, "good.pcap");
  // The texts are compared whole. /dev/null is no regular file, so it reaches the "empty" message
  // by being read as a stream, not by its size; the bad filter needs a good recording, as the link
  // type is checked first.
  struct Case {
    std::string path;
    std::string filter;
    std::string error;
  } cases[] = {
      {text, "", text + ": not a pcap or pcapng capture (unknown file format)"},
      {empty, "", empty + ": empty, not a pcap or pcapng capture"},
      {"/dev/null", "", "/dev/null: empty, not a pcap or pcapng capture"},
      {scratch + "/missing.pcap", "", "cannot open " + scratch + "/missing.pcap: no such file or directory"},
      {wifi, "",
       wifi + ": link type IEEE802_11 (802.11) is not supported; Ethernet and Linux cooked captures (tcpdump -i any) "
              "are"},
      {good, "udp prot 5", "--filter \"udp prot 5\": can't parse filter expression: syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.filter);
    auto capture = Capture::Open(c.path, c.filter);
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace morvane::tools
