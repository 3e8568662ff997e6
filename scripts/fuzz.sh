#!/bin/sh
# Builds the fuzz targets (clang 14, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one over its seed corpus and then
# for a bounded time, all at once, each in a network namespace of its own.
# Exits non-zero when a target finds a crash, a failed check, a leak or a hang;
# the input that did it is kept in the run folder (see the message), and once
# the fault is mended it belongs in tests/fuzz/corpus/<target>/ as crash-<what>.
#
# Usage: scripts/fuzz.sh [seconds per target] [build folder]
#   FUZZ_TARGETS="bootp icmp_reply" limits the run to some targets.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-${FUZZ_SECONDS:-25}}
build=${2:-build-fuzz/fuzz}

for tool in clang++-14 unshare cmake ninja; do
  if ! command -v $tool >/dev/null 2>&1; then
    echo "fuzz: $tool is missing (scripts/install-deps.sh test installs it)" >&2
    exit 2
  fi
done

CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVO_FUZZ=ON -DKORVO_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_targets

targets=${FUZZ_TARGETS:-"session_input command_line reply_stream pci_routing bootp icmp_reply"}
run=$build/run
rm -rf "$run"
mkdir -p "$run"

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

for target in $targets; do
  mkdir -p "$run/$target/found"
  dict=""
  [ -f "tests/fuzz/$target.dict" ] && dict="-dict=$root/tests/fuzz/$target.dict"
  # New inputs go to the run folder; the seeds in the tree are only read.
  # shellcheck disable=SC2086
  (cd "$run/$target" && unshare --net "$root/$build/fuzz_$target" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$root/$run/$target/" $dict \
      found "$root/tests/fuzz/corpus/$target" >log 2>&1; echo $? >status) &
done
wait

status=0
passed=0
failed=0
for target in $targets; do
  code=$(cat "$run/$target/status" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/$target/log" | tail -1)
  if [ "$code" = 0 ]; then
    echo "fuzz $target: ok (${runs:-?} runs in ${seconds}s)"
    passed=$((passed + 1))
    continue
  fi
  status=1
  failed=$((failed + 1))
  echo "fuzz $target: FAILED (exit $code)"
  tail -n 60 "$run/$target/log"
  for artifact in "$run/$target"/crash-* "$run/$target"/leak-* "$run/$target"/timeout-* "$run/$target"/oom-*; do
    [ -e "$artifact" ] || continue
    echo "  input kept: $artifact (replay: unshare --net $build/fuzz_$target $artifact)"
    # CI keeps no build folder: the log carries the input itself.
    echo "  input as base64: $(head -c 8192 "$artifact" | base64 -w0)"
  done
done
echo "fuzz: $passed passed, $failed failed"
exit $status
