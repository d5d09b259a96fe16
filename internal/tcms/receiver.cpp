#include "internal/tcms/receiver.hpp"

#include <unistd.h>

namespace morvane::tcms {

Receiver::Receiver(Store& s, int c) : store(s), conn(c) {}
Receiver::~Receiver() = default;
void Receiver::Start(sync::StopContext&, sync::WaitGroup&) {}

std::expected<std::unique_ptr<Receiver>, Error> NewReceiver(std::string_view, Store& store) {
  return std::make_unique<Receiver>(store, -1);
}

}  // namespace morvane::tcms
