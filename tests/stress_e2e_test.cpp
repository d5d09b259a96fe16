// The receive path under load, through the service's real multicast socket inside the
// test's private network namespace: a flood of frames while clients keep asking, and
// datagrams of every length up to well past the receive buffer. What the service
// should log and serve is made from the shared fixtures, never by the code under test.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testdata/testdata.hpp"
#include "tests/support/support.hpp"

namespace morvane::testing {
namespace {

using tcms::testdata::kDistinctFieldsJSON;
using tcms::testdata::kDistinctFieldsText;
using tcms::testdata::kZeroText;
using tcms::testdata::ReceivedLine;
using tcms::testdata::ReplaceOnce;

constexpr char kReceived[] = "msg=\"Received SensorbusStsM packet: ";
const std::string kDistinctFieldsBytes(tcms::testdata::kDistinctFieldsFrame.begin(),
                                       tcms::testdata::kDistinctFieldsFrame.end());

// A plain-form log line, whole: the time pair, a level, and nothing torn off.
bool wholeLine(const std::string& line) {
  return line.starts_with("time=\"") && line.find("\" level=") == 26 && line.back() != ' ';
}

// A frame that carries `n` in ServiceNumber, its low byte in LifeB, and 12.5 in
// GpsSpeedOverGround; zeros elsewhere.
std::string numberedFrame(std::uint32_t n) {
  std::string f(tcms::kFrameSize, '\0');
  f[0] = static_cast<char>(n & 0xFF);
  for (int i = 0; i < 4; ++i) f[8 + i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
  f[32] = 0x41;  // 12.5: 0x41480000
  f[33] = 0x48;
  return f;
}

// The JSON body served for numberedFrame(n).
std::string numberedJSON(std::uint32_t n) {
  std::string json = ReplaceOnce(kZeroJSON, "\"life_b\":0,", "\"life_b\":" + std::to_string(n & 0xFF) + ",");
  json = ReplaceOnce(json, "\"service_number\":0,", "\"service_number\":" + std::to_string(n) + ",");
  return ReplaceOnce(json, "\"gps_speed_over_ground\":0,", "\"gps_speed_over_ground\":12.5,");
}

// The service once it listens for frames, a sender to its group, and the lines it adds
// to its standard error.
class Stress : public StartedService {
 protected:
  void SetUp() override {
    StartedService::SetUp();
    ASSERT_TRUE(service.WaitForStderr("Listening for TCMS packets on")) << service.Stderr();
  }

  // Complete lines added since the last call, as they stand.
  std::vector<std::string> newLines() {
    const std::string& text = service.Stderr();
    std::vector<std::string> lines;
    for (std::size_t nl; (nl = text.find('\n', tail)) != std::string::npos; tail = nl + 1)
      lines.push_back(text.substr(tail, nl - tail));
    return lines;
  }

  DatagramSender sender{kGroup, service.UDPPort()};
  std::size_t tail = 0;
};

TEST_F(Stress, HundredThousandFramesThenTheLastIsServed) {
  // Clients keep asking all through the flood; every answer must be whole: the answer
  // before the first frame or the one for a frame that was sent.
  std::atomic<bool> flooding{true};
  std::atomic<int> answered{0};
  std::atomic<int> bad{0};
  std::string badSample;
  std::thread client([&] {
    const auto until = Clock::now() + 60s;
    while (flooding && Clock::now() < until) {
      const std::string got = GetUntilClosed(service.HTTPPort());
      const auto number = got.find("\"service_number\":");
      const bool ok = got == StatusBitsAnswer(kZeroJSON, kClose) ||
                      (number != std::string::npos &&
                       got == StatusBitsAnswer(numberedJSON(static_cast<std::uint32_t>(
                                                   std::strtoul(got.c_str() + number + 17, nullptr, 10))),
                                               kClose));
      ++(ok ? answered : bad);
      if (!ok && badSample.empty()) badSample = got;
    }
  });

  constexpr std::uint32_t kFrames = 100000;
  std::size_t sent = 0;
  std::size_t received = 0;
  std::size_t torn = 0;
  auto count = [&](const std::vector<std::string>& lines) {
    std::size_t frames = 0;
    for (const std::string& l : lines) {
      frames += l.find(kReceived) != std::string::npos ? 1 : 0;
      torn += wholeLine(l) ? 0 : 1;
    }
    received += frames;
    return frames;
  };
  const auto start = Clock::now();
  for (std::uint32_t i = 1; i <= kFrames && Clock::now() - start < 60s; ++i) {
    sent += sender.Send(numberedFrame(i)) ? 1 : 0;
    if (i % 5000 == 0) count(newLines());
  }
  EXPECT_EQ(sent, kFrames);

  // Once the queue is drained (the log stops growing), the next frame is the one served.
  for (int quiet = 0, rounds = 0; quiet < 3 && rounds < 200; ++rounds) {
    std::this_thread::sleep_for(100ms);
    quiet = count(newLines()) == 0 ? quiet + 1 : 0;
  }
  flooding = false;
  client.join();

  ASSERT_TRUE(sender.Send(numberedFrame(kFrames + 1)));
  const std::string want = StatusBitsAnswer(numberedJSON(kFrames + 1), kClose);
  std::string got;
  for (int i = 0; i < 100 && got != want; ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    got = GetUntilClosed(service.HTTPPort());
  }
  EXPECT_EQ(got, want) << "the last frame sent is not the one served";

  EXPECT_GT(received, 0u);
  EXPECT_EQ(torn, 0u) << "log lines torn or interleaved";
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(bad.load(), 0) << "answers during the flood were not whole:\n" << badSample;
  RecordProperty("frames_logged", static_cast<int>(received));
  ASSERT_TRUE(ExitedWithZero(service.Stop()));
}

// Bytes that look like nothing in particular, the same on every run.
std::string noise(std::size_t length, std::uint32_t seed) {
  std::string out(length, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

// Every length from 0 to 3000 bytes, one datagram each, each waited for, all logged in
// order as the record of their first 68 bytes. A long one is the distinct-fields frame with
// its length's low byte in LifeB and noise after the 68th byte; a short one is zeros
// with its length in LifeB. Longs and shorts alternate while shorts last, so that each
// short one follows a long one whose bytes beyond its end would show if the buffer
// were not fresh.
TEST_F(Stress, DatagramsOfEveryLength) {
  struct Datagram {
    std::string bytes;
    std::string text;
  };
  auto datagram = [](std::size_t length) {
    const std::string lifeB = "LifeB:" + std::to_string(length & 0xFF);
    if (length < tcms::kFrameSize) {
      std::string bytes(length, '\0');
      if (length > 0) bytes[0] = static_cast<char>(length);
      return Datagram{bytes, length > 0 ? ReplaceOnce(kZeroText, "LifeB:0", lifeB) : kZeroText};
    }
    std::string bytes = kDistinctFieldsBytes + noise(length - kDistinctFieldsBytes.size(), static_cast<std::uint32_t>(length));
    bytes[0] = static_cast<char>(length & 0xFF);
    return Datagram{bytes, ReplaceOnce(kDistinctFieldsText, "LifeB:42", lifeB)};
  };
  std::vector<std::size_t> lengths;
  for (std::size_t longer = 3000, shorter = 0; longer >= tcms::kFrameSize; --longer) {
    lengths.push_back(longer);
    if (shorter < tcms::kFrameSize) lengths.push_back(shorter++);
  }
  ASSERT_EQ(lengths.size(), 3001u);

  std::vector<std::string> want;
  std::vector<std::string> got;
  const auto start = Clock::now();
  for (std::size_t length : lengths) {
    if (Clock::now() - start > 90s) break;
    const Datagram d = datagram(length);
    want.push_back(ReceivedLine(d.text));
    ASSERT_TRUE(sender.Send(d.bytes)) << length;
    const auto deadline = Clock::now() + 5s;
    while (got.size() < want.size() && Clock::now() < deadline) {
      for (const std::string& l : newLines()) {
        ASSERT_TRUE(wholeLine(l)) << l;
        if (l.find(kReceived) != std::string::npos) got.push_back(WithoutTime(l));
      }
      if (got.size() < want.size()) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(got.size(), want.size()) << "datagram of " << length << " bytes not logged:\n"
                                       << service.Stderr().substr(0, 4000);
  }
  ASSERT_EQ(got.size(), lengths.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "length " << lengths[i];

  // The last one (68 bytes) is what is served.
  EXPECT_EQ(GetUntilClosed(service.HTTPPort()),
            StatusBitsAnswer(ReplaceOnce(kDistinctFieldsJSON, "\"life_b\":42,", "\"life_b\":68,"), kClose));
  // A float the JSON form cannot hold is logged in the text form, and served as 500.
  std::string nan = kDistinctFieldsBytes;
  nan.replace(60, 4, "\x7f\xc0\x00\x00", 4);  // GpsLatitudeDD
  ASSERT_TRUE(sender.Send(nan));
  ASSERT_TRUE(
      service.WaitForStderr(ReceivedLine(ReplaceOnce(kDistinctFieldsText, "GpsLatitudeDD:52.3676", "GpsLatitudeDD:NaN"))));
  EXPECT_EQ(GetUntilClosed(service.HTTPPort()),
            "HTTP/1.1 500 Internal Server Error\r\n" + kDate + kEmptyBody + kClose + "\r\n");
  EXPECT_TRUE(service.WaitForStderr(
      R"(level=error msg="json encoding status bits error" error="json: unsupported value: NaN")"));
  ASSERT_TRUE(ExitedWithZero(service.Stop()));
}

}  // namespace
}  // namespace morvane::testing
