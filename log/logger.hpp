#pragma once

// The logger behind the process-wide log functions: one lock that covers rendering and
// writing, one line buffer under it, and the line form, fixed at the first line.
// Thread-safe. Tests make their own instances on descriptors of their choice.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "log/log.hpp"

namespace morvane::log::detail {

enum class LineForm : std::uint8_t { Undecided, Plain, Terminal };

// When the logger started: the monotonic clock counts the terminal form's seconds.
struct Instant {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point monotonic;

  static Instant Now() { return {clock::WallNow(), std::chrono::steady_clock::now()}; }
};

class Logger {
 public:
  using WriteFunction = ssize_t (*)(int fd, const void* data, std::size_t size);

  // Writes to `fd` through `write` (the system call unless a test watches the calls);
  // the seconds counter of the terminal form counts from `start`.
  explicit Logger(int fd, WriteFunction write = &::write, Instant start = Instant::Now());
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Everything after the level test: takes the time, renders under the lock and writes
  // the line with one write, continued after partial writes. A failed write is
  // reported on the same descriptor and the call returns. A fatal entry ends the
  // process with status 1 while the lock is still held, so that no other line can
  // follow it. `verbatim`: the message is known to need no escaping (Format).
  void Log(Level level, std::string_view message, std::span<const Field> fields, bool verbatim = false);
  // Log for a formatted call without fields: the message is `format` filled with
  // `args` (Format).
  void Logf(Level level, std::string_view format, std::span<const std::string_view> args);

  // The line form: Undecided until the first line has been rendered.
  LineForm Form();

  // Lines whose write failed since the logger was made.
  std::uint64_t WriteFailures() const { return failures.load(std::memory_order_relaxed); }

 private:
  // The plain form's time text for `wall`; called under the lock.
  std::string_view timeTextFor(std::chrono::system_clock::time_point wall);
  // 0 once every byte is out, else the errno of the failed write.
  int writeAll(std::string_view bytes);
  void reportFailure(int error);

  const int fd;
  const WriteFunction writer;
  const Instant start;
  std::mutex mutex;
  std::atomic<std::uint64_t> failures{0};
  // Everything below is guarded by mutex.
  LineForm form = LineForm::Undecided;
  // The line being written; its room is kept for the next one unless it grew large.
  std::string line;
  // The time text of the plain form for the second of the latest line: most lines
  // share their second with the one before.
  std::time_t timeSecond = 0;
  std::string timeText;
};

// The process-wide logger on descriptor 2, created during static initialisation so
// that its start instant is the start of the process. Never destroyed, so that
// threads still logging while the process exits find it intact.
Logger& ProcessLogger();

}  // namespace morvane::log::detail
