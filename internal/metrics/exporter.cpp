#include "internal/metrics/exporter.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "internal/metrics/process.hpp"

#ifndef MORVANE_VERSION
#error "MORVANE_VERSION must name the version of the build"
#endif

namespace morvane::metrics {
namespace {

// A float field as the double nearest its shortest decimal text, the digits that the
// log and the JSON document show: 52.3676 rather than 52.36759948730469.
double asDecimal(float value) {
  if (!std::isfinite(value)) return value;
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  double decimal = value;
  std::from_chars(text, end, decimal);
  return decimal;
}

// A field's value as a gauge's: integers as they are, floats by their shortest digits.
template <typename T>
double gaugeValue(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    return asDecimal(value);
  } else {
    return static_cast<double>(value);
  }
}

template <typename Metric>
prometheus::Family<Metric>& family(prometheus::Registry& registry, const std::string& name, const std::string& help) {
  if constexpr (std::is_same_v<Metric, prometheus::Counter>) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
  } else {
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
  }
}

// A family of one metric without labels.
prometheus::Counter& counter(prometheus::Registry& registry, const std::string& name, const std::string& help) {
  return family<prometheus::Counter>(registry, name, help).Add({});
}
prometheus::Gauge& gauge(prometheus::Registry& registry, const std::string& name, const std::string& help) {
  return family<prometheus::Gauge>(registry, name, help).Add({});
}

// Brings a library counter up to the value of one of ours. Ours only ever grow, so
// the difference is never negative.
void mirror(prometheus::Counter& c, double value) {
  const double delta = value - c.Value();
  if (delta > 0) c.Increment(delta);
}

double load(const std::atomic<std::uint64_t>& a) {
  return static_cast<double>(a.load(std::memory_order_relaxed));
}

// A family built at each scrape, outside the registry: its series come and go.
prometheus::MetricFamily scrapeFamily(std::string name, std::string help) {
  return {.name = std::move(name), .help = std::move(help), .type = prometheus::MetricType::Gauge, .metric = {}};
}

prometheus::ClientMetric gaugeSample(std::vector<prometheus::ClientMetric::Label> labels, double value) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  return m;
}

// Seconds since the latest datagram, on the monotonic clock and now: the service
// measures it, so that nothing compares the train's clock with another. No series
// before the first datagram, which has no age.
prometheus::MetricFamily lastFrameAge(const ReceiverCounters& rx) {
  prometheus::MetricFamily age = scrapeFamily("morvane_last_frame_age_seconds",
      "Seconds since the latest datagram was read, on the service's monotonic clock at this scrape; "
      "no value before the first.");
  const std::int64_t last = rx.lastFrameMonotonicNanos.load(std::memory_order_relaxed);
  if (last != 0) {
    const std::int64_t elapsed = std::max<std::int64_t>(0, ReceiverCounters::MonotonicNanos() - last);
    age.metric.push_back(gaugeSample({}, static_cast<double>(elapsed) / 1e9));
  }
  return age;
}

// One family for the whole record, the field's JSON key in the label: the record's own
// short names ("life_b") read as units to Prometheus's conventions. Empty before the
// first frame: the all-zero record held until then was never received, and would read
// as "no fault" on every fault word.
prometheus::MetricFamily recordFamily(const std::optional<tcms::SensorbusStsM>& record) {
  prometheus::MetricFamily family = scrapeFamily("morvane_status_field",
      "Fields of the latest received status record, by JSON key; no values before the first frame.");
  if (!record) return family;
  family.metric.reserve(tcms::kFieldCount);
  tcms::ForEachField([&](const auto& field) {
    family.metric.push_back(gaugeSample({{"field", std::string(field.key)}}, gaugeValue(*record.*field.kMember)));
  });
  return family;
}

// The set bits of the fault words (fail_*), one series each, bit 0 the least
// significant: alert texts and boards name the bits, which a float of the whole word
// cannot give them. Empty before the first frame.
prometheus::MetricFamily faultBitFamily(const std::optional<tcms::SensorbusStsM>& record) {
  prometheus::MetricFamily family = scrapeFamily("morvane_status_fault_bit",
      "Always 1: a bit that is set in a fault word (fail_*) of the latest received record, by field and bit "
      "number, 0 the least significant.");
  if (!record) return family;
  tcms::ForEachField([&](const auto& field) {
    using Type = typename std::remove_cvref_t<decltype(field)>::Type;
    if constexpr (std::is_integral_v<Type>) {
      if (!field.key.starts_with("fail_")) return;
      const std::uint64_t word = *record.*field.kMember;
      for (std::size_t bit = 0; bit < field.kWidth * 8; ++bit) {
        if ((word >> bit) & 1U) {
          family.metric.push_back(gaugeSample({{"field", std::string(field.key)}, {"bit", std::to_string(bit)}}, 1));
        }
      }
    }
  });
  return family;
}

}  // namespace

// The registry and the metrics in it, each held by reference for the updates at
// scrape time. Guarded by `mutex`: two scrapes must not mirror the same counter at once.
struct Exporter::Families {
  std::mutex mutex;
  prometheus::Registry registry;

  prometheus::Counter& framesReceived = counter(registry, "morvane_frames_received_total",
      "Datagrams read from the multicast socket, whatever their length.");
  prometheus::Family<prometheus::Counter>& wrongLength = family<prometheus::Counter>(registry,
      "morvane_frames_wrong_length_total",
      "Datagrams that were not " + std::to_string(tcms::kFrameSize) +
          " bytes long, by whether they were shorter or longer.");
  prometheus::Counter& shorter = wrongLength.Add({{"length", "shorter"}});
  prometheus::Counter& longer = wrongLength.Add({{"length", "longer"}});
  prometheus::Counter& readErrors = counter(registry, "morvane_frame_read_errors_total",
      "Failed reads of the multicast socket; the one-second read time-out is not counted.");
  prometheus::Gauge& lastFrame = gauge(registry, "morvane_last_frame_timestamp_seconds",
      "Unix time at which the latest datagram was read; 0 before the first.");
  prometheus::Counter& membershipsRestored = counter(registry, "morvane_multicast_memberships_restored_total",
      "Multicast group memberships that the kernel had dropped (their interface went away) and the receiver "
      "made again.");
  prometheus::Family<prometheus::Counter>& refused = family<prometheus::Counter>(registry,
      "morvane_datagrams_refused_total",
      "Datagrams to the port that were not taken, by reason: a sender not on the list, or another interface than the "
      "chosen one. What the socket filter refuses the kernel counts without saying which check refused it: it counts "
      "under sender when a sender list is set.");
  prometheus::Counter& refusedSender = refused.Add({{"reason", "sender"}});
  prometheus::Counter& refusedInterface = refused.Add({{"reason", "interface"}});

  prometheus::Family<prometheus::Counter>& requests =
      family<prometheus::Counter>(registry, "morvane_http_requests_total", "HTTP answers sent, by status code.");
  prometheus::Gauge& connectionsOpen = gauge(registry, "morvane_http_connections_open",
      "HTTP client connections open now.");
  prometheus::Counter& acceptErrors = counter(registry, "morvane_http_accept_errors_total",
      "Failed accepts of HTTP connections, retried or not.");
  prometheus::Counter& readHeaderTimeouts = counter(registry, "morvane_http_read_header_timeouts_total",
      "HTTP connections closed because a request header did not arrive within 10 seconds.");

  prometheus::Family<prometheus::Gauge>& listenerUp = family<prometheus::Gauge>(registry, "morvane_listener_up",
      "Whether an HTTP listener listens (1) or not (0): the status-bits API or the metrics.");
  prometheus::Gauge& apiUp = listenerUp.Add({{"listener", "api"}});
  prometheus::Gauge& metricsUp = listenerUp.Add({{"listener", "metrics"}});

  prometheus::Gauge& streamsOpen = gauge(registry, "morvane_event_streams_open",
      "Event streams of the record open now on the metrics listener.");
  prometheus::Counter& streamsRefused = counter(registry, "morvane_event_streams_refused_total",
      "Event streams refused with 503 because the most were open.");
  prometheus::Counter& eventsSent = counter(registry, "morvane_events_sent_total",
      "Record events sent on the event streams, all streams together.");
  prometheus::Counter& notModified = counter(registry, "morvane_status_not_modified_total",
      "Requests for the record on the metrics listener answered 304 Not Modified: the client had it.");

  prometheus::Counter& logWriteFailures = counter(registry, "morvane_log_write_failures_total",
      "Log lines that could not be written to standard error.");

  prometheus::Counter& cpuSeconds = counter(registry, "process_cpu_seconds_total",
      "CPU time that the process has used, user and system together, in seconds.");
  prometheus::Gauge& startTime = gauge(registry, "process_start_time_seconds",
      "Unix time at which the process started, in seconds.");
  prometheus::Gauge& resident = gauge(registry, "process_resident_memory_bytes",
      "Memory of the process resident in RAM, in bytes.");
  prometheus::Gauge& openFds = gauge(registry, "process_open_fds", "File descriptors that the process holds open.");

  Families() {
    family<prometheus::Gauge>(registry, "morvane_build_info", "Always 1; the version of the running build in the label.")
        .Add({{"version", MORVANE_VERSION}})
        .Set(1);
  }
};

Exporter::Exporter(Sources sources) : sources_(std::move(sources)), families_(std::make_unique<Families>()) {}

Exporter::~Exporter() = default;

std::string Exporter::Render(std::optional<tcms::SensorbusStsM> record) {
  Families& f = *families_;
  std::vector<prometheus::MetricFamily> collected;
  {
    std::lock_guard lock(f.mutex);
    const ReceiverCounters& rx = sources_.receiver;
    mirror(f.framesReceived, load(rx.framesReceived));
    mirror(f.shorter, load(rx.shorterFrames));
    mirror(f.longer, load(rx.longerFrames));
    mirror(f.readErrors, load(rx.readErrors));
    f.lastFrame.Set(static_cast<double>(rx.lastFrameUnixNanos.load(std::memory_order_relaxed)) / 1e9);
    mirror(f.membershipsRestored, load(rx.membershipsRestored));
    mirror(f.refusedSender, load(rx.refused[static_cast<std::size_t>(RefusalReason::Sender)]));
    mirror(f.refusedInterface, load(rx.refused[static_cast<std::size_t>(RefusalReason::Interface)]));

    const ServerCounters& http = sources_.http;
    for (int code = ServerCounters::kLowestStatus; code <= ServerCounters::kHighestStatus; ++code) {
      const double n = load(http.requests[static_cast<std::size_t>(code - ServerCounters::kLowestStatus)]);
      // A code shows from its first answer on; until then it has no series.
      if (n > 0) mirror(f.requests.Add({{"code", std::to_string(code)}}), n);
    }
    f.connectionsOpen.Set(static_cast<double>(http.connectionsOpen.load(std::memory_order_relaxed)));
    mirror(f.acceptErrors, load(http.acceptErrors));
    mirror(f.readHeaderTimeouts, load(http.readHeaderTimeouts));

    if (const ListenerStates* up = sources_.listeners) {
      f.apiUp.Set(up->api.load(std::memory_order_relaxed) ? 1 : 0);
      f.metricsUp.Set(up->metrics.load(std::memory_order_relaxed) ? 1 : 0);
    }

    if (const FreshnessCounters* fc = sources_.freshness) {
      f.streamsOpen.Set(static_cast<double>(fc->streamsOpen.load(std::memory_order_relaxed)));
      mirror(f.streamsRefused, load(fc->streamsRefused));
      mirror(f.eventsSent, load(fc->eventsSent));
      mirror(f.notModified, load(fc->notModified));
    }

    if (sources_.logWriteFailures) mirror(f.logWriteFailures, static_cast<double>(sources_.logWriteFailures()));

    // A /proc that cannot be read leaves the figures of the scrape before.
    if (const auto process = ReadProcessStats()) {
      mirror(f.cpuSeconds, process->cpuSeconds);
      // Kept from the first scrape: a later step of the wall clock must not look like
      // a restart.
      if (f.startTime.Value() == 0) f.startTime.Set(process->startTimeSeconds);
      f.resident.Set(static_cast<double>(process->residentBytes));
      f.openFds.Set(static_cast<double>(process->openDescriptors));
    }

    collected = f.registry.Collect();
    collected.push_back(lastFrameAge(rx));
  }
  collected.push_back(recordFamily(record));
  collected.push_back(faultBitFamily(record));
  // Serialised outside the lock, from the collected copy.
  return prometheus::TextSerializer().Serialize(collected);
}

}  // namespace morvane::metrics
