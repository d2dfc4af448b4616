#!/usr/bin/env bash
# Builds everything (scripts/build.sh), then makes the pilots' package
# dist/gauges-VERSION.zip: the four modules, INSTALL.txt, a picture of each gauge
# and SHA256.txt. The same commit gives the same zip, byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
/usr/bin/python3 release/make_package.py --modules build/modules --rig build/rig/gauge-rig -o dist
