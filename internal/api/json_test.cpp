#include "internal/api/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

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
  r.GpsSpeedOverGround = r.GpsLatitudeDD = r.GpsLongitudeDD = longest;
  const std::string out = encode(r);
  // Counted by hand: the keys, the largest integers and three 22-character floats.
  EXPECT_EQ(out.size(), 872u);
  EXPECT_EQ(kMaxStatusBitsJSONSize, 872u);
  EXPECT_EQ(out.substr(out.size() - 43), "\"gps_longitude_dd\":-999999950000000000000}\n");
}

// Where JSON's float form differs from the record's text form: the bounds of the
// plain form (1e-6 up to below 1e21), the exponent's sign and its one-digit negative
// form, and the sign of zero. The digits themselves are the shortest ones, whose
// owner is the number text's own test.
TEST(EncodeStatusBitsTest, FloatsInJSONsLayout) {
  const struct {
    std::string_view label;
    float value;
    std::string_view text;
  } cases[] = {
      {"negative zero", -0.0f, "-0"},
      {"1e-6 is the smallest plain value", 1e-6f, "0.000001"},
      {"just below 1e-6", std::nextafter(1e-6f, 0.0f), "9.999999e-7"},
      {"1e-7 has a one-digit exponent", 1e-7f, "1e-7"},
      {"1e-10", 1e-10f, "1e-10"},
      {"1e20 is plain", 1e20f, "100000000000000000000"},
      {"1e21", 1e21f, "1e+21"},
      {"largest finite", -std::numeric_limits<float>::max(), "-3.4028235e+38"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tcms::SensorbusStsM r;
    r.GpsLatitudeDD = c.value;
    EXPECT_EQ(encode(r), tcms::testdata::ReplaceOnce(kZeroJSON, "\"gps_latitude_dd\":0,",
                                                     "\"gps_latitude_dd\":" + std::string(c.text) + ","));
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
