#pragma once

// The logger behind the process-wide log functions and the rendering of its lines, for
// the tests, which make loggers on descriptors of their own and call the renderers.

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

#include "log/log.hpp"

namespace morvane::log::detail {

// Bare when made only of A-Z a-z 0-9 - . _ / @ ^ +, else quoted (text::AppendQuoted).
void AppendValue(std::string& out, std::string_view value);

// In the local time zone: "2024-03-05T14:07:09+01:00", "2024-03-05T13:07:09Z".
void AppendTimeText(std::string& out, std::time_t seconds);

// Time, level, msg (left out when empty), then the fields in ascending byte order of
// their keys. `verbatim`: the message needs no escaping (Format), so it is not scanned.
void RenderPlain(std::string& out, Level level, std::string_view timeText, std::string_view message,
                 std::span<const KeyValue> fields, bool verbatim = false);

// Level, "[seconds since start]", the message padded to 44 code points, the fields.
void RenderTerminal(std::string& out, Level level, std::int64_t elapsedSeconds, std::string_view message,
                    std::span<const KeyValue> fields);

// Replaces `out` with `format` filled in as Printv does. True when the text needs no
// escaping (text::Verbatim): "%+v" arguments are taken to need none.
bool Format(std::string& out, std::string_view format, std::span<const std::string_view> args);

// "YYYY/MM/DD HH:MM:SS " in the local time zone.
std::string DiagnosticPrefix(std::time_t t);

enum class LineForm : std::uint8_t { Undecided, Plain, Terminal };

// Thread-safe; neither copied nor moved (its lock).
class Logger {
 public:
  using WriteFunction = ssize_t (*)(int fd, const void* data, std::size_t size);

  // `write`: the system call unless a test watches the calls. The terminal form's
  // seconds count from `start` on the monotonic clock.
  explicit Logger(int fd, WriteFunction write = &::write,
                  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now())
      : fd(fd), writer(write), start(start) {}

  // Everything after the level test. A failed write is reported on the same
  // descriptor. A fatal entry ends the process while the lock is still held, so that
  // no other line can follow it.
  void Log(Level level, std::string_view message, std::span<const KeyValue> fields, bool verbatim = false);
  void Logf(Level level, std::string_view format, std::span<const std::string_view> args);

  LineForm Form() {
    std::lock_guard lock(mutex);
    return form;
  }

  std::uint64_t WriteFailures() const { return failures.load(std::memory_order_relaxed); }

 private:
  // 0 once every byte is out, else the errno of the failed write.
  int writeAll(std::string_view bytes);

  const int fd;
  const WriteFunction writer;
  const std::chrono::steady_clock::time_point start;
  std::mutex mutex;
  std::atomic<std::uint64_t> failures{0};
  // Everything below is guarded by mutex.
  LineForm form = LineForm::Undecided;
  std::string line;  // its room is kept for the next line unless it grew large
  // Most lines share their second with the one before.
  std::time_t timeSecond = 0;
  std::string timeText;
};

}  // namespace morvane::log::detail
