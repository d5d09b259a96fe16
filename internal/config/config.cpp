#include "internal/config/config.hpp"

namespace morvane::config {

std::expected<Config, Error> NewConfig() { return Config{"239.34.0.68:12068", 9090}; }

}  // namespace morvane::config
