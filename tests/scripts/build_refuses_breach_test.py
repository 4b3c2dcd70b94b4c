#!/usr/bin/env python3
"""Shows that the build itself refuses a breach of the layering.

Each case compiles a seeded file in a library's place, with that library's
own compile command from compile_commands.json: an include beyond what the
library may call must fail to compile (its include view holds no such
header), and an allowed one must compile. The link cases link a seeded object
that calls into a package with a library's link check line: a library that
may not call the package must meet an undefined symbol, and one that may
must link. No library is rebuilt; the archives must have been built.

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

# The callee's seeded member, added to a copy of its archive: a variable and
# a template function, which the packages keep none of.
CALLEE = "qs_version"
CALLEE_MEMBER = """namespace version {
int seeded_count = 7;
template <class T> T seeded_twice(T v) { return v + v; }
template int seeded_twice<int>(int);
}
"""
CALLER_MAIN = "int seeded_breach() {{ {} }}\n"
# (name, library whose link check line links the seeded object, declaration
# and call, expectation, why).
LINK_CASES = [
    ("plain function of a package not named", "qs_config",
     "#include <string_view>\nnamespace version { std::string_view osName(); }", "return version::osName().empty();", "refused",
     "config may call base only, and version is not on its link line"),
    ("extern variable of a package not named", "qs_config",
     "namespace version { extern int seeded_count; }", "return version::seeded_count;", "refused",
     "a variable is resolved at link time like a function"),
    ("template function of a package not named", "qs_config",
     "namespace version { template <class T> T seeded_twice(T); }", "return version::seeded_twice(21);", "refused",
     "an instantiation kept in the package's archive is out of reach too"),
    ("control: the same calls where the package is named", "qs_runnerenvironment",
     "namespace version { extern int seeded_count; template <class T> T seeded_twice(T); }",
     "return version::seeded_count + version::seeded_twice(21);", "accepted",
     "runnerenvironment may call version: the seeded calls resolve"),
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


def link_command(build, library, ninja):
    """The last command ninja would run for the library's link check."""
    out = subprocess.run([ninja, "-C", build, "-t", "commands", f"{library}_links"],
                         capture_output=True, text=True, check=True).stdout
    line = out.strip().splitlines()[-1]
    return [a for a in shlex.split(line) if a not in (":", "&&")]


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


def link_case(build, ninja, library, declaration, call, tmp, member_archive):
    command, cwd = compile_command(build, library)
    main_cpp = os.path.join(tmp, f"{library}_caller.cpp")
    with open(main_cpp, "w", encoding="utf-8") as f:
        f.write(declaration + "\n" + CALLER_MAIN.format(call))
    caller = main_cpp + ".o"
    code, output = run(command + ["-c", main_cpp, "-o", caller], cwd)
    if code:
        return code, "the seeded caller did not compile:\n" + output
    args = link_command(build, library, ninja)
    linked = []
    skip = False
    for arg in args:
        if skip:
            linked.append(os.path.join(tmp, "linked"))
            skip = False
            continue
        if arg == "-o":
            skip = True
        linked.append(member_archive if os.path.basename(arg) == f"lib{CALLEE}.a" else arg)
        if arg.endswith("link_check.cpp.o"):
            linked.append(caller)
    return run(linked, build)


def callee_archive(build, tmp):
    """A copy of the callee's archive with the seeded member added."""
    command, cwd = compile_command(build, CALLEE)
    source = os.path.join(tmp, "seeded_member.cpp")
    with open(source, "w", encoding="utf-8") as f:
        f.write(CALLEE_MEMBER)
    member = source + ".o"
    code, output = run(command + ["-c", source, "-o", member], cwd)
    if code:
        raise SystemExit("the seeded member did not compile:\n" + output)
    archive = os.path.join(tmp, f"lib{CALLEE}.a")
    shutil.copy(os.path.join(build, "src", f"lib{CALLEE}.a"), archive)
    subprocess.run(["ar", "rs", archive, member], check=True, capture_output=True)
    return archive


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
        good &= judge(name, expected, why, code, output, ["No such file or directory"])
    with tempfile.TemporaryDirectory() as tmp:
        archive = callee_archive(build, tmp)
        for name, library, declaration, call, expected, why in LINK_CASES:
            code, output = link_case(build, ninja, library, declaration, call, tmp, archive)
            good &= judge(name, expected, why, code, output, ["undefined", "version::"])
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
