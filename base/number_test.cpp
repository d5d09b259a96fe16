#include "base/number.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::text {
namespace {

// The exact decimal expansion of a float: all significant digits and the exponent of
// the first one (value = d0.d1d2... × 10^exponent). Every float is exact as a double.
struct Expansion {
  std::string digits;
  int exponent;
};

Expansion exactExpansion(float value) {
  char text[256];
  std::snprintf(text, sizeof text, "%.160e", static_cast<double>(std::fabs(value)));
  Expansion e;
  const char* p = text;
  for (; *p != 'e'; ++p) {
    if (*p != '.') e.digits += *p;
  }
  e.exponent = std::atoi(p + 1);
  return e;
}

bool readsBackAs(const std::string& text, float value) {
  return std::bit_cast<std::uint32_t>(std::strtof(text.c_str(), nullptr)) == std::bit_cast<std::uint32_t>(value);
}

// digits × 10^exponent with the point after the first digit, and the value's sign.
bool roundTrips(const std::string& digits, int exponent, float value) {
  std::string text = std::signbit(value) ? "-" : "";
  text += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(exponent);
  return readsBackAs(text, value);
}

// The shortest digits: read back, no string one digit shorter does (the two nearest
// ones, below and above the value, are the only candidates), and of the strings of
// their length the one nearest the value, whenever that one reads back.
void checkShortest(float value, const ShortestDigits& d) {
  ASSERT_GE(d.count, 1);
  ASSERT_LE(d.count, 9);
  const std::string digits(d.digits, static_cast<std::size_t>(d.count));
  ASSERT_NE(digits.back(), '0') << "trailing zero in " << digits;
  ASSERT_TRUE(roundTrips(digits, d.point - 1, value)) << digits << " point " << d.point;

  const Expansion exact = exactExpansion(value);
  const std::size_t n = digits.size();
  if (n > 1) {
    std::string down = exact.digits.substr(0, n - 1);
    std::string up = down;
    int upExponent = exact.exponent;
    int i = static_cast<int>(up.size()) - 1;
    for (; i >= 0 && up[static_cast<std::size_t>(i)] == '9'; --i) up[static_cast<std::size_t>(i)] = '0';
    if (i >= 0) {
      ++up[static_cast<std::size_t>(i)];
    } else {
      up.insert(up.begin(), '1');
      ++upExponent;
    }
    EXPECT_FALSE(roundTrips(down, exact.exponent, value)) << "shorter " << down << " for " << digits;
    EXPECT_FALSE(roundTrips(up, upExponent, value)) << "shorter " << up << " for " << digits;
  }

  char nearest[64];
  std::snprintf(nearest, sizeof nearest, "%.*e", static_cast<int>(n) - 1, static_cast<double>(std::fabs(value)));
  if (std::strtof(nearest, nullptr) == std::fabs(value)) {
    std::string nearestDigits;
    const char* p = nearest;
    for (; *p != 'e'; ++p) {
      if (*p != '.') nearestDigits += *p;
    }
    EXPECT_EQ(digits, nearestDigits);
    EXPECT_EQ(d.point - 1, std::atoi(p + 1));
  }
}

// The significant digits of a text in either form, leading and trailing zeros dropped.
std::string significantDigits(std::string_view text) {
  std::string digits;
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  digits.erase(0, digits.find_first_not_of('0'));
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// A number as JSON's grammar has it: -?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?
bool isJSONNumber(std::string_view s) {
  std::size_t i = 0;
  auto digit = [&](std::size_t j) { return j < s.size() && s[j] >= '0' && s[j] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == 'e') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

// One text of `value` in `layout`: it reads back as the value, carries the shortest
// digits, has no trailing zero after a point, and its exponent (if any) has the sign
// and digit count of the layout.
void checkText(float value, FloatLayout layout, bool wantExponent, const ShortestDigits& d) {
  char buf[64];
  const std::size_t length = FormatFloat(value, layout, buf);
  const std::string text(buf, length);
  SCOPED_TRACE(text);
  ASSERT_LE(length, MaxFloatTextSize(layout));
  ASSERT_TRUE(readsBackAs(text, value));
  EXPECT_EQ(text.starts_with('-'), std::signbit(value));
  EXPECT_EQ(significantDigits(text), std::string(d.digits, static_cast<std::size_t>(d.count)));
  const std::size_t e = text.find('e');
  ASSERT_EQ(e != std::string::npos, wantExponent);
  const std::string mantissa = text.substr(0, e);
  if (mantissa.find('.') != std::string::npos) {
    EXPECT_NE(mantissa.back(), '0');
  }
  if (!wantExponent) return;
  const int exponent = d.point - 1;
  const int magnitude = std::abs(exponent);
  const int digits = exponent < 0 && magnitude < 10 ? layout.negativeExponentDigits : 2;
  char want[8];
  std::snprintf(want, sizeof want, "%c%0*d", exponent < 0 ? '-' : '+', digits, magnitude);
  EXPECT_EQ(text.substr(e + 1), want);
}

// Shortest digits and both text forms, on random bit patterns and a spread of chosen
// ones (the subnormal and normal limits, 0.1, 2^24, the layouts' bounds).
TEST(FloatText, RandomBitPatternsAreShortestInBothForms) {
  std::mt19937 random(20240611);
  std::vector<std::uint32_t> patterns = {
      0x00000001, 0x007FFFFF, 0x00800000, 0x3DCCCCCD, 0x4B800000, 0x7F7FFFFF, 0x3F800000,
      0x3F800001, 0x3F7FFFFF, 0x4CBEBC20, 0x5A0E1BCA, 0x2D0A1D5E, 0x358637BD, 0x358637BC,
      0x6058AB49, 0x6058AB48, 0x38D1B717, 0x37A7C5AC, 0x49742400, 0x497423F0, 0x80000001,
  };
  for (int i = 0; i < 5000; ++i) patterns.push_back(random());

  int checked = 0;
  for (std::uint32_t bits : patterns) {
    const float value = std::bit_cast<float>(bits);
    char label[16];
    std::snprintf(label, sizeof label, "%08X", bits);
    SCOPED_TRACE(label);
    char buf[64];
    const std::string recordText(buf, FormatFloat(value, kRecordFloat, buf));
    if (std::isnan(value)) {
      EXPECT_EQ(recordText, "NaN");
      continue;
    }
    if (std::isinf(value)) {
      EXPECT_EQ(recordText, value > 0 ? "+Inf" : "-Inf");
      continue;
    }
    if (value == 0) continue;

    const ShortestDigits d = ShortestFloatDigits(value);
    checkShortest(value, d);
    const int exponent = d.point - 1;
    checkText(value, kRecordFloat, exponent < -4 || exponent >= 6, d);
    // JSON's bounds as its rule states them: the value against the floats nearest
    // 1e-6 and 1e21.
    const float magnitude = std::fabs(value);
    checkText(value, kJSONFloat, !(magnitude >= 1e-6f && magnitude < 1e21f), d);
    EXPECT_TRUE(isJSONNumber(std::string(buf, FormatFloat(value, kJSONFloat, buf))));
    ++checked;
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(checked, 4800);
}

TEST(ParseDecimalTest, WholeUnsignedDecimalsWithinTheType) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"12068", 12068},
      {"65535", 65535},
      {"007", 7},
      {"65536", std::nullopt},  // beyond the type
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ParseDecimal<std::uint16_t>(c.text), c.want);
  }
  EXPECT_EQ(ParseDecimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseDecimal<std::uint64_t>("18446744073709551616"), std::nullopt);
}

}  // namespace
}  // namespace morvane::text
