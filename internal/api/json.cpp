#include "internal/api/json.hpp"

#include <cmath>
#include <cstring>
#include <string_view>

#include "base/number.hpp"

namespace morvane::api {
namespace {

using tcms::ForEachField;

// The refusal of the first float field that JSON cannot carry, or nothing.
std::string_view unsupportedValue(const tcms::SensorbusStsM& record) {
  std::string_view refusal;
  ForEachField([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<typename F::Type, float>) {
      const float value = record.*F::kMember;
      if (!refusal.empty() || std::isfinite(value)) return;
      refusal = std::isnan(value) ? "json: unsupported value: NaN"
                : value > 0       ? "json: unsupported value: +Inf"
                                  : "json: unsupported value: -Inf";
    }
  });
  return refusal;
}

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

}  // namespace

std::expected<void, Error> EncodeStatusBits(const tcms::SensorbusStsM& record, std::string& out) {
  if (const std::string_view refusal = unsupportedValue(record); !refusal.empty()) {
    return std::unexpected(Error(std::string(refusal)));
  }
  // Written straight into a stack buffer of the largest possible size: no allocation,
  // no bounds check per byte.
  char buf[kMaxStatusBitsJSONSize];
  char* p = buf;
  *p++ = '{';
  ForEachField([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (F::kOffset != 0) *p++ = ',';
    *p++ = '"';
    p = put(p, field.key);
    *p++ = '"';
    *p++ = ':';
    p = text::WriteNumber(record.*F::kMember, text::kJSONFloat, p);
  });
  *p++ = '}';
  *p++ = '\n';
  out.append(buf, static_cast<std::size_t>(p - buf));
  return {};
}

}  // namespace morvane::api
