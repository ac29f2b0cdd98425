#!/usr/bin/env bash
# Shows whether the compiler cache serves a second clone of the same commit: clones the checkout's
# committed HEAD twice into a temporary folder, builds the release build of scripts/run.sh in the
# first clone and then in the second, both with one empty scratch cache, and prints the second
# build's cache hits and misses. Nearly every unit should hit.
#   scripts/cache-reuse.sh [checkout] [target]    (defaults: this checkout, quarvo-logger)
# QUARVO_BUILD_JOBS sets the parallel compile jobs (default 2). The temporary folder is removed.
set -euo pipefail
source_dir="$(cd "${1:-$(dirname "${BASH_SOURCE[0]}")/..}" && pwd)"
target="${2:-quarvo-logger}"
jobs="${QUARVO_BUILD_JOBS:-2}"

work="$(mktemp -d "${TMPDIR:-/tmp}/quarvo-cache-reuse.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export CCACHE_DIR="$work/ccache" CCACHE_NOHASHDIR=1 CCACHE_COMPRESS=1
mkdir -p "$CCACHE_DIR"

# build <clone>: the release build of scripts/run.sh, with the cache settings it gives.
build() {
  local clone="$1"
  git clone --quiet "$source_dir" "$clone"
  (
    cd "$clone"
    export CCACHE_BASEDIR="$clone"
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARVO_BUILD_TESTS=OFF \
      -DQUARVO_BUILD_BENCH=OFF -DQUARVO_PCH=ON -DQUARVO_UNITY_LIBRARIES=ON >/dev/null
    ccache --zero-stats >/dev/null
    local start end
    start="$(date +%s)"
    cmake --build build/release --target "$target" -j "$jobs" >"$clone.log" 2>&1 ||
      { tail -n 30 "$clone.log"; exit 1; }
    end="$(date +%s)"
    ccache --print-stats | awk -v name="$(basename "$clone")" -v seconds=$((end - start)) '
      { value[$1] = $2 }
      END {
        hits = value["direct_cache_hit"] + value["preprocessed_cache_hit"]
        printf "%s: %d hits, %d misses, %d not cacheable, %d s\n", name, hits, value["cache_miss"],
          value["uncacheable"] + value["called_for_link"] + value["no_input_file"], seconds
      }'
  )
}

echo "cache-reuse: $(git -C "$source_dir" log -1 --format='%h %s'), target $target, -j $jobs"
build "$work/first"
build "$work/second"
