#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "internal/metrics/exporter.hpp"
#include "internal/tcms/store.hpp"

namespace morvane::metrics {

// The latest received record, or nothing before the first frame (tcms::Store::Latest).
using LatestRecord = std::function<std::optional<tcms::SensorbusStsM>()>;

// What the resources beside /metrics need: the store, and how they judge its record.
struct FreshnessOptions {
  // A record older than this is stale (MORVANE_STATUS_BITS_STALE_AFTER).
  std::chrono::nanoseconds staleAfter = std::chrono::seconds(5);
  // Names this run of the service in every entity tag: a tag of an earlier run never
  // names a record of this one. NewRunID makes one.
  std::string runID;
  // Most event streams open at once; one more is refused with 503.
  std::size_t maxStreams = 128;
  // How often an idle event stream gets a comment line, so that proxies and clients
  // see that it lives.
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(10);
  // Moved by the streams when given; must outlive the handler and its streams.
  FreshnessCounters* counters = nullptr;
};

// A new run id: 16 hex digits from the system's random source.
std::string NewRunID();

// Whether an If-None-Match field value matches the current entity tag `etag` (quoted,
// strong) by weak comparison, as a GET's condition is evaluated: "*" matches any
// current representation, otherwise a comma-separated list of tags, W/ ignored.
bool IfNoneMatchMatches(std::string_view fieldValue, std::string_view etag);

// The metrics listener's handler. GET and HEAD on:
// - /: the live page (page.hpp);
// - /metrics: the exposition with the record that the store holds at that moment;
// - /-/healthy: 200 while the process serves;
// - /-/ready: 200 while the last frame is fresh, else 503 and the reason;
// - /v1/status-bits: the record as application/json with ETag, Last-Modified and
//   Cache-Control: no-cache; 503 and the reason before the first frame;
// - /v1/status-bits/events: the record as server-sent events, one per frame;
// - /openapi.json: the OpenAPI description of both listeners (openapi.hpp).
// Other paths get the router's 404 and other methods its 405. Logs nothing, so that
// scrapes and polls leave no trace in the log. Thread-safe; owns one thread, the
// event streams' heartbeat. The exporter and the store must outlive it; it registers
// itself with the store's OnSet, so one handler per store.
std::unique_ptr<http::Handler> NewHandler(Exporter& exporter, tcms::Store& store, FreshnessOptions options = {});

}  // namespace morvane::metrics
