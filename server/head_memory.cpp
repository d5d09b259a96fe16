#include "server/head_memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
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

// ThreadSanitizer does not see mremap: pages that a mapping grew into would keep what
// it last recorded of another connection's buffer there, and look like shared memory.
// Under it a larger mapping is made anew and copied into instead.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRemap = false;
#else
constexpr bool kRemap = true;
#endif

bool mapped(std::size_t size) { return size > kHeadBufferStart; }

void release(char* data, std::size_t size) {
  if (mapped(size))
    munmap(data, size);
  else
    std::free(data);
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
    release(data, size);
    data = nullptr;
    size = 0;
    return true;
  }
  // Beyond the first block the buffer is a mapping of its own, whatever the allocator
  // would do: grown on the heap, the steps of many heads at once would lie between
  // the small objects that live on, and stay with the process after they go.
  if (kRemap && mapped(target) && mapped(size)) {
    // In place where the address space allows, else moved by the kernel: no copy.
    void* moved = mremap(data, size, target, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return false;
    data = static_cast<char*>(moved);
    size = target;
    return true;
  }
  char* fresh;
  if (mapped(target)) {
    void* m = mmap(nullptr, target, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    fresh = static_cast<char*>(m);
  } else {
    fresh = static_cast<char*>(std::malloc(target));
    if (fresh == nullptr) return false;
  }
  if (data != nullptr) std::memcpy(fresh, data, std::min({keep, size, target}));
  release(data, size);
  data = fresh;
  size = target;
  return true;
}

}  // namespace morvane::server
