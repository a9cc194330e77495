// acceptor.cpp - the accept loop on the main thread and on workers.
#include "acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "access_log.h"
#include "client.h"
#include "clock.h"
#include "fixed_replies.h"
#include "say.h"
#include "workers.h"

namespace {

// How long a worker waits for a connection before it ends, unless it is the last
// one accepting: as long as an idle worker waits for its next task.
constexpr int kIdleMilliseconds = kIdleWorkerMilliseconds;

// Threads in the accept loop that are not serving a connection: waiting for one, or
// on their way into or out of the wait. Never 0 once the loop runs: the last of
// them passes its place on before it serves (hand_on_accepting).
std::atomic<int> accepting{0};
// Of those, the threads that wait for a connection; at most most_waiting of them,
// and the main thread.
std::atomic<int> waiting{0};

// Set once, before the first accept, and never changed.
Listener listening;  // the listening socket, non-blocking, and its ready set

// The listening socket's ready set once the loop runs (listening is set by then);
// -1 before.
std::atomic<int> ready_set_in_use{-1};
// Likewise the listening socket when the proxy bound it itself (not passed).
std::atomic<int> own_sock{-1};
// Set once by stop_accepting: no connection is taken any more.
std::atomic<bool> stopping{false};
// Connections accepted and not yet closed, each counted from just before its
// accept: a stop that finds none finds no connection being taken either (stopping
// and served are written and read in one order, seq_cst, by both sides).
std::atomic<int> served{0};
int most_waiting = 1;  // see waiting

// The number of CPUs that the process may run on (its affinity), at least 1.
int usable_cpus() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  const int count = CPU_COUNT(&cpus);
  return count > 0 ? count : 1;
}

// Failures of accept that concern one connection or a passing shortage, not the
// listening socket; Linux also reports pending network errors of the new
// connection through accept.
bool accept_error_is_transient(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// A shortage of descriptors or memory lasts until some connection ends: pause
// rather than spin on the same failure.
bool accept_error_is_shortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Leaves the accepting threads unless the caller is the last of them; gives whether
// it left. Of several threads that try at once, at least one stays.
bool leave_unless_last() {
  int count = accepting.load(std::memory_order_relaxed);
  while (count > 1 &&
         !accepting.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
  }
  return count > 1;
}

void* accept_on_worker(void* unused);

// Called by a thread that has just accepted a connection, before it serves it: makes
// sure that another thread accepts meanwhile. The caller leaves the accepting
// threads; if it was the last of them, an idle worker or a new thread takes its place
// (and its count). Gives 0, or the error number of a failed thread creation, in
// which case the caller still counts as accepting.
int hand_on_accepting() {
  if (leave_unless_last()) return 0;
  pthread_t thread;  // not needed: an accepting thread is never stopped
  return run_on_worker(accept_on_worker, nullptr, &thread);
}

// Gives up a connection that cannot be served (no thread or no memory for it): it gets
// the 503 reply, which the socket's buffer takes without waiting, rather than a close
// without a word. What the client has sent by then is read and dropped, so that the
// close does not turn into a reset that would destroy the reply.
void turn_away(int sock) {
  (void)send(sock, kReply503.data(), kReply503.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)shutdown(sock, SHUT_WR);
  char discard[4096];
  for (int i = 0; i < 16 && recv(sock, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
  }
  (void)close(sock);  // nothing to do about a failing close
}

// How long a thread serves connections back to back before it lets others run.
constexpr int64_t kTurnNanoseconds = 200 * 1000;

// Called between two connections. On a loaded machine the next accept succeeds at
// once, so a thread would never sleep, and the threads would share the CPUs in time
// slices: a connection whose thread was preempted waits for every other thread's
// slice (at 50 connections on one CPU, 0.1 to 1.6 s). So a thread takes turns: once
// kTurnNanoseconds have passed since it last got the CPU back from a yield, it lets
// the threads that are still serving go first, and connections run to their end in
// turn. Yielding after every connection would do the same, but on a shared machine
// each yield also hands the CPU to other processes (a sixth fewer hits a second on
// one CPU beside other work).
void take_turns() {
  // The turn is timed from when the thread runs again, not from the yield: the
  // wait for the CPU would otherwise fill it.
  thread_local int64_t turn_began = 0;
  if (monotonic_nanoseconds() - turn_began < kTurnNanoseconds) return;
  (void)sched_yield();  // cannot fail on Linux
  turn_began = monotonic_nanoseconds();
}

// Pauses for a tenth of a second.
void pause_briefly() {
  const timespec pause{0, 100 * 1000 * 1000};
  (void)nanosleep(&pause, nullptr);  // an early wake-up only retries sooner
}

// Joins the waiting threads unless most_waiting already wait; gives whether it
// joined.
bool join_waiting() {
  int count = waiting.load(std::memory_order_relaxed);
  while (count < most_waiting &&
         !waiting.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) {
  }
  return count < most_waiting;
}

// What accept_next found.
enum class Next {
  kConnection,  // a new connection
  kFailed,      // accept failed; errno says why
  kNobody,      // no connection came for kIdleMilliseconds
  kEnough,      // none had come, and enough threads wait: the caller left the loop
  kStopped,     // the proxy stops: nothing is accepted any more
};

// Arms the ready set again after the calling thread got its one report: it reports
// the listening socket, when ready, once and to one waiter (EPOLLONESHOT). No other
// thread would arm it, so a passing shortage of kernel memory is waited out, a pause
// at a time. Gives false, with errno set, when the set is unusable.
bool arm_ready_set() {
  epoll_event wanted{};
  wanted.events = EPOLLIN | EPOLLONESHOT;
  while (epoll_ctl(listening.ready_set, EPOLL_CTL_MOD, listening.sock, &wanted) != 0) {
    if (errno == ENOENT && stopping.load(std::memory_order_acquire)) return true;  // taken out
    if (errno != ENOMEM) return false;
    pause_briefly();
  }
  return true;
}

// Takes the next connection, waiting at most kIdleMilliseconds for one. A worker
// (home false) that would wait while most_waiting threads already do leaves the
// accepting threads instead, unless it is the last of them. The wait holds no
// descriptor and no lock of the listening socket.
//
// The set reports the socket once and wakes one waiter for it; that thread tries
// its accept and only then arms the set again, which reports the socket at once to
// another waiter if a connection is still there. So a connection wakes one thread,
// and none is left while threads wait: the set is disarmed only between a report
// and its thread's next accept, which never blocks. (Level-triggered reports would
// also wake a second waiter for every connection, until the first had taken it.)
Next accept_next(bool home, int* sock, sockaddr_in* peer) {
  bool reported = false;  // the set reported the socket to this thread: it is disarmed
  for (;;) {
    served.fetch_add(1);
    if (stopping.load()) {
      served.fetch_sub(1);
      return Next::kStopped;
    }
    socklen_t peer_size = sizeof *peer;
    // The listening socket is non-blocking, the accepted ones are blocking (Linux
    // does not pass the flag on).
    *sock = accept(listening.sock, reinterpret_cast<sockaddr*>(peer), &peer_size);
    const int accept_err = errno;
    if (*sock == -1) served.fetch_sub(1);
    if (reported && !arm_ready_set()) {
      if (*sock != -1) {
        (void)close(*sock);  // nobody would serve it: the process ends
        served.fetch_sub(1);
      }
      return Next::kFailed;
    }
    reported = false;
    if (*sock != -1) return Next::kConnection;
    // A stop may have shut the socket down under the accept.
    if (stopping.load()) return Next::kStopped;
    errno = accept_err;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Next::kFailed;
    // No connection waits: the access log gets the lines of those this thread served
    // before it waits for the next one.
    flush_access_log();
    if (!join_waiting()) {
      if (!home && leave_unless_last()) return Next::kEnough;
      waiting.fetch_add(1, std::memory_order_relaxed);  // the last one, or the main thread
    }
    epoll_event ready;
    const int count = epoll_wait(listening.ready_set, &ready, 1, kIdleMilliseconds);
    const int err = errno;
    waiting.fetch_sub(1, std::memory_order_relaxed);
    if (count == 0) return Next::kNobody;
    if (count == -1 && err != EINTR) {
      errno = err;
      return Next::kFailed;  // the set is unusable
    }
    reported = count == 1;
  }
}

// Accepts and serves connections until the listening socket fails (gives 1), or, on
// a worker (home false), until it has waited in vain or met a shortage while other
// threads accept, or would wait while enough threads do (gives 0). The caller counts
// as accepting when it enters.
int accept_loop(bool home) {
  for (;;) {
    sockaddr_in peer{};
    int sock;
    const Next next = accept_next(home, &sock, &peer);
    if (next == Next::kEnough) return 0;  // it waits for other work as an idle worker
    if (next == Next::kStopped) {
      flush_access_log();  // its lines reach the file before the process ends
      if (!home) retire_this_worker();
      return 0;
    }
    if (next == Next::kNobody) {
      if (!home && leave_unless_last()) {
        retire_this_worker();  // it has waited as long as an idle worker would
        return 0;
      }
      continue;
    }
    if (next == Next::kFailed) {
      const int err = errno;
      trace_line("accept(): error");
      if (!accept_error_is_transient(err)) return 1;
      if (accept_error_is_shortage(err)) {
        // One thread retrying is enough; the others end, which also gives back their
        // stacks.
        if (!home && leave_unless_last()) {
          retire_this_worker();
          return 0;
        }
        pause_briefly();
      }
      continue;
    }
    char peer_text[INET_ADDRSTRLEN] = "?";
    (void)inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);  // IPv4 always fits
    trace("accept client. ip: %s\n", peer_text);
    const int err = hand_on_accepting();
    if (err != 0) {
      report_no_thread(err);  // returns only for EAGAIN
      turn_away(sock);        // the connection is given up; this thread goes on accepting
      served.fetch_sub(1);
      continue;
    }
    if (add_client(sock, ntohl(peer.sin_addr.s_addr)) == -1) {
      trace_line("add_client(): error");
      turn_away(sock);  // nobody else will serve or close it
    }
    served.fetch_sub(1);
    accepting.fetch_add(1, std::memory_order_relaxed);  // back to accept
    take_turns();  // counted as accepting meanwhile, so nobody is started for it
  }
}

void* accept_on_worker(void*) {
  // The listening socket is unusable: the process ends with the status that main
  // gives for it. Other threads may meet the error at the same moment, and exit may
  // not run in two threads at once; _Exit may, and nothing is left in a stdio
  // buffer (the trace and standard error are unbuffered).
  if (accept_loop(false) != 0) std::_Exit(1);
  // It waited in vain or gave way in a shortage, and ends (retire_this_worker), or it
  // found enough threads waiting, and waits as an idle worker.
  return nullptr;
}

}  // namespace

void stop_accepting() {
  if (stopping.exchange(true)) return;
  // Threads that wait in the set see nothing more and find stopping at their
  // time-out; the socket itself is left as it is (a passed one is the manager's too).
  // Before the loop has started there is no set yet: it ends as soon as it starts.
  const int ready_set = ready_set_in_use.load(std::memory_order_acquire);
  if (ready_set >= 0) (void)epoll_ctl(ready_set, EPOLL_CTL_DEL, listening.sock, nullptr);
  // A port the proxy bound itself stops listening now: a connection is refused at
  // once (a load balancer then tries another server) rather than left in the queue
  // to be reset when the process ends. An accept under way fails, and finds stopping.
  const int own = own_sock.load(std::memory_order_acquire);
  if (own >= 0) (void)shutdown(own, SHUT_RDWR);
}

int connections_served() { return served.load(); }

bool accepting_stopped() { return stopping.load(std::memory_order_acquire); }

int accept_clients(const Listener& listener) {
  listening = listener;
  ready_set_in_use.store(listener.ready_set, std::memory_order_release);
  if (!listener.passed) own_sock.store(listener.sock, std::memory_order_release);
  most_waiting = usable_cpus();
  int ignored;
  // As on the workers: nobody stops a client thread.
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);  // valid argument
  accepting.fetch_add(1, std::memory_order_relaxed);
  return accept_loop(true);
}
