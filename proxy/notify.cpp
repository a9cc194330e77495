// notify.cpp - the readiness datagram to a service manager.
#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "say.h"

namespace {

constexpr char kReady[] = "READY=1";

// Fills *address from a $NOTIFY_SOCKET value and gives its length, or 0 with errno
// set when the value is of neither form or does not fit.
socklen_t socket_address(const char* name, sockaddr_un* address) {
  const size_t length = std::strlen(name);
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  // A path keeps its terminating zero; an abstract name has a zero in place of "@"
  // and is exactly as long as the rest.
  if ((name[0] != '/' && name[0] != '@') || length < 2) {
    errno = EINVAL;
    return 0;
  }
  if (length >= sizeof address->sun_path) {
    errno = ENAMETOOLONG;
    return 0;
  }
  std::memcpy(address->sun_path, name, length);
  if (name[0] == '@') {
    address->sun_path[0] = '\0';
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  }
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
}

}  // namespace

void notify_ready() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') return;
  sockaddr_un address;
  const socklen_t length = socket_address(name, &address);
  bool sent = false;
  if (length != 0) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd != -1) {
      sent = sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address),
                    length) == static_cast<ssize_t>(sizeof kReady - 1);
      const int err = errno;
      (void)close(fd);  // nothing was written that a failed close could lose
      errno = err;
    }
  }
  if (!sent) say_perror("sendto() NOTIFY_SOCKET");
}
