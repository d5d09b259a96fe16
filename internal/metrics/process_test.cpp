#include "internal/metrics/process.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/exposition.hpp"

namespace morvane::metrics {
namespace {

namespace fs = std::filesystem;

// A stand-in for /proc in a temporary folder: self/stat and self/fd.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/morvane-proc.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "self" / "fd");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& relative, const std::string& text) {
    std::ofstream(root_ / relative) << text;
  }
  void openDescriptors(int n) {
    for (int i = 0; i < n; ++i) std::ofstream(root_ / "self" / "fd" / std::to_string(i));
  }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

// A stat line whose fields after the command name are 3 (state) to 52, each holding
// its own field number, with the four that matter set as given.
std::string statLine(const std::string& comm, const std::string& utime, const std::string& stime,
                     const std::string& starttime, const std::string& rss) {
  std::string line = "4242 (" + comm + ")";
  for (int field = 3; field <= 52; ++field) {
    std::string value = field == 3 ? "S" : std::to_string(field);
    if (field == 14) value = utime;
    if (field == 15) value = stime;
    if (field == 22) value = starttime;
    if (field == 24) value = rss;
    line += " " + value;
  }
  return line + "\n";
}

// /proc/stat's boot time, or nothing where it cannot be read.
std::optional<double> procBootTime() {
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line))
    if (line.starts_with("btime ")) return std::stod(line.substr(6));
  return std::nullopt;
}

TEST_F(FakeProc, FiguresComeFromTheirFields) {
  // A command name with blanks and parentheses of its own, as a thread may set it.
  write("self/stat", statLine("a) (b c) 9 9", "150", "50", "1000", "25"));
  openDescriptors(3);

  const auto stats = ReadProcessStats(root());
  ASSERT_TRUE(stats.has_value());
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  EXPECT_DOUBLE_EQ(stats->cpuSeconds, 200 / ticks);
  // The boot time from the clocks is the kernel's own, give or take a clock step.
  const auto boot = procBootTime();
  ASSERT_TRUE(boot.has_value());
  EXPECT_NEAR(stats->startTimeSeconds, *boot + 1000 / ticks, 1.0);
  EXPECT_EQ(stats->residentBytes, 25u * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(stats->openDescriptors, 3u);
}

TEST_F(FakeProc, UnreadableOrSenselessInputGivesNothing) {
  struct Case {
    const char* label;
    std::string stat;  // self/stat; empty: no file
  };
  const std::string good = statLine("morvane", "1", "2", "3", "4");
  const Case cases[] = {
      {"no self/stat", ""},
      {"stat cut short before rss", good.substr(0, good.find(" 23 "))},
      {"no closing parenthesis", "4242 (morvane S 1 2 3\n"},
      {"utime not a number", statLine("morvane", "x", "2", "3", "4")},
      {"negative rss", statLine("morvane", "1", "2", "3", "-4")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(root() + "/self/stat");
    if (!c.stat.empty()) write("self/stat", c.stat);
    EXPECT_FALSE(ReadProcessStats(root()).has_value());
  }
}

TEST_F(FakeProc, MissingDescriptorFolderGivesNothing) {
  write("self/stat", statLine("morvane", "1", "2", "3", "4"));
  fs::remove(root() + "/self/fd");
  EXPECT_FALSE(ReadProcessStats(root()).has_value());
}

TEST(Process, OwnFiguresFromTheRealProc) {
  if (morvane::testing::ProcStatIsEmulated()) GTEST_SKIP() << morvane::testing::kEmulatedProcStat;
  const auto before = ReadProcessStats();
  ASSERT_TRUE(before.has_value());
  EXPECT_GT(before->residentBytes, 0u);
  EXPECT_LE(before->startTimeSeconds, static_cast<double>(std::time(nullptr)) + 1);
  EXPECT_GT(before->startTimeSeconds, static_cast<double>(std::time(nullptr)) - 3600);

  // One more descriptor open is one more counted.
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto after = ReadProcessStats();
  close(fd);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->openDescriptors, before->openDescriptors + 1);
  EXPECT_GE(after->cpuSeconds, before->cpuSeconds);
  EXPECT_EQ(after->startTimeSeconds, before->startTimeSeconds);
}

}  // namespace
}  // namespace morvane::metrics
