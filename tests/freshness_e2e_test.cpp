// The metrics listener's freshness resources against the built service, with real
// clients: curl for readiness and the record's tag, a socket of our own reading the
// event stream as an EventSource would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"
#include "tests/testdata/testdata.hpp"

namespace morvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using tcms::testdata::kDistinctFieldsFrame;
using tcms::testdata::kDistinctFieldsJSON;

// curl's view of one request: status, head fields (lower-case names) and body.
struct Curl {
  int code = 0;
  std::string head;
  std::string body;
};

Curl curl(int port, const std::string& path, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"/usr/bin/curl", "-s", "--max-time", "5", "-D", "/dev/stderr", "-o", "/dev/stdout"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  const CommandRun run = RunCommand(args);
  Curl c;
  c.head = run.err;
  c.body = run.out;
  if (c.head.starts_with("HTTP/1.1 ")) c.code = std::stoi(c.head.substr(9, 3));
  // Field names in lower case, values as they came.
  for (std::size_t line = 0; line < c.head.size();) {
    const std::size_t end = std::min(c.head.find("\r\n", line), c.head.size());
    const std::size_t colon = std::min(c.head.find(':', line), end);
    for (std::size_t i = line; i < colon; ++i)
      if (c.head[i] >= 'A' && c.head[i] <= 'Z') c.head[i] = static_cast<char>(c.head[i] - 'A' + 'a');
    line = end + 2;
  }
  return c;
}

// The value of field `name` (lower case) in a head that curl wrote, or "".
std::string field(const Curl& c, const std::string& name) {
  const std::size_t at = c.head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const std::size_t from = at + name.size() + 4;
  return c.head.substr(from, c.head.find("\r\n", from) - from);
}

const std::string kFrame(reinterpret_cast<const char*>(kDistinctFieldsFrame.data()), kDistinctFieldsFrame.size());

// The frame with its first byte (life_b's) set to `n`: tells frames apart.
std::string frameNumbered(unsigned n) {
  std::string f = kFrame;
  f[0] = static_cast<char>(n & 0xff);
  return f;
}

class Freshness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.Started());
    ASSERT_TRUE(WaitForListening("127.0.0.1", metricsPort)) << service.Stderr();
  }
  // Sends `frame` and waits until the listener serves it (its tag changed).
  bool sendAndWait(const std::string& frame) {
    const std::string tag = field(curl(metricsPort, "/v1/status-bits"), "etag");
    if (!sender.Send(frame)) return false;
    for (int i = 0; i < 250; ++i) {
      if (field(curl(metricsPort, "/v1/status-bits"), "etag") != tag) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  const int metricsPort = FreeTCPPort();
  Service service{{.env = {"MORVANE_METRICS_PORT=" + std::to_string(metricsPort),
                           "MORVANE_STATUS_BITS_STALE_AFTER=400ms"}}};
  DatagramSender sender{kGroup, service.UDPPort()};
};

TEST_F(Freshness, ReadyOnlyWhileTheLastFrameIsFresh) {
  const Curl healthy = curl(metricsPort, "/-/healthy");
  EXPECT_EQ(healthy.code, 200) << healthy.head;
  const Curl none = curl(metricsPort, "/-/ready");
  EXPECT_EQ(none.code, 503) << none.head;
  EXPECT_EQ(none.body, "no frame received yet\n");
  const Curl noRecord = curl(metricsPort, "/v1/status-bits");
  EXPECT_EQ(noRecord.code, 503);
  EXPECT_EQ(noRecord.body, "no frame received yet\n") << "no zeros served as a record";

  ASSERT_TRUE(sendAndWait(kFrame)) << service.Stderr();
  const Curl fresh = curl(metricsPort, "/-/ready");
  EXPECT_EQ(fresh.code, 200) << fresh.head;
  EXPECT_THAT(fresh.body, MatchesRegex("last frame 0\\.[0-4] s ago\n"));
  EXPECT_EQ(curl(metricsPort, "/-/ready", {"-I"}).code, 200);

  std::this_thread::sleep_for(600ms);
  const Curl stale = curl(metricsPort, "/-/ready");
  EXPECT_EQ(stale.code, 503);
  EXPECT_THAT(stale.body, MatchesRegex("last frame [0-9]\\.[0-9] s ago\n"));
  EXPECT_EQ(field(stale, "access-control-allow-origin"), "*");
  ASSERT_TRUE(sendAndWait(kFrame));
  EXPECT_EQ(curl(metricsPort, "/-/ready").code, 200);
}

TEST_F(Freshness, RecordWithItsTagAndReceiveTime) {
  ASSERT_TRUE(sendAndWait(kFrame)) << service.Stderr();
  const Curl got = curl(metricsPort, "/v1/status-bits");
  EXPECT_EQ(got.code, 200) << got.head;
  EXPECT_EQ(got.body, kDistinctFieldsJSON) << "the document of the status-bits port";
  EXPECT_EQ(field(got, "content-type"), "application/json");
  EXPECT_EQ(field(got, "cache-control"), "no-cache");
  EXPECT_EQ(field(got, "access-control-allow-origin"), "*");
  const std::string tag = field(got, "etag");
  EXPECT_THAT(tag, MatchesRegex("\"[0-9a-f]{16}-[0-9]+\""));
  EXPECT_THAT(field(got, "last-modified"),
              MatchesRegex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT"));

  const Curl head = curl(metricsPort, "/v1/status-bits", {"-I"});
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(field(head, "etag"), tag);
  EXPECT_EQ(field(head, "content-length"), std::to_string(got.body.size()));

  // A client that holds the record asks with its tag: 304, the tag, no body.
  const Curl same = curl(metricsPort, "/v1/status-bits", {"-H", "If-None-Match: " + tag});
  EXPECT_EQ(same.code, 304) << same.head;
  EXPECT_THAT(same.head, ::testing::StartsWith("http/1.1 304 not modified\r\n"));  // the head lower-cased
  EXPECT_EQ(field(same, "etag"), tag);
  EXPECT_EQ(field(same, "content-length"), "");
  EXPECT_EQ(same.body, "");

  // The same bytes again: another frame, another tag, and the old tag's 304 is over.
  ASSERT_TRUE(sendAndWait(kFrame));
  const Curl again = curl(metricsPort, "/v1/status-bits");
  EXPECT_NE(field(again, "etag"), tag);
  EXPECT_EQ(again.body, got.body);
  EXPECT_EQ(curl(metricsPort, "/v1/status-bits", {"-H", "If-None-Match: " + tag}).code, 200);

  // The status-bits port is as it was.
  EXPECT_EQ(GetUntilClosed(service.HTTPPort()), StatusBitsAnswer(kDistinctFieldsJSON, kClose));
}

TEST(FreshnessRuns, TagsOfAnotherRunNameNoRecordOfThisOne) {
  std::vector<std::string> tags;
  for (int run = 0; run < 2; ++run) {
    const int port = FreeTCPPort();
    Service s({.env = {"MORVANE_METRICS_PORT=" + std::to_string(port)}});
    ASSERT_TRUE(s.Started());
    ASSERT_TRUE(WaitForListening("127.0.0.1", port));
    DatagramSender sender(kGroup, s.UDPPort());
    ASSERT_TRUE(sender.Send(kFrame));
    std::string tag;
    for (int i = 0; i < 250 && tag.empty(); ++i) {
      tag = field(curl(port, "/v1/status-bits"), "etag");
      if (tag.empty()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_THAT(tag, MatchesRegex("\"[0-9a-f]{16}-1\"")) << "the first frame of each run";
    tags.push_back(tag);
    ASSERT_TRUE(ExitedWithZero(s.Stop())) << s.Stderr();
  }
  EXPECT_NE(tags[0], tags[1]);
}

TEST(FreshnessSetting, BadStaleAfterIsFatal) {
  Service s({.env = {"MORVANE_STATUS_BITS_STALE_AFTER=0s"}});  // whether or not the listener is on
  EXPECT_EQ(s.Wait(), 1);
  const auto lines = s.Lines();
  ASSERT_EQ(lines.size(), 2u) << s.Stderr();
  EXPECT_EQ(lines[0], kStartLine);
  EXPECT_EQ(lines[1], R"(level=fatal msg="failed to initialise service config: environment variable parse error: )"
                      R"(reading environment: assigning MORVANE_STATUS_BITS_STALE_AFTER to StatusBitsStaleAfter: )"
                      R"(converting '0s' to type duration. details: parse duration: parsing \"0s\": out of range, )"
                      R"(must be more than 0 and at most 24h")");
}

// An event stream read from a socket of our own.
class EventReader {
 public:
  // A small receive buffer is set before the connection, so that the window the
  // service sees is small from the start.
  explicit EventReader(int port, int receiveBuffer = 0) : fd(socket(AF_INET, SOCK_STREAM, 0)) {
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string_view request = "GET /v1/status-bits/events HTTP/1.1\r\nHost: a\r\nAccept: text/event-stream\r\n\r\n";
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~EventReader() { close(fd); }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // Reads for up to `wait`, or until `n` events have come; returns the events so far.
  // A wait of 0 takes what has come without waiting.
  std::vector<std::string> Read(std::size_t n, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (events.size() < n) {
      pollfd p{fd, POLLIN, 0};
      const int left = std::clamp(MillisecondsLeft(deadline), 0, 20);
      if (poll(&p, 1, left) <= 0) {
        if (Clock::now() >= deadline) break;
        continue;
      }
      char buf[65536];
      const ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      raw.append(buf, static_cast<std::size_t>(got));
      split();
    }
    return events;
  }
  const std::string& Head() const { return head; }
  std::size_t Pending() const { return raw.size() + body.size(); }

 private:
  // Cuts the head, the chunk framing and the events out of what came.
  void split() {
    if (head.empty()) {
      const std::size_t end = raw.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head = raw.substr(0, end + 4);
      raw.erase(0, end + 4);
    }
    for (;;) {
      const std::size_t line = raw.find("\r\n");
      if (line == std::string::npos) return;
      const std::size_t size = std::stoul(raw.substr(0, line), nullptr, 16);
      if (raw.size() < line + 2 + size + 2) return;
      body += raw.substr(line + 2, size);
      raw.erase(0, line + 2 + size + 2);
      for (std::size_t end; (end = body.find("\n\n")) != std::string::npos;) {
        // Comment lines (the heartbeat) are no events, as an EventSource sees it.
        if (body[0] == ':') ++comments;
        else events.push_back(body.substr(0, end + 1));
        body.erase(0, end + 2);
      }
    }
  }

  int fd;
  std::string raw, head, body;
  std::vector<std::string> events;

 public:
  int comments = 0;
};

std::string idOf(const std::string& event) {
  if (!event.starts_with("id: ")) return "";
  return event.substr(4, event.find('\n') - 4);
}

TEST_F(Freshness, OneEventPerFrameInOrder) {
  EventReader reader(metricsPort);
  auto first = reader.Read(1, 2s);
  ASSERT_EQ(first.size(), 1u) << reader.Head();
  EXPECT_THAT(reader.Head(), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reader.Head(), HasSubstr("\r\nContent-Type: text/event-stream\r\n"));
  EXPECT_THAT(reader.Head(), HasSubstr("\r\nAccess-Control-Allow-Origin: *\r\n"));
  EXPECT_EQ(first[0], "event: none\ndata: no frame received yet\n");

  // Ten frames a second for two seconds.
  constexpr unsigned kFrames = 20;
  for (unsigned i = 1; i <= kFrames; ++i) {
    ASSERT_TRUE(sender.Send(frameNumbered(i)));
    std::this_thread::sleep_for(100ms);
  }
  const auto events = reader.Read(1 + kFrames, 2s);
  ASSERT_EQ(events.size(), 1 + kFrames) << service.Stderr();
  std::string runPart;
  for (unsigned i = 1; i <= kFrames; ++i) {
    const std::string& e = events[i];
    SCOPED_TRACE(e);
    const std::string id = idOf(e);
    ASSERT_THAT(id, MatchesRegex("[0-9a-f]{16}-[0-9]+"));
    if (i == 1) runPart = id.substr(0, 16);
    EXPECT_EQ(id, runPart + "-" + std::to_string(i)) << "in order, none left out";
    EXPECT_THAT(e, HasSubstr("\nevent: status-bits\ndata: {\"age_seconds\":0.0"));
    EXPECT_THAT(e, HasSubstr("\"status_bits\":{\"life_b\":" + std::to_string(i) + ","));
  }
}

TEST_F(Freshness, StalledReaderGetsTheLatestRecordNotAQueue) {
  EventReader reader(metricsPort, 4096);
  ASSERT_EQ(reader.Read(1, 2s).size(), 1u);
  const long rssBefore = ProcStatusKB(service.Pid(), "VmRSS");
  // About 20 MB of events, had each frame become one, while the reader reads nothing.
  constexpr unsigned kFrames = 15000;
  for (unsigned i = 1; i <= kFrames; ++i) {
    ASSERT_TRUE(sender.Send(frameNumbered(i)));
    if (i % 200 == 0) std::this_thread::sleep_for(5ms);  // within the service's socket buffer
  }
  std::this_thread::sleep_for(500ms);
  const long rssAfter = ProcStatusKB(service.Pid(), "VmRSS");
  const auto events = reader.Read(kFrames, 3s);
  ASSERT_GE(events.size(), 2u);
  EXPECT_LT(events.size(), kFrames / 4) << "the stalled reader did not get a queue";
  const std::string latest = field(curl(metricsPort, "/v1/status-bits"), "etag");
  EXPECT_EQ("\"" + idOf(events.back()) + "\"", latest) << "the last event is the latest record; events " << events.size() << " pending " << reader.Pending();
  EXPECT_LT(rssAfter - rssBefore, 8 * 1024) << "kB; before " << rssBefore;
}

TEST_F(Freshness, StreamsAreBoundedAndCloseAtTheStop) {
  std::vector<std::unique_ptr<EventReader>> readers;
  for (int i = 0; i < 128; ++i) {
    readers.push_back(std::make_unique<EventReader>(metricsPort));
    ASSERT_EQ(readers.back()->Read(1, 2s).size(), 1u) << i;
  }
  const Curl over = curl(metricsPort, "/v1/status-bits/events");
  EXPECT_EQ(over.code, 503);
  EXPECT_EQ(over.body, "too many event streams\n");

  std::chrono::milliseconds took{};
  ASSERT_TRUE(ExitedWithZero(service.Stop(5s, &took))) << service.Stderr();
  EXPECT_LT(took, 2500ms) << "open streams do not hold the stop";
}

// Measurements, run by hand (--gtest_also_run_disabled_tests): they take minutes and
// print figures rather than judge them.

// Frame to event over 1,000 frames at 10 a second, beside a client that polls the
// record every 100 ms.
TEST_F(Freshness, DISABLED_MeasureFrameToEventLatency) {
  EventReader reader(metricsPort);
  ASSERT_EQ(reader.Read(1, 2s).size(), 1u);
  std::atomic<bool> polling = true;
  std::atomic<int> polls = 0;
  std::jthread poller([&] {
    while (polling) {
      if (HTTPGetBody(metricsPort, "/v1/status-bits")) ++polls;
      std::this_thread::sleep_for(100ms);
    }
  });
  struct StopPolling {
    std::atomic<bool>& polling;
    ~StopPolling() { polling = false; }
  } stopPolling{polling};
  std::vector<double> micros;
  const unsigned frames = std::getenv("MORVANE_LATENCY_FRAMES") ? std::stoi(std::getenv("MORVANE_LATENCY_FRAMES")) : 1000;
  for (unsigned i = 1; i <= frames; ++i) {
    const auto sent = Clock::now();
    ASSERT_TRUE(sender.Send(frameNumbered(i)));
    ASSERT_EQ(reader.Read(1 + i, 2s).size(), 1 + i) << i;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    std::this_thread::sleep_until(sent + 100ms);
  }
  polling = false;
  poller.join();
  std::sort(micros.begin(), micros.end());
  std::printf("frame to event over %zu frames: median %.0f us, p99 %.0f us, max %.0f us; %d polls beside; "
              "%d heartbeats\n",
              micros.size(), micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back(), polls.load(),
              reader.comments);
}

// The service's memory with 100 open streams that read, one that stalls, and a flood.
TEST_F(Freshness, DISABLED_MeasureMemoryUnderFlood) {
  std::vector<std::unique_ptr<EventReader>> readers;
  for (int i = 0; i < 100; ++i) {
    readers.push_back(std::make_unique<EventReader>(metricsPort));
    ASSERT_EQ(readers.back()->Read(1, 2s).size(), 1u);
  }
  EventReader stalled(metricsPort, 4096);
  ASSERT_EQ(stalled.Read(1, 2s).size(), 1u);
  const long before = ProcStatusKB(service.Pid(), "VmRSS");
  constexpr unsigned kFrames = 30000;
  for (unsigned i = 1; i <= kFrames; ++i) {
    ASSERT_TRUE(sender.Send(frameNumbered(i)));
    if (i % 100 == 0) {
      for (auto& r : readers) r->Read(SIZE_MAX, 0ms);
      std::this_thread::sleep_for(2ms);
    }
  }
  std::this_thread::sleep_for(500ms);
  const long after = ProcStatusKB(service.Pid(), "VmRSS");
  const long peak = ProcStatusKB(service.Pid(), "VmHWM");
  const auto got = stalled.Read(kFrames, 3s);
  std::printf("RSS %ld kB before, %ld kB after %u frames (peak %ld kB); stalled reader got %zu events\n", before,
              after, kFrames, peak, got.size());
}

}  // namespace
}  // namespace morvane::testing
