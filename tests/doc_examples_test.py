#!/usr/bin/env python3
"""scripts/doc_examples.py on small documents of its own: a stale example fails with a diff at the
file's line, --write mends exactly the output lines, a block it cannot run is an error, and what an
example writes stays out of the tree. Run with the build folder in GAUGE_BUILD_DIR."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "scripts" / "doc_examples.py"
BUILD = os.environ.get("GAUGE_BUILD_DIR", str(ROOT / "build"))
VERSION = (ROOT / "VERSION").read_text().strip()


class DocExamples(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix=f"doc-examples-test-{os.getpid()}-"))
        self.addCleanup(shutil.rmtree, self.dir)

    def doc(self, text):
        path = self.dir / "guide.md"
        path.write_text(text)
        return path

    def run_script(self, *args):
        return subprocess.run([sys.executable, str(SCRIPT), "--build", BUILD, *map(str, args)],
                              capture_output=True, text=True, timeout=300)

    def test_a_stale_example_fails_with_its_diff_and_write_mends_only_its_output(self):
        text = ("# Guide\n\nprose\n\n```\n$ build/rig/gauge-rig --version\ngauge-rig 0.0.1\nan old line\n```\n\n"
                "```sh\nbuild/rig/gauge-rig --version\n```\n")
        path = self.doc(text)
        result = self.run_script(path)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"{path}:6: $ build/rig/gauge-rig --version", result.stdout)
        self.assertIn("@@ -7,2 +7 @@\n-gauge-rig 0.0.1\n-an old line\n+gauge-rig " + VERSION + "\n", result.stdout)
        self.assertEqual(path.read_text(), text)  # a check never writes

        result = self.run_script("--write", path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(path.read_text(), text.replace("gauge-rig 0.0.1\nan old line\n", f"gauge-rig {VERSION}\n"))
        self.assertEqual(self.run_script(path).returncode, 0)

    def test_what_it_cannot_run_is_an_error_naming_the_line(self):
        cases = [
            ("```\n$ ls -l\n```\n", "guide.md:2: only build/rig/gauge-rig commands run as examples: ls -l"),
            ("```\nprose first\n$ build/rig/gauge-rig --version\n```\n",
             "guide.md:2: an example block starts with its \"$ \" command line"),
            ("```\n$ build/rig/gauge-rig --version\n", "guide.md:1: a fenced block that is never closed"),
        ]
        for text, message in cases:
            with self.subTest(message):
                result = self.run_script(self.doc(text))
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)

    def test_a_file_an_example_writes_stays_out_of_the_tree(self):
        name = f"doc-examples-{os.getpid()}.png"
        path = self.doc(f"```\n$ build/rig/gauge-rig render build/modules/ombrel.gau -o {name}\n```\n")
        result = self.run_script("--write", path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"wrote {name} (", path.read_text())
        self.assertFalse((ROOT / name).exists())
        self.assertFalse((self.dir / name).exists())


if __name__ == "__main__":
    unittest.main()
