#include "server/memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace morvane::server {
namespace {

TEST(ConnectionMemory, HeadRoomStaysWithinTheBudget) {
  ConnectionMemory m([] {}, 1000);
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
TEST(ConnectionMemory, TakesFromManyThreadsAddUp) {
  constexpr std::size_t kBudget = 100000;
  ConnectionMemory m([] {}, kBudget);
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

// The usual coming and going of clients asks for no trim.
TEST(ConnectionMemory, UsualTrafficAsksForNoTrim) {
  int asked = 0;
  ConnectionMemory m([&] { ++asked; });
  for (int i = 0; i < 20; ++i) m.Opened();  // kept alive
  for (int i = 0; i < 100000; ++i) {
    m.Opened();
    m.Closed();
  }
  EXPECT_EQ(asked, 0);
}

// Trims are asked for after bursts of connections, one for each share that closed.
TEST(ConnectionMemory, AsksForTrimsAfterBursts) {
  int asked = 0;
  ConnectionMemory m([&] { ++asked; });
  constexpr int kBurst = 1000;
  constexpr int kRest = kBurst - 2 * kTrimAfterClosing;
  struct Step {
    const char* label;
    int open;   // connections opened, then
    int close;  // connections closed
    int asked;  // trims asked for in all after the step
  } steps[] = {
      {"a few kept open", 8, 0, 0},
      {"a burst opens", kBurst, 0, 0},
      {"not yet enough of it closed", 0, kTrimAfterClosing - 1, 0},
      {"enough closed", 0, 1, 1},
      {"the next share closed", 0, kTrimAfterClosing, 2},
      {"the rest closes", 0, kRest, 2 + kRest / kTrimAfterClosing},
      {"another burst, half of it closing", kBurst, kBurst / 2, 2 + kRest / kTrimAfterClosing + kBurst / 2 / kTrimAfterClosing},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    for (int i = 0; i < s.open; ++i) m.Opened();
    for (int i = 0; i < s.close; ++i) m.Closed();
    EXPECT_EQ(asked, s.asked);
  }
  const int before = asked;
  m.StopTrimming();
  for (int i = 0; i < kBurst; ++i) m.Opened();
  for (int i = 0; i < kBurst; ++i) m.Closed();
  EXPECT_EQ(asked, before) << "asked for after StopTrimming";
}

}  // namespace
}  // namespace morvane::server
