#include "server/head_memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <boost/asio/post.hpp>

#include "server/connection.hpp"

namespace morvane::server {
namespace {

// A trim waits this long after it is asked for, and serves every ask meanwhile: at
// most one a second, each taking a millisecond or so.
constexpr std::chrono::seconds kTrimDelay{1};
// A second trim follows this much later, for what a burst's last connections free
// after the first: by then even those waiting out the read-header time-out are gone.
constexpr auto kTrimAgain = kReadHeaderTimeout + kTrimDelay;

// Gives the heap's free pages back to the system. By itself the allocator returns only
// a heap's free top, and what a burst of connections frees lies mostly below memory
// that lives on.
void trimHeap() { malloc_trim(0); }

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

void BurstWatch::Opened() {
  std::lock_guard lock(mutex);
  if (++open > mostOpen) mostOpen = open;
}

bool BurstWatch::Closed() {
  std::lock_guard lock(mutex);
  --open;
  if (mostOpen - open < kTrimAfterClosing) return false;
  mostOpen = open;
  return true;
}

bool HeadMemory::TakeHeadRoom(std::size_t bytes) {
  std::size_t taken = headRoom.load(std::memory_order_relaxed);
  do {
    if (bytes > budget - taken) return false;
  } while (!headRoom.compare_exchange_weak(taken, taken + bytes, std::memory_order_relaxed));
  return true;
}

void HeadMemory::StartTrimming(boost::asio::any_io_executor executor) { trimTimer.emplace(std::move(executor)); }

void HeadMemory::Closed() {
  if (connections.Closed()) trimSoon();
}

// Trims kTrimDelay after the ask, and again kTrimAgain after that. Asks meanwhile join
// the first trim or bring the second one forward.
void HeadMemory::trimSoon() {
  if (!trimTimer || trimPending.exchange(true)) return;
  boost::asio::post(trimTimer->get_executor(), [this] {
    trimTimer->expires_after(kTrimDelay);  // ends a wait for a second trim
    trimTimer->async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      trimPending = false;
      trimHeap();
      trimTimer->expires_after(kTrimAgain);
      trimTimer->async_wait([](const boost::system::error_code& again) {
        if (!again) trimHeap();
      });
    });
  });
}

HeadBuffer::~HeadBuffer() {
  Shrink(0, 0);
  memory.Closed();
}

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

void HeadBuffer::release() {
  if (mapped)
    munmap(data, size);
  else
    std::free(data);
  data = nullptr;
  size = 0;
  mapped = false;
}

bool HeadBuffer::resize(std::size_t target, std::size_t keep) {
  if (target == size) return true;
  if (target == 0) {
    release();
    return true;
  }
  if (kRemap && target > kHeadBufferStart && mapped) {
    // In place where the address space allows, else moved by the kernel: no copy.
    void* moved = mremap(data, size, target, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return false;
    data = static_cast<char*>(moved);
    size = target;
    return true;
  }
  char* fresh;
  if (target > kHeadBufferStart) {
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
  mapped = target > kHeadBufferStart;
  return true;
}

}  // namespace morvane::server
