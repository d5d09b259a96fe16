// Request handling: every request's "Handling" line and its routing, and the status
// bits answer.

#include <string>
#include <string_view>

#include "internal/api/handler.hpp"
#include "internal/api/json.hpp"
#include "log/log.hpp"

namespace morvane::api {
namespace {

// Per-thread buffers for the URL text and the body. The handler never suspends, so a
// thread serves one request at a time; an oversized URL's buffer is not kept.
constexpr std::size_t kKeepCapacity = 4096;

}  // namespace

void Handler::ServeHTTP(http::ResponseWriter& w, const http::Request& r) {
  thread_local std::string urlText;
  log::Printf(log::Level::Info, "Handling %s %s from %s", r.Method, http::URLText(r, urlText), r.RemoteAddr);
  if (urlText.capacity() > kKeepCapacity) std::string().swap(urlText);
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
