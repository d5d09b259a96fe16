#pragma once

#include <memory>

#include "internal/api/store.hpp"
#include "internal/http/http.hpp"

namespace morvane::api {

// The status-bits API. Read-only after construction: safe to call from any number
// of connection tasks at once.
class Handler final : public http::Handler {
 public:
  explicit Handler(const Store& store);
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) override;

 private:
  void getStatusBits(http::ResponseWriter& w, const http::Request& r);

  const Store& store;
  // router: added with the routing
};

// The handler over `store` with its one route, GET /v1/status-bits.
std::unique_ptr<Handler> NewHandler(const Store& store);

}  // namespace morvane::api
