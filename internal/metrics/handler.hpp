#pragma once

#include <memory>

#include "internal/api/store.hpp"
#include "internal/http/http.hpp"
#include "internal/metrics/exporter.hpp"

namespace morvane::metrics {

// The metrics listener's handler: GET /metrics answers the exposition with the record
// that `store` holds at that moment; other paths get the router's 404 and other methods
// its 405. Logs nothing, so that scrapes leave no trace in the log. Thread-safe; the
// exporter and the store must outlive it.
std::unique_ptr<http::Handler> NewHandler(Exporter& exporter, const api::Store& store);

}  // namespace morvane::metrics
