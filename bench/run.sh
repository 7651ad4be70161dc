#!/usr/bin/env bash
# make bench: builds the release server and the benchmark's tools, then runs bench/bench.py, which
# drives our server and nghttpd alternately and prints the table with the targets.
# Settings are environment variables; bench/bench.py lists them (BENCH_SECONDS, BENCH_ROUNDS, ...).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${BENCH_BUILD:-build/release}"
export BENCH_BUILD="$BUILD"

# The CPU plan comes from this process's affinity mask; too few CPUs end the run here, before the
# build, with what it needs.
/usr/bin/python3 bench/bench.py --plan >/dev/null

bash scripts/install-deps.sh
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -G Ninja -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release
fi
ninja -C "$BUILD" inventory writer_stats

# The client tools are built here, outside CMake, so that the benchmark needs nothing from the test
# build: h2client (HTTP/2 calls and load, checked), tcpfloor (plain TCP round trips, the latency
# floor), h2floor (an HTTP/2 server that decodes nothing, the throughput floor) and h2load-log
# (percentiles of h2load's per-request log).
mkdir -p "$BUILD/bench-tools"
# A tool is rebuilt when its source or the header the tools share (bench/latency.h) is newer.
build_tool() {  # name source [libraries]
  local name="$1" src="$2"
  shift 2
  if [ ! -x "$BUILD/bench-tools/$name" ] || [ "$src" -nt "$BUILD/bench-tools/$name" ] ||
     [ bench/latency.h -nt "$BUILD/bench-tools/$name" ]; then
    g++ -std=c++20 -O2 -Wall -Wextra -o "$BUILD/bench-tools/$name" "$src" "$@"
  fi
}
build_tool h2client bench/h2client.cpp -lnghttp2 -pthread
build_tool tcpfloor bench/tcpfloor.cpp -pthread
build_tool h2floor bench/h2floor.cpp -pthread
build_tool h2load-log bench/h2load_log.cpp

# 2000 idle connections need that many descriptors in the client and in each server (the
# many-connections row raises the limit further for its own processes).
want=8192
soft="$(ulimit -n)"
if [ "$soft" != unlimited ] && [ "$soft" -lt "$want" ]; then
  hard="$(ulimit -Hn)"
  if [ "$hard" = unlimited ] || [ "$hard" -ge "$want" ]; then ulimit -n "$want"; else ulimit -n "$hard"; fi
fi

status=0
/usr/bin/python3 bench/bench.py || status=$?

# The writer's batching: frames and bytes per socket write, writer CPU time per call.
echo
echo "== writer batching"
"$BUILD/bench/writer_stats" 200000 32 32 || status=1
exit $status
