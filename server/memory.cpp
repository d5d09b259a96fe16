/*
 * Keeps the head budget in a lock-free counter and counts open connections under a mutex to time
 * heap trims.
 */
#include "server/memory.hpp"

#include <malloc.h>

namespace morvane::server {

void TrimHeap() { malloc_trim(0); }

bool ConnectionMemory::TakeHeadRoom(std::size_t bytes) {
  std::size_t taken = headRoom.load(std::memory_order_relaxed);
  do {
    // Compared by subtraction because taken + bytes could wrap for a huge request.
    if (bytes > budget - taken) return false;
  } while (!headRoom.compare_exchange_weak(taken, taken + bytes, std::memory_order_relaxed));
  return true;
}

void ConnectionMemory::Opened() {
  std::lock_guard lock(mutex);
  if (++open > mostOpen) mostOpen = open;
}

void ConnectionMemory::Closed() {
  {
    std::lock_guard lock(mutex);
    --open;
    if (mostOpen - open < kTrimAfterClosing) return;
    mostOpen = open;
  }
  // Runs after the lock is released, so the callback never holds up other connections.
  trimSoon();
}

void ConnectionMemory::trimSoon() {
  if (trimming.load(std::memory_order_relaxed)) askForTrim();
}

}  // namespace morvane::server
