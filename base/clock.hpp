#pragma once

#include <chrono>
#include <ctime>

namespace morvane::clock {

// How exactly the wall clock is read: Coarse costs a few nanoseconds against some
// twenty, and lags by up to a few milliseconds (the kernel's tick).
enum class Resolution { Precise, Coarse };

// The wall clock. Every reading of it in the service comes through here, because
// clock_gettime is 64-bit in all our builds while Debian 12's armhf libstdc++ reads
// std::chrono::system_clock::now() with a 32-bit time_t, which ends in January 2038.
// Thread-safe.
inline std::chrono::system_clock::time_point WallNow(Resolution resolution = Resolution::Precise) noexcept {
  timespec now{};
  clock_gettime(resolution == Resolution::Coarse ? CLOCK_REALTIME_COARSE : CLOCK_REALTIME, &now);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

// The wall clock in whole seconds since the epoch, rounded down.
inline std::time_t WallSeconds(std::chrono::system_clock::time_point t) noexcept {
  return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace morvane::clock
