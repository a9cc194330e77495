// Telling a service manager that start-up is done: one "READY=1" datagram to the
// socket that $NOTIFY_SOCKET names, once the proxy listens, and none when it cannot.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "harness.h"
#include "test_support.h"

namespace e2e {
namespace {

// A datagram socket standing in for the service manager's: bound to a path in a
// directory of its own, or to an abstract name (given as "@name").
class NotifySocket {
 public:
  explicit NotifySocket(bool abstract) {
    std::string path;
    if (abstract) {
      name_ = "@proxy-e2e-notify-" + std::to_string(getpid());
      path = name_;
      path[0] = '\0';
    } else {
      dir_.emplace("proxy-e2e-notify");
      if (!dir_->made()) return;
      name_ = dir_->path() + "/notify";
      path = name_;
    }
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      ADD_FAILURE() << "bind " << name_ << ": " << std::strerror(errno);
    }
  }
  ~NotifySocket() {
    if (fd_ != -1) close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  std::string Variable() const { return "NOTIFY_SOCKET=" + name_; }

  // The next datagram, or "" when none comes within timeout.
  std::string Receive(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return "";
    char message[256];
    const ssize_t size = recv(fd_, message, sizeof message, 0);
    return size > 0 ? std::string(message, static_cast<size_t>(size)) : "";
  }

 private:
  int fd_ = -1;
  std::optional<TempDir> dir_;  // holds the socket's path, when it has one
  std::string name_;
};

bool Serves(int port) {
  return Fetch(port, "POST http://x/ HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 405 ", 0) == 0;
}

TEST(Notify, ReadyComesOnceWhenTheProxyListens) {
  for (const bool abstract : {false, true}) {
    NotifySocket manager(abstract);
    ProxyProcess proxy({std::to_string(kProxyPort)}, {.environment = {manager.Variable()}});
    EXPECT_EQ(manager.Receive(kTimeout), "READY=1") << manager.Variable();
    // Ready means listening: a client that comes now is served.
    EXPECT_TRUE(Serves(kProxyPort)) << manager.Variable();
    EXPECT_TRUE(proxy.out().WaitFor("[/init_cache]\n"));
    EXPECT_EQ(manager.Receive(200ms), "") << "a second message";
    EXPECT_EQ(proxy.err().Text(), "");
  }
}

TEST(Notify, NothingComesFromAProxyThatCannotBind) {
  auto first = ProxyProcess::Start(kProxyPort);
  NotifySocket manager(false);
  ProxyProcess second({std::to_string(kProxyPort)}, {.environment = {manager.Variable()}});
  EXPECT_EQ(second.WaitExit(), 1);
  // A datagram sent before the exit would already be queued.
  EXPECT_EQ(manager.Receive(0ms), "");
  EXPECT_TRUE(second.err().WaitFor("bind(): Address already in use\n"));
}

TEST(Notify, AFailureIsOneLineOnStandardErrorAndServingGoesOn) {
  const struct {
    std::string value;
    std::string error;
  } cases[] = {
      {"/nonexistent-dir/notify", "No such file or directory"},
      {"relative/notify", "Invalid argument"},
      {"@", "Invalid argument"},
      {"/" + std::string(120, 'x'), "File name too long"},
  };
  for (const auto& c : cases) {
    ProxyProcess proxy({std::to_string(kProxyPort)}, {.environment = {"NOTIFY_SOCKET=" + c.value}});
    ASSERT_TRUE(proxy.out().WaitFor("[/init_cache]\n")) << c.value;
    EXPECT_TRUE(Serves(kProxyPort)) << c.value;
    EXPECT_TRUE(proxy.err().WaitFor("\n"));
    EXPECT_EQ(proxy.err().Text(), "sendto() NOTIFY_SOCKET: " + c.error + "\n") << c.value;
  }
}

}  // namespace
}  // namespace e2e
