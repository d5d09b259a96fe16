#pragma once

// The process-wide logger: every entry is one line on standard error, written whole
// in one write under the logger's lock. The threshold is info and never changes,
// so debug and trace calls cost only the level test. All functions are thread-safe.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/errors/error.hpp"

namespace morvane::log {

enum class Level : std::uint8_t {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warning = 3,
  Info = 4,
  Debug = 5,
  Trace = 6,
};

inline constexpr Level kThreshold = Level::Info;

// The level test that comes before any other work.
constexpr bool Enabled(Level level) { return level <= kThreshold; }

struct Field {
  std::string_view key;
  std::string_view value;
};

// Renders and writes one entry. Callers normally go through the wrappers below,
// which test the level first.
void Write(Level level, std::string_view message, std::span<const Field> fields = {});

// Like Write at fatal level, then ends the process at once with status 1.
[[noreturn]] void WriteFatal(std::string_view message);

namespace detail {

inline std::string_view ArgText(std::string_view s) { return s; }
inline std::string_view ArgText(const std::string& s) { return s; }
inline std::string_view ArgText(const char* s) { return s; }
inline std::string_view ArgText(const Error& e) { return e.Text(); }

// Fills "%s", "%v" and "%+v" with the arguments in order; "%%" is a percent sign.
void Format(std::string& out, std::string_view format, std::span<const std::string_view> args);

// A per-thread scratch string for formatted messages, reused to avoid allocation.
std::string& ScratchMessage();

}  // namespace detail

// Plain call: the text is the message.
inline void Print(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  Write(level, message);
}

// Formatted call in the manner of printf. Placeholders: "%s" (a text), "%v" (an
// error's text) and "%+v" (a record's text form, passed already formatted).
template <typename... Args>
void Printf(Level level, std::string_view format, const Args&... args) {
  if (!Enabled(level)) return;
  const std::string_view texts[] = {std::string_view(), detail::ArgText(args)...};
  std::string& message = detail::ScratchMessage();
  detail::Format(message, format, std::span<const std::string_view>(texts + 1, sizeof...(Args)));
  Write(level, message);
}

// Call with an error: the error is attached as the field "error".
inline void WithError(Level level, std::string_view message, const Error& error) {
  if (!Enabled(level)) return;
  const Field fields[] = {{"error", error.Text()}};
  Write(level, message, fields);
}

// Fatal call: a formatted call at fatal level, then exit status 1 without clean-up.
template <typename... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  const std::string_view texts[] = {std::string_view(), detail::ArgText(args)...};
  std::string message;
  detail::Format(message, format, std::span<const std::string_view>(texts + 1, sizeof...(Args)));
  WriteFatal(message);
}

}  // namespace morvane::log
