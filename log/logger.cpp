#include "log/logger.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/text.hpp"
#include "log/render.hpp"

namespace morvane::log::detail {
namespace {

// A line buffer grown past this for one long line is let go after it.
constexpr std::size_t kKeptLine = 64 << 10;

bool isTerminal(int fd) {
  termios attributes{};
  return ioctl(fd, TCGETS, &attributes) == 0;
}

std::int64_t elapsedSeconds(const Instant& start, std::chrono::steady_clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start.monotonic);
  return elapsed.count() < 0 ? 0 : elapsed.count();
}

}  // namespace

Logger::Logger(int descriptor, WriteFunction write, Instant started)
    : fd(descriptor), writer(write), start(started) {}

void Logger::Log(Level level, std::string_view message, std::span<const Field> fields, bool verbatim) {
  const auto wall = clock::WallNow();
  std::lock_guard lock(mutex);
  if (form == LineForm::Undecided) form = isTerminal(fd) ? LineForm::Terminal : LineForm::Plain;
  line.clear();
  if (form == LineForm::Terminal) {
    RenderTerminal(line, level, elapsedSeconds(start, std::chrono::steady_clock::now()), message, fields);
  } else {
    RenderPlain(line, level, timeTextFor(wall), message, fields, verbatim);
  }
  if (const int error = writeAll(line); error != 0) reportFailure(error);
  if (level == Level::Fatal) _exit(1);
  if (line.capacity() > kKeptLine) std::string().swap(line);
}

void Logger::Logf(Level level, std::string_view format, std::span<const std::string_view> args) {
  std::string message;
  const bool verbatim = Format(message, format, args);
  Log(level, message, {}, verbatim);
}

std::string_view Logger::timeTextFor(std::chrono::system_clock::time_point wall) {
  const std::time_t second = clock::WallSeconds(wall);
  if (timeText.empty() || second != timeSecond) {
    // The zone is read once, at the first local-time conversion of the process, so
    // the text of a second never changes.
    timeText.clear();
    AppendTimeText(timeText, second);
    timeSecond = second;
  }
  return timeText;
}

LineForm Logger::Form() {
  std::lock_guard lock(mutex);
  return form;
}

int Logger::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = writer(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A descriptor that takes nothing would keep this loop busy for ever.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void Logger::reportFailure(int error) {
  failures.fetch_add(1, std::memory_order_relaxed);
  line.clear();
  line += "Failed to write to log, write /dev/stderr: ";
  line += text::SystemErrorText(error);
  line += '\n';
  // Nothing more can be done if the report fails too.
  (void)writeAll(line);
}

}  // namespace morvane::log::detail
