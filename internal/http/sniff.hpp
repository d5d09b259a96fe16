#pragma once

#include <cstddef>
#include <string_view>

namespace morvane::http {

// How many leading bytes of a body the content sniffer looks at.
inline constexpr std::size_t kSniffLength = 512;

// The media type of a response body that has none, derived from its first 512 bytes
// by the WHATWG MIME Sniffing rules for identifying an unknown MIME type (scriptable
// types included). Text types carry their charset; anything that matches no pattern
// is "text/plain; charset=utf-8", or "application/octet-stream" when it holds binary
// data bytes. The result is a static string. Thread-safe.
std::string_view DetectContentType(std::string_view data);

}  // namespace morvane::http
