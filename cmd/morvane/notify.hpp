#pragma once

#include <string_view>

namespace morvane {

// Sends one state message ("READY=1", "STOPPING=1") to the service manager over the
// datagram socket named by $NOTIFY_SOCKET. Does nothing when the variable is unset or
// empty; failures are ignored, since the service runs the same without a manager.
void NotifyServiceManager(std::string_view state);

}  // namespace morvane
