#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Tests start and stop the real
# peers they need (OPC UA server, databases, brokers) on loopback ports themselves.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# scripts/ci-time.sh asks for the start of each stage: wall clock and the processor time (user and
# system, in seconds) that the finished commands of this script have used so far.
stage() {
  if [ -n "${QUARVO_STAGE_LOG:-}" ]; then
    times > "$QUARVO_STAGE_LOG.times"  # in this shell: a subshell would not see its children
    echo "$1 $(date +%s.%N) $(awk 'NR == 2 { gsub(/[ms]/, " "); print $1 * 60 + $2 + $3 * 60 + $4 }' \
      "$QUARVO_STAGE_LOG.times")" >> "$QUARVO_STAGE_LOG"
  fi
}

stage install
bash scripts/install-deps.sh --tests

# The layout check comes first: it takes seconds and needs no build.
stage format
bash scripts/format.sh --check
# The static checks, on the C++ files that the last commit changes (scripts/tidy.sh --all checks
# every file).
stage tidy
bash scripts/tidy.sh

# Let clones in other folders share the compiler cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_COMPRESS=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quarvo-ccache}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:suppressions=$root/tests/asan-suppressions.txt}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

build="${QUARVO_TEST_BUILD_DIR:-build/test}"
stage build
# The benchmark programs are built (on the libraries already built here) so that none can stop
# linking, but only scripts/bench.sh runs them; precompiled headers, unity libraries and test
# programs, line tables and light optimisation keep a cold build short (cmake/BuildSpeed.cmake).
# Any compiler warning fails the build.
# On up to four processors the unity sources of the libraries and of the test programs take twice
# as many files: fewer processor-seconds, where a longer longest source costs little.
unity_batch=8
[ "$(nproc)" -gt 4 ] || unity_batch=16
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVO_SANITIZE=ON -DQUARVO_WERROR=ON \
  -DQUARVO_BUILD_BENCH=ON -DQUARVO_PCH=ON -DQUARVO_UNITY_TESTS=ON -DQUARVO_UNITY_LIBRARIES=ON -DQUARVO_SHARED_LIBRARIES=ON \
  -DQUARVO_LINE_TABLES_ONLY=ON -DQUARVO_LIGHT_OPTIMISATION=ON -DQUARVO_UNITY_LIBRARY_BATCH="$unity_batch" \
  -DQUARVO_UNITY_TEST_BATCH="$unity_batch" >/dev/null
cmake --build "$build"
# A short run of every libFuzzer target (10 seconds each, clang build), so that the decoders of
# hostile input are exercised on every change.
stage fuzz
bash scripts/fuzz.sh "${QUARVO_FUZZ_SECONDS:-10}"

# The test runner goes last so that its summary closes the output. Half of the tests' time is
# spent waiting for peers, restarts and time-outs, so half as many again run as there are
# processors, and at least two more than processors: on two processors the longest tests sleep
# most of their minutes.
stage tests
processors="$(nproc)"
test_jobs=$(( processors + (processors + 1) / 2 ))
[ "$test_jobs" -ge $(( processors + 2 )) ] || test_jobs=$(( processors + 2 ))
ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$test_jobs"
stage end
