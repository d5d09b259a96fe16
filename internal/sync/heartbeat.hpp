#pragma once

#include <atomic>
#include <cstdint>

namespace morvane::sync {

// A task's sign of life for the watchdog: the task beats each time round its loop and
// the watchdog reads the count. Meant for one writer, so a beat is a plain load and
// store (no locked instruction, no system call); with a second writer a beat may be
// lost, never torn. Thread-safe.
class Heartbeat {
 public:
  void Beat() { count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  std::uint64_t Count() const { return count.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count{0};
};

// The receive task beats this one each time it comes back to its read. Process-wide,
// like the logger, so that the watchdog needs no handle into the receiver.
inline Heartbeat receiveHeartbeat;

}  // namespace morvane::sync
