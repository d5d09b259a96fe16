#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/error.hpp"
#include "internal/sync/sync.hpp"
#include "internal/tcms/store.hpp"

namespace morvane::tcms {

// Joins the TCMS multicast group and runs the receive task, the store's only writer.
// Not thread-safe: the entry creates it and calls Start once; after that only the
// receive task touches the socket.
class Receiver {
 public:
  Receiver(Store& store, int conn);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Closes the socket unless Start has handed it to the receive task.
  ~Receiver();

  // Adds one to `wg`, starts the receive task and returns at once. Called once.
  // The task ends within about a second after `stop` is cancelled, closing the
  // socket and releasing `wg` as its last act.
  void Start(sync::StopContext& stop, sync::WaitGroup& wg);

 private:
  Store& store;
  int conn;  // the joined UDP socket; owned until Start passes it to the task
};

// Resolves `address` (host:port, IPv4), logs the listening line, opens and joins the
// multicast socket. The error text is passed on unchanged.
std::expected<std::unique_ptr<Receiver>, Error> NewReceiver(std::string_view address, Store& store);

// An IPv4 UDP endpoint. Without a host it stands for "any address" and is written
// as ":port".
struct UDPAddr {
  bool hasHost = false;
  in_addr host{};  // network byte order, as the socket calls take it
  std::uint16_t port = 0;

  // "192.0.2.1:12068", or ":12068" without a host.
  std::string String() const;
};

// Resolves "host:port" to an IPv4 endpoint: the host as dotted decimal or a name
// (the first IPv4 address the system resolver gives), the port as a number from 0
// to 65535 or a UDP service name. An empty host is allowed; an empty text is ":0".
std::expected<UDPAddr, Error> ResolveUDPAddr(std::string_view address);

}  // namespace morvane::tcms
