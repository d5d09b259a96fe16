// The exposition and the example alert rules, checked by Prometheus's promtool.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/metrics/exporter.hpp"
#include "tests/testdata/testdata.hpp"

namespace morvane::metrics {
namespace {

struct Result {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs a shell command line and collects what it prints.
Result run(const std::string& command) {
  Result r;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  const int status = pclose(pipe);
  if (status != -1 && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

class Promtool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run("command -v promtool").status, 0)
        << "promtool is missing; install it with: MORVANE_EXTRA_PACKAGES=prometheus scripts/deps";
  }
};

// An exposition with something in every family: answers of several codes, frames of
// every length class, floats that JSON cannot carry.
std::string busyExposition(ReceiverCounters& receiver, ServerCounters& http) {
  for (const std::strong_ordering length :
       {std::strong_ordering::equal, std::strong_ordering::less, std::strong_ordering::greater}) {
    receiver.FrameRead(length);
  }
  receiver.ReadFailed();
  for (int status : {200, 400, 404, 405, 431, 500, 501, 505}) http.Answered(status);
  http.ConnectionOpened();
  http.AcceptFailed();
  http.ReadHeaderTimedOut();
  Exporter exporter({receiver, http, [] { return std::uint64_t{1}; }});
  tcms::SensorbusStsM record = tcms::testdata::LargestIntegersRecord();
  record.GpsSpeedOverGround = std::numeric_limits<float>::quiet_NaN();
  record.GpsLatitudeDD = std::numeric_limits<float>::infinity();
  record.GpsLongitudeDD = -std::numeric_limits<float>::denorm_min();
  return exporter.Render(record);
}

TEST_F(Promtool, ExpositionPassesCheckMetrics) {
  ReceiverCounters receiver;
  ServerCounters http;
  Exporter fresh({receiver, http, nullptr});
  std::ifstream golden(MORVANE_GOLDEN_EXPOSITION);
  std::stringstream kept;
  kept << golden.rdbuf();
  // The kept whole text of exporter_test, with figures where it holds placeholders.
  std::string whole = kept.str();
  for (const std::string placeholder : {"<process>", "<version>"}) {
    for (std::size_t at = whole.find(placeholder); at != std::string::npos; at = whole.find(placeholder)) {
      whole.replace(at, placeholder.size(), "1");
    }
  }
  ASSERT_FALSE(whole.empty());
  const std::string texts[] = {fresh.Render({}), busyExposition(receiver, http), whole};
  for (const std::string& text : texts) {
    char path[] = "/tmp/morvane-exposition.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    const Result r = run(std::string("promtool check metrics < ") + path);
    unlink(path);
    // Lint findings are printed and make the status non-zero.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
  }
}

TEST_F(Promtool, AlertRulesPassCheckRules) {
  const Result r = run("promtool check rules " MORVANE_ALERT_RULES);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("SUCCESS: 6 rules found"), std::string::npos) << r.output;
}

TEST_F(Promtool, AlertRulesFireAsTheirTestsExpect) {
  const Result r = run("promtool test rules " MORVANE_ALERT_RULES_TEST);
  EXPECT_EQ(r.status, 0) << r.output;
}

// The rules are tested on made-up series; these must be the names that the service
// really exports.
TEST(AlertRules, NameOnlyExportedMetrics) {
  std::ifstream file(MORVANE_ALERT_RULES);
  std::stringstream rules;
  rules << file.rdbuf();
  const std::string text = rules.str();
  ASSERT_FALSE(text.empty());

  ReceiverCounters receiver;
  ServerCounters http;
  const std::string exposition = busyExposition(receiver, http);
  std::set<std::string> named;
  // Every word that begins with "morvane_" (a plain scan: <regex> trips g++ 12's
  // uninitialised-use warning in sanitizer builds).
  const auto inName = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  for (std::size_t at = text.find("morvane_"); at != std::string::npos; at = text.find("morvane_", at + 1)) {
    if (at > 0 && (inName(text[at - 1]) || (text[at - 1] >= 'A' && text[at - 1] <= 'Z'))) continue;
    std::size_t end = at;
    while (end < text.size() && inName(text[end])) ++end;
    named.insert(text.substr(at, end - at));
  }
  EXPECT_GE(named.size(), 3u);
  for (const std::string& metric : named) {
    EXPECT_NE(exposition.find("# TYPE " + metric + " "), std::string::npos) << metric << " is not exported";
  }
}

}  // namespace
}  // namespace morvane::metrics
