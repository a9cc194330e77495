// loadgen.cpp - a multi-threaded HTTP/1.0 load generator for the benchmarks.
//
// Each of --concurrency threads runs requests back to back, one connection per
// request, until --duration seconds have passed or --requests requests were made in
// all. A request is "GET <url> HTTP/1.0" (the absolute URL, as clients of a proxy
// send it, or only its path with --direct). With --unique every request gets a URL
// of its own (a query string), so that a cache misses; with --pages K the URLs cycle
// over K query strings. Prints one line of key=value figures:
//   requests errors seconds rps p50_us p99_us bytes
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 3128;
  std::string url;
  bool direct = false;
  int concurrency = 1;
  double duration = 0;
  long requests = 0;
  bool unique = false;
  long pages = 0;
  long expect_bytes = -1;
};

// One request on a new connection; gives the bytes received, or -1.
long OneRequest(const Options& o, const sockaddr_in& address, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  long total = -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (sent == request.size()) {
      static thread_local std::vector<char> chunk(1 << 20);
      total = 0;
      for (;;) {
        const ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
        if (n < 0) {
          total = -1;
          break;
        }
        if (n == 0) break;
        total += n;
      }
    }
  }
  close(fd);
  if (o.expect_bytes >= 0 && total != o.expect_bytes) return -1;
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--direct") {
      o.direct = true;
      continue;
    }
    if (flag == "--unique") {
      o.unique = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", flag.c_str());
      return 2;
    }
    const char* value = argv[++i];
    if (flag == "--host")
      o.host = value;
    else if (flag == "--port")
      o.port = std::atoi(value);
    else if (flag == "--url")
      o.url = value;
    else if (flag == "--concurrency")
      o.concurrency = std::atoi(value);
    else if (flag == "--duration")
      o.duration = std::atof(value);
    else if (flag == "--requests")
      o.requests = std::atol(value);
    else if (flag == "--pages")
      o.pages = std::atol(value);
    else if (flag == "--expect-bytes")
      o.expect_bytes = std::atol(value);
    else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (o.url.rfind("http://", 0) != 0 || (o.duration <= 0 && o.requests <= 0)) {
    std::fputs(
        "usage: loadgen --url http://HOST/PATH (--duration S | --requests N) "
        "[--host H --port P --concurrency C --direct --unique --pages K "
        "--expect-bytes B]\n",
        stderr);
    return 2;
  }
  const std::string authority = o.url.substr(7, o.url.find('/', 7) - 7);
  const std::string target = o.direct ? o.url.substr(o.url.find('/', 7)) : o.url;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(o.port));
  inet_pton(AF_INET, o.host.c_str(), &address.sin_addr);

  std::atomic<long> next{0}, errors{0}, bytes{0};
  std::vector<std::vector<uint32_t>> latencies(static_cast<size_t>(o.concurrency));
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(o.duration > 0 ? o.duration : 1e9));
  std::vector<std::thread> threads;
  for (int t = 0; t < o.concurrency; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        if (Clock::now() >= deadline) return;
        const long n = next++;
        if (o.requests > 0 && n >= o.requests) return;
        std::string url = target;
        if (o.unique) url += "?u=" + std::to_string(n) + "-" + std::to_string(getpid());
        if (o.pages > 0) url += "?p=" + std::to_string(n % o.pages);
        const std::string request =
            "GET " + url + " HTTP/1.0\r\nHost: " + authority + "\r\nUser-Agent: loadgen\r\n\r\n";
        const auto began = Clock::now();
        const long got = OneRequest(o, address, request);
        const auto took =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
        if (got < 0) {
          ++errors;
          continue;
        }
        bytes += got;
        latencies[static_cast<size_t>(t)].push_back(static_cast<uint32_t>(took.count()));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<uint32_t> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto percentile = [&](double p) -> unsigned {
    return all.empty() ? 0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  std::printf("requests=%zu errors=%ld seconds=%.3f rps=%.1f p50_us=%u p99_us=%u bytes=%ld\n",
              all.size(), errors.load(), seconds, all.size() / seconds, percentile(0.50),
              percentile(0.99), bytes.load());
  return 0;
}
