#include "internal/tcms/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace morvane::tcms {
namespace {

// The record has no gaps, so byte equality is record equality (and sidesteps NaN).
bool sameBytes(const SensorbusStsM& a, const SensorbusStsM& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A record whose every field is non-zero and distinct from the same field of
// recordB, so that a mixture of the two can never equal either.
SensorbusStsM recordA() {
  SensorbusStsM r;
  r.LifeB = 1;
  r.ModeB = 2;
  r.StationCode1 = 3;
  r.StationCode2 = 4;
  r.StationCode3 = 5;
  r.StationCode4 = 6;
  r.StationCode5 = 7;
  r.Padding1 = 8;
  r.ServiceNumber = 0x01010101;
  r.TimeDateSeconds = 1700000000;
  r.TimeDateFractions = 0x1111;
  r.GpsLatitude = 52;
  r.GpsLongitude = 4;
  r.GpsLatitudeFd = 4660;
  r.GpsLongitudeFd = 43981;
  r.GpsUtcTimeDateSeconds = 1699999999;
  r.GpsUtcTimeDateFractions = 16384;
  r.GpsNumberOfSatellites = 9;
  r.HDOP = 12;
  r.GpsSpeedOverGround = 12.5f;
  r.GpsDirections = 270;
  r.FailCcuEtdW = 3;
  r.FailDispDW = 0x80000001;
  r.FailWifiApB = 0xFF;
  r.Padding2 = 1;
  r.FailSwitchW = 256;
  r.SwVerObisBvar1 = 258;
  r.SwVerObisBvar2 = 772;
  r.SwVerEtdA1var1 = 1;
  r.SwVerEtdA1var2 = 2;
  r.SwVerEtdA2var1 = 3;
  r.SwVerEtdA2var2 = 4;
  r.GpsLatitudeDD = 52.3676f;
  r.GpsLongitudeDD = 4.9041f;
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
  for (int i = 0; i < kSets; ++i) store->Set(i % 2 == 0 ? a : b);
  writerDone.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();

  EXPECT_EQ(mixed.load(), 0);
  // The readers overlapped the writer at least somewhat, or the test proved nothing.
  EXPECT_GT(sawA.load() + sawB.load(), 0);
  EXPECT_TRUE(sameBytes(store->Get(), b));
}

}  // namespace
}  // namespace morvane::tcms
