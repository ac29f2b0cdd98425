#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for the given number of seconds (default 60),
# seeded with the reference encodings in tests/fixtures/codec and tests/fixtures/messages. Fails
# when a target finds a crash; the reproducer is left in build/fuzz/findings/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-60}"

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_COMPRESS=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quarvo-ccache}"
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUARVO_BUILD_FUZZ=ON -DQUARVO_BUILD_TESTS=OFF -DQUARVO_BUILD_BENCH=OFF \
  -DQUARVO_PCH=ON -DQUARVO_LINE_TABLES_ONLY=ON -DQUARVO_LIGHT_OPTIMISATION=ON >/dev/null
cmake --build "$build" -j "${QUARVO_FUZZ_JOBS:-4}" --target fuzz_targets | tail -n 1

# Seed corpus per target: the fixture lines of the matching kind, as raw bytes.
fixtures=tests/fixtures/codec/reference-encodings.txt
seed() {  # seed <kind> <folder>
  mkdir -p "$2"
  grep "^$1 " "$fixtures" | while read -r _ name hex; do
    perl -e 'print pack("H*", $ARGV[0])' "$hex" > "$2/$name"
  done
}

# The response target's first byte picks the decoder: every response fixture under every
# selector that has a decoder of its kind is a fair start.
seed_responses() {  # seed_responses <folder>
  mkdir -p "$1"
  grep -v '^#' tests/fixtures/messages/response-encodings.txt | while read -r name hex; do
    for selector in $(seq 0 27); do
      printf '%02x%s' "$selector" "$hex" | xxd -r -p > "$1/$name-$selector"
    done
  done
}

# Access tokens: the first byte picks verification and the roles path, the rest is the header.
seed_tokens() {  # seed_tokens <folder>
  mkdir -p "$1"
  b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
  local header payload
  header="$(printf '{"alg":"RS256","typ":"JWT"}' | b64url)"
  payload="$(printf '{"name":"a","email":"a@b","iss":"https://issuer.example/","exp":4102444800,"realm_access":{"roles":["kzl-read",5]}}' | b64url)"
  for mode in 0 1 2 3; do
    { printf "\\x0$mode"; printf '%s.%s.c2ln' "$header" "$payload"; } > "$1/token-$mode"
  done
}

# Entity API request targets: keys of every kind, query options and filters.
seed_targets() {  # seed_targets <folder>
  mkdir -p "$1"
  local index=0 target
  for target in "/odata/servers(5)" "/odata/users('user1')" "/odata/treeNodes('svr=5;ns=2;s=a')" \
      "/odata/loggingNodes?\$filter=(id eq 5) or (id eq 7)&\$top=5" \
      "/odata/treeNodes?\$filter=parent_id eq 'svr=1;s=a or b'&\$node_id='svr=1;s=a or b'" \
      "/odata/crl('%41%42')?a=1&b" "svr=3;ns=2;s=Pump_#7"; do
    printf '%s' "$target" > "$1/target-$index"
    index=$((index + 1))
  done
}

# InfluxDB replies: retention policies, buckets, an InfluxQL history and an annotated Flux table.
seed_influx_replies() {  # seed_influx_replies <folder>
  mkdir -p "$1"
  printf '%s' '{"results":[{"statement_id":0,"series":[{"columns":["name","duration","default"],"values":[["autogen","720h0m0s",true]]}]}]}' > "$1/policies"
  printf '%s' '{"buckets":[{"name":"b","retentionRules":[{"type":"expire","everySeconds":3600}]}]}' > "$1/buckets"
  printf '%s' '{"results":[{"statement_id":0,"series":[{"name":"m","columns":["time","n","q","sv","t","v"],"values":[["2024-05-01T10:00:00.123Z","x",0,null,null,1.5],["2024-05-01T10:00:01Z","x",0,"a\\b",12,null]]}]}]}' > "$1/influxql"
  printf '#datatype,string,long,dateTime:RFC3339,double,string\r\n,result,table,_time,_value,_field\r\n,_result,0,2024-05-01T10:00:00Z,1.5,v\r\n,_result,0,2024-05-01T10:00:01Z,"a,""b""",sv\r\n\r\n' > "$1/flux"
}

# Entity API request parsing: the first byte picks the key readers, the page options and query
# text, or the body reader.
seed_requests() {  # seed_requests <folder>
  mkdir -p "$1"
  printf '\x00%s' "servers(12)" > "$1/get-key"
  printf '\x01%s' "treeNodes('svr=5')" > "$1/post-key"
  printf '\x02%s' "\$top=5&\$skip=-1&\$filter=(id eq 5) or (id eq 7)" > "$1/query"
  printf '\x03%s' '{"name":"a","id":1,"rate":0.5,"on":true,"opts":{},"list":[1,[2]]}' > "$1/body"
}

# Grafana data-source requests: the first byte picks the search or the query reader.
seed_grafana() {  # seed_grafana <folder>
  mkdir -p "$1"
  local fixture
  for fixture in tests/src/http/grafana/*.json; do
    { printf '\x00'; cat "$fixture"; } > "$1/search-$(basename "$fixture" .json)"
    { printf '\x01'; cat "$fixture"; } > "$1/query-$(basename "$fixture" .json)"
  done
}

# Reports from libraries' headers listed there are not findings of ours; everything else still
# stops the run.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}:suppressions=$root/fuzz/ubsan-suppressions.txt"

mkdir -p "$build/findings"

# fuzz_one <program>: seeds the target's corpus, runs it and prints its summary in one piece (the
# targets run side by side, one per processor); a failed run leaves "$build/<target>.failed".
fuzz_one() {
  local program="$1" target corpus report
  target="$(basename "$program")"
  corpus="$build/corpus/$target"
  case "$target" in
    fuzz_variant_decoder) seed Variant "$corpus" ;;
    fuzz_data_value_decoder) seed DataValue "$corpus" ;;
    fuzz_extension_object_decoder) seed ExtensionObject "$corpus" ;;
    fuzz_response_decoder) seed_responses "$corpus" ;;
    fuzz_jwt_access_token) seed_tokens "$corpus" ;;
    fuzz_entity_request_target) seed_targets "$corpus" ;;
    fuzz_influx_replies) seed_influx_replies "$corpus" ;;
    fuzz_entity_request) seed_requests "$corpus" ;;
    fuzz_grafana_request) seed_grafana "$corpus" ;;
    *) mkdir -p "$corpus" ;;
  esac
  rm -f "$build/$target.failed"
  if ! "$program" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=4096 \
       -artifact_prefix="$build/findings/$target-" -print_final_stats=1 2>"$build/$target.log"; then
    report="$(tail -n 60 "$build/$target.log")"
    touch "$build/$target.failed"
  else
    report="$(grep -E '^(stat::number_of_executed_units|Done)' "$build/$target.log" || true)"
  fi
  printf '== %s for %ss\n%s\n' "$target" "$seconds" "$report"
}

parallel="$(nproc)"
for program in "$build"/fuzz/fuzz_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || true
  done
  fuzz_one "$program" &
done
wait

status=0
for failed in "$build"/*.failed; do
  [ -e "$failed" ] && status=1
done
exit $status
