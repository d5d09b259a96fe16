/*
 * Turns a wire frame into a record and a record into its one-line text. Both directions walk the
 * same field table, which supplies the offsets, widths and names. The text goes into the caller's
 * buffer with no bounds checks, so kMaxFormattedSize is the limit both formatting functions rely
 * on.
 */
#include "internal/tcms/record.hpp"

#include <bit>
#include <cstring>

#include "base/number.hpp"


namespace morvane::tcms {

namespace {

// Each offset is the sum of the widths before it.
constexpr bool offsetsFollowWidths() {
  std::size_t next = 0;
  bool follow = true;
  ForEachField([&](const auto& field) {
    follow = follow && field.kOffset == next;
    next += field.kWidth;
  });
  return follow;
}
static_assert(offsetsFollowWidths());

// The text of a frame that ends after `size` bytes, before its end.
std::string_view shortInputError(std::size_t size) {
  // Size 8 is where ServiceNumber starts and gives "EOF"; size 9 is one byte into it and gives
  // "unexpected EOF".
  bool atFieldStart = false;
  ForEachField([&](const auto& field) { atFieldStart = atFieldStart || field.kOffset == size; });
  return atFieldStart ? "EOF" : "unexpected EOF";
}

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

}  // namespace

std::expected<SensorbusStsM, Error> UnpackSensorbusStsM(std::span<const std::uint8_t> data) {
  // The one length check: the loop below reads up to kFrameSize bytes without looking again.
  if (data.size() < kFrameSize) return std::unexpected(Error(std::string(shortInputError(data.size()))));
  SensorbusStsM record;
  ForEachField([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    std::uint32_t value = 0;
    // The bytes 0x12 0x34 make 0x12, then 0x1234, which is 4660. The widest fields, of four bytes,
    // just fill `value`.
    for (std::size_t i = 0; i < F::kWidth; ++i) value = (value << 8) | data[F::kOffset + i];
    if constexpr (std::is_same_v<typename F::Type, float>) {
      record.*F::kMember = std::bit_cast<float>(value);  // every bit pattern kept as it is
    } else {
      record.*F::kMember = static_cast<typename F::Type>(value);
    }
  });
  return record;
}

std::size_t FormatSensorbusStsM(const SensorbusStsM& record, char* out) {
  char* p = out;
  *p++ = '&';
  *p++ = '{';
  ForEachField([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    // Each field but the first brings its own leading space, so none trails before the brace.
    if constexpr (F::kOffset != 0) *p++ = ' ';
    p = put(p, field.name);
    *p++ = ':';
    p = text::WriteNumber(record.*F::kMember, text::kRecordFloat, p);
  });
  *p++ = '}';
  return static_cast<std::size_t>(p - out);
}

std::string FormatSensorbusStsM(const SensorbusStsM& record) {
  char buffer[kMaxFormattedSize];
  return std::string(buffer, FormatSensorbusStsM(record, buffer));
}

}  // namespace morvane::tcms
