/*
 * Keeps each listener's last report under one mutex and words them as a status line: Changed only
 * stores and wakes until WaitAndNotifyReady sets ready, then sends each new line itself.
 */
#include "cmd/morvane/status.hpp"

#include <utility>

#include "cmd/morvane/notify.hpp"

namespace morvane {
namespace {

// Called once every listener has reported.
void appendPart(std::string& out, std::string_view name, const server::ListenReport& state) {
  out += "; ";
  out += name;
  if (state.listening) {
    out += " on :" + std::to_string(state.port);
  } else {
    out += " not listening: " + state.reason;
  }
}

}  // namespace

ServiceStatus::ServiceStatus(std::string buildVersion, std::string receivingOn, bool metricsListener)
    : version(std::move(buildVersion)), receiving(std::move(receivingOn)), hasMetrics(metricsListener) {}

void ServiceStatus::Changed(Listener which, const server::ListenReport& state) {
  {
    std::lock_guard lock(mutex);
    (which == Listener::API ? api : metrics) = state;
    // Sent under the lock, so that the manager keeps the latest of two changes.
    if (ready) NotifyServiceManager("STATUS=" + line());
  }
  reported.notify_all();
}

void ServiceStatus::WaitAndNotifyReady() {
  {
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping, so reports made before this call count too.
    reported.wait(lock, [this] { return api && (!hasMetrics || metrics); });
    ready = true;
    // Sent with the lock held, so a change arriving now cannot get its STATUS out before this one.
    NotifyServiceManager("READY=1\nSTATUS=" + line());
  }
}

std::string ServiceStatus::line() const {
  std::string out = "morvane " + version + ": receiving frames on " + receiving;
  // The optional holds a value here: callers come only after the wait's predicate held, and
  // reports are replaced, never cleared.
  appendPart(out, "HTTP", *api);
  if (hasMetrics) appendPart(out, "metrics", *metrics);
  return out;
}

}  // namespace morvane
