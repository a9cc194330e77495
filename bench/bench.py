#!/usr/bin/env python3
"""Benchmarks of the proxy side by side with the origin it shields.

Runs inside a private network namespace (bench/run.sh makes it): nginx serves
files of 1 KiB, 64 KiB and 8 MiB on port 80 of 127.0.0.2; the proxy listens on
127.0.0.1. Every cell is measured several times, interleaved with its reference
(the origin served directly in the same run), and the median and the ratio to
the reference's median are reported. Writes a Markdown table to --out.

--baseline adds a second proxy build, measured in the same runs as the first, and
rows of the first against it. --server-cpus and --load-cpus confine the servers
(origin and proxy together) and the load generator to CPUs of their own.

hits11 measures 1 KiB hits for HTTP/1.1 clients (wrk) through the proxy with
--http11, against nginx as a caching proxy. listing (only when named) measures 1 KiB
hits while the status port lists 100,000 kept pages over and over. Two cells run only when named. scaling
confines each server in turn to 1, 2, 4 and
8 CPUs (nginx with as many workers), with wrk on the others, and measures 1 KiB
hits through the proxy against the origin served directly and against nginx as a
caching proxy (127.0.0.1:3129) on the same CPUs. burst measures 200 concurrent
connections of 1 KiB hits (the load generator times each from its connect, so a
connection dropped from a full listen queue shows), and counts the namespace's
listen-queue overflows and SYN retransmissions with nstat in each run.
"""
import argparse
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ORIGIN = "127.0.0.2"
PROXY_PORT = 3128
CACHE_PORT = 3129  # nginx as a caching proxy, for comparison
SLOW_ORIGIN = "127.0.0.3"  # the herd cell's origin, which is late with its status line

# wrk's request and its summary in the load generator's key=value form. One request
# per connection: "Connection: close", and the server closes after each response.
WRK_SCRIPT = """
local req
function init(args)
  req = wrk.format("GET", args[1], {["Host"] = args[2], ["Connection"] = "close"})
end
function request() return req end
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("requests=%d errors=%d seconds=%.3f rps=%.1f p50_us=%d p99_us=%d bytes=%d\\n",
    summary.requests, e.connect + e.read + e.write + e.status + e.timeout,
    summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99), summary.bytes))
end
"""

# Kernel counters of the namespace that show connections the listen queues dropped.
DROP_COUNTERS = ("TcpExtListenOverflows", "TcpExtListenDrops", "TcpExtTCPSynRetrans")


def wait_listening(host, port, seconds=2.0):
    """Whether something accepts connections on host:port within seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.01)
    return False


def sh(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def cpu_list(text):
    """'0-1,4' -> [0, 1, 4]"""
    cpus = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus += range(int(low), int(high or low) + 1)
    return cpus


def cpu_text(cpus):
    return ",".join(str(c) for c in cpus)


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.proxy_bin = os.path.abspath(args.proxy or os.path.join(self.build, "proxy/proxy"))
        self.baseline_bin = os.path.abspath(args.baseline) if args.baseline else None
        self.loadgen = os.path.join(self.build, "bench/loadgen")
        self.work = tempfile.mkdtemp(prefix="proxy-bench-")
        self.rows = []
        self.proxy = None
        # Where the servers (origin and proxy) and the load generator run; None: anywhere.
        self.server_cpus = cpu_list(args.server_cpus) if args.server_cpus else None
        self.load_cpus = cpu_list(args.load_cpus) if args.load_cpus else None

    def pinned(self, cmd, cpus):
        return (["taskset", "-c", cpu_text(cpus)] + cmd) if cpus else cmd

    def proxies(self):
        """The proxy under test, then the baseline build if one was given."""
        return [self.proxy_bin] + ([self.baseline_bin] if self.baseline_bin else [])

    # --- the origin -------------------------------------------------------
    def start_nginx(self, cpus=None):
        """Starts the origin, on the given CPUs (one worker each) or the servers' own."""
        cpus = cpus or self.server_cpus
        www = os.path.join(self.work, "www")
        if not os.path.exists(www):
            os.makedirs(os.path.join(www, "slow"))
            for name, size in (("1k", 1024), ("64k", 65536), ("8m", 8 << 20), ("slow/1m", 1 << 20)):
                with open(os.path.join(www, name), "wb") as f:
                    f.write(os.urandom(size))
        conf = os.path.join(self.work, "nginx.conf")
        temp = os.path.join(self.work, "tmp")
        os.makedirs(temp, exist_ok=True)
        user = "user root;" if os.geteuid() == 0 else ""
        workers = len(cpus) if cpus else "auto"
        with open(conf, "w") as f:
            f.write(f"""{user}
worker_processes {workers};
pid {self.work}/nginx.pid;
error_log {self.work}/error.log;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  client_body_temp_path {temp}/body; proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fcgi; uwsgi_temp_path {temp}/uwsgi; scgi_temp_path {temp}/scgi;
  server {{
    listen {ORIGIN}:80 backlog=4096;
    root {www};
    location /slow/ {{ limit_rate 2m; access_log {self.work}/slow.log; }}
  }}
}}
""")
        sh(*self.pinned(["nginx", "-c", conf, "-g", "daemon on;"], cpus))
        if not wait_listening(ORIGIN, 80):
            raise RuntimeError("the origin did not start")

    def stop_nginx(self, pid_name="nginx.pid"):
        pid_file = os.path.join(self.work, pid_name)
        if not os.path.exists(pid_file):
            return  # not running
        with open(pid_file) as f:
            pid = int(f.read())
        os.remove(pid_file)
        os.kill(pid, 15)
        for _ in range(500):  # until it has gone, so that the next one can listen
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.01)

    def start_cache(self, cpus=None):
        """nginx as a caching proxy on 127.0.0.1:CACHE_PORT, on the given CPUs (one
        worker each) or the servers' own; its cache is emptied first. It fetches from the
        host of the request's URL, as the proxy does, and holds back the requests for a
        URL whose fetch is under way until it is complete (its cache lock)."""
        cpus = cpus or self.server_cpus
        cache = os.path.join(self.work, "cache")
        shutil.rmtree(cache, ignore_errors=True)
        temp = os.path.join(self.work, "cache-tmp")
        os.makedirs(temp, exist_ok=True)
        conf = os.path.join(self.work, "cache-nginx.conf")
        user = "user root;" if os.geteuid() == 0 else ""
        workers = len(cpus) if cpus else "auto"
        with open(conf, "w") as f:
            f.write(f"""{user}
worker_processes {workers};
pid {self.work}/cache-nginx.pid;
error_log {self.work}/cache-error.log;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  client_body_temp_path {temp}/body; proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fcgi; uwsgi_temp_path {temp}/uwsgi; scgi_temp_path {temp}/scgi;
  proxy_cache_path {cache} levels=1:2 keys_zone=pages:10m inactive=1h use_temp_path=off;
  server {{
    listen 127.0.0.1:{CACHE_PORT} backlog=4096;
    location / {{
      proxy_pass http://$host$request_uri;
      proxy_cache pages;
      proxy_cache_valid 200 1h;
      proxy_cache_lock on;
    }}
  }}
}}
""")
        sh(*self.pinned(["nginx", "-c", conf, "-g", "daemon on;"], cpus))
        if not wait_listening("127.0.0.1", CACHE_PORT):
            raise RuntimeError("the caching nginx did not start")

    def stop_cache(self):
        self.stop_nginx("cache-nginx.pid")

    def slow_log_lines(self):
        path = os.path.join(self.work, "slow.log")
        if not os.path.exists(path):
            return 0
        with open(path) as f:
            return sum(1 for _ in f)

    # --- the proxy --------------------------------------------------------
    def start_proxy(self, binary=None, cpus=None):
        self.stop_proxy()
        self.proxy = self.start_proxy_on(binary or self.proxy_bin, PROXY_PORT, cpus=cpus)

    def start_proxy_on(self, binary, port, options=(), cpus=None):
        """A proxy of its own on port (with options before the port), on the given CPUs
        or the servers' own, for cells that run builds side by side; the caller ends
        it. The trace goes to /dev/null: the cost of writing it is the kernel's."""
        cmd = self.pinned([binary, *options, str(port)], cpus or self.server_cpus)
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_listening("127.0.0.1", port):
            proc.kill()
            proc.wait()
            raise RuntimeError("the proxy did not start")
        return proc

    def stop_proxy(self):
        if self.proxy is not None:
            self.proxy.kill()
            self.proxy.wait()
            self.proxy = None

    def proxy_kb(self, field):
        with open(f"/proc/{self.proxy.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return -1

    # --- load -------------------------------------------------------------
    def load(self, path, concurrency, direct=False, duration=None, requests=None,
             unique=False, pages=0, cpus=None, port=PROXY_PORT):
        cmd = self.pinned([self.loadgen], cpus or self.load_cpus) + ["--url", f"http://{ORIGIN}{path}", "--concurrency", str(concurrency)]
        if direct:
            cmd += ["--direct", "--host", ORIGIN, "--port", "80"]
        else:
            cmd += ["--host", "127.0.0.1", "--port", str(port)]
        cmd += ["--duration", str(duration)] if duration else ["--requests", str(requests)]
        if unique:
            cmd.append("--unique")
        if pages:
            cmd += ["--pages", str(pages)]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        figures = dict(kv.split("=") for kv in out.split())
        return {k: float(v) for k, v in figures.items()}

    @staticmethod
    def cpu_seconds(pids):
        """User and system CPU seconds used so far by the processes pids, all threads."""
        total = 0
        for pid in pids:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            total += int(fields[11]) + int(fields[12])  # utime, stime
        return total / os.sysconf("SC_CLK_TCK")

    def server_pids(self, port):
        """The processes of the server on port: the proxy, or an nginx and its workers."""
        if port == PROXY_PORT:
            return [self.proxy.pid]
        name = "nginx.pid" if port == 80 else "cache-nginx.pid"
        with open(os.path.join(self.work, name)) as f:
            master = int(f.read())
        pids = [master]
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == master:
                            pids.append(int(entry))
                except OSError:
                    pass
        return pids

    def wrk(self, path, concurrency, port, direct=False, cpus=None):
        """wrk with one request per connection, for --seconds, on the load's CPUs. The
        figures also give the CPU time a request took the server and the load generator
        (server_us, load_us)."""
        script = os.path.join(self.work, "wrk.lua")
        if not os.path.exists(script):
            with open(script, "w") as f:
                f.write(WRK_SCRIPT)
        cpus = cpus or self.load_cpus
        threads = min(concurrency, len(cpus) if cpus else os.cpu_count())
        host = ORIGIN if direct else "127.0.0.1"
        target = path if direct else f"http://{ORIGIN}{path}"
        cmd = self.pinned(["wrk", "-t", str(threads), "-c", str(concurrency), "-d",
                           f"{max(1, round(self.args.seconds))}s", "-s", script, f"http://{host}:{port}/", "--",
                           target, ORIGIN], cpus)
        pids = self.server_pids(port)
        server_before = self.cpu_seconds(pids)
        load_before = resource.getrusage(resource.RUSAGE_CHILDREN)
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        load_after = resource.getrusage(resource.RUSAGE_CHILDREN)
        server = self.cpu_seconds(pids) - server_before
        load = (load_after.ru_utime + load_after.ru_stime - load_before.ru_utime -
                load_before.ru_stime)
        line = [l for l in out.splitlines() if l.startswith("requests=")][-1]
        figures = {k: float(v) for k, v in (kv.split("=") for kv in line.split())}
        figures["server_us"] = server * 1e6 / max(1, figures["requests"])
        figures["load_us"] = load * 1e6 / max(1, figures["requests"])
        return figures

    def drop_counters(self):
        """The namespace's counters of DROP_COUNTERS, as they stand."""
        out = subprocess.run(["nstat", "-az", *DROP_COUNTERS], check=True, capture_output=True,
                             text=True).stdout
        figures = dict.fromkeys(DROP_COUNTERS, 0)
        for line in out.splitlines():
            fields = line.split()
            if len(fields) >= 2 and fields[0] in figures:
                figures[fields[0]] = int(fields[1])
        return figures

    def counted(self, run):
        """run() with the drop counters' growth during it added to its figures."""
        before = self.drop_counters()
        figures = run()
        after = self.drop_counters()
        for name in DROP_COUNTERS:
            figures[name] = after[name] - before[name]
        return figures

    def row(self, cell, measured, reference, unit, higher_is_better=True, target=None, note=""):
        m, r = statistics.median(measured), statistics.median(reference)
        ratio = m / r if r else float("nan")
        met = ""
        if target is not None:
            met = "yes" if (ratio >= target if higher_is_better else ratio <= target) else "NO"
        self.rows.append((cell, m, r, unit, ratio, target, met, note))
        print(f"{cell:45} {m:12.1f} {r:12.1f} {unit:8} x{ratio:6.2f} {met} {note}", flush=True)

    # --- cells ------------------------------------------------------------
    def hits_and_misses(self):
        reps, secs = self.args.reps, self.args.seconds
        for size in ("1k", "64k"):
            for c in (1, 50, 200):
                runs = {p: [] for p in self.proxies()}
                orig = []
                for _ in range(reps):
                    orig.append(self.load(f"/{size}", c, direct=True, duration=secs))
                    for binary in self.proxies():
                        self.start_proxy(binary)
                        self.load(f"/{size}", 1, requests=1)  # cache it
                        runs[binary].append(self.load(f"/{size}", c, duration=secs))
                target = 0.9 if (size, c) == ("1k", 50) else None
                self.report(f"{size} hits c={c}", runs, orig, target)
            for c in (1, 50, 200):
                runs = {p: [] for p in self.proxies()}
                orig = []
                for _ in range(reps):
                    orig.append(self.load(f"/{size}", c, direct=True, duration=secs, unique=True))
                    for binary in self.proxies():
                        self.start_proxy(binary)  # misses fill the cache: start afresh each time
                        runs[binary].append(self.load(f"/{size}", c, duration=secs, unique=True))
                target = 0.5 if (size, c) == ("1k", 50) else None
                self.report(f"{size} misses c={c}", runs, orig, target)

    def report(self, cell, runs, orig, target):
        prox = runs[self.proxy_bin]
        self.row(cell + " rps", [p["rps"] for p in prox], [o["rps"] for o in orig], "req/s",
                 target=target)
        self.row(cell + " p50", [p["p50_us"] for p in prox], [o["p50_us"] for o in orig], "us",
                 higher_is_better=False)
        self.row(cell + " p99", [p["p99_us"] for p in prox], [o["p99_us"] for o in orig], "us",
                 higher_is_better=False)
        self.against_baseline(cell + " rps", runs, lambda r: r["rps"], "req/s")

    def against_baseline(self, cell, runs, figure, unit, higher_is_better=True):
        """A row of this build against the baseline build, measured in the same runs."""
        if self.baseline_bin:
            self.row(cell + ", this build vs baseline", [figure(r) for r in runs[self.proxy_bin]],
                     [figure(r) for r in runs[self.baseline_bin]], unit,
                     higher_is_better=higher_is_better)

    def big_hits(self):
        runs = {p: [] for p in self.proxies()}
        orig = []
        for _ in range(self.args.reps):
            orig.append(self.load("/8m", 50, direct=True, requests=200))
            for binary in self.proxies():
                self.start_proxy(binary)
                self.load("/8m", 1, requests=1)
                runs[binary].append(self.load("/8m", 50, requests=200))
        mib = lambda r: r["bytes"] / r["seconds"] / (1 << 20)
        self.row("8m hits c=50 aggregate", [mib(p) for p in runs[self.proxy_bin]],
                 [mib(o) for o in orig], "MiB/s", target=0.8)
        self.against_baseline("8m hits c=50 aggregate", runs, mib, "MiB/s")

    def one_big_miss(self):
        runs = {p: [] for p in self.proxies()}
        orig = []
        for _ in range(self.args.reps):
            orig.append(self.load("/8m", 1, direct=True, requests=1, unique=True))
            for binary in self.proxies():
                self.start_proxy(binary)
                runs[binary].append(self.load("/8m", 1, requests=1, unique=True))
        ms = lambda r: r["seconds"] * 1000
        self.row("one 8m miss", [ms(p) for p in runs[self.proxy_bin]], [ms(o) for o in orig], "ms",
                 higher_is_better=False)
        self.against_baseline("one 8m miss", runs, ms, "ms", higher_is_better=False)

    def misses_against_cache(self):
        """Misses (every URL a new one) through the proxy and through nginx as a caching
        proxy on the same CPUs, each against the origin served directly in the same
        runs: 1 KiB and 64 KiB at c=50, and one cold 8 MiB miss."""
        reps, secs = self.args.reps, self.args.seconds
        rps = lambda r: r["rps"]
        ms = lambda r: r["seconds"] * 1000
        for size, concurrency in (("1k", 50), ("64k", 50), ("8m", 1)):
            runs = {p: [] for p in self.proxies()}
            orig, cache = [], []
            one = size == "8m"
            count = dict(requests=1) if one else dict(duration=secs)
            for _ in range(reps):
                orig.append(self.load(f"/{size}", concurrency, direct=True, unique=True, **count))
                self.start_cache()  # empty: a cache that fills its disk is not measured
                cache.append(self.load(f"/{size}", concurrency, unique=True, port=CACHE_PORT,
                                       **count))
                self.stop_cache()
                for binary in self.proxies():
                    self.start_proxy(binary)  # misses fill the cache: start afresh each time
                    runs[binary].append(self.load(f"/{size}", concurrency, unique=True, **count))
            figure, unit, better = (ms, "ms", False) if one else (rps, "req/s", True)
            cell = "one cold 8m miss" if one else f"{size} misses c={concurrency}"
            prox = runs[self.proxy_bin]
            self.row(cell, [figure(r) for r in prox], [figure(o) for o in orig], unit,
                     higher_is_better=better)
            self.row(cell + ", vs caching nginx", [figure(r) for r in prox],
                     [figure(c) for c in cache], unit, higher_is_better=better)
            self.row(cell + ", caching nginx vs origin", [figure(c) for c in cache],
                     [figure(o) for o in orig], unit, higher_is_better=better)
            self.against_baseline(cell, runs, figure, unit, higher_is_better=better)
        # Peak memory of one cold 8 MiB miss, above the idle proxy.
        for binary in self.proxies():
            self.start_proxy(binary)
            idle = self.proxy_kb("VmRSS")
            self.load("/8m", 1, requests=1, unique=True)
            above = (self.proxy_kb("VmHWM") - idle) / 1024
            build = "this build" if binary == self.proxy_bin else "baseline"
            self.rows.append((f"peak memory of one 8m miss above the idle proxy, {build}", above,
                              8.0, "MiB", above / 8.0, None, "", "against the page's size"))
            print(f"one 8m miss, {build}: {above:.1f} MiB above the idle proxy", flush=True)

    def cold_curl(self):
        """A cold 8 MiB miss timed by curl (its time_total), a fresh URL every time: 15
        in each run, each through the proxy (and the baseline), through nginx as a
        caching proxy and from the origin served directly, in an order that turns with
        every URL. Every server is
        started once a run (each build on a port of its own), so a miss finds a proxy
        that has served others, as a running one would. Also the proxy's CPU time
        (utime + stime, all threads) over each miss."""
        def curl(url, port=None):
            cmd = ["curl", "--http1.0", "-s", "--max-time", "60", "-o", "/dev/null", "-w",
                   "%{time_total} %{size_download}"]
            if port:
                cmd += ["-x", f"http://127.0.0.1:{port}"]
            out = subprocess.run(self.pinned(cmd + [url], self.load_cpus), check=True,
                                 capture_output=True, text=True).stdout.split()
            assert int(out[1]) == 8 << 20, f"curl got {out[1]} bytes of {url}"
            return float(out[0]) * 1000

        runs = {p: [] for p in self.proxies()}
        cpu = {p: [] for p in self.proxies()}
        orig, cache = [], []
        n = 0
        for _ in range(self.args.reps):
            self.start_cache()
            procs = {}
            try:
                for i, binary in enumerate(self.proxies()):
                    procs[binary] = self.start_proxy_on(binary, PROXY_PORT + 2 * i)
                for _ in range(15):
                    n += 1
                    url = f"http://{ORIGIN}/8m?cold={n}"
                    # The order turns with every URL, so that none always follows
                    # the caching nginx's writes to its cache files.
                    turns = [lambda: orig.append(curl(url)),
                             lambda: cache.append(curl(url, CACHE_PORT))]
                    for i, binary in enumerate(self.proxies()):
                        def through(i=i, binary=binary):
                            before = self.cpu_seconds([procs[binary].pid])
                            runs[binary].append(curl(url, PROXY_PORT + 2 * i))
                            cpu[binary].append(
                                (self.cpu_seconds([procs[binary].pid]) - before) * 1000)
                        turns.append(through)
                    for turn in turns[n % len(turns):] + turns[:n % len(turns)]:
                        turn()
            finally:
                for proc in procs.values():
                    proc.kill()
                    proc.wait()
                self.stop_cache()
        mine = runs[self.proxy_bin]
        cell = "one cold 8m miss, curl, 15 a run"
        # CPU time comes in clock ticks (10 ms): a mean over all the misses.
        per_miss = lambda binary: sum(cpu[binary]) / len(cpu[binary])
        self.row(cell, mine, orig, "ms", higher_is_better=False, target=1.5,
                 note=f"proxy CPU a miss {per_miss(self.proxy_bin):.1f} ms")
        self.row(cell + ", vs caching nginx", mine, cache, "ms", higher_is_better=False)
        self.row(cell + ", caching nginx vs origin", cache, orig, "ms", higher_is_better=False)
        if self.baseline_bin:
            self.row(cell + ", this build vs baseline", mine, runs[self.baseline_bin], "ms",
                     higher_is_better=False,
                     note=f"baseline CPU a miss {per_miss(self.baseline_bin):.1f} ms")

    def herd(self):
        """100 clients that send the same first request at once, to an origin that takes
        0.2 s to its status line and then sends 1 MiB: through the proxy and through
        nginx as a caching proxy; the time until the last client is done, and the
        origin connections each made."""
        body = os.urandom(1 << 20)
        head = f"HTTP/1.0 200 OK\r\nContent-Length: {len(body)}\r\n\r\n".encode()
        connections = []

        def answer(c):
            with c:
                got = b""
                while b"\r\n\r\n" not in got:
                    chunk = c.recv(4096)
                    if not chunk:
                        return
                    got += chunk
                time.sleep(0.2)
                c.sendall(head + body)

        def serve(listener):
            while True:
                try:
                    c, _ = listener.accept()
                except OSError:
                    return
                connections.append(1)
                threading.Thread(target=answer, args=(c,), daemon=True).start()

        def one(port, url, ends):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(f"GET {url} HTTP/1.0\r\nHost: {SLOW_ORIGIN}\r\n\r\n".encode())
            got = b""
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                got += chunk
            s.close()
            ends.append((time.monotonic(), got.endswith(body)))

        def herd_of(port, url):
            ends = []
            before = len(connections)
            threads = [threading.Thread(target=one, args=(port, url, ends)) for _ in range(100)]
            started = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert len(ends) == 100 and all(e[1] for e in ends), "a client missed the page"
            return (max(e[0] for e in ends) - started) * 1000, len(connections) - before

        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((SLOW_ORIGIN, 80))
        listener.listen(512)
        threading.Thread(target=serve, args=(listener,), daemon=True).start()
        runs = {p: [] for p in self.proxies()}
        conns = {p: [] for p in self.proxies()}
        peaks = {p: [] for p in self.proxies()}
        cache, cache_conns = [], []
        try:
            for rep in range(self.args.reps):
                url = f"http://{SLOW_ORIGIN}/herd{rep}"
                for binary in self.proxies():
                    self.start_proxy(binary)
                    took, made = herd_of(PROXY_PORT, url)
                    runs[binary].append(took)
                    conns[binary].append(made)
                    peaks[binary].append(self.proxy_kb("VmHWM") // 1024)
                self.start_cache()
                took, made = herd_of(CACHE_PORT, url)
                self.stop_cache()
                cache.append(took)
                cache_conns.append(made)
        finally:
            listener.close()
        cell = "herd of 100 first requests, status line 0.2 s late, 1 MiB: last done"
        self.row(cell + ", vs caching nginx", runs[self.proxy_bin], cache, "ms",
                 higher_is_better=False,
                 note=f"origin connections: proxy {conns[self.proxy_bin]}, nginx {cache_conns};"
                 f" proxy peak memory {peaks[self.proxy_bin]} MiB")
        if self.baseline_bin:
            self.row(cell + ", this build vs baseline", runs[self.proxy_bin],
                     runs[self.baseline_bin], "ms", higher_is_better=False,
                     note=f"baseline's origin connections {conns[self.baseline_bin]}, peak memory "
                     f"{peaks[self.baseline_bin]} MiB")

    def scaling(self):
        """1 KiB hits at c=50 through the proxy, through nginx as a caching proxy and from
        the origin served directly, each confined to 1, 2, 4 and 8 CPUs (nginx with as many
        workers); wrk runs on all the other CPUs."""
        everything = sorted(os.sched_getaffinity(0))
        for n in (1, 2, 4, 8):
            if len(everything) < n + 2:
                break
            servers, load = everything[:n], everything[n:]
            self.stop_nginx()
            self.start_nginx(servers)
            self.start_cache(servers)
            self.load("/1k", 1, requests=1, cpus=load, port=CACHE_PORT)  # cache it
            runs = {p: [] for p in self.proxies()}
            orig, cache = [], []
            for _ in range(self.args.reps):
                orig.append(self.wrk("/1k", 50, 80, direct=True, cpus=load))
                cache.append(self.wrk("/1k", 50, CACHE_PORT, cpus=load))
                for binary in self.proxies():
                    self.start_proxy(binary, servers)
                    self.load("/1k", 1, requests=1, cpus=load)
                    runs[binary].append(self.wrk("/1k", 50, PROXY_PORT, cpus=load))
            self.stop_cache()
            cell = f"1k hits c=50 on {n} CPU{'s' if n > 1 else ''}"
            rps = lambda r: r["rps"]

            def note(rs):
                """Errors, and the median CPU time of a request in the server and in wrk."""
                return (f"errors {[int(r['errors']) for r in rs]}; CPU us a request: server "
                        f"{statistics.median(r['server_us'] for r in rs):.1f}, wrk "
                        f"{statistics.median(r['load_us'] for r in rs):.1f}")

            mine = runs[self.proxy_bin]
            self.row(cell + " rps", [rps(r) for r in mine], [rps(o) for o in orig], "req/s",
                     target=1.0, note="proxy: " + note(mine) + "; origin: " + note(orig))
            self.row(cell + " rps, vs caching nginx", [rps(r) for r in mine],
                     [rps(c) for c in cache], "req/s", target=1.3, note="nginx: " + note(cache))
            self.row(cell + " rps, caching nginx vs origin", [rps(c) for c in cache],
                     [rps(o) for o in orig], "req/s")
            self.against_baseline(cell + " rps", runs, rps, "req/s")
        self.stop_nginx()
        self.start_nginx()

    def http11_hits(self):
        """1 KiB hits at c=50 for HTTP/1.1 clients (wrk's own requests, one a connection)
        through the proxy with --http11, against nginx as a caching proxy and the origin
        served directly, on the servers' CPUs. A baseline build without --http11 is run
        as it is: an HTTP/1.1 GET that hits is served whatever its version."""
        self.start_cache()
        self.load("/1k", 1, requests=1, port=CACHE_PORT)  # cache it
        runs = {p: [] for p in self.proxies()}
        orig, cache = [], []
        for _ in range(self.args.reps):
            orig.append(self.wrk("/1k", 50, 80, direct=True))
            cache.append(self.wrk("/1k", 50, CACHE_PORT))
            for binary in self.proxies():
                self.stop_proxy()
                options = ("--http11",) if binary == self.proxy_bin else ()
                self.proxy = self.start_proxy_on(binary, PROXY_PORT, options)
                self.load("/1k", 1, requests=1)  # cache it
                runs[binary].append(self.wrk("/1k", 50, PROXY_PORT))
        self.stop_cache()
        rps = lambda r: r["rps"]
        mine = runs[self.proxy_bin]
        errors = lambda rs: f"errors {[int(r['errors']) for r in rs]}"
        self.row("1k HTTP/1.1 hits c=50 rps", [rps(r) for r in mine], [rps(o) for o in orig],
                 "req/s", note="proxy: " + errors(mine) + "; origin: " + errors(orig))
        self.row("1k HTTP/1.1 hits c=50 rps, vs caching nginx", [rps(r) for r in mine],
                 [rps(c) for c in cache], "req/s", note="nginx: " + errors(cache))
        self.against_baseline("1k HTTP/1.1 hits c=50 rps", runs, rps, "req/s")

    def listing(self):
        """1 KiB hits at c=50 while the status port lists 100,000 kept pages over and
        over (GET /pages, one after another), against the same hits with no listing,
        in the same runs: what the copy under the cache lock costs the hits."""
        status = 9129
        self.stop_proxy()
        self.proxy = self.start_proxy_on(self.proxy_bin, PROXY_PORT, ("--stats-port", str(status)))
        self.load("/1k", 50, requests=100000, unique=True)  # 100,000 pages kept
        self.load("/1k", 1, requests=1)
        listings = [0]

        def list_over_and_over(stop):
            # The lister's own work runs on the load's CPUs, not the servers'.
            if self.load_cpus:
                os.sched_setaffinity(0, self.load_cpus)
            while not stop.is_set():
                with socket.create_connection(("127.0.0.1", status), timeout=10) as s:
                    s.sendall(b"GET /pages HTTP/1.0\r\n\r\n")
                    while s.recv(1 << 20):
                        pass
                listings[0] += 1

        quiet, listed = [], []
        for _ in range(self.args.reps):
            quiet.append(self.load("/1k", 50, duration=self.args.seconds))
            stop = threading.Event()
            lister = threading.Thread(target=list_over_and_over, args=(stop,))
            lister.start()
            listed.append(self.load("/1k", 50, duration=self.args.seconds))
            stop.set()
            lister.join()
        self.stop_proxy()
        self.row("1k hits c=50 rps, while 100,000 pages are listed", [r["rps"] for r in listed],
                 [r["rps"] for r in quiet], "req/s", note=f"{listings[0]} listings in all")
        self.row("1k hits c=50 p99, while 100,000 pages are listed", [r["p99_us"] for r in listed],
                 [r["p99_us"] for r in quiet], "us", higher_is_better=False)

    def burst(self):
        """200 concurrent connections of 1 KiB hits, each timed from its connect, with the
        listen-queue overflows and SYN retransmissions of each run."""
        runs = {p: [] for p in self.proxies()}
        orig = []
        for _ in range(self.args.reps):
            orig.append(self.counted(
                lambda: self.load("/1k", 200, direct=True, duration=self.args.seconds)))
            for binary in self.proxies():
                self.start_proxy(binary)
                self.load("/1k", 1, requests=1)
                runs[binary].append(self.counted(
                    lambda: self.load("/1k", 200, duration=self.args.seconds)))

        def drops(rs):
            return "; ".join(f"{name[6:]} {[r[name] for r in rs]}" for name in DROP_COUNTERS)

        mine = runs[self.proxy_bin]
        self.row("1k hits c=200 p99, connect to end", [r["p99_us"] for r in mine],
                 [o["p99_us"] for o in orig], "us", higher_is_better=False, target=2.0,
                 note="proxy: " + drops(mine) + "; origin: " + drops(orig))
        self.row("1k hits c=200 p50, connect to end", [r["p50_us"] for r in mine],
                 [o["p50_us"] for o in orig], "us", higher_is_better=False)
        self.row("1k hits c=200 rps", [r["rps"] for r in mine], [o["rps"] for o in orig],
                 "req/s")
        if self.baseline_bin:
            base = runs[self.baseline_bin]
            self.row("1k hits c=200 p99, connect to end, this build vs baseline",
                     [r["p99_us"] for r in mine], [r["p99_us"] for r in base], "us",
                     higher_is_better=False, note="baseline: " + drops(base))
            self.against_baseline("1k hits c=200", runs, lambda r: r["rps"], "req/s")

    def slow_shared(self):
        """100 clients of one slow 1 MiB response, 99 of them arriving after its status line."""
        def fetch(host, port, target, started, first_bytes, ends):
            s = socket.create_connection((host, port))
            started.append(time.monotonic())
            s.sendall(f"GET {target} HTTP/1.0\r\nHost: {ORIGIN}\r\n\r\n".encode())
            got = 0
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                if got == 0 and first_bytes is not None:
                    first_bytes.set()
                got += len(chunk)
            s.close()
            ends.append((time.monotonic(), got))

        own = []
        for _ in range(self.args.reps):
            ends = []
            fetch(ORIGIN, 80, "/slow/1m", [], None, ends)
            own.append(ends[0][0])
        origin_times, shared_times, connections = [], [], []
        for rep in range(self.args.reps):
            # The origin's own sending time for one client, directly.
            starts, ends = [], []
            t0 = time.monotonic()
            fetch(ORIGIN, 80, "/slow/1m", starts, None, ends)
            origin_times.append(ends[0][0] - t0)
            self.start_proxy()
            before = self.slow_log_lines()
            url = f"http://{ORIGIN}/slow/1m"
            starts, ends, first = [], [], threading.Event()
            t0 = time.monotonic()
            threads = [threading.Thread(target=fetch, args=("127.0.0.1", PROXY_PORT, url, starts, first, ends))]
            threads[0].start()
            first.wait(10)
            for _ in range(99):
                threads.append(threading.Thread(target=fetch, args=("127.0.0.1", PROXY_PORT, url, starts, None, ends)))
                threads[-1].start()
            for t in threads:
                t.join()
            shared_times.append(max(e[0] for e in ends) - t0)
            assert all(e[1] == ends[0][1] for e in ends), "clients got different sizes"
            time.sleep(0.2)
            connections.append(self.slow_log_lines() - before)
        self.row("100 clients of one slow 1 MiB response", [t * 1000 for t in shared_times],
                 [t * 1000 for t in origin_times], "ms", higher_is_better=False, target=1.1,
                 note=f"origin connections: {connections}")

    def hit_rate_by_pages(self):
        rates = {}
        for pages in (10, 10000):
            self.start_proxy()
            self.load("/1k", 8, requests=pages, pages=pages)  # misses cache every page
            rates[pages] = [self.load("/1k", 50, duration=self.args.seconds, pages=pages)["rps"]
                            for _ in range(self.args.reps)]
        self.row("1k hits c=50 over 10,000 pages vs 10", rates[10000], rates[10], "req/s",
                 target=0.8)

    def policy(self):
        """The eviction policy end to end: the simulator's zipf trace (alpha 0.8, 10,000
        URLs of log-normal sizes) replayed by one client, request after request, through
        the proxy with --cache-size 1 % and 10 % of the URLs' bytes; the object miss
        ratio after the warm-up, from the access log's MISS and HIT, against what the
        simulator gives for that very trace (the proxy also charges each page its
        header block and URL, so a little less fits)."""
        warmup, requests = 10000, 20000
        trace = os.path.join(self.work, "policy.trace")
        out = subprocess.run([os.path.join(self.build, "bench/eviction_sim"), "--write-trace",
                              trace, "--alpha", "0.8", "--warmup", str(warmup), "--requests",
                              str(requests)], check=True, capture_output=True, text=True).stdout
        predicted = {}
        for line in out.splitlines():
            if line.startswith("cache "):
                words = line.split()
                predicted[int(words[1])] = (int(words[3]), dict(
                    (words[i], float(words[i + 1])) for i in range(5, len(words), 3)))
        with open(trace + ".sizes") as f:
            sizes = [int(line) for line in f]
        with open(trace) as f:
            keys = [int(line.split()[0]) for line in f]
        www = os.path.join(self.work, "www", "policy")
        os.makedirs(www, exist_ok=True)
        for key in set(keys):
            with open(os.path.join(www, str(key)), "wb") as f:
                f.write(os.urandom(sizes[key]))
        for percent, (capacity, ratios) in sorted(predicted.items()):
            log = os.path.join(self.work, f"policy-{percent}.log")
            proc = self.start_proxy_on(self.proxy_bin, PROXY_PORT,
                                       ["--cache-size", str(capacity), "--access-log", log])
            try:
                for key in keys:
                    with socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=30) as c:
                        c.sendall(f"GET http://{ORIGIN}/policy/{key} HTTP/1.0\r\n\r\n".encode())
                        got = 0
                        while True:
                            chunk = c.recv(1 << 20)
                            if not chunk:
                                break
                            got += len(chunk)
                        assert got > sizes[key], f"/policy/{key}: {got} bytes"
            finally:
                proc.kill()
                proc.wait()
            # One line a request, the connection (the probe above) excepted.
            with open(log) as f:
                parts = [line.split()[10] for line in f if "/policy/" in line]
            counted = parts[warmup:]
            assert len(counted) == requests, f"{len(parts)} lines in {log}"
            misses = sum(1 for part in counted if part == "MISS")
            assert misses + sum(1 for part in counted if part == "HIT") == requests
            self.rows.append((f"object miss ratio, zipf 0.8, cache {percent} %", misses / requests,
                              ratios["S3-FIFO"], "ratio", misses / requests / ratios["S3-FIFO"], None, "",
                              f"simulated on the same trace: LRU {ratios['LRU']:.4f}, "
                              f"SIEVE {ratios['SIEVE']:.4f}, S3-FIFO {ratios['S3-FIFO']:.4f}"))
            print(f"cache {percent} %: proxy {misses / requests:.4f}, simulated {ratios}", flush=True)

    def memory(self):
        self.start_proxy()
        baseline = self.proxy_kb("VmRSS")
        cached = 0
        cached += self.load("/1k", 8, requests=10000, pages=10000)["bytes"]
        for i in range(8):
            cached += self.load(f"/8m?m={i}", 1, requests=1)["bytes"]
        cached += self.load("/64k", 8, requests=500, pages=500)["bytes"]
        peak = self.proxy_kb("VmHWM")
        limit = 1.2 * cached / 1024 + 16 * 1024
        self.rows.append(("peak memory (kB) vs 1.2 x cached + 16 MiB", peak, limit, "kB",
                          peak / limit, 1.0, "yes" if peak <= limit else "NO",
                          f"cached {cached / (1 << 20):.1f} MiB; RSS at start {baseline} kB"))
        print(f"peak memory {peak} kB, cached {cached / 1024:.0f} kB, limit {limit:.0f} kB", flush=True)

    def write(self):
        cores = os.cpu_count()
        placed = ""
        if self.server_cpus:
            placed = f" Servers on CPUs {self.args.server_cpus}, load on {self.args.load_cpus or 'any'}."
        lines = [f"Machine: {cores} cores; {self.args.reps} runs a cell, {self.args.seconds} s each,"
                 f" interleaved with the reference; medians.{placed}", "",
                 "| cell | proxy | reference | unit | ratio | target | met | note |",
                 "|---|---:|---:|---|---:|---:|---|---|"]
        for cell, m, r, unit, ratio, target, met, note in self.rows:
            t = "" if target is None else f"{target}"
            digits = 4 if unit == "ratio" else 1
            lines.append(f"| {cell} | {m:.{digits}f} | {r:.{digits}f} | {unit} | {ratio:.2f} | {t} | "
                         f"{met} | {note} |")
        text = "\n".join(lines) + "\n"
        os.makedirs(os.path.dirname(os.path.abspath(self.args.out)), exist_ok=True)
        with open(self.args.out, "w") as f:
            f.write(text)
        print("\n" + text)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--proxy", help="proxy binary (default: the build's)")
    parser.add_argument("--out", default="bench/out/results.md")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--baseline", help="a second proxy binary, measured in the same runs")
    parser.add_argument("--server-cpus", help="CPUs of the origin and the proxy, e.g. 0-1")
    parser.add_argument("--load-cpus", help="CPUs of the load generator, e.g. 2-6")
    parser.add_argument("--only",
                        help="comma-separated cells: hits,hits11,listing,big,miss8m,slow,pages,memory,"
                        "misses,herd,coldcurl,policy; scaling, burst and policy run only when named")
    args = parser.parse_args()
    if os.environ.get("PROXY_BENCH_NETNS") != "1":
        sys.exit("run through bench/run.sh, which makes a private network namespace")
    sh("ip", "link", "set", "lo", "up")
    bench = Bench(args)
    cells = {"hits": bench.hits_and_misses, "hits11": bench.http11_hits, "listing": bench.listing, "big": bench.big_hits, "miss8m": bench.one_big_miss,
             "slow": bench.slow_shared, "pages": bench.hit_rate_by_pages, "memory": bench.memory,
             "misses": bench.misses_against_cache, "herd": bench.herd, "coldcurl": bench.cold_curl,
             "scaling": bench.scaling, "burst": bench.burst, "policy": bench.policy}
    chosen = (args.only.split(",") if args.only
              else [c for c in cells if c not in ("scaling", "burst", "policy", "listing")])
    bench.start_nginx()
    try:
        for name in chosen:
            cells[name]()
    finally:
        bench.stop_proxy()
        bench.stop_nginx()
        bench.stop_cache()  # if a cell left it running
        shutil.rmtree(bench.work, ignore_errors=True)
    bench.write()


if __name__ == "__main__":
    main()
