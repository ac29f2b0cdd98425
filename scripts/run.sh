#!/usr/bin/env bash
# Installs what is missing, builds a release and runs quarvo-logger on its embedded defaults
# (SQLite configuration database, local buffer and SQLite time-series file below ./data).
#
# The program runs in a data folder outside the build, `var/` at the repository root or
# $QUARVO_HOME, so that deleting or rebuilding the build keeps every setting and stored value.
# Each run lays the program's run-time files there again (schema scripts, default filter scripts,
# type dictionaries, the web root, the Python home); the template `config.json` only when it is
# missing, and `data/` (configuration, instance file, databases, logs) is never touched.
# Arguments are passed to the program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_COMPRESS=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quarvo-ccache}"

build="${QUARVO_RELEASE_BUILD_DIR:-build/release}"
# Unity sources and precompiled headers, as in the test build, keep the first build short.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARVO_BUILD_TESTS=OFF -DQUARVO_BUILD_BENCH=OFF \
  -DQUARVO_PCH=ON -DQUARVO_UNITY_LIBRARIES=ON >/dev/null
# QUARVO_BUILD_JOBS limits the parallel compile jobs on a shared machine.
cmake --build "$build" --target quarvo-logger ${QUARVO_BUILD_JOBS:+-j "$QUARVO_BUILD_JOBS"}

program_dir="$(cd "$build/quarvo-logger" && pwd)"
home="${QUARVO_HOME:-$root/var}"
mkdir -p "$home"
home="$(cd "$home" && pwd)"

# The program's own files: replaced by the build's at every run.
for file in "$program_dir"/*.sql "$program_dir"/*.py "$program_dir"/*.xml; do
  cp -f "$file" "$home/"
done
for folder in public_html python; do
  rm -rf "${home:?}/$folder"
  cp -a "$program_dir/$folder" "$home/$folder"
done
# The template the first start copies to data/config.json; a template the user edited stays.
[ -e "$home/config.json" ] || cp "$program_dir/config.json" "$home/config.json"

echo "run: quarvo-logger in $home"
cd "$home"
exec "$program_dir/quarvo-logger" "$@"
