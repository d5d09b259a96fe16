#include "server/receive_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace morvane::server {
namespace {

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

}  // namespace

std::size_t ReceiveBuffer::SizeFor(std::size_t wanted) {
  if (wanted <= kLargestHeapBlock) return wanted;
  const std::size_t page = pageSize();
  return (wanted + page - 1) / page * page;
}

void ReceiveBuffer::release() {
  if (mapped)
    munmap(data, size);
  else
    std::free(data);
  data = nullptr;
  size = 0;
  mapped = false;
}

bool ReceiveBuffer::Resize(std::size_t wanted, std::size_t keep) {
  const std::size_t target = SizeFor(wanted);
  if (target == size) return true;
  if (target == 0) {
    release();
    return true;
  }
  if (kRemap && target > kLargestHeapBlock && mapped) {
    // In place where the address space allows, else moved by the kernel: no copy.
    void* moved = mremap(data, size, target, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return false;
    data = static_cast<char*>(moved);
    size = target;
    return true;
  }
  char* fresh;
  if (target > kLargestHeapBlock) {
    void* m = mmap(nullptr, target, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    fresh = static_cast<char*>(m);
  } else {
    fresh = static_cast<char*>(std::malloc(target));
    if (fresh == nullptr) return false;
  }
  if (data != nullptr) std::memcpy(fresh, data, std::min({keep, size, target}));
  release();
  data = fresh;
  size = target;
  mapped = target > kLargestHeapBlock;
  return true;
}

}  // namespace morvane::server
