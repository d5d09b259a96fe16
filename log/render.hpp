#pragma once

// Rendering of log lines into a caller's buffer: the value quoting, the time text and
// the two line forms. Pure functions apart from the local time zone; rendering cannot
// fail. Used by the logger under its lock, and by tests directly.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace morvane::log::detail {

// Appends `value` bare when it is empty or made only of A-Z a-z 0-9 - . _ / @ ^ +,
// else quoted (text::AppendQuoted).
void AppendValue(std::string& out, std::string_view value);

// Appends the RFC 3339 text of `seconds` in the process's local time zone, with whole
// seconds and "Z" or "+hh:mm"/"-hh:mm" for the zone: "2024-03-05T14:07:09+01:00".
void AppendTimeText(std::string& out, std::time_t seconds);

// Appends the key=value line: time, level, msg (left out when empty), then the fields
// in ascending byte order of their keys, and a line feed.
void RenderPlain(std::string& out, Level level, std::time_t seconds, std::string_view message,
                 std::span<const Field> fields);
// The same with the time text already made by AppendTimeText, for a caller that keeps
// it for the current second. `verbatim`: the message needs no escaping (Format says
// so), so it is quoted without being scanned for bytes to escape.
void RenderPlain(std::string& out, Level level, std::string_view timeText, std::string_view message,
                 std::span<const Field> fields, bool verbatim = false);

// Replaces `out` with `format` whose "%s", "%v" and "%+v" are filled with the
// arguments in order; "%%" is a percent sign. A placeholder without an argument is
// written as "%!s(MISSING)" (with its own verb); other text is copied unchanged.
// True when the text needs no escaping (text::Verbatim): "%+v" arguments are taken
// to need none, everything else is looked at.
bool Format(std::string& out, std::string_view format, std::span<const std::string_view> args);

// Appends the coloured line: level text, "[seconds since start]", the message padded
// to 44 code points, then the fields in ascending byte order of their keys, and a
// line feed.
void RenderTerminal(std::string& out, Level level, std::int64_t elapsedSeconds,
                    std::string_view message, std::span<const Field> fields);

}  // namespace morvane::log::detail
