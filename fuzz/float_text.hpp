#pragma once

// Checks on the decimal text of a single-precision value: that it reads back to the
// same value, and that no shorter decimal would.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <string>

namespace morvane::fuzz {

inline std::uint32_t BitsOf(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

inline float FloatFromBits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// True when `text` converts to exactly `want` (sign of zero included).
inline bool ReadsBackAs(const std::string& text, float want) {
  return BitsOf(std::strtof(text.c_str(), nullptr)) == BitsOf(want);
}

// True when some decimal with fewer than `digits` significant digits reads back as
// `value` (positive, finite, non-zero): a text with `digits` digits would then not be
// the shortest. The nearest shorter decimal and its two neighbours are the candidates.
inline bool ShorterReadsBack(float value, int digits) {
  if (digits <= 1) return false;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", digits - 2, static_cast<double>(value));
  const char* e = std::strchr(buf, 'e');
  long long mantissa = 0;
  for (const char* p = buf; p < e; ++p)
    if (*p >= '0' && *p <= '9') mantissa = mantissa * 10 + (*p - '0');
  const int exponent = std::atoi(e + 1) - (digits - 2);
  for (long long m : {mantissa - 1, mantissa, mantissa + 1}) {
    if (m <= 0) continue;
    if (ReadsBackAs(std::to_string(m) + "e" + std::to_string(exponent), value)) return true;
  }
  return false;
}

}  // namespace morvane::fuzz
