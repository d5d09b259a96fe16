#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <type_traits>

#include "base/error.hpp"
#include "internal/tcms/record.hpp"
#include "base/number.hpp"

namespace morvane::api {

// Longest JSON text of a record, its newline included (872): "{", "}", a comma
// between members and every member as "key":value at its longest (every 8-bit field
// at 3 digits, every 16-bit field at 5, every 32-bit integer at 10, every float at 22
// characters).
inline constexpr std::size_t kMaxStatusBitsJSONSize = [] {
  std::size_t size = 3 + (tcms::kFieldCount - 1);
  tcms::ForEachField([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    size += field.key.size() + 3 + text::MaxNumberTextSize<typename F::Type>(text::kJSONFloat);
  });
  return size;
}();

// Appends the record as one JSON object without white space, one member per field in
// field order, followed by one newline. Floats are written with the shortest digits that
// read back as the same single-precision value, in plain form for 1e-6 <= |x| < 1e21
// and in exponent form ("1e+21", "1.5e-7", "1e-10") otherwise. Fails when a float
// field is NaN or infinite, with "json: unsupported value: " and "NaN", "+Inf" or
// "-Inf" (the first such field in field order decides); `out` is then left as it
// was. Thread-safe.
std::expected<void, Error> EncodeStatusBits(const tcms::SensorbusStsM& record, std::string& out);

}  // namespace morvane::api
