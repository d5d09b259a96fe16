#pragma once

#include <atomic>
#include <cstdint>

namespace morvane::sync {

// A task's sign of life for the watchdog: the task beats each time round its loop and
// the watchdog reads the count; the receiver and the HTTP event loop each beat their
// own. Meant for one writer at a time, so a beat is a plain load and store (no locked
// instruction, no system call); with two at once a beat may be lost, never torn.
// Thread-safe.
class Heartbeat {
 public:
  void Beat() { count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  std::uint64_t Count() const { return count.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count{0};
};

}  // namespace morvane::sync
