#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>

#include "internal/tcms/record.hpp"

namespace morvane::tcms {

// Holder of the latest record. One writer (the receive task), many readers (HTTP
// requests). Thread-safe: the lock is held only while one whole record is copied.
class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  SensorbusStsM Get() const;
  void Set(SensorbusStsM newState);
  // The record that was last set, or nothing before the first: the all-zero record that
  // Get serves until then is no frame's, and the metrics must not show it as one.
  std::optional<SensorbusStsM> Latest() const;

 private:
  SensorbusStsM state;
  bool set = false;
  mutable std::shared_mutex mutex;
};

// A new store holding the all-zero record. Never copied, so handed out by pointer.
std::unique_ptr<Store> NewStore();

}  // namespace morvane::tcms
