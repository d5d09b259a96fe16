#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace morvane::http {

// The method names the router knows, compared as exact, case-sensitive text. A request
// with any other method is refused with 405 on every path.
inline constexpr std::string_view kKnownMethods[] = {"CONNECT", "DELETE",  "GET",
                                                     "HEAD",    "OPTIONS", "PATCH",
                                                     "POST",    "PUT",     "TRACE"};

// The path that routing compares: the path as sent when it is not the standard
// percent-encoding of the decoded path, otherwise the decoded path; "/" when empty.
// Either way only a target whose path is exactly "/v1/status-bits" as sent matches it.
std::string_view RoutingPath(const URL& url);

// Routes by exact method and exact path: no prefixes, no trailing-slash tolerance, no
// cleaning of the path. Routes are added before the router is shared; after that it is
// read-only and safe to use from any number of threads.
class Router {
 public:
  using Target = std::function<void(ResponseWriter&, const Request&)>;

  // Adds the route `method` on `path` to `target`.
  void Handle(std::string_view method, std::string_view path, Target target);

  // Runs the matching route's target, or answers 405 (unknown method, or a path without
  // a route for this method: then one "Allow" line per method the path has) or 404.
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Target target;
  };
  std::vector<Route> routes;
};

}  // namespace morvane::http
