// Allocation and thread-creation failures on the proxy's paths, driven in-process:
// the proxy's modules run in this binary (linked with the failure wrappers) against
// real sockets and scripted origins. Each case gives its message and outcome, and
// the proxy goes on serving the next request; the asan build's leak check at exit
// shows that nothing leaked. The binary also sees what the proxy's receives take
// (recv is wrapped too), for bounds that no peer could observe.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "acceptor.h"
#include "alloc_failure.h"
#include "cache.h"
#include "cache_memory.h"
#include "client.h"
#include "fixed_replies.h"
#include "harness.h"
#include "server.h"

// The bytes that recv gives on one watched descriptor, in any thread.
std::atomic<int> watched_sock{-1};
std::atomic<long> watched_bytes{0};

extern "C" ssize_t __real_recv(int sock, void* bytes, size_t size, int flags);
extern "C" ssize_t __wrap_recv(int sock, void* bytes, size_t size, int flags) {
  const ssize_t got = __real_recv(sock, bytes, size, flags);
  if (got > 0 && sock == watched_sock.load()) watched_bytes += got;
  return got;
}

namespace e2e {
namespace {

// Standard output and error of this process, tapped for the duration of a test.
class Tap {
 public:
  explicit Tap(int fd) : fd_(fd), saved_(dup(fd)) {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    std::fflush(nullptr);
    dup2(ends[1], fd_);
    close(ends[1]);
    sink_ = std::make_unique<OutputSink>(ends[0]);
  }
  ~Tap() {
    std::fflush(nullptr);
    dup2(saved_, fd_);  // closes the pipe's last write end: the sink ends
    close(saved_);
    sink_.reset();
  }
  OutputSink& sink() { return *sink_; }

 private:
  int fd_, saved_;
  std::unique_ptr<OutputSink> sink_;
};

int ThreadCount() {
  DIR* d = opendir("/proc/self/task");
  int count = 0;
  while (dirent* entry = readdir(d)) count += entry->d_name[0] != '.';
  closedir(d);
  return count;
}

// A listening socket on a loopback port that the system picks; gives the socket and
// sets *port.
int Listen(int* port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(listener, SOMAXCONN), 0);
  socklen_t size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  *port = ntohs(address.sin_port);
  return listener;
}

// Runs the proxy's accept loop on sock (bound and listening), as main does on the
// port's socket: only an unusable listening socket ends it.
void AcceptOn(int sock) {
  Listener listener{sock, -1};
  if (start_listening(&listener)) accept_clients(listener);
}

// The proxy's accept loop runs in this process for the whole suite, as on the main
// thread of the proxy: on a thread of its own that is counted as the proxy's, so
// that shared failure plans reach it, and that accepts for as long as the process
// lives.
class Faults : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (listener_ != -1) return;  // already accepting (a repeated run)
    init_cache();
    initial_bound_ = cache_bound();
    listener_ = Listen(&port_);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void*) -> void* {
                    AcceptOn(listener_);
                    return nullptr;
                  },
                  nullptr),
              0);
    pthread_detach(thread);
  }

  void SetUp() override {
    out_ = std::make_unique<Tap>(1);
    err_ = std::make_unique<Tap>(2);
    threads_ = ThreadCount();
    // The cache starts empty, with its first bound: the proxy tries a failed
    // allocation or thread creation once more after kept pages have made room, and a
    // page that an earlier test left would let that try succeed.
    for (int i = 0; i < 10000 && relieve_memory(); ++i) {
    }
    ASSERT_EQ(cached_bytes(), 0);
    set_cache_bound(initial_bound_);
  }

  void TearDown() override {
    // Every worker of the test ends before the next test: only the accept loop's own
    // thread stays.
    EXPECT_TRUE(WorkersEnded()) << ThreadCount() << " threads, " << threads_ << " at the start";
    const std::string out = out_->sink().Text(), err = err_->sink().Text();
    err_.reset();
    out_.reset();
    if (HasFailure())
      std::printf("proxy stdout:\n%s\nproxy stderr:\n%s\n", out.c_str(), err.c_str());
  }

  // A client connection, served by the accept loop, that has sent request.
  std::unique_ptr<Connection> Serve(const std::string& request) {
    auto client = ConnectProxy(port_);
    client->Send(request);
    return client;
  }

  // Waits until the workers that the test's connections started have ended (an idle
  // one waits a second for more work): a thread failure planned after that counts on
  // the creations that no idle worker takes over.
  bool WorkersEnded() {
    const auto deadline = Clock::now() + kTimeout;
    while (ThreadCount() > threads_ && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return ThreadCount() == threads_;
  }

  OutputSink& out() { return out_->sink(); }
  OutputSink& err() { return err_->sink(); }

  static int listener_;
  static int port_;
  static int64_t initial_bound_;
  int threads_ = 0;
  std::unique_ptr<Tap> out_, err_;
};

int Faults::listener_ = -1;
int Faults::port_ = 0;
int64_t Faults::initial_bound_ = 0;

const std::string kPage = "HTTP/1.0 200 OK\r\n\r\n" + std::string(3000, 'p');
// A request that gets a fixed reply with neither origin nor fetch.
const std::string kPost = "POST http://x/ HTTP/1.0\r\n\r\n";
const std::string kReply405 = "HTTP/1.0 405 Method not allowed\r\n";

TEST_F(Faults, NoMemoryForTheClientRecord) {
  {
    SharedAllocFailure failure(AllocKind::kCalloc, sizeof(Client), sizeof(Client));
    auto client = ConnectProxy(port_);
    EXPECT_TRUE(client->WaitPeerClosed()) << "the connection is closed at once";
    EXPECT_EQ(failure.failed(), 1);
  }
  EXPECT_TRUE(err().WaitFor("memory is finished\n"));
  EXPECT_TRUE(out().WaitFor("add_client(): error\n"));
  EXPECT_EQ(Serve(kPost)->ReadAll().rfind(kReply405, 0), 0u) << "the next connection is served";
}

// The only thread that accepts gets a connection, and no other thread can be had to
// accept while it would serve it: the connection gets the 503 reply at once, rather
// than a close without a word.
TEST_F(Faults, NoThreadToAcceptMeanwhile) {
  {
    ThreadFailure failure(EAGAIN);
    auto client = ConnectProxy(port_);
    bool reset = true;
    EXPECT_EQ(client->ReadAll(&reset), std::string(kReply503)) << "the connection is turned away";
    EXPECT_FALSE(reset);
    EXPECT_EQ(failure.failed(), 1);
  }
  EXPECT_TRUE(err().WaitFor("client: finish threads\n"));
  EXPECT_EQ(Serve(kPost)->ReadAll().rfind(kReply405, 0), 0u) << "the thread goes on accepting";
}

// A death test forks: with no other thread in the process, the child cannot inherit
// a lock (the allocator's, the sanitizer's) held by a thread that the fork left
// behind. Suites named *DeathTest run before all others, so this one runs before any
// test has started a thread, and it starts none itself: the accept loop runs in the
// child only.
TEST(FaultsDeathTest, AnyOtherThreadErrorEndsTheProcess) {
  ASSERT_EQ(ThreadCount(), 1) << "the test must fork with no other thread running";
  int port;
  const int listener = Listen(&port);
  auto client = ConnectProxy(port);  // waits in the queue for the child to accept it
  EXPECT_EXIT(
      {
        alarm(10);  // a loop that went on accepting would end by the signal
        ThreadFailure failure(EPERM);
        AcceptOn(listener);
      },
      testing::ExitedWithCode(1), "pthread_create: Operation not permitted\n");
  close(listener);
}

TEST_F(Faults, NoMemoryForTheServerOrThePage) {
  Origin origin("127.0.0.2", e2e::Serve(kPage));
  const std::string request = Get10(origin.Url("/p"));
  {
    SharedAllocFailure failure(AllocKind::kMalloc, sizeof(Server), sizeof(Server));
    EXPECT_EQ(Serve(request)->ReadAll(), "");
    EXPECT_EQ(failure.failed(), 1);
  }
  {
    SharedAllocFailure failure(AllocKind::kCalloc, sizeof(Page), sizeof(Page));
    EXPECT_EQ(Serve(request)->ReadAll(), "");
    EXPECT_EQ(failure.failed(), 1);
  }
  EXPECT_TRUE(out().WaitFor("memory is finish\n", 2));
  EXPECT_EQ(origin.connections(), 0);
  EXPECT_EQ(Serve(request)->ReadAll(), kPage) << "the next request is served";
}

// No thread for the fetch: the connection is given up, and the origin's socket is
// closed. With a page kept, the page is evicted to make room for one more try, which
// fails the same way; with none, nothing is tried again.
TEST_F(Faults, NoThreadForTheFetch) {
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "a page kept" : "nothing kept");
    if (kept) {
      Origin keeps("127.0.0.2", e2e::Serve(kPage));
      ASSERT_EQ(Serve(Get10(keeps.Url("/kept")))->ReadAll(), kPage);
    }
    ASSERT_TRUE(WorkersEnded());
    Event closed;
    Origin origin("127.0.0.2", [&](Connection& c) {
      if (c.WaitPeerClosed()) closed.Set();
    });
    {
      // A thread starts to accept while this connection is served; the fetch does not,
      // nor on its try after an eviction.
      ThreadFailure failure(EAGAIN, 2, 1);
      EXPECT_EQ(Serve(Get10(origin.Url("/nothread")))->ReadAll(), "");
      EXPECT_EQ(failure.failed(), kept ? 2 : 1);
    }
    EXPECT_TRUE(err().WaitFor("client: finish threads\n", kept ? 2 : 1));
    EXPECT_TRUE(closed.Wait()) << "the origin socket is closed";
    const std::string evicted = " bytes, page = " + origin.Url("/kept") + "\n";
    // The trace reaches the test through a pipe: a line written is waited for.
    if (kept) {
      EXPECT_TRUE(out().WaitFor(evicted)) << out().Text();
    } else {
      EXPECT_EQ(out().Text().find(evicted), std::string::npos) << out().Text();
    }
  }
}

TEST_F(Faults, TheRequestBufferCannotGrow) {
  Origin origin("127.0.0.2", e2e::Serve(kPage));
  {
    // Fail the request buffer's growth once it passes 1000 bytes.
    SharedAllocFailure failure(AllocKind::kRealloc, 1000, 100000);
    auto client = Serve(Get10(origin.Url("/big"), "X-Pad: " + std::string(2000, 'x') + "\r\n"));
    bool reset = false;
    EXPECT_EQ(client->ReadAll(&reset), "");
    EXPECT_EQ(failure.failed(), 1);
  }
  EXPECT_EQ(origin.connections(), 0);
  EXPECT_EQ(out().Text().find("method = "), std::string::npos) << "never dispatched";
  EXPECT_EQ(Serve(Get10(origin.Url("/big")))->ReadAll(), kPage);
}

TEST_F(Faults, TheResponseBufferCannotGrow) {
  Origin origin("127.0.0.2", e2e::Serve(kPage));
  const std::string request = Get10(origin.Url("/grow"));
  {
    // The response passes 2000 bytes; the request never does.
    SharedAllocFailure failure(AllocKind::kRealloc, 2000, 100000);
    bool reset = false;
    const std::string got = Serve(request)->ReadAll(&reset);
    EXPECT_TRUE(reset) << "a failed response ends with a reset";
    EXPECT_EQ(kPage.substr(0, got.size()), got);
    EXPECT_EQ(failure.failed(), 1);
  }
  EXPECT_TRUE(out().WaitFor("STOOOOOOP\n"));
  bool reset = true;
  EXPECT_EQ(Serve(request)->ReadAll(&reset), kPage) << "fetched afresh, not from the cache";
  EXPECT_FALSE(reset);
  EXPECT_EQ(origin.connections(), 2);
}

// What an origin still sends after a complete response is read and dropped within
// its bound: no receive asks for more than is still allowed, so the proxy reads at
// most 64 KiB of it before it closes the connection itself.
TEST_F(Faults, WhatFollowsAResponseIsReadWithinItsBound) {
  const std::string response = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  Event watching, got, release;
  Origin origin("127.0.0.2", [&](Connection& c) {
    c.ReadRequest();
    watching.Wait();
    c.Send(response);
    got.Wait();                         // the proxy now waits for the origin's close
    c.Send(std::string(1 << 20, 'm'));  // ends early once the proxy has closed
    c.HoldOpen(release);
  });
  auto client = Serve(Get10(origin.Url("/more"), "Connection: keep-alive\r\n"));
  const std::string opened = "socket complete: num_descriptor ";
  ASSERT_TRUE(out().WaitFor(opened));
  const std::string text = out().Text();
  watched_bytes = 0;
  watched_sock = std::stoi(text.substr(text.find(opened) + opened.size()));
  watching.Set();
  EXPECT_EQ(client->ReadAtLeast(response.size()), response);
  got.Set();
  EXPECT_TRUE(out().WaitFor("server: still open after the response, closing\n"));
  watched_sock = -1;
  EXPECT_LE(watched_bytes.load(), static_cast<long>(response.size() + 64 * 1024));
  release.Set();
}

}  // namespace
}  // namespace e2e
