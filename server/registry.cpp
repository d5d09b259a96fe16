#include "server/registry.hpp"

#include <algorithm>
#include <chrono>

namespace morvane::server {

// A new connection that has sent no complete request for this long is taken as idle.
constexpr std::int64_t kNewConnectionGraceSeconds = 5;

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Registry::MarkShuttingDown() {
  std::lock_guard lock(mutex_);
  shuttingDown_.store(true, std::memory_order_release);
}

bool Registry::AddListener(Listener* l) {
  std::lock_guard lock(mutex_);
  if (ShuttingDown()) return false;
  listeners_.push_back(l);
  return true;
}

void Registry::RemoveListener(Listener* l) {
  std::lock_guard lock(mutex_);
  std::erase(listeners_, l);
}

std::optional<Error> Registry::CloseListeners() {
  std::vector<Listener*> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(listeners_);
  }
  std::optional<Error> first;
  for (Listener* l : closing) {
    auto err = l->CloseListener();
    if (err && !first) first = std::move(err);
  }
  return first;
}

void Registry::Add(Conn* c, std::int64_t nowUnix) {
  std::lock_guard lock(mutex_);
  c->state_ = State::New;
  c->since_ = nowUnix;
  conns_.insert(c);
}

bool Registry::SetState(Conn* c, State s, std::int64_t nowUnix) {
  std::lock_guard lock(mutex_);
  if (c->state_ == State::Closed) return false;
  c->state_ = s;
  c->since_ = nowUnix;
  return true;
}

void Registry::Remove(Conn* c) {
  std::lock_guard lock(mutex_);
  c->state_ = State::Closed;
  conns_.erase(c);
}

bool Registry::CloseIdle(std::int64_t nowUnix) {
  std::lock_guard lock(mutex_);
  bool quiescent = true;
  for (auto it = conns_.begin(); it != conns_.end();) {
    Conn* c = *it;
    State s = c->state_;
    if (s == State::New && c->since_ < nowUnix - kNewConnectionGraceSeconds) s = State::Idle;
    if (s != State::Idle) {
      quiescent = false;
      ++it;
      continue;
    }
    c->state_ = State::Closed;
    c->CloseFromServer();
    it = conns_.erase(it);
  }
  return quiescent;
}

std::size_t Registry::Connections() const {
  std::lock_guard lock(mutex_);
  return conns_.size();
}

}  // namespace morvane::server
