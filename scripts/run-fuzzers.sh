#!/usr/bin/env bash
# Runs every libFuzzer target in BUILD/fuzz for SECS seconds each, starting from its seed corpus
# in fuzz/<name>/corpus. New inputs go to BUILD/corpus/<name>, never into the repository.
set -euo pipefail
build=${1:?build dir}
secs=${2:-4}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
shopt -s nullglob
for bin in "$build"/fuzz/fuzz_*; do
  name=${bin##*/fuzz_}
  seeds="$root/fuzz/$name/corpus"
  work="$build/corpus/$name"
  mkdir -p "$work" "$build/artifacts/$name"
  echo "== fuzz $name for ${secs}s"
  if ! ASAN_OPTIONS=detect_leaks=1 "$bin" -max_total_time="$secs" -print_final_stats=1 -rss_limit_mb=2048 \
      -artifact_prefix="$build/artifacts/$name/" "$work" "$seeds" 2>"$build/artifacts/$name/log.txt"; then
    echo "fuzz $name FAILED; see $build/artifacts/$name/"
    tail -n 40 "$build/artifacts/$name/log.txt"
    status=1
  else
    grep -E 'stat::number_of_executed_units|stat::average_exec_per_sec' "$build/artifacts/$name/log.txt" | tr '\n' ' '
    echo
  fi
done
exit $status
