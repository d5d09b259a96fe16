// The OpenAPI description and the record's JSON Schema against the built service:
// the metrics listener serves the build's file; the document is valid OpenAPI 3.1; and
// the live answers of both listeners, the event stream's among them, for frames at
// the bounds of every field's type, are what the schema and the document say
// (python3-jsonschema, tests/openapi/validate.py).
#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"
#include "tests/testdata/testdata.hpp"

namespace morvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tcms::testdata::kDistinctFieldsFrame;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// A whole HTTP/1.0 answer: its status, head and body.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

Answer ask(int port, const std::string& method, const std::string& target) {
  Answer a;
  TCPClient c("127.0.0.1", port);
  if (!c.Connected() || !c.Send(method + " " + target + " HTTP/1.0\r\nHost: localhost\r\n\r\n")) return a;
  std::string got;
  if (!ClosedWithin(c.Fd(), 10s, &got) || got.size() < 12) return a;
  a.status = std::stoi(got.substr(9, 3));
  const std::size_t end = got.find("\r\n\r\n");
  a.head = got.substr(0, end + 2);
  if (end != std::string::npos) a.body = got.substr(end + 4);
  return a;
}

// The event stream over HTTP/1.0: no chunk framing, the events as sent.
class Events {
 public:
  explicit Events(int port) : client("127.0.0.1", port) {
    client.Send("GET /v1/status-bits/events HTTP/1.0\r\nHost: localhost\r\n\r\n");
  }
  // The next event, or "" after the time-out.
  std::string Next(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (!headDone) {
        if (const std::size_t end = raw.find("\r\n\r\n"); end != std::string::npos) {
          raw.erase(0, end + 4);
          headDone = true;
        }
      }
      if (headDone) {
        if (const std::size_t end = raw.find("\n\n"); end != std::string::npos) {
          std::string event = raw.substr(0, end + 1);
          raw.erase(0, end + 2);
          if (event[0] != ':') return event;  // a heartbeat comment is no event
          continue;
        }
      }
      pollfd p{client.Fd(), POLLIN, 0};
      if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0) return "";
      char buf[4096];
      const ssize_t got = recv(client.Fd(), buf, sizeof buf, 0);
      if (got <= 0) return "";
      raw.append(buf, static_cast<std::size_t>(got));
    }
  }

 private:
  TCPClient client;
  std::string raw;
  bool headDone = false;
};

// The data line of an event.
std::string dataOf(const std::string& event) {
  const std::size_t at = event.find("\ndata: ");
  if (at == std::string::npos) return "";
  return event.substr(at + 7, event.find('\n', at + 7) - at - 7);
}

// A frame with every byte `fill` and each of the three float fields (bytes 32, 60 and
// 64) set to the bit pattern given for it.
std::string frame(std::string bytes, std::uint32_t speed, std::uint32_t latitude, std::uint32_t longitude) {
  const auto put = [&](std::size_t at, std::uint32_t bits) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(bits >> (24 - 8 * i));
  };
  put(32, speed);
  put(60, latitude);
  put(64, longitude);
  return bytes;
}
const std::string kDistinct(reinterpret_cast<const char*>(kDistinctFieldsFrame.data()), kDistinctFieldsFrame.size());

struct Case {
  const char* name;
  std::string frame;
  // Texts that the status-bits port's body must hold: the extremes really were served.
  std::vector<std::string> shows;
  bool encodable = true;
};

const std::vector<Case> kCases = {
    {"largest", frame(std::string(68, '\xff'), 0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF),
     {"\"life_b\":255,", "\"time_date_fractions\":65535,", "\"fail_disp_dw\":4294967295,",
      "\"gps_speed_over_ground\":3.4028235e+38,", "\"gps_longitude_dd\":3.4028235e+38}"}},
    {"smallest", frame(std::string(68, '\0'), 0xFF7FFFFF, 0xFF7FFFFF, 0xFF7FFFFF),
     {"\"life_b\":0,", "\"service_number\":0,", "\"gps_speed_over_ground\":-3.4028235e+38,"}},
    {"near-zero", frame(kDistinct, 0x80000000, 0x00000001, 0x33D6BF95),
     {"\"gps_speed_over_ground\":-0,", "\"gps_latitude_dd\":1e-45,", "\"gps_longitude_dd\":1e-7}"}},
    {"not-a-number", frame(kDistinct, 0x41480000, 0x7FC00000, 0x7F800000), {}, false},
    {"distinct", kDistinct, {"\"gps_latitude_dd\":52.3676,"}},
};

class OpenAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path.empty());
    ASSERT_TRUE(service.Started());
    ASSERT_TRUE(WaitForListening("127.0.0.1", metricsPort)) << service.Stderr();
  }

  // validate.py with the build's two files and `args`.
  ::testing::AssertionResult validate(std::vector<std::string> args) {
    std::vector<std::string> command = {"/usr/bin/python3", "-I", MORVANE_OPENAPI_VALIDATE, MORVANE_OPENAPI_FILE,
                                        MORVANE_STATUS_BITS_SCHEMA_FILE};
    command.insert(command.end(), args.begin(), args.end());
    const CommandRun run = RunCommand(command, 60s);
    if (run.status != 0) {
      return ::testing::AssertionFailure() << "validate.py exited " << run.status << "\n" << run.out << run.err;
    }
    std::printf("%s", run.out.c_str());
    return ::testing::AssertionSuccess();
  }

  const int metricsPort = FreeTCPPort();
  Service service{{.env = {"MORVANE_METRICS_PORT=" + std::to_string(metricsPort)}}};
  ScratchDir scratch{"morvane-openapi"};
};

TEST_F(OpenAPI, ListenerServesTheBuildsDocumentUnlogged) {
  const std::string file = readFile(MORVANE_OPENAPI_FILE);
  ASSERT_THAT(file, HasSubstr("\"openapi\": \"3.1.0\""));
  const Answer get = ask(metricsPort, "GET", "/openapi.json");
  EXPECT_EQ(get.status, 200) << get.head;
  EXPECT_THAT(get.head, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(get.head, HasSubstr("\r\nAccess-Control-Allow-Origin: *\r\n"));
  EXPECT_TRUE(get.body == file) << "the served document differs from " << MORVANE_OPENAPI_FILE;
  const Answer head = ask(metricsPort, "HEAD", "/openapi.json");
  EXPECT_EQ(head.status, 200) << head.head;
  EXPECT_THAT(head.head, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(ask(metricsPort, "POST", "/openapi.json").status, 405);
  // On the status-bits port the path is nobody's.
  EXPECT_EQ(ask(service.HTTPPort(), "GET", "/openapi.json").status, 404);
  ASSERT_TRUE(service.WaitForStderr("Handling GET /openapi.json from 127.0.0.1:")) << service.Stderr();
  EXPECT_THAT(service.Stderr(), Not(HasSubstr("Handling HEAD /openapi.json"))) << "the metrics listener logs nothing";
  std::size_t handled = 0;
  for (const std::string& line : service.Lines()) handled += line.find("/openapi.json") != std::string::npos;
  EXPECT_EQ(handled, 1u) << "only the status-bits port's request is logged\n" << service.Stderr();
}

TEST_F(OpenAPI, LiveAnswersAreWhatTheSchemaAndTheDocumentSay) {
  // Before the first frame: the status-bits port's zeros, the listener's 503s.
  const Answer zeros = ask(service.HTTPPort(), "GET", "/v1/status-bits");
  ASSERT_EQ(zeros.status, 200) << zeros.head;
  writeFile(scratch.path + "/record-0-api.json", zeros.body);
  ASSERT_TRUE(validate({"--probe", std::to_string(service.HTTPPort()), std::to_string(metricsPort)}));

  Events events(metricsPort);
  ASSERT_THAT(events.Next(), HasSubstr("event: none\n"));
  DatagramSender sender(kGroup, service.UDPPort());
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ++n;
    ASSERT_TRUE(sender.Send(c.frame));
    // The event says that the store holds the frame: both listeners serve it from now on.
    const std::string event = events.Next();
    ASSERT_THAT(event, HasSubstr("\nevent: status-bits\n")) << service.Stderr();
    writeFile(scratch.path + "/event-" + std::to_string(n) + ".json", dataOf(event));
    const Answer api = ask(service.HTTPPort(), "GET", "/v1/status-bits");
    const Answer listener = ask(metricsPort, "GET", "/v1/status-bits");
    if (!c.encodable) {
      EXPECT_EQ(api.status, 500);
      EXPECT_EQ(listener.status, 500);
      EXPECT_THAT(dataOf(event), HasSubstr("\"error\":\"json: unsupported value: NaN\""));
      continue;
    }
    ASSERT_EQ(api.status, 200) << api.head;
    ASSERT_EQ(listener.status, 200) << listener.head;
    for (const std::string& text : c.shows) EXPECT_THAT(api.body, HasSubstr(text));
    EXPECT_EQ(listener.body, api.body) << "the same document on both listeners";
    writeFile(scratch.path + "/record-" + std::to_string(n) + "-api.json", api.body);
    writeFile(scratch.path + "/record-" + std::to_string(n) + "-metrics.json", listener.body);
  }
  // With a record held: the 200s of both listeners, headers and bodies.
  EXPECT_TRUE(validate({"--answers", scratch.path, "--probe", std::to_string(service.HTTPPort()),
                        std::to_string(metricsPort)}));
}

}  // namespace
}  // namespace morvane::testing
