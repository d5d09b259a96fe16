#pragma once

#include <string_view>

namespace morvane {

// Opens the datagram socket to the service manager named by $NOTIFY_SOCKET at start,
// before any thread: a message sent later needs no descriptor, so the pings go on
// while the process has none to spare. Does nothing when the variable is unset, empty
// or not a socket address. Called again, it keeps the socket and reads the address anew.
void OpenServiceManagerSocket();

// Sends one state message ("READY=1", "STOPPING=1", "WATCHDOG=1") over that socket.
// Does nothing without one; failures are ignored, since the service runs the same
// without a manager.
void NotifyServiceManager(std::string_view state);

}  // namespace morvane
