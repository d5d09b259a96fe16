#pragma once

// The memory that connections take for request heads, and its way back to the system.
//
// A connection's received bytes start as a small block of the heap; a longer head
// moves them into a mapping of their own, which grows in place and goes back to the
// system the moment it is let go. Grown on the heap instead, the blocks of a few long
// heads would stay with the allocator for good, or scatter between the objects that
// live on. What the buffers of all connections together hold beyond their first
// block is bounded by one budget. And the heap space that a burst of connections
// leaves behind is given back to the system (trimmed) once they have closed.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/http1/request_parser.hpp"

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

// A trim is asked for once this many fewer connections are open than were at most
// since the last time one was asked for.
inline constexpr int kTrimAfterClosing = 64;

// Counts the open connections and tells when enough of a burst has closed for a trim
// to be worth it: the usual coming and going of clients never asks for one.
// Thread-safe.
class BurstWatch {
 public:
  void Opened();
  // True when this close asks for a trim.
  bool Closed();

 private:
  std::mutex mutex;
  int open = 0;
  int mostOpen = 0;  // since the last trim asked for
};

// The head memory of all connections of one server: the budget and the trims.
// Thread-safe, except StartTrimming and StopTrimming (see there).
class HeadMemory {
 public:
  explicit HeadMemory(std::size_t headBudget = kHeadBudget) : budget(headBudget) {}

  // Takes `bytes` more of the budget; false, taking nothing, when they do not fit.
  bool TakeHeadRoom(std::size_t bytes);
  // Gives back room taken before.
  void GiveHeadRoom(std::size_t bytes) { headRoom.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t HeadRoomTaken() const { return headRoom.load(std::memory_order_relaxed); }

  // Trims wait and run on `executor` from now on. Called before the executor's
  // threads start.
  void StartTrimming(boost::asio::any_io_executor executor);
  // No more trims. Called once no thread runs the executor any more: the timer goes
  // before the event loop it belongs to.
  void StopTrimming() { trimTimer.reset(); }

  // A connection was accepted.
  void Opened() { connections.Opened(); }
  // A connection has let its memory go.
  void Closed();

 private:
  void trimSoon();

  const std::size_t budget;
  std::atomic<std::size_t> headRoom{0};
  BurstWatch connections;
  std::optional<boost::asio::steady_timer> trimTimer;
  std::atomic<bool> trimPending{false};
};

// One connection's received bytes, from its first block to at most the head limit.
// The connection counts as open (HeadMemory::Opened) for the buffer's life. Not
// thread-safe.
class HeadBuffer {
 public:
  explicit HeadBuffer(HeadMemory& m) : memory(m) { memory.Opened(); }
  ~HeadBuffer();
  HeadBuffer(const HeadBuffer&) = delete;
  HeadBuffer& operator=(const HeadBuffer&) = delete;

  char* Data() { return data; }
  std::size_t Size() const { return size; }

  // The size that a buffer of `wanted` bytes has: `wanted` on the heap, rounded up to
  // whole pages beyond kHeadBufferStart.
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
  void release();

  HeadMemory& memory;
  char* data = nullptr;
  std::size_t size = 0;
  bool mapped = false;
};

}  // namespace morvane::server
