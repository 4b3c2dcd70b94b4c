#!/usr/bin/env python3
"""Checks that a reader meets one type per name.

Two rules, each a way two types came to share a name before:
- no class or struct derives from a base of its own name (an interface and
  the type behind it, `class WorktreeManager : public runner::WorktreeManager`);
- no two headers of the runner declare a namespace-scope type of one name:
  its folders share their interfaces, so a name there is read runner-wide.
Prints one line per finding and exits 1 when there is any.
Usage: check_type_names.py <source root>
"""
import collections
import pathlib
import re
import sys

DERIVED = re.compile(r"^\s*(?:class|struct)\s+(\w+)(?:\s+final)?\s*:(?!:)\s*([^{;]*)", re.M)
# A name followed by "::" defines a member of a type declared elsewhere.
TOP_LEVEL = re.compile(r"^(?:class|struct)\s+([A-Z]\w*)(?:\s+final)?\s*(?::(?!:)|\{)", re.M)


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    findings = []
    for path in sorted(list(root.glob("src/**/*.h")) + list(root.glob("src/**/*.cpp")) +
                       list(root.glob("tests/**/*.h")) + list(root.glob("tests/**/*.cpp"))):
        text = path.read_text(errors="replace")
        for m in DERIVED.finditer(text):
            name = m.group(1)
            for base in m.group(2).split(","):
                last = re.sub(r"<.*", "", base.strip()).split("::")[-1].strip()
                if last == name:
                    line = text.count("\n", 0, m.start()) + 1
                    findings.append(f"{path.relative_to(root)}:{line}: {name} derives from a base of its own name")
    declared = collections.defaultdict(list)
    for path in sorted(root.glob("src/runner/**/*.h")):
        for m in TOP_LEVEL.finditer(path.read_text(errors="replace")):
            declared[m.group(1)].append(str(path.relative_to(root)))
    for name, paths in sorted(declared.items()):
        if len(set(paths)) > 1:
            findings.append(f"{name} is declared in {', '.join(sorted(set(paths)))}")
    for finding in findings:
        print(finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
