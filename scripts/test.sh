#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test:
#   0. the format check of the project's own C++ files (.clang-format);
#   1. the normal build (warnings are errors) and all its tests;
#   2. a second build under AddressSanitizer + UndefinedBehaviorSanitizer and all its tests;
#   3. the headless core (json, runtime, tracking, api, update, the command tasks) under ThreadSanitizer;
#   4. the JSON reader's libFuzzer target for a bounded time.
# Build folders: build/, build-asan/, build-tsan/, build-fuzz/. Screenshots and other artefacts: artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh --tests

jobs=$(nproc)
mkdir -p artifacts
export TRACKER_ARTIFACTS="$root/artifacts"

configure() {  # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DTRACKER_WERROR=ON -DTRACKER_TESTS=ON "$@" >/dev/null
}

run_ctest() {  # dir, extra ctest args...
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

npm ci --prefix tests/page --no-audit --no-fund

echo "== format"
git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' |
  xargs clang-format --dry-run --Werror

echo "== normal build"
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
run_ctest build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DTRACKER_SANITIZE=address,undefined -DTRACKER_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1" \
LSAN_OPTIONS="suppressions=$root/tests/support/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/support/ubsan.supp" \
  run_ctest build-asan

echo "== ThreadSanitizer (headless core)"
configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DTRACKER_SANITIZE=thread -DTRACKER_CORE_ONLY=ON -DTRACKER_BENCH=OFF
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" run_ctest build-tsan -L unit

echo "== fuzzing the JSON reader"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTRACKER_FUZZ=ON -DTRACKER_CORE_ONLY=ON \
  -DTRACKER_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_json_reader
mkdir -p build-fuzz/corpus
cp tests/json/corpus/* build-fuzz/corpus/ 2>/dev/null || true
build-fuzz/tests/json/fuzz_json_reader -max_total_time="${TRACKER_FUZZ_SECONDS:-60}" -rss_limit_mb=2048 \
  -print_final_stats=1 build-fuzz/corpus 2>&1 | tail -n 12

echo "== all test stages passed"
