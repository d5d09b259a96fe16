#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/config/config.hpp"
#include "base/error.hpp"

// The generic environment reader behind NewConfig, and the pieces it is made of.
// Everything here works only on its arguments and the process environment; reading
// the environment while another thread changes it is not safe.
namespace morvane::config {

// One row of a settings table: which field of Config a variable fills.
struct Setting {
  std::string_view field;                    // field name, used in error texts
  std::string_view variable;                 // exact environment variable name
  std::optional<std::string_view> fallback;  // default text; without one an unset variable leaves the field
  // An optional integer field is set only when the variable or a default gives it a value.
  // A duration field takes the duration rule and must lie in (0, 24h].
  std::variant<std::string Config::*, std::int64_t Config::*, std::optional<std::int64_t> Config::*,
               std::chrono::nanoseconds Config::*>
      target;
};

// The value of the first environment entry whose name is exactly `name`, or nothing.
// An entry present with an empty value gives the empty text.
std::optional<std::string_view> LookupEnv(std::string_view name);

// Reads the table's settings in order into `config`. Stops at the first failure.
std::expected<void, Error> ReadSettings(std::span<const Setting> table, Config& config);

// The integer rule for 64-bit settings: optional sign, 0b/0o/0x prefix or a
// leading 0 for octal, underscores between digits. Errors read
// `parse int: parsing "TEXT": invalid syntax` or `... value out of range`, TEXT
// quoted by text::Quote.
std::expected<std::int64_t, Error> ParseInt(std::string_view text);

// The duration rule: Go's duration syntax, an optional sign and then one or more
// decimal numbers (a fraction allowed) each with its unit, "ns", "us" ("µs", "μs"),
// "ms", "s", "m" or "h": "5s", "500ms", "1m30s", "1.5h"; a lone "0" is zero. Errors
// read `parse duration: parsing "TEXT": invalid syntax` or `... value out of range`.
std::expected<std::chrono::nanoseconds, Error> ParseDuration(std::string_view text);

}  // namespace morvane::config
