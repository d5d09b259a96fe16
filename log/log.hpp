#pragma once

// The process-wide logger: each entry is one line on standard error, written whole in
// one write; coloured on a terminal, key=value lines with the local time elsewhere.
// The threshold is info and never changes, so debug and trace calls cost only the
// level test. All functions are thread-safe.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvane::log {

// Most severe first.
enum class Level : std::uint8_t { Fatal, Error, Warning, Info, Debug, Trace };

inline constexpr Level kThreshold = Level::Info;

constexpr bool Enabled(Level level) { return level <= kThreshold; }

// The keys "time", "level" and "msg" are written as "fields.time" and so on.
struct KeyValue {
  std::string_view key;
  std::string_view value;
};

// Returns once the line is written (or its failed write reported); a fatal entry ends
// the process with status 1 after its line.
void Write(Level level, std::string_view message, std::span<const KeyValue> fields = {});

// Write with the message `format` filled with `args` in order: "%s" a text, "%v" an
// error's text, "%+v" a record's text form, "%%" a percent sign; a placeholder without
// an argument is written as "%!s(MISSING)" (with its own verb). A record's text form
// needs no escaping by construction, so it is not looked at for quoting.
void Printv(Level level, std::string_view format, std::span<const std::string_view> args);

// Lines whose write failed since the start.
std::uint64_t WriteFailures();

// The HTTP server's line about itself, beside the levelled log: the local
// "YYYY/MM/DD HH:MM:SS ", `text` and a line feed, in one write to standard error.
void WriteDiagnostic(std::string_view text);

namespace detail {
inline std::string_view ArgText(std::string_view s) { return s; }
inline std::string_view ArgText(const Error& e) { return e.Text(); }
}  // namespace detail

inline void Print(Level level, std::string_view message) { Write(level, message); }

template <typename... Args>
void Printf(Level level, std::string_view format, const Args&... args) {
  if (!Enabled(level)) return;
  const std::array<std::string_view, sizeof...(Args)> texts{detail::ArgText(args)...};
  Printv(level, format, texts);
}

// The error goes in the field "error".
inline void WithError(Level level, std::string_view message, const Error& error) {
  if (!Enabled(level)) return;
  const KeyValue fields[] = {{"error", error.Text()}};
  Write(level, message, fields);
}

// The logger ends the process once the line is written; _Exit is never reached.
template <typename... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  Printf(Level::Fatal, format, args...);
  std::_Exit(1);
}

}  // namespace morvane::log
