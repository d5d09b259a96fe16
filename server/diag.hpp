#pragma once

// The HTTP server's own diagnostic lines. They bypass the levelled logger: plain text
// on standard error, each line prefixed with the local date and time.

#include <ctime>
#include <string_view>

namespace morvane::server {

// Writes "YYYY/MM/DD HH:MM:SS " for `t` in the local time zone (20 bytes).
void FormatDiagnosticPrefix(std::time_t t, char out[20]);

// Writes the prefix, `text` and a newline to descriptor 2 in one write.
void WriteDiagnostic(std::string_view text);

}  // namespace morvane::server
