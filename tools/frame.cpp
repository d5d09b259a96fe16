#include "tools/frame.hpp"

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>

namespace morvane::tools {
namespace {

using tcms::SensorbusStsM;

// The record's members lie exactly where the frame has them (same order, no gaps),
// so one offset serves both.
constexpr FieldInfo kFields[] = {
    {"life_b", offsetof(SensorbusStsM, LifeB), FieldKind::U8},
    {"mode_b", offsetof(SensorbusStsM, ModeB), FieldKind::U8},
    {"station_code_1", offsetof(SensorbusStsM, StationCode1), FieldKind::U8},
    {"station_code_2", offsetof(SensorbusStsM, StationCode2), FieldKind::U8},
    {"station_code_3", offsetof(SensorbusStsM, StationCode3), FieldKind::U8},
    {"station_code_4", offsetof(SensorbusStsM, StationCode4), FieldKind::U8},
    {"station_code_5", offsetof(SensorbusStsM, StationCode5), FieldKind::U8},
    {"padding_1", offsetof(SensorbusStsM, Padding1), FieldKind::U8},
    {"service_number", offsetof(SensorbusStsM, ServiceNumber), FieldKind::U32},
    {"time_date_seconds", offsetof(SensorbusStsM, TimeDateSeconds), FieldKind::U32},
    {"time_date_fractions", offsetof(SensorbusStsM, TimeDateFractions), FieldKind::U16},
    {"gps_latitude", offsetof(SensorbusStsM, GpsLatitude), FieldKind::U8},
    {"gps_longitude", offsetof(SensorbusStsM, GpsLongitude), FieldKind::U8},
    {"gps_latitude_fd", offsetof(SensorbusStsM, GpsLatitudeFd), FieldKind::U16},
    {"gps_longitude_fd", offsetof(SensorbusStsM, GpsLongitudeFd), FieldKind::U16},
    {"gps_utc_time_date_seconds", offsetof(SensorbusStsM, GpsUtcTimeDateSeconds), FieldKind::U32},
    {"gps_utc_time_date_fractions", offsetof(SensorbusStsM, GpsUtcTimeDateFractions), FieldKind::U16},
    {"gps_number_of_satellites", offsetof(SensorbusStsM, GpsNumberOfSatellites), FieldKind::U8},
    {"hdop", offsetof(SensorbusStsM, HDOP), FieldKind::U8},
    {"gps_speed_over_ground", offsetof(SensorbusStsM, GpsSpeedOverGround), FieldKind::F32},
    {"gps_directions", offsetof(SensorbusStsM, GpsDirections), FieldKind::U16},
    {"fail_ccu_etd_w", offsetof(SensorbusStsM, FailCcuEtdW), FieldKind::U16},
    {"fail_disp_dw", offsetof(SensorbusStsM, FailDispDW), FieldKind::U32},
    {"fail_wifi_ap_b", offsetof(SensorbusStsM, FailWifiApB), FieldKind::U8},
    {"padding_2", offsetof(SensorbusStsM, Padding2), FieldKind::U8},
    {"fail_switch_w", offsetof(SensorbusStsM, FailSwitchW), FieldKind::U16},
    {"sw_ver_obis_bvar_1", offsetof(SensorbusStsM, SwVerObisBvar1), FieldKind::U16},
    {"sw_ver_obis_bvar_2", offsetof(SensorbusStsM, SwVerObisBvar2), FieldKind::U16},
    {"sw_ver_etd_a_1_var_1", offsetof(SensorbusStsM, SwVerEtdA1var1), FieldKind::U16},
    {"sw_ver_etd_a_1_var_2", offsetof(SensorbusStsM, SwVerEtdA1var2), FieldKind::U16},
    {"sw_ver_etd_a_2_var_1", offsetof(SensorbusStsM, SwVerEtdA2var1), FieldKind::U16},
    {"sw_ver_etd_a_2_var_2", offsetof(SensorbusStsM, SwVerEtdA2var2), FieldKind::U16},
    {"gps_latitude_dd", offsetof(SensorbusStsM, GpsLatitudeDD), FieldKind::F32},
    {"gps_longitude_dd", offsetof(SensorbusStsM, GpsLongitudeDD), FieldKind::F32},
};
static_assert(std::size(kFields) == 34);
static_assert(offsetof(SensorbusStsM, GpsLongitudeDD) == 64);

std::size_t width(FieldKind kind) {
  switch (kind) {
    case FieldKind::U8: return 1;
    case FieldKind::U16: return 2;
    case FieldKind::U32:
    case FieldKind::F32: return 4;
  }
  return 0;
}

std::uint64_t maxValue(FieldKind kind) {
  switch (kind) {
    case FieldKind::U8: return 0xFF;
    case FieldKind::U16: return 0xFFFF;
    case FieldKind::U32:
    case FieldKind::F32: return 0xFFFFFFFF;
  }
  return 0;
}

void putBigEndian(std::uint8_t* at, std::size_t size, std::uint32_t value) {
  for (std::size_t i = 0; i < size; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}

// Unsigned decimal or 0x hexadecimal, the whole text; nullopt-like false on junk.
bool parseUnsigned(std::string_view text, std::uint64_t& value, bool& tooBig) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  tooBig = false;
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (end != text.data() + text.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    tooBig = true;
    return true;
  }
  return ec == std::errc();
}

std::expected<std::uint32_t, Error> floatBits(const FieldInfo& field, std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::uint64_t bits = 0;
    bool tooBig = false;
    if (!parseUnsigned(text, bits, tooBig)) {
      return std::unexpected(Error("value " + quoted(text) + " for " + std::string(field.key) +
                                   " is not a number"));
    }
    if (tooBig || bits > 0xFFFFFFFF) {
      return std::unexpected(Error("value " + std::string(text) + " for " + std::string(field.key) +
                                   " is out of range (a bit pattern has at most 8 hex digits)"));
    }
    return static_cast<std::uint32_t>(bits);
  }
  // from_chars takes "-" but not "+" in front; a sign after the "+" is no number.
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits = {};
  }
  float value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  bool whole = !digits.empty() && end == digits.data() + digits.size();
  if (!whole || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::unexpected(Error("value " + quoted(text) + " for " + std::string(field.key) + " is not a number"));
  }
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(Error("value " + std::string(text) + " for " + std::string(field.key) +
                                 " is out of range for a 32-bit float"));
  }
  return std::bit_cast<std::uint32_t>(value);
}

}  // namespace

std::span<const FieldInfo> Fields() { return kFields; }

const FieldInfo* FindField(std::string_view key) {
  for (const FieldInfo& f : kFields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

std::expected<void, Error> SetField(std::span<std::uint8_t, tcms::kFrameSize> frame, std::string_view assignment) {
  std::size_t eq = assignment.find('=');
  if (eq == std::string_view::npos) {
    return std::unexpected(Error("--set wants key=value, got " + quoted(assignment)));
  }
  std::string_view key = assignment.substr(0, eq);
  std::string_view text = assignment.substr(eq + 1);
  const FieldInfo* field = FindField(key);
  if (field == nullptr) {
    return std::unexpected(Error("unknown field " + quoted(key) + " (--help lists the 34 keys)"));
  }

  std::uint32_t value = 0;
  if (field->kind == FieldKind::F32) {
    auto bits = floatBits(*field, text);
    if (!bits) return std::unexpected(bits.error());
    value = *bits;
  } else {
    std::uint64_t number = 0;
    bool tooBig = false;
    if (!parseUnsigned(text, number, tooBig)) {
      // A minus sign in front of digits is a number, just not one this field holds.
      if (text.size() > 1 && text[0] == '-' && parseUnsigned(text.substr(1), number, tooBig)) {
        tooBig = true;
      } else {
        return std::unexpected(Error("value " + quoted(text) + " for " + std::string(key) + " is not a number"));
      }
    }
    if (tooBig || number > maxValue(field->kind)) {
      return std::unexpected(Error("value " + std::string(text) + " for " + std::string(key) +
                                   " is out of range (0 to " + std::to_string(maxValue(field->kind)) + ")"));
    }
    value = static_cast<std::uint32_t>(number);
  }
  putBigEndian(frame.data() + field->offset, width(field->kind), value);
  return {};
}

Frame PackSensorbusStsM(const tcms::SensorbusStsM& record) {
  Frame frame{};
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  for (const FieldInfo& f : kFields) {
    std::uint32_t value = 0;
    switch (f.kind) {
      case FieldKind::U8: value = bytes[f.offset]; break;
      case FieldKind::U16: {
        std::uint16_t v;
        std::memcpy(&v, bytes + f.offset, sizeof v);
        value = v;
        break;
      }
      case FieldKind::U32:
      case FieldKind::F32: std::memcpy(&value, bytes + f.offset, sizeof value); break;
    }
    putBigEndian(frame.data() + f.offset, width(f.kind), value);
  }
  return frame;
}

std::expected<std::vector<std::uint8_t>, Error> ParseHex(std::string_view text) {
  std::size_t skipped = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    skipped = 2;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int nibble;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      nibble = c - 'A' + 10;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == '-') {
      if (high >= 0) {
        return std::unexpected(Error("bad hex: a byte needs two digits, the one at character " +
                                     std::to_string(skipped + i) + " has one"));
      }
      continue;
    } else {
      return std::unexpected(Error("bad hex: " + quoted(std::string_view(&text[i], 1)) + " at character " +
                                   std::to_string(skipped + i + 1) + " is not a hex digit"));
    }
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + nibble));
      high = -1;
    }
  }
  if (high >= 0) return std::unexpected(Error("bad hex: the last byte has only one digit"));
  return out;
}

}  // namespace morvane::tools
