// Provisional logger: plain form only. Replaced by the complete implementation.
#include "log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace morvane::log {
namespace {

constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

std::mutex gMutex;

bool isSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

void appendValue(std::string& out, std::string_view v) {
  bool bare = true;
  for (char c : v) bare = bare && isSafe(c);
  if (bare) {
    out += v;
    return;
  }
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void appendTime(std::string& out) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  long off = tm.tm_gmtoff / 60;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 60, off % 60);
    out += buf;
  }
}

void writeAll(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void Write(Level level, std::string_view message, std::span<const Field> fields) {
  std::string line;
  std::string time;
  appendTime(time);
  line += "time=";
  appendValue(line, time);
  line += " level=";
  line += kNames[static_cast<int>(level)];
  if (!message.empty()) {
    line += " msg=";
    appendValue(line, message);
  }
  for (const Field& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    appendValue(line, f.value);
  }
  line += '\n';
  std::lock_guard lock(gMutex);
  writeAll(line);
}

void WriteFatal(std::string_view message) {
  Write(Level::Fatal, message);
  _exit(1);
}

namespace detail {

void Format(std::string& out, std::string_view format, std::span<const std::string_view> args) {
  out.clear();
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    std::string_view rest = format.substr(i + 1);
    std::size_t skip = 0;
    if (rest.starts_with("+v")) skip = 2;
    else if (rest[0] == 's' || rest[0] == 'v') skip = 1;
    else if (rest[0] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (skip == 0) {
      out += '%';
      continue;
    }
    if (next < args.size()) out += args[next++];
    i += skip;
  }
}

std::string& ScratchMessage() {
  thread_local std::string scratch;
  return scratch;
}

}  // namespace detail
}  // namespace morvane::log
