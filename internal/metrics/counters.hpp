#pragma once

// The counters that the exposition reads: the receiver's and the server's, which
// their own folders hold, and the metrics listener's own below.

#include <atomic>
#include <cstdint>

#include "internal/tcms/receiver/counters.hpp"
#include "server/counters.hpp"

namespace morvane::metrics {

// The metrics listener's event streams.
struct FreshnessCounters {
  std::atomic<std::int64_t> streamsOpen{0};
  std::atomic<std::uint64_t> streamsRefused{0};  // one over the bound, answered 503
  std::atomic<std::uint64_t> eventsSent{0};      // record events, not comments
  std::atomic<std::uint64_t> notModified{0};     // status-bits requests answered 304
};

// Whether the HTTP listeners listen, as their serving tasks last reported.
struct ListenerStates {
  std::atomic<bool> api{false};
  std::atomic<bool> metrics{false};
};

}  // namespace morvane::metrics
