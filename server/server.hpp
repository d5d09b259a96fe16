#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/http/http.hpp"
#include "internal/sync/sync.hpp"

namespace morvane::server {

// Called once by the entry during the stop: graceful shutdown, at most 10 seconds,
// then the server's count in the wait group is released.
using ShutdownFunc = std::function<void()>;

// Logs the start line, adds 1 to `wg`, starts serving `handler` on host:port in the
// background and returns at once. A failure to listen is logged, never returned.
ShutdownFunc StartServer(sync::WaitGroup& wg, std::string_view host, std::int64_t port,
                         http::Handler& handler);

// Runs `task` on the event loop of the server that StartServer started last, behind the
// work queued there; false when there is none. The watchdog's probe that the loop answers.
bool PostToEventLoop(std::function<void()> task);

}  // namespace morvane::server
