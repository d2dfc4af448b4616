#!/usr/bin/env bash
# Sets up a fresh machine if needed, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-packages.sh
# Ninja for a new build folder; an existing one keeps the generator it was made with.
generator=(); [[ -f build/CMakeCache.txt ]] || generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" -DGAUGE_RIG_FUZZ=ON >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"
