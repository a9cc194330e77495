// acceptor.h - the accept loop, run by as many threads as it takes to keep up.
//
// There is no accepting thread that hands connections to others: every thread that
// is free to serve takes connections from the listening socket itself, and the one
// that gets a connection serves it on the spot. Before it does, it makes sure that
// some other thread goes on accepting: if it was the last one, an idle worker or a
// new thread takes its place. So a connection never waits for a busy thread, no
// connection is handed over with a wake-up, and a busy proxy accepts on as many
// threads as it serves. A thread that has served its connection goes back to accept.
//
// A thread accepts without blocking (listener.h), and when no connection is there
// it waits for one in the listening socket's epoll set, where the kernel wakes one
// waiter for a new connection. A blocked accept would hold a descriptor (the one it
// is to give) for as long as it waits: a burst's threads, all back in accept, would
// leave none for the origin connections. A wait in the set holds none. At most as
// many threads wait as the process may run on CPUs, besides the main thread: a
// worker that would wait beyond that leaves the loop and waits as an idle worker
// (workers.h), which holds nothing either and ends after its idle second unless it
// is given a fetch or a place in accept.
//
// The calling thread of accept_clients (the main thread) accepts for as long as the
// process lives. A worker that waits in vain for a second while another thread
// accepts ends, so an idle proxy holds only the main thread, waiting.
//
// Thread safety: the counts of accepting and of waiting threads are atomic; the
// listening socket is set before the first accept and never changes; everything else
// a thread uses here is its own.
#pragma once

#include "listener.h"

// Accepts connections on listener (listening, see start_listening) on the calling
// thread and on as many workers as it takes, and serves each on the thread that
// accepted it (see add_client). Each accept is announced with "accept client. ip:
// A.B.C.D"; a failed accept is reported with the line "accept(): error", and only an
// error that makes the listening socket unusable ends the process: this call then
// gives 1 when the calling thread met it, and a worker that met it ends the process
// with status 1. Called once, after the cache is initialised.
int accept_clients(const Listener& listener);

// Stops accepting for good (SIGTERM): the listening socket leaves the ready set and
// no thread takes another connection from it (a socket the service manager passed
// stays open, and connections wait in its queue for the next proxy; one the proxy
// bound itself is shut down, so that connections are refused); accept_clients
// gives 0 within a second, while the connections being served go on. Called by any
// thread but the accepting ones.
void stop_accepting();

// The connections being served now (accepted and not yet closed).
int connections_served();

// Whether stop_accepting has been called.
bool accepting_stopped();
