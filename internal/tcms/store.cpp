#include "internal/tcms/store.hpp"

#include <mutex>

namespace morvane::tcms {

SensorbusStsM Store::Get() const {
  std::shared_lock lock(mutex);
  return state;
}

void Store::Set(SensorbusStsM newState) {
  std::unique_lock lock(mutex);
  state = newState;
  set = true;
}

std::optional<SensorbusStsM> Store::Latest() const {
  std::shared_lock lock(mutex);
  if (!set) return std::nullopt;
  return state;
}

std::unique_ptr<Store> NewStore() { return std::make_unique<Store>(); }

}  // namespace morvane::tcms
