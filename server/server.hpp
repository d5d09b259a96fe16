#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "server/counters.hpp"
#include "base/sync.hpp"
#include "server/loop.hpp"

namespace morvane::server {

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
struct ListenerState {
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
  std::function<void(const ListenerState&)> listenerChanged = nullptr;
};

// Logs the start line, adds 1 to `wg`, starts serving `handler` on host:port in the
// background and returns at once. A failure to listen is logged, never returned.
ShutdownFunc StartServer(sync::WaitGroup& wg, std::string_view host, std::int64_t port,
                         http::Handler& handler, Options options = {});

}  // namespace morvane::server
