#!/usr/bin/python3
"""Makes the pilots' package, gauges-VERSION.zip: the modules of the gauge list
(gauges/manifest.json), INSTALL.txt, a preview picture of each gauge and SHA256.txt.

The panel lines in the guide are the ones `gauge-rig inspect --json` gives for
each module, and the pictures are what `gauge-rig render` draws, so the package
says what the rig says about the very files it ships.

The zip is the same byte for byte wherever it is made from the same sources:
fixed entry order, timestamps and attributes, no path of the machine inside.
Every name in it fits 8.3, for the simulator's era of Windows.
"""

import argparse
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

from PIL import Image

HERE = Path(__file__).resolve().parent
GUIDE_TEMPLATE = HERE / "INSTALL.txt.in"
MANIFEST = HERE.parent / "gauges" / "manifest.json"
# Where the rig draws no gauge pixel (transparent in its PNG), the BMP shows this grey.
PREVIEW_BACKGROUND = (192, 192, 192)
# When neither SOURCE_DATE_EPOCH nor git gives a date: the earliest a zip can hold.
FALLBACK_DATE = (1980, 1, 1, 0, 0, 0)
GUIDE_WIDTH = 72  # columns: Notepad of the era does not wrap lines by default


class PackageError(Exception):
    pass


def gauges():
    """The gauge list: (module, variables set for the preview, scale), in the
    order the guide lists them. (The picture is the gauge at scale times its size.)"""
    with open(MANIFEST, encoding="utf-8") as f:
        return [(g["module"], g["preview"]["set"], g["preview"]["scale"]) for g in json.load(f)["gauges"]]


def check_modules(modules_dir, names):
    """Every listed module is there, and nothing else is: a module the list lacks
    would go to the pilots without its guide lines or preview, or not at all."""
    for name in names:
        if not (modules_dir / (name + ".gau")).is_file():
            raise PackageError(f"{modules_dir / (name + '.gau')}: no such module; build the modules first "
                               f"(scripts/build.sh)")
    unlisted = sorted(p.name for p in modules_dir.glob("*.gau") if p.stem not in names)
    if unlisted:
        raise PackageError(f"{', '.join(unlisted)} in {modules_dir}: not in {MANIFEST.relative_to(HERE.parent)}; "
                           f"list a module there to ship it")


def progress(text):
    print(text, file=sys.stderr, flush=True)


def run_rig(rig, args, what):
    result = subprocess.run([str(rig), *args], capture_output=True, text=True)
    if result.returncode != 0:
        raise PackageError(f"{what}: gauge-rig {args[0]} failed (exit {result.returncode}):\n"
                           + result.stdout + result.stderr)
    return result.stdout


def inspect(rig, module, version):
    """The module's panel lines, after checking that the rig finds no fault in it,
    that Windows 95/98 would load it and that it carries this release's version."""
    result = subprocess.run([str(rig), "inspect", str(module), "--json"], capture_output=True, text=True)
    try:
        report = json.loads(result.stdout) if result.returncode in (0, 1) else None
    except ValueError:
        report = None
    if report is None:
        raise PackageError(f"{module.name}: gauge-rig inspect failed (exit {result.returncode}):\n"
                           + result.stdout + result.stderr)
    if not report["loaded"]:
        raise PackageError(f"{module.name}: gauge-rig cannot load it:\n" + result.stderr)
    if not report["loads"]["windows_9x"]:
        raise PackageError(f"{module.name}: Windows 95/98 would not load it:\n"
                           + "\n".join(f"  ! {reason}" for reason in report["loads"]["reasons"]))
    if not report["ok"]:
        raise PackageError(f"{module.name}: gauge-rig inspect found {len(report['problems'])} problem(s):\n"
                           + "\n".join(f"  ! {problem}" for problem in report["problems"]))
    found = (report["image"]["version"] or {}).get("file_version")
    if not found or not found.startswith(version + "."):
        raise PackageError(f"{module.name}: its version resource says {found or 'nothing'}, "
                           f"not {version}.x; is the build older than VERSION?")
    if not report["panel_lines"]:
        raise PackageError(f"{module.name}: gauge-rig inspect gave no panel configuration line")
    return report["panel_lines"]


def preview_bmp(rig, module, settings, scale, workdir):
    png = workdir / (module.stem + ".png")
    args = ["render", str(module), "--scale", str(scale), "-o", str(png)]
    for s in settings:
        args += ["--set", s]
    run_rig(rig, args, module.name)
    with Image.open(png) as picture:
        rgba = picture.convert("RGBA")
    flat = Image.new("RGB", rgba.size, PREVIEW_BACKGROUND)
    flat.paste(rgba, mask=rgba.getchannel("A"))
    out = io.BytesIO()
    flat.save(out, format="BMP")
    return out.getvalue()


def example_line(panel_lines):
    """The guide's worked example: the line with the width, placed by the pilot."""
    line = panel_lines[-1]
    return re.sub(r"^gauge00=(\S+), 0, 0", r"gauge08=\1, 400, 20", line)


def guide(version, panel_lines):
    text = GUIDE_TEMPLATE.read_text(encoding="ascii")
    text = text.replace("@VERSION@", version)
    for module, lines in panel_lines.items():
        if f"@PANEL:{module}@" not in text:
            raise PackageError(f"{GUIDE_TEMPLATE.name} has no @PANEL:{module}@: the guide would not say how to "
                               f"install {module}")
        text = text.replace(f"@PANEL:{module}@", "\n".join("    " + line for line in lines))
        text = text.replace(f"@EXAMPLE:{module}@", "    " + example_line(lines))
    left = re.findall(r"@[A-Z]+(?::\w+)?@", text)
    if left:
        raise PackageError(f"{GUIDE_TEMPLATE.name}: nothing fills {', '.join(sorted(set(left)))}")
    for number, line in enumerate(text.splitlines(), 1):
        if len(line) > GUIDE_WIDTH:
            raise PackageError(f"INSTALL.txt line {number} is {len(line)} columns, more than {GUIDE_WIDTH}: {line}")
    return text.replace("\n", "\r\n").encode("ascii")


def zip_date(source_dir):
    """SOURCE_DATE_EPOCH if set, else the time of the commit the sources are at."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is None:
        try:
            epoch = subprocess.run(["git", "-C", str(source_dir), "log", "-1", "--format=%ct"],
                                   capture_output=True, text=True, check=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            epoch = ""
    if not epoch:
        return FALLBACK_DATE
    return max(time.gmtime(int(epoch))[:6], FALLBACK_DATE)


def write_zip(path, files, date):
    """files: (name, bytes) in the order they go into the zip."""
    tmp = path.with_name(path.name + ".part")
    with zipfile.ZipFile(tmp, "w") as z:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=date)
            info.create_system = 3  # Unix: plain rw-r--r-- files; the DOS attribute byte stays 0
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data, compresslevel=9)
    tmp.replace(path)


def is_8_3(name):
    base, dot, ext = name.partition(".")
    return (re.fullmatch(r"[A-Za-z0-9_-]{1,8}", base) is not None
            and (not dot or re.fullmatch(r"[A-Za-z0-9_-]{1,3}", ext) is not None))


def make_package(modules_dir, rig, out_dir, version, source_dir):
    modules_dir, out_dir = Path(modules_dir), Path(out_dir)
    if not Path(rig).is_file():
        raise PackageError(f"{rig}: the gauge rig is not there; build it first (scripts/build.sh)")
    listed = gauges()
    check_modules(modules_dir, [name for name, _, _ in listed])
    files, panel_lines, pictures = [], {}, []
    with tempfile.TemporaryDirectory(prefix="gauges-package-") as work:
        for n, (name, settings, scale) in enumerate(listed, 1):
            module = modules_dir / (name + ".gau")
            progress(f"[{n}/{len(listed)}] {module.name}: inspect, preview picture {name}.bmp")
            panel_lines[name] = inspect(rig, module, version)
            files.append((module.name, module.read_bytes()))
            pictures.append((name + ".bmp", preview_bmp(rig, module, settings, scale, Path(work))))
    files.append(("INSTALL.txt", guide(version, panel_lines)))
    files += pictures
    sums = "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\r\n" for name, data in files)
    files.append(("SHA256.txt", sums.encode("ascii")))
    bad = [name for name, _ in files if not is_8_3(name)]
    if bad:
        raise PackageError(f"names that do not fit 8.3: {', '.join(bad)}")

    out_dir.mkdir(parents=True, exist_ok=True)
    path = out_dir / f"gauges-{version}.zip"
    write_zip(path, files, zip_date(source_dir))
    progress(f"wrote {path} ({path.stat().st_size} bytes, {len(files)} files)")
    return path


def main():
    root = HERE.parent
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--modules", default=root / "build" / "modules", type=Path,
                        help="folder holding the .gau modules (default: build/modules)")
    parser.add_argument("--rig", default=root / "build" / "rig" / "gauge-rig", type=Path,
                        help="the gauge-rig program (default: build/rig/gauge-rig)")
    parser.add_argument("-o", "--out", default=root / "dist", type=Path, help="output folder (default: dist)")
    args = parser.parse_args()
    version = (root / "VERSION").read_text(encoding="ascii").strip()
    try:
        make_package(args.modules, args.rig, args.out, version, root)
    except (PackageError, OSError) as e:
        print(f"make_package: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
