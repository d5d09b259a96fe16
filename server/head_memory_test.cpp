#include "server/connection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace morvane::server {
namespace {

TEST(HeadMemory, HeadRoomStaysWithinTheBudget) {
  HeadMemory m(1000);
  EXPECT_TRUE(m.TakeHeadRoom(600));
  EXPECT_FALSE(m.TakeHeadRoom(401)) << "beyond the budget";
  EXPECT_EQ(m.HeadRoomTaken(), 600u) << "a refused take takes nothing";
  EXPECT_TRUE(m.TakeHeadRoom(400));
  EXPECT_FALSE(m.TakeHeadRoom(1));
  m.GiveHeadRoom(600);
  EXPECT_TRUE(m.TakeHeadRoom(600));
  EXPECT_EQ(m.HeadRoomTaken(), 1000u);
}

// Connections on several threads take room at once: together they never get more
// than the budget, and all of it is handed out.
TEST(HeadMemory, TakesFromManyThreadsAddUp) {
  constexpr std::size_t kBudget = 100000;
  HeadMemory m(kBudget);
  std::atomic<std::size_t> got{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (m.TakeHeadRoom(7)) got += 7;
      while (m.TakeHeadRoom(1)) got += 1;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(got.load(), kBudget);
  EXPECT_EQ(m.HeadRoomTaken(), kBudget);
}

std::string_view bytes(HeadBuffer& b, std::size_t n) { return std::string_view(b.Data(), n); }

// Grown from a heap block through mappings to the head limit and back: the bytes
// asked to be kept stay, whatever the buffer is made of.
TEST(HeadBuffer, KeepsItsBytesAcrossSizes) {
  HeadMemory m;
  HeadBuffer b(m);
  ASSERT_TRUE(b.Grow(0));
  EXPECT_EQ(b.Size(), kHeadBufferStart);
  std::string content(kHeadBufferStart, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  std::memcpy(b.Data(), content.data(), content.size());

  while (b.Size() < http1::kHeadLimit) {
    const std::size_t before = b.Size();
    SCOPED_TRACE(before);
    ASSERT_TRUE(b.Grow(content.size()));
    // Twice the size before, at most the limit, in whole pages of the system's.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t doubled = std::min(2 * before, http1::kHeadLimit);
    EXPECT_EQ(b.Size(), (doubled + page - 1) / page * page);
    ASSERT_EQ(bytes(b, content.size()), content);
    // Fill the new room, to be kept by the next step.
    const std::size_t from = content.size();
    content.resize(b.Size());
    for (std::size_t i = from; i < content.size(); ++i) content[i] = static_cast<char>('A' + i % 26);
    std::memcpy(b.Data() + from, content.data() + from, content.size() - from);
  }
  EXPECT_EQ(b.Size(), http1::kHeadLimit);

  // Back to a heap block, keeping its first bytes.
  b.Shrink(kHeadBufferStart, 100);
  EXPECT_EQ(b.Size(), kHeadBufferStart);
  EXPECT_EQ(bytes(b, 100), std::string_view(content).substr(0, 100));

  b.Shrink(0, 0);
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(m.HeadRoomTaken(), 0u);
}

TEST(HeadBuffer, SizesBeyondTheHeapBlockAreWholePages) {
  const std::size_t page = HeadBuffer::SizeFor(kHeadBufferStart + 1);
  EXPECT_EQ(page, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(HeadBuffer::SizeFor(page), page);
  EXPECT_EQ(HeadBuffer::SizeFor(page + 1), 2 * page);
  EXPECT_EQ(HeadBuffer::SizeFor(kHeadBufferStart), kHeadBufferStart);
  EXPECT_EQ(HeadBuffer::SizeFor(10), 10u);
}

// What buffers hold beyond their first block is taken from the budget as they grow and
// given back as they shrink or go; a buffer that the budget cannot grow stays as it is.
TEST(HeadBuffer, RoomBeyondTheFirstBlockComesFromTheBudget) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  HeadMemory m(2 * page);
  {
    HeadBuffer a(m), b(m);
    ASSERT_TRUE(a.Grow(0));
    EXPECT_EQ(m.HeadRoomTaken(), 0u) << "the first block is outside the budget";
    ASSERT_TRUE(a.Grow(0));
    EXPECT_EQ(a.Size(), page);
    ASSERT_TRUE(b.Grow(0));
    ASSERT_TRUE(b.Grow(0));
    EXPECT_EQ(m.HeadRoomTaken(), 2 * (page - kHeadBufferStart));

    EXPECT_FALSE(a.Grow(0)) << "a second page is beyond the budget";
    EXPECT_EQ(a.Size(), page);
    EXPECT_EQ(m.HeadRoomTaken(), 2 * (page - kHeadBufferStart));

    b.Shrink(kHeadBufferStart, 0);
    EXPECT_EQ(m.HeadRoomTaken(), page - kHeadBufferStart);
    ASSERT_TRUE(a.Grow(0));
    EXPECT_EQ(a.Size(), 2 * page);
    EXPECT_EQ(m.HeadRoomTaken(), 2 * page - kHeadBufferStart);
  }
  EXPECT_EQ(m.HeadRoomTaken(), 0u) << "buffers that go give all of it back";
}

}  // namespace
}  // namespace morvane::server
