#pragma once

// Checks on the decimal text of a single-precision value, in the plain or exponent
// form that the record's text form and JSON both use: that it reads back to the same
// value, that no shorter decimal would, and that its digits are laid out as those
// forms lay them out. Which form a value must take is for the caller to check.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"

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

// What a float text turned out to be: its form and its decimal exponent x (value =
// d1.d2... × 10^x).
struct FloatText {
  bool exponentForm;
  int exponent;
};

// Checks the text of a finite `value`: it reads back as the value, has a "-" exactly
// for a negative value, is "0" for zero, and is otherwise the shortest digits either
// plain (no leading zero but the one of "0.", no trailing zero after a point) or
// with an exponent ("d.ddde±XX", the exponent in at least two digits, a negative one
// below 10 in `negativeExponentDigits`).
inline FloatText CheckFloatText(std::string_view text, float value, std::size_t negativeExponentDigits) {
  const std::string s(text);
  FUZZ_CHECK_MSG(ReadsBackAs(s, value), s);
  std::string_view magnitude = text;
  FUZZ_CHECK_MSG(magnitude.starts_with('-') == std::signbit(value), s);
  if (magnitude.starts_with('-')) magnitude.remove_prefix(1);
  if (value == 0) {
    FUZZ_CHECK_EQ(magnitude, "0");
    return {false, 0};
  }

  std::string digits;
  FloatText result{};
  const std::size_t e = magnitude.find('e');
  result.exponentForm = e != std::string_view::npos;
  if (result.exponentForm) {
    const std::string_view mant = magnitude.substr(0, e);
    const std::string_view exp = magnitude.substr(e + 1);
    FUZZ_CHECK_MSG(mant.size() == 1 || (mant.size() > 2 && mant[1] == '.'), s);
    FUZZ_CHECK_MSG(mant[0] >= '1' && mant[0] <= '9' && mant.back() != '0', s);
    FUZZ_CHECK_MSG(exp.size() >= 2 && (exp[0] == '+' || exp[0] == '-'), s);
    for (char c : exp.substr(1)) FUZZ_CHECK_MSG(c >= '0' && c <= '9', s);
    const int x = std::atoi(std::string(exp.substr(1)).c_str());
    const std::size_t wantDigits = x >= 10 ? 2 : exp[0] == '-' ? negativeExponentDigits : 2;
    FUZZ_CHECK_MSG(exp.size() - 1 == wantDigits, s);
    result.exponent = exp[0] == '-' ? -x : x;
    for (char c : mant)
      if (c != '.') digits += c;
  } else {
    const std::size_t point = magnitude.find('.');
    const std::string_view whole = magnitude.substr(0, point);
    FUZZ_CHECK_MSG(!whole.empty() && (whole == "0" || whole[0] != '0'), s);
    std::string all(whole);
    if (point != std::string_view::npos) {
      const std::string_view fraction = magnitude.substr(point + 1);
      FUZZ_CHECK_MSG(!fraction.empty() && fraction.back() != '0', s);
      all += fraction;
    }
    const std::size_t first = all.find_first_not_of('0');
    FUZZ_CHECK_MSG(first != std::string::npos, s);
    result.exponent = whole != "0" ? static_cast<int>(whole.size()) - 1 : -static_cast<int>(first);
    digits = all.substr(first);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  }
  FUZZ_CHECK_MSG(!ShorterReadsBack(std::fabs(value), static_cast<int>(digits.size())), s);
  return result;
}

}  // namespace morvane::fuzz
