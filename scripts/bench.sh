#!/usr/bin/env bash
# Builds the benchmarks in release mode without sanitizers and runs them all
# (or those whose program name matches the first argument). QUARVO_BUILD_JOBS sets the
# number of parallel build jobs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_COMPRESS=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quarvo-ccache}"
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARVO_BUILD_TESTS=OFF -DQUARVO_BUILD_BENCH=ON >/dev/null
# QUARVO_BUILD_JOBS limits the build's parallel jobs (default: the build tool's own choice).
cmake --build "$build" ${QUARVO_BUILD_JOBS:+-j "$QUARVO_BUILD_JOBS"}
# Every program runs even when one before it fails; the script fails at the end if any did.
failed=()
for program in "$build"/bench/bench_*; do
  [ -x "$program" ] || continue
  case "$program" in *"${1:-}"*) ;; *) continue ;; esac
  echo "== $(basename "$program")"
  "$program" --benchmark_min_time=0.2 || failed+=("$(basename "$program")")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Failed: ${failed[*]}" >&2
  exit 1
fi
