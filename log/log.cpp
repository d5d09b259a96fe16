#include "log/log.hpp"

#include <unistd.h>

#include "log/logger.hpp"
#include "log/render.hpp"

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
}  // namespace detail

void Write(Level level, std::string_view message, std::span<const Field> fields) {
  if (!Enabled(level)) return;
  detail::ProcessLogger().Log(level, message, fields);
}

void Printv(Level level, std::string_view format, std::span<const std::string_view> args) {
  if (!Enabled(level)) return;
  detail::ProcessLogger().Logf(level, format, args);
}

std::uint64_t WriteFailures() { return detail::ProcessLogger().WriteFailures(); }

void WriteFatal(std::string_view message) {
  Write(Level::Fatal, message);
  _exit(1);  // not reached: a fatal entry ends the process once written
}

void WriteFatalf(std::string_view format, std::span<const std::string_view> args) {
  Printv(Level::Fatal, format, args);
  _exit(1);  // not reached, as above
}

}  // namespace morvane::log
