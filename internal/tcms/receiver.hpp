#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "internal/errors/error.hpp"
#include "internal/sync/sync.hpp"
#include "internal/tcms/store.hpp"

namespace morvane::tcms {

// Joins the TCMS multicast group and runs the receive task, the store's only writer.
class Receiver {
 public:
  Receiver(Store& store, int conn);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Adds one to `wg`, starts the receive task and returns at once. Called once.
  // The task ends within about a second after `stop` is cancelled, closing the
  // socket and releasing `wg` as its last act.
  void Start(sync::StopContext& stop, sync::WaitGroup& wg);

 private:
  Store& store;
  int conn;  // the joined UDP socket; owned
};

// Resolves `address` (host:port, IPv4), logs the listening line, opens and joins the
// multicast socket. The error text is passed on unchanged.
std::expected<std::unique_ptr<Receiver>, Error> NewReceiver(std::string_view address, Store& store);

}  // namespace morvane::tcms
