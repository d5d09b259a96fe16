#include "server/diag.hpp"

#include <unistd.h>

#include <string>

namespace morvane::server {

void FormatDiagnosticPrefix(std::time_t t, char out[20]) {
  std::tm tm{};
  localtime_r(&t, &tm);
  auto digits = [](char* p, int v, int n) {
    for (int i = n - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
  };
  digits(out, (tm.tm_year + 1900) % 10000, 4);
  out[4] = '/';
  digits(out + 5, tm.tm_mon + 1, 2);
  out[7] = '/';
  digits(out + 8, tm.tm_mday, 2);
  out[10] = ' ';
  digits(out + 11, tm.tm_hour, 2);
  out[13] = ':';
  digits(out + 14, tm.tm_min, 2);
  out[16] = ':';
  digits(out + 17, tm.tm_sec, 2);
  out[19] = ' ';
}

void WriteDiagnostic(std::string_view text) {
  char prefix[20];
  FormatDiagnosticPrefix(std::time(nullptr), prefix);
  std::string line(prefix, sizeof prefix);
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

}  // namespace morvane::server
