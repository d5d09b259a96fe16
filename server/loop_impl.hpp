#pragma once

// What the servers on an EventLoop use of it: the io_context, and the head memory that
// all of its connections share.

#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/head_memory.hpp"
#include "server/loop.hpp"

namespace morvane::server {

struct EventLoop::Impl {
  Impl();
  ~Impl();

  // Declared before the io_context: connections destroyed with it give their memory
  // back.
  HeadMemory memory;
  boost::asio::io_context ioc{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  // Made here so that the reactor and its descriptors exist from the start: a loop
  // that made them later, on its first connection, could find none left.
  boost::asio::steady_timer made;
  // The asks for a beat (an eventfd), and what is beaten.
  std::optional<boost::asio::posix::stream_descriptor> asks;
  int askFd = -1;
  sync::Heartbeat* beats = nullptr;
  std::thread thread;
};

}  // namespace morvane::server
