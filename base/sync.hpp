#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include <pthread.h>
#include <signal.h>

namespace morvane::sync {

// One-shot cancellation signal, tested by the tasks that watch it and never waited
// on. Cancel is idempotent and visible to every thread. Thread-safe.
class StopContext {
 public:
  void Cancel() { cancelled.store(true, std::memory_order_release); }
  bool Cancelled() const { return cancelled.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled{false};
};

// Counter of the tasks that the stop awaits. Add before the counted task exists;
// the task calls Done as its last act; Wait blocks until the count is zero. Thread-safe.
class WaitGroup {
 public:
  void Add(std::int64_t n) {
    std::lock_guard lock(mutex);
    count += n;
    if (count == 0) cv.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return count <= 0; });
  }

 private:
  std::int64_t count = 0;
  std::mutex mutex;
  std::condition_variable cv;
};

// The signals that stop the service: SIGINT and SIGTERM.
inline sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Starts a thread (std::thread, or std::jthread) with SIGINT and SIGTERM blocked, so
// that these signals only ever reach the main thread: before the entry subscribes to
// them their default effect ends the process, afterwards the entry alone takes them.
// A thread that left them open would take a stop signal that arrives while the main
// thread is not waiting for it, and its default effect would end the process.
template <typename Thread = std::thread, typename F>
Thread StartThread(F&& f) {
  const sigset_t block = StopSignals();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &block, &old);
  Thread t(std::forward<F>(f));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

}  // namespace morvane::sync
