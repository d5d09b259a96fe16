// The metrics listener's live page in Debian's Chromium, headless, driven over its
// DevTools pipe (support/browser.py): what a person on the train's network sees as
// frames come and stop. Screenshots are kept beside the test's binary.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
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
using tcms::testdata::kDistinctFieldsFrame;
using tcms::testdata::kDistinctFieldsJSON;

const std::string kFrame(reinterpret_cast<const char*>(kDistinctFieldsFrame.data()), kDistinctFieldsFrame.size());

// The frame with its first byte (life_b's) set to `n`.
std::string frameNumbered(unsigned n) {
  std::string f = kFrame;
  f[0] = static_cast<char>(n & 0xff);
  return f;
}

// The record's fields in their order with their values as the JSON document writes
// them, which is how the page shows them (a flat object of numbers).
std::vector<std::pair<std::string, std::string>> documentFields(std::string_view doc) {
  std::vector<std::pair<std::string, std::string>> fields;
  doc.remove_prefix(1);  // {
  while (!doc.empty() && doc.front() == '"') {
    const std::size_t nameEnd = doc.find('"', 1);
    const std::size_t valueEnd = doc.find_first_of(",}", nameEnd);
    fields.emplace_back(doc.substr(1, nameEnd - 1), doc.substr(nameEnd + 2, valueEnd - nameEnd - 2));
    doc.remove_prefix(valueEnd + 1);
  }
  return fields;
}

class LivePage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.Started());
    ASSERT_TRUE(WaitForListening("127.0.0.1", metricsPort)) << service.Stderr();
    ASSERT_TRUE(browser.NextWhere([](const json::object& o) { return o.contains("ready"); }, 30s))
        << browser.Stderr();
  }

  // One command to the browser and its answer.
  json::object command(const json::object& c, std::chrono::milliseconds timeout = 10s) {
    if (!browser.WriteLine(json::serialize(c))) return {{"error", "the browser driver is gone"}};
    auto answer = browser.Next(timeout);
    return answer ? *answer : json::object{{"error", "no answer:\n" + browser.Stderr()}};
  }
  // A JavaScript expression's value in the page, as text ("" for other values).
  std::string eval(const std::string& expression) {
    const json::object a = command({{"eval", expression}});
    const auto* v = a.if_contains("value");
    return v && v->is_string() ? std::string(v->as_string()) : "";
  }
  // Waits until `expression` has `want`; the last value seen otherwise.
  std::string evalUntil(const std::string& expression, const std::string& want, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string got;
    while ((got = eval(expression)) != want && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return got;
  }
  bool screenshot(const std::string& path) { return command({{"screenshot", path}}).contains("ok"); }

  const int metricsPort = FreeTCPPort();
  Service service{{.env = {"MORVANE_METRICS_PORT=" + std::to_string(metricsPort),
                           "MORVANE_STATUS_BITS_STALE_AFTER=1s"}}};
  DatagramSender sender{kGroup, service.UDPPort()};
  ClientProcess browser{{"/usr/bin/python3", ClientScript("browser.py"), "--size", "900x1150"}};
};

constexpr char kBanner[] = "document.getElementById('banner').className + ': ' + "
                           "document.getElementById('banner').textContent";
constexpr char kFrameNumber[] = "document.getElementById('seq').textContent";
// Every row of the table as [field, value, hex and bits].
constexpr char kRows[] = "JSON.stringify([...document.querySelectorAll('#fields tbody tr')]"
                         ".map(r => [...r.cells].map(c => c.textContent)))";

TEST_F(LivePage, ShowsEachFrameWithinASecondAndTheStaleBanner) {
  const json::object loaded = command({{"navigate", "http://127.0.0.1:" + std::to_string(metricsPort) + "/"}});
  ASSERT_TRUE(loaded.contains("ok")) << json::serialize(loaded);
  EXPECT_EQ(eval("document.title"), "morvane status bits");
  // The event stream's first event: nothing received yet.
  EXPECT_EQ(evalUntil(kBanner, "none: no frame received yet", 2s), "none: no frame received yet");
  EXPECT_EQ(eval(kRows), "[]");

  const auto sent = Clock::now();
  ASSERT_TRUE(sender.Send(kFrame));
  ASSERT_EQ(evalUntil(kFrameNumber, "1", 1s), "1") << service.Stderr();
  const auto shown = Clock::now() - sent;
  EXPECT_LT(shown, 1s);
  std::cout << "live page: frame 1 shown "
            << std::chrono::duration_cast<std::chrono::milliseconds>(shown).count() << " ms after it was sent\n";
  EXPECT_EQ(eval(kBanner), "ok: live");

  // Every field in the record's order, its value as the JSON document has it; the fault
  // words also in hex, to their width, with their set bits.
  const json::value rows = json::parse(eval(kRows));
  const auto fields = documentFields(kDistinctFieldsJSON);
  ASSERT_EQ(fields.size(), 34u);
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.as_array().size(), fields.size()) << json::serialize(rows);
  const std::vector<std::pair<std::string, std::string>> words = {
      {"fail_ccu_etd_w", "0x0003 · bit 0, bit 1"},
      {"fail_disp_dw", "0x80000001 · bit 0, bit 31"},
      {"fail_wifi_ap_b", "0xff · bit 0, bit 1, bit 2, bit 3, bit 4, bit 5, bit 6, bit 7"},
      {"fail_switch_w", "0x0100 · bit 8"},
  };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const json::array& row = rows.as_array()[i].as_array();
    SCOPED_TRACE(json::serialize(row));
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[0].as_string(), fields[i].first);
    EXPECT_EQ(row[1].as_string(), fields[i].second);
    const auto word = std::find_if(words.begin(), words.end(), [&](const auto& w) { return w.first == fields[i].first; });
    EXPECT_EQ(row[2].as_string(), word == words.end() ? "" : word->second);
  }
  EXPECT_THAT(eval("document.querySelector('footer').textContent"), HasSubstr("morvane " MORVANE_VERSION " · "));
  EXPECT_EQ(eval("[...document.querySelectorAll('footer a')].map(a => a.getAttribute('href')).join(' ')"),
            "/v1/status-bits /v1/status-bits/events /-/ready /-/healthy /metrics /openapi.json");

  // Ten frames a second for a second: each one shown.
  for (unsigned i = 2; i <= 11; ++i) {
    ASSERT_TRUE(sender.Send(frameNumbered(i)));
    EXPECT_EQ(evalUntil(kFrameNumber, std::to_string(i), 1s), std::to_string(i));
    EXPECT_EQ(eval("[...document.querySelectorAll('#fields tbody tr')][0].cells[1].textContent"), std::to_string(i));
    std::this_thread::sleep_for(50ms);
  }
  const std::string live = MORVANE_LIVE_PAGE_SCREENSHOTS "/live-page.png";
  ASSERT_TRUE(screenshot(live)) << browser.Stderr();
  std::cout << "live page: screenshot of the live record in " << live << "\n";

  // The frames stop: past the 1 s the page turns stale, its age ticking on.
  const std::string stale = evalUntil("document.getElementById('banner').className", "stale", 3s);
  ASSERT_EQ(stale, "stale");
  EXPECT_THAT(eval(kBanner), MatchesRegex("stale: stale: last frame 1\\.[0-9] s ago"));
  const std::string age = eval("document.getElementById('age').textContent");
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(eval("document.getElementById('age').textContent"), age) << "the age ticks";
  EXPECT_EQ(eval(kFrameNumber), "11");
  const std::string stalePath = MORVANE_LIVE_PAGE_SCREENSHOTS "/live-page-stale.png";
  ASSERT_TRUE(screenshot(stalePath)) << browser.Stderr();
  std::cout << "live page: screenshot of the stale banner in " << stalePath << "\n";

  // A frame again: live again.
  ASSERT_TRUE(sender.Send(frameNumbered(12)));
  EXPECT_EQ(evalUntil(kBanner, "ok: live", 1s), "ok: live");
}

}  // namespace
}  // namespace morvane::testing
