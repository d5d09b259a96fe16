#include "cmd/morvane/status.hpp"

#include <utility>

#include "cmd/morvane/notify.hpp"

namespace morvane {
namespace {

void appendPart(std::string& out, std::string_view name, std::int64_t configured,
                const std::optional<server::ListenerState>& state) {
  out += "; ";
  out += name;
  if (!state) {
    out += " starting on :" + std::to_string(configured);
  } else if (state->listening) {
    out += " on :" + std::to_string(state->port);
  } else {
    out += " not listening: " + state->reason;
  }
}

}  // namespace

ServiceStatus::ServiceStatus(std::string buildVersion, std::string receivingOn, std::int64_t httpPort,
                             std::optional<std::int64_t> metricsPort)
    : version(std::move(buildVersion)), receiving(std::move(receivingOn)), api{httpPort} {
  if (metricsPort) metrics = Part{*metricsPort};
}

void ServiceStatus::Changed(Listener which, const server::ListenerState& state) {
  {
    std::lock_guard lock(mutex);
    Part& part = which == Listener::API ? api : *metrics;
    part.state = state;
    // Sent under the lock, so that the manager keeps the latest of two changes.
    if (ready) NotifyServiceManager("STATUS=" + line());
  }
  reported.notify_all();
}

void ServiceStatus::WaitAndNotifyReady() {
  {
    std::unique_lock lock(mutex);
    reported.wait(lock, [this] { return api.state && (!metrics || metrics->state); });
    ready = true;
    NotifyServiceManager("READY=1\nSTATUS=" + line());
  }
}

std::string ServiceStatus::Line() const {
  std::lock_guard lock(mutex);
  return line();
}

std::string ServiceStatus::line() const {
  std::string out = "morvane " + version + ": receiving frames on " + receiving;
  appendPart(out, "HTTP", api.configured, api.state);
  if (metrics) appendPart(out, "metrics", metrics->configured, metrics->state);
  return out;
}

}  // namespace morvane
