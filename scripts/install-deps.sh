#!/usr/bin/env bash
# Installs every Debian package that quarvo-logger needs to build, run and test.
# Idempotent and quiet: packages already present are skipped, and `apt-get update`
# runs only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config clang libclang-rt-14-dev git
  # names the libraries' file-local definitions for the unity-build check (scripts/check-unity-names.py)
  universal-ctags
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries (Boost pinned to 1.81; Debian's default is 1.74)
  libboost1.81-all-dev libbotan-2-dev libssl-dev
  libsoci-dev libsoci-sqlite3-4.0 libsoci-postgresql4.0 libsoci-mysql4.0 libsoci-odbc4.0
  libsqlite3-dev libpq-dev libmariadb-dev unixodbc-dev tdsodbc
  python3.11-dev python3-debugpy
  librdkafka-dev libpaho-mqttpp-dev libpaho-mqtt-dev
  liblmdb-dev zlib1g-dev libspdlog-dev libfmt-dev rapidjson-dev libcpp-jwt-dev
  nlohmann-json3-dev libpugixml-dev libutfcpp-dev python3-bcrypt
  # real peers for the tests
  openssl sqlite3 e2fsprogs postgresql mariadb-server mosquitto mosquitto-clients influxdb
  # headless browser of scripts/browser-check.sh
  chromium curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js (20 on the project's machines) ships its own npm; Debian's npm would conflict with it.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${#missing[@]} package(s): ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  # Services are started by the tests on their own loopback ports, never by the package.
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The OPC UA test server and the reference-encoding scripts come from npm,
# pinned by tests/peers/package-lock.json; installed again whenever the lock changes.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
peers="$here/tests/peers"
if [ -f "$peers/package-lock.json" ]; then
  lock_sum="$(sha256sum "$peers/package-lock.json" | cut -d' ' -f1)"
  stamp="$peers/node_modules/.installed-lock-sha256"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
    (cd "$peers" && npm ci --silent --no-audit --no-fund >/dev/null)
    echo "$lock_sum" > "$stamp"
  fi
fi
