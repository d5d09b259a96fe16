#pragma once

// The bytes a connection has received. It starts as a small block of the heap; a
// longer request head moves it into a mapping of its own, which grows in place and
// goes back to the system the moment it is let go. Grown on the heap instead, the
// blocks of a few long heads would stay with the allocator for good, or scatter
// between the objects that live on. Not thread-safe.

#include <cstddef>

#include "server/memory.hpp"

namespace morvane::server {

class ReceiveBuffer {
 public:
  // Sizes up to this are heap blocks; larger ones mappings of whole pages.
  static constexpr std::size_t kLargestHeapBlock = kHeadBufferStart;

  ReceiveBuffer() = default;
  ~ReceiveBuffer() { Resize(0, 0); }
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

  char* Data() { return data; }
  std::size_t Size() const { return size; }

  // The size that Resize(wanted, ...) gives: `wanted` on the heap, rounded up to whole
  // pages beyond it.
  static std::size_t SizeFor(std::size_t wanted);

  // Resizes to SizeFor(wanted), keeping the first `keep` bytes (as far as they fit).
  // False, leaving the buffer as it was, when the system has no memory for it.
  bool Resize(std::size_t wanted, std::size_t keep);

 private:
  void release();

  char* data = nullptr;
  std::size_t size = 0;
  bool mapped = false;
};

}  // namespace morvane::server
