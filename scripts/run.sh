#!/usr/bin/env bash
# Installs what is missing, builds a release and runs quarvo-logger on its embedded
# defaults (SQLite configuration database and local buffer below ./data).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_COMPRESS=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quarvo-ccache}"

build="${QUARVO_RELEASE_BUILD_DIR:-build/release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARVO_BUILD_TESTS=OFF -DQUARVO_BUILD_BENCH=OFF >/dev/null
# QUARVO_BUILD_JOBS limits the parallel compile jobs on a shared machine.
cmake --build "$build" --target quarvo-logger ${QUARVO_BUILD_JOBS:+-j "$QUARVO_BUILD_JOBS"}

program="$build/quarvo-logger/quarvo-logger"
cd "$build/quarvo-logger"
exec ./quarvo-logger "$@"
