#include "internal/config/env.hpp"

#include <unistd.h>

#include <limits>
#include <type_traits>
#include <utility>

#include "internal/text/text.hpp"

namespace morvane::config {

namespace {

// The operations named at the start of the reader's conversion errors and of the
// number parser's errors.
constexpr std::string_view kReaderLabel = "reading environment";
constexpr std::string_view kParseIntLabel = "parse int";

Error parseIntError(std::string_view value, std::string_view reason) {
  std::string message(kParseIntLabel);
  message += ": parsing ";
  message += text::Quote(value);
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

std::expected<void, Error> ReadSettings(std::span<const Setting> table, Config& config) {
  for (const Setting& setting : table) {
    std::string_view text;
    if (auto value = LookupEnv(setting.variable)) {
      text = *value;
    } else if (setting.fallback) {
      text = *setting.fallback;
    } else {
      continue;
    }

    if (auto* field = std::get_if<std::string Config::*>(&setting.target)) {
      config.**field = std::string(text);
      continue;
    }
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
    if (auto* field = std::get_if<std::int64_t Config::*>(&setting.target)) {
      config.**field = *number;
    } else {
      config.*std::get<std::optional<std::int64_t> Config::*>(setting.target) = *number;
    }
  }
  return {};
}

}  // namespace morvane::config
