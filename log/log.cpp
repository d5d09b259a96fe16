#include "log/log.hpp"

#include <unistd.h>

#include <cstring>

#include "log/logger.hpp"

namespace morvane::log {

namespace detail {

Logger& ProcessLogger() {
  // Deliberately leaked: see the declaration.
  static Logger* const logger = new Logger(STDERR_FILENO);
  return *logger;
}

namespace {

// Creates the logger before main runs, which takes its start instant.
[[maybe_unused]] Logger& gCreatedAtStart = ProcessLogger();

}  // namespace

void Format(std::string& out, std::string_view format, std::span<const std::string_view> args) {
  out.clear();
  AppendFormat(out, format, args);
}

void AppendFormat(std::string& out, std::string_view format, std::span<const std::string_view> args) {
  // The text is at most the format, every argument and a "%!v(MISSING)" for each
  // placeholder left without one; it is written in one go, with a single size check.
  std::size_t bound = format.size() * 6;
  for (std::string_view a : args) bound += a.size();
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + bound, [&](char* buf, std::size_t) {
    char* o = buf + at;
    auto put = [&o](std::string_view s) {
      // Most pieces are a few bytes long: those are copied as two overlapping words,
      // inline, rather than by a call.
      const std::size_t n = s.size();
      const char* from = s.data();
      if (n > 16) {
        std::memcpy(o, from, n);
      } else if (n >= 8) {
        std::memcpy(o, from, 8);
        std::memcpy(o + n - 8, from + n - 8, 8);
      } else if (n >= 4) {
        std::memcpy(o, from, 4);
        std::memcpy(o + n - 4, from + n - 4, 4);
      } else {
        for (std::size_t k = 0; k < n; ++k) o[k] = from[k];
      }
      o += n;
    };
    std::size_t next = 0;
    std::size_t i = 0;
    while (i < format.size()) {
      const std::size_t percent = format.find('%', i);
      if (percent == std::string_view::npos || percent + 1 == format.size()) {
        put(format.substr(i));
        break;
      }
      put(format.substr(i, percent - i));
      const std::string_view rest = format.substr(percent + 1);
      std::string_view verb;
      if (rest.starts_with("+v")) {
        verb = rest.substr(0, 2);
      } else if (rest[0] == 's' || rest[0] == 'v') {
        verb = rest.substr(0, 1);
      } else if (rest[0] == '%') {
        *o++ = '%';
        i = percent + 2;
        continue;
      } else {
        *o++ = '%';
        i = percent + 1;
        continue;
      }
      if (next < args.size()) {
        put(args[next++]);
      } else {
        put("%!");
        *o++ = verb.back();
        put("(MISSING)");
      }
      i = percent + 1 + verb.size();
    }
    return static_cast<std::size_t>(o - buf);
  });
}

std::string& ScratchMessage() {
  thread_local std::string scratch;
  return scratch;
}

void ReleaseLargeScratch() {
  constexpr std::size_t kKept = 64 << 10;
  std::string& scratch = ScratchMessage();
  if (scratch.capacity() > kKept) std::string().swap(scratch);
}

}  // namespace detail

void Write(Level level, std::string_view message, std::span<const Field> fields) {
  if (!Enabled(level)) return;
  detail::ProcessLogger().Log(level, message, fields);
}

void detail::WriteFormatted(Level level, std::string_view format, std::span<const std::string_view> args) {
  if (!Enabled(level)) return;
  ProcessLogger().Logf(level, format, args);
}

std::uint64_t WriteFailures() { return detail::ProcessLogger().WriteFailures(); }

void WriteFatal(std::string_view message) {
  Write(Level::Fatal, message);
  _exit(1);  // not reached: a fatal entry ends the process once written
}

}  // namespace morvane::log
