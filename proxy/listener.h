// listener.h - the socket that listens on the proxy's port, and the set to wait on.
//
// The listening socket is non-blocking: a thread accepts without waiting, and waits
// for a connection in an epoll set that holds the socket (acceptor.h). A thread that
// waits there holds no descriptor, while one blocked in accept holds the one that it
// is to give for as long as it waits.
//
// Thread safety: made by the main thread at start-up, before any other thread
// exists, and never changed afterwards.
#pragma once

struct Listener {
  int sock;       // bound to the port on every IPv4 interface; non-blocking once listening
  int ready_set;  // an epoll set that holds sock, one report at a time; made by start_listening
  bool passed = false;  // sock came from the service manager, which listens on it too
};

// Takes the listening socket that a service manager passed (systemd's socket
// activation: $LISTEN_PID is this process and $LISTEN_FDS names descriptor 3 and
// up), when there is one, and announces "listening on port <port>, passed by the
// service manager" with its port: connections wait in its queue while the proxy
// restarts, since the manager holds it meanwhile. Gives false when none was passed
// (or what was passed is no listening TCP socket over IPv4, with a line on standard
// error that says so): the caller then binds its own.
bool take_passed_listener(Listener* listener);

// Makes the socket (or prints "socket(): error"), announces "bind to port <port>"
// with port as given, and binds it to the port's low 16 bits on every IPv4
// interface (or prints "bind(): <reason>" to standard error, for instance when the
// port is in use). Gives false after a message, when the process is to end with
// status 1.
bool bind_listener(int port, Listener* listener);

// Puts the socket into listening with the system's limit for the backlog (a passed
// one listens already; its backlog is the manager's), makes it non-blocking and makes
// ready_set. Gives false after the line "listen(): error" when one of them fails.
bool start_listening(Listener* listener);

// The port that the socket is bound to (its low 16 bits), or -1.
int listener_port(const Listener& listener);
