// harness.cpp - end-to-end fixtures: processes, origins and clients.
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

// Runs the proxy as a child process, acts as its clients and origin servers over sockets, and
// collects what it prints. A ProxyProcess execs the binary with its output on two pipes; an
// OutputSink thread drains each pipe and wakes the waiters as text arrives. Connection wraps one
// socket for either side: ConnectProxy makes the client's end, and an Origin's accept thread gives
// each accepted socket to the handler on a thread of its own. Socket reads and sends work against
// a deadline fixed at the start of the call, so a silent peer fails a test instead of hanging it.
extern char** environ;

namespace e2e {

// The flag stays set, so a Set that comes before the Wait is not lost, and one Set releases all
// waiters.
void Event::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = true;
  cond_.notify_all();
}

bool Event::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, timeout, [&] { return set_; });
}

bool Event::IsSet() {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

int CountOf(const std::string& text, const std::string& needle) {
  int count = 0;
  // The search resumes one byte after the start of the last match, so overlapping matches count:
  // "aa" is found twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Gives the number after "field:", or -1 when the file cannot be opened or has no such line. stol
// skips the blanks before the number and stops at the unit: "VmRSS:   1234 kB" gives 1234.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The pipe is drained from the start on a thread of its own; a writer would otherwise block once
// the pipe is full, even if no test looks at the text.
OutputSink::OutputSink(int fd) : fd_(fd) {
  reader_ = std::thread([this] {
    char chunk[4096];
    for (;;) {
      // The read is done without the lock, so Text and the waits go on while the thread blocks for
      // more output.
      const ssize_t got = read(fd_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      // End of file and a read error both end the thread. closed_ is set after the last append, so
      // the text is complete once it is true.
      if (got <= 0) {
        closed_ = true;
        cond_.notify_all();
        return;
      }
      text_.append(chunk, static_cast<size_t>(got));
      cond_.notify_all();
    }
  });
}

// The join returns when the reader sees end of file, so the write ends of the pipe must be closed
// first. The descriptor is closed after the join, while no thread reads from it.
OutputSink::~OutputSink() {
  reader_.join();
  close(fd_);
}

std::string OutputSink::Text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

// Counts over all text since the sink began, not since the last call: to wait for a second copy of
// a line, pass a count of 2.
bool OutputSink::WaitFor(const std::string& needle, int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, timeout, [&] { return CountOf(text_, needle) >= count; });
}

bool OutputSink::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, timeout, [&] { return closed_; });
}

namespace {

// In a mount namespace of the calling process's own, binds file over
// /etc/resolv.conf. Only system calls: it runs between fork and exec.
bool BindResolvConf(const char* file) {
  // The order matters: the process first gets a mount namespace of its own, then its mounts are
  // made private, so that the bind does not spread back to the system's namespace. Each step needs
  // the privilege to mount.
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(file, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

// The attempt is made in a forked child, because the new namespace and the bind would otherwise
// stay with the test process. _exit leaves out the exit handlers and stdio buffers copied from the
// parent.
bool CanBindResolvConf(const std::string& file) {
  const pid_t child = fork();
  if (child == 0) _exit(BindResolvConf(file.c_str()) ? 0 : 1);
  int status = 0;
  // The test for child > 0 comes first: after a failed fork, waitpid(-1) would wait for any child
  // of the process.
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// All strings and pointer arrays are built before the fork. The child must not allocate, since
// another thread of the test process may have held the allocator's lock at the fork.
ProxyProcess::ProxyProcess(const std::vector<std::string>& args, ProxyOptions options) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  std::vector<std::string> argv_text{PROXY_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change from here until execve.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  // A manager that started the tests hears only from the tests, not from their proxies.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env_text.emplace_back(*e);
  }
  env_text.insert(env_text.end(), options.environment.begin(), options.environment.end());
#ifdef LEAK_PROBE_PATH
  int request[2], answer[2];
  if (pipe(request) == 0 && pipe(answer) == 0) {
    // The proxy's ends stay open across exec; ours are closed there.
    fcntl(request[1], F_SETFD, FD_CLOEXEC);
    fcntl(answer[0], F_SETFD, FD_CLOEXEC);
    probe_request_ = request[1];
    probe_answer_ = answer[0];
    env_text.push_back("LD_PRELOAD=" LEAK_PROBE_PATH);
    env_text.push_back("PROXY_LEAK_PROBE_IN=" + std::to_string(request[0]));
    env_text.push_back("PROXY_LEAK_PROBE_OUT=" + std::to_string(answer[1]));
    // The probe is preloaded ahead of the sanitizer runtime, which is fine here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_text.push_back(std::string("ASAN_OPTIONS=verify_asan_link_order=0") +
                       (asan != nullptr ? std::string(":") + asan : ""));
  }
#endif
  // The pid is known only in the child: its digits are written into this entry there.
  constexpr size_t kPidDigits = 10;
  // Will point at the blanks inside the LISTEN_PID entry. Ten places hold the largest 32-bit pid,
  // 2147483647.
  char* listen_pid = nullptr;
  if (options.passed_socket >= 0) {
    env_text.push_back("LISTEN_FDS=1");
    // This must stay the last entry added: its place in envp is found by counting from the end.
    env_text.push_back("LISTEN_PID=" + std::string(kPidDigits, ' '));
  }
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The last element of envp is the null terminator, so size() - 2 is the LISTEN_PID entry;
  // skipping the name leads to the first blank.
  if (options.passed_socket >= 0) listen_pid = envp[envp.size() - 2] + std::strlen("LISTEN_PID=");

  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec. The proxy is killed if the
    // test process dies before it could end the proxy itself.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The copies made by dup2 lack the close-on-exec flag, so descriptors 1 and 2 survive the exec
    // while the original pipe ends close there.
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (options.max_open_files > 0) {
      // The soft and the hard limit are both lowered, so that an unprivileged proxy cannot raise
      // its limit again.
      const rlimit limit{static_cast<rlim_t>(options.max_open_files),
                         static_cast<rlim_t>(options.max_open_files)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (options.address_space > 0) {
      const rlimit limit{options.address_space, options.address_space};
      setrlimit(RLIMIT_AS, &limit);
    }
    // Each failed step of the setup has its own exit status, from 124 to 127, which WaitExit hands
    // to the test.
    if (!options.resolv_conf.empty() && !BindResolvConf(options.resolv_conf.c_str())) _exit(125);
    // If the passed socket already is descriptor 3, dup2 changes nothing and its close-on-exec
    // flag stays, so the flag is cleared separately.
    if (listen_pid != nullptr) {
      // The socket as descriptor 3, and this process's pid, right-aligned digits.
      if (dup2(options.passed_socket, 3) != 3 || fcntl(3, F_SETFD, 0) != 0) _exit(124);
      pid_t pid = getpid();
      // Fills all ten places from the right. Pid 4711 puts 1, 1, 7 and 4 at indexes 9 to 6; pid is
      // then 0, and indexes 5 to 0 become blanks.
      for (size_t at = kPidDigits; at > 0; pid /= 10) {
        listen_pid[--at] = pid > 0 ? static_cast<char>('0' + pid % 10) : ' ';
      }
    }
    if (!options.cgroup_procs.empty()) {
      // "0" moves the writer itself; the proxy starts inside the cgroup.
      const int fd = open(options.cgroup_procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || write(fd, "0", 1) != 1) _exit(126);
      close(fd);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
#ifdef LEAK_PROBE_PATH
  if (probe_request_ != -1) {
    // With the proxy's ends closed here, a read of the answer meets end of file if the proxy dies,
    // instead of waiting forever.
    close(request[0]);
    close(answer[1]);
  }
#endif
  // The parent must drop its write ends, or the sinks would not see end of file when the proxy
  // ends and their destructors would hang.
  close(out[1]);
  close(err[1]);
  out_ = std::make_unique<OutputSink>(out[0]);
  err_ = std::make_unique<OutputSink>(err[0]);
}

// The thread and leak checks need a live proxy, so they come before the kill; the search for
// sanitizer reports comes after it, when standard error is complete. A proxy without a recorded
// thread count, as when StartWith was not used, skips the first two.
ProxyProcess::~ProxyProcess() {
  if (Running() && idle_threads_ != -1) {
    // Every connection of the test has ended: the proxy's threads must end too.
    EXPECT_TRUE(WaitIdle()) << Threads() << " threads left of " << idle_threads_;
    EXPECT_TRUE(NoLeaks());
  }
  Kill();
  if (probe_request_ != -1) close(probe_request_);
  if (probe_answer_ != -1) close(probe_answer_);
  if (err_) {
    err_->WaitClosed();
    const std::string err = err_->Text();
    for (const char* marker : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
                               "runtime error:", "UndefinedBehaviorSanitizer"}) {
      EXPECT_EQ(err.find(marker), std::string::npos) << "sanitizer report:\n" << err;
    }
  }
}

std::unique_ptr<ProxyProcess> ProxyProcess::Start(int port, ProxyOptions options) {
  return StartWith({std::to_string(port)}, options);
}

std::unique_ptr<ProxyProcess> ProxyProcess::StartWith(const std::vector<std::string>& args,
                                                      ProxyOptions options) {
  auto proxy = std::make_unique<ProxyProcess>(args, options);
  // The proxy prints this line during its start; the thread count taken after it is the baseline
  // that WaitIdle compares with.
  EXPECT_TRUE(proxy->out().WaitFor("[/init_cache]\n"))
      << proxy->out().Text() << proxy->err().Text();
  proxy->idle_threads_ = proxy->Threads();
  return proxy;
}

// A child can be reaped once, so its status is kept in status_ and later calls return that. Death
// by a signal gives 128 plus its number: SIGKILL gives 137. A result of -1 means that no end was
// seen within the timeout.
int ProxyProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (status_ != -1 || pid_ <= 0) return status_;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int status;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

bool ProxyProcess::Running() { return pid_ > 0 && status_ == -1 && WaitExit(0ms) == -1; }

void ProxyProcess::Signal(int signal) {
  // The guard matters: kill with pid 0 or -1 would signal the test's own process group or every
  // process it may signal.
  if (pid_ > 0) kill(pid_, signal);
}

void ProxyProcess::Kill() {
  if (!Running()) return;
  kill(pid_, SIGKILL);
  WaitExit();
}

namespace {
// Leaves out "." and ".."; the entries counted in /proc are named by numbers. Gives -1 if the
// directory cannot be opened.
int CountEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(d)) count += entry->d_name[0] != '.';
  closedir(d);
  return count;
}
}  // namespace

int ProxyProcess::OpenFiles() { return CountEntries("/proc/" + std::to_string(pid_) + "/fd"); }
int ProxyProcess::Threads() { return CountEntries("/proc/" + std::to_string(pid_) + "/task"); }

#ifndef SANITIZER_RUNTIME_THREADS
// Threads allowed above the baseline in WaitIdle; a build can define another number.
#define SANITIZER_RUNTIME_THREADS 0
#endif

bool ProxyProcess::WaitIdle(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Threads() > idle_threads_ + SANITIZER_RUNTIME_THREADS) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Sends one byte to the probe in the proxy and waits for one byte back; '0' alone counts as no
// leaks. Without a probe there is nothing to ask, and the result is true.
bool ProxyProcess::NoLeaks() {
  if (probe_request_ == -1) return true;
  char answer = '?';
  if (write(probe_request_, "c", 1) != 1 || read(probe_answer_, &answer, 1) != 1) {
    ADD_FAILURE() << "the leak probe did not answer";
    return false;
  }
  return answer == '0';
}

Connection::~Connection() { Close(); }

// Waits for the next bytes and appends them to *out. Gives their number, 0 at the peer's orderly
// close, or -1 on an error or at the deadline; hit_deadline_ tells the deadline from an error.
ssize_t Connection::ReadSome(std::string* out, Clock::time_point deadline, bool* reset) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Less than a full millisecond rounds down to 0 and counts as expired. This also keeps a
    // negative timeout from poll, which would wait without end.
    if (left.count() <= 0) {
      hit_deadline_ = true;
      return -1;
    }
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    // Goes back to the top, where the expired deadline is recorded.
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    char chunk[65536];
    const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0) {
      // A socket that poll reported as ready can still have nothing to read, so the wait starts
      // again.
      if (errno == EINTR || errno == EAGAIN) continue;
      if (reset != nullptr && errno == ECONNRESET) *reset = true;
      return -1;
    }
    out->append(chunk, static_cast<size_t>(got));
    return got;
  }
}

std::string Connection::ReadRequest(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The search starts after what earlier calls received, so an old blank line does not end this
  // request. Bytes that arrive in the same read as the blank line are returned with it: two
  // requests sent together can both come from one call.
  const size_t start = request_.size();
  while (request_.find("\r\n\r\n", start) == std::string::npos) {
    if (ReadSome(&request_, deadline, nullptr) <= 0) break;
  }
  return request_.substr(start);
}

// Can give more than n bytes, since one read takes up to 65536, and fewer if the peer closes, an
// error occurs or time runs out.
std::string Connection::ReadAtLeast(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string got;
  while (got.size() < n && ReadSome(&got, deadline, nullptr) > 0) {
  }
  return got;
}

std::string Connection::ReadAll(bool* reset, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Cleared here because ReadSome just sets it to true; the caller's starting value does not
  // matter.
  if (reset != nullptr) *reset = false;
  std::string got;
  while (ReadSome(&got, deadline, reset) > 0) {
  }
  return got;
}

bool Connection::Send(const std::string& bytes) {
  const auto deadline = Clock::now() + kTimeout;
  size_t done = 0;
  while (done < bytes.size()) {
    // A blocking send of the rest would wait for room with no bound: take what fits
    // now, and wait for room with poll against the deadline.
    const ssize_t sent =
        send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      hit_deadline_ = true;
      return false;
    }
    pollfd pfd{fd_, POLLOUT, 0};
    // A poll that times out or is interrupted goes round again, and the check above then ends the
    // call at the deadline.
    if (poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

// Reading SO_ERROR also clears it, so a second call gives 0 unless a new error has come up.
int Connection::PendingError() {
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

// The peer reads end of file while its reply can still be received here.
void Connection::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

void Connection::Close() {
  if (fd_ >= 0) close(fd_);
  // Makes a second Close harmless: the number may by then belong to another open file.
  fd_ = -1;
}

void Connection::Reset() {
  if (fd_ < 0) return;
  // Lingering with a time of 0 makes close drop unsent data and send a reset in place of the
  // normal close.
  const linger abort_on_close{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  Close();
}

// Reads and drops what the peer still sends. A reset counts as closed too: the result depends on
// the deadline alone.
bool Connection::WaitPeerClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string ignored;
  while (ReadSome(&ignored, deadline, nullptr) > 0) {
  }
  return !hit_deadline_;
}

// Gives true if the peer closes or resets before the release, and false on release or timeout.
bool Connection::HoldOpen(Event& release, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!release.IsSet() && Clock::now() < deadline) {
    pollfd pfd{fd_, POLLIN, 0};
    // The short wait of 10 ms lets the loop notice the release soon, even when the peer is silent.
    if (poll(&pfd, 1, 10) != 1) continue;
    char chunk[4096];
    const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return false;
}

// Keeps the first line of the old value for the destructor to write back. The temporary stream
// closes at the end of the statement, so the new value is written before the constructor returns.
ScopedSysctl::ScopedSysctl(const std::string& path, const std::string& value) : path_(path) {
  std::ifstream in(path_);
  std::getline(in, old_);
  std::ofstream(path_) << value;
}

ScopedSysctl::~ScopedSysctl() { std::ofstream(path_) << old_; }

std::unique_ptr<Connection> ConnectProxy(int port, int receive_buffer, const std::string& source) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) {
    // Has to come before connect, because the window scale that the buffer size decides is settled
    // in the handshake.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    // The port in from is 0, so the system picks a free one on the source address.
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ADD_FAILURE() << "bind to " << source << ": " << std::strerror(errno);
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect to the proxy: " << std::strerror(errno);
  }
  return std::make_unique<Connection>(fd);
}

int ListeningSocket(int port) {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  // Lets the bind succeed while old connections on the port are still in TIME_WAIT, as after a
  // proxy that has just ended.
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(sock, 128) != 0) {
    ADD_FAILURE() << "listening on " << port << ": " << std::strerror(errno);
  }
  return sock;
}

int ConnectError(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Saved before close, which may change errno.
  const int err = errno;
  close(fd);
  return rc == 0 ? 0 : err;
}

bool AddLoopbackAddress(const std::string& ip) {
  // The lock and the counter are shared by all calls, so two threads do not take the same alias
  // name, lo:1, lo:2 and so on.
  static std::mutex mutex;
  static int aliases = 0;
  std::lock_guard<std::mutex> lock(mutex);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // An address already on the interface can be bound at once.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    close(fd);
    return true;
  }
  ifreq request{};
  std::snprintf(request.ifr_name, IFNAMSIZ, "lo:%d", ++aliases);
  std::memcpy(&request.ifr_addr, &address, sizeof address);
  bool ok = ioctl(fd, SIOCSIFADDR, &request) == 0;
  sockaddr_in mask{};
  mask.sin_family = AF_INET;
  mask.sin_addr.s_addr = htonl(0xffffffff);
  std::memcpy(&request.ifr_netmask, &mask, sizeof mask);
  ok = ok && ioctl(fd, SIOCSIFNETMASK, &request) == 0;
  if (!ok) ADD_FAILURE() << "adding " << ip << " to lo: " << std::strerror(errno);
  close(fd);
  return ok;
}

std::string FieldOf(const std::string& request, const std::string& name) {
  // The line break in front ties the name to the start of a header line, so "Host" does not match
  // inside "X-Host". The match is case-sensitive.
  const size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // The 4 covers the line break before the name and the colon and blank after it: for "Host" the
  // value starts 8 bytes past at.
  const size_t from = at + name.size() + 4;
  return request.substr(from, request.find("\r\n", from) - from);
}

// The proxy answers a POST by itself, so this shows that it still accepts and replies without
// needing an origin.
void ExpectServes(int port) {
  const std::string reply = Fetch(port, "POST http://x/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.0 405 Method not allowed\r\n", 0), 0u) << reply;
}

std::string Fetch(int port, const std::string& request, bool* reset) {
  auto connection = ConnectProxy(port);
  // The result of Send is not checked: the proxy may reply and close before it has taken the whole
  // request, and the reply is what counts.
  connection->Send(request);
  return connection->ReadAll(reset);
}

// Each extra header must bring its own line break; the last one added here forms the blank line
// that ends the request.
std::string Get10(const std::string& url, const std::string& extra_headers) {
  return "GET " + url + " HTTP/1.0\r\nUser-Agent: e2e\r\n" + extra_headers + "\r\n";
}

// Listens on port 80, so origins that live at the same time need different addresses, and binding
// may need privilege.
Origin::Origin(const std::string& ip, Handler handler) : ip_(ip), handler_(std::move(handler)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(80);
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 512) != 0) {
    ADD_FAILURE() << "origin " << ip << ":80: " << std::strerror(errno);
    return;
  }
  acceptor_ = std::thread([this] {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      // Counted before the handler starts, so connections still being served are included.
      ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      handlers_.emplace_back([this, fd] {
        Connection connection(fd);
        // Runs without the lock, so handlers work in parallel, and requests_ is in the order they
        // finish. The request is recorded before connection is destroyed, so a client that sees
        // that close can rely on finding it in requests().
        handler_(connection);
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(connection.request());
      });
    }
  });
}

Origin::~Origin() {
  // Wakes the accept thread from its blocking accept4 with an error; closing the descriptor alone
  // would not do so reliably.
  shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  close(listener_);
  std::vector<std::thread> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // No handler is added once the accept thread has ended. The threads are moved out under the
    // lock and joined without it, since each takes the same lock to record its request.
    handlers.swap(handlers_);
  }
  for (std::thread& t : handlers) t.join();
}

std::vector<std::string> Origin::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

Origin::Handler Serve(const std::string& response) {
  // The handler holds its own copy of the response. When it returns, the connection closes, which
  // marks the end of a response without Content-Length.
  return [response](Connection& c) {
    c.ReadRequest();
    c.Send(response);
  };
}

std::string Response200(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + body;
}

std::string BinaryBody(size_t size) {
  std::string body(size, '\0');
  // The term i / 256 shifts the pattern in each block of 256 bytes, so a lost or repeated block
  // shows: byte 0 is 0, byte 1 is 7, and byte 256 is (1792 + 1) & 0xff = 1.
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return body;
}

}  // namespace e2e
