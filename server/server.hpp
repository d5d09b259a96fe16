#pragma once

// The HTTP server: the event loop it runs on, its start and its graceful shutdown.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/http.hpp"
#include "server/counters.hpp"
#include "base/heartbeat.hpp"
#include "base/sync.hpp"
#include "server/connection.hpp"

namespace morvane::server {

// The event loop that the service's HTTP servers share: one io_context run by one
// thread, so that threads and descriptors are the same on every machine.
class EventLoop {
 public:
  // Makes the loop's descriptors (epoll, wake-up, timers) and starts its thread;
  // throws when the system has none to give.
  EventLoop();
  // Stops the loop and joins its thread; servers on the loop end with it.
  ~EventLoop() { Stop(); }
  void Stop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // From now on the loop beats `beats` when asked to (AskForBeat), once it gets to
  // it: a loop that hangs stops beating. Called once, at start.
  void BeatWhenAsked(sync::Heartbeat& beats) { this->beats = &beats; }
  // From any thread: one beat for however many asks it finds waiting, so a hung loop
  // gathers no queue of them.
  void AskForBeat();

  // Declared before the io_context: connections destroyed with it give their memory back.
  HeadMemory memory;
  boost::asio::io_context ioc{1};

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  // Makes the reactor's descriptors at start: later, on the first connection, there
  // could be none left.
  boost::asio::steady_timer made;
  sync::Heartbeat* beats = nullptr;
  std::atomic<bool> beatAsked{false};
  std::thread thread;
};

// Fixes the allocator's thresholds before any thread starts: blocks of 128 KiB and more
// are mappings of their own, and free heap top past that goes back. Left to itself,
// glibc raises the threshold after large frees, and later long heads stay in the heap.
void SetAllocatorThresholds();

// The longest the graceful shutdown waits for answers in progress.
inline constexpr std::chrono::seconds kShutdownLimit{10};

// Called once by the entry during the stop: graceful shutdown, at most kShutdownLimit,
// then the server's count in the wait group is released.
using ShutdownFunc = std::function<void()>;

// The lines a server logs about itself; a second listener gets its own words.
struct LogLines {
  std::string_view starting = "HTTP interface starting on %s";  // "%s": the address
  std::string_view stoppedUnexpectedly = "http server stopped unexpectedly";
  std::string_view stopped = "http server stopped";
  std::string_view shutdownError = "http server shutdown error: %v";
  std::string_view shutdownComplete = "http server shutdown complete";
};

// Whether a server listens, as its serving task reports it.
struct ListenReport {
  bool listening = false;
  int port = 0;             // when listening: the port bound (the one chosen for 0)
  std::string reason = {};  // when not: the serving task's error text
};

// What a server may do beyond serving; everything given must outlive the server.
struct Options {
  metrics::ServerCounters* counters = nullptr;
  LogLines lines = {};
  // The loop to run on, shared with other servers; without one the server makes its own.
  EventLoop* loop = nullptr;
  // Called on the serving task once listening has begun or failed, and again should the
  // task end for another reason than the shutdown: keep it short.
  std::function<void(const ListenReport&)> listenerChanged = nullptr;
};

// Logs the start line, adds 1 to `wg`, starts serving `handler` on host:port in the
// background and returns at once. A failure to listen is logged, never returned.
ShutdownFunc StartServer(sync::WaitGroup& wg, std::string_view host, std::int64_t port,
                         http::Handler& handler, Options options = {});

}  // namespace morvane::server
