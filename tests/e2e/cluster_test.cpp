// cluster_test.cpp - three proxies behind HAProxy, configured by deploy/haproxy.cfg.
//
// The configuration is used as it is shipped but for what only a real machine has:
// its global section (a system log, a chroot, a user to switch to, a stats socket
// under /run) gives way to a stats socket and a log of the test's own, the
// frontend's address becomes 127.0.0.1:3128 and the servers' addresses those of the
// three proxies started here. Everything that shapes the cluster (URL hashing, the
// health check, failover, retries, the PROXY header that names each client) is the
// file's own; the instances trust that header from HAProxy's address, as
// docs/cluster.md has them do.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "harness.h"
#include "test_support.h"

namespace e2e {
namespace {

constexpr int kInstancePorts[] = {3129, 3130, 3131};
constexpr int kInstances = 3;
constexpr int kUrls = 240;
constexpr int kClients = 8;

// deploy/haproxy.cfg with the test's global section, frontend and server addresses;
// the status port that each server line names for its health check goes to
// *check_ports, in the servers' order.
std::string ClusterConfig(const std::string& stats_socket, std::vector<int>* check_ports) {
  std::ifstream in(HAPROXY_CONFIG);
  std::ostringstream config;
  bool in_global = false;
  int binds = 0, servers = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first, name;
    words >> first;
    const bool section = !line.empty() && line[0] != ' ' && line[0] != '#';
    if (section) in_global = first == "global";
    if (in_global) {
      if (section) {
        config << "global\n    stats socket " << stats_socket << " mode 600 level admin\n"
               << "    log stderr format raw local0\n    nbthread 2\n";
      }
      continue;
    }
    if (first == "bind") {
      config << "    bind 127.0.0.1:" << kProxyPort << "\n";
      ++binds;
    } else if (first == "server") {
      std::string address, rest;
      words >> name >> address;
      std::getline(words, rest);
      std::istringstream options(rest);
      int check_port = 0;
      for (std::string option; options >> option;) {
        if (option == "port") options >> check_port;
      }
      EXPECT_GT(check_port, 0) << "no status port for the health check of " << name;
      check_ports->push_back(check_port);
      config << "    server " << name << " 127.0.0.1:" << kInstancePorts[servers % kInstances]
             << rest << "\n";
      ++servers;
    } else {
      config << line << "\n";
    }
  }
  EXPECT_EQ(binds, 1) << "the shipped configuration has one frontend address";
  EXPECT_EQ(servers, kInstances) << "the shipped configuration lists three instances";
  return config.str();
}

// HAProxy in the foreground, its output captured; ended by its pid.
class Haproxy {
 public:
  explicit Haproxy(const std::string& config_path) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    std::string program = HAPROXY_PATH, db = "-db", f = "-f", path = config_path;
    char* argv[] = {program.data(), db.data(), f.data(), path.data(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], 1);
      dup2(out[1], 2);
      execv(argv[0], argv);
      _exit(127);
    }
    close(out[1]);
    log_ = std::make_unique<OutputSink>(out[0]);
  }
  ~Haproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (log_) log_->WaitClosed();
  }
  Haproxy(const Haproxy&) = delete;
  Haproxy& operator=(const Haproxy&) = delete;

  std::string Log() { return log_ ? log_->Text() : ""; }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<OutputSink> log_;
};

// One command to HAProxy's stats socket; its answer, or "" if it cannot be reached.
std::string StatsCommand(const std::string& socket_path, const std::string& command) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  Connection connection(fd);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
  connection.Send(command + "\n");
  return connection.ReadAll();
}

// Each instance's "status" and "check_status" in HAProxy's statistics, by name.
std::map<std::string, std::pair<std::string, std::string>> InstanceStates(
    const std::string& socket_path) {
  std::istringstream csv(StatsCommand(socket_path, "show stat"));
  std::vector<std::string> columns;
  std::map<std::string, std::pair<std::string, std::string>> states;
  for (std::string line; std::getline(csv, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line.rfind("# ", 0) == 0 ? line.substr(2) : line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    if (line.rfind("# ", 0) == 0) {
      columns = fields;
      continue;
    }
    std::map<std::string, std::string> row;
    for (size_t i = 0; i < fields.size() && i < columns.size(); ++i) row[columns[i]] = fields[i];
    if (row["pxname"] == "proxies" && row["svname"].rfind("proxy", 0) == 0) {
      states[row["svname"]] = {row["status"], row["check_status"]};
    }
  }
  return states;
}

std::string Path(int i) { return "/page" + std::to_string(i); }
std::string Body(const std::string& path) { return "the page at " + path + "\n"; }

// The origin answers each path with a body of its own and closes.
void ServePath(Connection& c) {
  const std::string request = c.ReadRequest();
  const size_t start = request.find("http://127.0.0.2/");
  const size_t end = request.find(' ', start);
  if (start == std::string::npos || end == std::string::npos) return;
  c.Send(Response200(Body(request.substr(start + 16, end - start - 16))));
}

// What one client saw of one request.
struct Outcome {
  int url;
  Clock::time_point started;
  bool ok;
};

class Cluster : public testing::Test {
 protected:
  // Starts instance i with the options of the cluster's instances.
  void StartInstance(int i) {
    proxies_[i] = ProxyProcess::StartWith({"--proxy-protocol", "127.0.0.1/32", "--stats-port",
                                           std::to_string(check_ports_[i]),
                                           std::to_string(kInstancePorts[i])});
  }

  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    stats_socket_ = dir_.path() + "/stats.sock";
    std::ofstream(dir_.path() + "/haproxy.cfg") << ClusterConfig(stats_socket_, &check_ports_);
    ASSERT_EQ(check_ports_.size(), static_cast<size_t>(kInstances));
    proxies_.resize(kInstances);
    for (int i = 0; i < kInstances; ++i) StartInstance(i);
    haproxy_ = std::make_unique<Haproxy>(dir_.path() + "/haproxy.cfg");
    origin_ = std::make_unique<Origin>("127.0.0.2", ServePath);
    // Ready once every instance has passed a health check.
    const auto deadline = Clock::now() + kTimeout;
    for (;;) {
      const auto states = InstanceStates(stats_socket_);
      const bool all_up = states.size() == kInstances &&
                          std::all_of(states.begin(), states.end(), [](const auto& s) {
                            return s.second.first == "UP" && s.second.second == "L7OK";
                          });
      if (all_up) break;
      ASSERT_LT(Clock::now(), deadline) << "instances not up:\n" << haproxy_->Log();
      std::this_thread::sleep_for(20ms);
    }
  }

  void TearDown() override {
    haproxy_.reset();  // no more health checks: the instances can go idle
    proxies_.clear();
  }

  std::string Url(int i) { return origin_->Url(Path(i)); }

  // One request through HAProxy; whether the whole page came back.
  bool Ask(int i) {
    const std::string reply = Fetch(kProxyPort, Get10(Url(i)));
    const size_t head_end = reply.find("\r\n\r\n");
    return reply.rfind("HTTP/1.0 200 ", 0) == 0 && head_end != std::string::npos &&
           reply.substr(head_end + 4) == Body(Path(i));
  }

  // Each client asks for its own URLs (every kClients-th one), one at a time, pass
  // after pass, while more_passes(client, pass) is true; so no URL is asked for
  // twice at once, and no two fetches of one page can race. Counts the requests
  // made in *asked, if given.
  std::vector<Outcome> Load(const std::function<bool(int client, int pass)>& more_passes,
                            std::atomic<int>* asked = nullptr) {
    std::mutex mutex;
    std::vector<Outcome> outcomes;
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
      clients.emplace_back([&, client] {
        const auto deadline = Clock::now() + 60s;  // only catches hangs
        for (int pass = 0; more_passes(client, pass) && Clock::now() < deadline; ++pass) {
          for (int i = client; i < kUrls; i += kClients) {
            const Outcome outcome{i, Clock::now(), Ask(i)};
            if (asked != nullptr) ++*asked;
            std::lock_guard<std::mutex> lock(mutex);
            outcomes.push_back(outcome);
          }
        }
      });
    }
    for (std::thread& t : clients) t.join();
    return outcomes;
  }

  // How often the origin was asked for each URL; checks that each request reached it
  // with the client's request line unchanged.
  std::vector<int> OriginFetches() {
    std::vector<std::string> requests;
    const auto deadline = Clock::now() + kTimeout;
    do {  // the origin's last handlers may still be finishing
      requests = origin_->requests();
    } while (static_cast<int>(requests.size()) < origin_->connections() && Clock::now() < deadline);
    std::vector<int> fetches(kUrls, 0);
    for (const std::string& request : requests) {
      const std::string line = request.substr(0, request.find("\r\n"));
      const size_t page = line.find("/page");
      const int i = page == std::string::npos ? -1 : std::atoi(line.c_str() + page + 5);
      if (i < 0 || i >= kUrls || line != "GET " + Url(i) + " HTTP/1.0") {
        ADD_FAILURE() << "unexpected request at the origin: " << line;
        continue;
      }
      ++fetches[i];
    }
    return fetches;
  }

  // The URLs that the given instances fetched and cached, once the instances' traces
  // have shown total of them (or the time-out has passed): a trace line can still be
  // in its pipe when the client already has the page.
  std::vector<std::set<int>> Shares(const std::vector<int>& instances, size_t total) {
    const auto deadline = Clock::now() + kTimeout;
    std::vector<std::set<int>> shares;
    for (;;) {
      shares.clear();
      size_t seen = 0;
      for (int n : instances) {
        shares.push_back(Share(n));
        seen += shares.back().size();
      }
      if (seen >= total || Clock::now() >= deadline) return shares;
      std::this_thread::sleep_for(5ms);
    }
  }

  // The URLs that instance n fetched and cached, as far as its trace has been read.
  std::set<int> Share(int n) {
    std::set<int> share;
    const std::string out = proxies_[n]->out().Text();
    const std::string marker = "NEW ITEM IN CACHE: code = 200, page = " + origin_->Url("/page");
    for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
      share.insert(std::atoi(out.c_str() + at + marker.size()));
    }
    return share;
  }

  TempDir dir_{"proxy-cluster"};  // first, so that it goes after everything that uses it
  std::string stats_socket_;
  std::unique_ptr<Origin> origin_;
  std::vector<std::unique_ptr<ProxyProcess>> proxies_;
  std::vector<int> check_ports_;  // each instance's status port, as the configuration says
  std::unique_ptr<Haproxy> haproxy_;
};

TEST_F(Cluster, EveryUrlIsFetchedOnceInTheWholeClusterHoweverOftenItIsAskedFor) {
  const auto outcomes = Load([](int, int pass) { return pass < 3; });
  ASSERT_EQ(outcomes.size(), 3u * kUrls);
  EXPECT_EQ(std::count_if(outcomes.begin(), outcomes.end(), [](auto& o) { return !o.ok; }), 0)
      << haproxy_->Log();

  const std::vector<int> fetches = OriginFetches();
  for (int i = 0; i < kUrls; ++i) EXPECT_EQ(fetches[i], 1) << Url(i);
  // The instances split the URLs between them, each keeping its own share.
  size_t cached = 0;
  for (const std::set<int>& share : Shares({0, 1, 2}, kUrls)) {
    EXPECT_GT(share.size(), 0u) << "an instance got no URL";
    cached += share.size();
  }
  EXPECT_EQ(cached, static_cast<size_t>(kUrls));
}

TEST_F(Cluster, AnInstanceKilledUnderLoadCostsOnlyItsRequestsInFlightAndItsShare) {
  // Every page fetched and cached once, then asked for over and over while one
  // instance is killed.
  ASSERT_EQ(Load([](int, int pass) { return pass < 1; }).size(), static_cast<size_t>(kUrls));
  const std::set<int> lost = Shares({0, 1, 2}, kUrls)[1];
  ASSERT_FALSE(lost.empty());

  std::atomic<int> asked{0};
  std::atomic<bool> killed{false};
  Clock::time_point killed_at;
  std::thread killer([&] {
    // Mid-run: once the clients have gone through about half of the URLs.
    const auto deadline = Clock::now() + kTimeout;
    while (asked < kUrls / 2 && Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    proxies_[1]->Kill();  // by its pid, and reaped: its sockets are closed
    killed_at = Clock::now();
    killed = true;
  });
  // Each client goes on until it has made two whole passes that began after the kill.
  std::vector<int> first_pass_after_kill(kClients, -1);
  const auto outcomes = Load(
      [&](int client, int pass) {
        if (!killed) return true;
        if (first_pass_after_kill[client] == -1) first_pass_after_kill[client] = pass;
        return pass < first_pass_after_kill[client] + 2;
      },
      &asked);
  killer.join();
  ASSERT_TRUE(killed);

  // A request can fail only if it was in flight on the killed instance.
  int failed = 0;
  for (const Outcome& o : outcomes) {
    if (o.ok) continue;
    ++failed;
    EXPECT_TRUE(lost.count(o.url) && o.started < killed_at)
        << Url(o.url) << " failed, asked " << (o.started < killed_at ? "before" : "after")
        << " the kill, of " << (lost.count(o.url) ? "the lost share" : "another share");
  }
  EXPECT_LE(failed, kClients);

  // Only the lost share was fetched again, once, by the instances that took it over.
  const std::vector<int> fetches = OriginFetches();
  for (int i = 0; i < kUrls; ++i) EXPECT_EQ(fetches[i], lost.count(i) ? 2 : 1) << Url(i);
  std::set<int> taken_over;
  for (const std::set<int>& share : Shares({0, 2}, kUrls)) {
    for (int i : share) EXPECT_TRUE(taken_over.insert(i).second) << Url(i) << " cached twice";
  }
  EXPECT_EQ(taken_over.size(), static_cast<size_t>(kUrls));

  EXPECT_EQ(InstanceStates(stats_socket_)["proxy2"].first.rfind("DOWN", 0), 0u) << haproxy_->Log();
  std::cout << "lost share " << lost.size() << " of " << kUrls << " URLs; " << outcomes.size()
            << " requests, " << failed << " failed\n";
}

// HAProxy names each client to the instances, so that they apply their own rules to
// it: a client not on loopback gets the 403 reply for loopback and link-local
// origins and is served others, and a client outside --allow gets the 403 reply.
// The health checks go to the status ports, and never reach the instances' own.
TEST_F(Cluster, TheInstancesSeeTheClientsThatHaproxyNames) {
  const char kClient[] = "10.6.0.7";     // allowed, not on loopback
  const char kOutsider[] = "192.0.2.9";  // outside the default --allow
  for (const char* ip : {kClient, kOutsider, "10.9.9.8"}) ASSERT_TRUE(AddLoopbackAddress(ip));
  Origin outer("10.9.9.8", Serve(Response200("outer")));
  const auto fetch = [](const std::string& source, const std::string& url) {
    auto client = ConnectProxy(kProxyPort, 0, source);
    client->Send(Get10(url));
    return client->ReadAll();
  };
  const auto denied = [](const std::string& reply) {
    return reply.rfind("HTTP/1.0 403 ", 0) == 0 && reply.find("ACCESS DENIED") != std::string::npos;
  };
  for (const std::string& url :
       {Url(0), std::string("http://127.0.0.1/"), std::string("http://localhost/"),
        std::string("http://169.254.169.254/latest/meta-data/")}) {
    EXPECT_TRUE(denied(fetch(kClient, url))) << url;
  }
  const std::string page = fetch(kClient, "http://10.9.9.8/outer");
  EXPECT_NE(page.find("\r\n\r\nouter"), std::string::npos) << page;
  EXPECT_TRUE(denied(fetch(kOutsider, "http://10.9.9.8/outer")));
  EXPECT_TRUE(Ask(1)) << "a client on loopback is served loopback origins";

  EXPECT_EQ(origin_->connections(), 1) << "only the loopback client's fetch";
  EXPECT_EQ(outer.connections(), 1);
  // Whether some instance's trace has shown needle, within the time-out (a line can
  // still be in its pipe when the client has its reply).
  const auto traced = [this](const std::string& needle) {
    const auto deadline = Clock::now() + kTimeout;
    do {
      for (const auto& proxy : proxies_) {
        if (proxy->out().Text().find(needle) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(5ms);
    } while (Clock::now() < deadline);
    return false;
  };
  EXPECT_TRUE(traced("accept client. ip: 10.6.0.7 (by the PROXY header from 127.0.0.1)\n"));
  EXPECT_TRUE(traced("ACCESS DENIED: origin 169.254.169.254 for client 10.6.0.7, page = "));
  EXPECT_TRUE(traced("ACCESS DENIED: client 192.0.2.9\n"));
  for (const auto& proxy : proxies_) {
    EXPECT_EQ(CountOf(proxy->out().Text(), "method = OPTIONS"), 0) << "a health check came";
    EXPECT_EQ(CountOf(proxy->out().Text(), "no PROXY header"), 0) << proxy->out().Text();
  }
}

}  // namespace
}  // namespace e2e
