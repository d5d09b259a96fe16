#pragma once

// The unit's status line (STATUS=, which `systemctl status` shows): the version and
// what the service does, so that an HTTP port that cannot be used shows there
// although the service runs on.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "server/server.hpp"

namespace morvane {

// Thread-safe: the serving tasks report from their own threads.
class ServiceStatus {
 public:
  enum class Listener { API, Metrics };

  // `receiving`: the group and port as configured. Without the metrics listener only
  // the API's report is awaited.
  ServiceStatus(std::string version, std::string receiving, bool metricsListener);

  // A serving task's report. Once ready, the new line goes to the service manager.
  void Changed(Listener which, const server::ListenReport& state);

  // Blocks until every listener has reported once (listening or not), then sends
  // READY=1 with the status line: "morvane 0.1.0: receiving frames on
  // 239.34.0.68:12068; HTTP on :9090", or "...; HTTP not listening: listen tcp :80:
  // bind: permission denied", then the metrics listener's part in the same form.
  void WaitAndNotifyReady();

 private:
  std::string line() const;  // under the lock, once every listener has reported

  const std::string version;
  const std::string receiving;
  mutable std::mutex mutex;
  std::condition_variable reported;
  const bool hasMetrics;
  std::optional<server::ListenReport> api;  // each listener's last report; none yet
  std::optional<server::ListenReport> metrics;
  bool ready = false;
};

}  // namespace morvane
