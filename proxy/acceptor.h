// acceptor.h - the accept loop, run by as many threads as it takes to keep up.
//
// There is no accepting thread that hands connections to others: every thread that
// is free to serve waits in accept on the listening socket itself, and the one that
// gets a connection serves it on the spot. Before it does, it makes sure that some
// other thread goes on accepting: if it was the last one waiting, an idle worker or a
// new thread takes its place. So a connection never waits for a busy thread, no
// connection is handed over with a wake-up, and a busy proxy accepts on as many
// threads as it serves. A thread that has served its connection goes back to accept.
//
// The calling thread of accept_clients (the main thread) accepts for as long as the
// process lives. The others are workers (workers.h): one that waits in vain for a
// second while another thread accepts ends, so an idle proxy holds only the main
// thread, waiting in accept.
//
// Thread safety: the count of accepting threads is atomic; everything else a thread
// uses here is its own.
#pragma once

// Accepts connections on listener (bound and listening) on the calling thread and on
// as many workers as it takes, and serves each on the thread that accepted it (see
// add_client). Each accept is announced with "accept client. ip: A.B.C.D"; a failed
// accept is reported with the line "accept(): error", and only an error that makes
// the listening socket unusable ends the process: this call then gives 1 when the
// calling thread met it, and a worker that met it ends the process with status 1.
// Called once, after the cache is initialised.
int accept_clients(int listener);
