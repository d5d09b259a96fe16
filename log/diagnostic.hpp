#pragma once

// Diagnostic lines, which the HTTP server writes about itself beside the levelled
// log: plain text on standard error, each line prefixed with the local date and time,
// without level or fields.

#include <ctime>
#include <string>
#include <string_view>

namespace morvane::log {

// "YYYY/MM/DD HH:MM:SS " for `t` in the local time zone.
std::string DiagnosticPrefix(std::time_t t);

// Writes the prefix, `text` and a newline to descriptor 2 in one write.
void WriteDiagnostic(std::string_view text);

}  // namespace morvane::log
