#include "internal/tcms/receiver/receiver.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/stderr_capture.hpp"
#include "tests/testdata/testdata.hpp"

namespace morvane::tcms {
namespace {

using namespace std::chrono_literals;

int openDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// The log lines that went to standard error, without their time and level keys.
std::vector<std::string> messages(const std::string& captured) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < captured.size()) {
    std::size_t end = captured.find('\n', start);
    if (end == std::string::npos) end = captured.size();
    std::string line = captured.substr(start, end - start);
    std::size_t level = line.find(" level=");
    out.push_back(level == std::string::npos ? line : line.substr(level + 1));
    start = end + 1;
  }
  return out;
}

// Failures that need no group join: exact error text, whether the listening line
// came first, and no descriptor left open.
TEST(NewReceiverTest, StartUpFailures) {
  struct Case {
    const char* address;
    const char* listening;  // nullptr: no listening line
    const char* want;
  };
  const Case cases[] = {
      {"239.34.0.68", nullptr, "address 239.34.0.68: missing port in address"},
      {"[ff02::1]:12068", nullptr, "address ff02::1: no suitable address found"},
      {":12068", ":12068", "listen udp4 :12068: missing address"},
      {"", ":0", "listen udp4 :0: missing address"},
      {"127.0.0.1:0", "127.0.0.1:0", "listen udp4 127.0.0.1:0: setsockopt: invalid argument"},
      {"localhost:0", "127.0.0.1:0", "listen udp4 127.0.0.1:0: setsockopt: invalid argument"},
      {"198.51.100.1:12068", "198.51.100.1:12068",
       "listen udp4 198.51.100.1:12068: bind: cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto store = NewStore();
    const int before = openDescriptors();
    morvane::testing::StderrCapture capture;
    auto got = NewReceiver(c.address, *store);
    const std::string captured = capture.Finish();
    EXPECT_EQ(openDescriptors(), before);

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    if (c.listening == nullptr) {
      EXPECT_EQ(captured, "");
    } else {
      EXPECT_EQ(messages(captured), std::vector<std::string>{testdata::ListeningLine(c.listening)});
    }
  }
}

using testdata::kClosingLine;
using testdata::kDistinctFieldsFrame;
using testdata::kDistinctFieldsText;
using testdata::ReceivedLine;

// The receive task over a plain UDP socket on loopback (no group), fed by a test
// sender: the loop itself is the same whatever the socket joined.
class ReceiveTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(conn, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(conn, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t len = sizeof to;
    ASSERT_EQ(getsockname(conn, reinterpret_cast<sockaddr*>(&to), &len), 0);
    sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0);
  }
  void TearDown() override {
    if (sender >= 0) close(sender);
  }

  // The receiver over the test's socket, which it then owns, with the read time-out
  // that NewReceiver sets.
  std::unique_ptr<Receiver> newReceiver(metrics::ReceiverCounters* counters = nullptr) {
    UDPConn owned(conn);
    EXPECT_TRUE(SetReadTimeout(owned).has_value());
    return std::make_unique<Receiver>(*store, std::move(owned), counters);
  }

  void send(const void* data, std::size_t size) {
    ASSERT_EQ(sendto(sender, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(size));
  }

  // Waits (bounded) until the store's LifeB equals `lifeB`.
  bool waitForLifeB(const Store& store, std::uint8_t lifeB) {
    for (int i = 0; i < 300; ++i) {
      if (store.Get().LifeB == lifeB) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  int conn = -1;
  int sender = -1;
  sockaddr_in to{};
  std::unique_ptr<Store> store = NewStore();
  sync::StopContext stop;
  sync::WaitGroup wg;
};

TEST_F(ReceiveTaskTest, StoresAndLogsEveryDatagramThenClosesOnStop) {
  morvane::testing::StderrCapture capture;
  metrics::ReceiverCounters counters;
  newReceiver(&counters)->Start(stop, wg);  // the receiver object goes; the task owns the socket

  send(kDistinctFieldsFrame.data(), kDistinctFieldsFrame.size());
  EXPECT_TRUE(waitForLifeB(*store, 42));
  const SensorbusStsM example = store->Get();

  // 10 bytes: the rest of the record is zero, whatever came before; ServiceNumber
  // had only its two zero high bytes in the datagram.
  send(kDistinctFieldsFrame.data(), 10);
  // 3000 bytes with a different first byte: only the first 68 count.
  std::vector<std::uint8_t> big(3000, 0xEE);
  std::copy(kDistinctFieldsFrame.begin(), kDistinctFieldsFrame.end(), big.begin());
  big[0] = 7;
  send(big.data(), big.size());
  EXPECT_TRUE(waitForLifeB(*store, 7));
  SensorbusStsM fromBig = store->Get();
  fromBig.LifeB = 42;
  EXPECT_EQ(std::memcmp(&fromBig, &example, sizeof example), 0);

  // Empty: the zero record.
  send("", 0);
  EXPECT_TRUE(waitForLifeB(*store, 0));

  const auto stopped = std::chrono::steady_clock::now();
  stop.Cancel();
  wg.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1500ms);
  const std::string captured = capture.Finish();

  const SensorbusStsM zero{};
  SensorbusStsM now = store->Get();
  EXPECT_EQ(std::memcmp(&now, &zero, sizeof zero), 0);
  EXPECT_EQ(fcntl(conn, F_GETFD), -1);  // closed by the task

  // By length: a frame, 10 bytes, 3000 bytes, none.
  EXPECT_EQ(counters.framesReceived, 4u);
  EXPECT_EQ(counters.shorterFrames, 2u);
  EXPECT_EQ(counters.longerFrames, 1u);
  EXPECT_EQ(counters.readErrors, 0u);

  const std::string bigText = testdata::ReplaceOnce(kDistinctFieldsText, "LifeB:42", "LifeB:7");
  EXPECT_EQ(messages(captured), (std::vector<std::string>{
                                    ReceivedLine(kDistinctFieldsText),
                                    ReceivedLine(testdata::kDistinctFieldsFirstTenBytesText),
                                    ReceivedLine(bigText),
                                    ReceivedLine(testdata::kZeroText),
                                    kClosingLine,
                                }));
}

TEST_F(ReceiveTaskTest, AlreadyStoppedReadsNothing) {
  stop.Cancel();
  send(kDistinctFieldsFrame.data(), kDistinctFieldsFrame.size());  // queued, but never read

  morvane::testing::StderrCapture capture;
  auto receiver = newReceiver();
  receiver->Start(stop, wg);
  wg.Wait();
  const std::string captured = capture.Finish();

  EXPECT_EQ(messages(captured), std::vector<std::string>{kClosingLine});
  EXPECT_EQ(store->Get().LifeB, 0);
  EXPECT_EQ(fcntl(conn, F_GETFD), -1);
}

// A datagram that arrives while the task waits in its read, after the stop, is
// still handled before the task ends.
TEST_F(ReceiveTaskTest, DatagramReadAfterStopIsStillStored) {
  morvane::testing::StderrCapture capture;
  auto receiver = newReceiver();
  receiver->Start(stop, wg);
  std::this_thread::sleep_for(200ms);  // the task is inside its first read by now
  stop.Cancel();
  send(kDistinctFieldsFrame.data(), kDistinctFieldsFrame.size());
  wg.Wait();
  const std::string captured = capture.Finish();

  EXPECT_EQ(store->Get().LifeB, 42);
  EXPECT_EQ(messages(captured),
            (std::vector<std::string>{ReceivedLine(kDistinctFieldsText), kClosingLine}));
}

TEST(ReceiverTest, UnstartedReceiverClosesItsSocket) {
  auto store = NewStore();
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  { Receiver receiver(*store, UDPConn(fd)); }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
}  // namespace morvane::tcms
