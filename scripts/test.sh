#!/bin/sh
# Installs what is missing, builds korvo twice (plain, and with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs every test against both builds.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh test

jobs=$(nproc)
for variant in plain asan; do
  dir=build-ci-$variant
  flags=""
  [ $variant = asan ] && flags="-DKORVO_SANITIZE=ON"
  cmake -S . -B $dir -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 $flags
  cmake --build $dir -j "$jobs"
done

status=0
for variant in plain asan; do
  echo "== tests: $variant build"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-ci-$variant -j "$jobs" --output-on-failure --timeout 600 || status=1
done

# Every fuzz target over its seed corpus, then for a bounded time (clang 14, libFuzzer, sanitizers).
echo "== fuzz targets"
sh scripts/fuzz.sh "${FUZZ_SECONDS:-25}" build-ci-fuzz || status=1
exit $status
