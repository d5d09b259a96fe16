#pragma once

// The counters that the frame and request paths move. Plain atomics, so that those
// paths never touch the metrics library: each event is one relaxed increment, and the
// scrape reads the values into the exposition (exporter.hpp). A component that gets
// no counters (the feature is off) pays one predictable null test per event.
//
// Every member may be moved and read from any thread. Relaxed order is enough: each
// counter stands alone, and a scrape that sees one a moment late shows it next time.

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "internal/clock/clock.hpp"

namespace morvane::metrics {

// Why the receiver refused a datagram: its sender is not on the list, or it came in
// on another interface than the chosen one.
enum class RefusalReason : std::uint8_t { Sender, Interface };

// Moved by the receive task, one writer. On cache lines of its own, away from the
// request counters that the HTTP threads move.
struct alignas(64) ReceiverCounters {
  std::atomic<std::uint64_t> framesReceived{0};  // every datagram read, whatever its length
  std::atomic<std::uint64_t> shorterFrames{0};   // datagrams shorter than a frame
  std::atomic<std::uint64_t> longerFrames{0};    // datagrams longer than a frame
  std::atomic<std::uint64_t> readErrors{0};      // failed reads; the read time-out is none
  std::atomic<std::int64_t> lastFrameUnixNanos{0};  // 0 before the first datagram
  // The same moment on the monotonic clock, from which the scrape measures the age of
  // the latest datagram; 0 before the first.
  std::atomic<std::int64_t> lastFrameMonotonicNanos{0};
  std::atomic<std::uint64_t> membershipsRestored{0};  // group memberships lost and made again
  std::array<std::atomic<std::uint64_t>, 2> refused{};  // datagrams not taken, by RefusalReason

  // One datagram was read; `length` says how its length compares with a frame's,
  // which the receiver knows and the counters need not.
  void FrameRead(std::strong_ordering length) noexcept {
    framesReceived.fetch_add(1, std::memory_order_relaxed);
    if (length < 0) {
      shorterFrames.fetch_add(1, std::memory_order_relaxed);
    } else if (length > 0) {
      longerFrames.fetch_add(1, std::memory_order_relaxed);
    }
    // The coarse clock costs a few nanoseconds against some twenty for the precise
    // one; its few milliseconds of lag mean nothing to an age counted in seconds.
    const auto now = clock::WallNow(clock::Resolution::Coarse);
    lastFrameUnixNanos.store(std::chrono::nanoseconds(now.time_since_epoch()).count(), std::memory_order_relaxed);
    lastFrameMonotonicNanos.store(MonotonicNanos(), std::memory_order_relaxed);
  }

  // The monotonic clock, coarse like the wall clock above: a step of the wall clock
  // (NTP, a train computer set by hand) must not change an age. Never 0 once the
  // machine has run a moment, so 0 can mean "no datagram yet".
  static std::int64_t MonotonicNanos() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  }

  // A read failed for another reason than its time-out.
  void ReadFailed() noexcept { readErrors.fetch_add(1, std::memory_order_relaxed); }

  // The kernel had dropped the group membership, and the receiver made it again.
  void MembershipRestored() noexcept { membershipsRestored.fetch_add(1, std::memory_order_relaxed); }

  // `n` datagrams were refused for `why`: not decoded, not stored, not counted as read.
  void Refused(RefusalReason why, std::uint64_t n = 1) noexcept {
    refused[static_cast<std::size_t>(why)].fetch_add(n, std::memory_order_relaxed);
  }
};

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
