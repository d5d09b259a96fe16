// The service entry: start in a fixed order, wait for SIGINT or SIGTERM, stop in a
// fixed order.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "cmd/morvane/notify.hpp"
#include "cmd/morvane/status.hpp"
#include "cmd/morvane/watchdog.hpp"
#include "internal/api/handler.hpp"
#include "internal/api/store.hpp"
#include "internal/config/config.hpp"
#include "internal/metrics/counters.hpp"
#include "internal/metrics/exporter.hpp"
#include "internal/metrics/handler.hpp"
#include "base/heartbeat.hpp"
#include "base/sync.hpp"
#include "internal/tcms/receiver/receiver.hpp"
#include "internal/tcms/store.hpp"
#include "log/log.hpp"
#include "server/server.hpp"

namespace {

using morvane::log::Level;

// A closed standard descriptor would be taken by the first socket we open, and log
// lines meant for descriptor 2 would then land in that socket. Fill the gaps with
// /dev/null; descriptor 2 read-only, so log writes still fail and are reported as such.
void takeStandardDescriptors() {
  const int flags[] = {O_RDONLY, O_WRONLY, O_RDONLY};
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = open("/dev/null", flags[fd]);  // lowest free number: fd itself
    if (got != fd && got >= 0) close(got);
  }
}

// Blocks SIGINT and SIGTERM in the calling thread and waits for one of them. Once
// blocked, these signals stay pending instead of ending the process: a second one
// during the stop changes nothing. Ready, for the service manager, once the listeners
// have said whether they listen.
void waitForStopSignal(morvane::ServiceStatus& status) {
  const sigset_t set = morvane::sync::StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  status.WaitAndNotifyReady();
  while (sigwaitinfo(&set, nullptr) < 0 && errno == EINTR) {
  }
}

// What the metrics listener needs, made only when MORVANE_METRICS_PORT is set: the
// counters that the receiver and the status-bits server move, and the exposition.
struct Metrics {
  morvane::metrics::ReceiverCounters receiver;
  morvane::metrics::ServerCounters http;
  morvane::metrics::ListenerStates listeners;
  morvane::metrics::FreshnessCounters freshness;
  morvane::metrics::Exporter exporter{{.receiver = receiver,
                                       .http = http,
                                       .logWriteFailures = morvane::log::WriteFailures,
                                       .listeners = &listeners,
                                       .freshness = &freshness}};
};

// The metrics listener's own lines: with the API's, a failure would not say which of
// the two it was.
constexpr morvane::server::LogLines kMetricsLines = {
    .starting = "metrics listener starting on %s",
    .stoppedUnexpectedly = "metrics listener stopped unexpectedly",
    .stopped = "metrics listener stopped",
    .shutdownError = "metrics listener shutdown error: %v",
    .shutdownComplete = "metrics listener shutdown complete",
};

}  // namespace

int main() {
  takeStandardDescriptors();
  morvane::server::SetAllocatorThresholds();
  morvane::OpenServiceManagerSocket();
  // A parent (a shell, a service manager) may hand SIGPIPE down ignored; a write to a
  // closed standard error must still end the process. Sockets never raise it: every
  // socket write passes MSG_NOSIGNAL.
  signal(SIGPIPE, SIG_DFL);

  morvane::sync::StopContext stop;
  morvane::sync::WaitGroup wg;

  morvane::log::Print(Level::Info, "starting morvane for halvik statusbits");

  auto cfg = morvane::config::NewConfig();
  if (!cfg) morvane::log::Fatalf("failed to initialise service config: %v", cfg.error());

  auto store = morvane::tcms::NewStore();
  std::unique_ptr<Metrics> metrics;
  if (cfg->MetricsPort) metrics = std::make_unique<Metrics>();
  // Made before the receiver starts: it hears of every frame the store takes.
  std::unique_ptr<morvane::http::Handler> metricsHandler;
  if (metrics) {
    metricsHandler = morvane::metrics::NewHandler(
        metrics->exporter, *store,
        {.staleAfter = cfg->StatusBitsStaleAfter,
         .runID = morvane::metrics::NewRunID(),
         .counters = &metrics->freshness});
  }

  auto receiver = morvane::tcms::NewReceiver(
      cfg->StatusBitsUDPAddress, *store, metrics ? &metrics->receiver : nullptr,
      {.interface = cfg->StatusBitsUDPInterface, .sources = cfg->StatusBitsUDPSource});
  if (!receiver) morvane::log::Fatalf("failed to initialise udp receiver: %v", receiver.error());
  (*receiver)->Start(stop, wg);

  morvane::ServiceStatus status(MORVANE_VERSION, cfg->StatusBitsUDPAddress, cfg->MetricsPort.has_value());
  using Listener = morvane::ServiceStatus::Listener;

  morvane::api::StoreRef<morvane::tcms::Store> storeView(*store);
  auto handler = morvane::api::NewHandler(storeView);
  morvane::sync::Heartbeat loopBeats;

  // One event loop serves the API and the metrics listener: their requests are few,
  // and a loop of each would only double the threads, descriptors and wake-ups.
  morvane::server::EventLoop httpLoop;
  auto shutdown = morvane::server::StartServer(
      wg, "", cfg->HTTPPort, *handler,
      {.counters = metrics ? &metrics->http : nullptr,
       .loop = &httpLoop,
       .listenerChanged = [&status, up = metrics ? &metrics->listeners.api : nullptr](const auto& state) {
         if (up != nullptr) up->store(state.listening, std::memory_order_relaxed);
         status.Changed(Listener::API, state);
       }});

  // The metrics listener: a second server on the same loop, whose scrapes are not
  // counted among the status-bits requests.
  morvane::server::ShutdownFunc metricsShutdown;
  if (metrics) {
    metricsShutdown = morvane::server::StartServer(
        wg, "", *cfg->MetricsPort, *metricsHandler,
        {.lines = kMetricsLines, .loop = &httpLoop, .listenerChanged = [&status, &up = metrics->listeners.metrics](const auto& state) {
           up.store(state.listening, std::memory_order_relaxed);
           status.Changed(Listener::Metrics, state);
         }});
  }

  // The event loop beats when the watchdog asks: a loop that hangs (standard error a
  // pipe nobody reads) stops the pings, and at rest the watchdog wakes it only twice
  // per watchdog time.
  if (const auto watchdog = morvane::RequestedWatchdogTime()) {
    httpLoop.BeatWhenAsked(loopBeats);
    morvane::StartWatchdog(*watchdog, stop,
                           {[beats = (*receiver)->Beats()] { return beats->Count(); },
                            [&loopBeats] { return loopBeats.Count(); }, [&httpLoop] { httpLoop.AskForBeat(); }});
  }

  waitForStopSignal(status);

  morvane::NotifyServiceManager("STOPPING=1");
  stop.Cancel();
  // Side by side, so that the two stops together stay within one shutdown limit; one
  // after the other should the system have no thread to give.
  std::thread metricsStop;
  if (metricsShutdown) {
    try {
      metricsStop = morvane::sync::StartThread(metricsShutdown);
    } catch (const std::system_error&) {
      metricsShutdown();
    }
  }
  shutdown();
  if (metricsStop.joinable()) metricsStop.join();
  wg.Wait();
  morvane::log::Print(Level::Info, "morvane for halvik statusbits shutdown");

  // Connection tasks may still run; end here rather than run destructors under them.
  _exit(0);
}
