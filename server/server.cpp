#include "server/server.hpp"

namespace morvane::server {

ShutdownFunc StartServer(sync::WaitGroup& wg, std::string_view, std::int64_t, http::Handler&) {
  wg.Add(1);
  return [&wg] { wg.Done(); };
}

}  // namespace morvane::server
