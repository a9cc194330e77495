#!/usr/bin/env bash
# Runs each fuzz target for a bounded time from the seed corpus, after replaying the
# kept regression inputs, inside a private network namespace without routes (the
# request target would otherwise try to reach the origins its inputs name).
#   usage: tests/fuzz/run.sh [seconds per target, default 30] [build dir]
set -euo pipefail
seconds=${1:-30}
here=$(cd "$(dirname "$0")" && pwd)
build=${2:-$here/../../build/fuzz}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
netns=(unshare -rn)
[ "$(id -u)" = 0 ] && netns=(unshare -n)

for target in fields keep_rules request; do
  binary=$build/tests/fuzz/fuzz_$target
  mkdir -p "$work/$target" "$build/fuzz-artifacts"
  regressions=("$here/regression/$target"-*)
  if [ -e "${regressions[0]}" ]; then
    echo "== fuzz_$target: replaying ${#regressions[@]} regression inputs"
    "${netns[@]}" env PROXY_FUZZ_NETNS=1 "$binary" "${regressions[@]}"
  fi
  echo "== fuzz_$target: ${seconds}s"
  "${netns[@]}" env PROXY_FUZZ_NETNS=1 "$binary" -max_total_time="$seconds" -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$target-" \
    "$work/$target" "$here/corpus/$target" 2>&1 | grep -E '^(#|stat::number_of_executed_units|==|SUMMARY|INFO: seed)' | tail -n 6
  test "${PIPESTATUS[0]}" -eq 0
done
