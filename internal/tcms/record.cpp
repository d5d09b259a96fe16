#include "internal/tcms/record.hpp"

namespace morvane::tcms {

std::expected<SensorbusStsM, Error> UnpackSensorbusStsM(std::span<const std::byte>) {
  return std::unexpected(Error("EOF"));
}
std::expected<SensorbusStsM, Error> UnpackSensorbusStsM(std::span<const std::uint8_t>) {
  return std::unexpected(Error("EOF"));
}
std::string FormatSensorbusStsM(const SensorbusStsM&) { return "&{}"; }
std::size_t FormatSensorbusStsM(const SensorbusStsM&, char*) { return 0; }
ShortestDigits ShortestFloatDigits(float) { return {}; }

}  // namespace morvane::tcms
