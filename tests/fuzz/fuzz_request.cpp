// Fuzz target: a whole request path without the network. Each input is sent as a
// client's request over a socket pair and served by the client handler on this
// thread: reader, dispatcher, cache lookup and relay. A few pages are cached first,
// so lookups can hit. Requests that pass the checks try to reach an origin, so the
// target refuses to run outside a private network namespace without routes, where
// every such attempt fails at once (tests/fuzz/run.sh makes one).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache.h"
#include "client.h"

namespace {

// Lists a complete 200 page for url with no client, as the cache holds it after
// its fetch. The page is not shared yet, so its fields are set directly.
void CachePage(const std::string& url, const std::string& response) NO_THREAD_SAFETY_ANALYSIS {
  Buffer request{};
  init_buffer(&request);
  const std::string text = "GET " + url + " HTTP/1.0\r\n\r\n";
  add_to_buffer(&request, text.data(), static_cast<int32_t>(text.size()));
  Page* page = addPage(&request);
  clear_buffer(&request);
  add_to_buffer(&page->response, response.data(), static_cast<int32_t>(response.size()));
  page->result_code = 200;
  page->state_request = STATE_SENT;
  page->state_response = STATE_DONE;
  page->count_clients = 0;
  insertPage(page);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::getenv("PROXY_FUZZ_NETNS") == nullptr) {
    std::fputs("run this target through tests/fuzz/run.sh (a private network namespace)\n", stderr);
    std::exit(1);
  }
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::exit(1);  // the trace
  init_cache();
  CachePage("http://cached.example/", "HTTP/1.0 200 OK\r\n\r\ncached body");
  CachePage("http://cached.example/other", std::string("HTTP/1.0 200 OK\r\n\r\n\0\1\2", 22));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;  // must fit the socket pair's buffer in one go
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
  if (size > 0 && write(ends[0], data, size) != static_cast<ssize_t>(size)) std::abort();
  shutdown(ends[0], SHUT_WR);

  // Served on this thread, as a client on loopback (which may use the proxy).
  if (add_client(ends[1], 0x7f000001) != 0) std::abort();

  char reply[4096];
  while (read(ends[0], reply, sizeof reply) > 0) {
  }
  close(ends[0]);
  return 0;
}
