#include "log/logger.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "internal/text/text.hpp"
#include "log/render.hpp"

namespace morvane::log::detail {
namespace {

constexpr std::size_t kPooledBuffers = 16;
constexpr std::size_t kInitialCapacity = 512;
constexpr std::size_t kLargestPooledCapacity = 64 * 1024;

bool isTerminal(int fd) {
  termios attributes{};
  return ioctl(fd, TCGETS, &attributes) == 0;
}

std::int64_t elapsedSeconds(const Instant& start, const Instant& now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now.monotonic - start.monotonic);
  return elapsed.count() < 0 ? 0 : elapsed.count();
}

}  // namespace

BufferPool::BufferPool() { freeBuffers.reserve(kPooledBuffers); }

// Each thread keeps the buffer of its latest line for its next one, out of the
// shared list's lock: a thread that logs often never takes that lock.
thread_local std::string tKeptBuffer;

std::string BufferPool::Take() {
  if (tKeptBuffer.capacity() >= kInitialCapacity) return std::exchange(tKeptBuffer, std::string());
  {
    std::lock_guard lock(mutex);
    if (!freeBuffers.empty()) {
      std::string buffer = std::move(freeBuffers.back());
      freeBuffers.pop_back();
      return buffer;
    }
  }
  std::string buffer;
  buffer.reserve(kInitialCapacity);
  return buffer;
}

void BufferPool::Give(std::string&& buffer) {
  if (buffer.capacity() > kLargestPooledCapacity) return;
  buffer.clear();
  if (tKeptBuffer.capacity() < kInitialCapacity) {
    tKeptBuffer = std::move(buffer);
    return;
  }
  std::lock_guard lock(mutex);
  if (freeBuffers.size() < kPooledBuffers) freeBuffers.push_back(std::move(buffer));
}

Logger::Logger(int descriptor, WriteFunction write, Instant started)
    : fd(descriptor), writer(write), start(started) {}

void Logger::Log(Level level, std::string_view message, std::span<const Field> fields) {
  const Instant now = Instant::Now();
  std::string buffer = pool.Take();
  {
    std::lock_guard lock(mutex);
    LineForm lineForm = form.load(std::memory_order_relaxed);
    if (lineForm == LineForm::Undecided) {
      lineForm = isTerminal(fd) ? LineForm::Terminal : LineForm::Plain;
      form.store(lineForm, std::memory_order_relaxed);
    }
    if (lineForm == LineForm::Terminal) {
      RenderTerminal(buffer, level, elapsedSeconds(start, now), message, fields);
    } else {
      RenderPlain(buffer, level, timeTextFor(now.wall), message, fields);
    }
    finishLine(level, buffer);
  }
  pool.Give(std::move(buffer));
}

void Logger::Logf(Level level, std::string_view format, std::span<const std::string_view> args) {
  // The terminal form pads the message, so it has it made first; so does the first
  // line, which decides the form.
  if (form.load(std::memory_order_relaxed) != LineForm::Plain) {
    std::string& message = ScratchMessage();
    Format(message, format, args);
    Log(level, message, {});
    ReleaseLargeScratch();
    return;
  }
  // The plain form has no use for the monotonic clock.
  const auto wall = clock::WallNow();
  std::string buffer = pool.Take();
  {
    std::lock_guard lock(mutex);
    RenderPlainFormatted(buffer, level, timeTextFor(wall), format, args);
    finishLine(level, buffer);
  }
  pool.Give(std::move(buffer));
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

void Logger::finishLine(Level level, std::string& buffer) {
  if (const int error = writeAll(buffer); error != 0) reportFailure(error, buffer);
  if (level == Level::Fatal) _exit(1);
}

LineForm Logger::Form() {
  std::lock_guard lock(mutex);
  return form.load(std::memory_order_relaxed);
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

void Logger::reportFailure(int error, std::string& buffer) {
  failures.fetch_add(1, std::memory_order_relaxed);
  buffer.clear();
  buffer += "Failed to write to log, write /dev/stderr: ";
  buffer += text::SystemErrorText(error);
  buffer += '\n';
  // Nothing more can be done if the report fails too.
  (void)writeAll(buffer);
}

}  // namespace morvane::log::detail
