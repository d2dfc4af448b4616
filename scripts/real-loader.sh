#!/usr/bin/env bash
# The real-loader check: runs the case table (realloader/cases.txt) through the
# modules under a real Windows loader (Wine, in an emulated i386 PC) and through
# the rig, under three x87 control words, and compares the observations line by
# line. Prints a short table; exits 1 on any difference or reported fault. The
# cases that break a rule on purpose (realloader/fault-cases.txt) run under one
# control word; there every case must end in its fault, the same on both hosts.
#
# The virtual machine's image is built on first use (several minutes) and kept in
# ~/.cache/gauges-real-loader/<key> (or $GAUGES_REAL_LOADER_CACHE/<key>), the key a
# hash of its recipe: a change of the package list or the recipe builds a new one.
# Observations and the VM's console go to build/real-loader/.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
control_words=(0x027F 0x037F 0x007F)
fault_control_word=0x027F
elapsed() { echo "$((SECONDS - started)) s"; }

scripts/install-packages.sh
scripts/install-packages.sh realloader/host-packages.txt

echo "[1/5] building the modules, the rig and the Win32 host"
generator=(); [[ -f build/CMakeCache.txt ]] || generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" >/dev/null
cmake --build build --target gauge_modules real_host rig-cases compare-observations >/dev/null

vm=realloader/vm
# A boot whose guest kernel failed under emulation is tried again, up to three boots in all.
boot() {
  local try status
  for try in 1 2 3; do
    status=0
    "$vm/boot.sh" "$@" || status=$?
    [[ $status == 3 && $try -lt 3 ]] || return $status
    echo "      booting again"
  done
}
key="$(cat "$vm/packages.txt" "$vm/build-image.sh" "$vm/init.sh" "$vm/prepare-wine.sh" | sha256sum | cut -c1-16)"
cache_root="${GAUGES_REAL_LOADER_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/gauges-real-loader}"
image="$cache_root/$key"
if [[ -f "$image/ready" ]]; then
  echo "[2/5] virtual machine image: $image (cached)"
else
  echo "[2/5] building the virtual machine image into $image (once; about 10 minutes)"
  rm -rf "$image.partial" && mkdir -p "$image.partial"
  "$vm/build-image.sh" "$image.partial"
  prep="$(mktemp -d)"
  cp "$vm/prepare-wine.sh" "$prep/run.sh"
  boot "$image.partial" "$prep" "$prep/out" --keep
  [[ -f "$prep/out/prepared" ]] || { echo "the Wine prefix could not be created (console: $prep/out/console.log)" >&2; exit 1; }
  rm -rf "$prep"
  touch "$image.partial/ready"
  rm -rf "$image" && mv "$image.partial" "$image"
  echo "      image ready after $(elapsed)"
fi

out=build/real-loader
rm -rf "$out" && mkdir -p "$out"
job="$(mktemp -d)"
trap 'rm -rf "$job"' EXIT
mkdir "$job/modules"
cp build/modules/*.gau "$job/modules/"
cp build/realloader/real-host.exe realloader/cases.txt realloader/fault-cases.txt "$job/"
cp "$vm/run-cases.sh" "$job/run.sh"
printf '%s\n' "${control_words[@]}" > "$job/control-words"
echo "$fault_control_word" > "$job/fault-control-word"

echo "[3/5] booting the virtual machine, running the cases under Wine"
boot "$image" "$job" "$out"
for cw in "${control_words[@]}"; do
  status="$(cat "$out/real-$cw.status" 2>/dev/null || echo missing)"
  [[ "$status" == 0 ]] || echo "      the Win32 host under $cw ended with status $status (see $out/real-$cw.log)"
done
status="$(cat "$out/real-faults.status" 2>/dev/null || echo missing)"
[[ "$status" == 0 ]] || echo "      the Win32 host on the faulting cases ended with status $status (see $out/real-faults.log)"

echo "[4/5] running the cases through the rig"
for cw in "${control_words[@]}"; do
  build/realloader/rig-cases realloader/cases.txt build/modules "$cw" "$out/rig-$cw.txt" || true
done
build/realloader/rig-cases realloader/fault-cases.txt build/modules "$fault_control_word" "$out/rig-faults.txt" || true

echo "[5/5] comparing"
passed=0 failed=0
summary() {  # LEFT_NAME LEFT RIGHT_NAME RIGHT -> cases observations differences faults; the report into $out
  local report="$out/compare-$1-$3.txt"
  build/realloader/compare-observations "$1" "$2" "$3" "$4" > "$report" 2>&1 || true
  local line
  line="$(tail -1 "$report" | sed -nE 's/.*: ([0-9]+) cases, ([0-9]+) observations, ([0-9]+) differences, ([0-9]+) faults$/\1 \2 \3 \4/p')"
  echo "${line:-? ? ? ?}"
}
row() {  # LABEL cases observations differences faults [FAULTS_EXPECTED]
  printf '%-34s %6s %13s %12s %7s\n' "${@:1:5}"
  if [[ "$4" == 0 && "$5" == "${6:-0}" ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}
printf '%-34s %6s %13s %12s %7s\n' "comparison" "cases" "observations" "differences" "faults"
for cw in "${control_words[@]}"; do
  read -r c o d f < <(summary "real-$cw" "$out/real-$cw.txt" "rig-$cw" "$out/rig-$cw.txt")
  row "real loader vs rig under $cw" "$c" "$o" "$d" "$f"
done
for cw in "${control_words[@]:1}"; do
  read -r c o d f < <(summary "real-0x027F" "$out/real-0x027F.txt" "real-$cw" "$out/real-$cw.txt")
  row "real loader, 0x027F vs $cw" "$c" "$o" "$d" "$f"
done
# Every faulting case reports its fault once on each side.
read -r c o d f < <(summary "real-faults" "$out/real-faults.txt" "rig-faults" "$out/rig-faults.txt")
failed_before=$failed
row "faulting cases, real loader vs rig" "$c" "$o" "$d" "$f" "$((2 * $(grep -cE '^[[:space:]]*case[[:space:]]' realloader/fault-cases.txt)))"
faults_failed=$((failed - failed_before))
# What the virtual machine's FPU makes of a load under each control word: QEMU's
# rounds it under 24-bit precision, x87 hardware never does. The modules load
# under their own control word, so this is information, not part of the check.
for cw in "${control_words[@]}"; do
  echo "CPU under $cw: $(head -1 "$out/real-$cw.txt" 2>/dev/null | sed 's/^cpu #0 probe: //; s/under the case control word //')"
done
if ((failed)); then
  echo
  for report in "$out"/compare-*.txt; do
    [[ $(wc -l < "$report") -gt 1 ]] || continue
    # The faulting cases' report lists their faults even when they are as they should be.
    [[ $report != */compare-real-faults-rig-faults.txt ]] || ((faults_failed)) || continue
    echo "== $(basename "$report" .txt)"
    head -40 "$report"
  done
  echo "Real-loader check FAILED after $(elapsed): the reports are in $out/"
  echo "real-loader: $passed passed, $failed failed"
  exit 1
fi
echo "Real-loader check passed after $(elapsed)"
echo "real-loader: $passed passed, $failed failed"
