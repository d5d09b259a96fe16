#pragma once

// Wakes the long-lived answers (event streams) of one event loop from other threads
// without touching the loop's own queue. A thread that has news for a stream raises its
// Signal: a flag, and one write to the loop's eventfd for all the signals raised before
// the loop looks. The loop then resumes the streams whose flag is up.
//
// Asio's post would do the same with the loop's queue lock held across the interrupt
// of the loop's wait, so that the woken loop thread often met that lock and slept a
// second time before it could run the stream; the eventfd shares no lock with the loop.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace morvane::server {

class StreamWaker {
 public:
  // The loop's end of the eventfd, shared with every Signal so that a late raise never
  // writes to a closed or reused descriptor. Thread-safe.
  struct Core {
    explicit Core(int f) : fd(f) {}
    ~Core();
    const int fd;
    std::atomic<bool> pending{false};  // written to fd since the loop last read it
  };

  // One stream's flag. Raise is thread-safe and takes no lock, allocates nothing.
  class Signal {
   public:
    explicit Signal(std::shared_ptr<Core> c) : core(std::move(c)) {}
    void Raise();
    // On the loop: true once after each Raise.
    bool Take() { return due.exchange(false, std::memory_order_acq_rel); }

   private:
    friend class StreamWaker;
    std::shared_ptr<Core> core;
    std::atomic<bool> due{false};
  };

  // Makes the eventfd; throws when the system has none to give.
  StreamWaker();
  StreamWaker(const StreamWaker&) = delete;
  StreamWaker& operator=(const StreamWaker&) = delete;

  // Starts watching on `ioc` through `watch`, a descriptor of the loop's that the
  // caller keeps (declared after the io_context, which the waker itself outlives).
  void Watch(boost::asio::io_context& ioc, std::optional<boost::asio::posix::stream_descriptor>& watch);

  // On the loop: a new signal, and the stream's wake-up (`resume`, run on the loop
  // after its signal was raised) kept until Forget.
  std::shared_ptr<Signal> Enter(std::function<void()> resume);
  void Forget(const std::shared_ptr<Signal>& s);

 private:
  void wait(boost::asio::posix::stream_descriptor& d);
  void resumeRaised();

  std::shared_ptr<Core> core;
  struct Entry {
    std::shared_ptr<Signal> signal;
    std::function<void()> resume;
  };
  std::vector<Entry> entries;  // on the loop only
};

}  // namespace morvane::server
