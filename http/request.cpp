#include <string>
#include <string_view>

#include "http/http.hpp"

namespace morvane::http {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string HeaderValue(const Request& r, std::string_view name) {
  std::string value;
  bool found = false;
  bool inField = false;  // the line before was a field of that name: a folded line continues it
  std::string_view rest = r.Head;
  // The request line first, then a field per line, up to the empty line.
  for (bool first = true; !rest.empty(); first = false) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (first) continue;
    if (trimmed(line).empty() && (line.empty() || line == "\r")) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (inField && !trimmed(line).empty()) {
        value += ' ';
        value += trimmed(line);
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    inField = colon != std::string_view::npos && EqualFold(line.substr(0, colon), name);
    if (!inField) continue;
    if (found) value += ", ";
    value += trimmed(line.substr(colon + 1));
    found = true;
  }
  return value;
}

}  // namespace morvane::http
