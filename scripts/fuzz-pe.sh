#!/usr/bin/env bash
# Builds the libFuzzer target over the rig's PE loader, resource reader and
# inspect (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and runs it,
# seeded with the built modules and the regression files.
#
#   scripts/fuzz-pe.sh [SECONDS] [libFuzzer flags...]     (default 600 s)
#
# Findings land in build-fuzz/artifacts/; the corpus grows in build-fuzz/corpus/.
# Every sanitizer report halts the input as a finding: UndefinedBehaviorSanitizer
# included (the target is built with -fno-sanitize-recover=all, and halt_on_error
# says it again at run time), and the leak checker runs after each input.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
shift || true

scripts/install-packages.sh  # clang and its runtime libraries among them

# The target is part of the normal build (build/fuzz/pe_fuzzer).
build="${BUILD_DIR:-build}"
generator=(); [[ -f "$build/CMakeCache.txt" ]] || generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DGAUGE_RIG_FUZZ=ON >/dev/null
cmake --build "$build" --target gauge_modules rig_fuzzers

mkdir -p build-fuzz/corpus build-fuzz/artifacts
cp -n "$build"/modules/*.gau tests/data/pe/tiny.dll tests/data/regressions/*.gau tests/data/hostile/*.gau \
  tests/data/crafted/*.gau build-fuzz/corpus/ 2>/dev/null || true
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
exec "$build"/fuzz/pe_fuzzer build-fuzz/corpus -dict=fuzz/pe.dict -max_total_time="$seconds" -timeout=10 \
  -rss_limit_mb=4096 -detect_leaks=1 -artifact_prefix=build-fuzz/artifacts/ -print_final_stats=1 "$@"
