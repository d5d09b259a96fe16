#pragma once

// Answer buffers lent to connections for the time it takes to build and send one
// answer, so that an idle kept-alive connection holds none of them. One pool per
// thread, so no lock; a buffer taken on one thread may be given back on another.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace morvane::http1 {

// A buffer grown larger than this for one answer goes back to the allocator.
inline constexpr std::size_t kLargestPooledBuffer = 16 << 10;
// Buffers kept per thread; more are only in use while that many answers are in flight.
inline constexpr std::size_t kPooledBuffersPerThread = 64;

namespace detail {
inline std::vector<std::string>& FreeBuffers() {
  thread_local std::vector<std::string> free;
  return free;
}
}  // namespace detail

// An empty buffer, with room from an earlier answer when the pool has one.
inline std::string TakeBuffer() {
  std::vector<std::string>& free = detail::FreeBuffers();
  if (free.empty()) return {};
  std::string buffer = std::move(free.back());
  free.pop_back();
  return buffer;
}

// Takes the buffer's memory back into the pool (or frees it); `buffer` is left empty,
// holding no memory.
inline void GiveBuffer(std::string& buffer) {
  std::string taken = std::exchange(buffer, std::string());
  std::vector<std::string>& free = detail::FreeBuffers();
  if (taken.capacity() > kLargestPooledBuffer || free.size() >= kPooledBuffersPerThread) return;
  if (taken.capacity() <= std::string().capacity()) return;  // no memory of its own
  taken.clear();
  free.push_back(std::move(taken));
}

}  // namespace morvane::http1
