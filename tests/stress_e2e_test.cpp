// The receive path under load, through the service's real multicast socket inside the
// test's private network namespace: a flood of frames while clients keep asking, and
// datagrams of every length up to well past the receive buffer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/json.hpp"
#include "internal/tcms/record.hpp"
#include "tests/logged_service.hpp"
#include "tests/support/support.hpp"

namespace morvane::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kReceived[] = "msg=\"Received SensorbusStsM packet: ";

// Reads a growing log file from where it stopped last time, line by line.
class LogTail {
 public:
  explicit LogTail(std::string path) : path_(std::move(path)) {}

  // Complete lines added since the last call.
  std::vector<std::string> NewLines() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += chunk.size();
    partial_ += chunk;
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n', start)) {
      lines.push_back(partial_.substr(start, nl - start));
      start = nl + 1;
    }
    partial_.erase(0, start);
    return lines;
  }

 private:
  std::string path_;
  std::size_t offset_ = 0;
  std::string partial_;
};

// The record a datagram stands for: its first 68 bytes, zero-filled where it is shorter.
std::expected<tcms::SensorbusStsM, Error> recordOf(std::string_view datagram) {
  std::uint8_t frame[tcms::kFrameSize] = {};
  std::memcpy(frame, datagram.data(), std::min(datagram.size(), sizeof frame));
  return tcms::UnpackSensorbusStsM(std::span<const std::uint8_t>(frame));
}

// The record's text form as the receive task logs it.
std::string textOf(std::string_view datagram) {
  auto record = recordOf(datagram);
  return record ? tcms::FormatSensorbusStsM(*record) : "";
}

// What GET /v1/status-bits answers for that record: status and body.
std::pair<int, std::string> answerFor(std::string_view datagram) {
  auto record = recordOf(datagram);
  std::string json;
  if (!record || !api::EncodeStatusBits(*record, json)) return {500, ""};
  return {200, json};
}

// A plain-form log line, whole: the time pair, a level, and nothing torn off.
bool wholeLine(const std::string& line) {
  return line.starts_with("time=\"") && line.find("\" level=") == 26 && line.back() != ' ';
}

// A frame that carries `n` in ServiceNumber and its low byte in LifeB.
std::string numberedFrame(std::uint32_t n) {
  std::string f(tcms::kFrameSize, '\0');
  f[0] = static_cast<char>(n & 0xFF);
  for (int i = 0; i < 4; ++i) f[8 + i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
  f[32] = 0x41;  // GpsSpeedOverGround 12.5
  f[33] = 0x48;
  return f;
}

// The service once it listens for frames, a sender to its group, and its log read as it grows.
class Stress : public ::testing::Test {
 protected:
  void SetUp() override {
    MORVANE_REQUIRE_NETNS();
    service_ = std::make_unique<LoggedService>();
    ASSERT_TRUE(service_->Ready());
    ASSERT_TRUE(service_->WaitForLog("Listening for TCMS packets on")) << service_->Log();
    sender_ = std::make_unique<DatagramSender>(kGroup, service_->UDPPort());
    tail_ = std::make_unique<LogTail>(service_->LogPath());
  }

  std::unique_ptr<LoggedService> service_;
  std::unique_ptr<DatagramSender> sender_;
  std::unique_ptr<LogTail> tail_;
};

TEST_F(Stress, HundredThousandFramesThenTheLastIsServed) {
  LoggedService& s = *service_;
  DatagramSender& sender = *sender_;
  LogTail& tail = *tail_;

  // Clients keep asking all through the flood; every answer must be whole.
  std::atomic<bool> flooding{true};
  std::atomic<int> answered{0};
  std::atomic<int> bad{0};
  std::thread client([&] {
    const auto until = Clock::now() + 60s;
    while (flooding && Clock::now() < until) {
      const Response r = ParseResponse(HTTPGet(s.HTTPPort()));
      const bool ok = r.status == 200 && r.body.size() >= 693 && r.body.ends_with("}\n") &&
                      r.Field("Content-Length") == std::to_string(r.body.size());
      ++(ok ? answered : bad);
    }
  });

  constexpr std::uint32_t kFrames = 100000;
  std::size_t sent = 0;
  std::size_t received = 0;
  std::size_t torn = 0;
  const auto start = Clock::now();
  for (std::uint32_t i = 1; i <= kFrames && Clock::now() - start < 60s; ++i) {
    sent += sender.Send(numberedFrame(i)) ? 1 : 0;
    if (i % 5000 == 0) {
      for (const std::string& l : tail.NewLines()) {
        received += l.find(kReceived) != std::string::npos ? 1 : 0;
        torn += wholeLine(l) ? 0 : 1;
      }
    }
  }
  EXPECT_EQ(sent, kFrames);

  // Once the queue is drained (the log stops growing), the next frame is the one served.
  for (int quiet = 0, rounds = 0; quiet < 3 && rounds < 200; ++rounds) {
    std::this_thread::sleep_for(100ms);
    const auto lines = tail.NewLines();
    for (const std::string& l : lines) {
      received += l.find(kReceived) != std::string::npos ? 1 : 0;
      torn += wholeLine(l) ? 0 : 1;
    }
    quiet = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
              return l.find(kReceived) != std::string::npos;
            }) == 0
                ? quiet + 1
                : 0;
  }
  flooding = false;
  client.join();

  const std::string last = numberedFrame(kFrames + 1);
  ASSERT_TRUE(sender.Send(last));
  const auto [status, body] = answerFor(last);
  ASSERT_EQ(status, 200);
  Response r;
  for (int i = 0; i < 100; ++i) {
    r = ParseResponse(HTTPGet(s.HTTPPort()));
    if (r.body == body) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body) << "the last frame sent is not the one served";
  EXPECT_THAT(r.body, HasSubstr("\"service_number\":100001,"));

  EXPECT_GT(received, 0u);
  EXPECT_EQ(torn, 0u) << "log lines torn or interleaved";
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(bad.load(), 0) << "answers during the flood were not whole";
  RecordProperty("frames_logged", static_cast<int>(received));
  ASSERT_TRUE(ExitedWithZero(s.Stop(5s)));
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

// Every length from 0 to 3000 bytes, one datagram each, each waited for: all are logged
// as the record of their first 68 bytes (zeros after a short one's end), in order.
TEST_F(Stress, DatagramsOfEveryLength) {
  LoggedService& s = *service_;
  DatagramSender& sender = *sender_;
  LogTail& tail = *tail_;

  std::vector<std::string> want;
  std::vector<std::string> got;
  std::string lastDatagram;
  const auto start = Clock::now();
  for (std::size_t length = 0; length <= 3000 && Clock::now() - start < 90s; ++length) {
    lastDatagram = noise(length, static_cast<std::uint32_t>(length));
    want.push_back("level=info " + std::string(kReceived) + textOf(lastDatagram) + "\"");
    ASSERT_TRUE(sender.Send(lastDatagram)) << length;
    const auto deadline = Clock::now() + 5s;
    while (got.size() < want.size() && Clock::now() < deadline) {
      for (const std::string& l : tail.NewLines()) {
        ASSERT_TRUE(wholeLine(l)) << l;
        if (l.find(kReceived) != std::string::npos) got.push_back(WithoutTime(l));
      }
      if (got.size() < want.size()) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(got.size(), want.size()) << "datagram of " << length << " bytes not logged:\n"
                                       << s.Log().substr(0, 4000);
  }
  ASSERT_EQ(got.size(), 3001u);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "length " << i;

  // The last one is what is served: 200 with its JSON, or 500 when a float of it is
  // NaN or infinite.
  const auto [status, body] = answerFor(lastDatagram);
  const Response r = ParseResponse(HTTPGet(s.HTTPPort()));
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body);
  ASSERT_TRUE(ExitedWithZero(s.Stop(5s)));
}

}  // namespace
}  // namespace morvane::testing
