#pragma once

// Text helpers for the fuzz targets: a UTF-8 check, and reading back the
// double-quoted, backslash-escaped texts that the log lines and the configuration
// errors write, so that the round trip can be checked. The reading back is written
// out here by hand so that it shares no code with the quoting it checks.

#include <utf8proc.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::fuzz {

inline bool ValidUTF8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    utf8proc_int32_t codePoint;
    const utf8proc_ssize_t n =
        utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &codePoint);
    if (n <= 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case hex digits are never written
}

// The bytes behind a quoted text: "..." with \" \\ \a \b \f \n \r \t \v, \xHH (one
// byte), \uHHHH and \UHHHHHHHH (a code point in UTF-8). Nothing for a malformed text.
inline std::optional<std::string> Unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string_view in = quoted.substr(1, quoted.size() - 2);
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c == '"') return std::nullopt;  // an unescaped quote inside
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= in.size()) return std::nullopt;
    const char kind = in[i + 1];
    i += 2;
    switch (kind) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      default: break;
    }
    std::size_t width = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (width == 0 || i + width > in.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < width; ++k) {
      const int h = HexValue(in[i + k]);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(h);
    }
    i += width;
    if (kind == 'x') {
      out += static_cast<char>(value);
    } else {
      utf8proc_uint8_t encoded[4];
      if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(value))) return std::nullopt;
      const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(value), encoded);
      out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
    }
  }
  return out;
}

}  // namespace morvane::fuzz
