#include "cmd/morvane/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace morvane {
namespace {

// Set once by OpenServiceManagerSocket before any thread starts, only read afterwards.
struct ManagerSocket {
  int fd = -1;
  sockaddr_un addr{};
  socklen_t addrLen = 0;
};
ManagerSocket manager;

}  // namespace

void OpenServiceManagerSocket() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return;
  const std::size_t len = std::strlen(path);
  if (len >= sizeof manager.addr.sun_path || (path[0] != '/' && path[0] != '@')) return;
  manager.addr = {};
  manager.addr.sun_family = AF_UNIX;
  std::memcpy(manager.addr.sun_path, path, len);
  if (path[0] == '@') manager.addr.sun_path[0] = '\0';  // abstract namespace
  manager.addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  // Not connected: each message names the address, so a manager that makes its
  // socket anew (after a re-execution) is still reached.
  if (manager.fd < 0) manager.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

void NotifyServiceManager(std::string_view state) {
  if (manager.fd < 0) return;
  sendto(manager.fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
         reinterpret_cast<const sockaddr*>(&manager.addr), manager.addrLen);
}

}  // namespace morvane
