#pragma once

// Fixtures shared by the tests of the record, its JSON form, the receiver, the frame
// tool and the end-to-end tests: the distinct-fields frame (every field but the two
// padding bytes set to a value of its own, so that offsets and byte order show in the
// values), the zero record, and the texts the service makes of them.

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "internal/tcms/record.hpp"

namespace morvane::tcms::testdata {

// The distinct-fields frame as it arrives on the wire.
inline constexpr std::array<std::uint8_t, kFrameSize> kDistinctFieldsFrame = {
    0x2A, 0x01, 0x0A, 0x14, 0x1E, 0x28, 0x32, 0x00, 0x00, 0x00, 0x12, 0x67, 0x65, 0x53, 0xF1, 0x00,
    0x80, 0x00, 0x34, 0x04, 0x12, 0x34, 0xAB, 0xCD, 0x65, 0x53, 0xF0, 0xFF, 0x40, 0x00, 0x09, 0x0C,
    0x41, 0x48, 0x00, 0x00, 0x01, 0x0E, 0x00, 0x03, 0x80, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x01, 0x00,
    0x01, 0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x42, 0x51, 0x78, 0x6C,
    0x40, 0x9C, 0xEE, 0x63,
};

// The distinct-fields frame as a record; its two padding bytes are zero.
inline SensorbusStsM DistinctFieldsRecord() {
  SensorbusStsM r;
  r.LifeB = 42;
  r.ModeB = 1;
  r.StationCode1 = 10;
  r.StationCode2 = 20;
  r.StationCode3 = 30;
  r.StationCode4 = 40;
  r.StationCode5 = 50;
  r.ServiceNumber = 4711;
  r.TimeDateSeconds = 1700000000;
  r.TimeDateFractions = 32768;
  r.GpsLatitude = 52;
  r.GpsLongitude = 4;
  r.GpsLatitudeFd = 4660;
  r.GpsLongitudeFd = 43981;
  r.GpsUtcTimeDateSeconds = 1699999999;
  r.GpsUtcTimeDateFractions = 16384;
  r.GpsNumberOfSatellites = 9;
  r.HDOP = 12;
  r.GpsSpeedOverGround = 12.5f;
  r.GpsDirections = 270;
  r.FailCcuEtdW = 3;
  r.FailDispDW = 2147483649u;
  r.FailWifiApB = 255;
  r.FailSwitchW = 256;
  r.SwVerObisBvar1 = 258;
  r.SwVerObisBvar2 = 772;
  r.SwVerEtdA1var1 = 1;
  r.SwVerEtdA1var2 = 2;
  r.SwVerEtdA2var1 = 3;
  r.SwVerEtdA2var2 = 4;
  r.GpsLatitudeDD = 52.3676f;   // 0x4251786C
  r.GpsLongitudeDD = 4.9041f;   // 0x409CEE63
  return r;
}

// Every integer field at its largest value, so that each takes its longest text; the
// floats are zero, for the caller to choose.
inline SensorbusStsM LargestIntegersRecord() {
  SensorbusStsM r;
  r.LifeB = 255;
  r.ModeB = 255;
  r.StationCode1 = 255;
  r.StationCode2 = 255;
  r.StationCode3 = 255;
  r.StationCode4 = 255;
  r.StationCode5 = 255;
  r.Padding1 = 255;
  r.ServiceNumber = 4294967295;
  r.TimeDateSeconds = 4294967295;
  r.TimeDateFractions = 65535;
  r.GpsLatitude = 255;
  r.GpsLongitude = 255;
  r.GpsLatitudeFd = 65535;
  r.GpsLongitudeFd = 65535;
  r.GpsUtcTimeDateSeconds = 4294967295;
  r.GpsUtcTimeDateFractions = 65535;
  r.GpsNumberOfSatellites = 255;
  r.HDOP = 255;
  r.GpsDirections = 65535;
  r.FailCcuEtdW = 65535;
  r.FailDispDW = 4294967295;
  r.FailWifiApB = 255;
  r.Padding2 = 255;
  r.FailSwitchW = 65535;
  r.SwVerObisBvar1 = 65535;
  r.SwVerObisBvar2 = 65535;
  r.SwVerEtdA1var1 = 65535;
  r.SwVerEtdA1var2 = 65535;
  r.SwVerEtdA2var1 = 65535;
  r.SwVerEtdA2var2 = 65535;
  return r;
}

// The text form the receive task logs.
inline constexpr char kDistinctFieldsText[] =
    "&{LifeB:42 ModeB:1 StationCode1:10 StationCode2:20 StationCode3:30 StationCode4:40 "
    "StationCode5:50 Padding1:0 ServiceNumber:4711 TimeDateSeconds:1700000000 TimeDateFractions:32768 "
    "GpsLatitude:52 GpsLongitude:4 GpsLatitudeFd:4660 GpsLongitudeFd:43981 "
    "GpsUtcTimeDateSeconds:1699999999 GpsUtcTimeDateFractions:16384 GpsNumberOfSatellites:9 HDOP:12 "
    "GpsSpeedOverGround:12.5 GpsDirections:270 FailCcuEtdW:3 FailDispDW:2147483649 FailWifiApB:255 "
    "Padding2:0 FailSwitchW:256 SwVerObisBvar1:258 SwVerObisBvar2:772 SwVerEtdA1var1:1 SwVerEtdA1var2:2 "
    "SwVerEtdA2var1:3 SwVerEtdA2var2:4 GpsLatitudeDD:52.3676 GpsLongitudeDD:4.9041}";

// The first ten bytes of the distinct-fields frame and zeros after them: ServiceNumber had only its
// two zero high bytes in there.
inline constexpr char kDistinctFieldsFirstTenBytesText[] =
    "&{LifeB:42 ModeB:1 StationCode1:10 StationCode2:20 StationCode3:30 StationCode4:40 "
    "StationCode5:50 Padding1:0 ServiceNumber:0 TimeDateSeconds:0 TimeDateFractions:0 GpsLatitude:0 "
    "GpsLongitude:0 GpsLatitudeFd:0 GpsLongitudeFd:0 GpsUtcTimeDateSeconds:0 GpsUtcTimeDateFractions:0 "
    "GpsNumberOfSatellites:0 HDOP:0 GpsSpeedOverGround:0 GpsDirections:0 FailCcuEtdW:0 FailDispDW:0 "
    "FailWifiApB:0 Padding2:0 FailSwitchW:0 SwVerObisBvar1:0 SwVerObisBvar2:0 SwVerEtdA1var1:0 "
    "SwVerEtdA1var2:0 SwVerEtdA2var1:0 SwVerEtdA2var2:0 GpsLatitudeDD:0 GpsLongitudeDD:0}";

inline constexpr char kZeroText[] =
    "&{LifeB:0 ModeB:0 StationCode1:0 StationCode2:0 StationCode3:0 StationCode4:0 StationCode5:0 "
    "Padding1:0 ServiceNumber:0 TimeDateSeconds:0 TimeDateFractions:0 GpsLatitude:0 GpsLongitude:0 "
    "GpsLatitudeFd:0 GpsLongitudeFd:0 GpsUtcTimeDateSeconds:0 GpsUtcTimeDateFractions:0 "
    "GpsNumberOfSatellites:0 HDOP:0 GpsSpeedOverGround:0 GpsDirections:0 FailCcuEtdW:0 FailDispDW:0 "
    "FailWifiApB:0 Padding2:0 FailSwitchW:0 SwVerObisBvar1:0 SwVerObisBvar2:0 SwVerEtdA1var1:0 "
    "SwVerEtdA1var2:0 SwVerEtdA2var1:0 SwVerEtdA2var2:0 GpsLatitudeDD:0 GpsLongitudeDD:0}";

// The JSON bodies served for them, with their closing newline.
inline constexpr char kDistinctFieldsJSON[] =
    R"({"life_b":42,"mode_b":1,"station_code_1":10,"station_code_2":20,"station_code_3":30,)"
    R"("station_code_4":40,"station_code_5":50,"padding_1":0,"service_number":4711,)"
    R"("time_date_seconds":1700000000,"time_date_fractions":32768,"gps_latitude":52,"gps_longitude":4,)"
    R"("gps_latitude_fd":4660,"gps_longitude_fd":43981,"gps_utc_time_date_seconds":1699999999,)"
    R"("gps_utc_time_date_fractions":16384,"gps_number_of_satellites":9,"hdop":12,)"
    R"("gps_speed_over_ground":12.5,"gps_directions":270,"fail_ccu_etd_w":3,"fail_disp_dw":2147483649,)"
    R"("fail_wifi_ap_b":255,"padding_2":0,"fail_switch_w":256,"sw_ver_obis_bvar_1":258,)"
    R"("sw_ver_obis_bvar_2":772,"sw_ver_etd_a_1_var_1":1,"sw_ver_etd_a_1_var_2":2,)"
    R"("sw_ver_etd_a_2_var_1":3,"sw_ver_etd_a_2_var_2":4,"gps_latitude_dd":52.3676,)"
    R"("gps_longitude_dd":4.9041})"
    "\n";

inline constexpr char kZeroJSON[] =
    R"({"life_b":0,"mode_b":0,"station_code_1":0,"station_code_2":0,"station_code_3":0,)"
    R"("station_code_4":0,"station_code_5":0,"padding_1":0,"service_number":0,"time_date_seconds":0,)"
    R"("time_date_fractions":0,"gps_latitude":0,"gps_longitude":0,"gps_latitude_fd":0,)"
    R"("gps_longitude_fd":0,"gps_utc_time_date_seconds":0,"gps_utc_time_date_fractions":0,)"
    R"("gps_number_of_satellites":0,"hdop":0,"gps_speed_over_ground":0,"gps_directions":0,)"
    R"("fail_ccu_etd_w":0,"fail_disp_dw":0,"fail_wifi_ap_b":0,"padding_2":0,"fail_switch_w":0,)"
    R"("sw_ver_obis_bvar_1":0,"sw_ver_obis_bvar_2":0,"sw_ver_etd_a_1_var_1":0,)"
    R"("sw_ver_etd_a_1_var_2":0,"sw_ver_etd_a_2_var_1":0,"sw_ver_etd_a_2_var_2":0,)"
    R"("gps_latitude_dd":0,"gps_longitude_dd":0})"
    "\n";

// The receive task's log lines, without their time pair.
inline std::string ReceivedLine(const std::string& text) {
  return "level=info msg=\"Received SensorbusStsM packet: " + text + "\"";
}
inline std::string ListeningLine(const std::string& endpoint) {
  return "level=info msg=\"Listening for TCMS packets on " + endpoint + "\"";
}
inline constexpr char kClosingLine[] = R"(level=info msg="closing udp receiver and connection")";

// Bytes as upper-case hex pairs separated by blanks ("2A 01 0A"), the form the frame
// tool's --hex takes.
inline std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%s%02X", out.empty() ? "" : " ", b);
    out += buf;
  }
  return out;
}

// `text` with its first `from` replaced by `to`.
inline std::string ReplaceOnce(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

}  // namespace morvane::tcms::testdata
