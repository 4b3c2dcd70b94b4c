#!/usr/bin/env python3
"""The build and scripts/check_layers.py judge an edit of what a library may
call alike: both refuse it, or both let it pass.

Each case edits a scratch copy of the tree (src/ and the top CMakeLists.txt),
runs the check on it and configures it as the builds that test do. Where the
configuration passes, the build's verdict is the compile of one file of the
edited library with its own command from compile_commands.json. A refusal
must say why: the check's fault and the build's message are expected.

Usage: layers_alike_test.py [source root]
"""
import json
import os
import shlex
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import seeded_tree  # noqa: E402

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check_layers.py")

STATE_DEPS = "qs_runner_folder(state DEPS base runner_wide logging runnerprotocol"
STATE_README = "src/runner/state/README.md"
# A file of runner/state that includes a runner-wide header, the one the
# build's verdict compiles.
STATE_FILE = "runner/state/store_outbox.cpp"

# name, edits (path, old, new), the check's fault and the build's message
# (None: both let it pass)
CASES = [
    ("the README drops the kit and the runner-wide files",
     [(STATE_README, "; and the kit and the runner-wide files", "")],
     'runner/state/README.md: its "May call:" line does not say runner_wide',
     'src/runner/state/README.md: its "May call:" line differs from the DEPS of qs_runner_state'),
    ("the DEPS drop the runner-wide files, the README alike",
     [(STATE_README, "; and the kit and the runner-wide files", "; and the kit"),
      ("src/CMakeLists.txt", STATE_DEPS, STATE_DEPS.replace(" runner_wide", ""))],
     "runner/state includes runner_wide, which its DEPS in src/CMakeLists.txt do not name",
     "runner/diagnostics.h is beyond what this library may call: its DEPS in src/CMakeLists.txt"),
    ("the DEPS gain a package the README does not say",
     [("src/CMakeLists.txt", STATE_DEPS, STATE_DEPS + " solvy")],
     'runner/state/README.md: its "May call:" line does not say solvy',
     'src/runner/state/README.md: its "May call:" line differs from the DEPS of qs_runner_state'),
    ("control: the tree as it stands", [], None, None),
]


def configure(root):
    build = os.path.join(root, "build")
    done = subprocess.run(
        ["cmake", "-S", root, "-B", build, "-G", "Ninja", "-DQS_BUILD_TESTS=OFF", "-DQS_BUILD_BENCH=OFF",
         "-DQS_HOLD_LAYERS=ON", "-DQS_CCACHE=OFF"],
        capture_output=True, text=True)
    return done.returncode, " ".join((done.stdout + done.stderr).split()), build


def compile_state_file(root, build):
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    marker = "CMakeFiles/qs_runner_state.dir/"
    entry = next(e for e in entries if marker in e["command"])
    args = [a for a in shlex.split(entry["command"]) if os.path.basename(a) != "ccache"]
    kept = []
    for arg in args:
        if kept and kept[-1] in ("-o", "-c", "-MT", "-MF"):
            kept.pop()
        elif arg != "-MD":
            kept.append(arg)
    done = subprocess.run(kept + ["-fsyntax-only", os.path.join(root, "src", STATE_FILE)], cwd=entry["directory"],
                          capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


class LayersAlike(unittest.TestCase):
    def test_the_build_and_the_check_judge_each_edit_alike(self):
        for name, edits, fault, message in CASES:
            with self.subTest(name):
                root = seeded_tree.copy_tree(ROOT, "layers_alike_test.")
                self.addCleanup(shutil.rmtree, root)
                shutil.copy(os.path.join(ROOT, "CMakeLists.txt"), root)
                seeded_tree.edit_files(root, edits)

                checked = seeded_tree.run_check(CHECK, root)
                code, output, build = configure(root)
                if code == 0:
                    code, output = compile_state_file(root, build)
                if fault is None:
                    self.assertEqual(checked.returncode, 0, checked.stdout)
                    self.assertEqual(code, 0, output)
                    continue
                self.assertEqual(checked.returncode, 1, checked.stdout)
                self.assertIn(fault, checked.stdout)
                self.assertNotEqual(code, 0, output)
                self.assertIn(message, output)


if __name__ == "__main__":
    unittest.main()
