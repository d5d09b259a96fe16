/*
 * Builds the bytes of a SensorbusStsM frame from key=value text or from a record, and turns
 * hexadecimal text into bytes. The field table is made from tcms::kFields at compile time, so text
 * lookup and record packing work from the same offsets and widths. SetField finds the key, turns
 * the text into a 32-bit pattern and checks it against the field's range, and only then writes, so
 * a refused assignment leaves the frame as it was. Errors are returned as finished message texts.
 */
#include "tools/frame.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>

#include "base/text.hpp"

namespace morvane::tools {
namespace {

// The record's field table as data, for lookups by key.
constexpr auto kFieldInfo = std::apply(
    [](const auto&... field) {
      // The pack expansion makes one entry per element of tcms::kFields, in that order, and
      // std::array deduces its length from them.
      return std::array{FieldInfo{field.key, field.kOffset, field.kWidth,
                                  std::is_same_v<typename std::remove_cvref_t<decltype(field)>::Type, float>}...};
    },
    tcms::kFields);

// The shift is done in 64 bits because a width of 4 needs 1 << 32. Widths 1, 2 and 4 give 255,
// 65535 and 4294967295; a width of 8 would shift by 64, which is undefined.
std::uint64_t maxValue(const FieldInfo& field) { return (std::uint64_t{1} << (8 * field.width)) - 1; }

void putBigEndian(std::uint8_t* at, std::size_t size, std::uint32_t value) {
  // For size 2 and value 0x1234 the first round shifts by 8 and stores 0x12, the second by 0 and
  // stores 0x34. Higher bits are dropped silently, so SetField checks the range first.
  for (std::size_t i = 0; i < size; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}

// Unsigned decimal or 0x hexadecimal, the whole text; nullopt-like false on junk.
bool parseUnsigned(std::string_view text, std::uint64_t& value, bool& tooBig) {
  int base = 10;
  // A bare "0x" stays in base 10, where parsing stops at the x and the text counts as junk.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  tooBig = false;
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // On overflow from_chars still moves end past the digits, so this test tells junk after a huge
  // number from a number that is merely too large.
  if (end != text.data() + text.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves value untouched on overflow, so callers must look at tooBig before they
    // use value.
    tooBig = true;
    return true;
  }
  return ec == std::errc();
}

std::expected<std::uint32_t, Error> floatBits(const FieldInfo& field, std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::uint64_t bits = 0;
    bool tooBig = false;
    if (!parseUnsigned(text, bits, tooBig)) {
      return std::unexpected(Error("value " + quoted(text) + " for " + std::string(field.key) +
                                   " is not a number"));
    }
    if (tooBig || bits > 0xFFFFFFFF) {
      return std::unexpected(Error("value " + std::string(text) + " for " + std::string(field.key) +
                                   " is out of range (a bit pattern has at most 8 hex digits)"));
    }
    // The digits are the pattern itself, not a number to convert: 0x1 gives the smallest
    // subnormal, not 1.0.
    return static_cast<std::uint32_t>(bits);
  }
  // from_chars takes "-" but not "+" in front; a sign after the "+" is no number.
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits = {};
  }
  float value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  bool whole = !digits.empty() && end == digits.data() + digits.size();
  if (!whole || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::unexpected(Error("value " + quoted(text) + " for " + std::string(field.key) + " is not a number"));
  }
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(Error("value " + std::string(text) + " for " + std::string(field.key) +
                                 " is out of range for a 32-bit float"));
  }
  // Copying the bits keeps what a numeric conversion would lose: -0 becomes 0x80000000.
  return std::bit_cast<std::uint32_t>(value);
}

}  // namespace

std::span<const FieldInfo> Fields() { return kFieldInfo; }

const FieldInfo* FindField(std::string_view key) {
  for (const FieldInfo& f : kFieldInfo) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

std::expected<void, Error> SetField(std::span<std::uint8_t, tcms::kFrameSize> frame, std::string_view assignment) {
  // The first '=' splits the text, so a second one lands in the value and makes it no number.
  std::size_t eq = assignment.find('=');
  if (eq == std::string_view::npos) {
    return std::unexpected(Error("--set wants key=value, got " + quoted(assignment)));
  }
  std::string_view key = assignment.substr(0, eq);
  std::string_view text = assignment.substr(eq + 1);
  const FieldInfo* field = FindField(key);
  if (field == nullptr) {
    return std::unexpected(Error("unknown field " + quoted(key) + " (--help lists the " +
                                 std::to_string(tcms::kFieldCount) + " keys)"));
  }

  std::uint32_t value = 0;
  if (field->isFloat) {
    auto bits = floatBits(*field, text);
    if (!bits) return std::unexpected(bits.error());
    value = *bits;
  } else {
    std::uint64_t number = 0;
    bool tooBig = false;
    if (!parseUnsigned(text, number, tooBig)) {
      // A minus sign in front of digits is a number, just not one this field holds.
      if (text.size() > 1 && text[0] == '-' && parseUnsigned(text.substr(1), number, tooBig)) {
        // Forces the range message for -1, and for -0 as well; number then holds the digits
        // without the sign and is not written.
        tooBig = true;
      } else {
        return std::unexpected(Error("value " + quoted(text) + " for " + std::string(key) + " is not a number"));
      }
    }
    if (tooBig || number > maxValue(*field)) {
      return std::unexpected(Error("value " + std::string(text) + " for " + std::string(key) +
                                   " is out of range (0 to " + std::to_string(maxValue(*field)) + ")"));
    }
    value = static_cast<std::uint32_t>(number);
  }
  putBigEndian(frame.data() + field->offset, field->width, value);
  return {};
}

Frame PackSensorbusStsM(const tcms::SensorbusStsM& record) {
  Frame frame{};
  tcms::ForEachField([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    const auto value = record.*F::kMember;
    std::uint32_t bits;
    if constexpr (std::is_same_v<typename F::Type, float>) {
      // The wire carries the float's bits: 12.5 must go out as 0x41480000, where an integer
      // conversion would give 12.
      bits = std::bit_cast<std::uint32_t>(value);
    } else {
      bits = value;
    }
    putBigEndian(frame.data() + F::kOffset, F::kWidth, bits);
  });
  return frame;
}

std::expected<std::vector<std::uint8_t>, Error> ParseHex(std::string_view text) {
  // Added back in the messages, so that positions count from the start of the text as typed, "0x"
  // included.
  std::size_t skipped = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    skipped = 2;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  // The first digit of a byte waits here for its second; -1 means that the next digit starts a
  // byte.
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const int nibble = morvane::text::HexDigitValue(static_cast<unsigned char>(c));
    if (nibble < 0) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == '-') {
        if (high >= 0) {
          // i is the separator's zero-based index, which equals the one-based position of the lone
          // digit before it. In "2A 0 1" the blank at index 4 reports character 4.
          return std::unexpected(Error("bad hex: a byte needs two digits, the one at character " +
                                       std::to_string(skipped + i) + " has one"));
        }
        continue;
      }
      return std::unexpected(Error("bad hex: " + quoted(std::string_view(&text[i], 1)) + " at character " +
                                   std::to_string(skipped + i + 1) + " is not a hex digit"));
    }
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + nibble));
      high = -1;
    }
  }
  if (high >= 0) return std::unexpected(Error("bad hex: the last byte has only one digit"));
  return out;
}

}  // namespace morvane::tools
