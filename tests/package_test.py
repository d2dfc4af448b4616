#!/usr/bin/python3
"""The pilots' package: it is the same bytes wherever it is built, it holds what
the guide says it holds, and the guide's panel lines are the ones the rig prints
for the very modules in the zip.

Run by CTest with GAUGE_SOURCE_DIR, GAUGE_BUILD_DIR and GAUGE_PAINTER set.
"""

import hashlib
import io
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

from PIL import Image

SOURCE = Path(os.environ["GAUGE_SOURCE_DIR"])
BUILD = Path(os.environ["GAUGE_BUILD_DIR"])
PAINTER = Path(os.environ["GAUGE_PAINTER"])
RIG = BUILD / "rig" / "gauge-rig"
VERSION = (SOURCE / "VERSION").read_text().strip()
MODULES = [g["module"] for g in json.loads((SOURCE / "gauges" / "manifest.json").read_text())["gauges"]]
ZIP_NAME = f"gauges-{VERSION}.zip"
# What a module's build and the packer read; a copy of these stands for another machine's clone.
SOURCE_PARTS = ["VERSION", "cmake", "gauges", "interface", "release"]


def make_package(source, modules, out, cwd, env=None):
    return subprocess.run(["/usr/bin/python3", str(source / "release" / "make_package.py"), "--modules",
                           str(modules), "--rig", str(RIG), "-o", str(out)],
                          cwd=cwd, env=env, capture_output=True, text=True)


def configure_modules(source, folder):
    return subprocess.run(["cmake", "-S", str(source / "gauges"), "-B", str(folder), "-G", "Ninja",
                           f"-DCMAKE_TOOLCHAIN_FILE={source / 'cmake' / 'i686-w64-mingw32.cmake'}",
                           f"-DPAINTER={PAINTER}", f"-DMODULE_DIR={folder / 'modules'}"],
                          capture_output=True, text=True)


def build_modules(source, folder):
    configured = configure_modules(source, folder)
    assert configured.returncode == 0, configured.stderr
    subprocess.run(["cmake", "--build", str(folder)], check=True, capture_output=True)
    return folder / "modules"


def copy_sources(to):
    to.mkdir(parents=True)
    for part in SOURCE_PARTS:
        (shutil.copytree if (SOURCE / part).is_dir() else shutil.copy2)(SOURCE / part, to / part)
    return to


def commit_time():
    r = subprocess.run(["git", "-C", str(SOURCE), "log", "-1", "--format=%ct"], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def panel_lines(report):
    return [line.strip() for line in report.splitlines() if re.match(r"^  gauge\d\d=\w", line)]


class Reproducible(unittest.TestCase):
    def test_two_builds_in_separate_folders_give_the_same_modules_and_zip(self):
        with tempfile.TemporaryDirectory(prefix="gauges-repro-") as tmp:
            tmp = Path(tmp)
            # The second build works from a copy of the sources in another place.
            copy = copy_sources(tmp / "elsewhere" / "src")
            modules_a = build_modules(SOURCE, tmp / "a")
            modules_b = build_modules(copy, tmp / "elsewhere" / "b")
            for m in MODULES:
                with self.subTest(module=m):
                    a = (modules_a / f"{m}.gau").read_bytes()
                    self.assertEqual(a, (modules_b / f"{m}.gau").read_bytes(), "two builds differ")
                    self.assertEqual(a, (BUILD / "modules" / f"{m}.gau").read_bytes(), "differs from build/")

            # One package dated by git, the other by SOURCE_DATE_EPOCH set to the same commit.
            env_a = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
            env_b = dict(env_a)
            if commit_time():
                env_b["SOURCE_DATE_EPOCH"] = commit_time()
            ra = make_package(SOURCE, modules_a, tmp / "a" / "dist", tmp / "a", env_a)
            rb = make_package(copy, modules_b, tmp / "elsewhere" / "dist", copy, env_b)
            self.assertEqual(ra.returncode, 0, ra.stderr)
            self.assertEqual(rb.returncode, 0, rb.stderr)
            zip_a = (tmp / "a" / "dist" / ZIP_NAME).read_bytes()
            zip_b = (tmp / "elsewhere" / "dist" / ZIP_NAME).read_bytes()
            self.assertEqual(hashlib.sha256(zip_a).hexdigest(), hashlib.sha256(zip_b).hexdigest())
            with zipfile.ZipFile(io.BytesIO(zip_a)) as z:
                dated = time.gmtime(int(commit_time()))[:6] if commit_time() else (1980, 1, 1, 0, 0, 0)
                dated = dated[:5] + (dated[5] // 2 * 2,)  # a zip keeps time in 2-second steps
                for info in z.infolist():
                    self.assertEqual(info.date_time, dated, f"{info.filename} is not dated by the commit")
                    for path in (str(tmp), str(SOURCE)):
                        self.assertNotIn(path.encode(), z.read(info), f"a path of the building machine in {info.filename}")


class Contents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="gauges-contents-")
        result = make_package(SOURCE, BUILD / "modules", Path(cls.tmp.name), cls.tmp.name)
        assert result.returncode == 0, result.stderr
        cls.zip = zipfile.ZipFile(Path(cls.tmp.name) / ZIP_NAME)
        cls.files = {name: cls.zip.read(name) for name in cls.zip.namelist()}

    @classmethod
    def tearDownClass(cls):
        cls.zip.close()
        cls.tmp.cleanup()

    def test_contents_list(self):
        self.assertEqual(self.zip.namelist(),
                         [f"{m}.gau" for m in MODULES] + ["INSTALL.txt"] + [f"{m}.bmp" for m in MODULES]
                         + ["SHA256.txt"])
        for name in self.zip.namelist():
            self.assertRegex(name, r"^[A-Za-z0-9_-]{1,8}(\.[A-Za-z0-9_-]{1,3})?$", "not an 8.3 name")
        for m in MODULES:
            self.assertEqual(self.files[f"{m}.gau"], (BUILD / "modules" / f"{m}.gau").read_bytes(),
                             f"{m}.gau is not the module as built")

    def test_checksums_cover_every_other_file(self):
        text = self.files["SHA256.txt"].decode("ascii")
        self.assertTrue(text.endswith("\r\n"))
        sums = {}
        for line in text.split("\r\n")[:-1]:
            digest, name = re.fullmatch(r"([0-9a-f]{64})  (\S+)", line).groups()
            sums[name] = digest
        self.assertEqual(sorted(sums), sorted(n for n in self.files if n != "SHA256.txt"))
        for name, digest in sums.items():
            self.assertEqual(hashlib.sha256(self.files[name]).hexdigest(), digest, name)

    def test_guide_reads_in_notepad_of_the_era(self):
        raw = self.files["INSTALL.txt"]
        raw.decode("ascii")
        self.assertEqual(raw.count(b"\n"), raw.count(b"\r\n"), "line endings that are not CRLF")
        self.assertIn(f"Version {VERSION}".encode(), raw)
        for number, line in enumerate(raw.decode("ascii").split("\r\n"), 1):
            self.assertLessEqual(len(line), 72, f"line {number} too wide without word wrap: {line}")
        self.assertNotIn(b"@", raw, "a placeholder of the template is left")

    def printed_panel_lines(self):
        """What inspect prints for each module in the zip: its line without and with the width."""
        printed = {}
        with tempfile.TemporaryDirectory() as unpacked:
            for m in MODULES:
                module = Path(unpacked) / f"{m}.gau"
                module.write_bytes(self.files[f"{m}.gau"])
                report = subprocess.run([str(RIG), "inspect", str(module)], capture_output=True, text=True)
                self.assertEqual(report.returncode, 0, report.stdout)
                printed[m] = panel_lines(report.stdout)
                self.assertEqual(len(printed[m]), 2, report.stdout)
        return printed

    def guide_lines(self):
        return [line.strip() for line in self.files["INSTALL.txt"].decode("ascii").split("\r\n")]

    def test_every_panel_line_is_what_inspect_prints_for_the_shipped_module(self):
        printed = self.printed_panel_lines()
        blocks, previous = [], ""
        for line in self.guide_lines():
            if panel_lines("  " + line):
                if not panel_lines("  " + previous):
                    blocks.append([])
                blocks[-1].append(line)
            previous = line
        # Each gauge's two lines as inspect prints them, in the guide's order, then the worked example.
        self.assertEqual(blocks[:len(MODULES)], [printed[m] for m in MODULES])
        self.assertEqual(len(blocks), len(MODULES) + 1, "one worked example after the gauges' lines")

    def test_the_worked_example_is_the_line_with_the_width_placed_as_its_text_says(self):
        printed = self.printed_panel_lines()
        guide = self.guide_lines()
        at = [i for i, line in enumerate(guide) if panel_lines("  " + line)][-1]
        example = guide[at]
        # The paragraph that leads up to it says where the line goes.
        start = at
        while start > 0 and guide[start - 1] == "":
            start -= 1
        end = start
        while start > 0 and guide[start - 1] != "":
            start -= 1
        said = " ".join(guide[start:end])
        number, module, x, y = re.match(r"gauge(\d\d)=([^!]+)!\S+, (-?\d+), (-?\d+)", example).groups()
        self.assertIn(f"gauge{int(number) - 1:02d}", said, "the number follows the last line the text names")
        self.assertIn(f"{x} across", said)
        self.assertIn(f"{y} down", said)
        self.assertIn("width", said)
        with_width = printed[module][-1]
        self.assertRegex(with_width, r", 0, 0, \d+$", "inspect's second line carries the width")
        self.assertEqual(example, re.sub(r"^gauge00=(\S+), 0, 0,", rf"gauge{number}=\1, {x}, {y},", with_width))

    def test_previews_are_bitmaps_that_paint_opens(self):
        for m in MODULES:
            with self.subTest(module=m), Image.open(io.BytesIO(self.files[f"{m}.bmp"])) as picture:
                self.assertEqual((picture.format, picture.mode), ("BMP", "RGB"))


class Errors(unittest.TestCase):
    def test_the_modules_folder_must_hold_the_gauge_list_exactly(self):
        built = BUILD / "modules"
        cases = [
            # what the modules folder holds, what the refusal names
            ("nothing", [], "korrin.gau: no such module"),
            ("all but the last listed", MODULES[:-1], f"{MODULES[-1]}.gau: no such module"),
            ("a fifth module the list lacks", MODULES + ["fifth"], "fifth.gau in "),
        ]
        for what, names, refusal in cases:
            with self.subTest(what), tempfile.TemporaryDirectory(prefix=f"gauges-refused-{os.getpid()}-") as tmp:
                modules = Path(tmp) / "modules"
                modules.mkdir()
                for name in names:
                    shutil.copy2(built / f"{name if name in MODULES else MODULES[0]}.gau", modules / f"{name}.gau")
                result = make_package(SOURCE, modules, Path(tmp) / "dist", tmp)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(refusal, result.stderr)
                self.assertFalse((Path(tmp) / "dist").exists(), "something was written")

    def test_a_module_the_rig_refuses_stops_the_package_with_its_reasons(self):
        def subsystem_5(src, modules):
            module = bytearray((modules / f"{MODULES[0]}.gau").read_bytes())
            optional_header = struct.unpack_from("<I", module, 0x3C)[0] + 24
            struct.pack_into("<H", module, optional_header + 48, 5)  # major subsystem version
            (modules / f"{MODULES[0]}.gau").write_bytes(module)

        def another_version(src, modules):
            (src / "VERSION").write_text("9.9.9\n")

        for change, refusal in [
                (subsystem_5, f"{MODULES[0]}.gau: Windows 95/98 would not load it:\n"
                              f"  ! subsystem and OS versions must be 4.x"),
                (another_version, f"{MODULES[0]}.gau: its version resource says {VERSION}.0, not 9.9.9.x")]:
            with self.subTest(change.__name__), tempfile.TemporaryDirectory(prefix=f"gauges-unfit-{os.getpid()}-") as tmp:
                src, modules = copy_sources(Path(tmp) / "src"), Path(tmp) / "modules"
                shutil.copytree(BUILD / "modules", modules)
                change(src, modules)
                result = make_package(src, modules, Path(tmp) / "dist", tmp)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(refusal, result.stderr)
                self.assertFalse((Path(tmp) / "dist").exists(), "something was written")

    def test_the_gauge_folders_must_be_the_gauge_lists(self):
        def add_unlisted_folder(src):
            (src / "gauges" / "fifth").mkdir()
            (src / "gauges" / "fifth" / "fifth.cpp").write_text("int fifth;\n")

        def list_a_missing_folder(src):
            manifest = json.loads((src / "gauges" / "manifest.json").read_text())
            manifest["gauges"].append(dict(manifest["gauges"][0], module="fifth", folder="fifth"))
            (src / "gauges" / "manifest.json").write_text(json.dumps(manifest))

        for change, refusal in [(add_unlisted_folder, "gauges/fifth is a gauge folder that"),
                                (list_a_missing_folder, "fifth's folder gauges/fifth is missing")]:
            with self.subTest(change.__name__), tempfile.TemporaryDirectory(prefix=f"gauges-list-{os.getpid()}-") as tmp:
                src = copy_sources(Path(tmp) / "src")
                change(src)
                result = configure_modules(src, Path(tmp) / "build")
                self.assertNotEqual(result.returncode, 0, "the modules' build went on")
                self.assertIn(refusal, " ".join(result.stderr.split()))


if __name__ == "__main__":
    unittest.main()
