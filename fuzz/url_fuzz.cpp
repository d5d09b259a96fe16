// Any request target through the URL parser, the URL text and the router. The first
// byte picks the method; the rest is the target. Checks: the URL text parses back to
// the same URL and is its own text; the escaped path decodes to the path; the route
// is reached exactly when the path as sent is "/v1/status-bits"; the router's answer
// for every method and path is the one the API promises.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "http/router.hpp"
#include "http/http.hpp"

namespace {

using morvane::http::URL;

constexpr std::string_view kRoute = "/v1/status-bits";

// The nine methods the router knows, and some it does not.
constexpr std::array<std::string_view, 14> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH",
    "get", "BREW", "", "GET ", "PRI"};

// Records what a handler did to its response.
class Recorder final : public morvane::http::ResponseWriter {
 public:
  morvane::http::Header& Headers() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  std::expected<std::size_t, morvane::Error> Write(std::string_view b, std::string_view) override {
    if (status == 0) status = 200;
    body += b;
    return b.size();
  }

  morvane::http::Header header;
  int status = 0;
  std::string body;
};

const morvane::http::Router& router() {
  static const morvane::http::Router r = [] {
    morvane::http::Router made;
    made.Handle("GET", kRoute, [](morvane::http::ResponseWriter& w, const morvane::http::Request&) {
      (void)w.Write("status bits\n");
    });
    return made;
  }();
  return r;
}

bool isPathByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escaped path must be path bytes and well-formed escapes only; returns it decoded.
std::string decodeEscaped(std::string_view escaped) {
  std::string out;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%') {
      FUZZ_CHECK_MSG(i + 2 < escaped.size() && hex(escaped[i + 1]) >= 0 && hex(escaped[i + 2]) >= 0,
                     std::string(escaped));
      out += static_cast<char>(hex(escaped[i + 1]) * 16 + hex(escaped[i + 2]));
      i += 2;
    } else {
      FUZZ_CHECK_MSG(isPathByte(static_cast<unsigned char>(escaped[i])), std::string(escaped));
      out += escaped[i];
    }
  }
  return out;
}

std::string textOf(const URL& u) {
  std::string out;
  u.AppendString(out);
  return out;
}

void checkSameURL(const URL& a, const URL& b) {
  FUZZ_CHECK_EQ(a.Scheme, b.Scheme);
  FUZZ_CHECK_EQ(a.Host, b.Host);
  FUZZ_CHECK_EQ(a.Path, b.Path);
  FUZZ_CHECK_EQ(a.RawQuery, b.RawQuery);
  FUZZ_CHECK(a.ForceQuery == b.ForceQuery);
}

// The path part of a target as the client sent it.
std::string_view pathAsSent(std::string_view target) {
  if (target == "*") return target;
  if (!target.starts_with('/')) {
    const std::size_t slashes = target.find("://");
    target.remove_prefix(slashes + 3);
    target.remove_prefix(std::min(target.find_first_of("/?"), target.size()));
  }
  return target.substr(0, target.find('?'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view method = kMethods[data[0] % kMethods.size()];
  const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (const auto authority = morvane::http::ParseAuthorityForm(target)) {
    FUZZ_CHECK_EQ(textOf(*authority), target);
  }

  morvane::http::URL parsed;
  if (const auto ok = morvane::http::ParseRequestURI(target, parsed); !ok) {
    FUZZ_CHECK(!ok.error().Text().empty());
    return 0;
  }
  const morvane::http::URL* url = &parsed;

  const std::string text = textOf(*url);
  morvane::http::URL reparsed;
  const auto again = morvane::http::ParseRequestURI(text, reparsed);
  FUZZ_CHECK_MSG(again.has_value(), text + " -> " + (again ? "" : again.error().Text()));
  checkSameURL(reparsed, *url);
  FUZZ_CHECK_EQ(textOf(reparsed), text);
  std::string escaped;
  url->AppendEscapedPath(escaped);
  FUZZ_CHECK_EQ(decodeEscaped(escaped), url->Path);

  const std::string_view routing = morvane::http::RoutingPath(*url);
  FUZZ_CHECK_MSG((routing == kRoute) == (pathAsSent(target) == kRoute), std::string(routing));

  morvane::http::Request request;
  request.Method = method;
  request.Url = *url;
  Recorder w;
  router().ServeHTTP(w, request);

  const bool known = method != "get" && method != "BREW" && method != "" && method != "GET " &&
                     method != "PRI";
  if (!known) {
    FUZZ_CHECK(w.status == 405);
    FUZZ_CHECK(w.header.Lines().empty());
    FUZZ_CHECK(w.body.empty());
  } else if (routing == kRoute && method == "GET") {
    FUZZ_CHECK(w.status == 200);
    FUZZ_CHECK_EQ(w.body, "status bits\n");
  } else if (routing == kRoute) {
    FUZZ_CHECK(w.status == 405);
    FUZZ_CHECK(w.header.Lines().size() == 1);
    FUZZ_CHECK_EQ(w.header.Lines()[0].first, "Allow");
    FUZZ_CHECK_EQ(w.header.Lines()[0].second, "GET");
    FUZZ_CHECK(w.body.empty());
  } else {
    FUZZ_CHECK(w.status == 404);
    FUZZ_CHECK(w.header.Lines().size() == 2);
    FUZZ_CHECK_EQ(w.header.Lines()[0].first, "Content-Type");
    FUZZ_CHECK_EQ(w.header.Lines()[0].second, "text/plain; charset=utf-8");
    FUZZ_CHECK_EQ(w.header.Lines()[1].first, "X-Content-Type-Options");
    FUZZ_CHECK_EQ(w.header.Lines()[1].second, "nosniff");
    FUZZ_CHECK_EQ(w.body, "404 page not found\n");
  }
  return 0;
}
