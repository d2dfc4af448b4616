#!/usr/bin/python3
"""Figures for the live panel: the CPU that `gauge-rig serve` spends per gauge
at 18 frames a second, and the frame rate each gauge holds when 16 run at once.

    serve_bench.py GAUGE_RIG MODULE_DIR [--seconds S]

Each case starts `gauge-rig serve` on a free port, lets it settle for a second,
then measures for S seconds (default 5): the server's CPU time (user and
system, from /proc) as a share of one core, and each gauge's updates a second
(from /api/state at the start and the end; a server without per-gauge counts
gives its one frame counter). Prints Markdown tables.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import time
import urllib.request

# The gauge list, as the build and the packer read it.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gauges", "manifest.json"),
          encoding="utf-8") as _manifest:
    MODULES = [g["module"] for g in json.load(_manifest)["gauges"]]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime


def measure(rig, paths, seconds):
    proc = subprocess.Popen([rig, "serve", *paths, "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(re.search(r"http://127\.0\.0\.1:(\d+)/", proc.stdout.readline()).group(1))

        def state():
            with urllib.request.urlopen("http://127.0.0.1:%d/api/state" % port, timeout=10) as r:
                return json.load(r)

        def counts(s):
            return [g.get("updates", s["frame"]) for g in s["gauges"]]

        time.sleep(1)
        first, cpu0, t0 = counts(state()), cpu_seconds(proc.pid), time.monotonic()
        time.sleep(seconds)
        last, cpu1, t1 = counts(state()), cpu_seconds(proc.pid), time.monotonic()
    finally:
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=30)
    rates = [(b - a) / (t1 - t0) for a, b in zip(first, last)]
    return 100 * (cpu1 - cpu0) / (t1 - t0), rates


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rig")
    parser.add_argument("modules")
    parser.add_argument("--seconds", type=float, default=5)
    args = parser.parse_args()
    path = lambda name: os.path.join(args.modules, name + ".gau")

    print("### serve: CPU per gauge at 18 frames a second\n")
    print("| Gauges | CPU, % of one core | per gauge | Updates a second, lowest gauge |")
    print("|---|---:|---:|---:|")
    cases = [(name, [path(name)]) for name in MODULES]
    cases += [("all four", [path(n) for n in MODULES]), ("16 (each module 4 times)", [path(n) for n in MODULES] * 4)]
    for label, paths in cases:
        cpu, rates = measure(args.rig, paths, args.seconds)
        print("| %s | %.1f | %.2f | %.1f |" % (label, cpu, cpu / len(paths), min(rates)))


if __name__ == "__main__":
    main()
