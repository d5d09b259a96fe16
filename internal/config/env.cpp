#include "internal/config/env.hpp"

#include <unistd.h>
#include <utf8proc.h>

#include <limits>
#include <type_traits>
#include <utility>

namespace morvane::config {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Letters, marks, numbers, punctuation and symbols, plus the ASCII space.
bool isPrintable(std::int32_t codePoint) {
  if (codePoint == ' ') return true;
  const utf8proc_category_t category = utf8proc_category(codePoint);
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

// Appends `\` `kind` and `width` lower-case hex digits of `value`.
void appendHexEscape(std::string& out, char kind, std::uint32_t value, int width) {
  out += '\\';
  out += kind;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

void appendAsciiEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (isPrintable(c)) {
    out += static_cast<char>(c);
  } else {
    appendHexEscape(out, 'x', c, 2);
  }
}

Error parseIntError(std::string_view text, std::string_view reason) {
  std::string message(kParseIntLabel);
  message += ": parsing ";
  message += QuoteText(text);
  message += ": ";
  message += reason;
  return Error(std::move(message));
}

// Value of one digit character in any base up to 36, or 36 for a non-digit.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A') + 10;
  return 36;
}

// The type name a field's type has in conversion errors.
constexpr std::string_view kIntTypeName = "int";

}  // namespace

std::optional<std::string_view> LookupEnv(std::string_view name) {
  // Walk the block ourselves so that the rule (exact name, first entry wins) is ours
  // and not whatever the C library's lookup happens to do.
  if (environ == nullptr) return std::nullopt;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos && text.substr(0, equals) == name) {
      return text.substr(equals + 1);
    }
  }
  return std::nullopt;
}

std::expected<std::int64_t, Error> ParseInt(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }

  unsigned base = 10;
  bool afterPrefix = false;  // an underscore may follow a base prefix
  if (!rest.empty() && rest.front() == '0') {
    base = 8;  // a leading 0 without a prefix letter: octal, the 0 being a digit
    if (rest.size() >= 3) {  // a prefix counts only with something after it
      switch (rest[1]) {
        case 'b': case 'B': base = 2; afterPrefix = true; break;
        case 'o': case 'O': base = 8; afterPrefix = true; break;
        case 'x': case 'X': base = 16; afterPrefix = true; break;
        default: break;
      }
      if (afterPrefix) rest.remove_prefix(2);
    }
  }
  if (rest.empty()) return std::unexpected(parseIntError(text, "invalid syntax"));

  // Scan the whole text before judging the range: a syntax fault anywhere wins.
  std::uint64_t magnitude = 0;
  bool overflow = false;
  bool previousWasDigit = false;
  for (char c : rest) {
    if (c == '_') {
      if (!previousWasDigit && !afterPrefix) {
        return std::unexpected(parseIntError(text, "invalid syntax"));
      }
      afterPrefix = false;
      previousWasDigit = false;
      continue;
    }
    const unsigned digit = digitValue(c);
    if (digit >= base) return std::unexpected(parseIntError(text, "invalid syntax"));
    afterPrefix = false;
    previousWasDigit = true;
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
      overflow = true;
    } else {
      magnitude = magnitude * base + digit;
    }
  }
  if (!previousWasDigit) return std::unexpected(parseIntError(text, "invalid syntax"));

  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (overflow || magnitude > limit) return std::unexpected(parseIntError(text, "value out of range"));
  // Modular conversion: 2^63 with a minus sign lands exactly on the lowest value.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::string QuoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      appendAsciiEscaped(out, c);
      ++i;
      continue;
    }
    utf8proc_int32_t codePoint = -1;
    const utf8proc_ssize_t length =
        utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &codePoint);
    if (length <= 0) {
      // Not valid UTF-8 here: escape this one byte and try again at the next.
      appendHexEscape(out, 'x', c, 2);
      ++i;
      continue;
    }
    const auto n = static_cast<std::size_t>(length);
    if (isPrintable(codePoint)) {
      out.append(text.substr(i, n));
    } else if (codePoint < 0x10000) {
      appendHexEscape(out, 'u', static_cast<std::uint32_t>(codePoint), 4);
    } else {
      appendHexEscape(out, 'U', static_cast<std::uint32_t>(codePoint), 8);
    }
    i += n;
  }
  out += '"';
  return out;
}

std::expected<void, Error> ReadSettings(std::span<const Setting> table, Config& config) {
  for (const Setting& setting : table) {
    std::string_view text;
    if (auto value = LookupEnv(setting.variable)) {
      text = *value;
    } else if (setting.fallback) {
      text = *setting.fallback;
    } else if (setting.required) {
      std::string message = "required key ";
      message += setting.variable;
      message += " missing value";
      return std::unexpected(Error(std::move(message)));
    } else {
      continue;
    }

    if (auto* field = std::get_if<std::string Config::*>(&setting.target)) {
      config.**field = std::string(text);
      continue;
    }
    auto* field = std::get_if<std::int64_t Config::*>(&setting.target);
    auto number = ParseInt(text);
    if (!number) {
      std::string message(kReaderLabel);
      message += ": assigning ";
      message += setting.variable;
      message += " to ";
      message += setting.field;
      message += ": converting '";
      message += text;
      message += "' to type ";
      message += kIntTypeName;
      message += ". details: ";
      message += number.error().Text();
      return std::unexpected(Error(std::move(message), std::move(number.error())));
    }
    config.**field = *number;
  }
  return {};
}

}  // namespace morvane::config
