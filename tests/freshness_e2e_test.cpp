// The metrics listener's freshness resources against the built service, with real
// clients: curl for readiness and the record's tag, Debian's aiohttp for the event
// stream. The measurements read the stream with a socket of our own, so that they time
// the service rather than a client.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/clients.hpp"
#include "tests/support/support.hpp"
#include "tests/testdata/testdata.hpp"

namespace morvane::testing {
namespace {

namespace json = boost::json;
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

// An event stream read from a socket of our own, for the measurements.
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
  // A wait of 0 takes what has come without waiting. A reference, not a copy: the
  // latency measurement reads after every frame, and copying all events so far would
  // add its own growing time to each.
  const std::vector<std::string>& Read(std::size_t n, std::chrono::milliseconds wait) {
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

// ---- The event stream read by a real client: Debian's aiohttp (support/sse_client.py) ----

// The client on the metrics listener's event stream, with its options.
std::unique_ptr<ClientProcess> sseClient(int port, std::vector<std::string> options = {}) {
  std::vector<std::string> args = {"/usr/bin/python3", ClientScript("sse_client.py"),
                                   "http://127.0.0.1:" + std::to_string(port) + "/v1/status-bits/events"};
  args.insert(args.end(), options.begin(), options.end());
  return std::make_unique<ClientProcess>(args);
}

bool isEvent(const json::object& o) { return o.contains("event"); }

// The next event the client reports, those lines that are no event dropped.
std::optional<json::object> nextEvent(ClientProcess& c, std::chrono::milliseconds timeout) {
  return c.NextWhere(isEvent, timeout);
}

// The answer's head as the client saw it. The first wait covers the interpreter's start.
std::optional<json::object> streamHead(ClientProcess& c) {
  return c.NextWhere([](const json::object& o) { return o.contains("status"); }, 10s);
}

std::string headerOf(const json::object& head, std::string_view name) {
  const auto* h = head.if_contains("headers");
  return h && h->is_object() ? Text(h->as_object(), name) : "";
}

// The sequence of a status-bits event's data, or -1.
long long sequenceOf(const json::object& event) {
  boost::system::error_code ec;
  const json::value data = json::parse(Text(event, "data"), ec);
  return ec || !data.is_object() ? -1 : Integer(data.as_object(), "sequence");
}

TEST_F(Freshness, OneEventPerFrameInOrder) {
  auto client = sseClient(metricsPort);
  const auto head = streamHead(*client);
  ASSERT_TRUE(head) << client->Stderr();
  EXPECT_EQ(Integer(*head, "status"), 200);
  EXPECT_EQ(headerOf(*head, "content-type"), "text/event-stream");
  EXPECT_EQ(headerOf(*head, "access-control-allow-origin"), "*");
  EXPECT_EQ(headerOf(*head, "cache-control"), "no-cache");
  EXPECT_EQ(headerOf(*head, "transfer-encoding"), "chunked");
  const auto none = nextEvent(*client, 2s);
  ASSERT_TRUE(none) << client->Stderr();
  EXPECT_EQ(Text(*none, "event"), "none");
  EXPECT_EQ(Text(*none, "data"), "no frame received yet");
  EXPECT_EQ(Text(*none, "id"), "");

  // Ten frames a second for two seconds.
  constexpr unsigned kFrames = 20;
  for (unsigned i = 1; i <= kFrames; ++i) {
    ASSERT_TRUE(sender.Send(frameNumbered(i)));
    std::this_thread::sleep_for(100ms);
  }
  std::string runPart;
  for (unsigned i = 1; i <= kFrames; ++i) {
    const auto e = nextEvent(*client, 2s);
    ASSERT_TRUE(e) << "event " << i << "\n" << client->Stderr() << service.Stderr();
    SCOPED_TRACE(json::serialize(*e));
    const std::string id = Text(*e, "id");
    ASSERT_THAT(id, MatchesRegex("[0-9a-f]{16}-[0-9]+"));
    if (i == 1) runPart = id.substr(0, 16);
    EXPECT_EQ(id, runPart + "-" + std::to_string(i)) << "in order, none left out";
    EXPECT_EQ(Text(*e, "event"), "status-bits");
    const std::string data = Text(*e, "data");
    EXPECT_THAT(data, StartsWith("{\"age_seconds\":0.0"));
    EXPECT_THAT(data, HasSubstr(",\"sequence\":" + std::to_string(i) + ","));
    EXPECT_THAT(data, HasSubstr("\"status_bits\":{\"life_b\":" + std::to_string(i) + ","));
  }
  EXPECT_FALSE(nextEvent(*client, 200ms)) << "one event per frame";
}

// Last-Event-ID, as an EventSource sends it when it connects again: the current record
// at once unless the client has it already.
TEST_F(Freshness, LastEventIDResumes) {
  ASSERT_TRUE(sendAndWait(frameNumbered(1))) << service.Stderr();
  ASSERT_TRUE(sendAndWait(frameNumbered(2)));
  const std::string tag = field(curl(metricsPort, "/v1/status-bits"), "etag");
  ASSERT_THAT(tag, MatchesRegex("\"[0-9a-f]{16}-2\""));
  const std::string run = tag.substr(1, 16);
  const std::string otherRun = run == "0000000000000000" ? "1111111111111111" : "0000000000000000";

  struct Case {
    const char* name;
    std::string lastEventID;
    bool atOnce;  // the current record (frame 2) comes at once; else nothing till frame 3
  };
  const Case cases[] = {
      {"an older frame of this run", run + "-1", true},
      {"a frame of another run", otherRun + "-2", true},
      {"no frame number", run + "-x", true},
      {"the current frame: nothing new to tell", run + "-2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = sseClient(metricsPort, {"--last-event-id", c.lastEventID});
    ASSERT_TRUE(streamHead(*client)) << client->Stderr();
    if (!c.atOnce) {
      EXPECT_FALSE(nextEvent(*client, 300ms)) << "the client has this record";
      ASSERT_TRUE(sender.Send(frameNumbered(3)));
    }
    const auto e = nextEvent(*client, 2s);
    ASSERT_TRUE(e) << client->Stderr();
    EXPECT_EQ(Text(*e, "id"), run + (c.atOnce ? "-2" : "-3"));
    EXPECT_EQ(Text(*e, "event"), "status-bits");
  }
}

TEST_F(Freshness, StalledReaderGetsTheLatestRecordNotAQueue) {
  // A small kernel buffer and a small aiohttp buffer; reading stops after the first
  // event until the test says so.
  auto client = sseClient(metricsPort, {"--hold-after", "1", "--receive-buffer", "4096", "--read-buffer", "4096"});
  ASSERT_TRUE(client->NextWhere([](const json::object& o) { return o.contains("held"); }, 10s)) << client->Stderr();
  const long rssBefore = ProcStatusKB(service.Pid(), "VmRSS");
  // About 20 MB of events, had each frame become one (some 1,400 bytes each), while the
  // client reads nothing.
  constexpr unsigned kFrames = 15000;
  for (unsigned i = 1; i <= kFrames; ++i) {
    ASSERT_TRUE(sender.Send(frameNumbered(i)));
    if (i % 200 == 0) std::this_thread::sleep_for(5ms);  // within the service's socket buffer
  }
  std::this_thread::sleep_for(500ms);
  const long rssAfter = ProcStatusKB(service.Pid(), "VmRSS");
  const std::string latest = field(curl(metricsPort, "/v1/status-bits"), "etag");
  ASSERT_THAT(latest, MatchesRegex("\"[0-9a-f]{16}-[0-9]+\""));

  ASSERT_TRUE(client->WriteLine("read"));
  std::vector<long long> sequences;
  std::string lastID;
  while (auto e = nextEvent(*client, 3s)) {
    sequences.push_back(sequenceOf(*e));
    lastID = Text(*e, "id");
    if ("\"" + lastID + "\"" == latest) break;
  }
  EXPECT_EQ("\"" + lastID + "\"", latest) << "the last event is the latest record; events " << sequences.size();
  EXPECT_GE(sequences.size(), 1u);
  EXPECT_LT(sequences.size(), kFrames / 4) << "the stalled reader did not get a queue";
  EXPECT_TRUE(std::is_sorted(sequences.begin(), sequences.end())) << "in order";
  EXPECT_FALSE(nextEvent(*client, 200ms)) << "nothing after the latest record";
  EXPECT_LT(rssAfter - rssBefore, 8 * 1024) << "kB; before " << rssBefore;
}

TEST_F(Freshness, StreamsAreBoundedAndCloseAtTheStop) {
  constexpr int kStreams = 128;
  auto client = sseClient(metricsPort, {"--streams", std::to_string(kStreams)});
  std::set<long long> greeted;
  while (greeted.size() < kStreams) {
    const auto e = nextEvent(*client, 10s);
    ASSERT_TRUE(e) << greeted.size() << " streams greeted\n" << client->Stderr();
    EXPECT_EQ(Text(*e, "event"), "none");
    greeted.insert(Integer(*e, "stream"));
  }
  const Curl over = curl(metricsPort, "/v1/status-bits/events");
  EXPECT_EQ(over.code, 503);
  EXPECT_EQ(over.body, "too many event streams\n");

  std::chrono::milliseconds took{};
  ASSERT_TRUE(ExitedWithZero(service.Stop(5s, &took))) << service.Stderr();
  EXPECT_LT(took, 2500ms) << "open streams do not hold the stop";
  // Each stream seen to end by the client, as the close of a chunked answer before its
  // last chunk: aiohttp's error for a payload cut short, or a plain end.
  std::set<long long> ended;
  while (ended.size() < kStreams) {
    const auto o = client->NextWhere([](const json::object& l) { return l.contains("end") || l.contains("error"); }, 5s);
    ASSERT_TRUE(o) << ended.size() << " streams ended\n" << client->Stderr();
    ended.insert(Integer(*o, "stream"));
  }
}

// Measurements, run by hand (--gtest_also_run_disabled_tests): they take minutes and
// print figures rather than judge them.

// A relay that does no work, with the shape of the path from a frame to its event: a
// thread blocked on a UDP socket hands each datagram to a second thread (an eventfd),
// which writes it on a TCP connection. Its latency is what the host gives any program
// for that path: a yardstick beside the service's. A process of its own, forked
// before the test starts any thread; it ends when the connection closes, or after
// `lifetime` at the latest.
class Relay {
 public:
  explicit Relay(std::chrono::seconds lifetime) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in u{};
    u.sin_family = AF_INET;
    u.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof u;
    if (bind(udp, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0 ||
        getsockname(udp, reinterpret_cast<sockaddr*>(&u), &len) != 0)
      return;
    udpPort = ntohs(u.sin_port);
    pid = fork();
    if (pid == 0) {
      alarm(static_cast<unsigned>(lifetime.count()));
      const int tcp = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
      const int one = 1;
      setsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const int handOver = eventfd(0, 0);
      static char datagram[2048];
      static std::atomic<ssize_t> size{0};
      std::thread writer([&] {
        for (std::uint64_t n = 0; read(handOver, &n, sizeof n) == sizeof n;) {
          const ssize_t got = size.load(std::memory_order_acquire);
          if (send(tcp, datagram, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) _exit(0);
        }
      });
      for (;;) {
        const ssize_t got = recv(udp, datagram, sizeof datagram, 0);
        if (got <= 0) _exit(0);
        size.store(got, std::memory_order_release);
        const std::uint64_t one64 = 1;
        (void)!write(handOver, &one64, sizeof one64);
      }
    }
    close(udp);
    conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ~Relay() {
    if (conn >= 0) close(conn);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(listener);
    if (out >= 0) close(out);
  }
  bool Ready() const { return conn >= 0 && out >= 0; }
  // One datagram through the relay: the time until its bytes came back, or nothing.
  std::optional<std::chrono::nanoseconds> RoundTrip() {
    char frame[tcms::kFrameSize] = {};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(udpPort));
    const auto sent = Clock::now();
    if (sendto(out, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != sizeof frame)
      return std::nullopt;
    std::size_t got = 0;
    while (got < sizeof frame) {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return std::nullopt;
      const ssize_t n = recv(conn, frame + got, sizeof frame - got, 0);
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return Clock::now() - sent;
  }

 private:
  int listener = -1;
  int conn = -1;
  int out = -1;
  int udpPort = 0;
  pid_t pid = -1;
};

// Figures of a set of latencies, in microseconds.
std::string figures(std::vector<double> micros) {
  if (micros.empty()) return "no samples";
  std::sort(micros.begin(), micros.end());
  char out[160];
  std::snprintf(out, sizeof out, "median %4.0f us, p90 %4.0f us, p99 %5.0f us, max %5.0f us (%zu)",
                micros[micros.size() / 2], micros[micros.size() * 9 / 10], micros[micros.size() * 99 / 100],
                micros.back(), micros.size());
  return out;
}

// Frame to event over 1,000 frames at 10 a second (MORVANE_LATENCY_FRAMES), beside a
// client that polls the record every 100 ms, and the relay's figure for the same path
// beside it. With MORVANE_LATENCY_COMPARE naming the morvane binary of another build,
// that one runs beside this one, fed and polled the same way: each round sends one
// frame to each and one datagram through the relay, in an order that turns with every
// round, a third of the period apart.
TEST(FreshnessMeasure, DISABLED_MeasureFrameToEventLatency) {
  const char* framesSetting = std::getenv("MORVANE_LATENCY_FRAMES");
  const unsigned frames = framesSetting ? static_cast<unsigned>(std::stoul(framesSetting)) : 1000;
  Relay relay(std::chrono::seconds(frames / 5 + 60));  // forked first: no thread runs yet
  ASSERT_TRUE(relay.Ready());

  struct Subject {
    std::string name;
    int metricsPort = FreeTCPPort();
    std::unique_ptr<Service> service;
    std::unique_ptr<DatagramSender> sender;
    std::unique_ptr<EventReader> reader;
    std::vector<double> micros;
  };
  std::vector<std::unique_ptr<Subject>> subjects;
  std::vector<std::string> binaries = {""};
  if (const char* other = std::getenv("MORVANE_LATENCY_COMPARE")) binaries.push_back(other);
  for (const std::string& binary : binaries) {
    auto s = std::make_unique<Subject>();
    s->name = binary.empty() ? "this build" : binary;
    ServiceOptions options{.env = {"MORVANE_METRICS_PORT=" + std::to_string(s->metricsPort)}};
    // The log in memory unless MORVANE_LATENCY_LOG_FOLDER says otherwise: on this
    // disk, appends wait for the journal of other work at times.
    const char* logFolder = std::getenv("MORVANE_LATENCY_LOG_FOLDER");
    options.stderrFolder = logFolder ? logFolder : "/dev/shm";
    // The other build's binary in place of this one's, which the shell is handed as $1.
    if (!binary.empty()) options.wrapper = {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", binary};
    s->service = std::make_unique<Service>(options);
    ASSERT_TRUE(s->service->Started());
    ASSERT_TRUE(WaitForListening("127.0.0.1", s->metricsPort)) << s->service->Stderr();
    s->sender = std::make_unique<DatagramSender>(kGroup, s->service->UDPPort());
    s->reader = std::make_unique<EventReader>(s->metricsPort);
    ASSERT_EQ(s->reader->Read(1, 2s).size(), 1u);
    subjects.push_back(std::move(s));
  }

  std::atomic<bool> polling = true;
  std::atomic<int> polls = 0;
  std::jthread poller([&] {
    while (polling) {
      for (auto& s : subjects)
        if (HTTPGetBody(s->metricsPort, "/v1/status-bits")) ++polls;
      std::this_thread::sleep_for(100ms);
    }
  });
  struct StopPolling {
    std::atomic<bool>& polling;
    ~StopPolling() { polling = false; }
  } stopPolling{polling};

  std::vector<double> relayed;
  const std::size_t kinds = subjects.size() + 1;  // the services and the relay
  const auto slot = 100ms / kinds;
  for (unsigned i = 1; i <= frames; ++i) {
    const auto round = Clock::now();
    for (std::size_t k = 0; k < kinds; ++k) {
      std::this_thread::sleep_until(round + k * slot);
      const std::size_t which = (i + k) % kinds;
      if (which == subjects.size()) {
        const auto took = relay.RoundTrip();
        ASSERT_TRUE(took) << "round " << i;
        relayed.push_back(std::chrono::duration<double, std::micro>(*took).count());
        continue;
      }
      Subject& s = *subjects[which];
      const auto sent = Clock::now();
      ASSERT_TRUE(s.sender->Send(frameNumbered(i)));
      ASSERT_EQ(s.reader->Read(1 + i, 2s).size(), 1 + i) << s.name << ", round " << i;
      s.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    std::this_thread::sleep_until(round + 100ms);
  }
  polling = false;
  poller.join();
  std::printf("frame to event over %u frames at 10 a second, %d polls beside:\n", frames, polls.load());
  for (auto& s : subjects) std::printf("  %-40s %s\n", s->name.c_str(), figures(s->micros).c_str());
  std::printf("  %-40s %s\n", "relay of no work (UDP, thread, TCP)", figures(relayed).c_str());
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
