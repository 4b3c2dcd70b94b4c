#!/usr/bin/env python3
"""Checks that the tree's includes follow its written layering.

- src/README.md lists the packages in layer order ("- `name` — ..."): a
  package includes only itself and packages listed above it, and every folder
  of src/ is listed.
- src/runner/README.md lists the runner's folders in layer order: a folder
  includes only folders listed above it, and every folder is listed.
- Each folder of src/runner/ has a README whose "May call:" line names, in
  backticks, every other runner folder and every package it includes, and
  nothing it does not include. The kit (`base`) and the runner-wide files
  beside the folders need no mention.
- The runner-wide files beside the folders include no folder: every folder
  may use them.
- The runner's folders form no cycle.

A forward declaration in another package's or folder's namespace
("namespace runner::controlplane { class X; }") counts as an include of it.

Prints one line per fault and exits 1 when there is any.
Usage: check_layers.py [source root]
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# Namespace blocks (nested or qualified) that hold forward declarations only.
FORWARD = re.compile(r"((?:\bnamespace\s+[a-z_:]+\s*\{\s*)+)(?:(?:class|struct)\s+\w+\s*;\s*)+\}")
OPENED = re.compile(r"namespace\s+([a-z_:]+)")
LINE_COMMENT = re.compile(r"//[^\n]*")
DECLARED = "(forward declaration)"
LISTED = re.compile(r"^- `([a-z_]+)`", re.M)
NAMED = re.compile(r"`([a-z_]+)`")
SOURCE_ENDINGS = (".h", ".cpp")


def sources(folder):
    for dirpath, _, names in os.walk(folder):
        for name in sorted(names):
            if name.endswith(SOURCE_ENDINGS):
                yield os.path.join(dirpath, name)


def forward_declared(text):
    """The namespaces that text forward-declares into, as include-like paths:
    runner::controlplane gives runner/controlplane/(forward declaration)."""
    for block in FORWARD.finditer(LINE_COMMENT.sub("", text)):
        names = "::".join(OPENED.findall(block.group(1))).split("::")
        if names[0] == "runner" and len(names) > 1:
            yield f"runner/{names[1]}/{DECLARED}"
        else:
            yield f"{names[0]}/{DECLARED}"


def includes(folder, recurse=True):
    """Yields (file, included path) for every quoted include below folder
    (in folder alone without recurse), forward declarations among them."""
    for path in sources(folder):
        if not recurse and os.path.dirname(path) != folder.rstrip("/"):
            continue
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for target in INCLUDE.findall(text):
            yield path, target
        for target in forward_declared(text):
            yield path, target


def package_layers(src, faults):
    with open(os.path.join(src, "README.md"), encoding="utf-8") as f:
        order = LISTED.findall(f.read())
    rank = {name: i for i, name in enumerate(order)}
    for name in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, name)) and name not in rank:
            faults.append(f"src/README.md does not list the package {name}")
    for name in order:
        folder = os.path.join(src, name)
        if not os.path.isdir(folder):
            faults.append(f"src/README.md lists {name}, which is not a folder of src/")
            continue
        for path, target in includes(folder):
            used = target.split("/")[0]
            if "/" not in target or used == name or used not in rank:
                continue
            if rank[used] > rank[name]:
                faults.append(f"{os.path.relpath(path, src)}: {name} includes {target}, a package of a higher layer")


def runner_folders(src, faults):
    runner = os.path.join(src, "runner")
    folders = sorted(d for d in os.listdir(runner) if os.path.isdir(os.path.join(runner, d)))
    with open(os.path.join(runner, "README.md"), encoding="utf-8") as f:
        order = LISTED.findall(f.read())
    rank = {name: i for i, name in enumerate(order)}
    for folder in folders:
        if folder not in rank:
            faults.append(f"runner/README.md does not list the folder {folder}")
    for name in order:
        if name not in folders:
            faults.append(f"runner/README.md lists {name}, which is not a folder of src/runner/")
    for path, target in includes(runner, recurse=False):
        parts = target.split("/")
        if parts[0] == "runner" and len(parts) == 3:
            faults.append(f"{os.path.relpath(path, src)}: a runner-wide file includes {target}, a runner folder")
    edges = {}
    for folder in folders:
        readme = os.path.join(runner, folder, "README.md")
        if not os.path.exists(readme):
            faults.append(f"runner/{folder} has no README.md")
            continue
        with open(readme, encoding="utf-8") as f:
            lines = [line for line in f if line.startswith("May call:")]
        if len(lines) != 1:
            faults.append(f"runner/{folder}/README.md needs exactly one line starting \"May call:\"")
            continue
        named = set(NAMED.findall(lines[0]))
        used = {}
        for path, target in includes(os.path.join(runner, folder)):
            parts = target.split("/")
            if parts[0] == "runner" and len(parts) == 3:
                dep = parts[1]
            elif parts[0] not in ("runner", "base") and len(parts) == 2:
                dep = parts[0]
            else:
                continue  # the kit, the runner-wide files, system headers
            if parts[-1] == DECLARED and dep not in folders and not os.path.isdir(os.path.join(src, dep)):
                continue  # a namespace of the runner-wide files or of a library
            if dep != folder:
                used.setdefault(dep, os.path.relpath(path, src))
        edges[folder] = {d for d in used if d in folders}
        for dep in sorted(edges[folder]):
            if folder in rank and dep in rank and rank[dep] > rank[folder]:
                faults.append(f"{used[dep]}: runner/{folder} includes runner/{dep}, a folder listed below it")
        for dep in sorted(set(used) - named):
            faults.append(f"runner/{folder}/README.md does not name {dep}, which {used[dep]} includes")
        for dep in sorted(named - set(used)):
            faults.append(f"runner/{folder}/README.md names {dep}, which no file of the folder includes")
    cycle = find_cycle(edges)
    if cycle:
        faults.append("the runner's folders form a cycle: " + " -> ".join(cycle))


def find_cycle(edges):
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for dep in sorted(edges.get(node, ())):
            if state.get(dep) == "open":
                return stack[stack.index(dep):] + [dep]
            if dep not in state:
                found = visit(dep)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    src = os.path.join(root, "src")
    faults = []
    package_layers(src, faults)
    runner_folders(src, faults)
    for fault in faults:
        print(fault)
    print(f"layers: {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
