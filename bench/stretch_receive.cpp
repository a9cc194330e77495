// stretch_receive.cpp - what one stretch of at most 128 bytes costs the receiver.
//
// A sender thread writes 64 MiB over a loopback TCP connection; the receiving thread
// takes it in stretches of 128 bytes, either one recv(2) per stretch or many
// stretches per recvmmsg(2) call (MSG_WAITFORONE, as a fetch would use it), and
// reports its own CPU time per stretch. The proxy's fetch receives each stretch
// with its own recv, and this shows why on a given machine.
//   usage: stretch_receive [recvmmsg-batch ...]   (default: 16 64 512)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr long kTotal = 64L << 20;
constexpr int kStretch = 128;
constexpr int kMostBatch = 512;

double thread_cpu_seconds() {
  rusage usage{};
  (void)getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Receives kTotal bytes; batch 0: one recv per stretch. Gives the CPU seconds used.
double receive(int batch) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener == -1 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) == -1 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == -1 ||
      listen(listener, 1) == -1) {
    std::perror("listen");
    std::exit(1);
  }
  std::thread sender([address] {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1) {
      std::perror("connect");
      std::exit(1);
    }
    std::vector<char> bytes(1 << 16, 'x');
    for (long left = kTotal; left > 0;) {
      const ssize_t sent = send(sock, bytes.data(), std::min<long>(left, 1 << 16), 0);
      if (sent <= 0) break;
      left -= sent;
    }
    (void)close(sock);
  });
  const int sock = accept(listener, nullptr, nullptr);
  static char areas[kMostBatch][kStretch];
  static iovec vectors[kMostBatch];
  static mmsghdr slots[kMostBatch];
  for (int i = 0; i < kMostBatch; ++i) {
    vectors[i] = iovec{areas[i], kStretch};
    slots[i] = mmsghdr{};
    slots[i].msg_hdr.msg_iov = &vectors[i];
    slots[i].msg_hdr.msg_iovlen = 1;
  }
  const double start = thread_cpu_seconds();
  long received = 0;
  for (bool open = true; open;) {
    if (batch == 0) {
      const ssize_t got = recv(sock, areas[0], kStretch, 0);
      open = got > 0;
      received += std::max<ssize_t>(got, 0);
      continue;
    }
    const int got = recvmmsg(sock, slots, static_cast<unsigned>(batch), MSG_WAITFORONE, nullptr);
    open = got > 0;
    for (int i = 0; i < got && open; ++i) {
      open = slots[i].msg_len > 0;
      received += slots[i].msg_len;
    }
  }
  const double used = thread_cpu_seconds() - start;
  sender.join();
  (void)close(sock);
  (void)close(listener);
  if (received != kTotal) {
    std::fprintf(stderr, "received %ld of %ld bytes\n", received, kTotal);
    std::exit(1);
  }
  return used;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> batches;
  for (int i = 1; i < argc; ++i) batches.push_back(std::clamp(std::atoi(argv[i]), 1, kMostBatch));
  if (batches.empty()) batches = {16, 64, 512};
  const double stretches = static_cast<double>(kTotal) / kStretch;
  for (int round = 0; round < 3; ++round) {
    std::printf("recv, one stretch a call: %.0f ns of CPU a stretch\n",
                receive(0) * 1e9 / stretches);
    for (int batch : batches) {
      std::printf("recvmmsg, up to %d stretches a call: %.0f ns of CPU a stretch\n", batch,
                  receive(batch) * 1e9 / stretches);
    }
  }
  return 0;
}
