#include "internal/api/handler.hpp"

namespace morvane::api {

Handler::Handler(const Store& s) : store(s) {}
void Handler::ServeHTTP(http::ResponseWriter& w, const http::Request& r) { getStatusBits(w, r); }
void Handler::getStatusBits(http::ResponseWriter& w, const http::Request&) { w.WriteHeader(501); }
std::unique_ptr<Handler> NewHandler(const Store& store) { return std::make_unique<Handler>(store); }

}  // namespace morvane::api
