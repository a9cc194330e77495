// harness.h - end-to-end test fixtures: the real proxy binary, scripted origin
// servers on port 80 of loopback addresses, and raw clients.
//
// The test binary runs inside a private network namespace that its main() makes
// (see e2e_main.cpp), so the origins can listen on port 80 and no traffic leaves
// loopback. Every wait is bounded by a deadline; every process started here is
// ended by its own pid.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kTimeout = 20s;  // only catches hangs

// Whether this is a sanitizer build, whose allocators hold freed memory back and whose
// runtimes need address space of their own: bounds on memory do not hold there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// A one-shot flag that threads can wait for.
class Event {
 public:
  void Set();
  bool Wait(std::chrono::milliseconds timeout = kTimeout);
  bool IsSet();

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool set_ = false;
};

// Output of a child process, collected by a reader thread as it arrives.
class OutputSink {
 public:
  explicit OutputSink(int fd);
  ~OutputSink();
  std::string Text();
  // Waits until the text holds needle at least count times.
  bool WaitFor(const std::string& needle, int count = 1,
               std::chrono::milliseconds timeout = kTimeout);
  // Waits until the stream has ended (the process and its children closed it).
  bool WaitClosed(std::chrono::milliseconds timeout = kTimeout);

 private:
  int fd_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::string text_;
  bool closed_ = false;
  std::thread reader_;
};

int CountOf(const std::string& text, const std::string& needle);

// A field of /proc/PID/status, in kB; -1 when there is none.
long StatusKb(pid_t pid, const std::string& field);

struct ProxyOptions {
  int max_open_files = 0;    // RLIMIT_NOFILE for the proxy; 0 keeps the default
  size_t address_space = 0;  // RLIMIT_AS for the proxy, in bytes; 0 keeps the default
  std::vector<std::string> environment = {};  // NAME=VALUE entries added to the test's own
  std::string cgroup_procs = {};  // a cgroup's cgroup.procs that the proxy joins before it runs
  // A file that the proxy sees as /etc/resolv.conf (in a mount namespace of its own).
  std::string resolv_conf = {};
  // A listening socket passed to the proxy as a service manager passes one
  // (descriptor 3, LISTEN_FDS=1, LISTEN_PID its pid); -1: none.
  int passed_socket = -1;
};

// Whether a process here can have a mount namespace of its own in which to bind a file
// over /etc/resolv.conf (as ProxyOptions::resolv_conf does).
bool CanBindResolvConf(const std::string& file);

// The proxy binary, started with the given arguments, its standard output and
// error captured. The destructor kills it (by pid) and fails the test if a
// sanitizer reported anything.
class ProxyProcess {
 public:
  explicit ProxyProcess(const std::vector<std::string>& args, ProxyOptions options = {});
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  // Sends signal to the proxy.
  void Signal(int signal);
  // Starts the proxy on port and waits until it accepts connections.
  static std::unique_ptr<ProxyProcess> Start(int port, ProxyOptions options = {});
  // The same with the given command line (options, then the port).
  static std::unique_ptr<ProxyProcess> StartWith(const std::vector<std::string>& args,
                                                 ProxyOptions options = {});

  OutputSink& out() { return *out_; }
  OutputSink& err() { return *err_; }
  pid_t pid() const { return pid_; }
  // The exit status once the process has ended by itself; -1 on a time-out, or
  // 128 + signal after a signal.
  int WaitExit(std::chrono::milliseconds timeout = kTimeout);
  bool Running();
  void Kill();
  // The resident memory, in kB, from /proc; -1 when there is none.
  long ResidentKb() { return StatusKb(pid_, "VmRSS"); }
  // Number of open descriptors and of threads, from /proc.
  int OpenFiles();
  int Threads();
  // Waits until the proxy has no thread besides those it had once started.
  bool WaitIdle(std::chrono::milliseconds timeout = kTimeout);
  // In the asan build: runs a leak check in the live proxy and gives whether
  // nothing leaked (a report also reaches standard error, which fails the test).
  // Elsewhere: true.
  bool NoLeaks();

 private:
  pid_t pid_ = -1;
  int idle_threads_ = -1;
  int probe_request_ = -1;  // our ends of the leak probe's pipes
  int probe_answer_ = -1;
  int status_ = -1;
  std::unique_ptr<OutputSink> out_;
  std::unique_ptr<OutputSink> err_;
};

// One TCP connection, with bounded reads.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  // Reads until CR LF CR LF (or the end); returns what was read.
  std::string ReadRequest(std::chrono::milliseconds timeout = kTimeout);
  // Reads whatever arrives until at least n bytes are in, the end or the deadline.
  std::string ReadAtLeast(size_t n, std::chrono::milliseconds timeout = kTimeout);
  // Reads until the peer ends the stream; *reset tells whether it ended with a reset.
  std::string ReadAll(bool* reset = nullptr, std::chrono::milliseconds timeout = kTimeout);
  // Sends all of bytes; false when the peer is gone, or when it took too little for
  // kTimeout (then hit_deadline() tells so).
  bool Send(const std::string& bytes);
  // The socket's pending error (SO_ERROR), such as the one a reset leaves; 0 if none.
  int PendingError();
  void ShutdownWrite();
  void Close();
  // Closes with a reset instead of an orderly end.
  void Reset();
  // Waits until the peer has closed its end (reads give 0 or an error).
  bool WaitPeerClosed(std::chrono::milliseconds timeout = kTimeout);
  // Keeps the connection open, reading and dropping what comes, as a kept-alive
  // server does: true when the peer closed it, false when release was set first
  // (or the time-out passed).
  bool HoldOpen(Event& release, std::chrono::milliseconds timeout = kTimeout);
  // Whether a read or a send on this connection has ever given up at its deadline.
  bool hit_deadline() const { return hit_deadline_; }
  // All request bytes that ReadRequest has read.
  const std::string& request() const { return request_; }

 private:
  // One bounded read into out; 0 at the end, -1 on error or deadline.
  ssize_t ReadSome(std::string* out, Clock::time_point deadline, bool* reset);
  int fd_;
  bool hit_deadline_ = false;
  std::string request_;
};

// Sets a sysctl of the test's own network namespace for the life of the object.
class ScopedSysctl {
 public:
  ScopedSysctl(const std::string& path, const std::string& value);
  ~ScopedSysctl();
  ScopedSysctl(const ScopedSysctl&) = delete;
  ScopedSysctl& operator=(const ScopedSysctl&) = delete;

 private:
  std::string path_, old_;
};

// A connection to the proxy on 127.0.0.1; a receive_buffer above 0 sets SO_RCVBUF
// before connecting, which keeps the advertised window that small; a source address
// makes the connection come from there (an address of the namespace's loopback).
std::unique_ptr<Connection> ConnectProxy(int port, int receive_buffer = 0,
                                         const std::string& source = "");

// A listening TCP socket on port of every IPv4 address, as a service manager holds
// one for a proxy (ProxyOptions::passed_socket); the caller closes it.
int ListeningSocket(int port);
// The error of a connection to 127.0.0.1:port, or 0 if one is made.
int ConnectError(int port);

// Adds ip to the namespace's loopback interface (as an alias of its own), so that a
// client or an origin can use an address outside 127.0.0.0/8 without leaving the
// namespace. Gives whether it was added (or was there already).
bool AddLoopbackAddress(const std::string& ip);
// Sends request (and, unless keep_open, nothing more) and reads the whole reply.
std::string Fetch(int port, const std::string& request, bool* reset = nullptr);
std::string Get10(const std::string& url, const std::string& extra_headers = "");

// A scripted origin on port 80 of a loopback address. Each accepted connection runs
// the handler on a thread of its own; the destructor waits for the handlers, which
// must end by themselves (every wait in them is bounded).
class Origin {
 public:
  using Handler = std::function<void(Connection&)>;
  Origin(const std::string& ip, Handler handler);
  ~Origin();
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  std::string Url(const std::string& path) const { return "http://" + ip_ + path; }
  int connections() const { return connections_; }
  // Request bytes that each finished connection's handler read, in order of ending.
  std::vector<std::string> requests();

 private:
  std::string ip_;
  Handler handler_;
  int listener_ = -1;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

// The value of a request's header field, or "" when it has none.
std::string FieldOf(const std::string& request, const std::string& name);

// Expects an answer from the proxy on port (the 405 reply to a POST): it listens.
void ExpectServes(int port);

// A handler that reads the request and answers with response, then closes.
Origin::Handler Serve(const std::string& response);
std::string Response200(const std::string& body);
// Body bytes of every value 0..255, zero bytes included, of the given size.
std::string BinaryBody(size_t size);

constexpr int kProxyPort = 3128;

// A fixture that starts the proxy on kProxyPort for each test.
class ProxyTest : public testing::Test {
 protected:
  void SetUp() override { proxy_ = ProxyProcess::Start(kProxyPort); }
  std::string Out() { return proxy_->out().Text(); }

  std::unique_ptr<ProxyProcess> proxy_;
};

}  // namespace e2e
