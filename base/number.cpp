/*
 * Turns a float into decimal text in two steps: ShortestFloatDigits has std::to_chars pick the
 * digits and splits them from the exponent, then FormatFloat sets the point, zeros or exponent
 * around them as the layout asks. The text goes straight into the caller's buffer, with no
 * terminating NUL and no check of its size.
 */
#include "base/number.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace morvane::text {
namespace {

char* put(char* out, const char* text, std::size_t count) {
  std::memcpy(out, text, count);
  return out + count;
}

char* putZeros(char* out, int count) {
  for (int i = 0; i < count; ++i) *out++ = '0';
  return out;
}

}  // namespace

ShortestDigits ShortestFloatDigits(float value) {
  ShortestDigits result{};
  // For these std::to_chars writes words such as "inf", whose letters the loop below would take
  // for digits.
  if (!std::isfinite(value)) return result;
  // Scientific form without a precision gives the shortest digits that round-trip at
  // single precision ("d.ddde±XX"); the value stays a float throughout.
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, std::fabs(value), std::chars_format::scientific);
  (void)ec;  // 32 bytes always suffice for a float
  const char* p = text;
  int count = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') result.digits[count++] = *p;
  }
  while (count > 1 && result.digits[count - 1] == '0') --count;
  int exponent = 0;
  if (p != end) {
    ++p;  // 'e'
    const bool negative = *p == '-';
    ++p;  // the exponent's sign is always written
    for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative) exponent = -exponent;
  }
  result.count = count;
  // Moving the point before the first digit adds one: 1.5e-07 gives digits 15, exponent -7 and
  // point -6, that is 0.15 × 10^-6.
  result.point = exponent + 1;
  return result;
}

std::size_t FormatFloat(float value, FloatLayout layout, char* out) {
  if (std::isnan(value)) return static_cast<std::size_t>(put(out, "NaN", 3) - out);
  if (std::isinf(value)) return static_cast<std::size_t>(put(out, value < 0 ? "-Inf" : "+Inf", 4) - out);
  char* p = out;
  if (std::signbit(value)) *p++ = '-';
  // Tested after the sign is written, since -0 compares equal to 0 and must give "-0".
  if (value == 0) {
    *p++ = '0';
    return static_cast<std::size_t>(p - out);
  }

  const ShortestDigits d = ShortestFloatDigits(value);
  const auto n = static_cast<std::size_t>(d.count);
  const int exponent = d.point - 1;
  if (exponent < layout.plainFrom || exponent >= layout.plainBelow) {
    *p++ = d.digits[0];
    if (n > 1) {
      *p++ = '.';
      p = put(p, d.digits + 1, n - 1);
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    // Single precision keeps every exponent below 100.
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // Only a negative one-digit exponent can lose its leading zero: 1.5e-7 with kJSONFloat,
    // 1.5e-07 with kRecordFloat.
    if (magnitude >= 10 || exponent >= 0 || layout.negativeExponentDigits > 1) {
      *p++ = static_cast<char>('0' + magnitude / 10);
    }
    *p++ = static_cast<char>('0' + magnitude % 10);
  } else if (d.point <= 0) {
    *p++ = '0';
    *p++ = '.';
    // 0.00012 has digits 12 and point -3: "0.", three zeros, then 12.
    p = putZeros(p, -d.point);
    p = put(p, d.digits, n);
  } else if (d.point >= d.count) {
    p = put(p, d.digits, n);
    // 1200 has digits 12 and point 4, so two zeros follow.
    p = putZeros(p, d.point - d.count);
  } else {
    const auto whole = static_cast<std::size_t>(d.point);
    p = put(p, d.digits, whole);
    *p++ = '.';
    p = put(p, d.digits + whole, n - whole);
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace morvane::text
