#!/usr/bin/python3
"""Figures for the live panel: the CPU that `gauge-rig serve` spends at 18
frames a second, polled as the page polls it, and the frame rate each gauge
holds, for each module alone and for 1, 4, 16 and 64 gauges at once.

    serve_bench.py GAUGE_RIG MODULE_DIR [--seconds S] [--counts 1,4,16,64]

Each case starts `gauge-rig serve` on a free port, lets it settle for a second,
then measures for S seconds (default 5) while a client does what the page
does: asks for /api/state every 100 ms (passing back the state's "version" as
`since` when the server gives one) and fetches each picture whose version
changed. Measured: the server's CPU time (user and system, from /proc) as a
share of one core, each gauge's updates a second (from the state at the start
and the end), and the bytes of state the page reads a second. Prints Markdown
tables.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import threading
import time
import urllib.request

# The gauge list, as the build and the packer read it.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gauges", "manifest.json"),
          encoding="utf-8") as _manifest:
    MODULES = [g["module"] for g in json.load(_manifest)["gauges"]]

POLL_SECONDS = 0.1  # the page's poll period (rig/serve/page/app.js, POLL_MS)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime


class Page:
    """Polls like the page: the state, then each picture that changed."""

    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.version = None
        self.pictures = {}
        self.updates = {}  # gauge id -> its latest update count
        self.state_bytes = 0
        self.stop = threading.Event()

    def get(self, path):
        with urllib.request.urlopen(self.base + path, timeout=10) as r:
            return r.read()

    def poll(self):
        since = "" if self.version is None else "?since=%d" % self.version
        body = self.get("/api/state" + since)
        self.state_bytes += len(body)
        state = json.loads(body)
        self.version = state.get("version")
        for g in state["gauges"]:
            self.updates[g["id"]] = g.get("updates", state["frame"])
            if "picture" in g and g.get("width") != 0 and self.pictures.get(g["id"]) != g["picture"]:
                self.pictures[g["id"]] = g["picture"]
                self.get("/api/gauge/%d/picture.png?v=%d" % (g["id"], g["picture"]))

    def run(self):
        while not self.stop.is_set():
            self.poll()
            self.stop.wait(POLL_SECONDS)


def measure(rig, paths, seconds):
    proc = subprocess.Popen([rig, "serve", *paths, "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(re.search(r"http://127\.0\.0\.1:(\d+)/", proc.stdout.readline()).group(1))
        page = Page(port)
        page.poll()
        poller = threading.Thread(target=page.run)
        poller.start()
        time.sleep(1)
        first, bytes0 = dict(page.updates), page.state_bytes
        cpu0, t0 = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(seconds)
        last, bytes1 = dict(page.updates), page.state_bytes
        cpu1, t1 = cpu_seconds(proc.pid), time.monotonic()
        page.stop.set()
        poller.join()
    finally:
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=30)
    rates = [(last[i] - first[i]) / (t1 - t0) for i in first]
    return 100 * (cpu1 - cpu0) / (t1 - t0), rates, (bytes1 - bytes0) / (t1 - t0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rig")
    parser.add_argument("modules")
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--counts", default="1,4,16,64", help="gauge counts to measure (each module in turn)")
    args = parser.parse_args()
    path = lambda name: os.path.join(args.modules, name + ".gau")

    print("### serve: CPU at 18 frames a second, polled as the page polls\n")
    print("| Gauges | CPU, % of one core | per gauge | Updates a second, lowest gauge | State read, KB a second |")
    print("|---|---:|---:|---:|---:|")
    cases = [(name, [path(name)]) for name in MODULES]
    for n in [int(c) for c in args.counts.split(",") if c]:
        cases.append(("%d (modules in turn)" % n, [path(MODULES[i % len(MODULES)]) for i in range(n)]))
    for label, paths in cases:
        cpu, rates, state_rate = measure(args.rig, paths, args.seconds)
        print("| %s | %.1f | %.2f | %.1f | %.1f |" % (label, cpu, cpu / len(paths), min(rates), state_rate / 1000),
              flush=True)


if __name__ == "__main__":
    main()
