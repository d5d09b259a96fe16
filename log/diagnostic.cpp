#include "log/diagnostic.hpp"

#include <unistd.h>

#include "base/clock.hpp"

namespace morvane::log {

std::string DiagnosticPrefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &tm));
}

void WriteDiagnostic(std::string_view text) {
  std::string line = DiagnosticPrefix(clock::WallSeconds(clock::WallNow()));
  line += text;
  line += '\n';
  // One write, so the line never interleaves with the logger's; a closed standard
  // error raises SIGPIPE, which ends the process as a failed log write does.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace morvane::log
