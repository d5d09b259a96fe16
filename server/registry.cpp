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
  c->state = State::New;
  c->since = nowUnix;
  conns.insert(c);
}

bool Registry::SetState(Conn* c, State s, std::int64_t nowUnix) {
  std::lock_guard lock(mutex);
  if (c->state == State::Closed) return false;
  c->state = s;
  c->since = nowUnix;
  return true;
}

void Registry::Remove(Conn* c) {
  std::lock_guard lock(mutex);
  c->state = State::Closed;
  conns.erase(c);
}

bool Registry::CloseIdle(std::int64_t nowUnix) {
  std::lock_guard lock(mutex);
  bool quiescent = true;
  for (auto it = conns.begin(); it != conns.end();) {
    Conn* c = *it;
    State s = c->state;
    if (s == State::New && c->since < nowUnix - kNewConnectionGraceSeconds) s = State::Idle;
    if (s != State::Idle) {
      quiescent = false;
      ++it;
      continue;
    }
    c->state = State::Closed;
    c->CloseFromServer();
    it = conns.erase(it);
  }
  return quiescent;
}

}  // namespace morvane::server
