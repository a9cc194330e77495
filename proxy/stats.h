// stats.h - the proxy's counters and gauges, and the status port that shows them
// (--stats-port): GET /metrics in the Prometheus text format, GET /health.
//
// Counting costs a request nothing measurable: each thread counts into a block of
// its own, a thread-local array of relaxed atomics that only that thread writes (a
// load and a store, no locked instruction), aligned so that no cache line holds two
// threads' blocks. A thread's first count lists its block in a global list, taking
// the list's lock once for the thread's life; when the thread ends, the destructor
// of a thread-specific key (as the access log flushes a thread's lines) folds the
// block into the totals of ended threads and takes it off the list, in one hold of
// the same lock. A reading sums, in one hold too, the ended threads' totals and every
// listed block, so a count is neither lost nor counted twice as threads come and go;
// a live thread's latest counts may be a moment late. A thread that cannot have a
// key (none left) counts into one block shared with atomic additions.
//
// The gauges are read when asked: the cache's pages, bytes and bound (cache_memory.h),
// the connections being served (acceptor.h), the process's threads (/proc).
//
// The status port is bound to 127.0.0.1 only; a thread of its own (not a worker)
// accepts its connections and serves each in a thread of its own, at most 64 at
// once, so that a slow client or a long listing keeps no health check waiting (past
// them, a connection is told the port is busy): a request line read into a small
// buffer within a short time-out, one HTTP/1.0 answer with Content-Length, to be
// taken within a longer one, and the close. At most two listings are made at once;
// once one has copied what it shows, its lines are written in a thread of the idle
// CPU class. Nothing it serves is traced or written to the access log.
//
// Thread safety: stats_count and stats_count_request may be called by any thread at
// any time, with any lock held (the list's lock is a leaf of the lock order, and is
// taken only at a thread's first count and at its end); stats_totals and
// stats_gauges by any thread with no lock held. start_stats_port and
// stats_port_ready are called once each, by main, before notify_ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "access_log.h"

// How a request ended, as /metrics counts it: the access log's result, except where
// the time-out ended it (timed_out).
enum class RequestResult {
  kHit,
  kMiss,
  kWait,
  kRevalidated,  // a stale kept page that its origin's 304 refreshed
  kStale,        // a stale kept page served in place of a failing origin's answer
  kTunnel,       // a CONNECT tunnel
  kDenied,
  kOriginDenied,
  kReply,
  kFailed,
  // The time-out ended the request on the client's side: its request was not whole
  // in time, or it took nothing of its response for that long. (An origin silent
  // for the time-out gets its clients the 503 reply, counted as failed, as the log
  // says, and its fetch in StatCounter::kOriginTimeouts.)
  kTimedOut,
  kNone,
};
inline constexpr int kRequestResults = 12;

// The result for the access log's one.
RequestResult request_result_of(CacheResult result);

// The result's label in /metrics: the access log's word in lower case, "revalidated"
// or "timed_out".
const char* request_result_label(RequestResult result);

enum class StatCounter {
  kClientBytes,     // bytes sent to clients, header included
  kOriginBytes,     // bytes received from origins
  kOriginFetches,   // fetches from origins started
  kOriginTimeouts,  // fetches whose origin was silent for the time-out
  kEvictions,       // kept pages evicted (each EVICTED line)
  kMemoryRelieved,  // failed allocations after which evictions made room to try again
};
inline constexpr int kStatCounters = 6;

// Adds amount to counter, in the calling thread's block.
void stats_count(StatCounter counter, uint64_t amount = 1);

// Counts a request that ended with result, having sent bytes_sent to its client.
void stats_count_request(RequestResult result, uint64_t bytes_sent);

// What has been counted since the start, by ended and live threads alike.
struct StatsTotals {
  uint64_t requests[kRequestResults];  // by RequestResult
  uint64_t counters[kStatCounters];    // by StatCounter
};
StatsTotals stats_totals();

// The figures read when asked.
struct StatsGauges {
  int64_t cache_pages;        // pages kept
  int64_t cache_bytes;        // bytes charged to them
  int64_t cache_bound_bytes;  // the bound now (lower for a while after memory ran out)
  int64_t connections_open;   // client connections accepted and not yet closed
  int64_t threads;            // the process's threads; -1 when /proc cannot tell
};
StatsGauges stats_gauges();

// Room that format_metrics never needs more of, whatever the figures.
inline constexpr size_t kMetricsRoom = 8192;

// Formats totals and gauges in the Prometheus text format (version 0.0.4): for each
// metric a "# HELP" and a "# TYPE" line, then its samples, such as
// `proxy_requests_total{result="hit"} 12`. Writes it, with a terminating zero, into
// out[size] and gives its length; when that is size or more, out holds nothing
// useful, as with snprintf.
size_t format_metrics(const StatsTotals& totals, const StatsGauges& gauges, char* out, size_t size);

// What the status port answers to a request whose bytes, up to the end of its
// request line at least, are head.
enum class StatusRoute {
  kMetrics,     // GET /metrics: 200, the metrics
  kHealth,      // GET /health: 200, "ok\n" (503, "stopping\n", once SIGTERM came)
  kPurge,       // POST /purge?url=URL or ?prefix=URL: the kept pages dropped
  kPages,       // GET /pages, or /pages?prefix=URL: the kept pages, a line each
  kNotFound,    // any other path: 404
  kNotAllowed,  // another method than the path's (POST for /purge, GET for the rest): 405
  kBadRequest,  // no request line with a method and a path: 400
};
StatusRoute route_status_request(std::string_view head);

// The value of the query parameter name in the request line's target (after its
// '?', parameters separated by '&'), percent-decoded: "url=http%3A%2F%2Fh%2F" gives
// "http://h/". False when the parameter is not there; *bad is set when it is but its
// encoding is wrong (a '%' not followed by two hexadecimal digits, or a decoded zero
// byte).
bool status_query(std::string_view head, std::string_view name, std::string* value, bool* bad);

// Binds 127.0.0.1:port, listens and starts the thread that serves it (with a
// worker's stack, workers.h), announcing "status port 127.0.0.1:PORT". The thread
// accepts nothing until stats_port_ready: connections wait in the socket's queue
// meanwhile. Called before init_cache, so that the thread is there once start-up
// says it is done. Gives false after one line on standard error ("proxy:
// --stats-port: cannot listen on 127.0.0.1:PORT: REASON", or "proxy: --stats-port:
// cannot start its thread: REASON"), when the process is to end with status 1.
bool start_stats_port(int port);

// Lets the status port's thread serve: the cache is initialised and bounded, so its
// gauges can be read. Does nothing without a status port.
void stats_port_ready();
