#include "server/receive_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <string_view>

namespace morvane::server {
namespace {

std::string_view bytes(ReceiveBuffer& b, std::size_t n) { return std::string_view(b.Data(), n); }

// Grown from a heap block through mappings to the head limit and back: the bytes
// asked to be kept stay, whatever the buffer is made of.
TEST(ReceiveBuffer, KeepsItsBytesAcrossSizes) {
  ReceiveBuffer b;
  ASSERT_TRUE(b.Resize(kHeadBufferStart, 0));
  EXPECT_EQ(b.Size(), kHeadBufferStart);
  std::string content(kHeadBufferStart, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  std::memcpy(b.Data(), content.data(), content.size());

  for (std::size_t size = 2 * kHeadBufferStart; size <= kHeadLimit; size *= 2) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(b.Resize(size, content.size()));
    EXPECT_EQ(b.Size(), ReceiveBuffer::SizeFor(size));
    EXPECT_GE(b.Size(), size);
    ASSERT_EQ(bytes(b, content.size()), content);
    // Fill the new room, to be kept by the next step.
    const std::size_t from = content.size();
    content.resize(size);
    for (std::size_t i = from; i < size; ++i) content[i] = static_cast<char>('A' + i % 26);
    std::memcpy(b.Data() + from, content.data() + from, size - from);
  }
  ASSERT_TRUE(b.Resize(kHeadLimit, content.size()));
  ASSERT_EQ(bytes(b, content.size()), content);

  // Back to a heap block, keeping its first bytes.
  ASSERT_TRUE(b.Resize(kHeadBufferStart, 100));
  EXPECT_EQ(b.Size(), kHeadBufferStart);
  EXPECT_EQ(bytes(b, 100), std::string_view(content).substr(0, 100));

  ASSERT_TRUE(b.Resize(0, 0));
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_EQ(b.Data(), nullptr);
}

TEST(ReceiveBuffer, SizesBeyondTheHeapBlockAreWholePages) {
  const std::size_t page = ReceiveBuffer::SizeFor(kHeadBufferStart + 1);
  EXPECT_GT(page, kHeadBufferStart);
  EXPECT_EQ(ReceiveBuffer::SizeFor(page), page);
  EXPECT_EQ(ReceiveBuffer::SizeFor(page + 1), 2 * page);
  EXPECT_EQ(ReceiveBuffer::SizeFor(kHeadBufferStart), kHeadBufferStart);
  EXPECT_EQ(ReceiveBuffer::SizeFor(10), 10u);
}

}  // namespace
}  // namespace morvane::server
