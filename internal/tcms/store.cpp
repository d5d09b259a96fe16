/*
 * Keeps the latest record behind a reader-writer lock: Set replaces the record, its number and
 * both receive times in one step, and readers copy them out under a shared lock.
 */
#include "internal/tcms/store.hpp"

#include <mutex>

#include "base/clock.hpp"

namespace morvane::tcms {

SensorbusStsM Store::Get() const {
  std::shared_lock lock(mutex);
  return state;
}

void Store::Set(SensorbusStsM newState) {
  // Read before the lock, so that readers never wait on a clock.
  const auto now = std::chrono::steady_clock::now();
  const auto wallNow = clock::WallNow();
  {
    std::unique_lock lock(mutex);
    state = newState;
    set = true;
    ++sequence;
    monotonic = now;
    wall = wallNow;
  }
  // Called after the lock is released, so the callback can read the store without blocking on its
  // own thread's lock.
  if (onSet) onSet();
}

std::optional<Received> Store::Last() const {
  std::shared_lock lock(mutex);
  if (!set) return std::nullopt;
  return Received{.record = state, .sequence = sequence, .monotonic = monotonic, .wall = wall};
}

// Takes no lock, which is why it has to come before the writer starts.
void Store::OnSet(std::function<void()> changed) { onSet = std::move(changed); }

std::optional<SensorbusStsM> Store::Latest() const {
  std::shared_lock lock(mutex);
  if (!set) return std::nullopt;
  return state;
}

std::unique_ptr<Store> NewStore() { return std::make_unique<Store>(); }

}  // namespace morvane::tcms
