/*
 * Drives the receiver, HTTP, listener and event stream counters by hand, renders the exposition
 * through Exporter and checks the parsed series or the raw text. Most tests share a fixture that
 * owns the counters and an Exporter reading them, so an event recorded between two scrapes shows
 * in the second one. An Exposition is a snapshot: figures counted after it was taken need a new
 * scrape. The last test builds its own sources and compares the whole text with a golden file,
 * after masking what varies by run or build.
 */
#include "internal/metrics/exporter.hpp"

#include <time.h>

#include <atomic>
#include <limits>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/exposition.hpp"
#include "tests/testdata/testdata.hpp"

namespace morvane::metrics {
namespace {

using morvane::testing::Exposition;

std::int64_t coarseNowNanos() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  // The seconds are widened before the multiplication: 1,797,000,000 s becomes about 1.8e18 ns,
  // beyond 32 bits but within the signed 64-bit limit of about 9.2e18.
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The series of one record field.
std::string field(const std::string& key) { return "morvane_status_field{field=\"" + key + "\"}"; }

// GoogleTest constructs a new fixture for each test, so the counters start afresh and the tests do
// not depend on their order.
class ExporterTest : public ::testing::Test {
 protected:
  // The counters are declared before the exporter, which keeps references to them: members are
  // destroyed in reverse order, so the exporter goes first.
  ReceiverCounters receiver;
  ServerCounters http;
  std::atomic<std::uint64_t> logFailures{0};
  ListenerStates listeners;
  // The sources leave freshness null, so the event stream families show 0 in these tests. The
  // lambda reads logFailures at each scrape and not once at construction.
  Exporter exporter{{.receiver = receiver,
                     .http = http,
                     .logWriteFailures = [this] { return logFailures.load(); },
                     .listeners = &listeners}};

  // Without a record: the service before its first frame.
  Exposition scrape(std::optional<tcms::SensorbusStsM> record = std::nullopt) {
    return Exposition(exporter.Render(record));
  }
};

TEST_F(ExporterTest, BeforeAnyEventCountersAreZeroAndNoRecordIsShown) {
  const Exposition e = scrape();
  const std::map<std::string, std::string> want = {
      {"morvane_frames_received_total", "0"},
      {"morvane_frames_wrong_length_total{length=\"shorter\"}", "0"},
      {"morvane_frames_wrong_length_total{length=\"longer\"}", "0"},
      {"morvane_frame_read_errors_total", "0"},
      {"morvane_last_frame_timestamp_seconds", "0"},
      {"morvane_multicast_memberships_restored_total", "0"},
      {"morvane_datagrams_refused_total{reason=\"sender\"}", "0"},
      {"morvane_datagrams_refused_total{reason=\"interface\"}", "0"},
      {"morvane_http_connections_open", "0"},
      {"morvane_http_accept_errors_total", "0"},
      {"morvane_http_read_header_timeouts_total", "0"},
      {"morvane_log_write_failures_total", "0"},
      {"morvane_listener_up{listener=\"api\"}", "0"},
      {"morvane_listener_up{listener=\"metrics\"}", "0"},
      {"morvane_build_info{version=\"" MORVANE_VERSION "\"}", "1"},
  };
  // Values are compared as text, so a count written as "0.0" would fail too.
  for (const auto& [series, value] : want) EXPECT_EQ(e[series], value) << series;
  // A status code has no series until its first answer, and the family no lines.
  EXPECT_TRUE(e.With("morvane_http_requests_total").empty());
  // With() sees samples alone; the type map also catches a heading written without any sample
  // under it.
  EXPECT_EQ(e.types.count("morvane_http_requests_total"), 0u);

  // No frame, no record: the all-zero record held until the first frame is not shown
  // as values (it would read as "no fault"), and there is no age.
  for (const char* family : {"morvane_status_field", "morvane_status_fault_bit", "morvane_last_frame_age_seconds"}) {
    // Unlike the request family, these three keep their HELP and TYPE lines while they have no
    // samples, because Render writes the heading before it checks for a record or a frame.
    EXPECT_TRUE(e.With(family).empty()) << family;
    EXPECT_EQ(e.types.count(family), 1u) << family << " has no TYPE line";
  }

  for (const char* series : {"process_cpu_seconds_total", "process_start_time_seconds",
                             "process_resident_memory_bytes", "process_open_fds"}) {
    // The figures differ from run to run, so this loop asks for no particular value.
    EXPECT_NE(e[series], "<none>") << series;
  }
  // GTEST_SKIP returns from the test body, so the memory check below does not run on an emulated
  // /proc, while failures of the checks above still count.
  if (morvane::testing::ProcStatIsEmulated()) GTEST_SKIP() << morvane::testing::kEmulatedProcStat;
  EXPECT_GT(std::stod(e["process_resident_memory_bytes"]), 0);
}

TEST_F(ExporterTest, FamiliesHaveTheirTypes) {
  http.Answered(200);  // the request family shows from its first answer
  const Exposition e = scrape();
  for (const auto& [family, type] : e.types) {
    // Counters and only counters end in _total.
    EXPECT_EQ(type == "counter", family.ends_with("_total")) << family << " is a " << type;
    // The comparison above would let a histogram through if its name did not end in _total; this
    // line limits the types to the two in use.
    EXPECT_TRUE(type == "counter" || type == "gauge") << family << " is a " << type;
  }
  // The count includes the request family, present because of the answer recorded above, and the
  // three families that have headings but no samples here. Adding or removing a family means
  // changing this number.
  EXPECT_EQ(e.types.size(), 24u);
}

TEST_F(ExporterTest, HelpOfTheLengthCounterNamesTheFrameSize) {
  // The line feeds at both ends make this match the complete HELP line. The 68 is written out
  // here, while the exporter takes it from tcms::kFrameSize, so a changed frame size shows up as a
  // failure.
  EXPECT_NE(exporter.Render({}).find("\n# HELP morvane_frames_wrong_length_total Datagrams that were not 68 bytes "
                                     "long, by whether they were shorter or longer.\n"),
            std::string::npos);
}

TEST_F(ExporterTest, ListenerGaugesFollowTheReports) {
  listeners.api = true;
  listeners.metrics = true;
  // Comparing the whole map also fails on an unexpected third listener series.
  EXPECT_EQ(scrape().With("morvane_listener_up"),
            (std::map<std::string, std::string>{{"morvane_listener_up{listener=\"api\"}", "1"},
                                                {"morvane_listener_up{listener=\"metrics\"}", "1"}}));
  // A gauge must fall again when a listener stops, which a counter never does.
  listeners.api = false;
  EXPECT_EQ(scrape()["morvane_listener_up{listener=\"api\"}"], "0");
}

TEST_F(ExporterTest, DatagramsAreCountedByLength) {
  // How each datagram's length compared with a frame's.
  const std::strong_ordering reads[] = {
      std::strong_ordering::equal, std::strong_ordering::less,    std::strong_ordering::less,
      std::strong_ordering::less,  std::strong_ordering::greater, std::strong_ordering::greater,
      std::strong_ordering::equal,
  };
  // Read before and after the loop, the clock brackets the time stamp that the last FrameRead
  // leaves behind.
  const std::int64_t before = coarseNowNanos();
  // Seven reads: two of a frame's length, three shorter and two longer. Wrong lengths count as
  // received too, hence the total of 7 below.
  for (const std::strong_ordering length : reads) receiver.FrameRead(length);
  const std::int64_t after = coarseNowNanos();
  receiver.ReadFailed();
  receiver.ReadFailed();

  const Exposition e = scrape();
  EXPECT_EQ(e["morvane_frames_received_total"], "7");
  EXPECT_EQ(e["morvane_frames_wrong_length_total{length=\"shorter\"}"], "3");
  EXPECT_EQ(e["morvane_frames_wrong_length_total{length=\"longer\"}"], "2");
  EXPECT_EQ(e["morvane_frame_read_errors_total"], "2");
  EXPECT_EQ(e["morvane_multicast_memberships_restored_total"], "0");
  receiver.MembershipRestored();
  EXPECT_EQ(scrape()["morvane_multicast_memberships_restored_total"], "1");
  // Still the earlier snapshot, taken before the refusals that follow.
  EXPECT_EQ(e["morvane_datagrams_refused_total{reason=\"sender\"}"], "0");
  EXPECT_EQ(e["morvane_datagrams_refused_total{reason=\"interface\"}"], "0");
  // One call can add several refusals at once; without a number, as in the next call, it adds one.
  receiver.Refused(RefusalReason::Sender, 3);
  receiver.Refused(RefusalReason::Interface);
  const Exposition refused = scrape();
  EXPECT_EQ(refused["morvane_datagrams_refused_total{reason=\"sender\"}"], "3");
  EXPECT_EQ(refused["morvane_datagrams_refused_total{reason=\"interface\"}"], "1");
  // Refused datagrams have their own counter and leave the received total at 7.
  EXPECT_EQ(refused["morvane_frames_received_total"], "7");
  const double last = std::stod(e["morvane_last_frame_timestamp_seconds"]);
  // The text keeps microseconds; the bounds are widened by as much.
  EXPECT_GE(last, static_cast<double>(before) / 1e9 - 1e-6);
  EXPECT_LE(last, static_cast<double>(after) / 1e9 + 1e-6);
}

TEST_F(ExporterTest, HTTPFiguresByStatusCode) {
  // Eight answers over six codes: 200 comes three times, the others once each.
  for (int status : {200, 200, 200, 404, 405, 431, 500, 505}) http.Answered(status);
  // No status line can carry these: they are not counted.
  for (int status : {0, 99, 600, -200}) http.Answered(status);
  // Three opened less one closed leaves the gauge at 2.
  http.ConnectionOpened();
  http.ConnectionOpened();
  http.ConnectionOpened();
  http.ConnectionClosed();
  http.AcceptFailed();
  http.ReadHeaderTimedOut();
  http.ReadHeaderTimedOut();

  const Exposition e = scrape();
  const std::map<std::string, std::string> want = {
      {"morvane_http_requests_total{code=\"200\"}", "3"}, {"morvane_http_requests_total{code=\"404\"}", "1"},
      {"morvane_http_requests_total{code=\"405\"}", "1"}, {"morvane_http_requests_total{code=\"431\"}", "1"},
      {"morvane_http_requests_total{code=\"500\"}", "1"}, {"morvane_http_requests_total{code=\"505\"}", "1"},
  };
  // The whole family is compared, so a series for any of the four impossible codes would fail
  // here.
  EXPECT_EQ(e.With("morvane_http_requests_total"), want);
  EXPECT_EQ(e["morvane_http_connections_open"], "2");
  EXPECT_EQ(e["morvane_http_accept_errors_total"], "1");
  EXPECT_EQ(e["morvane_http_read_header_timeouts_total"], "2");
}

TEST_F(ExporterTest, ScrapesShowTotalsNotDifferences) {
  receiver.FrameRead(std::strong_ordering::equal);
  http.Answered(200);
  logFailures = 2;
  const Exposition first = scrape();
  // Nothing happens between these two scrapes: equal figures show that rendering does not reset
  // the counters.
  const Exposition again = scrape();
  EXPECT_EQ(again["morvane_frames_received_total"], "1");
  EXPECT_EQ(again["morvane_http_requests_total{code=\"200\"}"], "1");
  EXPECT_EQ(again["morvane_log_write_failures_total"], "2");

  // Four more frames on top of the first give 5; a difference since the last scrape would read 4.
  for (int i = 0; i < 4; ++i) receiver.FrameRead(std::strong_ordering::equal);
  http.Answered(200);
  http.Answered(404);
  logFailures = 5;
  const Exposition later = scrape();
  EXPECT_EQ(later["morvane_frames_received_total"], "5");
  EXPECT_EQ(later["morvane_http_requests_total{code=\"200\"}"], "2");
  EXPECT_EQ(later["morvane_http_requests_total{code=\"404\"}"], "1");
  EXPECT_EQ(later["morvane_log_write_failures_total"], "5");
}

TEST_F(ExporterTest, RecordGaugesFollowTheStoredRecord) {
  // Every field distinct: every gauge shows the value that the JSON document shows.
  const auto json = morvane::testing::JSONMembers(tcms::testdata::kDistinctFieldsJSON);
  // Stops the test if the parsed document is short, since the loop below would pass on an empty
  // map without checking a field.
  ASSERT_EQ(json.size(), 34u);
  const Exposition example = scrape(tcms::testdata::DistinctFieldsRecord());
  for (const auto& [key, value] : json) EXPECT_EQ(example[field(key)], value) << key;

  // Largest integers and the floats that JSON cannot carry.
  tcms::SensorbusStsM extreme = tcms::testdata::LargestIntegersRecord();
  // JSON has no numbers for NaN and the infinities, but the Prometheus text format has a spelling
  // for each.
  extreme.GpsSpeedOverGround = std::numeric_limits<float>::quiet_NaN();
  extreme.GpsLatitudeDD = std::numeric_limits<float>::infinity();
  extreme.GpsLongitudeDD = -std::numeric_limits<float>::infinity();
  const Exposition e = scrape(extreme);
  // The largest values of 8, 16 and 32 bits must appear with all their digits, without an exponent
  // or rounding.
  EXPECT_EQ(e[field("life_b")], "255");
  EXPECT_EQ(e[field("sw_ver_etd_a_2_var_2")], "65535");
  EXPECT_EQ(e[field("service_number")], "4294967295");
  EXPECT_EQ(e[field("fail_disp_dw")], "4294967295");
  EXPECT_EQ(e[field("gps_speed_over_ground")], "NaN");
  EXPECT_EQ(e[field("gps_latitude_dd")], "+Inf");
  EXPECT_EQ(e[field("gps_longitude_dd")], "-Inf");

  // Float digits as the record's text form has them, at both ends of the range.
  tcms::SensorbusStsM floats;
  // Widened to double, these floats would print digits they never had, such as
  // -0.10000000149011612 for -0.1f. The exporter goes through the shortest float text, which gives
  // -0.1.
  floats.GpsSpeedOverGround = std::numeric_limits<float>::max();
  floats.GpsLatitudeDD = std::numeric_limits<float>::denorm_min();
  floats.GpsLongitudeDD = -0.1f;
  const Exposition f = scrape(floats);
  EXPECT_EQ(f[field("gps_speed_over_ground")], "3.4028235e+38");
  EXPECT_EQ(f[field("gps_latitude_dd")], "1e-45");
  EXPECT_EQ(f[field("gps_longitude_dd")], "-0.1");

  // And back to zeros: nothing sticks from the record before.
  const auto zeros = scrape(tcms::SensorbusStsM{}).With("morvane_status_field{");
  // A received record of zeros shows all 34 fields as 0, whereas a missing record shows no series.
  EXPECT_EQ(zeros.size(), 34u);
  for (const auto& [series, value] : zeros) EXPECT_EQ(value, "0") << series;
}

// A series per set bit of each fault word, none for the other fields.
TEST_F(ExporterTest, FaultBitsAreTheSetBitsOfTheFaultWords) {
  const auto bits = [](const Exposition& e) {
    // The map orders series by their text, so the names come out sorted by field name and then by
    // the bit's digits as characters, not in record order.
    std::map<std::string, std::string> got = e.With("morvane_status_fault_bit{");
    for (const auto& [series, value] : got) EXPECT_EQ(value, "1") << series;
    std::vector<std::string> names;
    // Drops the family name and keeps the label part, from the brace on.
    for (const auto& [series, value] : got) names.push_back(series.substr(series.find('{')));
    return names;
  };
  tcms::SensorbusStsM record;
  // All bits are set in two integer fields whose keys do not begin with fail_, so neither may
  // yield a series.
  record.LifeB = 255;  // not a fault word
  record.ServiceNumber = 0xFFFFFFFF;
  EXPECT_TRUE(bits(scrape(record)).empty());

  // 0x80001001 has bits 31, 12 and 0 set, covering both ends of a 32-bit word; 0x80 below is bit
  // 7, the top of a byte.
  record.FailDispDW = 0x80001001;
  record.FailWifiApB = 0x80;
  record.FailSwitchW = 1;
  const auto set = bits(scrape(record));
  const std::vector<std::string> want = {
      "{field=\"fail_disp_dw\",bit=\"0\"}",  "{field=\"fail_disp_dw\",bit=\"12\"}",
      "{field=\"fail_disp_dw\",bit=\"31\"}", "{field=\"fail_switch_w\",bit=\"0\"}",
      "{field=\"fail_wifi_ap_b\",bit=\"7\"}",
  };
  EXPECT_EQ(set, want);

  // Every bit of every word: 16 + 32 + 8 + 16.
  EXPECT_EQ(bits(scrape(tcms::testdata::LargestIntegersRecord())).size(), 72u);
}

// The age comes from the monotonic clock at the scrape, whatever the wall clock says.
TEST_F(ExporterTest, AgeOfTheLastFrameIsMeasuredAtTheScrape) {
  EXPECT_TRUE(scrape().With("morvane_last_frame_age_seconds").empty());
  receiver.FrameRead(std::strong_ordering::equal);
  const double fresh = std::stod(scrape(tcms::SensorbusStsM{})["morvane_last_frame_age_seconds"]);
  EXPECT_GE(fresh, 0);
  // The five seconds are slack for a slow machine, not an expected age.
  EXPECT_LT(fresh, 5);

  // A frame 42 s ago on the monotonic clock, its wall time an hour in the future.
  receiver.lastFrameMonotonicNanos = ReceiverCounters::MonotonicNanos() - 42'000'000'000;
  // An age taken from the wall clock would be negative here and be clamped to 0, failing the lower
  // bound of 42.
  receiver.lastFrameUnixNanos = coarseNowNanos() + 3'600'000'000'000;
  const double age = std::stod(scrape(tcms::SensorbusStsM{})["morvane_last_frame_age_seconds"]);
  EXPECT_GE(age, 42);
  EXPECT_LT(age, 47);
  // Each scrape measures again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(std::stod(scrape(tcms::SensorbusStsM{})["morvane_last_frame_age_seconds"]), age);
}

// One thread counts while two others scrape the same Exporter, which also has them compete for the
// mutex around the process figures.
TEST_F(ExporterTest, ConcurrentScrapesWhileCounting) {
  constexpr int kFrames = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kFrames; ++i) {
      receiver.FrameRead(std::strong_ordering::equal);
      http.Answered(200);
    }
    // Set after the last count, so a scraper that reads true here also sees all the counts made
    // before it.
    done = true;
  });
  auto scraper = [&] {
    double seen = 0;
    // Bounded: the writer ends after kFrames, and then one more scrape.
    for (bool last = false; !last;) {
      // The flag must be read before the scrape. Read afterwards, it could turn true once the text
      // was already rendered, and the last scrape might miss the final frames.
      last = done.load();
      const Exposition e = scrape();
      const double frames = std::stod(e["morvane_frames_received_total"]);
      // Equal is allowed, as no frame need arrive between two scrapes.
      EXPECT_GE(frames, seen) << "a counter went back";
      seen = frames;
    }
    EXPECT_EQ(seen, kFrames);
  };
  std::thread a(scraper);
  std::thread b(scraper);
  writer.join();
  a.join();
  b.join();
  EXPECT_EQ(scrape()["morvane_http_requests_total{code=\"200\"}"], std::to_string(kFrames));
}

// The whole text, byte for byte, with every family busy: a change of a name, help
// text, type, label, order or number format shows here. The process's own figures
// change from run to run and are compared as "<process>", the version as "<version>".
TEST(ExpositionGolden, WholeTextAsExpected) {
  // Built without the fixture, because here the exporter also gets event stream counters and a
  // fixed number of log failures.
  ReceiverCounters receiver;
  ServerCounters http;
  ListenerStates listeners;
  FreshnessCounters freshness;
  for (const std::strong_ordering length :
       {std::strong_ordering::equal, std::strong_ordering::equal, std::strong_ordering::less,
        std::strong_ordering::greater}) {
    receiver.FrameRead(length);
  }
  // Replaces the time stamps that FrameRead has just set, so that the golden text does not depend
  // on when the test runs.
  receiver.lastFrameUnixNanos = 1'797'000'000'123'456'789;
  receiver.lastFrameMonotonicNanos = 0;  // the age is measured now: its own test
  receiver.ReadFailed();
  receiver.MembershipRestored();
  receiver.Refused(RefusalReason::Sender, 3);
  for (int status : {200, 200, 304, 404, 503}) http.Answered(status);
  http.ConnectionOpened();
  http.AcceptFailed();
  http.ReadHeaderTimedOut();
  // The metrics listener stays down, so the golden text shows both states of the gauge.
  listeners.api = true;
  freshness.streamsOpen = 2;
  freshness.streamsRefused = 1;
  freshness.eventsSent = 12;
  freshness.notModified = 4;
  Exporter exporter({.receiver = receiver,
                     .http = http,
                     .logWriteFailures = [] { return std::uint64_t{7}; },
                     .listeners = &listeners,
                     .freshness = &freshness});
  tcms::SensorbusStsM record = tcms::testdata::DistinctFieldsRecord();
  record.GpsSpeedOverGround = std::numeric_limits<float>::quiet_NaN();
  record.GpsLatitudeDD = -std::numeric_limits<float>::infinity();
  // Sets bits 0 and 31, which gives two fault bit series for this field beside those of the other
  // fault words.
  record.FailDispDW = 0x80000001;

  std::string text = exporter.Render(record);
  // The process's figures, by their values.
  for (std::size_t at = text.find("\nprocess_"); at != std::string::npos; at = text.find("\nprocess_", at + 1)) {
    // The search text starts with a line feed, so it finds sample lines and passes over HELP and
    // TYPE lines, which begin with a hash sign. The value runs from after the first space to the
    // end of the line.
    const std::size_t value = text.find(' ', at) + 1;
    text.replace(value, text.find('\n', value) - value, "<process>");
  }
  const std::string version = "version=\"" MORVANE_VERSION "\"";
  // Masked so that a new version number does not require a new golden file. If the label is
  // absent, replace throws std::out_of_range and the test fails.
  text.replace(text.find(version), version.size(), "version=\"<version>\"");
  std::ifstream file(MORVANE_GOLDEN_EXPOSITION);
  const std::string want((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A file that cannot be opened reads as an empty string; stopping here names its path instead of
  // printing a full mismatch.
  ASSERT_FALSE(want.empty()) << MORVANE_GOLDEN_EXPOSITION;
  EXPECT_EQ(text, want) << "got:\n" << text;
}

}  // namespace
}  // namespace morvane::metrics
