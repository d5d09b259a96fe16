/*
 * Builds the handler and binds its route to a pointer that stays valid because the object lives on
 * the heap.
 */
#include "internal/api/handler.hpp"

namespace morvane::api {

std::unique_ptr<Handler> NewHandler(const Store& store) {
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<Handler> h(new Handler(store));
  Handler* self = h.get();
  h->router.Handle("GET", "/v1/status-bits",
                   [self](http::ResponseWriter& w, const http::Request& r) { self->getStatusBits(w, r); });
  return h;
}

}  // namespace morvane::api
