#!/usr/bin/env bash
# Loads the web GUI of a running quarvo-logger in Debian's headless Chromium, first over HTTP and
# then over HTTPS (the program's self-signed certificate accepted for the check), and checks that
# the page's title is in the DOM Chromium built. The program runs from a temporary folder laid out
# as scripts/run.sh leaves its build folder.
#
#   bash scripts/browser-check.sh [program folder] [screenshot.png]
#
# The program folder defaults to build/release/quarvo-logger (made by scripts/run.sh); the
# screenshot of the HTTPS page is written where the second argument says (default: none).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program_folder="$(cd "${1:-$root/build/release/quarvo-logger}" && pwd)"
screenshot="${2:-}"
title="<title>quarvo Tallyscope for OPC</title>"

command -v chromium >/dev/null || { echo "browser-check: chromium is not installed (scripts/install-deps.sh)"; exit 2; }
[ -x "$program_folder/quarvo-logger" ] || { echo "browser-check: no program in $program_folder"; exit 2; }

work="$(mktemp -d /tmp/quarvo-browser.XXXXXX)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid"; wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cp "$program_folder"/*.json "$program_folder"/*.sql "$work/"
cp -r "$program_folder/public_html" "$work/"
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

start_program() {
  (cd "$work" && KZL_PORT="$port" exec "$program_folder/quarvo-logger" >>"$work/output.txt" 2>&1) &
  pid=$!
  for _ in $(seq 1 600); do
    grep -q "http server threads started." "$work/output.txt" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  echo "browser-check: the program did not start its HTTP server:"; cat "$work/output.txt"; exit 1
}

stop_program() {
  kill "$pid"; wait "$pid" || true; pid=""
  : >"$work/output.txt"
}

# Runs headless Chromium on a URL with the given extra options; prints the DOM.
browse() {
  local url="$1"; shift
  timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run \
    --user-data-dir="$work/chromium" "$@" "$url" 2>"$work/chromium.log"
}

check_title() {
  local what="$1" dom="$2"
  if grep -qF "$title" <<<"$dom"; then
    echo "browser-check: $what: page title found"
  else
    echo "browser-check: $what: page title missing; DOM was:"; echo "$dom"; cat "$work/chromium.log"; exit 1
  fi
}

start_program
check_title "HTTP" "$(browse "http://127.0.0.1:$port/" --dump-dom)"
stop_program

# The instance file, made by the first start, selects HTTPS for the next one.
python3 - "$work/data/config.json.instance.json" <<'PY'
import json, sys
path = sys.argv[1]
with open(path) as f:
    instance = json.load(f)
instance["web_protocol"] = "https"
with open(path, "w") as f:
    json.dump(instance, f, indent=4)
PY
start_program
check_title "HTTPS" "$(browse "https://127.0.0.1:$port/" --ignore-certificate-errors --dump-dom)"
if [ -n "$screenshot" ]; then
  browse "https://127.0.0.1:$port/" --ignore-certificate-errors --window-size=1024,600 \
    --screenshot="$work/screenshot.png" >/dev/null
  cp "$work/screenshot.png" "$screenshot"
  echo "browser-check: screenshot of the HTTPS page in $screenshot"
fi
stop_program
echo "browser-check: passed"
