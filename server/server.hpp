#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/http/http.hpp"
#include "internal/metrics/counters.hpp"
#include "internal/sync/heartbeat.hpp"
#include "internal/sync/sync.hpp"

namespace morvane::server {

// Called once by the entry during the stop: graceful shutdown, at most 10 seconds,
// then the server's count in the wait group is released.
using ShutdownFunc = std::function<void()>;

// What a server may do beyond serving; nothing by default. Both must outlive the server.
struct Options {
  // Counts answers by status, open connections, accept errors and head time-outs.
  metrics::ServerCounters* counters = nullptr;
  // Beaten by the server's event loop once a second, for the watchdog: a loop that
  // hangs stops beating. Without it the loop has no such timer.
  sync::Heartbeat* loopBeats = nullptr;
};

// Logs the start line, adds 1 to `wg`, starts serving `handler` on host:port in the
// background and returns at once. A failure to listen is logged, never returned.
ShutdownFunc StartServer(sync::WaitGroup& wg, std::string_view host, std::int64_t port,
                         http::Handler& handler, Options options = {});

}  // namespace morvane::server
