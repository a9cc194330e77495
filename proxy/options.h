// options.h - the command line, read once at start-up into the Settings that the
// rest of the program reads.
//
// proxy [OPTION]... PORT. Options come before the port, as --name VALUE or
// --name=VALUE. Only an argument that begins with "--" is an option, so "-5" is a
// port (and refused as one), and "--" ends the options. The port is read as it
// always was: like atoi, with only its low 16 bits reaching the socket. One table in
// options.cpp names each option, the form of its value, its default and its help;
// --help is printed from it. A bad command line is refused before anything is bound.
//
// Thread safety: parse_command_line is a plain function. main calls install_settings
// once, before any other thread starts; from then on a record never changes, and
// settings() is read by any thread without a lock; a reload (SIGHUP, with --config)
// replaces the record as a whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "access.h"

constexpr int kDefaultTimeoutSeconds = 60;
constexpr int kDefaultStopTimeoutSeconds = 30;
// A day: longer time-outs serve no purpose, and this many milliseconds still fit
// in the int that poll(2) takes.
constexpr int kMaxTimeoutSeconds = 86400;
// 1 EiB (1073741824G): far above any memory, and sums of page sizes under it never
// overflow.
constexpr uint64_t kMaxCacheSize = uint64_t{1} << 60;
// The largest --max-lifetime, in seconds: the longest lifetime a page may state.
constexpr uint64_t kMaxLifetimeCap = uint64_t{1} << 31;

// The memory that this process may use, in bytes: physical memory, or the lowest
// memory limit of its cgroup and of the cgroups above it, when that is lower (cgroup
// v2's memory.max, where "max" means none; cgroup v1's memory.limit_in_bytes).
uint64_t memory_limit();

// memory_limit's work on given inputs: the text of /proc/self/cgroup, the directory
// where the cgroup file systems are mounted (/sys/fs/cgroup), and the physical
// memory. A limit file that is missing or unreadable counts as no limit.
uint64_t memory_limit_from(std::string_view proc_self_cgroup, std::string_view cgroup_root,
                           uint64_t physical);

// The default of --cache-size: a quarter of memory_limit(), worked out at the first
// call (which allocates nothing) and the same ever after.
uint64_t default_cache_size();

// The cache size to keep to when asked bytes were asked for and the process may use
// limit bytes of memory (memory_limit): asked, or three quarters of limit when asked
// is more than limit, since a cache that outgrows the memory has the process killed
// (the rest is for the connections, the windows and the allocator).
uint64_t cache_size_within(uint64_t asked, uint64_t limit);

// What the proxy was asked to do; it never changes after start-up.
struct Settings {
  int port = 0;                                  // as read, like atoi (the low 16 bits are used)
  AccessRules access;                            // --allow, --allow-internal-origins, --deny-origin
  uint64_t cache_size = default_cache_size();    // bytes of pages kept; 0 keeps none
  int timeout_seconds = kDefaultTimeoutSeconds;  // 0: no time-out
  bool http11 = false;                           // --http11: HTTP/1.1 requests answered as HTTP/1.0
  std::vector<uint16_t> connect_ports;  // --connect-ports: tunnels to these; none: no tunnels
  int64_t stale_if_error_seconds = 0;   // --stale-if-error: served stale on error that long
  int64_t max_lifetime_seconds = 0;  // --max-lifetime: the longest a kept page is fresh; 0: no cap
  std::string access_log;            // a line per request goes there; empty: none
  std::vector<Cidr> proxy_protocol;  // front ends that send a PROXY header
  int stop_timeout_seconds = kDefaultStopTimeoutSeconds;  // for requests in flight on SIGTERM
  int stats_port = 0;                                     // --stats-port on 127.0.0.1; 0: none
  std::vector<std::string> config_files;                  // --config, read after the command line
};

// The outcome of reading the command line.
struct CommandLine {
  enum Outcome {
    kRun,      // settings holds what to do
    kHelp,     // --help: print message to standard output, exit status 0
    kVersion,  // --version: print message ("proxy (caching-proxy) X.Y.Z") likewise
    kUsage,    // no port, several, or one not greater than 0 (or 0 in its low 16 bits):
               // print message ("Use: listen_port\n") to standard output, exit status 1
    kError,    // an unknown option or a missing or bad value (on the command line or in a
               // --config file): print message, one line that names the option (and the
               // file and line) and what is wrong, to standard error, exit status 2
  };
  Outcome outcome = kRun;
  Settings settings;
  // Ends in a newline; empty for kRun, and for a kError that ran out of memory.
  std::string message;
};

// Reads argv[1] to argv[argc - 1], then each --config file in the order given.
// Prints nothing and never ends the process: main prints the message and exits.
// Options are taken in order and the first problem is the one told; a repeated
// option that is not a list takes its last value, and a list given in a later
// source (a file after the command line or after another file) replaces the list of
// an earlier one. A file holds an option a line, spelled as on the command line
// ("--allow 10.0.0.0/8" or "--allow=10.0.0.0/8"), blank lines and "#" comments
// aside; it holds neither the port nor --config.
CommandLine parse_command_line(int argc, const char* const* argv);

// Prints line's message to its stream, with write(2) (for kError without a message,
// "memory is finished"). Gives the exit status: 0 for kHelp and kVersion, 1 for
// kUsage, 2 for kError, and -1 for kRun, which prints nothing.
int print_outcome(const CommandLine& line);

// Makes settings what settings() gives; false if there was no memory for it, which
// changes nothing. Called by main before any other thread starts (tests may call it
// again while no thread of the proxy runs).
bool install_settings(Settings chosen);

// Reads the command line and its --config files again and, when they hold no
// problem, makes the result what settings() gives from now on (a copy in
// *reloaded); otherwise prints the problem, as for start-up, and changes nothing.
// Threads that hold the settings they had keep reading them safely.
bool reload_settings(int argc, const char* const* argv, Settings* reloaded);

// The installed settings; until install_settings, the defaults (Settings{}).
const Settings& settings();
