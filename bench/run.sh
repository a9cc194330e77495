#!/usr/bin/env bash
# Runs the benchmarks with one command: installs what is missing (nginx, wrk, python3,
# iproute2, util-linux), builds the optimised preset and runs bench/bench.py in a
# private network namespace. Arguments go to bench.py (see bench.py --help), e.g.
#   bench/run.sh --reps 5 --only hits,slow
set -euo pipefail
cd "$(dirname "$0")/.."
need=()
command -v nginx >/dev/null || need+=(nginx)
command -v wrk >/dev/null || need+=(wrk)
command -v python3 >/dev/null || need+=(python3)
command -v ip >/dev/null || need+=(iproute2)
command -v unshare >/dev/null || need+=(util-linux)
if ((${#need[@]})); then
  sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
cmake --preset default >/dev/null
cmake --build --preset default --target proxy loadgen >/dev/null
netns=(unshare -rn)
[ "$(id -u)" = 0 ] && netns=(unshare -n)
ulimit -n 65536 2>/dev/null || true
exec "${netns[@]}" env PROXY_BENCH_NETNS=1 python3 bench/bench.py "$@"
