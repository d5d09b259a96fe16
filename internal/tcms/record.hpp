#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "internal/errors/error.hpp"

namespace morvane::tcms {

// The sensor-bus status record: 34 fields in wire order. A new record is all zero.
// Field names are part of the record's text form.
struct SensorbusStsM {
  std::uint8_t LifeB = 0;
  std::uint8_t ModeB = 0;
  std::uint8_t StationCode1 = 0;
  std::uint8_t StationCode2 = 0;
  std::uint8_t StationCode3 = 0;
  std::uint8_t StationCode4 = 0;
  std::uint8_t StationCode5 = 0;
  std::uint8_t Padding1 = 0;
  std::uint32_t ServiceNumber = 0;
  std::uint32_t TimeDateSeconds = 0;
  std::uint16_t TimeDateFractions = 0;
  std::uint8_t GpsLatitude = 0;
  std::uint8_t GpsLongitude = 0;
  std::uint16_t GpsLatitudeFd = 0;
  std::uint16_t GpsLongitudeFd = 0;
  std::uint32_t GpsUtcTimeDateSeconds = 0;
  std::uint16_t GpsUtcTimeDateFractions = 0;
  std::uint8_t GpsNumberOfSatellites = 0;
  std::uint8_t HDOP = 0;
  float GpsSpeedOverGround = 0;
  std::uint16_t GpsDirections = 0;
  std::uint16_t FailCcuEtdW = 0;
  std::uint32_t FailDispDW = 0;
  std::uint8_t FailWifiApB = 0;
  std::uint8_t Padding2 = 0;
  std::uint16_t FailSwitchW = 0;
  std::uint16_t SwVerObisBvar1 = 0;
  std::uint16_t SwVerObisBvar2 = 0;
  std::uint16_t SwVerEtdA1var1 = 0;
  std::uint16_t SwVerEtdA1var2 = 0;
  std::uint16_t SwVerEtdA2var1 = 0;
  std::uint16_t SwVerEtdA2var2 = 0;
  float GpsLatitudeDD = 0;
  float GpsLongitudeDD = 0;
};

// Size of one wire frame in bytes.
inline constexpr std::size_t kFrameSize = 68;

// The same shape as the frame, with no gaps.
static_assert(sizeof(SensorbusStsM) == kFrameSize);

// Decodes the first 68 bytes of `data` as a big-endian frame. Fails with "EOF" when
// the input ends exactly before a field, "unexpected EOF" when it ends inside one.
std::expected<SensorbusStsM, Error> UnpackSensorbusStsM(std::span<const std::byte> data);
std::expected<SensorbusStsM, Error> UnpackSensorbusStsM(std::span<const std::uint8_t> data);

// Longest text of one float field ("-1.23456789e-38"): sign, nine digits, point, exponent.
inline constexpr std::size_t kMaxFloatTextSize = 15;

// Longest text form of a record in bytes. The longest possible text is 697 bytes
// (every field at its longest text); record.cpp checks this bound at compile time.
inline constexpr std::size_t kMaxFormattedSize = 1024;

// The record's one-line text form "&{LifeB:0 ModeB:0 ...}".
std::string FormatSensorbusStsM(const SensorbusStsM& record);

// Writes the text form into `out` (at least kMaxFormattedSize bytes) and returns
// its length; the allocation-free form for the receive path.
std::size_t FormatSensorbusStsM(const SensorbusStsM& record, char* out);

// Shortest decimal digits that read back as the same single-precision value:
// value = 0.d1...dn × 10^point, with no trailing zeros. Meant for finite, non-zero
// values; the sign is not part of the digits. Zero gives "0" with point 1; infinities
// and NaNs give count 0. Other text forms (JSON) lay out their own text from these.
struct ShortestDigits {
  char digits[10];
  int count;  // n, 1 to 9
  int point;  // p
};
ShortestDigits ShortestFloatDigits(float value);

// Writes one float field's text as in the record's text form ("NaN", "+Inf", "-Inf",
// "-0", "12.5", "1e+06", "1e-05") into `out` (at least kMaxFloatTextSize bytes) and
// returns its length.
std::size_t FormatFloat(float value, char* out);

}  // namespace morvane::tcms
