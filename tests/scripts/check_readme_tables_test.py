#!/usr/bin/env python3
"""The README table check fails on each gap seeded in a temporary copy of the
source tree, and passes on the copy as it stands.

Usage: check_readme_tables_test.py [source root]
"""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import seeded_tree  # noqa: E402

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check_readme_tables.py")

# name, files written (path, text), files removed, README edits (path, old, new), fault expected
CASES = [
    (
        "a package file without a row",
        [("src/base/seeded.h", "#pragma once\n")],
        [],
        [],
        "base/README.md does not list seeded",
    ),
    (
        "a runner folder's source file without a row",
        [("src/runner/state/seeded.cpp", "\n")],
        [],
        [],
        "runner/state/README.md does not list seeded",
    ),
    (
        "a runner-wide file without a row",
        [("src/runner/seeded.h", "#pragma once\n")],
        [],
        [],
        "runner/README.md does not list seeded",
    ),
    (
        "a row whose files are gone",
        [],
        ["src/runner/state/serve_lock.h", "src/runner/state/serve_lock.cpp"],
        [],
        "runner/state/README.md lists serve_lock, which names no .h or .cpp of the folder",
    ),
    (
        "a row naming a header that is gone",
        [],
        ["src/runner/delivery/patterns.h"],
        [],
        "runner/delivery/README.md lists patterns.h, which is not a file of the folder",
    ),
    (
        "a runner folder's README without a table",
        [],
        [],
        [("src/runner/sandbox/README.md", "| file | subject | main entry points |", "| name | subject | entry |")],
        "runner/sandbox/README.md has no file table",
    ),
    (
        "a row listed twice",
        [],
        [],
        [("src/runner/cleanup/README.md", "| `janitor` |", "| `published_ref` |")],
        "runner/cleanup/README.md lists published_ref twice",
    ),
]

# name, files written: what the check must let pass
ALLOWED = [
    ("a file in a package's own subfolder", [("src/landlockexec/main/seeded.cpp", "\n")]),
    ("a file that is no source", [("src/base/seeded.inc", "\n")]),
]


def copy_tree():
    return seeded_tree.copy_tree(ROOT, "check_readme_tables_test.")


def run_check(root):
    return seeded_tree.run_check(CHECK, root)


class CheckReadmeTables(unittest.TestCase):
    def scratch(self):
        root = copy_tree()
        self.addCleanup(shutil.rmtree, root)
        return root

    def test_the_tree_as_it_stands_passes(self):
        done = run_check(self.scratch())
        self.assertEqual(done.returncode, 0, done.stdout)

    def test_what_the_tables_need_not_list_passes(self):
        for name, files in ALLOWED:
            with self.subTest(name):
                root = self.scratch()
                seeded_tree.write_files(root, files)
                done = run_check(root)
                self.assertEqual(done.returncode, 0, done.stdout)

    def test_each_seeded_gap_fails(self):
        for name, files, removed, edits, fault in CASES:
            with self.subTest(name):
                root = self.scratch()
                seeded_tree.write_files(root, files)
                for path in removed:
                    os.remove(os.path.join(root, path))
                seeded_tree.edit_files(root, edits)
                done = run_check(root)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(fault, done.stdout.splitlines())


if __name__ == "__main__":
    unittest.main()
