#include "base/text.hpp"

#include <arpa/inet.h>
#include <utf8proc.h>

#include <array>
#include <charconv>
#include <cstring>

namespace morvane::text {
namespace {

// Bytes written unchanged between the quotes: printable ASCII except '"' and '\'.
constexpr auto kVerbatim = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0x20; c < 0x7F; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

// Eight bytes at a time: true when none of them needs an escape (below 0x20, 0x7F and
// above, '"' or '\'). No carry crosses a byte in any of the sums.
bool allVerbatim(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  if (((w | ((w & ~kHigh) + kOnes)) & kHigh) != 0) return false;  // 0x7F and above
  if ((~(w + kOnes * 0x60) & kHigh) != 0) return false;           // below 0x20
  const auto hasZero = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
  return !hasZero(w ^ (kOnes * '"')) && !hasZero(w ^ (kOnes * '\\'));
}

// The end of the run of bytes from `i` on that are written without escapes: log
// values are mostly plain ASCII, so most of them go out in one append.
std::size_t verbatimEnd(std::string_view value, std::size_t i) {
  while (i + 8 <= value.size()) {
    std::uint64_t w;
    std::memcpy(&w, value.data() + i, 8);
    if (!allVerbatim(w)) break;
    i += 8;
  }
  while (i < value.size() && kVerbatim[static_cast<unsigned char>(value[i])]) ++i;
  return i;
}

// The code point of the well-formed UTF-8 sequence at `i` and its length, or a length
// of 0 where none starts (overlong forms, surrogates, values above U+10FFFF and cut-off
// sequences included).
struct Decoded {
  utf8proc_int32_t codePoint;
  std::size_t length;
};
Decoded decode(std::string_view text, std::size_t i) {
  utf8proc_int32_t codePoint = -1;
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                              static_cast<utf8proc_ssize_t>(text.size() - i), &codePoint);
  return {codePoint, n > 0 ? static_cast<std::size_t>(n) : 0};
}

// Letters, marks, numbers, punctuation and symbols.
bool isPrintable(utf8proc_int32_t codePoint) {
  const utf8proc_category_t category = utf8proc_category(codePoint);
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

}  // namespace

void AppendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

void AppendQuoted(std::string& out, std::string_view value) {
  out += '"';
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t end = verbatimEnd(value, i);
    out.append(value.data() + i, end - i);
    i = end;
    if (i == value.size()) break;
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: AppendHex(out, "\\x", c, 2); break;  // the other controls and DEL
      }
      continue;
    }
    const Decoded d = decode(value, i);
    if (d.length == 0) {
      AppendHex(out, "\\x", c, 2);  // this byte alone; the next one may start a sequence
      ++i;
      continue;
    }
    if (isPrintable(d.codePoint)) {
      out.append(value.substr(i, d.length));
    } else if (d.codePoint <= 0xFFFF) {
      AppendHex(out, "\\u", static_cast<std::uint32_t>(d.codePoint), 4);
    } else {
      AppendHex(out, "\\U", static_cast<std::uint32_t>(d.codePoint), 8);
    }
    i += d.length;
  }
  out += '"';
}

bool Verbatim(std::string_view value) { return verbatimEnd(value, 0) == value.size(); }

std::string Quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  AppendQuoted(out, value);
  return out;
}

std::size_t CountCodePoints(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = decode(text, i).length;
    i += length == 0 ? 1 : length;
  }
  return count;
}

std::string SystemErrorText(int errnum) {
  const char* description = strerrordesc_np(errnum);
  if (description == nullptr) return "errno " + std::to_string(errnum);
  return LowerFirst(description);
}

std::string LowerFirst(std::string message) {
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z') {
    message[0] = static_cast<char>(message[0] - 'A' + 'a');
  }
  return message;
}

namespace {

std::string withPort(std::string host, std::uint16_t port) {
  host += ':';
  char digits[8];
  host.append(digits, std::to_chars(digits, digits + sizeof digits, port).ptr);
  return host;
}

}  // namespace

std::string EndpointText(std::optional<in_addr> host, std::uint16_t port) {
  char ip[INET_ADDRSTRLEN] = {};
  if (host) inet_ntop(AF_INET, &*host, ip, sizeof ip);
  return withPort(ip, port);
}

std::string EndpointText(const sockaddr& address) {
  if (address.sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    char ip[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &in6.sin6_addr, ip, sizeof ip);
    return withPort(std::string("[") + ip + "]", ntohs(in6.sin6_port));
  }
  const auto& in = reinterpret_cast<const sockaddr_in&>(address);
  return EndpointText(in.sin_addr, ntohs(in.sin_port));
}

}  // namespace morvane::text
