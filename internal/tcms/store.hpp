#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "internal/tcms/record.hpp"

namespace morvane::tcms {

// The latest record with what a client needs to judge it: which frame of this run it
// was (1 for the first, one more for each), and when it was received, on the monotonic
// clock (for its age: a clock step changes nothing) and on the wall clock (to show).
struct Received {
  SensorbusStsM record;
  std::uint64_t sequence = 0;
  std::chrono::steady_clock::time_point monotonic;
  std::chrono::system_clock::time_point wall;
};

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
  // The last record with its sequence number and receive times, read together; nothing
  // before the first.
  std::optional<Received> Last() const;
  // Has `changed` called after every Set, on the setting thread, outside the lock. Set
  // once, before the writer starts; it must be quick and must not call Set.
  void OnSet(std::function<void()> changed);

 private:
  SensorbusStsM state;
  bool set = false;
  std::uint64_t sequence = 0;
  std::chrono::steady_clock::time_point monotonic;
  std::chrono::system_clock::time_point wall;
  std::function<void()> onSet;
  mutable std::shared_mutex mutex;
};

// A new store holding the all-zero record. Never copied, so handed out by pointer.
std::unique_ptr<Store> NewStore();

}  // namespace morvane::tcms
