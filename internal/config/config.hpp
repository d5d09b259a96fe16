#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvane::config {

// The TCMS's group and port when MORVANE_STATUS_BITS_UDP_ADDRESS is unset; also where
// the frame tool sends by default.
inline constexpr std::string_view kDefaultStatusBitsUDPAddress = "239.34.0.68:12068";

// The service's settings, read once from the environment at start. Which variable
// fills a field, and its default, is in the settings table (config.cpp).
struct Config {
  std::string StatusBitsUDPAddress;  // MORVANE_STATUS_BITS_UDP_ADDRESS
  std::int64_t HTTPPort = 0;         // MORVANE_HTTP_PORT
  // MORVANE_METRICS_PORT, no default: the metrics listener's port, none when unset.
  std::optional<std::int64_t> MetricsPort;
  // MORVANE_STATUS_BITS_UDP_INTERFACE, no default: the interface on which to join the
  // group, by name or IPv4 address; empty, the system's choice. Checked by NewReceiver.
  std::string StatusBitsUDPInterface;
  // MORVANE_STATUS_BITS_UDP_SOURCE, no default: the senders to take, IPv4 addresses
  // separated by commas; empty, any sender. Checked by NewReceiver.
  std::string StatusBitsUDPSource;
  // MORVANE_STATUS_BITS_STALE_AFTER, default "5s": how long after its receipt the last
  // frame still counts as fresh on the metrics listener. More than 0, at most 24 h.
  std::chrono::nanoseconds StatusBitsStaleAfter{0};
};

// Reads the settings from the process environment. On failure the error text is
// "environment variable parse error: " followed by the reader's error.
std::expected<Config, Error> NewConfig();

}  // namespace morvane::config
