#include "internal/metrics/handler.hpp"

#include <string>
#include <utility>

#include "internal/api/router.hpp"

namespace morvane::metrics {
namespace {

class Handler final : public http::Handler {
 public:
  Handler(Exporter& e, LatestRecord l) : exporter(e), latest(std::move(l)) {
    router.Handle("GET", "/metrics", [this](http::ResponseWriter& w, const http::Request&) {
      const std::string exposition = exporter.Render(latest());
      (void)w.Write(exposition, kContentType);  // a scraper that went away just misses it
    });
  }

  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) override { router.ServeHTTP(w, r); }

 private:
  Exporter& exporter;
  LatestRecord latest;
  api::Router router;
};

}  // namespace

std::unique_ptr<http::Handler> NewHandler(Exporter& exporter, LatestRecord latest) {
  return std::make_unique<Handler>(exporter, std::move(latest));
}

}  // namespace morvane::metrics
