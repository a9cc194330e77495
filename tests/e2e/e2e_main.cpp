// e2e_main.cpp - runs the end-to-end tests inside a private network namespace.
//
// Unless already inside one, the binary runs itself again under unshare (a user
// and network namespace, or only a network namespace as root), so that its origins
// can listen on port 80 of loopback addresses and nothing reaches a real network.
// Listing the tests needs no namespace.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool ListingOnly(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
  }
  return false;
}

// Brings up the namespace's loopback interface, which starts down.
bool LoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (!ListingOnly(argc, argv) && std::getenv("PROXY_E2E_NETNS") == nullptr) {
    setenv("PROXY_E2E_NETNS", "1", 1);
    std::vector<char*> args{const_cast<char*>("unshare"),
                            const_cast<char*>(geteuid() == 0 ? "-n" : "-rn"),
                            const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    std::perror("unshare");
    return 1;
  }
  if (!ListingOnly(argc, argv) && !LoopbackUp()) {
    std::perror("bringing up lo in the test's network namespace");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
