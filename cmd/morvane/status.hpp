#pragma once

// The unit's status line (STATUS=, which `systemctl status` shows): the version and
// what the service does, so that an HTTP port that cannot be used shows there
// although the service runs on.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "server/server.hpp"

namespace morvane {

// Thread-safe: the serving tasks report from their own threads.
class ServiceStatus {
 public:
  enum class Listener { API, Metrics };

  // `receiving`: the group and port as configured. Without a metrics port there is
  // no metrics listener to report.
  ServiceStatus(std::string version, std::string receiving, std::int64_t httpPort,
                std::optional<std::int64_t> metricsPort);

  // A serving task's report. Once ready, the new line goes to the service manager.
  void Changed(Listener which, const server::ListenerState& state);

  // Blocks until every listener has reported once (listening or not), then sends
  // READY=1 with the status line.
  void WaitAndNotifyReady();

  // "morvane 0.1.0: receiving frames on 239.34.0.68:12068; HTTP on :9090", or
  // "...; HTTP not listening: listen tcp :80: bind: permission denied", then the
  // metrics listener's part in the same form.
  std::string Line() const;

 private:
  struct Part {
    std::int64_t configured = 0;
    std::optional<server::ListenerState> state = std::nullopt;
  };
  std::string line() const;  // under the lock

  const std::string version;
  const std::string receiving;
  mutable std::mutex mutex;
  std::condition_variable reported;
  Part api;
  std::optional<Part> metrics;
  bool ready = false;
};

}  // namespace morvane
