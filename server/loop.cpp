#include "server/loop.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>

#include <boost/asio/post.hpp>

#include "internal/sync/sync.hpp"
#include "log/diagnostic.hpp"
#include "server/loop_impl.hpp"

namespace morvane::server {
namespace {

// Runs the loop until its work is released. A handler that throws would end run();
// it is reported and the loop goes on, so that no exception ends the process.
void runLoop(boost::asio::io_context& ioc) {
  pthread_setname_np(pthread_self(), "http");
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      log::WriteDiagnostic(std::string("http: event loop: ") + e.what());
    } catch (...) {
      log::WriteDiagnostic("http: event loop: unknown exception");
    }
  }
}

// Waits for the next ask, then beats once for all the asks that came meanwhile.
void waitForAsk(EventLoop::Impl& loop) {
  loop.asks->async_wait(boost::asio::posix::descriptor_base::wait_read, [&loop](const boost::system::error_code& ec) {
    if (ec) return;
    std::uint64_t count = 0;
    if (::read(loop.askFd, &count, sizeof count) > 0) loop.beats->Beat();
    waitForAsk(loop);
  });
}

}  // namespace

EventLoop::Impl::Impl() : work(boost::asio::make_work_guard(ioc)), made(ioc) {
  thread = sync::StartThread([this] { runLoop(ioc); });
}

EventLoop::Impl::~Impl() {
  work.reset();
  ioc.stop();
  if (thread.joinable()) thread.join();
}

EventLoop::EventLoop() : impl(std::make_unique<Impl>()) {}

EventLoop::~EventLoop() = default;

void EventLoop::Post(std::function<void()> f) { boost::asio::post(impl->ioc, std::move(f)); }

void EventLoop::BeatWhenAsked(sync::Heartbeat& beats) {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  impl->askFd = fd;
  impl->beats = &beats;
  boost::asio::post(impl->ioc, [&loop = *impl] {
    loop.asks.emplace(loop.ioc, loop.askFd);
    waitForAsk(loop);
  });
}

void EventLoop::AskForBeat() {
  const std::uint64_t one = 1;
  if (impl->askFd >= 0) (void)!::write(impl->askFd, &one, sizeof one);
}

}  // namespace morvane::server
