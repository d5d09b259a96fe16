#include "log/log.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "log/logger.hpp"

namespace morvane::log {
namespace detail {
namespace {

struct LevelInfo {
  std::string_view name;
  std::string_view terminalText;
  std::string_view colour;
};

// Indexed by Level.
constexpr std::array<LevelInfo, 6> kLevels{{
    {"fatal", "FATA", "31"},
    {"error", "ERRO", "31"},
    {"warning", "WARN", "33"},
    {"info", "INFO", "36"},
    {"debug", "DEBU", "37"},
    {"trace", "TRAC", "37"},
}};
static_assert(kLevels.size() == static_cast<std::size_t>(Level::Trace) + 1);

constexpr std::size_t kMessageWidth = 44;
// A line buffer grown past this for one long line is let go after it.
constexpr std::size_t kKeptLine = 64 << 10;

// The bytes a value may hold and still be written bare.
constexpr auto kSafe = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : std::string_view("-._/@^+")) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  return table;
}();

bool isBare(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return kSafe[static_cast<unsigned char>(c)]; });
}

void appendDigits(std::string& out, long long value, int width) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const char* first = digits;
  if (value < 0) out += *first++;
  for (auto pad = width - (end - first); pad > 0; --pad) out += '0';
  out.append(first, end);
}

// The key a field is written under: those that would collide with the fixed keys get
// "fields." in front.
std::string_view writtenKey(std::string_view key) {
  if (key == "time") return "fields.time";
  if (key == "level") return "fields.level";
  if (key == "msg") return "fields.msg";
  return key;
}

// Appends " key=value" for each field, the key in `colour` unless that is empty, in
// ascending byte order of the written keys. Fields are a map: of fields under the same
// key, the one given last wins. Each step looks for the next key among all fields,
// which costs nothing for the one or two a line carries and needs no room to sort in.
void appendFields(std::string& out, std::span<const KeyValue> fields, std::string_view colour) {
  std::optional<std::string_view> previous;
  for (;;) {
    const KeyValue* next = nullptr;
    std::string_view nextKey;
    for (const KeyValue& field : fields) {
      const std::string_view key = writtenKey(field.key);
      if ((!previous || key > *previous) && (next == nullptr || key <= nextKey)) {
        next = &field;
        nextKey = key;
      }
    }
    if (next == nullptr) return;
    out += ' ';
    if (colour.empty()) {
      out += nextKey;
      out += '=';
    } else {
      out += "\x1b[";
      out += colour;
      out += 'm';
      out += nextKey;
      out += "\x1b[0m=";
    }
    AppendValue(out, next->value);
    previous = nextKey;
  }
}

bool isTerminal(int fd) {
  termios attributes{};
  return ioctl(fd, TCGETS, &attributes) == 0;
}

}  // namespace

void AppendValue(std::string& out, std::string_view value) {
  if (isBare(value))
    out += value;
  else
    text::AppendQuoted(out, value);
}

void AppendTimeText(std::string& out, std::time_t seconds) {
  std::tm tm{};
  if (localtime_r(&seconds, &tm) == nullptr) {
    // Out of the range of the zone's rules: UTC still gives a true time.
    if (gmtime_r(&seconds, &tm) == nullptr) tm = std::tm{};
    tm.tm_gmtoff = 0;
  }
  char text[32];
  out.append(text, std::strftime(text, sizeof text, "%4Y-%m-%dT%H:%M:%S", &tm));
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  appendDigits(out, minutes / 60, 2);
  out += ':';
  appendDigits(out, minutes % 60, 2);
}

void RenderPlain(std::string& out, Level level, std::string_view timeText, std::string_view message,
                 std::span<const KeyValue> fields, bool verbatim) {
  // The time text always holds ':' and never needs escaping; level names are never
  // quoted.
  out += "time=\"";
  out += timeText;
  out += "\" level=";
  out += kLevels[static_cast<std::size_t>(level)].name;
  if (!message.empty()) {
    out += " msg=";
    if (!verbatim || isBare(message)) {
      AppendValue(out, message);
    } else {
      out += '"';
      out += message;
      out += '"';
    }
  }
  appendFields(out, fields, {});
  out += '\n';
}

void RenderTerminal(std::string& out, Level level, std::int64_t elapsedSeconds, std::string_view message,
                    std::span<const KeyValue> fields) {
  const LevelInfo& li = kLevels[static_cast<std::size_t>(level)];
  out += "\x1b[";
  out += li.colour;
  out += 'm';
  out += li.terminalText;
  out += "\x1b[0m[";
  appendDigits(out, elapsedSeconds, 4);
  out += "] ";
  if (message.ends_with('\n')) message.remove_suffix(1);
  out += message;
  for (std::size_t n = text::CountCodePoints(message); n < kMessageWidth; ++n) out += ' ';
  out += ' ';
  appendFields(out, fields, li.colour);
  out += '\n';
}

bool Format(std::string& out, std::string_view format, std::span<const std::string_view> args) {
  out.clear();
  std::size_t size = format.size();
  for (std::string_view a : args) size += a.size();
  out.reserve(size);
  // Looked at in stretches between the "%+v" arguments, which are not.
  bool verbatim = true;
  std::size_t unchecked = 0;
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos || percent + 1 == format.size()) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, percent - i);
    const std::string_view rest = format.substr(percent + 1);
    const std::size_t verb = rest.starts_with("+v") ? 2 : rest[0] == 's' || rest[0] == 'v' ? 1 : 0;
    i = percent + 1 + verb;
    if (verb == 0) {
      // "%%" is one percent sign; a percent sign before anything else stays as it is.
      out += '%';
      if (rest[0] == '%') ++i;
    } else if (next == args.size()) {
      out += "%!";
      out += rest[verb - 1];
      out += "(MISSING)";
    } else if (verb == 2) {
      verbatim = verbatim && text::Verbatim(std::string_view(out).substr(unchecked));
      out += args[next++];
      unchecked = out.size();
    } else {
      out += args[next++];
    }
  }
  return verbatim && text::Verbatim(std::string_view(out).substr(unchecked));
}

std::string DiagnosticPrefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &tm));
}

void Logger::Log(Level level, std::string_view message, std::span<const KeyValue> fields, bool verbatim) {
  const auto wall = clock::WallNow();
  std::lock_guard lock(mutex);
  if (form == LineForm::Undecided) form = isTerminal(fd) ? LineForm::Terminal : LineForm::Plain;
  line.clear();
  if (form == LineForm::Terminal) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    RenderTerminal(line, level, std::max<std::int64_t>(elapsed.count(), 0), message, fields);
  } else {
    // The zone is read once, at the first local-time conversion of the process, so
    // the text of a second never changes.
    if (const std::time_t second = clock::WallSeconds(wall); timeText.empty() || second != timeSecond) {
      timeText.clear();
      AppendTimeText(timeText, second);
      timeSecond = second;
    }
    RenderPlain(line, level, timeText, message, fields, verbatim);
  }
  if (const int error = writeAll(line); error != 0) {
    failures.fetch_add(1, std::memory_order_relaxed);
    line = "Failed to write to log, write /dev/stderr: ";
    line += text::SystemErrorText(error);
    line += '\n';
    (void)writeAll(line);  // nothing more can be done if the report fails too
  }
  if (level == Level::Fatal) _exit(1);
  if (line.capacity() > kKeptLine) std::string().swap(line);
}

void Logger::Logf(Level level, std::string_view format, std::span<const std::string_view> args) {
  std::string message;
  const bool verbatim = Format(message, format, args);
  Log(level, message, {}, verbatim);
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

namespace {

// The process-wide logger on descriptor 2, created during static initialisation so
// that its start instant is the start of the process. Never destroyed, so that
// threads still logging while the process exits find it intact.
Logger& processLogger() {
  static Logger* const logger = new Logger(STDERR_FILENO);
  return *logger;
}

[[maybe_unused]] Logger& gCreatedAtStart = processLogger();

}  // namespace
}  // namespace detail

void Write(Level level, std::string_view message, std::span<const KeyValue> fields) {
  if (Enabled(level)) detail::processLogger().Log(level, message, fields);
}

void Printv(Level level, std::string_view format, std::span<const std::string_view> args) {
  if (Enabled(level)) detail::processLogger().Logf(level, format, args);
}

std::uint64_t WriteFailures() { return detail::processLogger().WriteFailures(); }

void WriteDiagnostic(std::string_view text) {
  std::string line = detail::DiagnosticPrefix(clock::WallSeconds(clock::WallNow()));
  line += text;
  line += '\n';
  // One write, so the line never interleaves with the logger's; a closed standard
  // error raises SIGPIPE, which ends the process as a failed log write does.
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace morvane::log
