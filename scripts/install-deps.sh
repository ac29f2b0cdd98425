#!/usr/bin/env bash
# Installs the Debian packages that quarvo-logger needs.
#   bash scripts/install-deps.sh           what building and running the program needs (scripts/run.sh)
#   bash scripts/install-deps.sh --tests   that, and the test frameworks, the real peers the tests start
#                                          and the npm packages of the OPC UA test server (scripts/test.sh)
# Idempotent: packages already present are skipped, and `apt-get update` runs only when something
# is missing. Each step that takes a while says what it does before it starts, and the end says
# what was done. Runs apt-get through sudo when not run as root.
set -euo pipefail

with_tests=0
case "${1:-}" in
  "") ;;
  --tests) with_tests=1 ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git
  # names the libraries' file-local definitions for the unity-build check (scripts/check-unity-names.py)
  universal-ctags
  # libraries (Boost pinned to 1.81; Debian's default is 1.74)
  libboost1.81-all-dev libbotan-2-dev libssl-dev
  libsoci-dev libsoci-sqlite3-4.0 libsoci-postgresql4.0 libsoci-mysql4.0 libsoci-odbc4.0
  libsqlite3-dev libpq-dev libmariadb-dev unixodbc-dev tdsodbc
  python3.11-dev python3-debugpy
  # the system-call filter of the filter scripts' host
  libseccomp-dev
  librdkafka-dev libpaho-mqttpp-dev libpaho-mqtt-dev
  liblmdb-dev zlib1g-dev libspdlog-dev libfmt-dev rapidjson-dev libcpp-jwt-dev
  nlohmann-json3-dev libpugixml-dev libutfcpp-dev
  # reading the stored values of the default SQLite back end
  sqlite3
)
if [ "$with_tests" = 1 ]; then
  packages+=(
    # the fuzz build and test and benchmark frameworks
    clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
    # the linker of the test build (cmake/BuildSpeed.cmake)
    lld
    # the layout check (scripts/format.sh) and the static checks (scripts/tidy.sh)
    clang-format clang-tidy
    # checks the password hashes against another implementation
    python3-bcrypt
    # real peers for the tests
    openssl e2fsprogs postgresql mariadb-server mosquitto mosquitto-clients influxdb curl
    # headless browser of scripts/browser-check.sh
    chromium
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js (20 on the project's machines) ships its own npm; Debian's npm would conflict with it.
# Only the OPC UA test server and the reference-encoding scripts need it.
if [ "$with_tests" = 1 ] && { ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; }; then
  missing+=(nodejs npm)
fi

as_root=()
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null 2>&1 || {
    echo "install-deps: not root and no sudo; install these as root: ${missing[*]:-nothing}" >&2
    [ ${#missing[@]} -eq 0 ] || exit 1
  }
  as_root=(sudo)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${#missing[@]} package(s): ${missing[*]}"
  echo "install-deps: reading the package lists (apt-get update) ..."
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
  # Services are started by the tests on their own loopback ports, never by the package.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${as_root[@]}" chmod +x /usr/sbin/policy-rc.d
    trap '"${as_root[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  echo "install-deps: downloading and installing them (apt-get install; minutes for the test peers) ..."
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "install-deps: all ${#packages[@]} Debian packages are installed already"
fi

# The OPC UA test server and the reference-encoding scripts come from npm,
# pinned by tests/peers/package-lock.json; installed again whenever the lock changes.
if [ "$with_tests" = 1 ]; then
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  peers="$here/tests/peers"
  if [ -f "$peers/package-lock.json" ]; then
    lock_sum="$(sha256sum "$peers/package-lock.json" | cut -d' ' -f1)"
    stamp="$peers/node_modules/.installed-lock-sha256"
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
      echo "install-deps: installing the OPC UA test server's npm packages into tests/peers/node_modules" \
        "(npm ci; a minute or more) ..."
      (cd "$peers" && npm ci --silent --no-audit --no-fund >/dev/null)
      echo "$lock_sum" > "$stamp"
    else
      echo "install-deps: the npm packages of tests/peers match their lock file"
    fi
  fi
fi
echo "install-deps: done"
