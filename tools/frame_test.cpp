/*
 * Checks frame building and hex parsing against exact bytes and exact error texts. Frames are
 * compared as the text that Hex makes of them, so a mismatch shows the differing bytes. One
 * reference frame from the test data ties the directions together: assigning each key, packing the
 * matching record, and unpacking then packing must all reproduce it. The remaining tests run
 * tables of cases, each starting from a fresh zero frame or a fresh parse, with SCOPED_TRACE
 * naming the case that failed.
 */
#include "tools/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testdata/testdata.hpp"

namespace morvane::tools {
namespace {

using tcms::testdata::Hex;
const Frame& kDistinctFields = tcms::testdata::kDistinctFieldsFrame;

TEST(SetFieldTest, AllKeysBuildTheDistinctFieldsFrame) {
  // Values differ between fields wherever possible, so that two swapped fields show up in the
  // comparison. The padding keys are set to 0 to be covered and to keep the count below equal.
  const char* assignments[] = {
      "life_b=42", "mode_b=1", "station_code_1=10", "station_code_2=20", "station_code_3=30",
      "station_code_4=40", "station_code_5=50", "padding_1=0", "service_number=4711",
      "time_date_seconds=1700000000", "time_date_fractions=32768", "gps_latitude=52", "gps_longitude=4",
      "gps_latitude_fd=4660", "gps_longitude_fd=43981", "gps_utc_time_date_seconds=1699999999",
      "gps_utc_time_date_fractions=16384", "gps_number_of_satellites=9", "hdop=12",
      "gps_speed_over_ground=12.5", "gps_directions=270", "fail_ccu_etd_w=3", "fail_disp_dw=2147483649",
      "fail_wifi_ap_b=255", "padding_2=0", "fail_switch_w=256", "sw_ver_obis_bvar_1=258",
      "sw_ver_obis_bvar_2=772", "sw_ver_etd_a_1_var_1=1", "sw_ver_etd_a_1_var_2=2",
      "sw_ver_etd_a_2_var_1=3", "sw_ver_etd_a_2_var_2=4", "gps_latitude_dd=52.3676",
      "gps_longitude_dd=4.9041",
  };
  // Fails as soon as the field table grows or shrinks without a matching line above.
  ASSERT_EQ(std::size(assignments), Fields().size());
  // One frame collects the assignments; a byte that none of them writes stays zero and shows
  // against the reference.
  Frame frame{};
  for (const char* a : assignments) {
    SCOPED_TRACE(a);
    auto done = SetField(frame, a);
    ASSERT_TRUE(done.has_value()) << done.error().Text();
  }
  EXPECT_EQ(Hex(frame), Hex(kDistinctFields));
}

TEST(SetFieldTest, ValuesLandBigEndianAtTheirOffset) {
  struct Case {
    const char* assignment;
    std::size_t offset;
    const char* bytes;
  };
  // The float rows pin exact patterns: 0.1 is rounded to the nearest single, -0 keeps its sign
  // bit, 1e-45 lands on the smallest subnormal, and 0x1 is taken as that same pattern rather than
  // as the number one.
  const Case cases[] = {
      {"life_b=255", 0, "FF"},
      {"life_b=0xff", 0, "FF"},
      {"padding_2=7", 45, "07"},
      {"gps_latitude_fd=0x1234", 20, "12 34"},
      {"fail_disp_dw=4294967295", 40, "FF FF FF FF"},
      {"gps_speed_over_ground=0.1", 32, "3D CC CC CD"},
      {"gps_speed_over_ground=-1.5", 32, "BF C0 00 00"},
      {"gps_speed_over_ground=-0", 32, "80 00 00 00"},
      {"gps_speed_over_ground=+12.5", 32, "41 48 00 00"},
      {"gps_speed_over_ground=1e6", 32, "49 74 24 00"},
      {"gps_speed_over_ground=3.4028235e+38", 32, "7F 7F FF FF"},
      {"gps_speed_over_ground=1e-45", 32, "00 00 00 01"},
      {"gps_latitude_dd=NaN", 60, "7F C0 00 00"},
      {"gps_latitude_dd=+Inf", 60, "7F 80 00 00"},
      {"gps_latitude_dd=Inf", 60, "7F 80 00 00"},
      {"gps_latitude_dd=-Inf", 60, "FF 80 00 00"},
      {"gps_longitude_dd=0x7FC00001", 64, "7F C0 00 01"},
      {"gps_longitude_dd=0x1", 64, "00 00 00 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assignment);
    Frame frame{};
    auto done = SetField(frame, c.assignment);
    ASSERT_TRUE(done.has_value()) << done.error().Text();
    std::string want = c.bytes;
    // n bytes are written as 3n - 1 characters, two digits each with blanks between: "12 34" has 5
    // characters, and (5 + 1) / 3 gives 2.
    std::size_t width = (want.size() + 1) / 3;
    EXPECT_EQ(Hex(std::span<const std::uint8_t>(frame).subspan(c.offset, width)), want);
    // Nothing else is touched.
    Frame rest = frame;
    // With the expected bytes cleared in the copy, a write that spilled into a neighbouring field
    // is what remains.
    std::fill(rest.begin() + static_cast<long>(c.offset), rest.begin() + static_cast<long>(c.offset + width), 0);
    EXPECT_EQ(Hex(rest), Hex(Frame{}));
  }
}

TEST(SetFieldTest, Errors) {
  struct Case {
    const char* assignment;
    const char* want;
  };
  // Not-a-number messages quote the value, range messages do not. 4294967296 still fits 64 bits
  // and fails against the field's maximum, while 99999999999999999999999 overflows the parser
  // itself. The 34 comes from tcms::kFieldCount, so a new field changes these texts.
  const Case cases[] = {
      {"life_b", "--set wants key=value, got \"life_b\""},
      {"LifeB=1", "unknown field \"LifeB\" (--help lists the 34 keys)"},
      {"sw_ver_etd_a1_var1=1", "unknown field \"sw_ver_etd_a1_var1\" (--help lists the 34 keys)"},
      {"=1", "unknown field \"\" (--help lists the 34 keys)"},
      {"life_b=256", "value 256 for life_b is out of range (0 to 255)"},
      {"life_b=-1", "value -1 for life_b is out of range (0 to 255)"},
      {"gps_directions=65536", "value 65536 for gps_directions is out of range (0 to 65535)"},
      {"fail_disp_dw=4294967296", "value 4294967296 for fail_disp_dw is out of range (0 to 4294967295)"},
      {"fail_disp_dw=99999999999999999999999",
       "value 99999999999999999999999 for fail_disp_dw is out of range (0 to 4294967295)"},
      {"life_b=", "value \"\" for life_b is not a number"},
      {"life_b=4x", "value \"4x\" for life_b is not a number"},
      {"life_b=1.0", "value \"1.0\" for life_b is not a number"},
      {"life_b=0x", "value \"0x\" for life_b is not a number"},
      {"life_b=+1", "value \"+1\" for life_b is not a number"},
      {"gps_latitude_dd=north", "value \"north\" for gps_latitude_dd is not a number"},
      {"gps_latitude_dd=52,3", "value \"52,3\" for gps_latitude_dd is not a number"},
      {"gps_latitude_dd=+-1", "value \"+-1\" for gps_latitude_dd is not a number"},
      {"gps_latitude_dd=", "value \"\" for gps_latitude_dd is not a number"},
      {"gps_latitude_dd=1e39", "value 1e39 for gps_latitude_dd is out of range for a 32-bit float"},
      {"gps_latitude_dd=0x123456789",
       "value 0x123456789 for gps_latitude_dd is out of range (a bit pattern has at most 8 hex digits)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assignment);
    Frame frame{};
    auto done = SetField(frame, c.assignment);
    // Must stop here on success, because error() may not be called on an expected that holds a
    // value.
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().Text(), c.want);
    // A refused assignment must not have written a single byte.
    EXPECT_EQ(Hex(frame), Hex(Frame{}));
  }
}

TEST(PackTest, RecordToFrame) {
  EXPECT_EQ(Hex(PackSensorbusStsM(tcms::testdata::DistinctFieldsRecord())), Hex(kDistinctFields));
  // A default record has to give 68 zero bytes, the same as an empty frame.
  EXPECT_EQ(Hex(PackSensorbusStsM(tcms::SensorbusStsM{})), Hex(Frame{}));
}

// A round trip alone would miss an error that packing and unpacking share; the comparison with
// fixed bytes in RecordToFrame covers that.
TEST(PackTest, DecodeThenPackGivesTheFrameBack) {
  auto record = tcms::UnpackSensorbusStsM(std::span<const std::uint8_t>(kDistinctFields));
  ASSERT_TRUE(record.has_value()) << record.error().Text();
  EXPECT_EQ(Hex(PackSensorbusStsM(*record)), Hex(kDistinctFields));
}

TEST(ParseHexTest, Bytes) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Separators may also stand before the first byte and after the last, and upper and lower case
  // digits mix.
  const Case cases[] = {
      {"", ""},
      {"2a01", "2A 01"},
      {"0x2A01ff", "2A 01 FF"},
      {" 2A 01\n0a\t14 ", "2A 01 0A 14"},
      {"2a:01-ff", "2A 01 FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseHex(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(Hex(*got), c.want);
  }
}

TEST(ParseHexTest, Errors) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Positions count from 1 in the text as typed: in "0x2Z" the Z is character 4, prefix included.
  // For "2A 0 1" the position is that of the lone digit, not of the blank that exposes it.
  const Case cases[] = {
      {"2A 0G", "bad hex: \"G\" at character 5 is not a hex digit"},
      {"0x2Z", "bad hex: \"Z\" at character 4 is not a hex digit"},
      {"2A0", "bad hex: the last byte has only one digit"},
      {"2A 0 1", "bad hex: a byte needs two digits, the one at character 4 has one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseHex(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace morvane::tools
