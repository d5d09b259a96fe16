// Any frame (the input's first 68 bytes, zero-extended) decoded and encoded as the
// status-bits JSON text. Checks: a record with a NaN or infinite float fails with the
// text of the first such field and leaves the output untouched; any other record
// gives 693 to 872 bytes, one object without white space and one final newline, whose
// members are the 34 keys in order with values that read back to the record's.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "fuzz/float_text.hpp"
#include "internal/api/json.hpp"
#include "internal/tcms/record.hpp"

namespace {

struct Member {
  std::string_view key;
  std::size_t width;
  bool isFloat;
};

constexpr Member kMembers[] = {
    {"life_b", 1, false},          {"mode_b", 1, false},
    {"station_code_1", 1, false},  {"station_code_2", 1, false},
    {"station_code_3", 1, false},  {"station_code_4", 1, false},
    {"station_code_5", 1, false},  {"padding_1", 1, false},
    {"service_number", 4, false},  {"time_date_seconds", 4, false},
    {"time_date_fractions", 2, false}, {"gps_latitude", 1, false},
    {"gps_longitude", 1, false},   {"gps_latitude_fd", 2, false},
    {"gps_longitude_fd", 2, false}, {"gps_utc_time_date_seconds", 4, false},
    {"gps_utc_time_date_fractions", 2, false}, {"gps_number_of_satellites", 1, false},
    {"hdop", 1, false},            {"gps_speed_over_ground", 4, true},
    {"gps_directions", 2, false},  {"fail_ccu_etd_w", 2, false},
    {"fail_disp_dw", 4, false},    {"fail_wifi_ap_b", 1, false},
    {"padding_2", 1, false},       {"fail_switch_w", 2, false},
    {"sw_ver_obis_bvar_1", 2, false}, {"sw_ver_obis_bvar_2", 2, false},
    {"sw_ver_etd_a_1_var_1", 2, false}, {"sw_ver_etd_a_1_var_2", 2, false},
    {"sw_ver_etd_a_2_var_1", 2, false}, {"sw_ver_etd_a_2_var_2", 2, false},
    {"gps_latitude_dd", 4, true},  {"gps_longitude_dd", 4, true},
};

std::uint32_t bigEndian(const std::uint8_t* p, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

void checkNumber(std::string_view text, float value) {
  const std::string s(text);
  FUZZ_CHECK_MSG(morvane::fuzz::ReadsBackAs(s, value), s);
  std::string_view magnitude = text;
  if (magnitude.starts_with('-')) magnitude.remove_prefix(1);
  if (value == 0) return FUZZ_CHECK_EQ(magnitude, "0");
  const float a = std::fabs(value);
  const bool exponentForm = a < 1e-6f || a >= 1e21f;
  const std::size_t e = magnitude.find('e');
  FUZZ_CHECK_MSG((e != std::string_view::npos) == exponentForm, s);
  std::string digits;
  if (exponentForm) {
    const std::string_view mant = magnitude.substr(0, e);
    const std::string_view exp = magnitude.substr(e + 1);
    FUZZ_CHECK_MSG(mant.size() == 1 || (mant.size() > 2 && mant[1] == '.'), s);
    FUZZ_CHECK_MSG(mant[0] >= '1' && mant[0] <= '9' && mant.back() != '0', s);
    FUZZ_CHECK_MSG(exp.size() >= 2 && (exp[0] == '+' || exp[0] == '-'), s);
    const int x = std::atoi(std::string(exp.substr(1)).c_str());
    // Two exponent digits at least, except one digit for e-7 to e-9.
    const std::size_t wantDigits = exp[0] == '-' && x < 10 ? 1 : x < 10 ? 2 : std::to_string(x).size();
    FUZZ_CHECK_MSG(exp.size() - 1 == wantDigits, s);
    for (char c : mant)
      if (c != '.') digits += c;
  } else {
    const std::size_t point = magnitude.find('.');
    const std::string_view whole = magnitude.substr(0, point);
    FUZZ_CHECK_MSG(!whole.empty() && (whole == "0" || whole[0] != '0'), s);
    std::string all(whole);
    if (point != std::string_view::npos) {
      const std::string_view fraction = magnitude.substr(point + 1);
      FUZZ_CHECK_MSG(!fraction.empty() && fraction.back() != '0', s);
      all += fraction;
    }
    digits = all.substr(all.find_first_not_of('0'));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  }
  FUZZ_CHECK_MSG(!morvane::fuzz::ShorterReadsBack(a, static_cast<int>(digits.size())), s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t frame[morvane::tcms::kFrameSize] = {};
  std::memcpy(frame, data, std::min(size, sizeof frame));
  const auto record = morvane::tcms::UnpackSensorbusStsM(std::span<const std::uint8_t>(frame));
  FUZZ_CHECK(record.has_value());

  const std::string prefix = "kept";
  std::string out = prefix;
  const auto encoded = morvane::api::EncodeStatusBits(*record, out);

  // The first float that JSON cannot carry decides the failure.
  std::string refusal;
  std::size_t offset = 0;
  for (const Member& m : kMembers) {
    if (m.isFloat && refusal.empty()) {
      const float f = morvane::fuzz::FloatFromBits(bigEndian(frame + offset, 4));
      if (std::isnan(f)) refusal = "NaN";
      if (std::isinf(f)) refusal = f > 0 ? "+Inf" : "-Inf";
    }
    offset += m.width;
  }
  if (!refusal.empty()) {
    FUZZ_CHECK(!encoded.has_value());
    FUZZ_CHECK_EQ(encoded.error().Text(), "json: unsupported value: " + refusal);
    FUZZ_CHECK_EQ(out, prefix);
    return 0;
  }
  FUZZ_CHECK_MSG(encoded.has_value(), encoded ? "" : encoded.error().Text());
  FUZZ_CHECK(out.starts_with(prefix));
  const std::string_view json = std::string_view(out).substr(prefix.size());
  FUZZ_CHECK(json.size() >= 693 && json.size() <= morvane::api::kMaxStatusBitsJSONSize);
  FUZZ_CHECK(json.starts_with('{') && json.ends_with("}\n"));
  FUZZ_CHECK(json.find('\n') == json.size() - 1);

  std::string_view rest = json.substr(1, json.size() - 3);
  offset = 0;
  bool first = true;
  for (const Member& m : kMembers) {
    if (!first) {
      FUZZ_CHECK_MSG(rest.starts_with(','), std::string(rest));
      rest.remove_prefix(1);
    }
    first = false;
    const std::string head = "\"" + std::string(m.key) + "\":";
    FUZZ_CHECK_MSG(rest.starts_with(head), std::string(rest));
    rest.remove_prefix(head.size());
    const std::size_t end = std::min(rest.find(','), rest.size());
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    const std::uint32_t wire = bigEndian(frame + offset, m.width);
    if (m.isFloat) {
      checkNumber(value, morvane::fuzz::FloatFromBits(wire));
    } else {
      FUZZ_CHECK_EQ(value, std::to_string(wire));
    }
    offset += m.width;
  }
  FUZZ_CHECK_MSG(rest.empty(), std::string(rest));
  return 0;
}
