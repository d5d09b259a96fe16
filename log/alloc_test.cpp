// A warm logger renders and writes a line without allocating: the line buffer stays
// with the logger and the fields are written in order without room to sort in.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "log/log.hpp"
#include "log/logger.hpp"

namespace {

std::atomic<long> gAllocations{0};

}  // namespace

// These replace the global operators, so malloc/free underneath is the matching pair;
// GCC cannot see that when it inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace morvane::log::detail {
namespace {

TEST(Allocation, WarmLoggerAllocatesNothingPerLine) {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Logger logger(fd);
  const KeyValue fields[] = {{"error", "listen tcp :9090: bind: address already in use"}};
  std::string message = "Handling GET /v1/status-bits from 127.0.0.1:40000";

  logger.Log(Level::Info, message, fields);  // warms the pool and the time zone
  const long before = gAllocations.load();
  for (int i = 0; i < 100; ++i) logger.Log(Level::Error, message, fields);
  for (int i = 0; i < 100; ++i) logger.Log(Level::Info, "", {});
  const long after = gAllocations.load();
  close(fd);

  EXPECT_EQ(after - before, 0);
}

}  // namespace
}  // namespace morvane::log::detail
