// leak_probe.cpp - preloaded into the proxy by the end-to-end tests of the asan build.
//
// The proxy never ends by itself in a test, so LeakSanitizer's check at exit never
// runs. This library starts one thread that, for every byte it reads from the
// descriptor named by PROXY_LEAK_PROBE_IN, runs a leak check in the live process
// (the report goes to standard error) and answers one byte on PROXY_LEAK_PROBE_OUT:
// '0' when nothing leaked, 'L' otherwise. The proxy's own code is unchanged.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

extern "C" int __lsan_do_recoverable_leak_check();

namespace {

int in_fd = -1;
int out_fd = -1;

void* Serve(void*) {
  char request;
  while (read(in_fd, &request, 1) == 1) {
    const char answer = __lsan_do_recoverable_leak_check() != 0 ? 'L' : '0';
    if (write(out_fd, &answer, 1) != 1) break;
  }
  return nullptr;
}

__attribute__((constructor)) void Start() {
  const char* in = std::getenv("PROXY_LEAK_PROBE_IN");
  const char* out = std::getenv("PROXY_LEAK_PROBE_OUT");
  if (in == nullptr || out == nullptr) return;
  in_fd = std::atoi(in);
  out_fd = std::atoi(out);
  // The thread takes no signal: the proxy blocks SIGHUP and SIGTERM in its own
  // threads to take them in one of them, and this one starts before main.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Serve, nullptr) == 0) pthread_detach(thread);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
