#include "cmd/morvane/watchdog.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "cmd/morvane/notify.hpp"
#include "base/number.hpp"

namespace morvane {
namespace {

// A variable's value as a number; nothing when it is unset or not a plain decimal.
std::optional<std::uint64_t> parseDecimal(const char* value) {
  if (value == nullptr) return std::nullopt;
  return text::ParseDecimal<std::uint64_t>(value);
}

void runWatchdog(std::chrono::microseconds limit, const sync::StopContext& stop, const WatchdogTasks& tasks) {
  auto progress = [&tasks] { return Progress{tasks.receiveBeats(), tasks.eventLoopBeats()}; };
  ProgressCheck check(progress());
  // Half the limit, as systemd advises: one look that finds a task behind still
  // leaves the next one in time.
  const auto interval = std::max<std::chrono::microseconds>(limit / 2, std::chrono::milliseconds(1));
  tasks.askEventLoop();
  while (!stop.Cancelled()) {
    std::this_thread::sleep_for(interval);
    if (stop.Cancelled()) break;
    if (check.ShouldPing(progress())) NotifyServiceManager("WATCHDOG=1");
    tasks.askEventLoop();
  }
}

}  // namespace

bool ProgressCheck::ShouldPing(Progress now) {
  if (now.receive == last.receive || now.eventLoop == last.eventLoop) return false;
  last = now;
  return true;
}

std::optional<std::chrono::microseconds> WatchdogTime(const char* usec, const char* pid, pid_t self) {
  auto micros = parseDecimal(usec);
  if (!micros || *micros == 0 || *micros > static_cast<std::uint64_t>(std::chrono::microseconds::max().count())) {
    return std::nullopt;
  }
  if (pid != nullptr) {
    auto owner = parseDecimal(pid);
    if (!owner || *owner != static_cast<std::uint64_t>(self)) return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(*micros));
}

std::optional<std::chrono::microseconds> RequestedWatchdogTime() {
  // Not even getpid() without the variable: a service without a watchdog makes no
  // system call for it.
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr) return std::nullopt;
  return WatchdogTime(usec, std::getenv("WATCHDOG_PID"), getpid());
}

void StartWatchdog(std::chrono::microseconds limit, const sync::StopContext& stop, WatchdogTasks tasks) {
  sync::StartThread([limit, &stop, tasks = std::move(tasks)] {
    pthread_setname_np(pthread_self(), "watchdog");
    runWatchdog(limit, stop, tasks);
  }).detach();
}

}  // namespace morvane
