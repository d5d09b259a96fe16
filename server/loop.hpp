#pragma once

// The event loop that the service's HTTP servers share: one io_context, run by one
// thread, made whole at start. A few clients a second need no more, and with one loop
// the service's threads and descriptors are the same on every machine.

#include <functional>
#include <memory>

#include "base/heartbeat.hpp"

namespace morvane::server {

class HeadMemory;

class EventLoop {
 public:
  // Makes the loop with everything it needs while it runs (its epoll, wake-up and
  // timer descriptors) and starts its thread. Throws when the system cannot give them.
  EventLoop();
  // Stops the loop and waits for its thread. Servers on the loop end with it.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs `f` on the loop's thread soon. Thread-safe.
  void Post(std::function<void()> f);

  // From now on the loop beats `beats` each time it is asked to (AskForBeat), once it
  // gets to it: a loop that hangs stops beating. Called once, at start; throws when the
  // system has no descriptor for it.
  void BeatWhenAsked(sync::Heartbeat& beats);
  // Asks for a beat, from any thread, without a lock or an allocation: one wake-up of
  // the loop, however many asks it finds waiting.
  void AskForBeat();

  // The loop's internals, for the servers on it (see loop_impl.hpp).
  struct Impl;
  Impl& Internals() { return *impl; }

 private:
  std::unique_ptr<Impl> impl;
};

}  // namespace morvane::server
