#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace morvane::metrics {

// The live page of the metrics listener's "/": one self-contained HTML document (no
// external scripts, styles or fonts: trains are often offline) that shows the record
// field by field from the event stream, its age ticking, and a banner when it is stale
// or none was received yet.
std::string LivePage(std::string_view version, std::chrono::nanoseconds staleAfter);

}  // namespace morvane::metrics
