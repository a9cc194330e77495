// eviction_sim.cpp - miss ratios of eviction policies on synthetic request traces.
//
// Replays the same reproducible traces through a byte-bounded cache under three
// policies, LRU, SIEVE and S3-FIFO (the proxy's own module, proxy/eviction.h), and
// prints Markdown tables of the object miss ratio (misses / requests) and the byte
// miss ratio (bytes of the misses / bytes requested), counted after a warm-up.
//
// The URLs: 10,000, each of a size drawn once from a log-normal distribution with
// a median of 16 KiB and sigma 1.5, cut to [1 KiB, 4 MiB]. Web objects are roughly
// log-normal in size: many small pages, scripts and images of a few KiB to a few tens
// of KiB, and a long tail of large images, archives and media of megabytes. These
// parameters give a mean near 48 KiB, 18 % of the objects above 64 KiB, 1 % above
// 512 KiB, 3 % at the 1 KiB floor, and 470-490 MiB for the 10,000. Size and
// popularity are independent.
//
// The traces:
//   zipf      - every request names URL k (1..10,000) with probability
//               proportional to 1 / k^alpha.
//   one-time  - a third of the requests name a URL that is never requested again
//               (a crawler, a scan), sized like the others; the rest are the zipf
//               trace. Cache sizes are still fractions of the 10,000 URLs' bytes.
// For each, alpha 0.8 and 1.0, and caches of 1 % and 10 % of the working set's
// bytes. A miss keeps the object unless it is larger than the whole cache, then
// evicts while the bytes kept exceed the bound, as the proxy does: the new object
// is queued first and may itself be chosen.
//
//   usage: eviction_sim [--requests N] [--warmup N] [--seed N] [--cache PERCENT,...]
//                       [--write-trace FILE --alpha A]
// (defaults: 2,000,000 requests after 1,000,000, seed 1, caches of 1 and 10 %).
// With --write-trace, only the zipf trace of that alpha is drawn: its requests go to
// FILE, one "key size" line each (the warm-up's first), the sizes of all the URLs
// to FILE.sizes, one per line, and the miss ratios of that very trace are printed
// for each cache, so that bench.py can replay it through the proxy and compare.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <unordered_map>
#include <vector>

#include "eviction.h"

namespace {

constexpr int kUrls = 10000;
constexpr int64_t kKiB = 1024;

// xoshiro256**, seeded through splitmix64: the same figures on every machine.
class Random {
 public:
  explicit Random(uint64_t seed) {
    for (uint64_t& word : state_) {
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
  }
  uint64_t next() {
    const uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Standard normal (Box-Muller; the second value is dropped for simplicity).
  double normal() {
    const double u = 1.0 - uniform();  // (0, 1]
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * uniform());
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t state_[4];
};

int64_t object_size(Random& random) {
  const double size = 16.0 * kKiB * std::exp(1.5 * random.normal());
  return std::clamp<int64_t>(static_cast<int64_t>(size), kKiB, 4096 * kKiB);
}

struct Request {
  uint64_t key;
  int64_t size;
};

// The requests of one trace, drawn on the fly.
class Trace {
 public:
  Trace(double alpha, bool one_time, const std::vector<int64_t>& sizes, uint64_t seed)
      : sizes_(sizes), one_time_(one_time), random_(seed), next_one_time_(kUrls) {
    double sum = 0;
    for (int k = 1; k <= kUrls; ++k) sum += 1.0 / std::pow(k, alpha);
    double running = 0;
    for (int k = 1; k <= kUrls; ++k) {
      running += 1.0 / std::pow(k, alpha) / sum;
      cdf_.push_back(running);
    }
    cdf_.back() = 1.0;
  }
  Request next() {
    if (one_time_ && random_.uniform() < 1.0 / 3) {
      return {next_one_time_++, object_size(random_)};
    }
    const double u = random_.uniform();
    const auto rank = std::upper_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin();
    const auto key = static_cast<uint64_t>(std::min<std::ptrdiff_t>(rank, kUrls - 1));
    return {key, sizes_[key]};
  }

 private:
  const std::vector<int64_t>& sizes_;
  bool one_time_;
  Random random_;
  uint64_t next_one_time_;
  std::vector<double> cdf_;
};

// A byte-bounded cache under one policy.
class Cache {
 public:
  explicit Cache(int64_t capacity) : capacity_(capacity) {}
  virtual ~Cache() = default;
  virtual const char* name() const = 0;
  // Whether key is kept; marks it as hit if so.
  virtual bool lookup(uint64_t key) = 0;
  // Keeps key (not kept yet) and evicts until the bound holds again.
  virtual void insert(uint64_t key, int64_t size) = 0;
  int64_t capacity() const { return capacity_; }

 protected:
  const int64_t capacity_;
};

// A doubly linked queue of records that embed a Link, newest at the head.
struct Link {
  Link* newer = nullptr;
  Link* older = nullptr;
};
struct Queue {
  Link* head = nullptr;
  Link* tail = nullptr;
  int64_t bytes = 0;
  void push_head(Link* link) {
    link->newer = nullptr;
    link->older = head;
    if (head != nullptr) {
      head->newer = link;
    } else {
      tail = link;
    }
    head = link;
  }
  void unlink(Link* link) {
    (link->newer != nullptr ? link->newer->older : head) = link->older;
    (link->older != nullptr ? link->older->newer : tail) = link->newer;
    link->newer = link->older = nullptr;
  }
};

// Least recently used: a hit moves the object to the head; the tail goes.
class LruCache : public Cache {
 public:
  using Cache::Cache;
  const char* name() const override { return "LRU"; }
  bool lookup(uint64_t key) override {
    const auto found = kept_.find(key);
    if (found == kept_.end()) return false;
    queue_.unlink(&found->second.link);
    queue_.push_head(&found->second.link);
    return true;
  }
  void insert(uint64_t key, int64_t size) override {
    Object& object = kept_[key];
    object.key = key;
    object.size = size;
    queue_.push_head(&object.link);
    queue_.bytes += size;
    while (queue_.bytes > capacity_) {
      auto* victim = reinterpret_cast<Object*>(queue_.tail);
      queue_.unlink(&victim->link);
      queue_.bytes -= victim->size;
      kept_.erase(victim->key);
    }
  }

 private:
  struct Object {
    Link link;  // first, so that a Link* is the Object*
    uint64_t key;
    int64_t size;
  };
  Queue queue_;
  std::unordered_map<uint64_t, Object> kept_;
};

// SIEVE: one queue, newest at the head, and a hand that walks it from the tail toward
// the head. A hit marks its object. To find a victim, the hand clears the mark of
// each marked object it passes, leaving it in place, and stops at the first unmarked
// one, which goes; the hand stays there for the next search and goes round to the
// tail when it passes the head.
class SieveCache : public Cache {
 public:
  using Cache::Cache;
  const char* name() const override { return "SIEVE"; }
  bool lookup(uint64_t key) override {
    const auto found = kept_.find(key);
    if (found == kept_.end()) return false;
    found->second.visited = true;
    return true;
  }
  void insert(uint64_t key, int64_t size) override {
    Object& object = kept_[key];
    object.key = key;
    object.size = size;
    object.visited = false;
    queue_.push_head(&object.link);
    queue_.bytes += size;
    while (queue_.bytes > capacity_) {
      Object* victim = find_victim();
      hand_ = victim->link.newer;  // where the next search goes on
      queue_.unlink(&victim->link);
      queue_.bytes -= victim->size;
      kept_.erase(victim->key);
    }
  }

 private:
  struct Object {
    Link link;  // first, so that a Link* is the Object*
    uint64_t key;
    int64_t size;
    bool visited;
  };
  // A round clears every mark it passes, so the search ends within two rounds.
  Object* find_victim() {
    auto* object = reinterpret_cast<Object*>(hand_ != nullptr ? hand_ : queue_.tail);
    while (object->visited) {
      object->visited = false;
      object = reinterpret_cast<Object*>(object->link.newer != nullptr ? object->link.newer
                                                                       : queue_.tail);
    }
    return object;
  }
  Queue queue_;
  Link* hand_ = nullptr;  // next object to examine; none: start at the tail
  std::unordered_map<uint64_t, Object> kept_;
};

// S3-FIFO: the proxy's own module. Keys are numbered from 1, 0 being no key.
class S3FifoCache : public Cache {
 public:
  explicit S3FifoCache(int64_t capacity) : Cache(capacity) { eviction_init(&policy_); }
  ~S3FifoCache() override { eviction_destroy(&policy_); }
  S3FifoCache(const S3FifoCache&) = delete;
  S3FifoCache& operator=(const S3FifoCache&) = delete;
  const char* name() const override { return "S3-FIFO"; }
  bool lookup(uint64_t key) override {
    const auto found = kept_.find(key);
    if (found == kept_.end()) return false;
    eviction_touch(&found->second.entry);
    return true;
  }
  void insert(uint64_t key, int64_t size) override {
    Object& object = kept_[key];  // elements keep their addresses across rehashing
    object.key = key;
    eviction_entry_init(&object.entry, &object, key + 1);
    eviction_insert(&policy_, &object.entry, size);
    while (eviction_total_bytes(&policy_) > capacity_) {
      EvictionEntry* victim = eviction_evict(&policy_);
      kept_.erase(static_cast<Object*>(victim->owner)->key);
    }
  }

 private:
  struct Object {
    uint64_t key;
    EvictionEntry entry;
  };
  EvictionPolicy policy_;
  std::unordered_map<uint64_t, Object> kept_;
};

struct Result {
  double object_miss;
  double byte_miss;
};

Result run(Cache& cache, Trace trace, long warmup, long requests) {
  long misses = 0;
  double bytes = 0;
  double missed_bytes = 0;
  for (long i = 0; i < warmup + requests; ++i) {
    const Request request = trace.next();
    const bool hit = cache.lookup(request.key);
    if (!hit && request.size <= cache.capacity()) cache.insert(request.key, request.size);
    if (i < warmup) continue;
    bytes += static_cast<double>(request.size);
    if (!hit) {
      ++misses;
      missed_bytes += static_cast<double>(request.size);
    }
  }
  return {static_cast<double>(misses) / static_cast<double>(requests), missed_bytes / bytes};
}

constexpr int kPolicies = 3;

std::unique_ptr<Cache> make_cache(int policy, int64_t capacity) {
  switch (policy) {
    case 0:
      return std::make_unique<LruCache>(capacity);
    case 1:
      return std::make_unique<SieveCache>(capacity);
    default:
      return std::make_unique<S3FifoCache>(capacity);
  }
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: eviction_sim [--requests N] [--warmup N] [--seed N] [--cache PERCENT,...]"
               " [--write-trace FILE --alpha A]\n");
  std::exit(2);
}

// Writes the zipf trace of alpha to path and the URLs' sizes to path.sizes, then
// prints, for each cache, every policy's object and byte miss ratios on it.
int write_trace(const char* path, double alpha, const std::vector<int64_t>& sizes,
                int64_t working_set, const std::vector<int>& cache_percents, long seed, long warmup,
                long requests) {
  FILE* out = std::fopen(path, "w");
  FILE* out_sizes = std::fopen((std::string(path) + ".sizes").c_str(), "w");
  if (out == nullptr || out_sizes == nullptr) {
    std::perror(path);
    return 1;
  }
  for (const int64_t size : sizes) std::fprintf(out_sizes, "%lld\n", static_cast<long long>(size));
  Trace trace(alpha, false, sizes, static_cast<uint64_t>(seed) + 1);
  for (long i = 0; i < warmup + requests; ++i) {
    const Request request = trace.next();
    std::fprintf(out, "%llu %lld\n", static_cast<unsigned long long>(request.key),
                 static_cast<long long>(request.size));
  }
  if (std::fclose(out) != 0 || std::fclose(out_sizes) != 0) {
    std::perror(path);
    return 1;
  }
  for (const int percent : cache_percents) {
    const int64_t capacity = working_set * percent / 100;
    std::printf("cache %d %% %lld bytes:", percent, static_cast<long long>(capacity));
    for (int policy = 0; policy < kPolicies; ++policy) {
      const Trace again(alpha, false, sizes, static_cast<uint64_t>(seed) + 1);
      const Result result = run(*make_cache(policy, capacity), again, warmup, requests);
      std::printf(" %s %.4f %.4f", make_cache(policy, 0)->name(), result.object_miss,
                  result.byte_miss);
    }
    std::printf("\n");
  }
  return 0;
}

long number(const char* text) {
  char* end = nullptr;
  const long value = text != nullptr ? std::strtol(text, &end, 10) : -1;
  if (text == nullptr || end == text || *end != '\0' || value < 0) usage();
  return value;
}

// "1,10" as {1, 10}: cache sizes in percent of the working set, 1 to 100.
std::vector<int> percents(const char* text) {
  if (text == nullptr) usage();
  std::vector<int> list;
  const std::string all = text;
  size_t start = 0;
  for (;;) {
    const size_t comma = all.find(',', start);
    const long value = number(all.substr(start, comma - start).c_str());
    if (value < 1 || value > 100) usage();
    list.push_back(static_cast<int>(value));
    if (comma == std::string::npos) return list;
    start = comma + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  long requests = 2000000;
  long warmup = 1000000;
  long seed = 1;
  std::vector<int> cache_percents = {1, 10};
  const char* trace_path = nullptr;
  double trace_alpha = -1;
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (option == "--requests") {
      requests = std::max(1L, number(value));
    } else if (option == "--warmup") {
      warmup = number(value);
    } else if (option == "--seed") {
      seed = number(value);
    } else if (option == "--cache") {
      cache_percents = percents(value);
    } else if (option == "--write-trace" && value != nullptr) {
      trace_path = value;
    } else if (option == "--alpha" && value != nullptr) {
      trace_alpha = std::strtod(value, nullptr);
      if (!(trace_alpha > 0 && trace_alpha <= 4)) usage();
    } else {
      usage();
    }
  }

  Random size_random(static_cast<uint64_t>(seed));
  std::vector<int64_t> sizes;
  int64_t working_set = 0;
  for (int k = 0; k < kUrls; ++k) {
    sizes.push_back(object_size(size_random));
    working_set += sizes.back();
  }
  std::printf("%d URLs, %.1f MiB in all; %ld requests after a warm-up of %ld; seed %ld\n", kUrls,
              static_cast<double>(working_set) / (1024.0 * 1024.0), requests, warmup, seed);
  if ((trace_path != nullptr) != (trace_alpha > 0)) usage();
  if (trace_path != nullptr) {
    return write_trace(trace_path, trace_alpha, sizes, working_set, cache_percents, seed, warmup,
                       requests);
  }

  for (const bool one_time : {false, true}) {
    std::printf("\n%s trace: object miss ratio / byte miss ratio\n\n",
                one_time ? "One-time (a third of the requests to URLs never seen again)" : "Zipf");
    std::printf("| alpha | cache |");
    for (int policy = 0; policy < kPolicies; ++policy) {
      std::printf(" %s |", make_cache(policy, 0)->name());
    }
    std::printf("\n|---|---|");
    for (int policy = 0; policy < kPolicies; ++policy) std::printf("---:|");
    std::printf("\n");
    for (const double alpha : {0.8, 1.0}) {
      for (const int percent : cache_percents) {
        const int64_t capacity = working_set * percent / 100;
        std::printf("| %.1f | %d %% (%.1f MiB) |", alpha, percent,
                    static_cast<double>(capacity) / (1024.0 * 1024.0));
        for (int policy = 0; policy < kPolicies; ++policy) {
          // Every policy sees the same requests.
          const Trace trace(alpha, one_time, sizes, static_cast<uint64_t>(seed) + 1);
          const Result result = run(*make_cache(policy, capacity), trace, warmup, requests);
          std::printf(" %.4f / %.4f |", result.object_miss, result.byte_miss);
          std::fflush(stdout);
        }
        std::printf("\n");
      }
    }
  }
  return 0;
}
