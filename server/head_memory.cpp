#include "server/head_memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace morvane::server {
namespace {

// The size from which the allocator maps a block of its own, and the free top of the
// heap that it gives back: a head buffer grown past the first few pages, and a long
// URL's text or log line, are mapped and unmapped whole.
constexpr int kMappedFrom = 128 << 10;

std::size_t pageSize() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

void SetAllocatorThresholds() {
  // Setting either fixes both: glibc no longer moves them after large frees.
  mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  mallopt(M_TRIM_THRESHOLD, kMappedFrom);
}

bool HeadMemory::TakeHeadRoom(std::size_t bytes) {
  std::size_t taken = headRoom.load(std::memory_order_relaxed);
  do {
    if (bytes > budget - taken) return false;
  } while (!headRoom.compare_exchange_weak(taken, taken + bytes, std::memory_order_relaxed));
  return true;
}

HeadBuffer::~HeadBuffer() { Shrink(0, 0); }

std::size_t HeadBuffer::SizeFor(std::size_t wanted) {
  if (wanted <= kHeadBufferStart) return wanted;
  const std::size_t page = pageSize();
  return (wanted + page - 1) / page * page;
}

bool HeadBuffer::Grow(std::size_t keep) {
  const std::size_t grown = size == 0 ? kHeadBufferStart : SizeFor(std::min(size * 2, http1::kHeadLimit));
  const std::size_t room = roomOf(grown) - roomOf(size);
  if (!memory.TakeHeadRoom(room)) return false;
  if (resize(grown, keep)) return true;
  memory.GiveHeadRoom(room);
  return false;
}

void HeadBuffer::Shrink(std::size_t wanted, std::size_t keep) {
  const std::size_t before = size;
  if (resize(SizeFor(wanted), keep)) memory.GiveHeadRoom(roomOf(before) - roomOf(size));
}

bool HeadBuffer::resize(std::size_t target, std::size_t keep) {
  if (target == size) return true;
  if (target == 0) {
    std::free(data);
    data = nullptr;
    size = 0;
    return true;
  }
  // Growing, realloc moves a mapped block by remapping it rather than copying; shrinking
  // to the first block, only the bytes to keep are copied into a fresh heap block.
  if (target > size) {
    void* grown = std::realloc(data, target);
    if (grown == nullptr) return false;
    data = static_cast<char*>(grown);
  } else {
    char* fresh = static_cast<char*>(std::malloc(target));
    if (fresh == nullptr) return false;
    std::memcpy(fresh, data, std::min(keep, target));
    std::free(data);
    data = fresh;
  }
  size = target;
  return true;
}

}  // namespace morvane::server
