// Any text through the configuration's integer rule, and through NewConfig as the
// value of MORVANE_HTTP_PORT. The result is compared with a second, independent
// reading of the rule; error texts are compared byte for byte, and the quoted text in
// them must read back to the value.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "fuzz/text.hpp"
#include "internal/config/config.hpp"
#include "internal/config/env.hpp"
#include "base/text.hpp"

namespace {

struct Reading {
  std::optional<std::int64_t> value;
  std::string_view reason;  // when there is no value
};

int digitIn(char c, int base) {
  int v = 99;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// The rule as stated: sign, base from the start, underscores only between digits or
// right after a prefix, then the signed 64-bit range.
Reading reference(std::string_view s) {
  const Reading syntax{std::nullopt, "invalid syntax"};
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 3 && s[0] == '0' && std::string_view("bBoOxX").find(s[1]) != std::string_view::npos) {
    base = (s[1] | 0x20) == 'b' ? 2 : (s[1] | 0x20) == 'o' ? 8 : 16;
    s.remove_prefix(2);
    if (s.starts_with('_')) s.remove_prefix(1);
  } else if (s.starts_with('0')) {
    base = 8;
  }
  if (s.empty() || s.front() == '_' || s.back() == '_' || s.find("__") != std::string_view::npos)
    return syntax;
  unsigned __int128 magnitude = 0;
  const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 64;
  for (char c : s) {
    if (c == '_') continue;
    const int d = digitIn(c, base);
    if (d < 0) return syntax;
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (magnitude > cap) magnitude = cap;  // stays out of range from here on
  }
  const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 63) - (negative ? 0 : 1);
  if (magnitude > limit) return {std::nullopt, "value out of range"};
  const auto m = static_cast<std::int64_t>(static_cast<std::uint64_t>(magnitude));
  return {negative ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(magnitude)) : m, {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto got = morvane::config::ParseInt(text);
  const Reading want = reference(text);

  const std::string quoted = morvane::text::Quote(text);
  const auto unquoted = morvane::fuzz::Unquote(quoted);
  FUZZ_CHECK_MSG(unquoted.has_value() && *unquoted == text, quoted);
  FUZZ_CHECK_MSG(morvane::fuzz::ValidUTF8(quoted), quoted);
  for (unsigned char c : quoted) FUZZ_CHECK_MSG(c >= 0x20 && c != 0x7f, quoted);

  std::string parseError;
  if (want.value) {
    FUZZ_CHECK_MSG(got.has_value(), got ? std::string() : got.error().Text());
    FUZZ_CHECK_EQ(std::to_string(*got), std::to_string(*want.value));
  } else {
    FUZZ_CHECK_MSG(!got.has_value(), std::to_string(*got));
    parseError = "parse int: parsing " + quoted + ": " + std::string(want.reason);
    FUZZ_CHECK_EQ(got.error().Text(), parseError);
  }

  // The same text as the port variable, where the environment can carry it.
  if (text.find('\0') != std::string_view::npos) return 0;
  const std::string value(text);
  // putenv with a buffer of our own (setenv would keep every value ever set); the old
  // buffer is freed only once the environment no longer points into it.
  static std::string entry;
  std::string next = "MORVANE_HTTP_PORT=" + value;
  putenv(next.data());
  entry.swap(next);
  unsetenv("MORVANE_STATUS_BITS_UDP_ADDRESS");
  const auto config = morvane::config::NewConfig();
  if (want.value) {
    FUZZ_CHECK(config.has_value());
    FUZZ_CHECK(config->HTTPPort == *want.value);
    FUZZ_CHECK_EQ(config->StatusBitsUDPAddress, "239.34.0.68:12068");
  } else {
    FUZZ_CHECK(!config.has_value());
    FUZZ_CHECK_EQ(config.error().Text(),
                  "environment variable parse error: reading environment: assigning MORVANE_HTTP_PORT "
                  "to HTTPPort: converting '" + value + "' to type int. details: " + parseError);
  }
  return 0;
}
