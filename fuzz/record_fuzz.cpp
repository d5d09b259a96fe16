// Any bytes through the frame decoder, then the decoded record through its text form.
// Checks: short inputs fail with the right end-of-input text; every field holds its
// big-endian bytes; the text form has every field in order and reads back to the same
// values; float texts are the shortest that read back, in the right layout.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "fuzz/float_text.hpp"
#include "internal/tcms/record.hpp"

namespace {

using morvane::tcms::SensorbusStsM;

struct FieldInfo {
  std::string_view name;
  std::size_t width;  // 1, 2 or 4
  bool isFloat;
};

// The frame's fields in wire order, written out here independently of the decoder.
constexpr FieldInfo kFields[] = {
    {"LifeB", 1, false},          {"ModeB", 1, false},
    {"StationCode1", 1, false},   {"StationCode2", 1, false},
    {"StationCode3", 1, false},   {"StationCode4", 1, false},
    {"StationCode5", 1, false},   {"Padding1", 1, false},
    {"ServiceNumber", 4, false},  {"TimeDateSeconds", 4, false},
    {"TimeDateFractions", 2, false}, {"GpsLatitude", 1, false},
    {"GpsLongitude", 1, false},   {"GpsLatitudeFd", 2, false},
    {"GpsLongitudeFd", 2, false}, {"GpsUtcTimeDateSeconds", 4, false},
    {"GpsUtcTimeDateFractions", 2, false}, {"GpsNumberOfSatellites", 1, false},
    {"HDOP", 1, false},           {"GpsSpeedOverGround", 4, true},
    {"GpsDirections", 2, false},  {"FailCcuEtdW", 2, false},
    {"FailDispDW", 4, false},     {"FailWifiApB", 1, false},
    {"Padding2", 1, false},       {"FailSwitchW", 2, false},
    {"SwVerObisBvar1", 2, false}, {"SwVerObisBvar2", 2, false},
    {"SwVerEtdA1var1", 2, false}, {"SwVerEtdA1var2", 2, false},
    {"SwVerEtdA2var1", 2, false}, {"SwVerEtdA2var2", 2, false},
    {"GpsLatitudeDD", 4, true},   {"GpsLongitudeDD", 4, true},
};

std::uint32_t bigEndian(const std::uint8_t* p, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// The field's value as it sits in the record, whose layout is the frame's.
std::uint32_t recordValue(const SensorbusStsM& r, std::size_t offset, std::size_t width) {
  const auto* base = reinterpret_cast<const unsigned char*>(&r) + offset;
  switch (width) {
    case 1: return *base;
    case 2: { std::uint16_t v; std::memcpy(&v, base, 2); return v; }
    default: { std::uint32_t v; std::memcpy(&v, base, 4); return v; }
  }
}

// Checks one float field's text against the value it stands for.
void checkFloatText(std::string_view text, float value) {
  if (std::isnan(value)) return FUZZ_CHECK_EQ(text, "NaN");
  if (std::isinf(value)) return FUZZ_CHECK_EQ(text, value > 0 ? "+Inf" : "-Inf");
  const std::string s(text);
  FUZZ_CHECK_MSG(morvane::fuzz::ReadsBackAs(s, value), s);
  std::string_view magnitude = text;
  FUZZ_CHECK_EQ(magnitude.starts_with('-') ? "-" : "", std::signbit(value) ? "-" : "");
  if (magnitude.starts_with('-')) magnitude.remove_prefix(1);
  if (value == 0) return FUZZ_CHECK_EQ(magnitude, "0");

  // Significant digits and the decimal exponent x, read off the text.
  std::string digits;
  int x;
  const std::size_t e = magnitude.find('e');
  if (e != std::string_view::npos) {
    const std::string_view mant = magnitude.substr(0, e);
    const std::string_view exp = magnitude.substr(e + 1);
    FUZZ_CHECK_MSG(exp.size() == 3 && (exp[0] == '+' || exp[0] == '-'), s);
    x = (exp[1] - '0') * 10 + (exp[2] - '0');
    if (exp[0] == '-') x = -x;
    FUZZ_CHECK_MSG(x < -4 || x >= 6, s);  // scientific only outside [-4, 6)
    FUZZ_CHECK_MSG(mant.size() == 1 || (mant.size() > 2 && mant[1] == '.'), s);
    FUZZ_CHECK_MSG(mant[0] >= '1' && mant[0] <= '9', s);
    for (char c : mant)
      if (c != '.') digits += c;
    FUZZ_CHECK_MSG(digits.back() != '0', s);
  } else {
    const std::size_t point = magnitude.find('.');
    const std::string_view whole = magnitude.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : magnitude.substr(point + 1);
    FUZZ_CHECK_MSG(!whole.empty() && (whole == "0" || whole[0] != '0'), s);
    if (point != std::string_view::npos) FUZZ_CHECK_MSG(!fraction.empty() && fraction.back() != '0', s);
    const std::string all = std::string(whole) + std::string(fraction);
    const std::size_t first = all.find_first_not_of('0');
    FUZZ_CHECK_MSG(first != std::string::npos, s);
    x = whole != "0" ? static_cast<int>(whole.size()) - 1 : -static_cast<int>(first);
    FUZZ_CHECK_MSG(x >= -4 && x < 6, s);  // plain only inside [-4, 6)
    digits = all.substr(first);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  }
  FUZZ_CHECK_MSG(!morvane::fuzz::ShorterReadsBack(std::fabs(value), static_cast<int>(digits.size())), s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto record = morvane::tcms::UnpackSensorbusStsM(std::span<const std::uint8_t>(data, size));

  if (size < morvane::tcms::kFrameSize) {
    FUZZ_CHECK(!record.has_value());
    bool atFieldStart = false;
    std::size_t offset = 0;
    for (const FieldInfo& f : kFields) {
      atFieldStart = atFieldStart || offset == size;
      offset += f.width;
    }
    FUZZ_CHECK_EQ(record.error().Text(), atFieldStart ? "EOF" : "unexpected EOF");
    return 0;
  }
  FUZZ_CHECK(record.has_value());

  char buffer[morvane::tcms::kMaxFormattedSize];
  const std::size_t length = morvane::tcms::FormatSensorbusStsM(*record, buffer);
  const std::string_view text(buffer, length);
  FUZZ_CHECK_EQ(morvane::tcms::FormatSensorbusStsM(*record), text);
  FUZZ_CHECK(length <= 697);
  FUZZ_CHECK(text.starts_with("&{") && text.ends_with("}"));

  std::string_view rest = text.substr(2, text.size() - 3);
  std::size_t offset = 0;
  for (const FieldInfo& f : kFields) {
    const std::uint32_t wire = bigEndian(data + offset, f.width);
    FUZZ_CHECK_MSG(recordValue(*record, offset, f.width) == wire, std::string(f.name));

    const std::size_t space = rest.find(' ');
    const std::string_view item = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    const std::size_t colon = item.find(':');
    FUZZ_CHECK_MSG(colon != std::string_view::npos, std::string(item));
    FUZZ_CHECK_EQ(item.substr(0, colon), f.name);
    const std::string_view value = item.substr(colon + 1);
    if (f.isFloat) {
      checkFloatText(value, morvane::fuzz::FloatFromBits(wire));
    } else {
      FUZZ_CHECK_EQ(value, std::to_string(wire));
    }
    offset += f.width;
  }
  FUZZ_CHECK_MSG(rest.empty(), std::string(rest));
  return 0;
}
