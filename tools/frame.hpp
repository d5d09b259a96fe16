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

#include "internal/errors/error.hpp"
#include "internal/tcms/record.hpp"

namespace morvane::tools {

using Frame = std::array<std::uint8_t, tcms::kFrameSize>;

enum class FieldKind : std::uint8_t { U8, U16, U32, F32 };

// One field of the frame: its JSON key, its byte offset and its type.
struct FieldInfo {
  std::string_view key;
  std::size_t offset;
  FieldKind kind;
};

// The 34 fields in wire order.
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
