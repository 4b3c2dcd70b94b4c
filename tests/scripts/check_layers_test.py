#!/usr/bin/env python3
"""The layer check fails on each breach the READMEs forbid, seeded in a
temporary copy of the source tree, and passes on the copy as it stands.

Usage: check_layers_test.py [source root]
"""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import seeded_tree  # noqa: E402

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check_layers.py")

# controlplane may call repositories, written where the build and the check read it.
NAME_REPOSITORIES = [
    ("src/runner/controlplane/README.md", "May call: `state`", "May call: `repositories`, `state`"),
    ("src/CMakeLists.txt", "qs_runner_folder(controlplane DEPS base runner_wide state",
     "qs_runner_folder(controlplane DEPS base runner_wide repositories state"),
]

# runner/state, the lowest folder, using broker, the highest
STATE_USES_BROKER = "runner/state/seeded.h: runner/state includes runner/broker, a folder listed below it"


DEPS_DO_NOT_NAME = "which its DEPS in src/CMakeLists.txt do not name"


def declares(body):
    """A header of runner/state that opens broker's namespace around body."""
    return ("src/runner/state/seeded.h", f"#pragma once\nnamespace runner::broker {{\n{body}\n}}\n")


# name, files written (path, text), README edits (path, old, new), fault expected
CASES = [
    (
        "an include against the folder order that makes no cycle",
        [("src/runner/controlplane/seeded.h", '#pragma once\n#include "runner/repositories/registry.h"\n')],
        NAME_REPOSITORIES,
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
        "runner/controlplane/seeded.h: runner/controlplane includes repositories, which its DEPS in src/CMakeLists.txt do not name",
    ),
    (
        "a nested forward declaration against the folder order",
        [
            (
                "src/runner/controlplane/seeded.h",
                "#pragma once\nnamespace runner {\nnamespace repositories {\nstruct Registry;\n}\n}\n",
            )
        ],
        NAME_REPOSITORIES,
        "runner/controlplane/seeded.h: runner/controlplane includes runner/repositories, a folder listed below it",
    ),
    (
        "a forward declaration into a package of a higher layer",
        [("src/base/seeded.h", "#pragma once\nnamespace runner {\nclass Seeded;\n}\n")],
        [],
        "base/seeded.h: base includes runner/(namespace runner), a package of a higher layer",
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
    # Each way of spelling an include reaches the file it names.
    (
        "an angle-bracket include",
        [("src/runner/state/seeded.h", "#pragma once\n#include <runner/broker/broker.h>\n")],
        [],
        STATE_USES_BROKER,
    ),
    (
        "an include relative to the including file",
        [("src/runner/state/seeded.h", '#pragma once\n#include "../broker/broker.h"\n')],
        [],
        STATE_USES_BROKER,
    ),
    (
        "a runner-wide file's include found beside it",
        [("src/runner/seeded.h", '#pragma once\n#include "state/store.h"\n')],
        [],
        "runner/seeded.h: a runner-wide file includes runner/state/store.h, a runner folder",
    ),
    (
        "a package's include relative to the including file",
        [("src/base/seeded.h", '#pragma once\n#include "../logging/logger.h"\n')],
        [],
        "base/seeded.h: base includes logging/logger.h, a package of a higher layer",
    ),
    (
        "an include through .. below src/",
        [("src/runner/state/seeded.h", '#pragma once\n#include "runner/state/../broker/broker.h"\n')],
        [],
        STATE_USES_BROKER,
    ),
    (
        "an include through .. out of the runner",
        [("src/runner/controlplane/seeded.h", '#pragma once\n#include "../../logging/logger.h"\n')],
        [],
        "runner/controlplane/seeded.h: runner/controlplane includes logging, which its DEPS in src/CMakeLists.txt do not name",
    ),
    (
        "an include of a runner folder's subfolder",
        [
            ("src/runner/broker/detail/seeded.h", "#pragma once\n"),
            ("src/runner/state/seeded.h", '#pragma once\n#include "runner/broker/detail/seeded.h"\n'),
        ],
        [],
        STATE_USES_BROKER,
    ),
    (
        "a runner-wide file's include of a folder's subfolder",
        [
            ("src/runner/state/detail/seeded.h", "#pragma once\n"),
            ("src/runner/seeded.h", '#pragma once\n#include "runner/state/detail/seeded.h"\n'),
        ],
        [],
        "runner/seeded.h: a runner-wide file includes runner/state/detail/seeded.h, a runner folder",
    ),
    (
        "an include of a package's subfolder",
        [
            ("src/landlockexec/main/seeded.h", "#pragma once\n"),
            ("src/runner/controlplane/seeded.h", '#pragma once\n#include "landlockexec/main/seeded.h"\n'),
        ],
        [],
        "runner/controlplane/seeded.h: runner/controlplane includes landlockexec, which its DEPS in src/CMakeLists.txt do not name",
    ),
    (
        "an include of a macro holding a quoted path",
        [("src/runner/state/seeded.h", '#pragma once\n#define H "runner/broker/broker.h"\n#include H\n')],
        [],
        STATE_USES_BROKER,
    ),
    (
        "an include of a macro holding an angle-bracket path",
        [("src/runner/state/seeded.h", "#pragma once\n#define H <runner/broker/broker.h>\n#include H\n")],
        [],
        STATE_USES_BROKER,
    ),
] + [
    # Whatever a file's ending, it is read.
    (
        f"an include in a {ending} file",
        [(f"src/runner/state/seeded{ending}", '#include "runner/broker/broker.h"\n')],
        [],
        STATE_USES_BROKER.replace("seeded.h", f"seeded{ending}"),
    )
    for ending in (".hpp", ".inc", ".cc", ".cxx", ".hh", ".ipp", ".tcc")
] + [
    # Whatever a block in another folder's namespace declares, it uses the folder.
    ("a function declaration in another folder's namespace", [declares("int f();")], [], STATE_USES_BROKER),
    ("an extern variable in another folder's namespace", [declares("extern int x;")], [], STATE_USES_BROKER),
    ("a template in another folder's namespace", [declares("template <class T>\nvoid g(T);")], [], STATE_USES_BROKER),
    ("an enum in another folder's namespace", [declares("enum class K : int;")], [], STATE_USES_BROKER),
    ("a forward declaration beside a block comment", [declares("/* x */ class C;")], [], STATE_USES_BROKER),
    ("a forward declaration beside a line comment", [declares("// x\nclass C;")], [], STATE_USES_BROKER),
    (
        "a comment between namespace and its name",
        [("src/runner/state/seeded.h", "#pragma once\nnamespace /* x */ runner::broker {\nclass C;\n}\n")],
        [],
        STATE_USES_BROKER,
    ),
    ("a forward declaration beside a function", [declares("class C;\nvoid f();")], [], STATE_USES_BROKER),
    # Braces and namespace words that open nothing leave the nesting as it is.
    (
        "a nested namespace after a function body",
        [
            (
                "src/runner/state/seeded.h",
                "#pragma once\nnamespace runner {\ninline int f() { return 0; }\nnamespace broker {\nint g();\n}\n}\n",
            )
        ],
        [],
        STATE_USES_BROKER,
    ),
    (
        "a declaration after a using-directive and an alias",
        [
            (
                "src/runner/state/seeded.cpp",
                "using namespace std::literals;\nnamespace fs = std::filesystem;\n"
                "namespace runner::broker {\nint f();\n}\n",
            )
        ],
        [],
        STATE_USES_BROKER.replace("seeded.h", "seeded.cpp"),
    ),
    (
        "a nested namespace around a directive holding a brace",
        [
            (
                "src/runner/state/seeded.h",
                "#pragma once\nnamespace runner {\n#define SEEDED_CLOSE }\nnamespace broker {\nint f();\n}\n}\n",
            )
        ],
        [],
        STATE_USES_BROKER,
    ),
    # The rules on the READMEs themselves.
    (
        "a folder of src/ the packages' README does not list",
        [("src/seeded/seeded.h", "#pragma once\n")],
        [],
        "src/README.md does not list the package seeded",
    ),
    (
        "a package listed that is no folder",
        [],
        [("src/README.md", "- `base`", "- `seeded` — gone.\n- `base`")],
        "src/README.md lists seeded, which is not a folder of src/",
    ),
    (
        "a runner folder listed that is no folder",
        [],
        [("src/runner/README.md", "- `state`", "- `seeded` — gone.\n- `state`")],
        "runner/README.md lists seeded, which is not a folder of src/runner/",
    ),
    (
        "a runner folder without a README",
        [("src/runner/seeded/seeded.h", "#pragma once\n")],
        [],
        "runner/seeded has no README.md",
    ),
    (
        "a folder's README without a May call line",
        [("src/runner/seeded/README.md", "# seeded\n")],
        [],
        'runner/seeded/README.md needs exactly one line starting "May call:"',
    ),
    (
        "a folder's README with two May call lines",
        [("src/runner/seeded/README.md", "# seeded\nMay call: the kit.\nMay call: the kit.\n")],
        [],
        'runner/seeded/README.md needs exactly one line starting "May call:"',
    ),
    (
        "DEPS naming a folder no file includes",
        [],
        [
            ("src/runner/controlplane/README.md", "May call: `state`", "May call: `cleanup`, `state`"),
            ("src/CMakeLists.txt", "qs_runner_folder(controlplane DEPS base", "qs_runner_folder(controlplane DEPS cleanup base"),
        ],
        "the DEPS of runner/controlplane in src/CMakeLists.txt name cleanup, which no file of the folder includes",
    ),
    # The README's line says what DEPS says, in the words the build reads too.
    (
        "a README that drops the kit and the runner-wide files",
        [],
        [("src/runner/state/README.md", "; and the kit and the runner-wide files", "")],
        'runner/state/README.md: its "May call:" line does not say runner_wide, which its DEPS in src/CMakeLists.txt name',
    ),
    (
        "a README naming a folder its DEPS do not",
        [],
        [("src/runner/controlplane/README.md", "May call: `state`", "May call: `cleanup`, `state`")],
        'runner/controlplane/README.md: its "May call:" line says cleanup, which its DEPS in src/CMakeLists.txt do not name',
    ),
    (
        "a package's README missing a package its DEPS name",
        [],
        [("src/auth/README.md", "`base`, `config`", "`base`")],
        'auth/README.md: its "May call:" line does not say config, which its DEPS in src/CMakeLists.txt name',
    ),
    (
        "a README naming what is no package",
        [],
        [("src/auth/README.md", "`base`, `config`", "`base`, `config`, `seeded`")],
        'auth/README.md: its "May call:" line names `seeded`, which is no package or folder',
    ),
    (
        "the runner-wide files' README naming a package their DEPS do not",
        [],
        [("src/runner/README.md", "May call: `logging`,", "May call: `config`, `logging`,")],
        'runner/README.md: its "May call:" line says config, which its DEPS in src/CMakeLists.txt do not name',
    ),
    (
        "a runner-wide file including a package its DEPS do not name",
        [("src/runner/seeded.h", '#pragma once\n#include "config/config.h"\n')],
        [],
        f"runner/seeded.h: the runner-wide files includes config, {DEPS_DO_NOT_NAME}",
    ),
    (
        "a runner folder without a declaration",
        [("src/runner/seeded/README.md", "# seeded\nMay call: the kit.\n")],
        [],
        "runner/seeded has no qs_runner_folder(seeded DEPS ...) in src/CMakeLists.txt",
    ),
    (
        "a package without a declaration",
        [("src/seeded/README.md", "# seeded\nMay call: the kit.\n")],
        [("src/README.md", "- `base`", "- `base` — the kit.\n- `seeded`")],
        "seeded has no qs_package(seeded DEPS ...) in src/CMakeLists.txt",
    ),
    (
        "DEPS edited with their README, against a file's include",
        [],
        [
            ("src/auth/README.md", "`base`, `config`", "`base`"),
            ("src/CMakeLists.txt", "qs_package(auth DEPS base config)", "qs_package(auth DEPS base)"),
        ],
        f"auth/token_source.h: auth includes config, {DEPS_DO_NOT_NAME}",
    ),
] + [
    # A package reaches only what its README names, however the path is spelled.
    (
        f"a package including a lower package its README does not name, {spelling}",
        [("src/auth/seeded.h", f'#pragma once\n#include {text}\n')],
        [],
        "auth/seeded.h: auth includes runnerprotocol, which its DEPS in src/CMakeLists.txt do not name",
    )
    for spelling, text in (
        ("in quotes", '"runnerprotocol/patterns.h"'),
        ("through a linked folder and ..", '"base/../runnerprotocol/patterns.h"'),
        ("in angle brackets through ..", "<base/../runnerprotocol/patterns.h>"),
        ("relative to the file", '"../runnerprotocol/patterns.h"'),
    )
] + [
    (
        "an executable of the kit alone including another package",
        [("src/reaper/seeded.cpp", '#include "exitcode/exitcode.h"\n')],
        [],
        "reaper/seeded.cpp: reaper includes exitcode, which its DEPS in src/CMakeLists.txt do not name",
    ),
    (
        "folders that include each other",
        [("src/runner/state/seeded.h", '#pragma once\n#include "runner/broker/broker.h"\n')],
        [],
        "the runner's folders form a cycle: controlplane -> state -> broker -> controlplane",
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
] + [
    # broker may call state: each spelling of that include passes.
    (f"an allowed include spelled {spelling}", [("src/runner/broker/seeded.h", f"#pragma once\n{text}")])
    for spelling, text in (
        ("in quotes", '#include "runner/state/store.h"\n'),
        ("in angle brackets", "#include <runner/state/store.h>\n"),
        ("relative to the file", '#include "../state/store.h"\n'),
        ("with ..", '#include "runner/broker/../state/store.h"\n'),
        ("beside the file", '#include "broker.h"\n'),
        ("through a quoted macro", '#define H "runner/state/store.h"\n#include H\n'),
        ("through an angle-bracket macro", "#define H <runner/state/store.h>\n#include H\n"),
        ("as a system header named like a folder", "#include <state/store.h>\n#include <auth/seeded.h>\n"),
    )
] + [
    (
        "a folder's own namespaces, nested and qualified",
        [
            (
                "src/runner/state/seeded.h",
                "#pragma once\nnamespace runner::state::detail {\nint f();\n}\n"
                "namespace runner {\nnamespace state {\nnamespace {\nint g();\n}\n}\n}\n",
            )
        ],
    ),
    (
        "the runner-wide files' namespaces opened beside the folders",
        [("src/runner/seeded.h", "#pragma once\nnamespace runner {\nnamespace detail {\nint f();\n}\n}\n")],
    ),
    (
        "an include that leads out of src/",
        [("src/runner/state/seeded.h", '#pragma once\n#include "../../../build/seeded.h"\n')],
    ),
    (
        "markdown that shows a breach",
        [("src/runner/state/NOTES.md", '```\n#include "runner/broker/broker.h"\nnamespace runner::broker {\n```\n')],
    ),
    (
        "another folder's namespace in comments and literals",
        [
            (
                "src/runner/state/seeded.h",
                "#pragma once\n// namespace runner::broker { class C; }\n/* namespace runner::broker {\n*/\n"
                'inline const char* kSeeded = "namespace runner::broker { class C; }";\n'
                'inline const char* kRaw = R"x(namespace runner::broker {)x";\n',
            )
        ],
    ),
]


def copy_tree():
    return seeded_tree.copy_tree(ROOT, "check_layers_test.")


def run_check(root):
    return seeded_tree.run_check(CHECK, root)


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
                seeded_tree.write_files(root, files)
                done = run_check(root)
                self.assertEqual(done.returncode, 0, done.stdout)

    def test_each_seeded_breach_fails(self):
        for name, files, edits, fault in CASES:
            with self.subTest(name):
                root = copy_tree()
                self.addCleanup(shutil.rmtree, root)
                seeded_tree.write_files(root, files)
                seeded_tree.edit_files(root, edits)
                done = run_check(root)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(fault, done.stdout.splitlines())


if __name__ == "__main__":
    unittest.main()
