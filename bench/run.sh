#!/usr/bin/env bash
# Runs the benchmarks with one command: installs what is missing (the build's
# cmake, make and g++; nginx, wrk, python3, iproute2, util-linux), builds the
# optimised preset and runs bench/bench.py in a private network namespace.
# Arguments go to bench.py (see bench.py --help), e.g.
#   bench/run.sh --reps 5 --only hits,slow
# With "cluster" first it runs bench/cluster.py instead (three proxies behind
# HAProxy, which it then installs too; see cluster.py --help):
#   bench/run.sh cluster --only dedup,failover
set -euo pipefail
cd "$(dirname "$0")/.."
# nginx lives in /usr/sbin, which a user's PATH may lack.
export PATH="$PATH:/usr/sbin"
need=(cmake make g++)
command -v nginx >/dev/null || need+=(nginx)
command -v wrk >/dev/null || need+=(wrk)
command -v python3 >/dev/null || need+=(python3)
command -v ip >/dev/null || need+=(iproute2)
command -v unshare >/dev/null || need+=(util-linux)
script=bench/bench.py
if [ "${1:-}" = cluster ]; then
  shift
  script=bench/cluster.py
  command -v haproxy >/dev/null || need+=(haproxy)
fi
if [[ " ${need[*]} " == *" nginx "* ]]; then
  echo "note: installing nginx may start the system's own nginx on port 80 of every" \
    "interface; the benchmark runs its own nginx in a private namespace and does not need it" >&2
fi
scripts/need-packages "${need[@]}"
cmake --preset default >/dev/null
cmake --build --preset default --target proxy loadgen eviction_sim >/dev/null
netns=(unshare -rn)
[ "$(id -u)" = 0 ] && netns=(unshare -n)
ulimit -n 65536 2>/dev/null || true
exec "${netns[@]}" env PROXY_BENCH_NETNS=1 python3 "$script" "$@"
