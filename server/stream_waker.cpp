#include "server/stream_waker.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace morvane::server {

StreamWaker::Core::~Core() { close(fd); }

void StreamWaker::Signal::Raise() {
  due.store(true, std::memory_order_release);
  // One write for all the raises that come before the loop has read the last one.
  if (!core->pending.exchange(true, std::memory_order_acq_rel)) {
    const std::uint64_t one = 1;
    (void)!::write(core->fd, &one, sizeof one);
  }
}

StreamWaker::StreamWaker() {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  core = std::make_shared<Core>(fd);
}

void StreamWaker::Watch(boost::asio::io_context& ioc, std::optional<boost::asio::posix::stream_descriptor>& watch) {
  const int fd = fcntl(core->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "dup");
  watch.emplace(ioc, fd);
  wait(*watch);
}

void StreamWaker::wait(boost::asio::posix::stream_descriptor& d) {
  d.async_wait(boost::asio::posix::descriptor_base::wait_read, [this, &d](const boost::system::error_code& ec) {
    if (ec) return;
    resumeRaised();
    wait(d);
  });
}

void StreamWaker::resumeRaised() {
  std::uint64_t count = 0;
  (void)!::read(core->fd, &count, sizeof count);
  // Cleared before the flags are looked at: a raise from now on writes again, and one
  // that found it set is seen through this exchange (it read that raise's write).
  core->pending.exchange(false, std::memory_order_acq_rel);
  // A resume may end its stream's wait only; it never enters or forgets a stream here.
  for (Entry& e : entries)
    if (e.signal->Take()) e.resume();
}

std::shared_ptr<StreamWaker::Signal> StreamWaker::Enter(std::function<void()> resume) {
  auto s = std::make_shared<Signal>(core);
  entries.push_back({s, std::move(resume)});
  return s;
}

void StreamWaker::Forget(const std::shared_ptr<Signal>& s) {
  std::erase_if(entries, [&](const Entry& e) { return e.signal == s; });
}

}  // namespace morvane::server
