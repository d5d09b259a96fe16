#include "server/registry.hpp"

#include "internal/clock/clock.hpp"

namespace morvane::server {

// A new connection that has sent no complete request for this long is taken as idle.
constexpr std::int64_t kNewConnectionGraceSeconds = 5;

std::int64_t UnixNow() {
  return clock::WallSeconds(clock::WallNow());
}

void Registry::Add(Conn* c, std::int64_t nowUnix) {
  std::lock_guard lock(mutex);
  c->state.store(State::New, std::memory_order_relaxed);
  c->accepted = nowUnix;
  conns.insert(c);
}

bool Registry::SetState(Conn* c, State s) {
  State was = c->state.load(std::memory_order_relaxed);
  do {
    if (was == State::Closed) return false;
  } while (!c->state.compare_exchange_weak(was, s, std::memory_order_acq_rel, std::memory_order_relaxed));
  return true;
}

void Registry::Remove(Conn* c) {
  std::lock_guard lock(mutex);
  c->state.store(State::Closed, std::memory_order_release);
  conns.erase(c);
}

bool Registry::CloseIdle(std::int64_t nowUnix) {
  std::lock_guard lock(mutex);
  bool quiescent = true;
  for (auto it = conns.begin(); it != conns.end();) {
    Conn* c = *it;
    State s = c->state.load(std::memory_order_acquire);
    const bool idle =
        s == State::Idle || (s == State::New && c->accepted < nowUnix - kNewConnectionGraceSeconds);
    // A connection that has just begun a request keeps it: the exchange fails and it
    // counts as busy.
    if (!idle || !c->state.compare_exchange_strong(s, State::Closed, std::memory_order_acq_rel)) {
      quiescent = false;
      ++it;
      continue;
    }
    c->CloseFromServer();
    it = conns.erase(it);
  }
  return quiescent;
}

}  // namespace morvane::server
