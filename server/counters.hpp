#pragma once

// What the HTTP server counts, for the metrics exposition to read (in namespace
// metrics, where the scrape finds them). Plain atomics, one relaxed increment per
// event; every member may be moved and read from any thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace morvane::server {

// Time allowed for a request head: from the accept for the first request, from the
// arrival of its first bytes for each later one. Here, beside the counter of the heads
// that came too late, whose help text names it.
inline constexpr std::chrono::seconds kReadHeaderTimeout{10};

}  // namespace morvane::server

namespace morvane::metrics {

// Moved by the HTTP server's threads, many writers.
struct alignas(64) ServerCounters {
  static constexpr int kLowestStatus = 100;
  static constexpr int kHighestStatus = 599;

  // Answers sent, by status code; index: code - kLowestStatus.
  std::array<std::atomic<std::uint64_t>, kHighestStatus - kLowestStatus + 1> requests{};
  std::atomic<std::int64_t> connectionsOpen{0};
  std::atomic<std::uint64_t> acceptErrors{0};        // every failed accept, retried or not
  std::atomic<std::uint64_t> readHeaderTimeouts{0};  // closed: a request head came too late

  // One answer with `status` went out. A code outside that range cannot be sent, so
  // it is not counted.
  void Answered(int status) noexcept {
    if (status < kLowestStatus || status > kHighestStatus) return;
    requests[static_cast<std::size_t>(status - kLowestStatus)].fetch_add(1, std::memory_order_relaxed);
  }
  void ConnectionOpened() noexcept { connectionsOpen.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed() noexcept { connectionsOpen.fetch_sub(1, std::memory_order_relaxed); }
  void AcceptFailed() noexcept { acceptErrors.fetch_add(1, std::memory_order_relaxed); }
  void ReadHeaderTimedOut() noexcept { readHeaderTimeouts.fetch_add(1, std::memory_order_relaxed); }
};

}  // namespace morvane::metrics
