// Allocation and thread-creation failures on the proxy's paths, driven in-process:
// the proxy's modules run in this binary (linked with the failure wrappers) against
// real sockets and scripted origins. Each case gives its message and outcome, and
// the proxy goes on serving the next request; the asan build's leak check at exit
// shows that nothing leaked.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "alloc_failure.h"
#include "cache.h"
#include "client.h"
#include "harness.h"
#include "server.h"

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

class Faults : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    init_cache();
  }

  void SetUp() override {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener_, 16), 0);
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    out_ = std::make_unique<Tap>(1);
    err_ = std::make_unique<Tap>(2);
    threads_ = ThreadCount();
  }

  void TearDown() override {
    // Every client and fetch thread of the test ends before the next test.
    const auto deadline = Clock::now() + kTimeout;
    while (ThreadCount() > threads_ && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ThreadCount(), threads_) << "threads left running";
    const std::string out = out_->sink().Text(), err = err_->sink().Text();
    err_.reset();
    out_.reset();
    if (HasFailure())
      std::printf("proxy stdout:\n%s\nproxy stderr:\n%s\n", out.c_str(), err.c_str());
    close(listener_);
  }

  // A client connection whose accepted end the proxy serves, as main does.
  std::unique_ptr<Connection> Connect(int* accepted) {
    auto client = ConnectProxy(port_);
    *accepted = accept4(listener_, nullptr, nullptr, 0);
    EXPECT_GE(*accepted, 0);
    return client;
  }

  std::unique_ptr<Connection> Serve(const std::string& request) {
    int sock;
    auto client = Connect(&sock);
    EXPECT_EQ(add_client(sock), 0);
    client->Send(request);
    return client;
  }

  OutputSink& out() { return out_->sink(); }
  OutputSink& err() { return err_->sink(); }

  int listener_ = -1;
  int port_ = 0;
  int threads_ = 0;
  std::unique_ptr<Tap> out_, err_;
};

const std::string kPage = "HTTP/1.0 200 OK\r\n\r\n" + std::string(3000, 'p');

TEST_F(Faults, NoMemoryForTheClientRecord) {
  int sock;
  auto client = Connect(&sock);
  {
    AllocFailure failure(AllocKind::kCalloc);  // add_client runs on the accepting thread
    EXPECT_EQ(add_client(sock), -1);
  }
  EXPECT_TRUE(err().WaitFor("memory is finished\n"));
  EXPECT_NE(fcntl(sock, F_GETFD), -1) << "the socket is left to the caller";
  close(sock);
}

TEST_F(Faults, NoThreadForTheClient) {
  int sock;
  auto client = Connect(&sock);
  {
    ThreadFailure failure(EAGAIN);
    EXPECT_EQ(add_client(sock), 0);
  }
  EXPECT_TRUE(err().WaitFor("client: finish threads\n"));
  EXPECT_TRUE(client->WaitPeerClosed()) << "the connection is closed at once";
}

// A death test forks: with no other thread in the process, the child cannot inherit
// a lock (the allocator's, the sanitizer's) held by a thread that the fork left
// behind. Suites named *DeathTest run before all others, so this one runs before any
// test has started a thread, and it starts none itself.
TEST(FaultsDeathTest, AnyOtherThreadErrorEndsTheProcess) {
  ASSERT_EQ(ThreadCount(), 1) << "the test must fork with no other thread running";
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  EXPECT_EXIT(
      {
        ThreadFailure failure(EPERM);
        add_client(ends[1]);
      },
      testing::ExitedWithCode(1), "pthread_create: Operation not permitted\n");
  close(ends[0]);
  close(ends[1]);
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

TEST_F(Faults, NoThreadForTheFetch) {
  Event closed;
  Origin origin("127.0.0.2", [&](Connection& c) {
    if (c.WaitPeerClosed()) closed.Set();
  });
  const std::string request = Get10(origin.Url("/nothread"));
  {
    ThreadFailure failure(EAGAIN, 1, 1);  // the client thread starts, the fetch does not
    EXPECT_EQ(Serve(request)->ReadAll(), "");
    EXPECT_EQ(failure.failed(), 1);
  }
  EXPECT_TRUE(err().WaitFor("client: finish threads\n"));
  EXPECT_TRUE(closed.Wait()) << "the origin socket is closed";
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

}  // namespace
}  // namespace e2e
