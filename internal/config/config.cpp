/*
 * Builds the service's settings from a constant table that ties each environment variable to one
 * member of Config, with or without a default. NewConfig passes the table and a fresh Config to
 * ReadSettings, which fills the members row by row and stops at the first row that fails.
 */
#include "internal/config/config.hpp"

#include "internal/config/env.hpp"

namespace morvane::config {

namespace {

// The settings, in field order: the reader walks them top to bottom.
constexpr Setting kSettings[] = {
    {.field = "StatusBitsUDPAddress",
     .variable = "MORVANE_STATUS_BITS_UDP_ADDRESS",
     .fallback = kDefaultStatusBitsUDPAddress,
     .target = &Config::StatusBitsUDPAddress},
    {.field = "HTTPPort",
     .variable = "MORVANE_HTTP_PORT",
     .fallback = "9090",
     .target = &Config::HTTPPort},
    {.field = "MetricsPort",
     .variable = "MORVANE_METRICS_PORT",
     .fallback = std::nullopt,
     .target = &Config::MetricsPort},
    {.field = "StatusBitsUDPInterface",
     .variable = "MORVANE_STATUS_BITS_UDP_INTERFACE",
     .fallback = std::nullopt,
     .target = &Config::StatusBitsUDPInterface},
    {.field = "StatusBitsUDPSource",
     .variable = "MORVANE_STATUS_BITS_UDP_SOURCE",
     .fallback = std::nullopt,
     .target = &Config::StatusBitsUDPSource},
    {.field = "StatusBitsStaleAfter",
     .variable = "MORVANE_STATUS_BITS_STALE_AFTER",
     .fallback = "5s",
     .target = &Config::StatusBitsStaleAfter},
};

}  // namespace

std::expected<Config, Error> NewConfig() {
  Config config;
  if (auto read = ReadSettings(kSettings, config); !read) {
    // The reader's error is moved in as the cause, so callers still reach it through Cause(). The
    // half-filled config is dropped here.
    return std::unexpected(Error::Wrap("environment variable parse error: ", std::move(read.error())));
  }
  return config;
}

}  // namespace morvane::config
