#!/usr/bin/env python3
"""Measures a cluster of proxies behind HAProxy, configured by deploy/haproxy.cfg.

Runs inside a private network namespace (bench/run.sh cluster makes it): nginx serves
a 1 KiB file for every path on port 80 of 127.0.0.2 and logs each request it gets;
three proxies listen on ports 3129-3131 of 127.0.0.1 and HAProxy on 3128. The
configuration is the shipped one with a global section of its own (a stats socket
here, HAProxy's threads) and these addresses, as in the end-to-end test.

  dedup       N URLs asked for three times each: origin fetches with the shipped URL
              hashing, and with round robin in its place.
  failover    the URLs asked for over and over while one proxy is killed and then
              started again: failed requests, the time until HAProxy marks it down
              and up again, and the pages fetched again.
  throughput  1 KiB hits and misses at --concurrency: one proxy served directly,
              one proxy behind HAProxy, and three behind HAProxy; each proxy on a
              CPU of its own, HAProxy, nginx and the load generator on CPUs of
              their own; interleaved, medians of --reps runs.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from bench import cpu_list

ORIGIN = "127.0.0.2"
FRONT = 3128
PORTS = (3129, 3130, 3131)
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def pinned(cmd, cpus):
    return (["taskset", "-c", ",".join(map(str, cpus))] + cmd) if cpus else cmd


def status_port(port):
    """The status port of the instance on port, for HAProxy's health checks."""
    return port + 6000


def speaks_operations(proxy_bin):
    """Whether the proxy takes --proxy-protocol and --stats-port (a baseline may be
    older)."""
    return subprocess.run([proxy_bin, "--proxy-protocol", "127.0.0.1/32", "--stats-port",
                           "1", "--help"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def cluster_config(stats_socket, threads, ports, balance=None, operations=True):
    """deploy/haproxy.cfg with a global section of its own and these addresses;
    without operations, HAProxy sends no PROXY header and checks the instances' own
    ports, which answer its OPTIONS request with 405."""
    out, in_global, servers = [], False, 0
    for line in open(os.path.join(SOURCE, "deploy/haproxy.cfg")):
        line = line.rstrip("\n")
        words = line.split()
        section = line and line[0] not in " #"
        if section:
            in_global = words[0] == "global"
            if in_global:
                out += ["global", f"    stats socket {stats_socket} mode 600 level admin",
                        f"    nbthread {threads}", "    maxconn 4000"]
        if in_global:
            continue
        if words[:1] == ["bind"]:
            out.append(f"    bind 127.0.0.1:{FRONT}")
        elif words[:1] == ["server"]:
            if servers < len(ports):
                rest = words[3:]
                if "port" in rest:
                    at = rest.index("port")
                    del rest[at:at + 2]
                if operations:
                    rest = ["port", str(status_port(ports[servers]))] + rest
                out.append(" ".join([f"    server {words[1]} 127.0.0.1:{ports[servers]}"]
                                    + rest))
            servers += 1
        elif not operations and words[:2] == ["http-check", "send"]:
            continue
        elif not operations and words[:2] == ["http-check", "expect"]:
            out.append("    http-check expect status 405")
        elif balance and words[:1] == ["balance"]:
            out.append(f"    balance {balance}")
        elif balance and words[:1] == ["hash-type"]:
            continue
        elif not operations and words[:1] == ["default-server"]:
            out.append(" ".join(w for w in line.split(" ")
                                if w not in ("send-proxy-v2", "check-send-proxy")))
        else:
            out.append(line)
    return "\n".join(out) + "\n"


class Bench:
    def __init__(self, args):
        self.args = args
        self.proxy_bin = os.path.abspath(args.proxy or os.path.join(args.build, "proxy/proxy"))
        self.operations = speaks_operations(self.proxy_bin)
        self.loadgen = os.path.abspath(os.path.join(args.build, "bench/loadgen"))
        self.work = tempfile.mkdtemp(prefix="proxy-cluster-")
        self.stats = os.path.join(self.work, "stats.sock")
        self.instances = {}  # port -> Popen
        self.haproxy = None
        self.nginx_pid = None
        self.instance_cpus = cpu_list(args.instance_cpus)
        self.haproxy_cpus = cpu_list(args.haproxy_cpus)
        self.origin_cpus = cpu_list(args.origin_cpus)
        self.load_cpus = cpu_list(args.load_cpus)
        self.lines = []

    def say(self, text):
        print(text, flush=True)
        self.lines.append(text)

    # --- the origin -------------------------------------------------------
    def start_nginx(self):
        www = os.path.join(self.work, "www")
        os.makedirs(www, exist_ok=True)
        with open(os.path.join(www, "1k"), "wb") as f:
            f.write(os.urandom(1024))
        temp = os.path.join(self.work, "tmp")
        os.makedirs(temp, exist_ok=True)
        conf = os.path.join(self.work, "nginx.conf")
        user = "user root;" if os.geteuid() == 0 else ""
        with open(conf, "w") as f:
            f.write(f"""{user}
worker_processes {len(self.origin_cpus)};
pid {self.work}/nginx.pid;
error_log {self.work}/error.log;
events {{ worker_connections 8192; }}
http {{
  log_format uri '$request_uri';
  access_log {self.work}/access.log uri buffer=64k flush=100ms;
  client_body_temp_path {temp}/body; proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fcgi; uwsgi_temp_path {temp}/uwsgi; scgi_temp_path {temp}/scgi;
  server {{
    listen {ORIGIN}:80 backlog=4096;
    root {www};
    location / {{ try_files /1k =404; }}
  }}
}}
""")
        subprocess.run(pinned(["nginx", "-c", conf, "-g", "daemon on;"], self.origin_cpus),
                       check=True)
        time.sleep(0.3)
        with open(os.path.join(self.work, "nginx.pid")) as f:
            self.nginx_pid = int(f.read())

    def stop_nginx(self):
        if self.nginx_pid:
            os.kill(self.nginx_pid, signal.SIGTERM)
            self.nginx_pid = None

    def origin_fetches(self):
        """The origin's access log so far (nginx flushes it within 100 ms)."""
        time.sleep(0.3)
        path = os.path.join(self.work, "access.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.strip() for line in f]

    def clear_origin_log(self):
        time.sleep(0.3)  # what nginx still buffers belongs to the log being cleared
        open(os.path.join(self.work, "access.log"), "w").close()
        os.kill(self.nginx_pid, signal.SIGUSR1)  # reopen it
        time.sleep(0.2)

    # --- proxies and HAProxy ----------------------------------------------
    def start_instance(self, port, cpu, trace=False):
        out = open(os.path.join(self.work, f"trace-{port}"), "w") if trace else subprocess.DEVNULL
        # HAProxy's connections begin with a PROXY header, which only a proxy that
        # trusts HAProxy's address reads; its health checks go to the status port.
        extra = (["--proxy-protocol", "127.0.0.1/32", "--stats-port", str(status_port(port))]
                 if self.operations else [])
        self.instances[port] = subprocess.Popen(
            pinned([self.proxy_bin] + extra + [str(port)], [cpu]), stdout=out,
            stderr=subprocess.DEVNULL)
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.01)
        raise RuntimeError(f"the proxy on {port} did not start")

    def kill_instance(self, port):
        self.instances[port].kill()  # by its pid
        self.instances[port].wait()
        del self.instances[port]

    def trace(self, port):
        with open(os.path.join(self.work, f"trace-{port}")) as f:
            return f.read()

    def start_haproxy(self, ports, balance=None):
        conf = os.path.join(self.work, "haproxy.cfg")
        with open(conf, "w") as f:
            f.write(cluster_config(self.stats, len(self.haproxy_cpus), ports, balance,
                                   self.operations))
        log = open(os.path.join(self.work, "haproxy.log"), "w")
        self.haproxy = subprocess.Popen(pinned(["haproxy", "-db", "-f", conf], self.haproxy_cpus),
                                        stdout=log, stderr=log)
        deadline = time.time() + 20
        while not all(s == ("UP", "L7OK") for s in self.states(len(ports)).values()):
            if time.time() > deadline or self.haproxy.poll() is not None:
                with open(os.path.join(self.work, "haproxy.log")) as f:
                    raise RuntimeError(f"instances not up: {self.states(len(ports))}\n{f.read()}")
            time.sleep(0.02)

    def states(self, expected=3):
        """Each instance's status and last check, from HAProxy's statistics."""
        try:
            s = socket.socket(socket.AF_UNIX)
            s.connect(self.stats)
            s.sendall(b"show stat\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
            s.close()
        except OSError:
            return {f"proxy{i + 1}": ("?", "?") for i in range(expected)}
        lines = data.decode().splitlines()
        columns = lines[0].lstrip("# ").split(",")
        states = {}
        for line in lines[1:]:
            row = dict(zip(columns, line.split(",")))
            if row.get("pxname") == "proxies" and row.get("svname", "").startswith("proxy"):
                states[row["svname"]] = (row["status"], row["check_status"])
        return states or {f"proxy{i + 1}": ("?", "?") for i in range(expected)}

    def cpu_seconds(self):
        """CPU seconds used so far by the proxies, and by HAProxy."""
        def used(process):
            with open(f"/proc/{process.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        return (sum(used(p) for p in self.instances.values()),
                used(self.haproxy) if self.haproxy else 0.0)

    def stop_all(self):
        if self.haproxy:
            self.haproxy.kill()
            self.haproxy.wait()
            self.haproxy = None
        for port in list(self.instances):
            self.kill_instance(port)

    # --- clients ----------------------------------------------------------
    @staticmethod
    def ask(url, port=FRONT):
        """One request; whether a whole 1 KiB page came back."""
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(f"GET {url} HTTP/1.0\r\nUser-Agent: cluster-bench\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
            s.close()
        except OSError:
            return False
        head, _, body = data.partition(b"\r\n\r\n")
        return re.match(rb"HTTP/1\.[01] 200 ", head) is not None and len(body) == 1024

    def urls(self, n):
        return [f"http://{ORIGIN}/1k?p={i}" for i in range(n)]

    def load(self, port, concurrency, seconds=None, requests=None, pages=0, unique=False):
        cmd = pinned([self.loadgen], self.load_cpus) + [
            "--url", f"http://{ORIGIN}/1k", "--host", "127.0.0.1", "--port", str(port),
            "--concurrency", str(concurrency)]
        cmd += ["--duration", str(seconds)] if seconds else ["--requests", str(requests)]
        if pages:
            cmd += ["--pages", str(pages)]
        if unique:
            cmd.append("--unique")
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        return {k: float(v) for k, v in (kv.split("=") for kv in out.split())}

    # --- cells ------------------------------------------------------------
    def dedup(self):
        n = self.args.urls
        for balance in (None, "roundrobin"):
            for port, cpu in zip(PORTS, self.instance_cpus):
                self.start_instance(port, cpu, trace=True)
            self.start_haproxy(PORTS, balance)
            self.clear_origin_log()
            failed = 0
            with ThreadPoolExecutor(32) as pool:
                for _ in range(3):  # a round asks for each URL once; rounds one after another
                    failed += sum(not ok for ok in pool.map(self.ask, self.urls(n)))
            fetches = len(self.origin_fetches())
            shares = [self.trace(p).count("NEW ITEM IN CACHE") for p in PORTS]
            name = "URL hashing (shipped)" if balance is None else balance
            self.say(f"| {name} | {3 * n:,} | {failed} | {fetches:,} | "
                     + " / ".join(f"{s:,}" for s in shares) + " |")
            self.stop_all()

    def failover(self):
        n = self.args.urls
        for port, cpu in zip(PORTS, self.instance_cpus):
            self.start_instance(port, cpu, trace=True)
        self.start_haproxy(PORTS)
        with ThreadPoolExecutor(32) as pool:
            assert all(pool.map(self.ask, self.urls(n)))
        lost = set(re.findall(r"NEW ITEM IN CACHE: code = 200, page = (\S+)",
                              self.trace(PORTS[1])))
        self.clear_origin_log()

        stop = threading.Event()
        outcomes = []  # (started, ok)
        lock = threading.Lock()

        def client(k):
            urls = self.urls(n)[k::16]
            while not stop.is_set():
                for url in urls:
                    started = time.monotonic()
                    ok = self.ask(url)
                    with lock:
                        outcomes.append((started, ok))

        threads = [threading.Thread(target=client, args=(k,)) for k in range(16)]
        for t in threads:
            t.start()
        time.sleep(2)
        killed = time.monotonic()
        self.kill_instance(PORTS[1])
        while self.states()["proxy2"][0].startswith("UP"):
            time.sleep(0.005)
        marked_down = time.monotonic() - killed
        time.sleep(2)
        fetched_again = self.origin_fetches()
        self.clear_origin_log()
        restarted = time.monotonic()
        self.start_instance(PORTS[1], self.instance_cpus[1], trace=True)
        while self.states()["proxy2"][0] != "UP":
            time.sleep(0.01)
        up_again = time.monotonic() - restarted
        time.sleep(2)
        stop.set()
        for t in threads:
            t.join()
        after_restart = self.origin_fetches()
        failed = [s - killed for s, ok in outcomes if not ok]
        self.say(f"- {len(outcomes):,} requests by 16 clients over {n:,} cached URLs; "
                 f"{len(failed)} failed"
                 + (f" (asked {min(failed) * 1000:.1f} to {max(failed) * 1000:.1f} ms after the kill)"
                    if failed else ""))
        self.say(f"- the killed proxy held {len(lost):,} of the URLs; HAProxy marked it down "
                 f"{marked_down * 1000:.0f} ms after the kill")
        self.say(f"- fetched again in the 2 s after the kill: {len(fetched_again):,} URLs, "
                 f"{len(set(fetched_again))} distinct, of which "
                 f"{sum(1 for u in set(fetched_again) if f'http://{ORIGIN}{u}' in lost)} "
                 f"of the lost share")
        self.say(f"- started again, it was marked up after {up_again:.2f} s; in the 2 s after "
                 f"its restart {len(after_restart):,} URLs were fetched again, "
                 f"{sum(1 for u in set(after_restart) if f'http://{ORIGIN}{u}' in lost)} of "
                 f"them of its share (it came back empty)")
        self.stop_all()

    def throughput(self):
        reps, secs, c = self.args.reps, self.args.seconds, self.args.concurrency
        pages = self.args.urls
        setups = {
            "one proxy, direct": None,
            "one proxy behind HAProxy": PORTS[:1],
            "three proxies behind HAProxy": PORTS,
        }
        for cell, kind in (("1 KiB hits", "hits"), ("1 KiB misses", "misses")):
            runs = {name: [] for name in setups}
            for _ in range(reps):
                for name, ports in setups.items():
                    for port, cpu in zip(ports or PORTS[:1], self.instance_cpus):
                        self.start_instance(port, cpu)
                    front = PORTS[0]
                    if ports:
                        self.start_haproxy(ports)
                        front = FRONT
                    if kind == "hits":
                        self.load(front, 1, requests=pages, pages=pages)  # each page cached
                    before = self.cpu_seconds()
                    if kind == "hits":
                        r = self.load(front, c, seconds=secs, pages=pages)
                    else:
                        r = self.load(front, c, seconds=secs, unique=True)
                    after = self.cpu_seconds()
                    r["proxy_cpu"] = (after[0] - before[0]) / r["seconds"]
                    r["haproxy_cpu"] = (after[1] - before[1]) / r["seconds"]
                    runs[name].append(r)
                    self.stop_all()
            base = statistics.median(r["rps"] for r in runs["one proxy, direct"])
            for name, rs in runs.items():
                rps = statistics.median(r["rps"] for r in rs)
                p99 = statistics.median(r["p99_us"] for r in rs) / 1000
                errors = sum(r["errors"] for r in rs)
                proxy_cpu = statistics.median(r["proxy_cpu"] for r in rs)
                haproxy_cpu = statistics.median(r["haproxy_cpu"] for r in rs)
                self.say(f"| {cell}, c={c} | {name} | {rps:,.0f} | x{rps / base:.2f} | "
                         f"{p99:.1f} | {errors:.0f} | {proxy_cpu:.2f} | "
                         + (f"{haproxy_cpu:.2f} |" if setups[name] else "- |"))

    def run(self):
        self.start_nginx()
        try:
            only = self.args.only.split(",")
            if "dedup" in only:
                self.say("\n| balance | requests | failed | origin fetches | shares |")
                self.say("|---|---:|---:|---:|---|")
                self.dedup()
            if "failover" in only:
                self.say("")
                self.failover()
            if "throughput" in only:
                self.say(f"\nproxies on CPUs {self.args.instance_cpus}, HAProxy on "
                         f"{self.args.haproxy_cpus}, nginx on {self.args.origin_cpus}, load on "
                         f"{self.args.load_cpus}; medians of {self.args.reps} runs of "
                         f"{self.args.seconds} s\n")
                self.say("| cell | setup | req/s | vs one proxy | p99 ms | errors "
                         "| CPUs busy: proxies | HAProxy |")
                self.say("|---|---|---:|---:|---:|---:|---:|---:|")
                self.throughput()
        finally:
            self.stop_all()
            self.stop_nginx()
            shutil.rmtree(self.work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--proxy", help="proxy binary (default: the build's)")
    parser.add_argument("--only", default="dedup,failover,throughput")
    parser.add_argument("--urls", type=int, default=1000)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--concurrency", type=int, default=50)
    parser.add_argument("--instance-cpus", default="2,3,4", help="one CPU for each proxy")
    parser.add_argument("--haproxy-cpus", default="5,6")
    parser.add_argument("--origin-cpus", default="7,8")
    parser.add_argument("--load-cpus", default="9-14")
    args = parser.parse_args()
    if not os.environ.get("PROXY_BENCH_NETNS"):
        sys.exit("run it through bench/run.sh cluster, which makes a private network namespace")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    Bench(args).run()


if __name__ == "__main__":
    main()
