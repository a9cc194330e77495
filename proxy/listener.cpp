// listener.cpp - the listening socket and its ready set.
#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "say.h"

bool bind_listener(int port, Listener* listener) {
  listener->sock = socket(AF_INET, SOCK_STREAM, 0);
  listener->ready_set = -1;
  if (listener->sock == -1) {
    trace_line("socket(): error");
    return false;
  }
  // A proxy that has just ended leaves its closed connections in TIME_WAIT; without
  // this a restart on the same port would fail for a minute. A port that another
  // process listens on still fails to bind.
  const int reuse = 1;
  (void)setsockopt(listener->sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);  // best effort
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  trace("bind to port %d\n", port);
  if (bind(listener->sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
    say_perror("bind()");
    return false;
  }
  return true;
}

bool take_passed_listener(Listener* listener) {
  // The service manager's protocol: descriptors from 3 on, for this process only.
  constexpr int kFirstPassed = 3;
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr || std::strtol(pid, nullptr, 10) != getpid() ||
      std::strtol(fds, nullptr, 10) < 1) {
    return false;
  }
  // They are this process's alone: nothing it starts inherits them.
  (void)unsetenv("LISTEN_PID");
  (void)unsetenv("LISTEN_FDS");
  (void)unsetenv("LISTEN_FDNAMES");
  const int sock = kFirstPassed;
  int type = 0, accepting = 0;
  socklen_t size = sizeof type;
  sockaddr_in address{};
  socklen_t address_size = sizeof address;
  if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM ||
      getsockopt(sock, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &(size = sizeof accepting)) != 0 ||
      accepting == 0 ||
      getsockname(sock, reinterpret_cast<sockaddr*>(&address), &address_size) != 0 ||
      address.sin_family != AF_INET) {
    say_error(
        "proxy: the socket that the service manager passed is no listening TCP socket "
        "over IPv4: binding one of its own\n");
    return false;
  }
  (void)fcntl(sock, F_SETFD, FD_CLOEXEC);  // a valid descriptor: cannot fail
  listener->sock = sock;
  listener->ready_set = -1;
  listener->passed = true;
  trace("listening on port %d, passed by the service manager\n", ntohs(address.sin_port));
  return true;
}

int listener_port(const Listener& listener) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (getsockname(listener.sock, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  return ntohs(address.sin_port);
}

bool start_listening(Listener* listener) {
  // The system's limit: a burst of connections that arrives while every thread is
  // busy waits in the queue instead of being dropped and retransmitted. A passed
  // socket listens already, with the backlog its manager chose.
  const bool listening = listener->passed || listen(listener->sock, SOMAXCONN) == 0;
  const int flags = fcntl(listener->sock, F_GETFL);
  if (listening && flags != -1 && fcntl(listener->sock, F_SETFL, flags | O_NONBLOCK) == 0) {
    listener->ready_set = epoll_create1(EPOLL_CLOEXEC);
    epoll_event wanted{};
    wanted.events = EPOLLIN | EPOLLONESHOT;  // armed again by the thread it reports to
    if (listener->ready_set != -1 &&
        epoll_ctl(listener->ready_set, EPOLL_CTL_ADD, listener->sock, &wanted) == 0) {
      return true;
    }
  }
  trace_line("listen(): error");
  return false;
}
