#!/usr/bin/env python3
"""The tables of docs/rig.md against the rig as built: the script lines, the commands that take --json,
the whole-number ranges, the exit codes and the live panel's requests. Each test reads the table from the
doc and asks the rig, so a doc that says one thing while the rig does another fails here.

Run by CTest with GAUGE_BUILD_DIR set to the build folder.
"""

import json
import os
import pathlib
import re
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("GAUGE_BUILD_DIR", ROOT / "build")).resolve()
RIG = str(BUILD / "rig" / "gauge-rig")
MODULE = str(BUILD / "modules" / "korrin.gau")
DOC = ROOT / "docs" / "rig.md"


def rig(*args, stdin=None):
    return subprocess.run([RIG, *args], capture_output=True, text=True, timeout=120, input=stdin)


def table_after(heading_pattern):
    """The rows of the first Markdown table from the line matching heading_pattern (a heading above it, or
    its header row), without its header row, as lists of cells."""
    lines = DOC.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if re.search(heading_pattern, line))
    rows, inside = [], False
    for line in lines[start:]:
        if line.startswith("|"):
            inside = True
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if not set("".join(cells)) <= set("-: "):
                rows.append(cells)
        elif inside:
            break
    return rows[1:]  # without the header row


def code(cell):
    """The text of a cell's `code` spans, or the cell itself."""
    spans = re.findall(r"`([^`]*)`", cell)
    return spans[0] if spans else cell


class ScriptLines(unittest.TestCase):
    def test_the_table_of_lines_is_the_rigs_list_of_verbs(self):
        documented = [code(row[0]) for row in table_after(r"^\| Line \| Meaning \|$")]
        help_text = rig("run", "--help").stdout
        grammar = help_text[help_text.index("A script's lines"):].split("\n\n")[0].splitlines()[1:]
        verbs = [line.strip() for line in grammar if line.startswith("  ") and not line.startswith("    ")]
        self.assertEqual(documented, verbs)


class JsonOutput(unittest.TestCase):
    def test_the_commands_that_take_json_are_those_documented(self):
        commands = re.findall(r"^  (\w+)\s", rig("--help").stdout.split("SUBCOMMANDS:")[-1], re.M)
        self.assertTrue(commands)
        takes = [c for c in commands if "--json" in rig(c, "--help").stdout]
        documented = [code(row[0]) for row in table_after(r"^## Machine-readable output: `--json`")]
        self.assertEqual(sorted(takes), sorted(documented))
        first = DOC.read_text().split("## Machine-readable output: `--json`")[1].strip().split(" take `--json`")[0]
        self.assertEqual(sorted(re.findall(r"`(\w+)`", first)), sorted(takes))


class Ranges(unittest.TestCase):
    # A way to put each documented number out of its range; the rig's refusal names the range.
    PROVOKE = {
        "click X and Y": ["click", MODULE, "50000", "0"],
        "event mask": ["click", MODULE, "1", "1", "--event", "0x100000000"],
        "selection code": ["render", MODULE, "--select", "0x100000000", "-o", "x.png"],
        "token": ["frame", MODULE, "--set", "4294967296=1"],
        "--scale": ["render", MODULE, "--scale", "0", "-o", "x.png"],
        "--port": ["serve", MODULE, "--port", "70000"],
        "--calls": ["fuzz", "--calls", "0", MODULE],
        "--seed": ["fuzz", "--seed", "-1", MODULE],
        "--jobs": ["fuzz", "--jobs", "0", MODULE],
        "frame count": ["run", "-", "-o", "out"],
        "--base": ["frame", MODULE, "--base", "0x12345"],
    }
    SCRIPT = "load %s\nupdate 0\n" % MODULE

    def test_each_documented_range_is_the_one_the_rig_refuses_with(self):
        rows = table_after(r"^\| Number \| Range \|$")
        self.assertEqual(len(rows), len(self.PROVOKE), "a range row without a case here, or a case without a row")
        for label, documented in rows:
            key = next((k for k in self.PROVOKE if label.startswith(k) or code(label) == k), None)
            self.assertIsNotNone(key, label)
            with self.subTest(label), tempfile.TemporaryDirectory() as scratch:
                ran = subprocess.run([RIG, *self.PROVOKE[key]], capture_output=True, text=True, timeout=120,
                                     input=self.SCRIPT, cwd=scratch)
                self.assertEqual(ran.returncode, 2, ran.stderr)
                self.assertRegex(ran.stderr, r"out of range: " + re.escape(documented) + r"\b")


class ExitCodes(unittest.TestCase):
    # What the rig does, and a phrase of the documented meaning of the code it gives.
    CASES = [
        (["--help"], 0, "--help"),
        (["frame", "/tmp"], 1, "a module path or `-o` that is a folder"),
        (["render", MODULE, "-o", "/tmp"], 1, "a module path or `-o` that is a folder"),
        (["frame", "/no/such.gau"], 1, "cannot be read"),
        (["run", "/tmp", "-o", "out"], 2, "a script path that is a folder"),
        (["frame", MODULE, "--scale", "2"], 2, "an unknown command or option"),
        (["frame", MODULE, "--base", "1"], 2, "out of range"),
    ]

    def test_each_code_means_what_the_table_says(self):
        meanings = {}
        for codes, meaning in table_after(r"^### Exit codes$"):
            for c in codes.split(","):
                meanings[int(c)] = meaning
        self.assertEqual(sorted(meanings), [0, 1, 2, 130, 143])
        for args, expected, phrase in self.CASES:
            with self.subTest(args), tempfile.TemporaryDirectory() as scratch:
                ran = subprocess.run([RIG, *args], capture_output=True, text=True, timeout=120, cwd=scratch)
                self.assertEqual(ran.returncode, expected, ran.stderr)
                self.assertIn(phrase, meanings[expected])


class PanelRequests(unittest.TestCase):
    def test_the_request_table_is_what_serve_serves(self):
        server = subprocess.Popen([RIG, "serve", MODULE, "--port", "0"], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        try:
            port = None
            deadline = time.monotonic() + 60
            while port is None and time.monotonic() < deadline:
                line = server.stdout.readline()
                found = re.search(r"127\.0\.0\.1:(\d+)", line)
                port = found and int(found.group(1))
            self.assertIsNotNone(port, "serve did not say where it listens")
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/api/nosuch" % port, timeout=30)
                self.fail("an unknown path was served")
            except urllib.error.HTTPError as e:
                self.assertEqual(e.code, 404)
                answer = e.read().decode()
        finally:
            server.terminate()
            server.wait(timeout=30)
        served = sorted(re.findall(r"(GET|POST) (/api/\S+?)[,)\s]", answer))
        served = sorted((m, p.replace("{N}", "N")) for m, p in served)
        # A row of the same path with a query (GET /api/state?since=V) is that route asked another way.
        documented = sorted({(m, p.split("?")[0]) for m, p in (code(row[0]).split(" ", 1)
                                                               for row in table_after(r"^\| Request \| Body \| Answer \|$"))})
        self.assertTrue(served, answer)
        self.assertEqual(documented, served)


if __name__ == "__main__":
    unittest.main()
