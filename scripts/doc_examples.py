#!/usr/bin/env python3
"""The docs' command examples, run and compared with what they show.

An example is a fenced block in README.md or docs/*.md whose first line starts with "$ ": each
"$ build/rig/gauge-rig ..." line in it is run and the lines up to the next "$ " line (or the end of
the block) are its output, standard output and standard error together, as a terminal shows them.
Blocks without a "$ " line (```sh blocks of commands, scripts, messages) are prose and not run.

  scripts/doc_examples.py            check: a unified diff for each example that differs, exit 1
  scripts/doc_examples.py --write    put what the rig prints now into the docs

Each block runs in a fresh scratch folder that mirrors the project root (a link to each of its
entries, and build/ linked to the build under test), so the docs' relative paths hold whatever the
build folder, and a file an example writes (-o out.png) stays out of the tree. The commands run
without a shell: no pipes, globs or redirections. Output is compared as it stands, so an example
must print the same on every run; a command whose output varies (a chosen port, timings) is shown
in a ```sh block without its output.
"""

import argparse
import difflib
import os
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
RIG = "build/rig/gauge-rig"
FENCE = re.compile(r"^(`{3,}|~{3,})")
TIMEOUT = 120  # seconds for one command; an example that serves or runs long does not belong here


class DocError(Exception):
    pass


class Example:
    """One command of a block and the output lines the docs show for it."""

    def __init__(self, path, line, command, first, last):
        self.path, self.line, self.command = path, line, command  # line: 1-based, of the "$ " line
        self.first, self.last = first, last  # the output's lines in the file: [first, last), 0-based

    def where(self):
        return f"{shown_name(self.path)}:{self.line}"


def doc_files():
    return [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))


def shown_name(path):
    """A file of the project by its path from the root; any other as given."""
    return path.relative_to(ROOT) if path.is_relative_to(ROOT) else path


def blocks_in(path, lines):
    """The example blocks of one file, each a list of its commands, in order; a malformed example is
    an error, never skipped."""
    blocks, i = [], 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        fence, start = opening.group(1), i + 1
        end = start
        while end < len(lines) and not lines[end].startswith(fence):
            end += 1
        if end == len(lines):
            raise DocError(f"{shown_name(path)}:{i + 1}: a fenced block that is never closed")
        commands = [j for j in range(start, end) if lines[j].startswith("$ ")]
        if commands and commands[0] != start:
            raise DocError(f"{shown_name(path)}:{start + 1}: an example block starts with its "
                           "\"$ \" command line")
        block = []
        for k, j in enumerate(commands):
            command = lines[j][2:].strip()
            if command != RIG and not command.startswith(RIG + " "):
                raise DocError(f"{shown_name(path)}:{j + 1}: only {RIG} commands run as examples: {command}")
            block.append(Example(path, j + 1, command, j + 1, commands[k + 1] if k + 1 < len(commands) else end))
        if block:
            blocks.append(block)
        i = end + 1
    return blocks


def scratch_root(folder, build):
    """The project root's entries as links in `folder`, build/ pointing at the build under test."""
    for entry in ROOT.iterdir():
        if entry.name != "build":
            (folder / entry.name).symlink_to(entry)
    (folder / "build").symlink_to(build)


def run(example, folder):
    try:
        result = subprocess.run(shlex.split(example.command), cwd=folder, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        raise DocError(f"{example.where()}: {example.command}: still running after {TIMEOUT} s")
    except OSError as e:
        raise DocError(f"{example.where()}: {example.command}: {e.strerror}")
    text = result.stdout.decode("utf-8", errors="replace")
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    # A progress line redrawn with carriage returns: a terminal shows its last state.
    return [line.rsplit("\r", 1)[-1] for line in lines]


def diff(example, shown, actual):
    """A unified diff of one example whose hunks carry the file's line numbers."""
    hunk = re.compile(r"^@@ -(\d+)(,\d+)? \+(\d+)(,\d+)? @@")
    out = [f"{example.where()}: $ {example.command}\n"]
    name = shown_name(example.path)
    for line in difflib.unified_diff(shown, actual, f"{name} (the docs)", f"{name} (the rig)", lineterm=""):
        if m := hunk.match(line):
            line = (f"@@ -{int(m[1]) + example.first}{m[2] or ''} +{int(m[3]) + example.first}{m[4] or ''} @@")
        out.append(line + "\n")
    return "".join(out)


def main():
    parser = argparse.ArgumentParser(description="Run the docs' gauge-rig examples and compare (or --write) "
                                     "their output.")
    parser.add_argument("--build", default=str(ROOT / "build"), help="the build folder (default: build/)")
    parser.add_argument("--write", action="store_true", help="rewrite the examples' output in the docs")
    parser.add_argument("files", nargs="*", type=pathlib.Path,
                        help="the markdown files to run (default: README.md and docs/*.md)")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    if not os.access(build / "rig" / "gauge-rig", os.X_OK):
        sys.exit(f"doc_examples: no gauge-rig in {build}/rig; build first (scripts/build.sh)")

    differ = total = 0
    try:
        for path in [f.resolve() for f in args.files] or doc_files():
            lines = path.read_text(encoding="utf-8").split("\n")
            new_lines, done = [], 0
            for block in blocks_in(path, lines):
                # The commands of one block share a scratch folder, so one may read what another wrote.
                with tempfile.TemporaryDirectory(prefix=f"doc-examples-{os.getpid()}-") as tmp:
                    scratch_root(pathlib.Path(tmp), build)
                    for example in block:
                        actual = run(example, tmp)
                        shown = lines[example.first:example.last]
                        total += 1
                        if actual != shown:
                            differ += 1
                            if not args.write:
                                print(diff(example, shown, actual), end="", flush=True)
                        new_lines += lines[done:example.first] + actual
                        done = example.last
            new_lines += lines[done:]
            if args.write and new_lines != lines:
                part = path.with_name(f".{path.name}.part-{os.getpid()}")
                part.write_text("\n".join(new_lines), encoding="utf-8")
                os.replace(part, path)  # the doc whole, old or new
                print(f"updated {shown_name(path)}")
    except DocError as e:
        sys.exit(f"doc_examples: {e}")
    except OSError as e:
        sys.exit(f"doc_examples: {e.filename}: {e.strerror}")

    if args.write:
        print(f"{total} examples run, {differ} rewritten")
        return 0
    if differ:
        print(f"{differ} of {total} examples differ from what the rig prints; "
              "regenerate them with scripts/doc_examples.py --write", file=sys.stderr)
        return 1
    print(f"{total} examples match")
    return 0


if __name__ == "__main__":
    sys.exit(main())
