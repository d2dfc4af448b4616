#!/usr/bin/env bash
# Builds the libFuzzer target over the rig's PE loader, resource reader and
# inspect (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and runs it,
# seeded with the built modules and the regression files.
#
#   scripts/fuzz-pe.sh [SECONDS] [libFuzzer flags...]     (default 600 s)
#
# Findings land in build-fuzz/artifacts/; the corpus grows in build-fuzz/corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
shift || true

# clang and its runtime libraries are needed here only, not by the normal build.
missing=()
for pkg in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  sudo_cmd=(); [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
scripts/install-packages.sh

build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target gauge_modules
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz

mkdir -p build-fuzz/corpus build-fuzz/artifacts
cp -n "$build"/modules/*.gau tests/data/pe/tiny.dll tests/data/regressions/* build-fuzz/corpus/ 2>/dev/null || true
exec build-fuzz/pe_fuzzer build-fuzz/corpus -dict=fuzz/pe.dict -max_total_time="$seconds" -timeout=10 \
  -rss_limit_mb=4096 -artifact_prefix=build-fuzz/artifacts/ -print_final_stats=1 "$@"
