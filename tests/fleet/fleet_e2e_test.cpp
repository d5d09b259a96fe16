// A fleet on one machine, in the test's private network namespace: three trains, each
// a morvane fed by morvane-send and a Prometheus agent scraping it, all writing to one
// ground Prometheus. The agents and the ground run the shipped example configuration
// and rules (packaging/fleet/), with every duration in them divided by kTimeScale so
// that minutes of the real thing take seconds here. Everything listens on 127.0.0.1.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/src.hpp>
#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace morvane::testing {
namespace {

namespace json = boost::json;

// The shipped files assume a 15 s scrape interval; here it is 1 s, and every other
// duration shrinks alike.
constexpr int kTimeScale = 15;
constexpr double kScrapeSeconds = 1.0;
// How long the ground is away in the outage test.
constexpr auto kOutage = 90s;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `text` with every Prometheus duration ("15s", "[1m]", "6h") divided by `factor`,
// written in milliseconds. A duration is digits directly followed by a unit and then
// by no further letter or digit, so prose ("30 seconds") and names stay as they are.
std::string scaleDurations(std::string_view text, int factor) {
  static constexpr std::pair<std::string_view, long long> kUnits[] = {
      {"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}, {"d", 86'400'000}};
  const auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const bool starts = std::isdigit(static_cast<unsigned char>(text[i])) && (i == 0 || !isWord(text[i - 1]));
    if (!starts) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    bool replaced = false;
    for (const auto& [unit, millis] : kUnits) {
      const std::size_t after = end + unit.size();
      if (text.substr(end, unit.size()) == unit && (after == text.size() || !isWord(text[after]))) {
        const long long value = std::stoll(std::string(text.substr(i, end - i))) * millis;
        out += std::to_string(std::max(1LL, value / factor)) + "ms";
        i = after;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out.append(text.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

TEST(ScaleDurations, ShrinksDurationsOnly) {
  EXPECT_EQ(scaleDurations("scrape_interval: 15s", 15), "scrape_interval: 1000ms");
  EXPECT_EQ(scaleDurations("x[1m]) >= 3 for: 2m [6h]", 15), "x[4000ms]) >= 3 for: 8000ms [1440000ms]");
  EXPECT_EQ(scaleDurations("for 30 seconds, T001, C01, :9190, v1/write, 1s2", 15),
            "for 30 seconds, T001, C01, :9190, v1/write, 1s2");
}

// `text` with `from` replaced by `to`; fails the test unless `from` occurs exactly once.
void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "not in the shipped file: " << from;
  ASSERT_EQ(text.find(from, at + 1), std::string::npos) << "twice in the shipped file: " << from;
  text.replace(at, from.size(), to);
}

// A program run in the background, its output appended to `log`; SIGTERM (SIGKILL
// after 10 s) when it goes.
class Child {
 public:
  Child(std::vector<std::string> args, std::string log) : log_(std::move(log)) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string Log() const { return readFile(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

bool waitReady(int port, std::chrono::seconds limit = 60s) {
  for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(200ms))
    if (HTTPGetBody(port, "/-/ready")) return true;
  return false;
}

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One series of a query's answer: its labels and its samples (one for an instant vector).
struct Series {
  std::map<std::string, std::string> labels;
  std::vector<std::pair<double, double>> samples;  // (Unix time, value)
};

std::pair<double, double> sample(const json::value& pair) {
  const json::array& a = pair.as_array();
  return {a.at(0).to_number<double>(), std::stod(std::string(a.at(1).as_string()))};
}

// The ground's answer to an instant query (at `at`, Unix time, when given); nothing when
// the query fails.
std::optional<std::vector<Series>> query(int port, const std::string& expression, std::optional<double> at = {}) {
  std::string target = "/api/v1/query?query=" + URLEncode(expression);
  if (at) target += "&time=" + std::to_string(*at);
  const auto body = HTTPGetBody(port, target);
  if (!body) return std::nullopt;
  boost::system::error_code ec;
  const json::value doc = json::parse(*body, ec);
  if (ec || !doc.is_object() || doc.at("status").as_string() != "success") return std::nullopt;
  std::vector<Series> result;
  for (const json::value& item : doc.at("data").at("result").as_array()) {
    Series s;
    for (const auto& [key, value] : item.at("metric").as_object()) s.labels[key] = std::string(value.as_string());
    if (const json::value* v = item.as_object().if_contains("value")) s.samples.push_back(sample(*v));
    if (const json::value* vs = item.as_object().if_contains("values"))
      for (const json::value& v : vs->as_array()) s.samples.push_back(sample(v));
    result.push_back(std::move(s));
  }
  return result;
}

// The one value of `expression`, or nothing when its answer is not exactly one sample.
std::optional<double> value(int port, const std::string& expression) {
  const auto r = query(port, expression);
  if (!r || r->size() != 1 || r->front().samples.size() != 1) return std::nullopt;
  return r->front().samples.front().second;
}

// The trains for which `alert` fires now.
std::set<std::string> firing(int port, const std::string& alert) {
  std::set<std::string> trains;
  if (const auto r = query(port, "ALERTS{alertstate=\"firing\",alertname=\"" + alert + "\"}"))
    for (const Series& s : *r) trains.insert(s.labels.count("train") ? s.labels.at("train") : "(none)");
  return trains;
}

// Polls `done` every 250 ms until it holds, at most `limit`.
bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(250ms))
    if (done()) return true;
  return done();
}

struct Train {
  std::string name;
  std::string consist;
  int serviceNumber;
  std::unique_ptr<Service> service = {};
  int metricsPort = 0;
  std::unique_ptr<Child> sender = {};
  std::unique_ptr<Child> agent = {};
  int agentPort = 0;
};

// The three trains and the ground, shared by the tests below in their order.
class Fleet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(InPrivateNetworkNamespace()) << "run through ctest, which wraps the test with tests/netns-run";
    dir = std::make_unique<ScratchDir>("morvane-fleet");
    ASSERT_FALSE(dir->path.empty());
    groundPort = FreeTCPPort();

    // The ground: the shipped server configuration and rules, scaled.
    std::string central = readFile(MORVANE_FLEET_DIR "/prometheus-central.yml");
    const std::string rules = readFile(MORVANE_FLEET_DIR "/fleet-rules.yml");
    ASSERT_FALSE(central.empty());
    ASSERT_FALSE(rules.empty());
    std::ofstream(dir->path + "/prometheus-central.yml") << scaleDurations(central, kTimeScale);
    std::ofstream(dir->path + "/fleet-rules.yml") << scaleDurations(rules, kTimeScale);
    StartGround();
    ASSERT_TRUE(waitReady(groundPort)) << "the ground Prometheus is not ready:\n" << ground->Log();

    trains.push_back({.name = "T1", .consist = "C1", .serviceNumber = 101});
    trains.push_back({.name = "T2", .consist = "C2", .serviceNumber = 102});
    trains.push_back({.name = "T3", .consist = "C3", .serviceNumber = 103});
    const std::string agentTemplate = readFile(MORVANE_FLEET_DIR "/prometheus-agent.yml");
    ASSERT_FALSE(agentTemplate.empty());
    for (Train& t : trains) {
      t.metricsPort = FreeTCPPort();
      t.service = std::make_unique<Service>(ServiceOptions{.env = {"MORVANE_METRICS_PORT=" + std::to_string(t.metricsPort)}});
      ASSERT_TRUE(t.service->Started());
      ASSERT_TRUE(WaitForListening("127.0.0.1", t.metricsPort)) << t.service->Stderr();
      StartSender(t);

      std::string agent = agentTemplate;
      replaceOnce(agent, "train: \"T001\"", "train: \"" + t.name + "\"");
      replaceOnce(agent, "consist: \"C01\"", "consist: \"" + t.consist + "\"");
      replaceOnce(agent, "\"localhost:9190\"", "\"127.0.0.1:" + std::to_string(t.metricsPort) + "\"");
      replaceOnce(agent, "\"https://fleet-ground.example.net/api/v1/write\"",
                  "\"http://127.0.0.1:" + std::to_string(groundPort) + "/api/v1/write\"");
      std::ofstream(dir->path + "/agent-" + t.name + ".yml") << scaleDurations(agent, kTimeScale);
      t.agentPort = FreeTCPPort();
      StartAgent(t);
      ASSERT_TRUE(waitReady(t.agentPort)) << "agent " << t.name << " is not ready:\n" << t.agent->Log();
    }
  }

  static void TearDownTestSuite() {
    for (Train& t : trains) {
      t.agent.reset();
      t.sender.reset();
      if (t.service) {
        EXPECT_TRUE(ExitedWithZero(t.service->Stop())) << t.service->Stderr();
      }
    }
    trains.clear();
    ground.reset();
    dir.reset();
  }

  static void StartGround() {
    ground = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/prometheus", "--config.file=" + dir->path + "/prometheus-central.yml",
                                 "--storage.tsdb.path=" + dir->path + "/ground",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(groundPort),
                                 "--web.enable-remote-write-receiver", "--log.level=warn"},
        dir->path + "/ground.log");
  }

  // Frames ten a second, each train with its own service number; T2 reports a fault.
  static void StartSender(Train& t) {
    std::vector<std::string> args = {BinaryPath("morvane-send"), "--ttl", "0", "--address", t.service->UDPAddress(),
                                     "--count", "1000000", "--interval", "100ms", "--life-counter",
                                     "--set", "service_number=" + std::to_string(t.serviceNumber)};
    if (t.name == "T2") {
      args.push_back("--set");
      args.push_back("fail_disp_dw=4096");
    }
    t.sender = std::make_unique<Child>(args, dir->path + "/sender-" + t.name + ".log");
  }

  static void StartAgent(Train& t) {
    t.agent = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/prometheus", "--enable-feature=agent",
                                 "--config.file=" + dir->path + "/agent-" + t.name + ".yml",
                                 "--storage.agent.path=" + dir->path + "/agent-" + t.name,
                                 "--web.listen-address=127.0.0.1:" + std::to_string(t.agentPort), "--log.level=warn"},
        dir->path + "/agent-" + t.name + ".log");
  }

  static Train& train(const std::string& name) {
    return *std::find_if(trains.begin(), trains.end(), [&](const Train& t) { return t.name == name; });
  }

  static std::string logs() {
    std::string all = "ground:\n" + (ground ? ground->Log() : "");
    for (const Train& t : trains) all += "agent " + t.name + ":\n" + (t.agent ? t.agent->Log() : "");
    return all;
  }

  static inline std::unique_ptr<ScratchDir> dir;
  static inline int groundPort = 0;
  static inline std::unique_ptr<Child> ground;
  static inline std::vector<Train> trains;
};

TEST_F(Fleet, EveryTrainsCounterAndRecordArriveWithItsLabels) {
  for (const Train& t : trains) {
    SCOPED_TRACE(t.name);
    const std::string labels = "{job=\"morvane\",train=\"" + t.name + "\",consist=\"" + t.consist + "\"";
    EXPECT_TRUE(eventually(30s, [&] { return value(groundPort, "morvane_frames_received_total" + labels + "}") > 0; }))
        << logs();
    EXPECT_TRUE(eventually(10s, [&] {
      return value(groundPort, "morvane_status_field" + labels + ",field=\"service_number\"}") == t.serviceNumber;
    }));
    EXPECT_TRUE(eventually(10s, [&] { return value(groundPort, "up" + labels + "}") == 1; }));
    // The recording rules, per train.
    EXPECT_TRUE(eventually(10s, [&] {
      return value(groundPort, "train:morvane_frames_received:rate1m{train=\"" + t.name + "\"}") > 0;
    }));
    EXPECT_EQ(value(groundPort, "train:morvane_fault_words_set:count{train=\"" + t.name + "\"}"),
              t.name == "T2" ? 1.0 : 0.0);
  }
  EXPECT_TRUE(eventually(20s, [&] { return firing(groundPort, "MorvaneTrainFaultWord") == std::set<std::string>{"T2"}; }));
}

// Every morvane_ name in the rules is one that the service exports.
TEST_F(Fleet, RulesNameExportedMetrics) {
  const std::string rules = readFile(MORVANE_FLEET_DIR "/fleet-rules.yml");
  const auto exposition = HTTPGetBody(trains.front().metricsPort, "/metrics");
  ASSERT_TRUE(exposition.has_value());
  const auto inName = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  std::set<std::string> named;
  for (std::size_t at = rules.find("morvane_"); at != std::string::npos; at = rules.find("morvane_", at + 1)) {
    // Not the tail of a longer name (train:morvane_..., a recording rule's own name).
    if (at > 0 && (inName(rules[at - 1]) || rules[at - 1] == ':')) continue;
    std::size_t end = at;
    while (end < rules.size() && inName(rules[end])) ++end;
    named.insert(rules.substr(at, end - at));
  }
  EXPECT_GE(named.size(), 3u);
  for (const std::string& metric : named) {
    EXPECT_NE(exposition->find("# TYPE " + metric + " "), std::string::npos) << metric << " is not exported";
  }
}

// The ground away for 90 s: the agents keep the samples in their WAL and send them when
// it is back, so every train's frame counter has one sample per scrape across the outage.
TEST_F(Fleet, SamplesOfAnOutageArriveAfterIt) {
  // A starting agent's first seconds may never be sent: wait until every train has
  // ten seconds of history on the ground.
  for (const Train& t : trains) {
    EXPECT_TRUE(eventually(30s, [&] {
      return value(groundPort, "count_over_time(morvane_frames_received_total{train=\"" + t.name + "\"}[12s])") >= 9;
    })) << t.name;
  }
  const double stoppedAt = unixNow();
  ground->Stop();
  std::this_thread::sleep_for(kOutage);
  StartGround();
  const double startedAt = unixNow();
  ASSERT_TRUE(waitReady(groundPort)) << ground->Log();

  // Samples go out oldest first: once one newer than the return is in, the backlog is.
  const double caughtUp = startedAt + 2;
  for (const Train& t : trains) {
    const std::string series = "morvane_frames_received_total{train=\"" + t.name + "\"}";
    EXPECT_TRUE(eventually(60s, [&] { return value(groundPort, "timestamp(" + series + ")") >= caughtUp; }))
        << t.name << " did not catch up\n" << logs();
  }
  std::cout << "fleet outage: every backlog in " << unixNow() - startedAt << " s after the ground's return\n";
  const double from = stoppedAt - 8;
  const int span = static_cast<int>(std::ceil(caughtUp - from));
  for (const Train& t : trains) {
    SCOPED_TRACE(t.name);
    const auto r = query(groundPort, "morvane_frames_received_total{train=\"" + t.name + "\"}[" + std::to_string(span) + "s]",
                         caughtUp);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    const auto& samples = r->front().samples;
    ASSERT_GE(samples.size(), 2u);
    double largestGap = 0;
    int inOutage = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (samples[i].first >= stoppedAt && samples[i].first <= startedAt) ++inOutage;
      if (i == 0) continue;
      largestGap = std::max(largestGap, samples[i].first - samples[i - 1].first);
      EXPECT_GE(samples[i].second, samples[i - 1].second) << "the counter went back at " << samples[i].first;
    }
    const double outage = startedAt - stoppedAt;
    const int expected = static_cast<int>(std::floor(outage / kScrapeSeconds));
    std::cout << "fleet outage: train " << t.name << ": ground away " << outage << " s, samples in it expected "
              << expected << ", received " << inOutage << ", largest gap " << largestGap << " s; "
              << samples.size() << " samples from " << samples.front().first - stoppedAt << " s to "
              << samples.back().first - stoppedAt << " s after the stop\n";
    EXPECT_LE(largestGap, 1.5 * kScrapeSeconds);
    EXPECT_GE(inOutage, expected - 1);
    EXPECT_LE(samples.front().first, stoppedAt - 7);
    EXPECT_GT(samples.back().second, samples.front().second) << "frames kept coming";
  }
}

// T2's frames stop while its agent goes on reporting: stale. T3's agent stops: not
// reporting. Each alert names only its train, and both clear once the cause is gone.
TEST_F(Fleet, StaleAndNotReportingAlertsRaiseAndClear) {
  Train& quiet = train("T2");
  Train& gone = train("T3");
  // After the outage every train reports again.
  ASSERT_TRUE(eventually(30s, [&] { return firing(groundPort, "MorvaneTrainNotReporting").empty(); })) << logs();
  EXPECT_TRUE(firing(groundPort, "MorvaneTrainFeedStale").empty());

  const auto began = Clock::now();
  quiet.sender->Stop();
  gone.agent->Stop();
  const std::set<std::string> t2 = {"T2"};
  const std::set<std::string> t3 = {"T3"};
  EXPECT_TRUE(eventually(30s, [&] { return firing(groundPort, "MorvaneTrainFeedStale") == t2; }))
      << "stale: " << firing(groundPort, "MorvaneTrainFeedStale").size();
  const auto stale = Clock::now() - began;
  EXPECT_TRUE(eventually(60s, [&] { return firing(groundPort, "MorvaneTrainNotReporting") == t3; }));
  const auto notReporting = Clock::now() - began;
  // T3 sends nothing: not judged stale.
  EXPECT_EQ(firing(groundPort, "MorvaneTrainFeedStale"), t2);
  std::cout << "fleet alerts: stale after " << std::chrono::duration<double>(stale).count()
            << " s, not reporting after " << std::chrono::duration<double>(notReporting).count() << " s\n";

  StartSender(quiet);
  StartAgent(gone);
  EXPECT_TRUE(eventually(30s, [&] { return firing(groundPort, "MorvaneTrainFeedStale").empty(); }));
  EXPECT_TRUE(eventually(30s, [&] { return firing(groundPort, "MorvaneTrainNotReporting").empty(); })) << logs();
}

}  // namespace
}  // namespace morvane::testing
