#!/usr/bin/env bash
# Builds the library and tests with ThreadSanitizer into build/tsan and runs the
# given test programs (default: the runtime tests, which hold the thread pool,
# timer and I/O service tests). Extra arguments after "--" go to every program,
# e.g. scripts/tsan.sh test_OpcUaSdk_runtime -- --gtest_filter='Timer*'.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_COMPRESS=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quarvo-ccache}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"

programs=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  programs+=("$1")
  shift
done
[ "${1:-}" = "--" ] && shift
[ ${#programs[@]} -gt 0 ] || programs=(test_OpcUaSdk_runtime)

build=build/tsan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVO_TSAN=ON -DQUARVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${QUARVO_JOBS:-4}" --target "${programs[@]}"
status=0
for program in "${programs[@]}"; do
  echo "== $program (ThreadSanitizer)"
  "$build/tests/$program" "$@" || status=1
done
exit $status
