#include "internal/api/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "internal/text/number.hpp"
#include "tests/testdata/testdata.hpp"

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
  char buf[text::MaxFloatTextSize(text::kJSONFloat)];
  return std::string(buf, text::FormatFloat(v, text::kJSONFloat, buf));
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
  // The distinct fields with the padding bytes set too.
  tcms::SensorbusStsM r = tcms::testdata::DistinctFieldsRecord();
  r.Padding1 = 7;
  r.Padding2 = 45;
  using tcms::testdata::ReplaceOnce;
  EXPECT_EQ(encode(r), ReplaceOnce(ReplaceOnce(tcms::testdata::kDistinctFieldsJSON, "\"padding_1\":0,", "\"padding_1\":7,"),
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

TEST(JSONFloatTest, Table) {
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
