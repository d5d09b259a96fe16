/*
 * Checks decoding and the text form together: the tests build a frame of bytes, unpack it and
 * compare the resulting text, the record's bytes or the error. Most tables change one field in an
 * otherwise zero frame, so a wrong offset or byte order shows up as a wrong number under a known
 * name. The remaining tests cover the edges: input shorter or longer than a frame, and the longest
 * text a record can have. Expected texts are spelled out in full rather than computed by the code
 * under test.
 */
#include "internal/tcms/record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/testdata/testdata.hpp"

namespace morvane::tcms {
namespace {

using Frame = std::array<std::uint8_t, kFrameSize>;

// A zero frame with `bytes` laid over it from `offset` on. The two together must stay within
// kFrameSize, 68 bytes, since the copy does not check. FrameWith(20, {0x12, 0x34}) fills just
// GpsLatitudeFd.
Frame FrameWith(std::size_t offset, std::initializer_list<std::uint8_t> bytes) {
  Frame frame{};
  std::copy(bytes.begin(), bytes.end(), frame.begin() + static_cast<std::ptrdiff_t>(offset));
  return frame;
}

using testdata::kDistinctFieldsFrame;
using testdata::kDistinctFieldsText;
using testdata::kZeroText;

// A decoding failure is returned as text too, so that it appears as a readable mismatch in the
// caller's comparison.
std::string DecodeAndFormat(std::span<const std::uint8_t> bytes) {
  auto record = UnpackSensorbusStsM(bytes);
  if (!record) return "error: " + record.error().Text();
  return FormatSensorbusStsM(*record);
}

// Compares bytes because == on floats would call a NaN different from itself and -0 equal to 0.
bool SameRecord(const SensorbusStsM& a, const SensorbusStsM& b) {
  // The record has no padding, so its bytes are its fields (NaN payloads included).
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Zero can come about in two ways, by decoding zero bytes and by the members' default values, and
// both must give the same text.
TEST(RecordText, AllZeroFrameAndNewRecord) {
  const Frame zeros{};
  EXPECT_EQ(DecodeAndFormat(zeros), kZeroText);
  EXPECT_EQ(FormatSensorbusStsM(SensorbusStsM{}), kZeroText);
}

// Compares one whole line, so the order of the fields, their names and the separators are checked
// as well as the values.
TEST(RecordText, DistinctFieldsFrame) {
  EXPECT_EQ(DecodeAndFormat(kDistinctFieldsFrame), kDistinctFieldsText);
}

// One field's bytes in a zero frame, and the piece of text they must produce. The space in front
// of the name matters: without it, "TimeDateFractions:" would also be found inside
// "GpsUtcTimeDateFractions:". The character after the value keeps 255 from matching the start of a
// longer number.
struct FieldCase {
  const char* label;
  std::size_t offset;
  std::initializer_list<std::uint8_t> bytes;
  const char* wantInText;  // "Name:value" followed by the space or brace after it
};

// Rows with the top bit set would turn negative if a field were read as signed, and 0x41 would
// print as "A" if an 8-bit field were written as a character.
TEST(RecordDecode, FieldsAreBigEndianAndUnsigned) {
  const FieldCase cases[] = {
      {"16-bit most significant byte first", 20, {0x12, 0x34}, " GpsLatitudeFd:4660 "},
      {"16-bit largest", 16, {0xFF, 0xFF}, " TimeDateFractions:65535 "},
      {"32-bit byte order", 8, {0x01, 0x02, 0x03, 0x04}, " ServiceNumber:16909060 "},
      {"32-bit top bit set has no sign", 40, {0x80, 0x00, 0x00, 0x01}, " FailDispDW:2147483649 "},
      {"32-bit largest", 40, {0xFF, 0xFF, 0xFF, 0xFF}, " FailDispDW:4294967295 "},
      {"8-bit value as a number, not a letter", 0, {0x41}, "&{LifeB:65 "},
      {"8-bit largest", 44, {0xFF}, " FailWifiApB:255 "},
      {"first padding byte is a field", 7, {0x07}, " Padding1:7 "},
      {"second padding byte is a field", 45, {0xFE}, " Padding2:254 "},
      {"last 16-bit field", 58, {0x01, 0x00}, " SwVerEtdA2var2:256 "},
      {"last float field", 64, {0x3F, 0x00, 0x00, 0x00}, " GpsLongitudeDD:0.5}"},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = DecodeAndFormat(FrameWith(c.offset, c.bytes));
    EXPECT_NE(text.find(c.wantInText), std::string::npos) << text;
  }
  // Looks at the member itself, to show that a padding byte is kept in the record and not only in
  // the text.
  auto padded = UnpackSensorbusStsM(FrameWith(7, {0x07}));
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->Padding1, 7);
}

struct FloatCase {
  std::array<std::uint8_t, 4> bytes;
  const char* text;
};

// Each row puts the same four bytes into all three float fields and checks both the decoded bits
// and the text. The rows around the layout bounds fix where the exponent form begins: 999999 and
// 0.0001 are written plainly, 1e+06 and 3e-05 are not.
TEST(RecordText, FloatFields) {
  const FloatCase cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, "0"},
      {{0x80, 0x00, 0x00, 0x00}, "-0"},
      {{0x41, 0x48, 0x00, 0x00}, "12.5"},
      {{0xBF, 0xC0, 0x00, 0x00}, "-1.5"},
      {{0x3D, 0xCC, 0xCC, 0xCD}, "0.1"},
      {{0x47, 0xF1, 0x20, 0x00}, "123456"},
      {{0x49, 0x74, 0x24, 0x00}, "1e+06"},
      {{0x49, 0x96, 0xB4, 0x38}, "1.234567e+06"},
      {{0x4B, 0x80, 0x00, 0x00}, "1.6777216e+07"},
      {{0x38, 0xD1, 0xB7, 0x17}, "0.0001"},
      {{0x37, 0x27, 0xC5, 0xAC}, "1e-05"},
      {{0x42, 0x51, 0x78, 0x6C}, "52.3676"},
      {{0x7F, 0x7F, 0xFF, 0xFF}, "3.4028235e+38"},
      {{0x00, 0x00, 0x00, 0x01}, "1e-45"},
      {{0x7F, 0x80, 0x00, 0x00}, "+Inf"},
      {{0xFF, 0x80, 0x00, 0x00}, "-Inf"},
      {{0x7F, 0xC0, 0x00, 0x00}, "NaN"},
      // Layout bounds, NaN sign and payload, subnormals.
      {{0x47, 0xC3, 0x50, 0x00}, "100000"},
      {{0x49, 0x74, 0x23, 0xF0}, "999999"},
      {{0x39, 0x1D, 0x49, 0x52}, "0.00015"},
      {{0x37, 0xFB, 0xA8, 0x82}, "3e-05"},
      {{0xC2, 0xF6, 0xE9, 0x79}, "-123.456"},
      {{0x50, 0x5F, 0x84, 0x76}, "1.5e+10"},
      {{0x3F, 0x00, 0x00, 0x00}, "0.5"},
      {{0x00, 0x80, 0x00, 0x00}, "1.1754944e-38"},
      {{0x00, 0x7F, 0xFF, 0xFF}, "1.1754942e-38"},
      {{0x80, 0x00, 0x00, 0x01}, "-1e-45"},
      {{0xFF, 0xC0, 0x00, 0x01}, "NaN"},
      {{0x7F, 0x80, 0x00, 0x01}, "NaN"},
  };
  for (const FloatCase& c : cases) {
    char label[32];
    std::snprintf(label, sizeof label, "%02X %02X %02X %02X", c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3]);
    SCOPED_TRACE(label);
    const auto& b = c.bytes;
    Frame frame{};
    // The offsets of GpsSpeedOverGround, GpsLatitudeDD and GpsLongitudeDD.
    for (std::size_t offset : {32, 60, 64}) std::copy(b.begin(), b.end(), frame.begin() + static_cast<std::ptrdiff_t>(offset));
    auto record = UnpackSensorbusStsM(frame);
    ASSERT_TRUE(record.has_value()) << record.error().Text();

    // The expected bits are put together separately from the decoder and compared as integers, so
    // NaN payloads and the sign of -0 count.
    const std::uint32_t bits = (std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    EXPECT_EQ(std::bit_cast<std::uint32_t>(record->GpsSpeedOverGround), bits);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(record->GpsLongitudeDD), bits);

    const std::string text = FormatSensorbusStsM(*record);
    const std::string t = c.text;
    // Including the neighbouring GpsDirections:0 shows that the float's text ends where it should
    // and that its bytes did not spill into the next field.
    EXPECT_NE(text.find(" GpsSpeedOverGround:" + t + " GpsDirections:0 "), std::string::npos) << text;
    EXPECT_NE(text.find(" GpsLatitudeDD:" + t + " GpsLongitudeDD:" + t + "}"), std::string::npos) << text;
  }
}

struct ShortInputCase {
  std::size_t size;
  const char* error;
};

// Sizes 8 to 12 step across ServiceNumber: 8 ends just before it, 9 and 11 inside it, and 12 just
// after it, which is again the start of a field. 67 is one byte short of a whole frame and must
// still fail.
TEST(RecordDecode, ShortInputs) {
  const ShortInputCase cases[] = {
      {0, "EOF"},              // nothing at all
      {1, "EOF"},              // ends before ModeB
      {8, "EOF"},              // ends before ServiceNumber
      {9, "unexpected EOF"},   // one byte into ServiceNumber
      {11, "unexpected EOF"},  // three bytes into ServiceNumber
      {12, "EOF"},
      {17, "unexpected EOF"},  // inside TimeDateFractions
      {33, "unexpected EOF"},  // inside the first float
      {63, "unexpected EOF"},
      {64, "EOF"},             // GpsLongitudeDD would start here
      {65, "unexpected EOF"},
      {67, "unexpected EOF"},
  };
  for (const ShortInputCase& c : cases) {
    SCOPED_TRACE(c.size);
    // Exactly `size` bytes on the heap, so a read past them is caught by the sanitizer.
    std::vector<std::uint8_t> input(kDistinctFieldsFrame.begin(), kDistinctFieldsFrame.begin() + static_cast<std::ptrdiff_t>(c.size));
    auto record = UnpackSensorbusStsM(input);
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().Text(), c.error);
  }
}

TEST(RecordDecode, BytesAfterTheFrameAreIgnored) {
  std::vector<std::uint8_t> exact(kDistinctFieldsFrame.begin(), kDistinctFieldsFrame.end());
  auto base = UnpackSensorbusStsM(exact);
  ASSERT_TRUE(base.has_value()) << base.error().Text();

  // One byte more than a frame, and far more than one. The filler is not zero, so a decoder that
  // read past the frame would be likely to show it.
  for (std::size_t size : {std::size_t{69}, std::size_t{2048}}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> longer(size, 0xA5);
    std::copy(kDistinctFieldsFrame.begin(), kDistinctFieldsFrame.end(), longer.begin());
    auto record = UnpackSensorbusStsM(longer);
    ASSERT_TRUE(record.has_value()) << record.error().Text();
    EXPECT_TRUE(SameRecord(*record, *base));
    EXPECT_EQ(FormatSensorbusStsM(*record), kDistinctFieldsText);
  }
}

TEST(RecordText, LongestRecordFitsTheBuffer) {
  // Every integer at its largest; every float a nine-digit value with a negative
  // two-digit exponent and a sign, the longest float text there is.
  Frame frame;
  // In a float field these bytes would be a NaN, whose text has only three characters, so the
  // float fields are overwritten below.
  frame.fill(0xFF);
  const std::uint8_t longestFloat[] = {0x83, 0xAA, 0x24, 0x41};
  for (std::size_t offset : {32, 60, 64}) std::copy(std::begin(longestFloat), std::end(longestFloat), frame.begin() + static_cast<std::ptrdiff_t>(offset));
  auto record = UnpackSensorbusStsM(frame);
  ASSERT_TRUE(record.has_value());

  const std::string want =
      "&{LifeB:255 ModeB:255 StationCode1:255 StationCode2:255 StationCode3:255 StationCode4:255 "
      "StationCode5:255 Padding1:255 ServiceNumber:4294967295 TimeDateSeconds:4294967295 "
      "TimeDateFractions:65535 GpsLatitude:255 GpsLongitude:255 GpsLatitudeFd:65535 GpsLongitudeFd:65535 "
      "GpsUtcTimeDateSeconds:4294967295 GpsUtcTimeDateFractions:65535 GpsNumberOfSatellites:255 HDOP:255 "
      "GpsSpeedOverGround:-1.00000255e-36 GpsDirections:65535 FailCcuEtdW:65535 FailDispDW:4294967295 "
      "FailWifiApB:255 Padding2:255 FailSwitchW:65535 SwVerObisBvar1:65535 SwVerObisBvar2:65535 "
      "SwVerEtdA1var1:65535 SwVerEtdA1var2:65535 SwVerEtdA2var1:65535 SwVerEtdA2var2:65535 "
      "GpsLatitudeDD:-1.00000255e-36 GpsLongitudeDD:-1.00000255e-36}";
  // Checks the literal first, so a slip in the expected text is not mistaken for a wrong
  // kMaxFormattedSize. The bound must match exactly: a smaller one would let the formatter overrun
  // its buffer.
  ASSERT_EQ(want.size(), 697u);
  EXPECT_EQ(kMaxFormattedSize, want.size());

  std::vector<char> buffer(kMaxFormattedSize);  // exact size: an overrun is caught under ASan
  const std::size_t length = FormatSensorbusStsM(*record, buffer.data());
  EXPECT_EQ(std::string(buffer.data(), length), want);
  EXPECT_EQ(FormatSensorbusStsM(*record), want);
}

}  // namespace
}  // namespace morvane::tcms
