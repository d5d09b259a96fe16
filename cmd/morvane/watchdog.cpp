#include "cmd/morvane/watchdog.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "cmd/morvane/notify.hpp"

namespace morvane {
namespace {

std::optional<std::uint64_t> parseDecimal(const char* text) {
  if (text == nullptr || text[0] == '\0') return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

void runWatchdog(std::chrono::microseconds limit, const sync::StopContext& stop, WatchdogTasks tasks) {
  // Probes are counted in an object that outlives this thread: a probe still queued
  // on the event loop may run after the thread has gone.
  auto answered = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t posted = 0;
  ProgressCheck check(Progress{tasks.receiveBeats(), 0});
  const auto interval = std::max<std::chrono::microseconds>(limit / 4, std::chrono::milliseconds(1));
  while (!stop.Cancelled()) {
    // One probe at a time: a loop that hangs gets no queue of them.
    if (answered->load(std::memory_order_acquire) == posted &&
        tasks.postToEventLoop([answered] { answered->fetch_add(1, std::memory_order_release); })) {
      ++posted;
    }
    std::this_thread::sleep_for(interval);
    if (stop.Cancelled()) break;
    if (check.ShouldPing(Progress{tasks.receiveBeats(), answered->load(std::memory_order_acquire)})) {
      NotifyServiceManager("WATCHDOG=1");
    }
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

bool StartWatchdog(const sync::StopContext& stop, WatchdogTasks tasks) {
  // Not even getpid() without the variable: a service without a watchdog makes no
  // system call for it.
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr) return false;
  auto limit = WatchdogTime(usec, std::getenv("WATCHDOG_PID"), getpid());
  if (!limit) return false;
  sync::StartThread([limit = *limit, &stop, tasks = std::move(tasks)] {
    pthread_setname_np(pthread_self(), "watchdog");
    runWatchdog(limit, stop, tasks);
  }).detach();
  return true;
}

}  // namespace morvane
