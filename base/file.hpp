#pragma once

// Small files read whole with plain calls: a file stream would link the locale
// machinery into the program and touch it at start.

#include <optional>
#include <string>

namespace morvane::file {

// The whole of a small file (a /proc or /sys entry), or nothing when it cannot be
// opened or read.
std::optional<std::string> ReadSmall(const std::string& path);

}  // namespace morvane::file
