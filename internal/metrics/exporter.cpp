#include "internal/metrics/exporter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

std::uint64_t load(const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); }

struct Label {
  std::string_view name;
  std::string_view value;
};

// The text format 0.0.4, written family by family: its HELP and TYPE lines, then its
// samples, each named as its family.
class Text {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    out_.append("# HELP ").append(name).push_back(' ');
    escape(help, false);
    out_.append("\n# TYPE ").append(name).push_back(' ');
    out_.append(type).push_back('\n');
  }

  void Sample(double value, std::initializer_list<Label> labels = {}) {
    head(labels);
    if (std::isnan(value)) {
      out_.append("NaN");
    } else if (std::isinf(value)) {
      out_.append(value > 0 ? "+Inf" : "-Inf");
    } else {
      number(value);
    }
    out_.push_back('\n');
  }
  // A count as its exact digits, which the reader takes as the same double.
  void Sample(std::uint64_t value, std::initializer_list<Label> labels = {}) {
    head(labels);
    number(value);
    out_.push_back('\n');
  }

  std::string Take() { return std::move(out_); }

 private:
  void head(std::initializer_list<Label> labels) {
    out_.append(name_);
    const char* separator = "{";
    for (const Label& l : labels) {
      out_.append(separator).append(l.name).append("=\"");
      escape(l.value, true);
      out_.push_back('"');
      separator = ",";
    }
    if (labels.size() > 0) out_.push_back('}');
    out_.push_back(' ');
  }

  template <typename T>
  void number(T value) {
    char text[32];
    out_.append(text, std::to_chars(text, text + sizeof text, value).ptr);
  }

  // Help texts escape the backslash and the line feed; label values the quote too.
  void escape(std::string_view text, bool quote) {
    for (const char c : text) {
      if (c == '\\') {
        out_.append("\\\\");
      } else if (c == '\n') {
        out_.append("\\n");
      } else if (c == '"' && quote) {
        out_.append("\\\"");
      } else {
        out_.push_back(c);
      }
    }
  }

  std::string out_;
  std::string_view name_;
};

constexpr std::string_view kCounter = "counter";
constexpr std::string_view kGauge = "gauge";

// One family for the whole record, the field's JSON key in the label: the record's own
// short names ("life_b") read as units to Prometheus's conventions. Empty before the
// first frame: the all-zero record held until then was never received, and would read
// as "no fault" on every fault word.
void recordFamily(Text& text, const std::optional<tcms::SensorbusStsM>& record) {
  text.Family("morvane_status_field", kGauge,
      "Fields of the latest received status record, by JSON key; no values before the first frame.");
  if (!record) return;
  tcms::ForEachField([&](const auto& field) {
    const auto value = *record.*field.kMember;
    // Integers by their exact digits, floats by their shortest ones.
    if constexpr (std::is_floating_point_v<decltype(value)>) {
      text.Sample(asDecimal(value), {{"field", field.key}});
    } else {
      text.Sample(std::uint64_t{value}, {{"field", field.key}});
    }
  });
}

// The set bits of the fault words (fail_*), one series each, bit 0 the least
// significant: alert texts and boards name the bits, which a float of the whole word
// cannot give them. Empty before the first frame.
void faultBitFamily(Text& text, const std::optional<tcms::SensorbusStsM>& record) {
  text.Family("morvane_status_fault_bit", kGauge,
      "Always 1: a bit that is set in a fault word (fail_*) of the latest received record, by field and bit "
      "number, 0 the least significant.");
  if (!record) return;
  tcms::ForEachField([&](const auto& field) {
    using Type = typename std::remove_cvref_t<decltype(field)>::Type;
    if constexpr (std::is_integral_v<Type>) {
      if (!field.key.starts_with("fail_")) return;
      const std::uint64_t word = *record.*field.kMember;
      for (std::size_t bit = 0; bit < field.kWidth * 8; ++bit) {
        if ((word >> bit) & 1U) {
          char digits[4];
          const std::string_view number(digits, std::to_chars(digits, digits + sizeof digits, bit).ptr);
          text.Sample(1.0, {{"field", field.key}, {"bit", number}});
        }
      }
    }
  });
}

}  // namespace

Exporter::Exporter(Sources sources) : sources_(std::move(sources)) {}

// What the exposition keeps between scrapes: the figures of the process at the last
// scrape that could read them, and its start as the first scrape saw it.
ProcessStats Exporter::processStats() {
  std::lock_guard lock(processMutex_);
  // A /proc that cannot be read leaves the figures of the scrape before.
  if (const auto now = ReadProcessStats()) {
    // Kept from the first scrape: a later step of the wall clock must not look like a
    // restart.
    const double start = process_.startTimeSeconds;
    process_ = *now;
    if (start != 0) process_.startTimeSeconds = start;
  }
  return process_;
}

std::string Exporter::Render(std::optional<tcms::SensorbusStsM> record) {
  Text text;
  const ReceiverCounters& rx = sources_.receiver;
  text.Family("morvane_frames_received_total", kCounter,
      "Datagrams read from the multicast socket, whatever their length.");
  text.Sample(load(rx.framesReceived));
  text.Family("morvane_frames_wrong_length_total", kCounter,
      "Datagrams that were not " + std::to_string(tcms::kFrameSize) +
          " bytes long, by whether they were shorter or longer.");
  text.Sample(load(rx.shorterFrames), {{"length", "shorter"}});
  text.Sample(load(rx.longerFrames), {{"length", "longer"}});
  static_assert(tcms::kReadTimeout == std::chrono::seconds(1), "the help text says one second");
  text.Family("morvane_frame_read_errors_total", kCounter,
      "Failed reads of the multicast socket; the one-second read time-out is not counted.");
  text.Sample(load(rx.readErrors));
  text.Family("morvane_last_frame_timestamp_seconds", kGauge,
      "Unix time at which the latest datagram was read; 0 before the first.");
  text.Sample(static_cast<double>(rx.lastFrameUnixNanos.load(std::memory_order_relaxed)) / 1e9);
  text.Family("morvane_multicast_memberships_restored_total", kCounter,
      "Multicast group memberships that the kernel had dropped (their interface went away) and the receiver "
      "made again.");
  text.Sample(load(rx.membershipsRestored));
  text.Family("morvane_datagrams_refused_total", kCounter,
      "Datagrams to the port that were not taken, by reason: a sender not on the list, or another interface than the "
      "chosen one. What the socket filter refuses the kernel counts without saying which check refused it: it counts "
      "under sender when a sender list is set.");
  text.Sample(load(rx.refused[static_cast<std::size_t>(RefusalReason::Sender)]), {{"reason", "sender"}});
  text.Sample(load(rx.refused[static_cast<std::size_t>(RefusalReason::Interface)]), {{"reason", "interface"}});

  const ServerCounters& http = sources_.http;
  // A code shows from its first answer on; until then it has no series, and the family
  // shows from the first answer of any code.
  bool answered = false;
  for (int code = ServerCounters::kLowestStatus; code <= ServerCounters::kHighestStatus; ++code) {
    const std::uint64_t n = load(http.requests[static_cast<std::size_t>(code - ServerCounters::kLowestStatus)]);
    if (n == 0) continue;
    if (!std::exchange(answered, true)) {
      text.Family("morvane_http_requests_total", kCounter, "HTTP answers sent, by status code.");
    }
    text.Sample(n, {{"code", std::to_string(code)}});
  }
  text.Family("morvane_http_connections_open", kGauge, "HTTP client connections open now.");
  text.Sample(static_cast<double>(http.connectionsOpen.load(std::memory_order_relaxed)));
  text.Family("morvane_http_accept_errors_total", kCounter, "Failed accepts of HTTP connections, retried or not.");
  text.Sample(load(http.acceptErrors));
  text.Family("morvane_http_read_header_timeouts_total", kCounter,
      "HTTP connections closed because a request header did not arrive within " +
          std::to_string(server::kReadHeaderTimeout.count()) + " seconds.");
  text.Sample(load(http.readHeaderTimeouts));

  // Without their sources these show 0.
  const ListenerStates* up = sources_.listeners;
  const auto listening = [](const std::atomic<bool>* on) {
    return on != nullptr && on->load(std::memory_order_relaxed) ? 1.0 : 0.0;
  };
  text.Family("morvane_listener_up", kGauge,
      "Whether an HTTP listener listens (1) or not (0): the status-bits API or the metrics.");
  text.Sample(listening(up ? &up->api : nullptr), {{"listener", "api"}});
  text.Sample(listening(up ? &up->metrics : nullptr), {{"listener", "metrics"}});

  const FreshnessCounters none;
  const FreshnessCounters& fc = sources_.freshness ? *sources_.freshness : none;
  text.Family("morvane_event_streams_open", kGauge, "Event streams of the record open now on the metrics listener.");
  text.Sample(static_cast<double>(fc.streamsOpen.load(std::memory_order_relaxed)));
  text.Family("morvane_event_streams_refused_total", kCounter,
      "Event streams refused with 503 because the most were open.");
  text.Sample(load(fc.streamsRefused));
  text.Family("morvane_events_sent_total", kCounter, "Record events sent on the event streams, all streams together.");
  text.Sample(load(fc.eventsSent));
  text.Family("morvane_status_not_modified_total", kCounter,
      "Requests for the record on the metrics listener answered 304 Not Modified: the client had it.");
  text.Sample(load(fc.notModified));

  text.Family("morvane_log_write_failures_total", kCounter, "Log lines that could not be written to standard error.");
  text.Sample(sources_.logWriteFailures ? sources_.logWriteFailures() : std::uint64_t{0});

  const ProcessStats process = processStats();
  text.Family("process_cpu_seconds_total", kCounter,
      "CPU time that the process has used, user and system together, in seconds.");
  text.Sample(process.cpuSeconds);
  text.Family("process_start_time_seconds", kGauge, "Unix time at which the process started, in seconds.");
  text.Sample(process.startTimeSeconds);
  text.Family("process_resident_memory_bytes", kGauge, "Memory of the process resident in RAM, in bytes.");
  text.Sample(process.residentBytes);
  text.Family("process_open_fds", kGauge, "File descriptors that the process holds open.");
  text.Sample(process.openDescriptors);

  text.Family("morvane_build_info", kGauge, "Always 1; the version of the running build in the label.");
  text.Sample(1.0, {{"version", MORVANE_VERSION}});

  // Seconds since the latest datagram, on the monotonic clock and now: the service
  // measures it, so that nothing compares the train's clock with another. No series
  // before the first datagram, which has no age.
  text.Family("morvane_last_frame_age_seconds", kGauge,
      "Seconds since the latest datagram was read, on the service's monotonic clock at this scrape; "
      "no value before the first.");
  if (const std::int64_t last = rx.lastFrameMonotonicNanos.load(std::memory_order_relaxed); last != 0) {
    const std::int64_t elapsed = std::max<std::int64_t>(0, ReceiverCounters::MonotonicNanos() - last);
    text.Sample(static_cast<double>(elapsed) / 1e9);
  }
  recordFamily(text, record);
  faultBitFamily(text, record);
  return text.Take();
}

}  // namespace morvane::metrics
