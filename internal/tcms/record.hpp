#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/error.hpp"
#include "base/number.hpp"

namespace morvane::tcms {

// The record's fields in wire order, one row each: the member, whose name is also the
// field's name in the text form; its JSON key; its type; its offset in the frame.
// Everything that lists the fields is made from these rows: the record itself,
// decoding, the text form, the JSON document, the frame tool's keys and the Wireshark
// dissector (tools/wireshark/gen-dissector reads them from this file).
#define MORVANE_SENSORBUS_FIELDS(X)                                             \
  X(LifeB, "life_b", std::uint8_t, 0)                                           \
  X(ModeB, "mode_b", std::uint8_t, 1)                                           \
  X(StationCode1, "station_code_1", std::uint8_t, 2)                            \
  X(StationCode2, "station_code_2", std::uint8_t, 3)                            \
  X(StationCode3, "station_code_3", std::uint8_t, 4)                            \
  X(StationCode4, "station_code_4", std::uint8_t, 5)                            \
  X(StationCode5, "station_code_5", std::uint8_t, 6)                            \
  X(Padding1, "padding_1", std::uint8_t, 7)                                     \
  X(ServiceNumber, "service_number", std::uint32_t, 8)                          \
  X(TimeDateSeconds, "time_date_seconds", std::uint32_t, 12)                    \
  X(TimeDateFractions, "time_date_fractions", std::uint16_t, 16)                \
  X(GpsLatitude, "gps_latitude", std::uint8_t, 18)                              \
  X(GpsLongitude, "gps_longitude", std::uint8_t, 19)                            \
  X(GpsLatitudeFd, "gps_latitude_fd", std::uint16_t, 20)                        \
  X(GpsLongitudeFd, "gps_longitude_fd", std::uint16_t, 22)                      \
  X(GpsUtcTimeDateSeconds, "gps_utc_time_date_seconds", std::uint32_t, 24)      \
  X(GpsUtcTimeDateFractions, "gps_utc_time_date_fractions", std::uint16_t, 28)  \
  X(GpsNumberOfSatellites, "gps_number_of_satellites", std::uint8_t, 30)        \
  X(HDOP, "hdop", std::uint8_t, 31)                                             \
  X(GpsSpeedOverGround, "gps_speed_over_ground", float, 32)                     \
  X(GpsDirections, "gps_directions", std::uint16_t, 36)                         \
  X(FailCcuEtdW, "fail_ccu_etd_w", std::uint16_t, 38)                           \
  X(FailDispDW, "fail_disp_dw", std::uint32_t, 40)                              \
  X(FailWifiApB, "fail_wifi_ap_b", std::uint8_t, 44)                            \
  X(Padding2, "padding_2", std::uint8_t, 45)                                    \
  X(FailSwitchW, "fail_switch_w", std::uint16_t, 46)                            \
  X(SwVerObisBvar1, "sw_ver_obis_bvar_1", std::uint16_t, 48)                    \
  X(SwVerObisBvar2, "sw_ver_obis_bvar_2", std::uint16_t, 50)                    \
  X(SwVerEtdA1var1, "sw_ver_etd_a_1_var_1", std::uint16_t, 52)                  \
  X(SwVerEtdA1var2, "sw_ver_etd_a_1_var_2", std::uint16_t, 54)                  \
  X(SwVerEtdA2var1, "sw_ver_etd_a_2_var_1", std::uint16_t, 56)                  \
  X(SwVerEtdA2var2, "sw_ver_etd_a_2_var_2", std::uint16_t, 58)                  \
  X(GpsLatitudeDD, "gps_latitude_dd", float, 60)                                \
  X(GpsLongitudeDD, "gps_longitude_dd", float, 64)

// The sensor-bus status record. A new record is all zero.
struct SensorbusStsM {
#define MORVANE_RECORD_MEMBER(name, key, type, offset) type name = 0;
  MORVANE_SENSORBUS_FIELDS(MORVANE_RECORD_MEMBER)
#undef MORVANE_RECORD_MEMBER
};

// One row of the field table as a value, for code that walks the fields at compile
// time: each field has a type of its own, so that every use of a field is resolved
// when it is compiled.
template <auto Member, std::size_t Offset>
struct Field {
  using Type = std::remove_cvref_t<decltype(std::declval<SensorbusStsM&>().*Member)>;
  static constexpr auto kMember = Member;
  static constexpr std::size_t kOffset = Offset;
  static constexpr std::size_t kWidth = sizeof(Type);
  std::string_view name;  // in the text form
  std::string_view key;   // in the JSON document and the frame tool
};

// The fields in wire order.
inline constexpr std::tuple kFields{
#define MORVANE_RECORD_FIELD(name, key, type, offset) Field<&SensorbusStsM::name, offset>{#name, key},
    MORVANE_SENSORBUS_FIELDS(MORVANE_RECORD_FIELD)
#undef MORVANE_RECORD_FIELD
};

inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(kFields)>;

// Calls `f(field)` for every field, in wire order.
template <typename F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, kFields);
}

// Size of one wire frame in bytes: the fields' widths added up.
inline constexpr std::size_t kFrameSize = [] {
  std::size_t size = 0;
  ForEachField([&](const auto& field) { size += field.kWidth; });
  return size;
}();

// The same shape as the frame, with no gaps: a record's bytes are its fields.
static_assert(sizeof(SensorbusStsM) == kFrameSize);

// Decodes the first kFrameSize bytes of `data` as a big-endian frame. Fails with "EOF" when
// the input ends exactly before a field, "unexpected EOF" when it ends inside one.
std::expected<SensorbusStsM, Error> UnpackSensorbusStsM(std::span<const std::uint8_t> data);

// Longest text form of a record in bytes: "&{", "}", a space between fields and
// every field as "Name:value" at its longest.
inline constexpr std::size_t kMaxFormattedSize = [] {
  std::size_t size = 3 + (kFieldCount - 1);
  ForEachField([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    size += field.name.size() + 1 + text::MaxNumberTextSize<typename F::Type>(text::kRecordFloat);
  });
  return size;
}();

// The record's one-line text form "&{LifeB:0 ModeB:0 ...}".
std::string FormatSensorbusStsM(const SensorbusStsM& record);

// Writes the text form into `out` (at least kMaxFormattedSize bytes) and returns
// its length; the allocation-free form for the receive path.
std::size_t FormatSensorbusStsM(const SensorbusStsM& record, char* out);

}  // namespace morvane::tcms
