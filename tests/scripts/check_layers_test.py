#!/usr/bin/env python3
"""The layer check fails on each breach the READMEs forbid, seeded in a
temporary copy of the source tree, and passes on the copy as it stands.

Usage: check_layers_test.py [source root]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check_layers.py")

NAME_REPOSITORIES = (
    "src/runner/controlplane/README.md",
    "May call: `state`",
    "May call: `repositories`, `state`",
)

# name, files written (path, text), README edits (path, old, new), fault expected
CASES = [
    (
        "an include against the folder order that makes no cycle",
        [("src/runner/controlplane/seeded.h", '#pragma once\n#include "runner/repositories/registry.h"\n')],
        [NAME_REPOSITORIES],
        "runner/controlplane/seeded.h: runner/controlplane includes runner/repositories, a folder listed below it",
    ),
    (
        "a qualified forward declaration into a folder the README does not name",
        [
            (
                "src/runner/controlplane/seeded.h",
                "#pragma once\nnamespace runner::repositories {\nclass Registry;\n"
                "}  // namespace runner::repositories\n",
            )
        ],
        [],
        "runner/controlplane/README.md does not name repositories, which runner/controlplane/seeded.h includes",
    ),
    (
        "a nested forward declaration against the folder order",
        [
            (
                "src/runner/controlplane/seeded.h",
                "#pragma once\nnamespace runner {\nnamespace repositories {\nstruct Registry;\n}\n}\n",
            )
        ],
        [NAME_REPOSITORIES],
        "runner/controlplane/seeded.h: runner/controlplane includes runner/repositories, a folder listed below it",
    ),
    (
        "a forward declaration into a package of a higher layer",
        [("src/base/seeded.h", "#pragma once\nnamespace runner {\nclass Seeded;\n}\n")],
        [],
        "base/seeded.h: base includes runner/(forward declaration), a package of a higher layer",
    ),
    (
        "a runner-wide file that includes a folder",
        [("src/runner/seeded.h", '#pragma once\n#include "runner/state/store.h"\n')],
        [],
        "runner/seeded.h: a runner-wide file includes runner/state/store.h, a runner folder",
    ),
    (
        "a runner folder the runner's README does not list",
        [("src/runner/seeded/README.md", "# seeded\nMay call: the kit.\n")],
        [],
        "runner/README.md does not list the folder seeded",
    ),
]

# name, files written: what the check must let pass
ALLOWED = [
    (
        "forward declarations into a library's and the runner-wide namespaces",
        [
            (
                "src/runner/controlplane/seeded.h",
                "#pragma once\nnamespace std {\nclass Seeded;\n}\nnamespace runner::detail {\nclass Seeded;\n}\n",
            )
        ],
    ),
]


def copy_tree():
    scratch = tempfile.mkdtemp(prefix="check_layers_test.")
    shutil.copytree(os.path.join(ROOT, "src"), os.path.join(scratch, "src"))
    return scratch


def write_files(root, files):
    for path, text in files:
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text)


def run_check(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_the_tree_as_it_stands_passes(self):
        root = copy_tree()
        self.addCleanup(shutil.rmtree, root)
        done = run_check(root)
        self.assertEqual(done.returncode, 0, done.stdout)

    def test_what_the_layering_allows_passes(self):
        for name, files in ALLOWED:
            with self.subTest(name):
                root = copy_tree()
                self.addCleanup(shutil.rmtree, root)
                write_files(root, files)
                done = run_check(root)
                self.assertEqual(done.returncode, 0, done.stdout)

    def test_each_seeded_breach_fails(self):
        for name, files, edits, fault in CASES:
            with self.subTest(name):
                root = copy_tree()
                self.addCleanup(shutil.rmtree, root)
                write_files(root, files)
                for path, old, new in edits:
                    with open(os.path.join(root, path), encoding="utf-8") as f:
                        text = f.read()
                    self.assertIn(old, text)
                    with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                        f.write(text.replace(old, new, 1))
                done = run_check(root)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(fault, done.stdout.splitlines())


if __name__ == "__main__":
    unittest.main()
