#pragma once

#include <memory>

#include "http/router.hpp"
#include "internal/api/store.hpp"
#include "http/http.hpp"

namespace morvane::api {

// The status-bits API: GET /v1/status-bits answers the latest record as JSON. Built
// once by NewHandler and never changed afterwards, so any number of connection tasks
// may call ServeHTTP at the same time. It keeps no per-request state.
class Handler final : public http::Handler {
 public:
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Logs the "Handling" line, then routes the request.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) override;

 private:
  friend std::unique_ptr<Handler> NewHandler(const Store& store);
  explicit Handler(const Store& s) : store(s) {}

  // The route's target: the record copied out of the store, encoded, written once.
  void getStatusBits(http::ResponseWriter& w, const http::Request& r);

  const Store& store;
  http::Router router;
};

// The handler over `store` with its one route, GET /v1/status-bits. The store must
// outlive the handler.
std::unique_ptr<Handler> NewHandler(const Store& store);

}  // namespace morvane::api
