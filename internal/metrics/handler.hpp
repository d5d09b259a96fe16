#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "internal/http/http.hpp"
#include "internal/metrics/exporter.hpp"

namespace morvane::metrics {

// The latest received record, or nothing before the first frame (tcms::Store::Latest).
using LatestRecord = std::function<std::optional<tcms::SensorbusStsM>()>;

// The metrics listener's handler: GET /metrics answers the exposition with the record
// that `latest` gives at that moment; other paths get the router's 404 and other
// methods its 405. Logs nothing, so that scrapes leave no trace in the log.
// Thread-safe; the exporter and what `latest` reads must outlive it.
std::unique_ptr<http::Handler> NewHandler(Exporter& exporter, LatestRecord latest);

}  // namespace morvane::metrics
