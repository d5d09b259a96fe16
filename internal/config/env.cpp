#include "internal/config/env.hpp"

#include <unistd.h>

#include <limits>
#include <type_traits>
#include <utility>

#include "base/text.hpp"

namespace morvane::config {

namespace {

// The operations named at the start of the reader's conversion errors and of the
// number parser's errors.
constexpr std::string_view kReaderLabel = "reading environment";
constexpr std::string_view kParseIntLabel = "parse int";
constexpr std::string_view kParseDurationLabel = "parse duration";

Error parseError(std::string_view label, std::string_view value, std::string_view reason) {
  std::string message(label);
  message += ": parsing ";
  message += text::Quote(value);
  message += ": ";
  message += reason;
  return Error(std::move(message));
}

Error parseIntError(std::string_view value, std::string_view reason) {
  return parseError(kParseIntLabel, value, reason);
}

// Value of one digit character in any base up to 36, or 36 for a non-digit.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A') + 10;
  return 36;
}

// The type names a field's type has in conversion errors.
constexpr std::string_view kIntTypeName = "int";
constexpr std::string_view kDurationTypeName = "duration";

// The bounds of a duration setting: zero would make everything stale at once, and a
// day is already far beyond any use of one.
constexpr std::chrono::nanoseconds kMaxDurationSetting = std::chrono::hours(24);

// Nanoseconds per unit, for the units of the duration rule.
std::optional<std::uint64_t> unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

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

namespace {

// The reader's conversion error: which variable, into which field, from which text.
Error conversionError(const Setting& setting, std::string_view text, std::string_view typeName, Error cause) {
  std::string message(kReaderLabel);
  message += ": assigning ";
  message += setting.variable;
  message += " to ";
  message += setting.field;
  message += ": converting '";
  message += text;
  message += "' to type ";
  message += typeName;
  message += ". details: ";
  message += cause.Text();
  return Error(std::move(message), std::move(cause));
}

}  // namespace

std::expected<std::chrono::nanoseconds, Error> ParseDuration(std::string_view text) {
  const auto syntax = [text] { return std::unexpected(parseError(kParseDurationLabel, text, "invalid syntax")); };
  const auto range = [text] { return std::unexpected(parseError(kParseDurationLabel, text, "value out of range")); };
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") return std::chrono::nanoseconds(0);
  if (rest.empty()) return syntax();

  // Summed in unsigned 64 bits; anything past the signed range is out of range.
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  bool overflow = false;
  while (!rest.empty()) {
    std::uint64_t whole = 0;
    bool wholeOverflow = false;
    std::size_t i = 0;
    for (; i < rest.size() && isDigit(rest[i]); ++i) {
      const auto digit = static_cast<std::uint64_t>(rest[i] - '0');
      if (whole > (kLimit - digit) / 10) wholeOverflow = true;
      else whole = whole * 10 + digit;
    }
    const std::size_t wholeDigits = i;
    // The fraction: its first 18 digits are kept, enough for nanoseconds of any unit.
    std::uint64_t fraction = 0, scale = 1;
    std::size_t fractionDigits = 0;
    if (i < rest.size() && rest[i] == '.') {
      for (++i; i < rest.size() && isDigit(rest[i]); ++i, ++fractionDigits) {
        if (scale < 1'000'000'000'000'000'000ULL) {
          fraction = fraction * 10 + static_cast<std::uint64_t>(rest[i] - '0');
          scale *= 10;
        }
      }
    }
    if (wholeDigits == 0 && fractionDigits == 0) return syntax();
    std::size_t unitEnd = i;
    while (unitEnd < rest.size() && rest[unitEnd] != '.' && !isDigit(rest[unitEnd])) ++unitEnd;
    const auto unit = unitNanos(rest.substr(i, unitEnd - i));
    if (!unit) return syntax();
    rest.remove_prefix(unitEnd);
    if (overflow) continue;  // keep checking the syntax of the rest
    if (wholeOverflow || whole > kLimit / *unit) {
      overflow = true;
      continue;
    }
    // The fraction of a unit in floating point, as Go takes it: exact to the
    // nanosecond for any fraction that a setting would carry.
    const double part = static_cast<double>(fraction) * (static_cast<double>(*unit) / static_cast<double>(scale));
    const std::uint64_t value = whole * *unit + static_cast<std::uint64_t>(part);
    if (value > kLimit || total > kLimit - value) {
      overflow = true;
      continue;
    }
    total += value;
  }
  if (overflow) return range();
  const auto signedTotal = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(negative ? -signedTotal : signedTotal);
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
    if (auto* field = std::get_if<std::chrono::nanoseconds Config::*>(&setting.target)) {
      auto duration = ParseDuration(text);
      if (duration && (*duration <= std::chrono::nanoseconds(0) || *duration > kMaxDurationSetting)) {
        duration = std::unexpected(parseError(kParseDurationLabel, text, "out of range, must be more than 0 and at most 24h"));
      }
      if (!duration) return std::unexpected(conversionError(setting, text, kDurationTypeName, std::move(duration.error())));
      config.**field = *duration;
      continue;
    }
    auto number = ParseInt(text);
    if (!number) {
      return std::unexpected(conversionError(setting, text, kIntTypeName, std::move(number.error())));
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
