#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/sync.hpp"

namespace morvane {

// What the watchdog sees of the tasks: how often the receive task has come back to its
// read, and how often the HTTP event loop has run what the watchdog asked of it.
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

// The watchdog time that the service manager asked this process for, from the
// environment (WatchdogTime); nothing when $WATCHDOG_USEC is absent, found without a
// system call then.
std::optional<std::chrono::microseconds> RequestedWatchdogTime();

// How the watchdog reads the tasks' heartbeats, and asks the event loop for its next
// one: `askEventLoop` posts a beat to the loop, which the loop runs when it is free.
struct WatchdogTasks {
  std::function<std::uint64_t()> receiveBeats;
  std::function<std::uint64_t()> eventLoopBeats;
  std::function<void()> askEventLoop;
};

// Starts a thread that, twice per watchdog time `limit`, sends WATCHDOG=1 when every
// task has made progress since the last ping, then asks the event loop for a beat,
// until `stop` is cancelled. Between two looks the service wakes only for its own
// work. The receive task beats at least once a second, so a limit below some 3 seconds
// is too short.
void StartWatchdog(std::chrono::microseconds limit, const sync::StopContext& stop, WatchdogTasks tasks);

}  // namespace morvane
