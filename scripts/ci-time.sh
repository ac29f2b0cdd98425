#!/usr/bin/env bash
# Times the CI run as a new contributor's machine would see it: clones the checkout (its committed
# HEAD) into a temporary folder and runs `.ci/run` there pinned to two cores, with an empty
# compiler cache, then prints the wall time of each stage (install, build, fuzz, tests).
#   scripts/ci-time.sh [checkout] [cores]     (defaults: this checkout, cores 0,1)
# The run's own output is kept in <temporary folder>/ci.log; the clone and cache are removed
# unless the run fails.
set -euo pipefail
source_dir="$(cd "${1:-$(dirname "${BASH_SOURCE[0]}")/..}" && pwd)"
cores="${2:-0,1}"

work="$(mktemp -d "${TMPDIR:-/tmp}/quarvo-ci-time.XXXXXX")"
# mktemp makes the folder its owner's alone; the script host runs as another user (nobody) and reads
# the built program's Python folder in the clone, as it can in any checkout open to others.
chmod 755 "$work"
clone="$work/quarvo-logger"
git clone --quiet "$source_dir" "$clone"
mkdir -p "$work/ccache"
echo "ci-time: $(git -C "$clone" log -1 --format='%h %s') on cores $cores, log in $work/ci.log"

stages="$work/stages"
start="$(date +%s.%N)"
status=0
(
  cd "$clone"
  export CCACHE_DIR="$work/ccache" QUARVO_STAGE_LOG="$stages"
  taskset -c "$cores" bash .ci/run
) >"$work/ci.log" 2>&1 || status=$?
end="$(date +%s.%N)"

# Each line of the stage log is "<name> <wall clock> <processor seconds so far>"; a stage ends where
# the next one starts. Processor time shows the work apart from the load of the machine.
awk -v end="$end" '
  { name[NR] = $1; at[NR] = $2; cpu[NR] = $3 }
  END {
    for (i = 1; i <= NR; i++) {
      if (name[i] == "end") continue
      stop = (i < NR) ? at[i + 1] : end
      used = (i < NR) ? sprintf("%6.0f s processor", cpu[i + 1] - cpu[i]) : ""
      printf "%-8s %6.0f s  (%d:%02d)  %s\n", name[i], stop - at[i], (stop - at[i]) / 60, (stop - at[i]) % 60, used
    }
  }' "$stages" 2>/dev/null || true
total="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }')"
printf '%-8s %6d s  (%d:%02d)\n' total "$total" $((total / 60)) $((total % 60))
tail -n 3 "$work/ci.log"
if [ "$status" -ne 0 ]; then
  echo "ci-time: the run failed (exit $status); see $work/ci.log"
  exit "$status"
fi
rm -rf "$clone" "$work/ccache"
