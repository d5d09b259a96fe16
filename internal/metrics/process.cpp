#include "internal/metrics/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/file.hpp"
#include "base/number.hpp"

namespace morvane::metrics {
namespace {

// The blank-separated fields of /proc/PID/stat after the command name. The name is
// in parentheses and may itself hold blanks and parentheses, so the fields begin
// after the last ")".
std::vector<std::string_view> statFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

// Unix seconds at boot, as /proc/stat's "btime" has them: the wall clock less the time
// since boot. Computed, not read: a service sandboxed to its own /proc entries
// (ProcSubset=pid) cannot read /proc/stat.
std::optional<std::uint64_t> bootTime() {
  const std::int64_t wall = std::chrono::nanoseconds(clock::WallNow().time_since_epoch()).count();
  timespec sinceBoot{};
  if (clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) return std::nullopt;
  const std::int64_t nanos =
      wall - (static_cast<std::int64_t>(sinceBoot.tv_sec) * 1'000'000'000 + sinceBoot.tv_nsec);
  if (nanos < 0) return std::nullopt;
  return static_cast<std::uint64_t>(nanos / 1'000'000'000);
}

std::optional<std::uint64_t> countEntries(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

std::optional<ProcessStats> ReadProcessStats(const std::string& root) {
  const auto stat = file::ReadSmall(root + "/self/stat");
  if (!stat) return std::nullopt;

  // Fields counted from the state, which is field 3 of proc(5): utime is field 14.
  const std::vector<std::string_view> fields = statFields(*stat);
  constexpr std::size_t kUtime = 14 - 3, kStime = 15 - 3, kStartTime = 22 - 3, kRss = 24 - 3;
  if (fields.size() <= kRss) return std::nullopt;
  const auto utime = text::ParseDecimal<std::uint64_t>(fields[kUtime]);
  const auto stime = text::ParseDecimal<std::uint64_t>(fields[kStime]);
  const auto startTicks = text::ParseDecimal<std::uint64_t>(fields[kStartTime]);
  const auto rssPages = text::ParseDecimal<std::uint64_t>(fields[kRss]);
  const auto boot = bootTime();
  const auto descriptors = countEntries(root + "/self/fd");
  if (!utime || !stime || !startTicks || !rssPages || !boot || !descriptors) return std::nullopt;

  const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
  ProcessStats s;
  s.cpuSeconds = static_cast<double>(*utime + *stime) / ticksPerSecond;
  s.startTimeSeconds = static_cast<double>(*boot) + static_cast<double>(*startTicks) / ticksPerSecond;
  s.residentBytes = *rssPages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  s.openDescriptors = *descriptors;
  return s;
}

}  // namespace morvane::metrics
