#!/usr/bin/env bash
# Builds the library and tests with ThreadSanitizer into build/tsan and runs the given test
# programs (default: the runtime, transport and client tests: the thread pool, timers, I/O
# service, the transport and the connection against real servers). Extra arguments after "--" go
# to every program, e.g. scripts/tsan.sh test_OpcUaSdk_runtime -- --gtest_filter='Timer*'.
# Reports inside code built without ThreadSanitizer are suppressed by tests/tsan-suppressions.txt,
# which gives the reason for each entry; any other report fails the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_COMPRESS=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quarvo-ccache}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan-suppressions.txt}"

programs=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  programs+=("$1")
  shift
done
[ "${1:-}" = "--" ] && shift
[ ${#programs[@]} -gt 0 ] || programs=(test_OpcUaSdk_runtime test_OpcUaSdk_transport test_OpcUaSdk_client)

build=build/tsan
# Unity sources, line tables and light optimisation keep the build short (cmake/BuildSpeed.cmake).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVO_TSAN=ON -DQUARVO_BUILD_BENCH=OFF \
  -DQUARVO_UNITY_TESTS=ON -DQUARVO_UNITY_LIBRARIES=ON -DQUARVO_LINE_TABLES_ONLY=ON \
  -DQUARVO_LIGHT_OPTIMISATION=ON >/dev/null
cmake --build "$build" -j "${QUARVO_JOBS:-2}" --target "${programs[@]}"
status=0
for program in "${programs[@]}"; do
  echo "== $program (ThreadSanitizer)"
  "$build/tests/$program" "$@" || status=1
done
exit $status
