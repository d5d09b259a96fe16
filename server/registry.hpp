#pragma once

// The book the graceful shutdown reads: the listening sockets, the open connections
// with the state of each and when it last changed, and the shutting-down mark.
// Thread-safe: one lock, taken by the serving task, the connection tasks and the
// shutdown function.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "internal/errors/error.hpp"

namespace morvane::server {

class Registry {
 public:
  enum class State : std::uint8_t {
    New,     // accepted, no request read yet
    Active,  // a request is being answered
    Idle,    // waiting between two requests
    Closed,  // ended, or closed by the shutdown
  };

  // The registry's side of one connection.
  class Conn {
   public:
    // Closes the connection's socket from another thread, without blocking: called
    // with the registry's lock held, so it must not end the connection's life there.
    virtual void CloseFromServer() = 0;

   protected:
    ~Conn() = default;

   private:
    friend class Registry;
    State state_ = State::New;
    std::int64_t since_ = 0;  // wall-clock second of the last state change
  };

  // The registry's side of one listening socket.
  class Listener {
   public:
    // Closes the socket; may block until the serving task has let go of it.
    virtual std::optional<Error> CloseListener() = 0;

   protected:
    ~Listener() = default;
  };

  // Sets the shutting-down mark. From now on no listener is added.
  void MarkShuttingDown();
  bool ShuttingDown() const { return shuttingDown_.load(std::memory_order_acquire); }

  // False, and nothing added, once the shutdown has begun.
  bool AddListener(Listener* l);
  void RemoveListener(Listener* l);
  // Closes every listener, outside the lock; the first error any close reported.
  std::optional<Error> CloseListeners();

  // A freshly accepted connection, in state New since `nowUnix`.
  void Add(Conn* c, std::int64_t nowUnix);
  // False when the shutdown has already closed the connection: it must then end.
  bool SetState(Conn* c, State s, std::int64_t nowUnix);
  // The connection ended; safe to call more than once.
  void Remove(Conn* c);

  // Closes every idle connection, counting a New one as idle when its state dates
  // from more than 5 whole seconds before `nowUnix`. True when no connection is left.
  bool CloseIdle(std::int64_t nowUnix);

  std::size_t Connections() const;

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> shuttingDown_{false};
  std::vector<Listener*> listeners_;
  std::unordered_set<Conn*> conns_;
};

// The current wall-clock time in whole seconds since the epoch.
std::int64_t UnixNow();

}  // namespace morvane::server
