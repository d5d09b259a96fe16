#pragma once

// The metrics exposition: the hot-path counters (counters.hpp), the stored record's
// fields, the process's figures and the build, in the Prometheus text format 0.0.4.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/metrics/counters.hpp"
#include "internal/metrics/process.hpp"
#include "internal/tcms/record.hpp"

namespace morvane::metrics {

// The media type of the exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Where the exposition's figures come from. The counters must outlive the Exporter.
struct Sources {
  const ReceiverCounters& receiver;
  const ServerCounters& http;
  // Log lines that could not be written since the start.
  std::function<std::uint64_t()> logWriteFailures;
  // Whether the listeners listen; without it both show 0.
  const ListenerStates* listeners = nullptr;
  // The event streams of the metrics listener; without it they show 0.
  const FreshnessCounters* freshness = nullptr;
};

// Writes the exposition from the counters themselves, which it reads when asked and
// never copies. Thread-safe: the counters are read without stopping their writers.
class Exporter {
 public:
  explicit Exporter(Sources sources);
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // The whole exposition, with `record`'s fields as the record gauges; nothing for
  // the record before the first frame.
  std::string Render(std::optional<tcms::SensorbusStsM> record);

 private:
  ProcessStats processStats();

  Sources sources_;
  std::mutex processMutex_;
  ProcessStats process_;
};

}  // namespace morvane::metrics
