#pragma once

// The process's own figures, read from /proc at scrape time, as the usual process
// collectors report them.

#include <cstdint>
#include <optional>
#include <string>

namespace morvane::metrics {

struct ProcessStats {
  double cpuSeconds = 0;           // user and system time so far
  double startTimeSeconds = 0;     // Unix time of the process start
  std::uint64_t residentBytes = 0;
  std::uint64_t openDescriptors = 0;
};

// Reads `root`/self/stat and `root`/self/fd; `root` is "/proc" except in tests. The
// boot time for the start comes from the clocks. Nothing when a file cannot be read or
// makes no sense.
std::optional<ProcessStats> ReadProcessStats(const std::string& root = "/proc");

}  // namespace morvane::metrics
