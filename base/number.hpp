#pragma once

// The decimal text of numbers. Written: the record's numbers, shared by its text form
// and its JSON document: unsigned integers in plain decimal, floats with the shortest
// digits that read back as the same single-precision value. The two forms differ only
// in where a float switches to an exponent and how many digits a negative exponent
// takes. Read: plain unsigned decimals, as ports, counts and /proc fields are written.
// Pure functions, safe from any thread.

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace morvane::text {

// The value of `text` when the whole of it is an unsigned decimal number that T can
// hold: digits only, with no sign, blank or prefix. Nothing otherwise, the empty text
// included.
template <std::unsigned_integral T>
std::optional<T> ParseDecimal(std::string_view text) {
  T value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Shortest decimal digits that read back as the same single-precision value (of the
// strings of that length, the one nearest the value): value = 0.d1...dn × 10^point,
// with no trailing zeros and without the sign. Meant for finite, non-zero values;
// zero gives "0" with point 1, infinities and NaNs give count 0.
struct ShortestDigits {
  char digits[9];
  int count;  // n, 1 to 9
  int point;  // p
};
ShortestDigits ShortestFloatDigits(float value);

// Where a text form writes the digits plain and where with an exponent. With the
// decimal exponent x = point - 1, the plain form takes plainFrom <= x < plainBelow;
// the exponent is written with its sign and at least two digits, a negative one with
// at least negativeExponentDigits.
struct FloatLayout {
  int plainFrom;
  int plainBelow;
  int negativeExponentDigits;
};

// The record's text form: "1e+06", "1e-05", "123456", "0.0001".
inline constexpr FloatLayout kRecordFloat{-4, 6, 2};

// JSON: plain from 1e-6 up to below 1e21 ("0.000001", "100000000000000000000"), then
// "1e+21", "1.5e-7", "1e-10". The float nearest 1e-6 has the digits 1e-6 and that
// nearest 1e21 the digits 1e21, so these exponent bounds are the same as comparing the
// value itself with those two floats.
inline constexpr FloatLayout kJSONFloat{-6, 21, 1};

// The longest text of a finite value in `layout`, its sign included: nine digits with
// a point and a two-digit exponent, the longest plain integer, or "0." with the zeros
// and nine digits of the smallest plain value.
constexpr std::size_t MaxFloatTextSize(FloatLayout layout) {
  const int exponentForm = 9 + 1 + 4;
  const int plainLarge = std::max(layout.plainBelow, 9 + 1);
  const int plainSmall = 2 + (-layout.plainFrom - 1) + 9;
  return static_cast<std::size_t>(1 + std::max({exponentForm, plainLarge, plainSmall}));
}

// Writes the text of `value` in `layout` into `out` (at least MaxFloatTextSize(layout)
// bytes) and returns its length: "-" for a negative value (also "-0"), then the
// shortest digits. NaN, +infinity and -infinity are written "NaN", "+Inf" and "-Inf".
std::size_t FormatFloat(float value, FloatLayout layout, char* out);

// The longest text of a number of type T: 3, 5 or 10 digits for an unsigned integer of
// 8, 16 or 32 bits; MaxFloatTextSize for a float.
template <typename T>
constexpr std::size_t MaxNumberTextSize(FloatLayout layout) {
  if constexpr (std::is_same_v<T, float>) {
    return MaxFloatTextSize(layout);
  } else {
    return std::numeric_limits<T>::digits10 + 1;
  }
}

// Writes `value` (an unsigned integer in decimal, a float in `layout`) at `out`, which
// has room for MaxNumberTextSize<T>(layout) bytes, and returns the end of the text.
template <typename T>
char* WriteNumber(T value, FloatLayout layout, char* out) {
  if constexpr (std::is_same_v<T, float>) {
    return out + FormatFloat(value, layout, out);
  } else {
    return std::to_chars(out, out + MaxNumberTextSize<T>(layout), value).ptr;
  }
}

}  // namespace morvane::text
