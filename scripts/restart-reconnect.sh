#!/usr/bin/env bash
# Kills and restarts the node-opcua test server a number of times (20 unless given) under a
# connected session and prints, for each restart, the seconds from the server's ready line to the
# connection reporting Connected again, with the machine's load before and after. Not run by CI.
#
# Usage: scripts/restart-reconnect.sh [restarts]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
restarts="${1:-20}"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_COMPRESS=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quarvo-ccache}"
build=build/test
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVO_SANITIZE=ON -DQUARVO_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j 2 --target test_OpcUaSdk_client >/dev/null
program="$(find "$build" -type f -name test_OpcUaSdk_client -perm -u+x | head -n 1)"

echo "machine: $(nproc) cores, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
output="$(QUARVO_RESTART_CYCLES="$restarts" "$program" \
  --gtest_filter='ConnectionWatchdogSessionTest.KilledServerIsReconnectedAfterEachRestart' 2>&1)" || {
  echo "$output" | tail -n 40
  exit 1
}
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
if echo "$output" | grep -q '\[  SKIPPED \]'; then
  echo "skipped: this build cannot create sessions"
  exit 1
fi
echo "$output" | awk '/^RESTART / { printf "restart %2d: %s s from ready line to Connected\n", $2, $3; sum += $3; if ($3 > max) max = $3; n++ }
  END { if (n) printf "%d restarts, mean %.3f s, longest %.3f s\n", n, sum / n, max }'
