// Request handling: every request's "Handling" line and its routing, and the status
// bits answer.

#include <string>
#include <string_view>

#include "internal/api/handler.hpp"
#include "internal/api/json.hpp"
#include "log/log.hpp"

namespace morvane::api {

void Handler::ServeHTTP(http::ResponseWriter& w, const http::Request& r) {
  std::string urlText;  // only a target that is not the URL's own text is written out
  log::Printf(log::Level::Info, "Handling %s %s from %s", r.Method, http::URLText(r, urlText), r.RemoteAddr);
  router.ServeHTTP(w, r);
}

void Handler::getStatusBits(http::ResponseWriter& w, const http::Request&) {
  const tcms::SensorbusStsM record = store.Get();
  // The whole text is built before anything is written, so a failed encoding leaves
  // the response untouched.
  std::string body;
  if (auto encoded = EncodeStatusBits(record, body); !encoded) {
    w.WriteHeader(500);
    log::WithError(log::Level::Error, "json encoding status bits error", encoded.error());
    return;
  }
  if (auto written = w.Write(body, http::kPlainText); !written) {
    log::WithError(log::Level::Error, "json encoding status bits error", written.error());
    w.WriteHeader(500);
  }
}

}  // namespace morvane::api
