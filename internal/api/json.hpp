#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "internal/errors/error.hpp"
#include "internal/tcms/record.hpp"

namespace morvane::api {

// Longest JSON text of a record, its newline included: every 8-bit field at 3 digits,
// every 16-bit field at 5, every 32-bit integer at 10, every float at 22 characters.
inline constexpr std::size_t kMaxStatusBitsJSONSize = 872;

// Appends the record as one JSON object without white space, its 34 members in field
// order, followed by one newline. Fails when a float field is NaN or infinite, with
// "json: unsupported value: " and "NaN", "+Inf" or "-Inf" (the first such field in
// field order decides); `out` is then left as it was. Thread-safe.
std::expected<void, Error> EncodeStatusBits(const tcms::SensorbusStsM& record, std::string& out);

// Longest JSON text of one float: a sign and 21 digits in plain form.
inline constexpr std::size_t kMaxJSONFloatSize = 22;

// Writes a finite float as a JSON number: the shortest digits that read back as the
// same single-precision value, in plain form for 1e-6 <= |x| < 1e21 and in exponent
// form ("1e+21", "1.5e-7", "1e-10") otherwise. `out` must hold kMaxJSONFloatSize
// bytes; returns the number of bytes written.
std::size_t FormatJSONFloat(float value, char* out);

}  // namespace morvane::api
