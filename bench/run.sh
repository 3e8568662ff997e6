#!/bin/sh
# Builds korvo and the benchmark's peers (RelWithDebInfo, no sanitizers) and
# runs the benchmark; prints one table. Needs root (it makes namespaces) and socat.
#   sh bench/run.sh                 the full run (a few minutes)
#   sh bench/run.sh --quick         small counts, only proves that it runs
#   sh bench/run.sh --json FILE     also keep the figures as JSON
#   sh bench/run.sh --only rtt,scale
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVO_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVO_SANITIZE=OFF >/dev/null
ninja -C "$build" korvo bench_tool >/dev/null
exec python3 "$root/bench/korvo_bench.py" --korvo "$build/korvo" --tool "$build/bench/bench_tool" "$@"
