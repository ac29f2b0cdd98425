#!/usr/bin/env bash
# Runs the checks of .clang-tidy through the compile database of a plain build (no precompiled
# headers, no unity sources: each file is checked with its own includes).
#   bash scripts/tidy.sh            the C++ files that the last commit and the working tree change
#   bash scripts/tidy.sh --all      every C++ source file of the build
#   bash scripts/tidy.sh FILE...    the given files
# Headers are checked through the sources that include them; a changed header brings in the
# sources of its folder. Fails on any finding.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

build="${QUARVO_TIDY_BUILD_DIR:-build/tidy}"
jobs="${QUARVO_TIDY_JOBS:-2}"
runner=""
for candidate in run-clang-tidy-14 run-clang-tidy; do
  if command -v "$candidate" >/dev/null 2>&1; then runner="$candidate"; break; fi
done
if [ -z "$runner" ]; then
  echo "tidy.sh: clang-tidy is not installed (bash scripts/install-deps.sh --tests)" >&2
  exit 2
fi

# Configuring only writes the compile database; nothing is built.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARVO_BUILD_BENCH=ON \
  -DQUARVO_PCH=OFF -DQUARVO_UNITY_TESTS=OFF -DQUARVO_UNITY_LIBRARIES=OFF >/dev/null

in_database() {  # the sources of the compile database, one absolute path a line
  python3 -c 'import json, sys
for entry in json.load(open(sys.argv[1])):
    print(entry["file"])' "$build/compile_commands.json" | sort -u
}

sources=()
case "${1:-}" in
  --all)
    mapfile -t sources < <(in_database | grep -v -E '/(build|generated)/')
    ;;
  "")
    changed="$( { git diff --name-only HEAD~1 2>/dev/null || true; git diff --name-only HEAD; } |
      grep -E '\.(h|hpp|cpp|cc)$' | sort -u || true)"
    known="$(in_database)"
    while IFS= read -r file; do
      [ -n "$file" ] && [ -f "$file" ] || continue
      case "$file" in
        # A header is checked through the sources beside it (a public header of the OPC UA
        # library through the sources of its subsystem's folder).
        *.h|*.hpp)
          folder="$(dirname "$file")/"
          folder="$root/${folder/OpcUaSdk\/include\/opcua\//OpcUaSdk/}"
          while IFS= read -r source; do
            case "${source#"$folder"}" in */*) ;; *) sources+=("$source") ;; esac
          done < <(grep -F "$folder" <<< "$known" || true) ;;
        *) if grep -qx -F "$root/$file" <<< "$known"; then sources+=("$root/$file"); fi ;;
      esac
    done <<< "$changed"
    ;;
  *)
    for file in "$@"; do sources+=("$(realpath "$file")"); done
    ;;
esac

if [ "${#sources[@]}" = 0 ]; then
  echo "tidy.sh: no C++ source to check"
  exit 0
fi
mapfile -t sources < <(printf '%s\n' "${sources[@]}" | sort -u)
echo "tidy.sh: checking ${#sources[@]} files"
# run-clang-tidy takes its file arguments as patterns: escape what a path may hold.
escaped() { printf '%s' "$1" | sed 's/[][\.*^$+?(){}|]/\\&/g'; }
patterns=()
for source in "${sources[@]}"; do patterns+=("^$(escaped "$source")\$"); done
# The project's headers, by their place below this checkout or below the build's layer folders
# (cmake/Layers.cmake), through which the sources include most of them; never by the name of the
# folder the checkout happens to live in.
header_filter="^($(escaped "$root")/(OpcUaSdk|src|quarvo-logger|runtime|tests|bench|fuzz)|$(escaped "$(realpath "$build")")/layers)/"
"$runner" -p "$build" -j "$jobs" -quiet -header-filter="$header_filter" "${patterns[@]}"
