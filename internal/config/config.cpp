#include "internal/config/config.hpp"

#include "internal/config/env.hpp"

namespace morvane::config {

namespace {

// The settings, in field order: the reader walks them top to bottom.
constexpr Setting kSettings[] = {
    {.field = "StatusBitsUDPAddress",
     .variable = "MORVANE_STATUS_BITS_UDP_ADDRESS",
     .fallback = "239.34.0.68:12068",
     .required = true,
     .target = &Config::StatusBitsUDPAddress},
    {.field = "HTTPPort",
     .variable = "MORVANE_HTTP_PORT",
     .fallback = "9090",
     .required = true,
     .target = &Config::HTTPPort},
    {.field = "MetricsPort",
     .variable = "MORVANE_METRICS_PORT",
     .fallback = std::nullopt,
     .required = false,
     .target = &Config::MetricsPort},
    {.field = "StatusBitsUDPInterface",
     .variable = "MORVANE_STATUS_BITS_UDP_INTERFACE",
     .fallback = std::nullopt,
     .required = false,
     .target = &Config::StatusBitsUDPInterface},
    {.field = "StatusBitsUDPSource",
     .variable = "MORVANE_STATUS_BITS_UDP_SOURCE",
     .fallback = std::nullopt,
     .required = false,
     .target = &Config::StatusBitsUDPSource},
};

}  // namespace

std::expected<Config, Error> NewConfig() {
  Config config;
  if (auto read = ReadSettings(kSettings, config); !read) {
    return std::unexpected(Error::Wrap("environment variable parse error: ", std::move(read.error())));
  }
  return config;
}

}  // namespace morvane::config
