#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "internal/errors/error.hpp"
#include "internal/sync/sync.hpp"
#include "internal/tcms/store.hpp"

namespace morvane::tcms {

// A UDP socket descriptor with its one owner, which closes it when it goes.
class UDPConn {
 public:
  explicit UDPConn(int descriptor) : fd(descriptor) {}
  UDPConn(UDPConn&& other) noexcept;
  UDPConn& operator=(UDPConn&&) = delete;
  ~UDPConn();

  int Fd() const { return fd; }

 private:
  int fd;
};

// Makes every read of `conn` wait at most one second: a blocking socket with a
// receive time-out, so that a read costs one system call even when the queue runs
// empty between frames. Errors read "set udp4 0.0.0.0:12068: setsockopt: ...".
std::expected<void, Error> SetReadTimeout(const UDPConn& conn);

// Joins the TCMS multicast group and runs the receive task, the store's only writer.
// Not thread-safe: the entry creates it and calls Start once; after that only the
// receive task touches the socket.
class Receiver {
 public:
  // `conn` is bound, and its reads are limited by SetReadTimeout.
  Receiver(Store& store, UDPConn conn);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Adds one to `wg`, starts the receive task and returns at once. Called once.
  // The task ends within about a second after `stop` is cancelled, closing the
  // socket and releasing `wg` as its last act.
  void Start(sync::StopContext& stop, sync::WaitGroup& wg);

 private:
  Store& store;
  UDPConn conn;  // the joined UDP socket, until Start hands it to the task
};

// Resolves `address` (host:port, IPv4), logs the listening line, opens and joins the
// multicast socket. The error text is passed on unchanged.
std::expected<std::unique_ptr<Receiver>, Error> NewReceiver(std::string_view address, Store& store);

}  // namespace morvane::tcms
