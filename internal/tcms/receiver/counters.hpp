#pragma once

// What the receive task counts, for the metrics exposition to read (in namespace
// metrics, where the scrape finds them). Plain atomics: each event is one relaxed
// increment; a receiver that gets no counters (the feature is off) pays one
// predictable null test per event.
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

#include "base/clock.hpp"

namespace morvane::tcms {

// How long one read of the socket waits for a datagram; a read that times out is no
// failure. Here, beside the counter of failed reads, whose help text names it.
inline constexpr std::chrono::seconds kReadTimeout{1};

}  // namespace morvane::tcms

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

}  // namespace morvane::metrics
