// Any bytes through the frame decoder, then the decoded record through its text form.
// Checks, field by field along the record's field table: short inputs fail with the
// right end-of-input text; every field holds its big-endian bytes; the text form has
// every field in order and reads back to the same values; float texts are the
// shortest that read back, in the right layout.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "fuzz/check.hpp"
#include "fuzz/float_text.hpp"
#include "internal/tcms/record.hpp"

namespace {

std::uint32_t bigEndian(const std::uint8_t* p, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// A field's value as the bits of its width.
template <typename T>
std::uint32_t bitsOf(T value) {
  if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<std::uint32_t>(value);
  } else {
    return value;
  }
}

// One float field's text: "NaN", "+Inf", "-Inf", or the shortest digits, with an
// exponent exactly when the decimal exponent is below -4 or from 6 on.
void checkFloatText(std::string_view text, float value) {
  if (std::isnan(value)) return FUZZ_CHECK_EQ(text, "NaN");
  if (std::isinf(value)) return FUZZ_CHECK_EQ(text, value > 0 ? "+Inf" : "-Inf");
  const auto form = morvane::fuzz::CheckFloatText(text, value, 2);
  if (value != 0) FUZZ_CHECK_MSG(form.exponentForm == (form.exponent < -4 || form.exponent >= 6), std::string(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto record = morvane::tcms::UnpackSensorbusStsM(std::span<const std::uint8_t>(data, size));

  if (size < morvane::tcms::kFrameSize) {
    FUZZ_CHECK(!record.has_value());
    bool atFieldStart = false;
    morvane::tcms::ForEachField([&](const auto& field) { atFieldStart = atFieldStart || field.kOffset == size; });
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
  morvane::tcms::ForEachField([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    const std::uint32_t wire = bigEndian(data + F::kOffset, F::kWidth);
    FUZZ_CHECK_MSG(bitsOf((*record).*F::kMember) == wire, std::string(field.name));

    const std::size_t space = rest.find(' ');
    const std::string_view item = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    const std::size_t colon = item.find(':');
    FUZZ_CHECK_MSG(colon != std::string_view::npos, std::string(item));
    FUZZ_CHECK_EQ(item.substr(0, colon), field.name);
    const std::string_view value = item.substr(colon + 1);
    if constexpr (std::is_same_v<typename F::Type, float>) {
      checkFloatText(value, morvane::fuzz::FloatFromBits(wire));
    } else {
      FUZZ_CHECK_EQ(value, std::to_string(wire));
    }
  });
  FUZZ_CHECK_MSG(rest.empty(), std::string(rest));
  return 0;
}
