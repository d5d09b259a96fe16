#include "internal/api/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace morvane::api {
namespace {

// The record is written straight into a stack buffer of the largest possible size:
// no allocation, no bounds checks per byte.
class Writer {
 public:
  explicit Writer(char* p) : p_(p) {}

  void Raw(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void Uint(std::uint32_t v) { p_ = std::to_chars(p_, p_ + 10, v).ptr; }
  void Float(float v) { p_ += FormatJSONFloat(v, p_); }
  char* End() const { return p_; }

 private:
  char* p_;
};

// Finite check of the three float fields in field order; the first bad one names the error.
std::expected<void, Error> checkFloats(const tcms::SensorbusStsM& r) {
  for (float v : {r.GpsSpeedOverGround, r.GpsLatitudeDD, r.GpsLongitudeDD}) {
    if (std::isnan(v)) return std::unexpected(Error("json: unsupported value: NaN"));
    if (std::isinf(v))
      return std::unexpected(Error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  }
  return {};
}

char* writeZeros(char* p, int n) {
  for (int i = 0; i < n; ++i) *p++ = '0';
  return p;
}

}  // namespace

std::size_t FormatJSONFloat(float value, char* out) {
  char* p = out;
  if (std::signbit(value)) *p++ = '-';
  if (value == 0) {
    *p++ = '0';
    return static_cast<std::size_t>(p - out);
  }
  const float magnitude = std::fabs(value);
  const tcms::ShortestDigits d = tcms::ShortestFloatDigits(magnitude);
  const char* digits = d.digits;
  const int n = d.count;
  // Both bounds compared in single precision, so the float nearest 1e-6 is still plain
  // and the float nearest 1e21 is not.
  if (magnitude >= 1e-6f && magnitude < 1e21f) {
    if (d.point <= 0) {
      *p++ = '0';
      *p++ = '.';
      p = writeZeros(p, -d.point);
      std::memcpy(p, digits, static_cast<std::size_t>(n));
      p += n;
    } else if (d.point >= n) {
      std::memcpy(p, digits, static_cast<std::size_t>(n));
      p += n;
      p = writeZeros(p, d.point - n);
    } else {
      std::memcpy(p, digits, static_cast<std::size_t>(d.point));
      p += d.point;
      *p++ = '.';
      std::memcpy(p, digits + d.point, static_cast<std::size_t>(n - d.point));
      p += n - d.point;
    }
    return static_cast<std::size_t>(p - out);
  }
  *p++ = digits[0];
  if (n > 1) {
    *p++ = '.';
    std::memcpy(p, digits + 1, static_cast<std::size_t>(n - 1));
    p += n - 1;
  }
  const int exponent = d.point - 1;
  const int magnitudeOfExponent = exponent < 0 ? -exponent : exponent;
  *p++ = 'e';
  *p++ = exponent < 0 ? '-' : '+';
  // Positive exponents always take two digits (1e+21); negative ones below 10 take one
  // (1.5e-7), the others two (1e-10). Single precision keeps every exponent below 100.
  if (exponent >= 0 || magnitudeOfExponent >= 10) *p++ = static_cast<char>('0' + magnitudeOfExponent / 10);
  *p++ = static_cast<char>('0' + magnitudeOfExponent % 10);
  return static_cast<std::size_t>(p - out);
}

std::expected<void, Error> EncodeStatusBits(const tcms::SensorbusStsM& r, std::string& out) {
  if (auto ok = checkFloats(r); !ok) return ok;
  char buf[kMaxStatusBitsJSONSize];
  Writer w(buf);
  w.Raw("{\"life_b\":");
  w.Uint(r.LifeB);
  w.Raw(",\"mode_b\":");
  w.Uint(r.ModeB);
  w.Raw(",\"station_code_1\":");
  w.Uint(r.StationCode1);
  w.Raw(",\"station_code_2\":");
  w.Uint(r.StationCode2);
  w.Raw(",\"station_code_3\":");
  w.Uint(r.StationCode3);
  w.Raw(",\"station_code_4\":");
  w.Uint(r.StationCode4);
  w.Raw(",\"station_code_5\":");
  w.Uint(r.StationCode5);
  w.Raw(",\"padding_1\":");
  w.Uint(r.Padding1);
  w.Raw(",\"service_number\":");
  w.Uint(r.ServiceNumber);
  w.Raw(",\"time_date_seconds\":");
  w.Uint(r.TimeDateSeconds);
  w.Raw(",\"time_date_fractions\":");
  w.Uint(r.TimeDateFractions);
  w.Raw(",\"gps_latitude\":");
  w.Uint(r.GpsLatitude);
  w.Raw(",\"gps_longitude\":");
  w.Uint(r.GpsLongitude);
  w.Raw(",\"gps_latitude_fd\":");
  w.Uint(r.GpsLatitudeFd);
  w.Raw(",\"gps_longitude_fd\":");
  w.Uint(r.GpsLongitudeFd);
  w.Raw(",\"gps_utc_time_date_seconds\":");
  w.Uint(r.GpsUtcTimeDateSeconds);
  w.Raw(",\"gps_utc_time_date_fractions\":");
  w.Uint(r.GpsUtcTimeDateFractions);
  w.Raw(",\"gps_number_of_satellites\":");
  w.Uint(r.GpsNumberOfSatellites);
  w.Raw(",\"hdop\":");
  w.Uint(r.HDOP);
  w.Raw(",\"gps_speed_over_ground\":");
  w.Float(r.GpsSpeedOverGround);
  w.Raw(",\"gps_directions\":");
  w.Uint(r.GpsDirections);
  w.Raw(",\"fail_ccu_etd_w\":");
  w.Uint(r.FailCcuEtdW);
  w.Raw(",\"fail_disp_dw\":");
  w.Uint(r.FailDispDW);
  w.Raw(",\"fail_wifi_ap_b\":");
  w.Uint(r.FailWifiApB);
  w.Raw(",\"padding_2\":");
  w.Uint(r.Padding2);
  w.Raw(",\"fail_switch_w\":");
  w.Uint(r.FailSwitchW);
  w.Raw(",\"sw_ver_obis_bvar_1\":");
  w.Uint(r.SwVerObisBvar1);
  w.Raw(",\"sw_ver_obis_bvar_2\":");
  w.Uint(r.SwVerObisBvar2);
  w.Raw(",\"sw_ver_etd_a_1_var_1\":");
  w.Uint(r.SwVerEtdA1var1);
  w.Raw(",\"sw_ver_etd_a_1_var_2\":");
  w.Uint(r.SwVerEtdA1var2);
  w.Raw(",\"sw_ver_etd_a_2_var_1\":");
  w.Uint(r.SwVerEtdA2var1);
  w.Raw(",\"sw_ver_etd_a_2_var_2\":");
  w.Uint(r.SwVerEtdA2var2);
  w.Raw(",\"gps_latitude_dd\":");
  w.Float(r.GpsLatitudeDD);
  w.Raw(",\"gps_longitude_dd\":");
  w.Float(r.GpsLongitudeDD);
  w.Raw("}\n");
  out.append(buf, static_cast<std::size_t>(w.End() - buf));
  return {};
}

}  // namespace morvane::api
