#pragma once

// Texts that metrics tests read back: the Prometheus text exposition, as samples by
// series, and the members of a flat JSON object, to compare the record's gauges with
// the JSON document.

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace morvane::testing {

// True when /proc/self/stat is made up by an emulator: qemu-user fills in only a few
// of its fields and leaves the resident size at 0, which no running process has.
inline bool ProcStatIsEmulated() {
  std::ifstream in("/proc/self/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t close = stat.rfind(") ");
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 2));
  std::string rss;  // field 24; the first after the name is field 3
  for (int field = 3; field <= 24 && rest >> rss; ++field) {
  }
  return rss == "0";
}
inline constexpr char kEmulatedProcStat[] =
    "/proc/self/stat is qemu-user's, with the resident size at 0: the process's own figures "
    "cannot be checked under emulation";

// The samples of an exposition, "name{labels}" to value text, and the TYPE of each
// family. A malformed line or a series given twice fails the test.
struct Exposition {
  std::map<std::string, std::string> samples;
  std::map<std::string, std::string> types;

  Exposition() = default;
  explicit Exposition(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      EXPECT_NE(end, std::string_view::npos) << "the exposition ends inside a line";
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(at, end - at);
      at = end + 1;
      if (line.starts_with("# TYPE ")) {
        const std::string_view rest = line.substr(7);
        const std::size_t blank = rest.find(' ');
        types[std::string(rest.substr(0, blank))] = std::string(rest.substr(blank + 1));
        continue;
      }
      if (line.starts_with("#")) continue;
      const std::size_t blank = line.rfind(' ');
      EXPECT_NE(blank, std::string_view::npos) << line;
      if (blank == std::string_view::npos) continue;
      const auto [_, fresh] = samples.emplace(line.substr(0, blank), line.substr(blank + 1));
      EXPECT_TRUE(fresh) << "sample twice: " << line;
    }
  }

  std::string operator[](const std::string& series) const {
    auto it = samples.find(series);
    return it == samples.end() ? "<none>" : it->second;
  }
  // Every sample whose series begins with `prefix`.
  std::map<std::string, std::string> With(std::string_view prefix) const {
    std::map<std::string, std::string> out;
    for (const auto& [series, value] : samples)
      if (series.starts_with(prefix)) out.emplace(series, value);
    return out;
  }
};

// The members of a flat JSON object of numbers, key to value text.
inline std::map<std::string, std::string> JSONMembers(std::string_view json) {
  std::map<std::string, std::string> out;
  std::size_t at = json.find('"');
  while (at != std::string_view::npos) {
    const std::size_t keyEnd = json.find('"', at + 1);
    const std::size_t valueEnd = json.find_first_of(",}", keyEnd);
    out.emplace(json.substr(at + 1, keyEnd - at - 1), json.substr(keyEnd + 2, valueEnd - keyEnd - 2));
    at = json.find('"', valueEnd);
  }
  return out;
}

}  // namespace morvane::testing
