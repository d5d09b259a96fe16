#pragma once

// The process-wide logger: every entry is one line on standard error, written whole
// in one write under the logger's lock. The threshold is info and never changes,
// so debug and trace calls cost only the level test. All functions are thread-safe.
//
// On a terminal the lines are coloured ("INFO[0042] message  key=value"); anywhere
// else they are key=value lines with an RFC 3339 local time. The choice is made once,
// at the first line, and kept for the life of the process.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvane::log {

// Most severe first.
enum class Level : std::uint8_t {
  Fatal,
  Error,
  Warning,
  Info,
  Debug,
  Trace,
};

inline constexpr Level kThreshold = Level::Info;

// The level test that comes before any other work.
constexpr bool Enabled(Level level) { return level <= kThreshold; }

// One key/value pair attached to an entry. Only "error" is used by the service; the
// keys "time", "level" and "msg" are written as "fields.time" and so on.
struct KeyValue {
  std::string_view key;
  std::string_view value;
};

// Renders and writes one entry, and returns once the line is written (or its write
// has failed and been reported). Entries below the threshold are dropped first. A
// fatal entry ends the process with status 1 after its line. Callers normally go
// through the wrappers below.
void Write(Level level, std::string_view message, std::span<const KeyValue> fields = {});

// Write for a formatted call: the message is `format` whose "%s", "%v" and "%+v" are
// filled with `args` in order ("%%" is a percent sign; a placeholder without an
// argument is written as "%!s(MISSING)", with its own verb). A "%+v" argument is a
// record's text form, printable ASCII without '"' or backslash by construction: it is
// written as it is, without being looked at for quoting.
void Printv(Level level, std::string_view format, std::span<const std::string_view> args);

// Lines of the process-wide logger whose write failed since the start.
std::uint64_t WriteFailures();

// A diagnostic line of the HTTP server about itself, beside the levelled log: the
// local "YYYY/MM/DD HH:MM:SS ", `text` and a newline, in one write to descriptor 2.
void WriteDiagnostic(std::string_view text);

namespace detail {
inline std::string_view ArgText(std::string_view s) { return s; }
inline std::string_view ArgText(const Error& e) { return e.Text(); }
}  // namespace detail

// Plain call: the text is the message.
inline void Print(Level level, std::string_view message) { Write(level, message); }

// Formatted call in the manner of printf. Placeholders: "%s" (a text), "%v" (an
// error's text) and "%+v" (a record's text form, passed already formatted).
template <typename... Args>
void Printf(Level level, std::string_view format, const Args&... args) {
  if (!Enabled(level)) return;
  const std::string_view texts[] = {std::string_view(), detail::ArgText(args)...};
  Printv(level, format, std::span<const std::string_view>(texts + 1, sizeof...(Args)));
}

// Call with an error: the error is attached as the field "error".
inline void WithError(Level level, std::string_view message, const Error& error) {
  if (!Enabled(level)) return;
  const KeyValue fields[] = {{"error", error.Text()}};
  Write(level, message, fields);
}

// Fatal call: a formatted call at fatal level, then exit status 1 without clean-up
// (the logger ends the process once the line is written; _Exit is never reached).
template <typename... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  Printf(Level::Fatal, format, args...);
  std::_Exit(1);
}

}  // namespace morvane::log
