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

// One-shot cancellation signal. Cancel is idempotent and visible to every thread;
// Cancelled never blocks. Thread-safe.
class StopContext {
 public:
  void Cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return Cancelled(); });
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Counter of the tasks that the stop awaits. Add before the counted task exists;
// the task calls Done as its last act; Wait blocks until the count is zero. Thread-safe.
class WaitGroup {
 public:
  void Add(std::int64_t n) {
    std::lock_guard lock(mutex_);
    count_ += n;
    if (count_ == 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return count_ <= 0; });
  }

 private:
  std::int64_t count_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Starts a thread with SIGINT and SIGTERM blocked, so that these signals only ever
// reach the main thread: before the entry subscribes to them their default effect
// ends the process, afterwards the entry alone takes them.
template <typename F>
std::thread StartThread(F&& f) {
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::thread t(std::forward<F>(f));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

}  // namespace morvane::sync
