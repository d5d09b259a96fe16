#include "internal/tcms/record.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace morvane::tcms {

namespace {

// One field of the record: where it lives and its name in the text form.
template <auto Member>
struct Field {
  using Type = std::remove_cvref_t<decltype(std::declval<SensorbusStsM&>().*Member)>;
  static constexpr std::size_t kWidth = sizeof(Type);
  std::string_view name;
};

// The fields in wire order, which is also the order of the text form.
constexpr std::tuple kFields{
    Field<&SensorbusStsM::LifeB>{"LifeB"},
    Field<&SensorbusStsM::ModeB>{"ModeB"},
    Field<&SensorbusStsM::StationCode1>{"StationCode1"},
    Field<&SensorbusStsM::StationCode2>{"StationCode2"},
    Field<&SensorbusStsM::StationCode3>{"StationCode3"},
    Field<&SensorbusStsM::StationCode4>{"StationCode4"},
    Field<&SensorbusStsM::StationCode5>{"StationCode5"},
    Field<&SensorbusStsM::Padding1>{"Padding1"},
    Field<&SensorbusStsM::ServiceNumber>{"ServiceNumber"},
    Field<&SensorbusStsM::TimeDateSeconds>{"TimeDateSeconds"},
    Field<&SensorbusStsM::TimeDateFractions>{"TimeDateFractions"},
    Field<&SensorbusStsM::GpsLatitude>{"GpsLatitude"},
    Field<&SensorbusStsM::GpsLongitude>{"GpsLongitude"},
    Field<&SensorbusStsM::GpsLatitudeFd>{"GpsLatitudeFd"},
    Field<&SensorbusStsM::GpsLongitudeFd>{"GpsLongitudeFd"},
    Field<&SensorbusStsM::GpsUtcTimeDateSeconds>{"GpsUtcTimeDateSeconds"},
    Field<&SensorbusStsM::GpsUtcTimeDateFractions>{"GpsUtcTimeDateFractions"},
    Field<&SensorbusStsM::GpsNumberOfSatellites>{"GpsNumberOfSatellites"},
    Field<&SensorbusStsM::HDOP>{"HDOP"},
    Field<&SensorbusStsM::GpsSpeedOverGround>{"GpsSpeedOverGround"},
    Field<&SensorbusStsM::GpsDirections>{"GpsDirections"},
    Field<&SensorbusStsM::FailCcuEtdW>{"FailCcuEtdW"},
    Field<&SensorbusStsM::FailDispDW>{"FailDispDW"},
    Field<&SensorbusStsM::FailWifiApB>{"FailWifiApB"},
    Field<&SensorbusStsM::Padding2>{"Padding2"},
    Field<&SensorbusStsM::FailSwitchW>{"FailSwitchW"},
    Field<&SensorbusStsM::SwVerObisBvar1>{"SwVerObisBvar1"},
    Field<&SensorbusStsM::SwVerObisBvar2>{"SwVerObisBvar2"},
    Field<&SensorbusStsM::SwVerEtdA1var1>{"SwVerEtdA1var1"},
    Field<&SensorbusStsM::SwVerEtdA1var2>{"SwVerEtdA1var2"},
    Field<&SensorbusStsM::SwVerEtdA2var1>{"SwVerEtdA2var1"},
    Field<&SensorbusStsM::SwVerEtdA2var2>{"SwVerEtdA2var2"},
    Field<&SensorbusStsM::GpsLatitudeDD>{"GpsLatitudeDD"},
    Field<&SensorbusStsM::GpsLongitudeDD>{"GpsLongitudeDD"},
};

constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(kFields)>;
static_assert(kFieldCount == 34);

template <typename T>
constexpr std::size_t maxValueTextSize() {
  if constexpr (std::is_same_v<T, float>) {
    return kMaxFloatTextSize;
  } else {
    return std::numeric_limits<T>::digits10 + 1;  // 3, 5 or 10 decimal digits
  }
}

constexpr std::size_t frameSize() {
  return std::apply([](auto... field) { return (decltype(field)::kWidth + ...); }, kFields);
}
static_assert(frameSize() == kFrameSize);

// "&{" and "}", the spaces between fields, and every field as "Name:value" at its longest.
constexpr std::size_t longestText() {
  return std::apply(
      [](auto... field) {
        return 3 + (kFieldCount - 1) +
               ((field.name.size() + 1 + maxValueTextSize<typename decltype(field)::Type>()) + ...);
      },
      kFields);
}
static_assert(longestText() == 697);
static_assert(kMaxFormattedSize >= longestText());

constexpr std::string_view kEOF = "EOF";
constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

template <auto Member>
bool readField(Field<Member>, const std::uint8_t* data, std::size_t size, std::size_t& position,
               SensorbusStsM& record, std::string_view& failure) {
  using F = Field<Member>;
  const std::size_t remaining = size - position;
  if (remaining < F::kWidth) {
    failure = remaining == 0 ? kEOF : kUnexpectedEOF;
    return false;
  }
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < F::kWidth; ++i) value = (value << 8) | data[position + i];
  position += F::kWidth;
  if constexpr (std::is_same_v<typename F::Type, float>) {
    record.*Member = std::bit_cast<float>(value);  // every bit pattern kept as it is
  } else {
    record.*Member = static_cast<typename F::Type>(value);
  }
  return true;
}

std::expected<SensorbusStsM, Error> unpack(const std::uint8_t* data, std::size_t size) {
  SensorbusStsM record;
  std::size_t position = 0;
  std::string_view failure;
  const bool complete = std::apply(
      [&](auto... field) { return (readField(field, data, size, position, record, failure) && ...); },
      kFields);
  if (!complete) return std::unexpected(Error(std::string(failure)));
  return record;
}

char* writeDigits(char* out, const char* digits, std::size_t count) {
  std::memcpy(out, digits, count);
  return out + count;
}

char* writeZeros(char* out, int count) {
  for (int i = 0; i < count; ++i) *out++ = '0';
  return out;
}

template <auto Member>
char* writeField(Field<Member> field, const SensorbusStsM& record, char* out) {
  out = writeDigits(out, field.name.data(), field.name.size());
  *out++ = ':';
  const auto value = record.*Member;
  if constexpr (std::is_same_v<decltype(value), const float>) {
    return out + FormatFloat(value, out);
  } else {
    return std::to_chars(out, out + maxValueTextSize<std::remove_const_t<decltype(value)>>(), value).ptr;
  }
}

}  // namespace

std::expected<SensorbusStsM, Error> UnpackSensorbusStsM(std::span<const std::byte> data) {
  return unpack(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

std::expected<SensorbusStsM, Error> UnpackSensorbusStsM(std::span<const std::uint8_t> data) {
  return unpack(data.data(), data.size());
}

std::size_t FormatSensorbusStsM(const SensorbusStsM& record, char* out) {
  char* p = out;
  *p++ = '&';
  *p++ = '{';
  bool first = true;
  const auto writeOne = [&](auto field) {
    if (!first) *p++ = ' ';
    first = false;
    p = writeField(field, record, p);
  };
  std::apply([&](auto... field) { (writeOne(field), ...); }, kFields);
  *p++ = '}';
  return static_cast<std::size_t>(p - out);
}

std::string FormatSensorbusStsM(const SensorbusStsM& record) {
  char buffer[kMaxFormattedSize];
  return std::string(buffer, FormatSensorbusStsM(record, buffer));
}

ShortestDigits ShortestFloatDigits(float value) {
  ShortestDigits result{};
  if (!std::isfinite(value)) return result;
  // Scientific form without a precision gives the shortest digits that round-trip at
  // single precision ("d.ddde±XX"); the value stays a float throughout.
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, std::fabs(value), std::chars_format::scientific);
  (void)ec;  // 32 bytes always suffice for a float
  const char* p = text;
  int count = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') result.digits[count++] = *p;
  }
  while (count > 1 && result.digits[count - 1] == '0') --count;
  int exponent = 0;
  if (p != end) {
    ++p;  // 'e'
    const bool negative = *p == '-';
    ++p;  // the exponent's sign is always written
    for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative) exponent = -exponent;
  }
  result.count = count;
  result.point = exponent + 1;
  return result;
}

std::size_t FormatFloat(float value, char* out) {
  if (std::isnan(value)) return static_cast<std::size_t>(writeDigits(out, "NaN", 3) - out);
  if (std::isinf(value)) return static_cast<std::size_t>(writeDigits(out, value < 0 ? "-Inf" : "+Inf", 4) - out);
  char* p = out;
  if (std::signbit(value)) *p++ = '-';
  if (value == 0) {
    *p++ = '0';
    return static_cast<std::size_t>(p - out);
  }

  const ShortestDigits d = ShortestFloatDigits(value);
  const int exponent = d.point - 1;
  if (exponent < -4 || exponent >= 6) {
    *p++ = d.digits[0];
    if (d.count > 1) {
      *p++ = '.';
      p = writeDigits(p, d.digits + 1, static_cast<std::size_t>(d.count - 1));
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;  // at most 45
    *p++ = static_cast<char>('0' + magnitude / 10);
    *p++ = static_cast<char>('0' + magnitude % 10);
  } else if (d.point >= d.count) {
    p = writeDigits(p, d.digits, static_cast<std::size_t>(d.count));
    p = writeZeros(p, d.point - d.count);
  } else if (d.point > 0) {
    p = writeDigits(p, d.digits, static_cast<std::size_t>(d.point));
    *p++ = '.';
    p = writeDigits(p, d.digits + d.point, static_cast<std::size_t>(d.count - d.point));
  } else {
    *p++ = '0';
    *p++ = '.';
    p = writeZeros(p, -d.point);
    p = writeDigits(p, d.digits, static_cast<std::size_t>(d.count));
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace morvane::tcms
