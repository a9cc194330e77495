#!/usr/bin/env python3
"""Benchmarks of the proxy side by side with the origin it shields.

Runs inside a private network namespace (bench/run.sh makes it): nginx serves
files of 1 KiB, 64 KiB and 8 MiB on port 80 of 127.0.0.2; the proxy listens on
127.0.0.1. Every cell is measured several times, interleaved with its reference
(the origin served directly in the same run), and the median and the ratio to
the reference's median are reported. Writes a Markdown table to --out.
"""
import argparse
import os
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


def sh(*args, **kw):
    return subprocess.run(args, check=True, **kw)


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.proxy_bin = os.path.abspath(args.proxy or os.path.join(self.build, "proxy/proxy"))
        self.loadgen = os.path.join(self.build, "bench/loadgen")
        self.work = tempfile.mkdtemp(prefix="proxy-bench-")
        self.rows = []
        self.proxy = None

    # --- the origin -------------------------------------------------------
    def start_nginx(self):
        www = os.path.join(self.work, "www")
        os.makedirs(os.path.join(www, "slow"))
        for name, size in (("1k", 1024), ("64k", 65536), ("8m", 8 << 20), ("slow/1m", 1 << 20)):
            with open(os.path.join(www, name), "wb") as f:
                f.write(os.urandom(size))
        conf = os.path.join(self.work, "nginx.conf")
        temp = os.path.join(self.work, "tmp")
        os.makedirs(temp)
        user = "user root;" if os.geteuid() == 0 else ""
        with open(conf, "w") as f:
            f.write(f"""{user}
worker_processes auto;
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
        sh("nginx", "-c", conf, "-g", "daemon on;")
        time.sleep(0.3)

    def stop_nginx(self):
        with open(os.path.join(self.work, "nginx.pid")) as f:
            os.kill(int(f.read()), 15)

    def slow_log_lines(self):
        path = os.path.join(self.work, "slow.log")
        if not os.path.exists(path):
            return 0
        with open(path) as f:
            return sum(1 for _ in f)

    # --- the proxy --------------------------------------------------------
    def start_proxy(self):
        self.stop_proxy()
        # The trace goes to /dev/null: the cost of writing it is the kernel's.
        self.proxy = subprocess.Popen([self.proxy_bin, str(PROXY_PORT)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=1).close()
                return
            except OSError:
                time.sleep(0.01)
        raise RuntimeError("the proxy did not start")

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
             unique=False, pages=0):
        cmd = [self.loadgen, "--url", f"http://{ORIGIN}{path}", "--concurrency", str(concurrency)]
        if direct:
            cmd += ["--direct", "--host", ORIGIN, "--port", "80"]
        else:
            cmd += ["--host", "127.0.0.1", "--port", str(PROXY_PORT)]
        cmd += ["--duration", str(duration)] if duration else ["--requests", str(requests)]
        if unique:
            cmd.append("--unique")
        if pages:
            cmd += ["--pages", str(pages)]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        figures = dict(kv.split("=") for kv in out.split())
        return {k: float(v) for k, v in figures.items()}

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
                self.start_proxy()
                self.load(f"/{size}", 1, requests=1)  # cache it
                prox, orig = [], []
                for _ in range(reps):
                    orig.append(self.load(f"/{size}", c, direct=True, duration=secs))
                    prox.append(self.load(f"/{size}", c, duration=secs))
                target = 0.9 if (size, c) == ("1k", 50) else None
                self.report(f"{size} hits c={c}", prox, orig, target)
            for c in (1, 50, 200):
                prox, orig = [], []
                for _ in range(reps):
                    orig.append(self.load(f"/{size}", c, direct=True, duration=secs, unique=True))
                    self.start_proxy()  # misses fill the cache: start afresh each time
                    prox.append(self.load(f"/{size}", c, duration=secs, unique=True))
                target = 0.5 if (size, c) == ("1k", 50) else None
                self.report(f"{size} misses c={c}", prox, orig, target)

    def report(self, cell, prox, orig, target):
        self.row(cell + " rps", [p["rps"] for p in prox], [o["rps"] for o in orig], "req/s",
                 target=target)
        self.row(cell + " p50", [p["p50_us"] for p in prox], [o["p50_us"] for o in orig], "us",
                 higher_is_better=False)
        self.row(cell + " p99", [p["p99_us"] for p in prox], [o["p99_us"] for o in orig], "us",
                 higher_is_better=False)

    def big_hits(self):
        self.start_proxy()
        self.load("/8m", 1, requests=1)
        prox, orig = [], []
        for _ in range(self.args.reps):
            orig.append(self.load("/8m", 50, direct=True, requests=200))
            prox.append(self.load("/8m", 50, requests=200))
        mib = lambda r: r["bytes"] / r["seconds"] / (1 << 20)
        self.row("8m hits c=50 aggregate", [mib(p) for p in prox], [mib(o) for o in orig],
                 "MiB/s", target=0.8)

    def one_big_miss(self):
        prox, orig = [], []
        for _ in range(self.args.reps):
            orig.append(self.load("/8m", 1, direct=True, requests=1, unique=True)["seconds"])
            self.start_proxy()
            prox.append(self.load("/8m", 1, requests=1, unique=True)["seconds"])
        self.row("one 8m miss", [p * 1000 for p in prox], [o * 1000 for o in orig], "ms",
                 higher_is_better=False)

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
        lines = [f"Machine: {cores} cores; {self.args.reps} runs a cell, {self.args.seconds} s each,"
                 " interleaved with the reference; medians.", "",
                 "| cell | proxy | reference | unit | ratio | target | met | note |",
                 "|---|---:|---:|---|---:|---:|---|---|"]
        for cell, m, r, unit, ratio, target, met, note in self.rows:
            t = "" if target is None else f"{target}"
            lines.append(f"| {cell} | {m:.1f} | {r:.1f} | {unit} | {ratio:.2f} | {t} | {met} | {note} |")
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
    parser.add_argument("--only", help="comma-separated cells: hits,big,miss8m,slow,pages,memory")
    args = parser.parse_args()
    if os.environ.get("PROXY_BENCH_NETNS") != "1":
        sys.exit("run through bench/run.sh, which makes a private network namespace")
    sh("ip", "link", "set", "lo", "up")
    bench = Bench(args)
    cells = {"hits": bench.hits_and_misses, "big": bench.big_hits, "miss8m": bench.one_big_miss,
             "slow": bench.slow_shared, "pages": bench.hit_rate_by_pages, "memory": bench.memory}
    chosen = args.only.split(",") if args.only else list(cells)
    bench.start_nginx()
    try:
        for name in chosen:
            cells[name]()
    finally:
        bench.stop_proxy()
        bench.stop_nginx()
        shutil.rmtree(bench.work, ignore_errors=True)
    bench.write()


if __name__ == "__main__":
    main()
