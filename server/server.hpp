#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/http.hpp"
#include "server/counters.hpp"
#include "base/heartbeat.hpp"
#include "base/sync.hpp"
#include "server/connection.hpp"

namespace morvane::server {

// The event loop that the service's HTTP servers share: one io_context, run by one
// thread, made whole at start. A few clients a second need no more, and with one loop
// the service's threads and descriptors are the same on every machine.
class EventLoop {
 public:
  // Makes the loop with everything it needs while it runs (its epoll, wake-up and
  // timer descriptors) and starts its thread. Throws when the system cannot give them.
  EventLoop();
  // Stops the loop and waits for its thread. Servers on the loop end with it.
  ~EventLoop() { Stop(); }
  void Stop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs `f` on the loop's thread soon. Thread-safe.
  void Post(std::function<void()> f);

  // From now on the loop beats `beats` each time it is asked to (AskForBeat), once it
  // gets to it: a loop that hangs stops beating. Called once, at start; throws when the
  // system has no descriptor for it.
  void BeatWhenAsked(sync::Heartbeat& beats);
  // Asks for a beat, from any thread, without a lock or an allocation: one wake-up of
  // the loop, however many asks it finds waiting.
  void AskForBeat();

  // What the servers on the loop share. Declared before the io_context: connections
  // destroyed with it give their memory back.
  HeadMemory memory;
  boost::asio::io_context ioc{1};

 private:
  void waitForAsk();

  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  // Made here so that the reactor and its descriptors exist from the start: a loop
  // that made them later, on its first connection, could find none left.
  boost::asio::steady_timer made;
  // The asks for a beat (an eventfd), and what is beaten.
  std::optional<boost::asio::posix::stream_descriptor> asks;
  int askFd = -1;
  sync::Heartbeat* beats = nullptr;
  std::thread thread;
};

// Fixes the allocator's thresholds once, before any thread starts: blocks of 128 KiB
// and more are mappings of their own, and free heap space at the top goes back past
// the same size. Left to itself, glibc raises its mapping threshold after large frees,
// and the next long heads then stay in the heap for good.
void SetAllocatorThresholds();

// The longest the graceful shutdown waits for answers in progress.
inline constexpr std::chrono::seconds kShutdownLimit{10};

// Called once by the entry during the stop: graceful shutdown, at most kShutdownLimit,
// then the server's count in the wait group is released.
using ShutdownFunc = std::function<void()>;

// The lines a server logs about itself. The defaults are the status-bits API's; a
// second listener gets words of its own, so that its lines say which one it was.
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
  int port = 0;        // when listening: the port bound (the one chosen, when 0 was asked)
  std::string reason = {};  // when not: the serving task's error text
};

// What a server may do beyond serving; nothing by default. All must outlive the server.
struct Options {
  // Counts answers by status, open connections, accept errors and head time-outs.
  metrics::ServerCounters* counters = nullptr;
  LogLines lines = {};
  // The event loop the server runs on, shared with other servers; it must outlive the
  // server. Without one the server makes a loop of its own.
  EventLoop* loop = nullptr;
  // Called by the serving task once listening has begun or failed, and again should
  // the task end later for another reason than the shutdown. Runs on the serving
  // task: keep it short.
  std::function<void(const ListenReport&)> listenerChanged = nullptr;
};

// Logs the start line, adds 1 to `wg`, starts serving `handler` on host:port in the
// background and returns at once. A failure to listen is logged, never returned.
ShutdownFunc StartServer(sync::WaitGroup& wg, std::string_view host, std::int64_t port,
                         http::Handler& handler, Options options = {});

}  // namespace morvane::server
