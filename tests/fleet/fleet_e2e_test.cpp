// A fleet on one machine, in the test's private network namespace: three trains, each
// a morvane fed by morvane-send and a Prometheus agent scraping it, all writing to one
// ground Prometheus. The agents and the ground run the shipped example configuration
// and rules (packaging/fleet/), with every duration in them divided by kTimeScale so
// that minutes of the real thing take seconds here. Everything listens on 127.0.0.1.
// The ground takes TLS only, with a certificate of the test's own CA, and one user per
// train; a fourth agent, T4, has a wrong password and must get nothing through.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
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

// Runs a shell command line; its exit status (-1 when it did not exit) and output.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  return {status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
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

// The ground over TLS, checked against the test's CA, as its user `board`: set up by
// the fleet below.
std::string groundCurlConfig;  // curl's -K file: the user and the password
std::string groundCA;
int groundTLSPort = 0;

std::optional<std::string> groundGet(const std::string& target) {
  const auto [status, out] = run("curl -sS --fail --max-time 10 --cacert " + groundCA + " -K " + groundCurlConfig +
                                 " 'https://127.0.0.1:" + std::to_string(groundTLSPort) + target + "'");
  if (status != 0) return std::nullopt;
  return out;
}

bool groundReady(std::chrono::seconds limit = 60s) {
  for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(200ms))
    if (groundGet("/-/ready")) return true;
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
std::optional<std::vector<Series>> query(int /*ground*/, const std::string& expression, std::optional<double> at = {}) {
  std::string target = "/api/v1/query?query=" + URLEncode(expression);
  if (at) target += "&time=" + std::to_string(*at);
  const auto body = groundGet(target);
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

// A webhook receiver of the test's own on 127.0.0.1: answers every request 200 and
// keeps the JSON body of each, Alertmanager's notifications. Thread-safe: its own thread
// fills what the test reads.
class Webhook {
 public:
  Webhook() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Webhook() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  Webhook(const Webhook&) = delete;
  Webhook& operator=(const Webhook&) = delete;

  int Port() const { return port_; }

  // Every alert of every notification so far: (notification's time of arrival, alert).
  std::vector<json::object> Alerts() const {
    std::lock_guard lock(mutex_);
    std::vector<json::object> alerts;
    for (const json::value& n : notifications_)
      if (const json::value* list = n.as_object().if_contains("alerts"))
        for (const json::value& alert : list->as_array()) alerts.push_back(alert.as_object());
    return alerts;
  }

  // The trains with an alert named `alertname` notified with `status` ("firing",
  // "resolved").
  std::set<std::string> Notified(const std::string& alertname, const std::string& status) const {
    std::set<std::string> trains;
    for (const json::object& alert : Alerts()) {
      const json::object& labels = alert.at("labels").as_object();
      if (alert.at("status").as_string() != status || labels.at("alertname").as_string() != alertname) continue;
      if (const json::value* train = labels.if_contains("train")) trains.insert(std::string(train->as_string()));
    }
    return trains;
  }

  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return notifications_.size();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 200) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval timeout{.tv_sec = 5, .tv_usec = 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::string in;
      char buf[8192];
      std::size_t head = std::string::npos;
      std::size_t length = 0;
      for (;;) {
        if (head == std::string::npos && (head = in.find("\r\n\r\n")) != std::string::npos) {
          std::string lower = in.substr(0, head);
          std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
          const std::size_t at = lower.find("\r\ncontent-length:");
          if (at != std::string::npos) length = std::stoul(lower.substr(at + 17));
        }
        if (head != std::string::npos && in.size() >= head + 4 + length) break;
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      constexpr std::string_view kOK = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)send(c, kOK.data(), kOK.size(), MSG_NOSIGNAL);
      close(c);
      if (head == std::string::npos || in.size() < head + 4 + length) continue;
      boost::system::error_code ec;
      json::value body = json::parse(in.substr(head + 4, length), ec);
      if (ec || !body.is_object()) continue;
      std::lock_guard lock(mutex_);
      notifications_.push_back(std::move(body));
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<json::value> notifications_;
};

struct Train {
  std::string name;
  std::string consist;
  int serviceNumber;
  // The password that its agent sends; the ground knows each train's right one.
  std::string password = "";
  bool wrongPassword = false;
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
    groundTLSPort = groundPort;

    trains.push_back({.name = "T1", .consist = "C1", .serviceNumber = 101});
    trains.push_back({.name = "T2", .consist = "C2", .serviceNumber = 102});
    trains.push_back({.name = "T3", .consist = "C3", .serviceNumber = 103});
    // Scrapes T1's service but writes as T4, with a password that is not T4's.
    trains.push_back({.name = "T4", .consist = "C4", .serviceNumber = 101, .wrongPassword = true});
    MakeCredentials();

    // The ground: the shipped server configuration and rules, scaled.
    std::string central = readFile(MORVANE_FLEET_DIR "/prometheus-central.yml");
    const std::string rules = readFile(MORVANE_FLEET_DIR "/fleet-rules.yml");
    ASSERT_FALSE(central.empty());
    ASSERT_FALSE(rules.empty());
    // The alerts go to an Alertmanager of the shipped routing, delivering to the test's
    // webhook, with its group timings shortened.
    webhook = std::make_unique<Webhook>();
    ASSERT_GT(webhook->Port(), 0);
    alertmanagerPort = FreeTCPPort();
    replaceOnce(central, "\"localhost:9093\"", "\"127.0.0.1:" + std::to_string(alertmanagerPort) + "\"");
    std::string routing = readFile(MORVANE_FLEET_DIR "/alertmanager.yml");
    replaceOnce(routing, "group_wait: 30s", "group_wait: 1s");
    replaceOnce(routing, "group_interval: 5m", "group_interval: 2s");
    replaceOnce(routing, "\"http://127.0.0.1:9094/fleet-alerts\"",
                "\"http://127.0.0.1:" + std::to_string(webhook->Port()) + "/fleet-alerts\"");
    std::ofstream(dir->path + "/alertmanager.yml") << routing;
    {
      const auto [rc, out] = run("amtool check-config " + dir->path + "/alertmanager.yml");
      ASSERT_EQ(rc, 0) << out;
    }
    alertmanager = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/prometheus-alertmanager", "--config.file=" + dir->path + "/alertmanager.yml",
                                 "--storage.path=" + dir->path + "/alertmanager",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(alertmanagerPort),
                                 "--cluster.listen-address=", "--log.level=warn"},
        dir->path + "/alertmanager.log");
    ASSERT_TRUE(waitReady(alertmanagerPort)) << alertmanager->Log();
    std::ofstream(dir->path + "/prometheus-central.yml") << scaleDurations(central, kTimeScale);
    // The stale alert's threshold is an age in seconds, which scales as a duration does.
    std::string scaledRules = rules;
    replaceOnce(scaledRules, "[5m]) >= 20", "[5m]) >= " + std::to_string(20.0 / kTimeScale));
    std::ofstream(dir->path + "/fleet-rules.yml") << scaleDurations(scaledRules, kTimeScale);
    // The board, as shipped, among the ground's console templates.
    ASSERT_EQ(mkdir((dir->path + "/consoles").c_str(), 0700), 0);
    const std::string board = readFile(MORVANE_FLEET_DIR "/fleet-board.html");
    ASSERT_FALSE(board.empty());
    std::ofstream(dir->path + "/consoles/fleet-board.html") << board;
    StartGround();
    ASSERT_TRUE(groundReady()) << "the ground Prometheus is not ready:\n" << ground->Log();

    const std::string agentTemplate = readFile(MORVANE_FLEET_DIR "/prometheus-agent.yml");
    ASSERT_FALSE(agentTemplate.empty());
    for (Train& t : trains) {
      if (t.wrongPassword) {
        t.metricsPort = train("T1").metricsPort;
      } else {
        t.metricsPort = FreeTCPPort();
        t.service = std::make_unique<Service>(ServiceOptions{.env = {"MORVANE_METRICS_PORT=" + std::to_string(t.metricsPort)}});
        ASSERT_TRUE(t.service->Started());
        ASSERT_TRUE(WaitForListening("127.0.0.1", t.metricsPort)) << t.service->Stderr();
        StartSender(t);
      }

      std::string agent = agentTemplate;
      replaceOnce(agent, "train: \"T001\"", "train: \"" + t.name + "\"");
      replaceOnce(agent, "consist: \"C01\"", "consist: \"" + t.consist + "\"");
      replaceOnce(agent, "\"localhost:9190\"", "\"127.0.0.1:" + std::to_string(t.metricsPort) + "\"");
      replaceOnce(agent, "\"https://fleet-ground.example.net:9090/api/v1/write\"",
                  "\"https://127.0.0.1:" + std::to_string(groundPort) + "/api/v1/write\"");
      replaceOnce(agent, "username: \"T001\"", "username: \"" + t.name + "\"");
      replaceOnce(agent, "password_file: /etc/prometheus/fleet-password", "password_file: " + dir->path + "/password-" + t.name);
      replaceOnce(agent, "ca_file: /etc/prometheus/fleet-ca.crt", "ca_file: " + dir->path + "/ca.crt");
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
    alertmanager.reset();
    webhook.reset();
    dir.reset();
  }

  // The fleet's CA and the ground's certificate (its name 127.0.0.1, where the agents
  // reach it), a password per train in its agent's file and its bcrypt hash in the
  // ground's web configuration, the shipped one with the test's paths and users.
  static void MakeCredentials() {
    const std::string& d = dir->path;
    const std::string commands =
        "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=morvane fleet test CA' "
        "-keyout ca.key -out ca.crt && "
        "openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout ground.key -out ground.csr && "
        "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ground.ext && "
        "openssl x509 -req -in ground.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ground.ext "
        "-out ground.crt";
    const auto [status, out] = run(commands);
    ASSERT_EQ(status, 0) << out;

    std::string web = readFile(MORVANE_FLEET_DIR "/web-ground.yml");
    ASSERT_FALSE(web.empty());
    replaceOnce(web, "/etc/prometheus/fleet-ground.crt", d + "/ground.crt");
    replaceOnce(web, "/etc/prometheus/fleet-ground.key", d + "/ground.key");
    const std::size_t users = web.find("basic_auth_users:");
    ASSERT_NE(users, std::string::npos);
    web.resize(users);
    web += "basic_auth_users:\n";
    const auto addUser = [&](const std::string& name, const std::string& password) {
      // Cost 5, the least: every check costs the ground that much CPU, and the test
      // runs beside others.
      const auto [rc, line] = run("htpasswd -nbB -C 5 '" + name + "' '" + password + "'");
      ASSERT_EQ(rc, 0) << line;
      const std::size_t colon = line.find(':');
      ASSERT_NE(colon, std::string::npos) << line;
      std::string hash = line.substr(colon + 1);
      while (!hash.empty() && std::isspace(static_cast<unsigned char>(hash.back()))) hash.pop_back();
      web += "  " + name + ": " + hash + "\n";
    };
    for (Train& t : trains) {
      t.password = "pw-" + t.name + "-" + std::to_string(getpid());
      addUser(t.name, t.password);
      std::ofstream(d + "/password-" + t.name) << (t.wrongPassword ? t.password + "-wrong" : t.password);
    }
    boardPassword = "pw-board-" + std::to_string(getpid());
    addUser("board", boardPassword);
    std::ofstream(d + "/web-ground.yml") << web;
    groundCA = d + "/ca.crt";
    groundCurlConfig = d + "/curl-board.conf";
    std::ofstream(groundCurlConfig) << "user = \"board:" << boardPassword << "\"\n";
    const auto [rc, checked] = run("promtool check web-config " + d + "/web-ground.yml");
    ASSERT_EQ(rc, 0) << checked;
  }

  static void StartGround() {
    ground = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/prometheus", "--config.file=" + dir->path + "/prometheus-central.yml",
                                 "--web.config.file=" + dir->path + "/web-ground.yml",
                                 "--web.console.templates=" + dir->path + "/consoles",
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
    all += "alertmanager:\n" + (alertmanager ? alertmanager->Log() : "");
    for (const Train& t : trains) all += "agent " + t.name + ":\n" + (t.agent ? t.agent->Log() : "");
    return all;
  }

  static inline std::unique_ptr<ScratchDir> dir;
  static inline int groundPort = 0;
  static inline std::unique_ptr<Child> ground;
  static inline std::unique_ptr<Webhook> webhook;
  static inline std::string boardPassword;
  static inline std::unique_ptr<Child> alertmanager;
  static inline int alertmanagerPort = 0;
  static inline std::vector<Train> trains;
};

TEST_F(Fleet, EveryTrainsCounterAndRecordArriveWithItsLabels) {
  for (const Train& t : trains) {
    if (t.wrongPassword) continue;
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

// T4's agent sends a password that is not T4's: the ground refuses every write with
// 401, the agent shows it (failed samples, its log), and no series of T4 is on the
// ground while the other trains' are.
TEST_F(Fleet, WrongPasswordIsRefusedAndShowsOnItsAgent) {
  const Train& bad = train("T4");
  // By the time the good trains' samples are in, T4 has tried as long.
  ASSERT_TRUE(eventually(30s, [&] { return value(groundPort, "count(up{train=\"T1\"})") == 1; })) << logs();
  double failed = 0;
  EXPECT_TRUE(eventually(30s, [&] {
    const auto exposition = HTTPGetBody(bad.agentPort, "/metrics");
    if (!exposition) return false;
    // prometheus_remote_storage_samples_failed_total{remote_name=...,url=...} N
    const std::size_t at = exposition->find("\nprometheus_remote_storage_samples_failed_total{");
    if (at == std::string::npos) return false;
    const std::size_t end = exposition->find('\n', at + 1);
    const std::string line = exposition->substr(at + 1, end - at - 1);
    failed = std::stod(line.substr(line.rfind(' ') + 1));
    return failed > 0;
  })) << bad.agent->Log();
  const std::string log = bad.agent->Log();
  EXPECT_NE(log.find("401"), std::string::npos) << log;
  std::cout << "fleet credentials: T4's agent failed " << failed << " samples, its log says: "
            << log.substr(log.find("401") == std::string::npos ? 0 : log.rfind('\n', log.find("401")) + 1, 300) << "\n";
  const auto t4 = query(groundPort, "{train=\"T4\"}");
  ASSERT_TRUE(t4.has_value());
  EXPECT_TRUE(t4->empty()) << t4->size() << " series of T4 on the ground";
  EXPECT_EQ(value(groundPort, "count(count by (train) (up))"), 3.0);
  // Without the password the ground answers nothing either.
  const auto [status, out] = run("curl -sS -o /dev/null -w '%{http_code}' --cacert " + groundCA +
                                 " https://127.0.0.1:" + std::to_string(groundPort) + "/api/v1/query?query=up");
  EXPECT_EQ(out, "401");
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
    if (t.wrongPassword) continue;
    EXPECT_TRUE(eventually(30s, [&] {
      return value(groundPort, "count_over_time(morvane_frames_received_total{train=\"" + t.name + "\"}[12s])") >= 9;
    })) << t.name;
  }
  const double stoppedAt = unixNow();
  ground->Stop();
  std::this_thread::sleep_for(kOutage);
  StartGround();
  const double startedAt = unixNow();
  ASSERT_TRUE(groundReady()) << ground->Log();

  // Samples go out oldest first: once one newer than the return is in, the backlog is.
  const double caughtUp = startedAt + 2;
  for (const Train& t : trains) {
    if (t.wrongPassword) continue;
    const std::string series = "morvane_frames_received_total{train=\"" + t.name + "\"}";
    EXPECT_TRUE(eventually(60s, [&] { return value(groundPort, "timestamp(" + series + ")") >= caughtUp; }))
        << t.name << " did not catch up\n" << logs();
  }
  std::cout << "fleet outage: every backlog in " << unixNow() - startedAt << " s after the ground's return\n";
  const double from = stoppedAt - 8;
  const int span = static_cast<int>(std::ceil(caughtUp - from));
  for (const Train& t : trains) {
    if (t.wrongPassword) continue;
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
// reporting. Each alert names only its train and reaches the webhook through the
// Alertmanager. T2's service is restarted without frames: its stale and fault alerts
// stay firing and no "resolved" goes out; both clear once the cause is gone.
TEST_F(Fleet, StaleAndNotReportingAlertsRaiseNotifyAndClear) {
  Train& quiet = train("T2");
  Train& gone = train("T3");
  // After the outage every train reports again.
  ASSERT_TRUE(eventually(30s, [&] { return firing(groundPort, "MorvaneTrainNotReporting").empty(); })) << logs();
  EXPECT_TRUE(firing(groundPort, "MorvaneTrainFeedStale").empty());
  // T2's fault, notified.
  EXPECT_TRUE(eventually(20s, [&] { return webhook->Notified("MorvaneTrainFaultWord", "firing").contains("T2"); }))
      << logs();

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
  // T3 was well when its samples stopped: not judged stale.
  EXPECT_EQ(firing(groundPort, "MorvaneTrainFeedStale"), t2);
  std::cout << "fleet alerts: stale after " << std::chrono::duration<double>(stale).count()
            << " s, not reporting after " << std::chrono::duration<double>(notReporting).count() << " s\n";
  EXPECT_TRUE(eventually(20s, [&] { return webhook->Notified("MorvaneTrainFeedStale", "firing") == t2; })) << logs();
  EXPECT_TRUE(eventually(20s, [&] { return webhook->Notified("MorvaneTrainNotReporting", "firing") == t3; }))
      << logs();

  // T2's service restarted, still without frames: the record and the age are gone
  // from its metrics, the frame counter is at 0.
  EXPECT_TRUE(ExitedWithZero(quiet.service->Stop())) << quiet.service->Stderr();
  quiet.service = std::make_unique<Service>(
      ServiceOptions{.env = {"MORVANE_METRICS_PORT=" + std::to_string(quiet.metricsPort)}});
  ASSERT_TRUE(quiet.service->Started());
  ASSERT_TRUE(WaitForListening("127.0.0.1", quiet.metricsPort)) << quiet.service->Stderr();
  const std::string t2Labels = "{train=\"T2\"}";
  EXPECT_TRUE(eventually(20s, [&] {
    return value(groundPort, "changes(process_start_time_seconds" + t2Labels + "[1m])") >= 1;
  })) << "the restart did not reach the ground";
  // Ten evaluations and five group intervals later: still firing, nothing resolved.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(firing(groundPort, "MorvaneTrainFeedStale").contains("T2")) << "second " << i;
    EXPECT_TRUE(firing(groundPort, "MorvaneTrainFaultWord").contains("T2")) << "second " << i;
  }
  EXPECT_FALSE(value(groundPort, "morvane_status_field{train=\"T2\",field=\"fail_disp_dw\"}").has_value())
      << "a service without frames exports no record";
  EXPECT_EQ(value(groundPort, "morvane_frames_received_total" + t2Labels), 0.0);
  EXPECT_FALSE(webhook->Notified("MorvaneTrainFeedStale", "resolved").contains("T2"));
  EXPECT_FALSE(webhook->Notified("MorvaneTrainFaultWord", "resolved").contains("T2"));

  StartSender(quiet);
  StartAgent(gone);
  EXPECT_TRUE(eventually(30s, [&] { return firing(groundPort, "MorvaneTrainFeedStale").empty(); }));
  EXPECT_TRUE(eventually(30s, [&] { return firing(groundPort, "MorvaneTrainNotReporting").empty(); })) << logs();
  EXPECT_TRUE(eventually(20s, [&] { return webhook->Notified("MorvaneTrainFeedStale", "resolved") == t2; }));
  EXPECT_TRUE(eventually(20s, [&] { return webhook->Notified("MorvaneTrainNotReporting", "resolved") == t3; }));
  // The fault is still set in the new frames: never resolved.
  EXPECT_TRUE(firing(groundPort, "MorvaneTrainFaultWord").contains("T2"));
  EXPECT_FALSE(webhook->Notified("MorvaneTrainFaultWord", "resolved").contains("T2"));
  std::cout << "fleet alertmanager: " << webhook->Count() << " notifications to the webhook\n";
}

// The Alertmanager's view of `alertname` for `train`: its state ("active",
// "suppressed") and whether an inhibition or a silence holds it back.
struct Held {
  std::string state;
  bool inhibited = false;
  bool silenced = false;
};
std::optional<Held> held(int port, const std::string& alertname, const std::string& train) {
  const auto body = HTTPGetBody(port, "/api/v2/alerts?filter=" + URLEncode("alertname=\"" + alertname + "\"") +
                                          "&filter=" + URLEncode("train=\"" + train + "\""));
  if (!body) return std::nullopt;
  boost::system::error_code ec;
  const json::value doc = json::parse(*body, ec);
  if (ec || !doc.is_array() || doc.as_array().size() != 1) return std::nullopt;
  const json::object& status = doc.as_array().at(0).at("status").as_object();
  return Held{.state = std::string(status.at("state").as_string()),
              .inhibited = !status.at("inhibitedBy").as_array().empty(),
              .silenced = !status.at("silencedBy").as_array().empty()};
}

// T2's agent stops while its fault alert fires: the not-reporting alert holds the
// fault back in the Alertmanager (still firing on the ground, nothing resolved). Then
// a per-train silence, as the guide shows it, holds back what remains of T2.
TEST_F(Fleet, NotReportingInhibitsAndASilenceHoldsBackOneTrain) {
  Train& t2 = train("T2");
  ASSERT_TRUE(eventually(20s, [&] {
    const auto h = held(alertmanagerPort, "MorvaneTrainFaultWord", "T2");
    return h && h->state == "active";
  })) << logs();
  t2.agent->Stop();
  EXPECT_TRUE(eventually(60s, [&] { return firing(groundPort, "MorvaneTrainNotReporting") == std::set<std::string>{"T2"}; }));
  EXPECT_TRUE(eventually(20s, [&] {
    const auto h = held(alertmanagerPort, "MorvaneTrainFaultWord", "T2");
    return h && h->state == "suppressed" && h->inhibited;
  })) << "the fault is not held back while T2 is not reporting";
  EXPECT_TRUE(firing(groundPort, "MorvaneTrainFaultWord").contains("T2")) << "the ground still has it firing";
  EXPECT_FALSE(webhook->Notified("MorvaneTrainFaultWord", "resolved").contains("T2"));
  StartAgent(t2);
  EXPECT_TRUE(eventually(30s, [&] { return firing(groundPort, "MorvaneTrainNotReporting").empty(); })) << logs();
  EXPECT_TRUE(eventually(20s, [&] {
    const auto h = held(alertmanagerPort, "MorvaneTrainFaultWord", "T2");
    return h && h->state == "active";
  }));

  const std::string amtool = "amtool --alertmanager.url=http://127.0.0.1:" + std::to_string(alertmanagerPort);
  const auto [rc, id] = run(amtool + " silence add train=T2 --duration=1h --author=test --comment='T2 in the workshop'");
  ASSERT_EQ(rc, 0) << id;
  EXPECT_TRUE(eventually(20s, [&] {
    const auto h = held(alertmanagerPort, "MorvaneTrainFaultWord", "T2");
    return h && h->state == "suppressed" && h->silenced;
  }));
  std::string silence = id;
  while (!silence.empty() && std::isspace(static_cast<unsigned char>(silence.back()))) silence.pop_back();
  EXPECT_EQ(run(amtool + " silence expire " + silence).first, 0);
}

// The board's rows as the page shows them, in order: (train, the row's attributes).
std::vector<std::pair<std::string, std::string>> boardRows(const std::string& dom) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::size_t at = dom.find("<tr class="); at != std::string::npos; at = dom.find("<tr class=", at + 1)) {
    const std::size_t end = dom.find("</tr>", at);
    const std::string row = dom.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const std::size_t name = row.find("data-train=\"");
    if (name == std::string::npos) continue;
    const std::size_t from = name + 12;
    rows.emplace_back(row.substr(from, row.find('"', from) - from), row);
  }
  return rows;
}

// Headless Chromium on `page` of the ground, as the board's user, at 1920 x 1080.
std::pair<int, std::string> chromium(const std::string& scratch, const std::string& page, const std::string& action) {
  return run("chromium --headless --no-sandbox --disable-gpu --ignore-certificate-errors --hide-scrollbars"
             " --user-data-dir=" + scratch + "/chromium --window-size=1920,1080 --virtual-time-budget=8000 " +
             action + " '" + page + "' 2>/dev/null");
}

// The board, served by the ground itself, read in headless Chromium: T2 with its fault,
// T1's service restarted without frames, T3 well; the worst first.
TEST_F(Fleet, BoardShowsTheFleetWorstFirst) {
  Train& noFrames = train("T1");
  noFrames.sender->Stop();
  EXPECT_TRUE(ExitedWithZero(noFrames.service->Stop())) << noFrames.service->Stderr();
  noFrames.service = std::make_unique<Service>(
      ServiceOptions{.env = {"MORVANE_METRICS_PORT=" + std::to_string(noFrames.metricsPort)}});
  ASSERT_TRUE(noFrames.service->Started());
  ASSERT_TRUE(WaitForListening("127.0.0.1", noFrames.metricsPort)) << noFrames.service->Stderr();
  ASSERT_TRUE(eventually(30s, [&] {
    return firing(groundPort, "MorvaneTrainFeedStale") == std::set<std::string>{"T1"} &&
           firing(groundPort, "MorvaneTrainFaultWord") == std::set<std::string>{"T2"} &&
           firing(groundPort, "MorvaneTrainNotReporting").empty() &&
           value(groundPort, "morvane_frames_received_total{train=\"T1\"}") == 0.0;
  })) << logs();

  const std::string origin = "https://board:" + boardPassword + "@127.0.0.1:" + std::to_string(groundPort);
  const std::string page = origin + "/consoles/fleet-board.html";
  const auto [status, dom] = chromium(dir->path, page, "--dump-dom");
  ASSERT_EQ(status, 0) << dom;
  ASSERT_NE(dom.find("data-ready=\"1\""), std::string::npos) << dom;
  const auto rows = boardRows(dom);
  std::vector<std::string> order;
  for (const auto& [name, row] : rows) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"T2", "T1", "T3"})) << dom;
  // The text after `marker` up to the next tag or quote.
  const auto after = [](const std::string& row, const std::string& marker) {
    const std::size_t at = row.find(marker);
    if (at == std::string::npos) return std::string("?");
    const std::size_t from = at + marker.size();
    return row.substr(from, row.find_first_of("<\"", from) - from);
  };
  for (const auto& [name, row] : rows) {
    std::cout << "fleet board: row " << name << ": state " << after(row, "data-state=\"") << ", frames/s "
              << after(row, "data-col=\"rate\">") << ", last frame " << after(row, "data-col=\"age\">")
              << ", fail_disp_dw " << after(row, "data-field=\"fail_disp_dw\" data-hex=\"") << " bits ["
              << after(row.substr(std::min(row.size(), row.find("data-field=\"fail_disp_dw\""))), "data-bits=\"")
              << "], restarts "
              << after(row, "data-col=\"restarts\">") << ", version " << after(row, "data-col=\"version\">") << "\n";
  }
  ASSERT_EQ(rows.size(), 3u);
  // T2: fail_disp_dw 4096, bit 12, in hex.
  EXPECT_NE(rows[0].second.find("data-state=\"fault\""), std::string::npos) << rows[0].second;
  EXPECT_NE(rows[0].second.find("data-field=\"fail_disp_dw\" data-hex=\"0x00001000\" data-bits=\"12\""), std::string::npos)
      << rows[0].second;
  EXPECT_NE(rows[0].second.find("data-field=\"fail_switch_w\" data-hex=\"0x0000\" data-bits=\"\""), std::string::npos);
  // T1: no frame since its start; its words are the ones carried from before.
  EXPECT_NE(rows[1].second.find("data-state=\"no frames\""), std::string::npos) << rows[1].second;
  EXPECT_NE(rows[1].second.find("data-col=\"age\">never<"), std::string::npos) << rows[1].second;
  EXPECT_NE(rows[1].second.find("class=\"word carried\" data-field=\"fail_disp_dw\" data-hex=\"0x00000000\""),
            std::string::npos) << rows[1].second;
  EXPECT_NE(rows[2].second.find("data-state=\"ok\""), std::string::npos) << rows[2].second;
  EXPECT_NE(rows[2].second.find("data-col=\"version\">" MORVANE_VERSION "<"), std::string::npos) << rows[2].second;

  // A train's page: its fields over the last hour.
  const auto [trainStatus, trainDom] = chromium(dir->path, page + "?train=T2", "--dump-dom");
  ASSERT_EQ(trainStatus, 0) << trainDom;
  EXPECT_NE(trainDom.find("data-field=\"service_number\""), std::string::npos) << trainDom;
  EXPECT_NE(trainDom.find("<polyline"), std::string::npos);

  const std::string shot = dir->path + "/fleet-board.png";
  const auto [shotStatus, shotOut] = chromium(dir->path, page, "--screenshot=" + shot);
  ASSERT_EQ(shotStatus, 0) << shotOut;
  const std::string kept = MORVANE_BOARD_SCREENSHOT;
  ASSERT_EQ(run("cp " + shot + " " + kept).first, 0);
  std::cout << "fleet board: screenshot at 1920x1080 in " << kept << "\n";

  StartSender(noFrames);
  EXPECT_TRUE(eventually(30s, [&] { return firing(groundPort, "MorvaneTrainFeedStale").empty(); })) << logs();
}

}  // namespace
}  // namespace morvane::testing
