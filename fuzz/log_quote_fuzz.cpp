// Any message, field keys and values through the log line forms. Checks: a value is
// bare exactly when it is empty or all safe characters, and otherwise reads back from
// its quotes to the same bytes as valid UTF-8 without control bytes; both line forms
// have their fixed shape (time text, level, message, fields sorted and deduplicated by
// key, colliding keys prefixed, the message padded to 44 code points) and end in
// exactly one line feed.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "fuzz/text.hpp"
#include "base/text.hpp"
#include "log/log.hpp"
#include "log/logger.hpp"

namespace {

namespace detail = morvane::log::detail;
using morvane::log::Level;

struct LevelText {
  const char* name;
  const char* terminal;
  const char* colour;
};
constexpr LevelText kLevels[] = {{"fatal", "FATA", "31"}, {"error", "ERRO", "31"}, {"warning", "WARN", "33"},
                                 {"info", "INFO", "36"},   {"debug", "DEBU", "37"}, {"trace", "TRAC", "37"}};

bool allSafe(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._/@^+").find(c) != std::string_view::npos;
  });
}

std::string quoted(std::string_view value) {
  std::string out = "x";
  detail::AppendValue(out, value);
  FUZZ_CHECK(out.starts_with('x'));  // appended, nothing before it touched
  out.erase(0, 1);
  if (allSafe(value)) {
    FUZZ_CHECK_EQ(out, value);
    return out;
  }
  const auto back = morvane::fuzz::Unquote(out);
  FUZZ_CHECK_MSG(back.has_value(), morvane::fuzz::Printable(out));
  FUZZ_CHECK_EQ(*back, value);
  FUZZ_CHECK_MSG(morvane::fuzz::ValidUTF8(out), morvane::fuzz::Printable(out));
  for (unsigned char c : out) FUZZ_CHECK_MSG(c >= 0x20 && c != 0x7f, morvane::fuzz::Printable(out));
  return out;
}

// The UTC time text, built the long way round.
std::string utcText(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int levelNumber = in.ConsumeIntegralInRange(0, 5);
  const auto level = static_cast<Level>(levelNumber);
  // Seconds from year 1 to year 9999, where the text has its four-digit year.
  const auto seconds = static_cast<std::time_t>(in.ConsumeIntegralInRange<std::int64_t>(-62135596800, 253402300799));
  const auto elapsed = in.ConsumeIntegralInRange<std::int64_t>(0, 1'000'000'000);
  std::vector<std::string> keys, values;
  const int count = in.ConsumeIntegralInRange(0, 10);
  for (int i = 0; i < count; ++i) {
    keys.push_back(in.ConsumeRandomLengthString(16));
    values.push_back(in.ConsumeRandomLengthString(64));
  }
  const std::string message = in.ConsumeRemainingBytesAsString();

  std::vector<morvane::log::KeyValue> fields;
  std::map<std::string, std::string> byKey;  // the written key; the last one given wins
  for (int i = 0; i < count; ++i) {
    fields.push_back({keys[i], values[i]});
    const bool clash = keys[i] == "time" || keys[i] == "level" || keys[i] == "msg";
    byKey[(clash ? "fields." : "") + keys[i]] = values[i];
  }
  const LevelText& text = kLevels[levelNumber];

  std::string plain;
  std::string timeText;
  detail::AppendTimeText(timeText, seconds);
  detail::RenderPlain(plain, level, timeText, message, fields);
  std::string want = "time=" + quoted(utcText(seconds)) + " level=" + text.name;
  if (!message.empty()) want += " msg=" + quoted(message);
  for (const auto& [key, value] : byKey) want += " " + key + "=" + quoted(value);
  want += "\n";
  FUZZ_CHECK_EQ(plain, want);

  std::string terminal;
  detail::RenderTerminal(terminal, level, elapsed, message, fields);
  char counter[32];
  std::snprintf(counter, sizeof counter, "[%04lld]", static_cast<long long>(elapsed));
  std::string shown = message;
  if (shown.ends_with('\n')) shown.pop_back();
  want = std::string("\x1b[") + text.colour + "m" + text.terminal + "\x1b[0m" + counter + " " + shown;
  const std::size_t points = morvane::text::CountCodePoints(shown);
  if (points < 44) want.append(44 - points, ' ');
  want += " ";
  for (const auto& [key, value] : byKey)
    want += std::string(" \x1b[") + text.colour + "m" + key + "\x1b[0m=" + quoted(value);
  want += "\n";
  FUZZ_CHECK_EQ(terminal, want);
  return 0;
}
