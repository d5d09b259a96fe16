#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "internal/sync/sync.hpp"

namespace morvane {

// What the watchdog sees of the tasks: how often the receive task has come back to its
// read, and how many probes the HTTP event loop has run.
struct Progress {
  std::uint64_t receive = 0;
  std::uint64_t eventLoop = 0;
};

// Decides when the service manager may be told that the service is alive: only once
// every task has made progress since the last time. A task that hangs stops the pings,
// and the manager restarts the service when its watchdog time runs out. Not
// thread-safe: the watchdog thread owns it.
class ProgressCheck {
 public:
  explicit ProgressCheck(Progress start) : last(start) {}
  bool ShouldPing(Progress now);

 private:
  Progress last;  // at the last ping, or at the start
};

// The watchdog time that the service manager asks for: $WATCHDOG_USEC, a positive
// number of microseconds, unless $WATCHDOG_PID names another process. Nothing (no
// watchdog) when it is absent or malformed.
std::optional<std::chrono::microseconds> WatchdogTime(const char* usec, const char* pid, pid_t self);

// How the watchdog reaches the tasks.
struct WatchdogTasks {
  std::function<std::uint64_t()> receiveBeats;
  // Runs a task on the HTTP event loop; false when there is no loop.
  std::function<bool(std::function<void()>)> postToEventLoop;
};

// When the service manager asked for a watchdog ($WATCHDOG_USEC), starts a thread that
// looks at the tasks four times per watchdog time and sends WATCHDOG=1 whenever all of
// them have made progress, until `stop` is cancelled. Otherwise does nothing. Returns
// whether it started.
bool StartWatchdog(const sync::StopContext& stop, WatchdogTasks tasks);

}  // namespace morvane
