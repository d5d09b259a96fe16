#pragma once

// The book the graceful shutdown reads: the open connections with the state of each
// and when it was accepted, and the shutting-down mark. Thread-safe: one lock for the
// set, taken by the connection tasks, the serving task and the shutdown function; a
// connection changes its own state without it, once per request in each direction.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_set>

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
    // Changed by the connection without the lock, by the others under it: a
    // connection's own change and the shutdown's closing meet in one atomic exchange.
    std::atomic<State> state{State::New};
    std::int64_t accepted = 0;  // wall-clock second of the accept; only a New one's age counts
  };

  // Sets the shutting-down mark.
  void MarkShuttingDown() { shuttingDown.store(true, std::memory_order_release); }
  bool ShuttingDown() const { return shuttingDown.load(std::memory_order_acquire); }

  // A freshly accepted connection, in state New since `nowUnix`.
  void Add(Conn* c, std::int64_t nowUnix);
  // Moves the connection to Active or Idle (it never goes back to New). False when
  // the shutdown has already closed the connection: it must then end.
  static bool SetState(Conn* c, State s);
  // The connection ended; safe to call more than once.
  void Remove(Conn* c);

  // Closes every idle connection, counting a New one as idle when its state dates
  // from more than 5 whole seconds before `nowUnix`. True when no connection is left.
  bool CloseIdle(std::int64_t nowUnix);

 private:
  std::mutex mutex;
  std::atomic<bool> shuttingDown{false};
  std::unordered_set<Conn*> conns;
};

// The current wall-clock time in whole seconds since the epoch.
std::int64_t UnixNow();

}  // namespace morvane::server
