#include "internal/metrics/handler.hpp"

#include <string>

#include "internal/api/router.hpp"

namespace morvane::metrics {
namespace {

class Handler final : public http::Handler {
 public:
  Handler(Exporter& e, const api::Store& s) : exporter(e), store(s) {
    router.Handle("GET", "/metrics", [this](http::ResponseWriter& w, const http::Request&) {
      const std::string exposition = exporter.Render(store.Get());
      (void)w.Write(exposition, kContentType);  // a scraper that went away just misses it
    });
  }

  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) override { router.ServeHTTP(w, r); }

 private:
  Exporter& exporter;
  const api::Store& store;
  api::Router router;
};

}  // namespace

std::unique_ptr<http::Handler> NewHandler(Exporter& exporter, const api::Store& store) {
  return std::make_unique<Handler>(exporter, store);
}

}  // namespace morvane::metrics
