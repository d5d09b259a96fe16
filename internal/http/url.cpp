/*
 * Compares strings without regard to ASCII letter case, and wraps a request target in a URL whose
 * Path holds the target's text unchanged.
 */
#include "internal/http/http.hpp"

namespace morvane::http {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z fold; other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string URL::EscapedPath() const { return Path; }
std::string URL::String() const { return Path; }

std::expected<URL, Error> ParseRequestURI(std::string_view target) {
  URL u;
  u.Path = std::string(target);
  return u;
}

}  // namespace morvane::http
