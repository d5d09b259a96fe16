/*
 * Drives the registry from one thread with fake connections and a fixed clock, so ages are exact
 * and nothing waits. Each test adds connections, sets their states and polls CloseIdle, then
 * checks both its result and how often each connection was closed.
 */
#include "server/registry.hpp"

#include <gtest/gtest.h>

namespace morvane::server {
namespace {

// Counts the closes instead of touching a socket, so a second close of one connection would show.
struct FakeConn : Registry::Conn {
  int closes = 0;
  void CloseFromServer() override { ++closes; }
};

constexpr std::int64_t kNow = 1'800'000'000;

// The age test is strict: accepted at kNow - 5 is not below kNow - 5 and stays open, while kNow -
// 6 is closed.
TEST(Registry, ClosesIdleConnections) {
  struct Row {
    const char* label;
    Registry::State state;
    std::int64_t accepted;
    bool closed;
  } rows[] = {
      {"idle between requests", Registry::State::Idle, kNow, true},
      {"answering a request", Registry::State::Active, kNow - 100, false},
      {"new, accepted this second", Registry::State::New, kNow, false},
      {"new, accepted 5 whole seconds ago", Registry::State::New, kNow - 5, false},
      {"new, accepted 6 whole seconds ago", Registry::State::New, kNow - 6, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Registry registry;
    FakeConn c;
    registry.Add(&c, r.accepted);
    // Add has already set New, so only the other states need a change.
    if (r.state != Registry::State::New) {
      ASSERT_TRUE(Registry::SetState(&c, r.state));
    }
    // True when nothing is left open.
    EXPECT_EQ(registry.CloseIdle(kNow), r.closed);
    EXPECT_EQ(c.closes, r.closed ? 1 : 0);
    // A closed connection learns it when it next changes state; once only.
    EXPECT_EQ(Registry::SetState(&c, Registry::State::Active), !r.closed);
    // For a closed row CloseIdle has already erased the connection, so even the first Remove finds
    // nothing to erase.
    registry.Remove(&c);
    registry.Remove(&c);
    EXPECT_TRUE(registry.CloseIdle(kNow));
    EXPECT_EQ(c.closes, r.closed ? 1 : 0);
  }
}

TEST(Registry, QuiescentOnlyWhenNothingIsLeft) {
  Registry registry;
  EXPECT_TRUE(registry.CloseIdle(kNow));
  FakeConn idle, busy;
  registry.Add(&idle, kNow);
  registry.Add(&busy, kNow);
  Registry::SetState(&idle, Registry::State::Idle);
  Registry::SetState(&busy, Registry::State::Active);
  // False because of the busy connection, though the idle one is closed in the same pass.
  EXPECT_FALSE(registry.CloseIdle(kNow));
  EXPECT_EQ(idle.closes, 1);
  EXPECT_EQ(busy.closes, 0);
  // The busy one finishes its answer and goes idle: the next poll closes it.
  EXPECT_TRUE(Registry::SetState(&busy, Registry::State::Idle));
  EXPECT_TRUE(registry.CloseIdle(kNow));
  EXPECT_EQ(busy.closes, 1);
  EXPECT_EQ(idle.closes, 1);
}

}  // namespace
}  // namespace morvane::server
