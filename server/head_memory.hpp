#pragma once

// The memory that connections take for request heads. A connection's received bytes
// start as a small heap block; a longer head moves them into a mapping of their own,
// which grows in place and goes back to the system the moment it is let go. What the
// buffers of all connections together hold beyond their first block is bounded by one
// budget, the same for every server on one event loop.

#include <atomic>
#include <cstddef>

#include "http/http1/request_parser.hpp"

namespace morvane::server {

// Room every connection has for its head from the start, outside the budget: enough
// for a usual request, and bounded by the number of descriptors.
inline constexpr std::size_t kHeadBufferStart = 1024;
// Most bytes all connections together may hold for request heads beyond their first
// kHeadBufferStart (see docs/operations.md). A head that would need more is refused
// as one over the limit is.
inline constexpr std::size_t kHeadBudget = 32 << 20;
// A single client within the head limit is never refused for its own head alone.
static_assert(kHeadBudget >= http1::kHeadLimit);

// The head memory of all connections on one event loop: the budget. Thread-safe.
class HeadMemory {
 public:
  explicit HeadMemory(std::size_t headBudget = kHeadBudget) : budget(headBudget) {}

  // Takes `bytes` more of the budget; false, taking nothing, when they do not fit.
  bool TakeHeadRoom(std::size_t bytes);
  // Gives back room taken before.
  void GiveHeadRoom(std::size_t bytes) { headRoom.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t HeadRoomTaken() const { return headRoom.load(std::memory_order_relaxed); }

 private:
  const std::size_t budget;
  std::atomic<std::size_t> headRoom{0};
};

// One connection's received bytes, from its first block to at most the head limit.
// Not thread-safe.
class HeadBuffer {
 public:
  explicit HeadBuffer(HeadMemory& m) : memory(m) {}
  ~HeadBuffer();
  HeadBuffer(const HeadBuffer&) = delete;
  HeadBuffer& operator=(const HeadBuffer&) = delete;

  char* Data() { return data; }
  std::size_t Size() const { return size; }

  // The size that a buffer of `wanted` bytes has: `wanted` on the heap, rounded up to
  // whole pages of a mapping beyond kHeadBufferStart.
  static std::size_t SizeFor(std::size_t wanted);

  // Makes the buffer larger, keeping its first `keep` bytes: an empty one gets its
  // first block, a larger one doubles, up to the head limit, with the room beyond the
  // first block taken from the budget. False, leaving the buffer as it was, when the
  // budget or the system has no room.
  bool Grow(std::size_t keep);
  // Shrinks the buffer to SizeFor(wanted) (kHeadBufferStart or 0), keeping its first
  // `keep` bytes, and gives the room back. Left as it is when the system has no memory
  // for the smaller block.
  void Shrink(std::size_t wanted, std::size_t keep);

 private:
  // Room of the budget that a buffer of `bytes` holds.
  static std::size_t roomOf(std::size_t bytes) { return bytes > kHeadBufferStart ? bytes - kHeadBufferStart : 0; }
  bool resize(std::size_t target, std::size_t keep);

  HeadMemory& memory;
  char* data = nullptr;
  std::size_t size = 0;
};

// Fixes the allocator's thresholds once, before any thread starts: blocks of 128 KiB
// and more are mappings of their own, and free heap space at the top goes back past
// the same size. Left to itself, glibc raises its mapping threshold after large frees,
// and the next long heads then stay in the heap for good.
void SetAllocatorThresholds();

}  // namespace morvane::server
