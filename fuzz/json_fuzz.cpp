// Any frame (the input's first 68 bytes, zero-extended) decoded and encoded as the
// status-bits JSON text. Checks: a record with a NaN or infinite float fails with the
// text of the first such field and leaves the output untouched; any other record
// gives 693 to 872 bytes, one object without white space and one final newline, whose
// members are the keys of the record's field table in order, with values that read
// back to the record's.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "fuzz/check.hpp"
#include "fuzz/float_text.hpp"
#include "internal/api/json.hpp"
#include "internal/tcms/record.hpp"

namespace {

std::uint32_t bigEndian(const std::uint8_t* p, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// One float member's value: the shortest digits, with an exponent exactly outside
// 1e-6 <= |x| < 1e21 (compared in single precision), e-7 to e-9 with one digit.
void checkNumber(std::string_view text, float value) {
  const auto form = morvane::fuzz::CheckFloatText(text, value, 1);
  const float a = std::fabs(value);
  FUZZ_CHECK_MSG(form.exponentForm == (a != 0 && (a < 1e-6f || a >= 1e21f)), std::string(text));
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
  morvane::tcms::ForEachField([&](const auto& field) {
    if (!std::is_same_v<typename std::remove_cvref_t<decltype(field)>::Type, float> || !refusal.empty()) return;
    const float f = morvane::fuzz::FloatFromBits(bigEndian(frame + field.kOffset, 4));
    if (std::isnan(f)) refusal = "NaN";
    if (std::isinf(f)) refusal = f > 0 ? "+Inf" : "-Inf";
  });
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
  morvane::tcms::ForEachField([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if (F::kOffset != 0) {
      FUZZ_CHECK_MSG(rest.starts_with(','), std::string(rest));
      rest.remove_prefix(1);
    }
    const std::string head = "\"" + std::string(field.key) + "\":";
    FUZZ_CHECK_MSG(rest.starts_with(head), std::string(rest));
    rest.remove_prefix(head.size());
    const std::size_t end = std::min(rest.find(','), rest.size());
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    const std::uint32_t wire = bigEndian(frame + F::kOffset, F::kWidth);
    if constexpr (std::is_same_v<typename F::Type, float>) {
      checkNumber(value, morvane::fuzz::FloatFromBits(wire));
    } else {
      FUZZ_CHECK_EQ(value, std::to_string(wire));
    }
  });
  FUZZ_CHECK_MSG(rest.empty(), std::string(rest));
  return 0;
}
