#pragma once

// Invariant checks for the fuzz targets. A failed check prints what was wrong and
// aborts, so that libFuzzer keeps the input as a crash and shows it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace morvane::fuzz {

// `text` with every byte outside printable ASCII written as \xHH, for messages.
inline std::string Printable(std::string_view text) {
  constexpr auto& kHex = morvane::text::kHexDigits;
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

[[noreturn]] inline void Fail(const char* what, const char* file, int line, std::string_view detail = {}) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "%s\n", std::string(detail).c_str());
  std::abort();
}

inline void CheckEqual(std::string_view got, std::string_view want, const char* what, const char* file,
                       int line) {
  if (got == want) return;
  Fail(what, file, line, "     got: \"" + Printable(got) + "\"\nexpected: \"" + Printable(want) + "\"");
}

}  // namespace morvane::fuzz

#define FUZZ_CHECK(cond)                                           \
  do {                                                             \
    if (!(cond)) ::morvane::fuzz::Fail(#cond, __FILE__, __LINE__); \
  } while (0)

#define FUZZ_CHECK_MSG(cond, detail)                                         \
  do {                                                                       \
    if (!(cond)) ::morvane::fuzz::Fail(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)

#define FUZZ_CHECK_EQ(got, want) \
  ::morvane::fuzz::CheckEqual((got), (want), #got " == " #want, __FILE__, __LINE__)
