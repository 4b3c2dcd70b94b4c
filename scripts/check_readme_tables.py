#!/usr/bin/env python3
"""Checks that every README's file table lists exactly the folder's files.

Each package of src/ and each folder of src/runner/ has a README with one
table headed "| file | subject | main entry points |". Its rows name, in
backticks, one file stem each ("`store`" for store.h and store.cpp) or one
file ("`patterns.h`"). Every .h or .cpp directly in the folder needs a row,
and every row must name a file that is there. Folders below those (a
package's own subfolders) are not held to it.

Prints one line per fault and exits 1 when there is any.
Usage: check_readme_tables.py [source root]
"""
import os
import re
import sys

HEADER = re.compile(r"^\|\s*file\s*\|\s*subject\s*\|\s*main entry points\s*\|\s*$")
ROW_NAME = re.compile(r"^\|\s*`([^`]+)`\s*\|")
SOURCE_ENDINGS = (".h", ".cpp")


def folders(src):
    """Yields (name shown in faults, path) for each package and runner folder."""
    for name in sorted(os.listdir(src)):
        path = os.path.join(src, name)
        if os.path.isdir(path):
            yield name, path
    runner = os.path.join(src, "runner")
    if os.path.isdir(runner):
        for name in sorted(os.listdir(runner)):
            path = os.path.join(runner, name)
            if os.path.isdir(path):
                yield f"runner/{name}", path


def table_rows(lines):
    """The names the file tables of a README's lines list, or None without
    such a table."""
    rows = None
    inside = False
    for line in lines:
        if HEADER.match(line):
            rows = [] if rows is None else rows
            inside = True
            continue
        if not inside:
            continue
        if not line.startswith("|"):
            inside = False
            continue
        found = ROW_NAME.match(line)
        if found:
            rows.append(found.group(1))
    return rows


def check_folder(shown, path, faults):
    files = {n for n in os.listdir(path) if n.endswith(SOURCE_ENDINGS) and os.path.isfile(os.path.join(path, n))}
    stems = {os.path.splitext(n)[0] for n in files}
    readme = os.path.join(path, "README.md")
    if not os.path.exists(readme):
        if stems:
            faults.append(f"{shown} has no README.md")
        return
    with open(readme, encoding="utf-8") as f:
        rows = table_rows(f.read().splitlines())
    if rows is None:
        if stems:
            faults.append(f"{shown}/README.md has no file table")
        return
    listed = set()
    for name in rows:
        if name in listed:
            faults.append(f"{shown}/README.md lists {name} twice")
        listed.add(name)
        if name.endswith(SOURCE_ENDINGS):
            if name not in files:
                faults.append(f"{shown}/README.md lists {name}, which is not a file of the folder")
        elif name not in stems:
            faults.append(f"{shown}/README.md lists {name}, which names no .h or .cpp of the folder")
    covered = {os.path.splitext(n)[0] if n.endswith(SOURCE_ENDINGS) else n for n in listed}
    for stem in sorted(stems - covered):
        faults.append(f"{shown}/README.md does not list {stem}")


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    src = os.path.join(root, "src")
    faults = []
    for shown, path in folders(src):
        check_folder(shown, path, faults)
    for fault in faults:
        print(fault)
    print(f"readme tables: {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
