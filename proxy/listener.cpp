// listener.cpp - the listening socket and its ready set.
#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>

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

bool start_listening(Listener* listener) {
  // The system's limit: a burst of connections that arrives while every thread is
  // busy waits in the queue instead of being dropped and retransmitted.
  const bool listening = listen(listener->sock, SOMAXCONN) == 0;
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
