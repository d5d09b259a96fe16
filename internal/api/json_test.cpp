#include "internal/api/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "internal/tcms/testdata.hpp"

namespace morvane::api {
namespace {

using tcms::testdata::kZeroJSON;

std::string encode(const tcms::SensorbusStsM& r) {
  std::string out;
  auto ok = EncodeStatusBits(r, out);
  EXPECT_TRUE(ok.has_value()) << ok.error().Text();
  return out;
}

std::string formatFloat(float v) {
  char buf[kMaxJSONFloatSize];
  return std::string(buf, FormatJSONFloat(v, buf));
}

TEST(EncodeStatusBitsTest, AllZeroRecord) {
  const std::string out = encode(tcms::SensorbusStsM{});
  EXPECT_EQ(out.size(), 693u);
  EXPECT_EQ(out, kZeroJSON);
}

TEST(EncodeStatusBitsTest, AppendsToWhatIsThere) {
  std::string out = "prefix:";
  ASSERT_TRUE(EncodeStatusBits(tcms::SensorbusStsM{}, out).has_value());
  EXPECT_EQ(out, std::string("prefix:") + std::string(kZeroJSON));
}

TEST(EncodeStatusBitsTest, EveryFieldInOrder) {
  // The example with its padding bytes set too.
  tcms::SensorbusStsM r = tcms::testdata::ExampleRecord();
  r.Padding1 = 7;
  r.Padding2 = 45;
  using tcms::testdata::ReplaceOnce;
  EXPECT_EQ(encode(r), ReplaceOnce(ReplaceOnce(tcms::testdata::kExampleJSON, "\"padding_1\":0,", "\"padding_1\":7,"),
                                   "\"padding_2\":0,", "\"padding_2\":45,"));
}

TEST(EncodeStatusBitsTest, LongestRecordFillsTheBound) {
  tcms::SensorbusStsM r = tcms::testdata::LargestIntegersRecord();
  // The largest float below 1e21, negative: 21 digits in plain form and a sign.
  const float longest = -std::nextafter(1e21f, 0.0f);
  ASSERT_EQ(formatFloat(longest), "-999999950000000000000");
  r.GpsSpeedOverGround = r.GpsLatitudeDD = r.GpsLongitudeDD = longest;
  const std::string out = encode(r);
  EXPECT_EQ(out.size(), kMaxStatusBitsJSONSize);
  EXPECT_EQ(out.substr(out.size() - 43), "\"gps_longitude_dd\":-999999950000000000000}\n");
}

struct FloatCase {
  std::string_view label;
  float value;
  std::string_view text;
};

TEST(FormatJSONFloatTest, Table) {
  const FloatCase cases[] = {
      {"zero", 0.0f, "0"},
      {"negative zero", -0.0f, "-0"},
      {"12.5", 12.5f, "12.5"},
      {"-7.25", -7.25f, "-7.25"},
      {"0.1 at single precision", 0.1f, "0.1"},
      {"52.37", 52.37f, "52.37"},
      {"100", 100.0f, "100"},
      {"123456789 rounds to its float", 123456789.0f, "123456790"},
      {"1e-5", 1e-5f, "0.00001"},
      {"1e-6 is the smallest plain value", 1e-6f, "0.000001"},
      {"just below 1e-6", std::nextafter(1e-6f, 0.0f), "9.999999e-7"},
      {"9.99e-7", 9.99e-7f, "9.99e-7"},
      {"1.5e-7", 1.5e-7f, "1.5e-7"},
      {"1e-7 has a one-digit exponent", 1e-7f, "1e-7"},
      {"1e-9", -1e-9f, "-1e-9"},
      {"1e-10", 1e-10f, "1e-10"},
      {"1e20", 1e20f, "100000000000000000000"},
      {"1e21", 1e21f, "1e+21"},
      {"-1e21", -1e21f, "-1e+21"},
      {"largest finite", std::numeric_limits<float>::max(), "3.4028235e+38"},
      {"smallest positive", std::numeric_limits<float>::denorm_min(), "1e-45"},
      {"smallest normal", std::numeric_limits<float>::min(), "1.1754944e-38"},
      {"million stays plain", 1e6f, "1000000"},
      {"1234567", 1234567.0f, "1234567"},
      {"2^24", 16777216.0f, "16777216"},
      {"0.0001", 0.0001f, "0.0001"},
      {"0.00001234", 1.234e-5f, "0.00001234"},
      {"52.3676", std::bit_cast<float>(std::uint32_t{0x4251786C}), "52.3676"},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(formatFloat(c.value), c.text);
  }
}

// The decimal digits and exponent of a text "d.ddde±x" as written by printf("%.Ne").
struct Decimal {
  std::string digits;
  int exponent;
};

Decimal exactDecimal(float v) {
  char buf[128];
  // A float converted to double is exact; 60 digits hold its full expansion.
  std::snprintf(buf, sizeof buf, "%.60e", std::fabs(static_cast<double>(v)));
  Decimal d;
  const char* p = buf;
  for (; *p != 'e'; ++p)
    if (*p != '.') d.digits += *p;
  d.exponent = std::atoi(p + 1);
  return d;
}

float readBack(const std::string& digits, int exponent, bool negative) {
  std::string text = negative ? "-" : "";
  text += digits[0];
  if (digits.size() > 1) {
    text += '.';
    text.append(digits, 1);
  }
  text += 'e';
  text += std::to_string(exponent);
  return std::strtof(text.c_str(), nullptr);
}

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

TEST(FormatJSONFloatTest, RandomBitPatternsAreShortestAndReadBack) {
  std::mt19937 rng(20240305);
  int checked = 0;
  for (int i = 0; i < 5000; ++i) {
    const auto bits = static_cast<std::uint32_t>(rng());
    const float v = std::bit_cast<float>(bits);
    if (!std::isfinite(v)) continue;
    ++checked;
    const std::string text = formatFloat(v);
    SCOPED_TRACE(testing::Message() << "bits 0x" << std::hex << bits << " text " << text);
    ASSERT_TRUE(isJSONNumber(text));
    ASSERT_LE(text.size(), kMaxJSONFloatSize);
    const float back = std::strtof(text.c_str(), nullptr);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), bits);

    const float magnitude = std::fabs(v);
    const bool plain = magnitude == 0 || (magnitude >= 1e-6f && magnitude < 1e21f);
    ASSERT_EQ(text.find('e') == std::string::npos, plain);
    if (plain && text.find('.') != std::string::npos) {
      ASSERT_NE(text.back(), '0');
    }
    if (v == 0) continue;

    // Count the significant digits written, then check that no text with one digit
    // fewer, rounded down or up from the exact value, reads back as the same float.
    std::string written;
    for (char c : text.substr(0, text.find('e')))
      if (c >= '0' && c <= '9') written += c;
    written.erase(0, written.find_first_not_of('0'));
    written.erase(written.find_last_not_of('0') + 1);
    const std::size_t n = written.size();
    if (n <= 1) continue;
    const Decimal exact = exactDecimal(v);
    std::string down = exact.digits.substr(0, n - 1);
    std::string up = down;
    int upExponent = exact.exponent;
    int k = static_cast<int>(up.size()) - 1;
    while (k >= 0 && up[static_cast<std::size_t>(k)] == '9') up[static_cast<std::size_t>(k--)] = '0';
    if (k < 0) {
      up.pop_back();
      up.insert(up.begin(), '1');
      ++upExponent;
    } else {
      ++up[static_cast<std::size_t>(k)];
    }
    EXPECT_NE(std::bit_cast<std::uint32_t>(readBack(down, exact.exponent, v < 0)), bits) << "shorter: " << down;
    EXPECT_NE(std::bit_cast<std::uint32_t>(readBack(up, upExponent, v < 0)), bits) << "shorter: " << up;
  }
  EXPECT_GT(checked, 4900);
}

struct ErrorCase {
  std::string_view label;
  float speed;
  float latitude;
  float longitude;
  std::string_view error;
};

TEST(EncodeStatusBitsTest, NonFiniteFloatsFail) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  const ErrorCase cases[] = {
      {"NaN latitude", 1, nan, 1, "json: unsupported value: NaN"},
      {"negative NaN with payload", std::bit_cast<float>(std::uint32_t{0xFFC00123}), 0, 0,
       "json: unsupported value: NaN"},
      {"signalling NaN", std::bit_cast<float>(std::uint32_t{0x7F800001}), 0, 0, "json: unsupported value: NaN"},
      {"minus infinity speed", -inf, 0, 0, "json: unsupported value: -Inf"},
      {"plus infinity longitude", 0, 0, inf, "json: unsupported value: +Inf"},
      {"first field decides: speed before latitude", -inf, nan, inf, "json: unsupported value: -Inf"},
      {"first field decides: latitude before longitude", 2, inf, nan, "json: unsupported value: +Inf"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    tcms::SensorbusStsM r;
    r.GpsSpeedOverGround = c.speed;
    r.GpsLatitudeDD = c.latitude;
    r.GpsLongitudeDD = c.longitude;
    std::string out = "kept";
    auto result = EncodeStatusBits(r, out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), c.error);
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace morvane::api
