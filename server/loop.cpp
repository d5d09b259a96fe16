#include "server/loop.hpp"

#include <pthread.h>

#include <exception>
#include <string>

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

}  // namespace morvane::server
