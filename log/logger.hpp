#pragma once

// The logger behind the process-wide log functions, and the rendering of its lines:
// one lock that covers rendering and writing, one line buffer under it, and the line
// form, fixed at the first line. Tests make their own instances on descriptors of
// their choice and call the renderers directly.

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

// Appends `value` bare when it is empty or made only of A-Z a-z 0-9 - . _ / @ ^ +,
// else quoted (text::AppendQuoted).
void AppendValue(std::string& out, std::string_view value);

// Appends the RFC 3339 text of `seconds` in the process's local time zone, with whole
// seconds and "Z" or "+hh:mm"/"-hh:mm" for the zone: "2024-03-05T14:07:09+01:00".
void AppendTimeText(std::string& out, std::time_t seconds);

// Appends the key=value line: time (`timeText`, from AppendTimeText), level, msg (left
// out when empty), then the fields in ascending byte order of their keys, and a line
// feed. `verbatim`: the message needs no escaping (Format says so), so it is quoted
// without being scanned for bytes to escape.
void RenderPlain(std::string& out, Level level, std::string_view timeText, std::string_view message,
                 std::span<const KeyValue> fields, bool verbatim = false);

// Appends the coloured line: level text, "[seconds since start]", the message padded
// to 44 code points, then the fields in ascending byte order of their keys, and a
// line feed.
void RenderTerminal(std::string& out, Level level, std::int64_t elapsedSeconds, std::string_view message,
                    std::span<const KeyValue> fields);

// Replaces `out` with `format` whose "%s", "%v" and "%+v" are filled with the
// arguments in order; "%%" is a percent sign. A placeholder without an argument is
// written as "%!s(MISSING)" (with its own verb); other text is copied unchanged.
// True when the text needs no escaping (text::Verbatim): "%+v" arguments are taken
// to need none, everything else is looked at.
bool Format(std::string& out, std::string_view format, std::span<const std::string_view> args);

// "YYYY/MM/DD HH:MM:SS " for `t` in the local time zone: the diagnostic lines' prefix.
std::string DiagnosticPrefix(std::time_t t);

enum class LineForm : std::uint8_t { Undecided, Plain, Terminal };

// When the logger started: the monotonic clock counts the terminal form's seconds.
struct Instant {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point monotonic;

  static Instant Now() { return {clock::WallNow(), std::chrono::steady_clock::now()}; }
};

// Thread-safe.
class Logger {
 public:
  using WriteFunction = ssize_t (*)(int fd, const void* data, std::size_t size);

  // Writes to `fd` through `write` (the system call unless a test watches the calls);
  // the seconds counter of the terminal form counts from `start`.
  explicit Logger(int fd, WriteFunction write = &::write, Instant start = Instant::Now())
      : fd(fd), writer(write), start(start) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Everything after the level test: takes the time, renders under the lock and writes
  // the line with one write, continued after partial writes. A failed write is
  // reported on the same descriptor and the call returns. A fatal entry ends the
  // process with status 1 while the lock is still held, so that no other line can
  // follow it. `verbatim`: the message is known to need no escaping (Format).
  void Log(Level level, std::string_view message, std::span<const KeyValue> fields, bool verbatim = false);
  // Log for a formatted call without fields: the message is `format` filled with
  // `args` (Format).
  void Logf(Level level, std::string_view format, std::span<const std::string_view> args);

  // The line form: Undecided until the first line has been rendered.
  LineForm Form() {
    std::lock_guard lock(mutex);
    return form;
  }

  // Lines whose write failed since the logger was made.
  std::uint64_t WriteFailures() const { return failures.load(std::memory_order_relaxed); }

 private:
  // 0 once every byte is out, else the errno of the failed write.
  int writeAll(std::string_view bytes);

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

}  // namespace morvane::log::detail
