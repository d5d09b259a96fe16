#include "log/logger.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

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

std::time_t wallSeconds(const Instant& now) {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(now.wall.time_since_epoch()).count());
}

Entry makeEntry(const Instant& time, Level level, std::string_view message,
                std::span<const Field> fields) {
  Entry entry{time, level, std::string(message), {}};
  entry.fields.reserve(fields.size());
  for (const Field& field : fields) {
    entry.fields.push_back({std::string(field.key), std::string(field.value)});
  }
  return entry;
}

}  // namespace

BufferPool::BufferPool() { free_.reserve(kPooledBuffers); }

// Each thread keeps the buffer of its latest line for its next one, out of the
// shared list's lock: a thread that logs often never takes that lock.
thread_local std::string tKeptBuffer;

std::string BufferPool::Take() {
  if (tKeptBuffer.capacity() >= kInitialCapacity) return std::exchange(tKeptBuffer, std::string());
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      std::string buffer = std::move(free_.back());
      free_.pop_back();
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
  std::lock_guard lock(mutex_);
  if (free_.size() < kPooledBuffers) free_.push_back(std::move(buffer));
}

Logger::Logger(int fd, WriteFunction write, Instant start) : fd_(fd), write_(write), start_(start) {}

void Logger::Log(Level level, std::string_view message, std::span<const Field> fields) {
  const Instant now = Instant::Now();
  std::string buffer = pool_.Take();
  {
    std::lock_guard lock(mutex_);
    if (form_ == LineForm::Undecided) form_ = isTerminal(fd_) ? LineForm::Terminal : LineForm::Plain;
    if (form_ == LineForm::Terminal) {
      RenderTerminal(buffer, level, elapsedSeconds(start_, now), message, fields);
    } else {
      const std::time_t second = wallSeconds(now);
      if (timeText_.empty() || second != timeSecond_) {
        // The zone is read once, at the first local-time conversion of the process, so
        // the text of a second never changes.
        timeText_.clear();
        AppendTimeText(timeText_, second);
        timeSecond_ = second;
      }
      RenderPlain(buffer, level, timeText_, message, fields);
    }
    if (const int error = writeAll(buffer); error != 0) reportFailure(error, buffer);
    if (level == Level::Fatal) _exit(1);
  }
  pool_.Give(std::move(buffer));
  if (level == Level::Panic) throw PanicError(makeEntry(now, level, message, fields));
}

LineForm Logger::Form() {
  std::lock_guard lock(mutex_);
  return form_;
}

int Logger::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write_(fd_, bytes.data(), bytes.size());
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
  buffer.clear();
  buffer += "Failed to write to log, write /dev/stderr: ";
  AppendErrorDescription(buffer, error);
  buffer += '\n';
  // Nothing more can be done if the report fails too.
  (void)writeAll(buffer);
}

void AppendErrorDescription(std::string& out, int error) {
  const char* description = strerrordesc_np(error);
  if (description == nullptr) {
    out += "errno ";
    out += std::to_string(error);
    return;
  }
  const std::size_t start = out.size();
  out += description;
  if (out.size() > start) {
    out[start] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[start])));
  }
}

}  // namespace morvane::log::detail
