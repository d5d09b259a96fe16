/*
 * Answers a request by scanning the routes in the order they were added, so the first of two
 * identical routes wins. The same scan notes whether the path exists under another method, which
 * decides between 404 and 405.
 */
#include "http/router.hpp"

#include <algorithm>
#include <utility>

namespace morvane::http {
namespace {

bool isKnownMethod(std::string_view method) {
  return std::find(std::begin(kKnownMethods), std::end(kKnownMethods), method) != std::end(kKnownMethods);
}

void notFound(ResponseWriter& w) {
  Header& h = w.Headers();
  h.Set("Content-Type", kPlainText);
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

}  // namespace

// An escaped slash stays distinct: "/a%2Fb" keeps its RawPath and does not match a route on
// "/a/b". The view may point into `url`, which must outlive it.
std::string_view RoutingPath(const URL& url) {
  std::string_view path = url.RawPath.empty() ? std::string_view(url.Path) : std::string_view(url.RawPath);
  return path.empty() ? "/" : path;
}

void Router::Handle(std::string_view method, std::string_view path, Target target) {
  routes.push_back(Route{std::string(method), std::string(path), std::move(target)});
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  // The method is checked before the path, so an unknown method gets 405 everywhere.
  if (!isKnownMethod(r.Method)) {
    w.WriteHeader(405);
    (void)w.Write({});
    return;
  }
  const std::string_view path = RoutingPath(r.Url);
  bool pathHasRoutes = false;
  for (const Route& route : routes) {
    if (route.path != path) continue;
    if (route.method == r.Method) {
      route.target(w, r);
      return;
    }
    // The scan goes on, since a later route may have this path and the right method.
    pathHasRoutes = true;
  }
  if (!pathHasRoutes) {
    notFound(w);
    return;
  }
  for (const Route& route : routes)
    if (route.path == path) w.Headers().Add("Allow", route.method);
  w.WriteHeader(405);
  (void)w.Write({});
}

}  // namespace morvane::http
