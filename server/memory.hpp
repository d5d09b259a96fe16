#pragma once

// The memory that connections take beyond their small fixed state: the room their
// request heads grow into, bounded by one budget for all connections together, and
// the heap space that a burst of connections leaves behind, which is given back to
// the system once they have closed. Thread-safe.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>

#include "server/request_parser.hpp"

namespace morvane::server {

// Most bytes all connections together may hold for request heads beyond the first
// kHeadBufferStart each (see docs/operations.md): room for 31 heads at the limit at
// once. A head that would need more is refused as one over the limit is.
inline constexpr std::size_t kHeadBudget = 32 << 20;
// Room every connection has for its head from the start, outside the budget: enough
// for a usual request, and bounded by the number of descriptors.
inline constexpr std::size_t kHeadBufferStart = 1024;
// A single client within the head limit is never refused for its own head alone.
static_assert(kHeadBudget >= kHeadLimit);

// A trim of the heap is asked for once this many fewer connections are open than
// were at most since the last request.
inline constexpr int kTrimAfterClosing = 64;

// Gives the heap's free pages back to the system (glibc's malloc_trim). By itself the
// allocator returns only a heap's free top, and what a burst of connections frees
// lies mostly below memory that lives on.
void TrimHeap();

class ConnectionMemory {
 public:
  // `trimSoon` arranges for TrimHeap to run a little later, once for many requests.
  explicit ConnectionMemory(std::function<void()> trimSoon, std::size_t headBudget = kHeadBudget)
      : budget(headBudget), askForTrim(std::move(trimSoon)) {}

  // Takes `bytes` more of the head budget; false, taking nothing, when they do not fit.
  bool TakeHeadRoom(std::size_t bytes);
  // Gives back room taken before.
  void GiveHeadRoom(std::size_t bytes) { headRoom.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t HeadRoomTaken() const { return headRoom.load(std::memory_order_relaxed); }

  // A connection was accepted.
  void Opened();
  // A connection is about to free its memory.
  void Closed();

  // Asks for no more trims: the server is going away.
  void StopTrimming() { trimming.store(false, std::memory_order_relaxed); }

 private:
  void trimSoon();

  const std::size_t budget;
  std::atomic<std::size_t> headRoom{0};
  const std::function<void()> askForTrim;
  std::atomic<bool> trimming{true};

  std::mutex mutex;
  int open = 0;
  int mostOpen = 0;  // since the last request for a trim
};

}  // namespace morvane::server
