#include "internal/tcms/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/testdata/testdata.hpp"

namespace morvane::tcms {
namespace {

// The record has no gaps, so byte equality is record equality (and sidesteps NaN).
bool sameBytes(const SensorbusStsM& a, const SensorbusStsM& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A record whose every field is non-zero; recordB differs from it in every byte, so
// that a mixture of the two can never equal either.
SensorbusStsM recordA() {
  SensorbusStsM r = testdata::DistinctFieldsRecord();
  r.Padding1 = 8;
  r.Padding2 = 1;
  return r;
}

// Every byte of recordA flipped.
SensorbusStsM recordB() {
  SensorbusStsM a = recordA();
  unsigned char bytes[sizeof a];
  std::memcpy(bytes, &a, sizeof a);
  for (auto& b : bytes) b = static_cast<unsigned char>(~b);
  SensorbusStsM r;
  std::memcpy(&r, bytes, sizeof r);
  return r;
}

TEST(StoreTest, NewStoreHoldsTheZeroRecord) {
  auto store = NewStore();
  EXPECT_TRUE(sameBytes(store->Get(), SensorbusStsM{}));
  EXPECT_FALSE(store->Latest().has_value()) << "no record was set";
}

// Latest tells a set all-zero record from the one held before any Set.
TEST(StoreTest, LatestHasARecordFromTheFirstSetOn) {
  auto store = NewStore();
  store->Set(SensorbusStsM{});
  ASSERT_TRUE(store->Latest().has_value());
  EXPECT_TRUE(sameBytes(*store->Latest(), SensorbusStsM{}));
  store->Set(recordA());
  EXPECT_TRUE(sameBytes(*store->Latest(), recordA()));
}

// Every Set is a new frame: the sequence counts them, also when the bytes repeat, and
// the receive times are those of the Set.
TEST(StoreTest, LastCountsFramesAndStampsTheirReceipt) {
  auto store = NewStore();
  EXPECT_FALSE(store->Last().has_value());
  int notified = 0;
  store->OnSet([&notified] { ++notified; });

  const auto before = std::chrono::steady_clock::now();
  store->Set(recordA());
  const auto first = store->Last();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_TRUE(sameBytes(first->record, recordA()));
  EXPECT_GE(first->monotonic, before);
  EXPECT_LE(first->monotonic, std::chrono::steady_clock::now());
  EXPECT_NE(first->wall.time_since_epoch().count(), 0);

  store->Set(recordA());
  const auto second = store->Last();
  EXPECT_EQ(second->sequence, 2u);
  EXPECT_GE(second->monotonic, first->monotonic);
  EXPECT_EQ(notified, 2);
}

TEST(StoreTest, GetAndSetWorkOnCopies) {
  auto store = NewStore();
  SensorbusStsM mine = recordA();
  store->Set(mine);

  mine.LifeB = 99;  // the caller's record after Set
  SensorbusStsM got = store->Get();
  EXPECT_TRUE(sameBytes(got, recordA()));

  got.GpsLatitudeDD = -1.0f;  // the returned copy
  EXPECT_TRUE(sameBytes(store->Get(), recordA()));
}

TEST(StoreTest, SecondSetReplacesTheWholeRecord) {
  auto store = NewStore();
  store->Set(recordA());
  store->Set(recordB());
  EXPECT_TRUE(sameBytes(store->Get(), recordB()));

  // Back to a record with zero fields: nothing of the earlier one survives.
  SensorbusStsM sparse;
  sparse.HDOP = 7;
  store->Set(sparse);
  EXPECT_TRUE(sameBytes(store->Get(), sparse));
}

// Readers beside a writer that alternates A and B must only ever see whole records.
TEST(StoreTest, ConcurrentReadersNeverSeeAMixedRecord) {
  constexpr int kReaders = 3;
  constexpr int kSets = 200000;
  constexpr int kMaxReadsPerReader = 2'000'000;

  auto store = NewStore();
  const SensorbusStsM a = recordA();
  const SensorbusStsM b = recordB();
  const SensorbusStsM zero{};
  std::atomic<bool> writerDone{false};
  std::atomic<int> mixed{0};
  std::atomic<int> sawA{0};
  std::atomic<int> sawB{0};

  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      for (int n = 0; n < kMaxReadsPerReader && !writerDone.load(std::memory_order_acquire); ++n) {
        SensorbusStsM got = store->Get();
        if (sameBytes(got, a)) {
          sawA.fetch_add(1, std::memory_order_relaxed);
        } else if (sameBytes(got, b)) {
          sawB.fetch_add(1, std::memory_order_relaxed);
        } else if (!sameBytes(got, zero)) {
          mixed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  // On one CPU the writer could finish within its time slice before any reader runs:
  // it yields now and then, and goes on until the readers have seen records.
  for (int i = 0; i < 100 * kSets && (i < kSets || sawA.load() + sawB.load() < 1000); ++i) {
    store->Set(i % 2 == 0 ? a : b);
    if (i % 1000 == 999) std::this_thread::yield();
  }
  store->Set(b);
  writerDone.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();

  EXPECT_EQ(mixed.load(), 0);
  // The readers overlapped the writer at least somewhat, or the test proved nothing.
  EXPECT_GT(sawA.load() + sawB.load(), 0);
  EXPECT_TRUE(sameBytes(store->Get(), b));
}

}  // namespace
}  // namespace morvane::tcms
