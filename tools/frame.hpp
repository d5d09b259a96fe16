#pragma once

// Building SensorbusStsM frames for the companion tools. The service only ever
// decodes frames; this is the other direction, for test benches and tests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/tcms/record.hpp"

namespace morvane::tools {

using Frame = std::array<std::uint8_t, tcms::kFrameSize>;

// One field of the frame, as the tool looks it up by key.
struct FieldInfo {
  std::string_view key;  // the JSON key
  std::size_t offset;
  std::size_t width;  // 1, 2 or 4 bytes
  bool isFloat;
};

// The fields in wire order.
std::span<const FieldInfo> Fields();

// The field with this JSON key, or nullptr.
const FieldInfo* FindField(std::string_view key);

// Applies "key=value" to the frame, writing the value big-endian at the field's
// place. Unsigned fields take decimal or 0x-prefixed hexadecimal within their width;
// float fields take a decimal number (rounded to the nearest single-precision
// value), NaN, Inf, +Inf or -Inf, or their bit pattern as 0x and up to 8 hex digits.
std::expected<void, Error> SetField(std::span<std::uint8_t, tcms::kFrameSize> frame, std::string_view assignment);

// The record as a big-endian frame.
Frame PackSensorbusStsM(const tcms::SensorbusStsM& record);

// Bytes from hexadecimal text; blanks, line breaks, ':' and '-' between bytes are
// ignored, as is one "0x" in front.
std::expected<std::vector<std::uint8_t>, Error> ParseHex(std::string_view text);

}  // namespace morvane::tools
