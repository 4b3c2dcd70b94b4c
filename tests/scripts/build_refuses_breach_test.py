#!/usr/bin/env python3
"""Shows that the build itself refuses a breach of the layering.

Each case compiles a seeded file in a library's place, with that library's
own compile command from compile_commands.json: an include beyond what the
library may call must fail to compile with the rule's message (behind its
include view each other header is an #error naming the rule), and an allowed
one must compile. The link cases add a seeded member that calls into a
package to a copy of a library's archive and run the library's link check
with it: a library whose DEPS do not name the package, even one they reach
through another, must meet an undefined symbol, and one that names it must
link. The seeded caller sits inside the archive as the library's own objects
do, so a check that took no member of the archive would pass the refused
cases and fail here. No library is rebuilt; the link checks must have been
built.

Prints one line per case and exits 1 when any case goes the other way.
Usage: build_refuses_breach_test.py <build folder> [ninja]
"""
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

# A header of each folder the cases include; any header of it would do.
BROKER = "runner/broker/broker.h"
ACQUISITION = "runner/acquisition/acquirer.h"
COMMANDS = "cmd/command.h"
LOGGING = "logging/logger.h"
STATE = "runner/state/store.h"
RUNNERPROTOCOL = "runnerprotocol/patterns.h"
CONFIG = "config/config.h"
# What the compiler says of a header beyond a library's view.
BEYOND = "is beyond what this library may call: its DEPS in src/CMakeLists.txt"

# (name, library, seeded files, expectation, why). The seeded files are
# {name: text}, written into a temporary folder: "main.cpp" is the file
# compiled in the library's place, the others are what it includes beside it
# (nothing is written into the source tree).
COMPILE_CASES = [
    ("quoted include of a higher folder", "qs_runner_state",
     {"main.cpp": f'#include "{BROKER}"\n'}, "refused",
     "the broker sits on top of the state database"),
    ("angle-bracket include of a higher folder", "qs_runner_state",
     {"main.cpp": f"#include <{BROKER}>\n"}, "refused",
     "the search path is the same view for both spellings"),
    ("include through a macro", "qs_runner_state",
     {"main.cpp": f'#define SEEDED_HEADER "{BROKER}"\n#include SEEDED_HEADER\n'}, "refused",
     "the view, not the spelling, decides what is found"),
    ("include of a higher package", "qs_runner_state",
     {"main.cpp": f'#include "{COMMANDS}"\n'}, "refused",
     "the command tree calls the runner, never the other way"),
    ("sideways include outside what a folder may call", "qs_runner_runtime",
     {"main.cpp": f'#include "{ACQUISITION}"\n'}, "refused",
     "the runtime's README does not name acquisition, nor does anything it calls"),
    ("sideways include of a lower package not named", "qs_auth",
     {"main.cpp": f'#include "{RUNNERPROTOCOL}"\n'}, "refused",
     "auth may call base and config only"),
    ("include from a .hpp", "qs_runner_state",
     {"seeded_breach.hpp": f'#pragma once\n#include "{BROKER}"\n',
      "main.cpp": '#include "seeded_breach.hpp"\n'}, "refused",
     "a header, whatever its ending, compiles with the folder's view"),
    ("include from an .inc", "qs_runner_state",
     {"seeded_breach.inc": f'#include "{BROKER}"\n',
      "main.cpp": '#include "seeded_breach.inc"\n'}, "refused",
     "an included fragment compiles with the folder's view too"),
    ("control: allowed includes", "qs_runner_state",
     {"main.cpp": f'#include "{STATE}"\n#include "{LOGGING}"\n#include "runner/diagnostics.h"\n'
                  '#include "base/result.h"\n'}, "accepted",
     "the folder itself, a package it names, the runner-wide files and the kit"),
    ("control: allowed include from a .hpp", "qs_runner_state",
     {"seeded_allowed.hpp": f'#pragma once\n#include "{LOGGING}"\n',
      "main.cpp": '#include "seeded_allowed.hpp"\n'}, "accepted",
     "the seeded header itself is found, so the refusals above are the breach"),
    ("control: a package named on the line", "qs_auth",
     {"main.cpp": f'#include "{CONFIG}"\n'}, "accepted",
     "config is on auth's line"),
]

# The callee's seeded member, added to a copy of its archive (and so of the
# symbols the checks of its callers link against): a variable and a template
# function, which the packages keep none of.
CALLEE = "qs_version"
CALLEE_MEMBER = """namespace version {
int seeded_count = 7;
template <class T> T seeded_twice(T v) { return v + v; }
template int seeded_twice<int>(int);
}
"""
CALLER_MAIN = "int seeded_breach() {{ {} }}\n"
OS_NAME = "#include <string_view>\nnamespace version { std::string_view osName(); }"
CLEAR_CORRELATION = "namespace solvy { void ClearCorrelation(); }"
# (name, library whose link check links the seeded caller, declaration, call,
# the namespace an undefined symbol names when refused, expectation, why).
LINK_CASES = [
    ("plain function of a package not named", "qs_config",
     OS_NAME, "return version::osName().empty();", "version::", "refused",
     "config may call base only, and version is not on its link line"),
    ("extern variable of a package not named", "qs_config",
     "namespace version { extern int seeded_count; }", "return version::seeded_count;", "version::", "refused",
     "a variable is resolved at link time like a function"),
    ("template function of a package not named", "qs_config",
     "namespace version { template <class T> T seeded_twice(T); }", "return version::seeded_twice(21);",
     "version::", "refused",
     "an instantiation kept in the package's archive is out of reach too"),
    ("a package reached only through one named", "qs_runner_state",
     CLEAR_CORRELATION, "solvy::ClearCorrelation(); return 0;", "solvy::", "refused",
     "runner/state names logging, which calls solvy; the check links what a library names, not what those call"),
    ("control: the same calls where the package is named", "qs_runnerenvironment",
     "namespace version { extern int seeded_count; template <class T> T seeded_twice(T); }",
     "return version::seeded_count + version::seeded_twice(21);", "version::", "accepted",
     "runnerenvironment may call version: the seeded calls resolve"),
    ("control: the package named by the library that calls it", "qs_logging",
     CLEAR_CORRELATION, "solvy::ClearCorrelation(); return 0;", "solvy::", "accepted",
     "logging names solvy"),
]


def compile_command(build, library):
    """The library's compile command for one of its sources, as arguments,
    with the working folder, without the source, the object and ccache."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    marker = f"CMakeFiles/{library}.dir/"
    for entry in entries:
        if marker in entry.get("output", "") or marker in entry.get("command", ""):
            break
    else:
        raise SystemExit(f"no compile command of {library} in {build}/compile_commands.json")
    args = shlex.split(entry["command"])
    if os.path.basename(args[0]) == "ccache":
        args = args[1:]
    kept = []
    skip = False
    for arg in args:
        if skip:
            skip = False
        elif arg in ("-o", "-c", "-MT", "-MF"):
            skip = True
        elif arg != "-MD":
            kept.append(arg)
    return kept, entry["directory"]


def link_commands(build, library, ninja):
    """The commands ninja would run for the library's link check, each as
    arguments: the link last."""
    out = subprocess.run([ninja, "-C", build, "-t", "commands", f"{library}_links"],
                         capture_output=True, text=True, check=True).stdout
    return [shlex.split(line) for line in out.strip().splitlines()]


def run(args, cwd):
    done = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def compile_case(build, library, files):
    command, cwd = compile_command(build, library)
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in files.items():
            with open(os.path.join(tmp, name), "w", encoding="utf-8") as f:
                f.write(text)
        return run(command + ["-fsyntax-only", os.path.join(tmp, "main.cpp")], cwd)


def compile_seeded(build, library, name, text, tmp):
    """An object of text compiled as one of the library's files."""
    command, cwd = compile_command(build, library)
    source = os.path.join(tmp, name + ".cpp")
    with open(source, "w", encoding="utf-8") as f:
        f.write(text)
    code, output = run(command + ["-c", source, "-o", source + ".o"], cwd)
    if code:
        raise SystemExit(f"the seeded {name} did not compile:\n" + output)
    return source + ".o"


def seeded_archive(build, library, member, tmp):
    """A copy of the library's archive with member added."""
    archive = os.path.join(tmp, f"lib{library}.a")
    shutil.copy(os.path.join(build, "src", f"lib{library}.a"), archive)
    subprocess.run(["ar", "rs", archive, member], check=True, capture_output=True)
    return archive


def symbols_of(commands, library, archive, tmp):
    """The callee's symbols remade from archive, by the check's own recipe:
    the command that writes layers/<library>.symbols.o."""
    made = os.path.join(tmp, f"{library}.symbols.o")
    for args in commands:
        if any(arg.endswith(f"/layers/{library}.symbols.o") for arg in args) and "-r" in args:
            original = os.path.join("src", f"lib{library}.a")
            args = [archive if arg.endswith(original) else made if arg.endswith(f"/{library}.symbols.o") else arg
                    for arg in args]
            code, output = run(["sh", "-c", shlex.join(args).replace(" '&&' ", " && ")], tmp)
            if code:
                raise SystemExit(f"the seeded symbols of {library} were not made:\n" + output)
            return made
    return None


def link_case(build, ninja, library, declaration, call, tmp, callee):
    caller = compile_seeded(build, library, f"{library}_caller", declaration + "\n" + CALLER_MAIN.format(call), tmp)
    archive = seeded_archive(build, library, caller, os.path.join(tmp, "caller"))
    commands = link_commands(build, library, ninja)
    callee_symbols = symbols_of(commands, CALLEE, callee, os.path.join(tmp, "caller"))
    linked = []
    for arg in commands[-1]:
        if arg in (":", "&&"):
            continue
        if linked and linked[-1] == "-o":
            arg = os.path.join(tmp, "linked")
        elif arg.endswith(os.path.join("src", f"lib{library}.a")):
            arg = archive
        elif callee_symbols and arg.endswith(f"/layers/{CALLEE}.symbols.o"):
            arg = arg.replace(arg.split("=", 1)[-1], callee_symbols)
        linked.append(arg)
    if archive not in linked:
        return 1, f"the link check of {library} does not link its archive src/lib{library}.a"
    return run(linked, build)


def callee_archive(build, tmp):
    """A copy of the callee's archive with the seeded member added."""
    member = compile_seeded(build, CALLEE, "seeded_member", CALLEE_MEMBER, tmp)
    return seeded_archive(build, CALLEE, member, tmp)


def judge(name, expected, why, code, output, markers):
    refused = code != 0 and all(marker in output for marker in markers)
    if (expected == "refused") == refused:
        print(f"ok: {name} ({expected}: {why})")
        return True
    print(f"FAULT: {name}: expected {expected} because {why}, exit {code}:\n{output}")
    return False


def main():
    build = os.path.abspath(sys.argv[1])
    ninja = sys.argv[2] if len(sys.argv) > 2 else "ninja"
    good = True
    for name, library, files, expected, why in COMPILE_CASES:
        code, output = compile_case(build, library, files)
        good &= judge(name, expected, why, code, output, [BEYOND])
    with tempfile.TemporaryDirectory() as tmp:
        archive = callee_archive(build, tmp)
        for name, library, declaration, call, namespace, expected, why in LINK_CASES:
            os.makedirs(os.path.join(tmp, "caller"))
            code, output = link_case(build, ninja, library, declaration, call, tmp, archive)
            shutil.rmtree(os.path.join(tmp, "caller"))
            good &= judge(name, expected, why, code, output, ["undefined", namespace])
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
