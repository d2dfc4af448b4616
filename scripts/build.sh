#!/usr/bin/env bash
# Sets up a fresh machine, builds the four modules (into build/modules/) and
# the rig, then renders every gauge into gallery/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-packages.sh
# Ninja for a new build folder; an existing one keeps the generator it was made with.
generator=(); [[ -f build/CMakeCache.txt ]] || generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" -DGAUGE_RIG_FUZZ=ON >/dev/null
cmake --build build
if [[ -x build/rig/gauge-rig && -f scripts/gallery.txt ]]; then
  build/rig/gauge-rig run scripts/gallery.txt -o gallery
fi
echo "Modules: $(ls build/modules/*.gau | tr '\n' ' ')"
