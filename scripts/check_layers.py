#!/usr/bin/env python3
"""Checks that the tree's includes follow its written layering.

- What each library may call is written once, in src/CMakeLists.txt: the
  DEPS of its qs_package, qs_runner_folder or qs_runner_wide call, which the
  build links and shows it (CMakeLists.txt, qs_hold_layers) and this reads.
  A name in DEPS is a package (`base` is the kit), for a folder of the runner
  a folder beside it first, and `runner_wide` the runner-wide files.
- Each package's, folder's and the runner-wide files' README has one
  "May call:" line that says the same: each name in backticks that is a
  package (or a runner folder, for the runner's), "the kit" for base and "the
  runner-wide files" for runner_wide. The build holds the line alike.
- src/README.md lists the packages in layer order ("- `name` — ..."): a
  package includes only itself and packages listed above it, and every folder
  of src/ is listed.
- Every package but the runner includes only what its DEPS name. (The build
  shows each library the closure of its DEPS; this holds it to its own.)
- src/runner/README.md lists the runner's folders in layer order: a folder
  includes only folders listed above it, and every folder is listed.
- Each folder of src/runner/ includes only what its DEPS name, and its DEPS
  name no folder or package it does not include (the kit and the runner-wide
  files aside).
- The runner-wide files beside the folders include no folder (every folder
  may use them), and only the packages their DEPS name.
- The runner's folders form no cycle.

Every file below src/ but the markdown is read, whatever its ending. An
include counts however it is spelled: in quotes, in angle brackets, or
through a macro the file defines ("#define H <runner/broker/broker.h>" then
"#include H"). A quoted path is looked up beside the including file first,
then below src/; "." and ".." are followed. An angle-bracket include that
reaches no file of src/, and any include that leads out of src/, is a system
header and free.

Opening another package's or folder's namespace ("namespace runner::broker {"
or "namespace runner { namespace broker {") counts as an include of it,
whatever the block declares; comments and literals are skipped. Namespaces no
package or folder owns (std, a library's, runner::detail) are free.

Prints one line per fault, then "layers: N faults", and exits 1 when there is
any.
Usage: check_layers.py [source root]
"""
import functools
import os
import re
import sys

# Comments, literals and numbers, so that a quote or a brace inside a comment
# or a literal is no code, and a digit separator (1'000) opens no literal. The
# lookahead only spares the scan trying each branch at every character.
TOKEN = re.compile(
    r"""(?=[/"'0-9.RuUL])(?:"""
    r"(?P<comment>//(?:\\\n|[^\n])*|/\*.*?(?:\*/|\Z))"
    r'|(?P<raw>\b(?:u8|[uUL])?R"(?P<delimiter>[^()\\\s"]{0,16})\(.*?\)(?P=delimiter)")'
    r"""|(?P<literal>(?:\b(?:u8|[uUL]))?(?:"(?:\\.|[^"\\\n])*"?|'(?:\\.|[^'\\\n])*'?))"""
    r"|(?<![\w.])\.?[0-9](?:'?[\w.]|[eEpP][+-])*)",
    re.S,
)
DIRECTIVE = re.compile(r"^[ \t]*#[ \t]*(include|define)\b[ \t]*(.*)$", re.M)
PREPROCESSOR = re.compile(r"^[ \t]*#(?:\\\n|[^\n])*", re.M)
# An object-like macro only: a name followed by "(" takes arguments.
MACRO = re.compile(r"([A-Za-z_]\w*)(?![\w(])[ \t]*(.*)")
SPELLED = re.compile(r'"([^"]+)"|<([^>]+)>')
WORD = re.compile(r"[A-Za-z_]\w*|::|[{}();=]")
PUNCTUATION = {"{", "}", "(", ")", ";", "="}
LISTED = re.compile(r"^- `([a-z_]+)`", re.M)
NAMED = re.compile(r"`([a-z_]+)`")
DECLARATION = re.compile(r"^[ \t]*(qs_package|qs_runner_folder|qs_runner_wide)\(([^)]*)\)", re.M)
KEYWORDS = {"DEPS", "EXTERNAL", "SOURCES", "TARGET"}
# The runner-wide files: their key among the declarations and their name in DEPS.
WIDE = "runner_wide"
DECLARED_IN = "src/CMakeLists.txt"


def sources(folder):
    for dirpath, dirnames, names in os.walk(folder):
        dirnames.sort()
        for name in sorted(names):
            if not name.endswith(".md"):
                yield os.path.join(dirpath, name)


def stripped(text, literals):
    """text without its comments, and without its literals unless literals;
    line breaks stay so that directives keep their lines."""

    def blank(token):
        if token.group("comment") or (not literals and (token.group("raw") or token.group("literal"))):
            return " " + "\n" * token.group().count("\n")
        return token.group()

    return TOKEN.sub(blank, text)


def spelled_includes(code):
    """Yields (path, quoted) for each include of code, macros expanded."""
    directives = DIRECTIVE.findall(code.replace("\\\n", ""))
    macros = {}
    for kind, rest in directives:
        macro = MACRO.fullmatch(rest.strip()) if kind == "define" else None
        if macro:
            macros[macro.group(1)] = macro.group(2).strip()
    for kind, rest in directives:
        if kind != "include":
            continue
        rest = rest.strip()
        for _ in range(8):  # a macro may name another one
            rest = macros.get(rest, rest)
        spelled = SPELLED.match(rest)
        if spelled:
            yield (spelled.group(1), True) if spelled.group(1) else (spelled.group(2), False)


def resolve(src, path, spelled, quoted):
    """The src/-relative path an include reaches, or None for a system header
    or a file outside src/."""
    beside = os.path.join(os.path.dirname(path), spelled)
    if quoted and os.path.isfile(beside):
        found = beside
    else:
        found = os.path.join(src, spelled)
        if not quoted and not os.path.isfile(found):
            return None
    relative = os.path.relpath(found, src)
    if relative == os.pardir or relative.startswith(os.pardir + os.sep):
        return None
    return relative.replace(os.sep, "/")


def opened_namespaces(bare):
    """Every namespace the code opens, in full: "namespace runner { namespace
    broker {" opens runner and runner::broker."""
    words = WORD.findall(PREPROCESSOR.sub("", bare))
    scopes = []  # per open brace: the names its namespace adds, None for other braces
    opened = set()
    i = 0
    while i < len(words):
        word = words[i]
        i += 1
        if word == "namespace":
            names = []
            while i < len(words) and words[i] not in PUNCTUATION:
                if words[i] not in ("::", "inline"):
                    names.append(words[i])
                i += 1
            if i < len(words) and words[i] == "{":  # not an alias nor "using namespace"
                i += 1
                scopes.append(names)
                if names:
                    opened.add("::".join(name for scope in scopes if scope for name in scope))
        elif word == "{":
            scopes.append(None)
        elif word == "}" and scopes:
            scopes.pop()
    return opened


@functools.cache
def uses(src, path):
    """(used, declared) for each use of the file: used is the src/-relative
    path of an included file, or for a namespace the file opens (declared) its
    owner's path followed by "(namespace N)": runner::broker gives
    runner/broker/(namespace runner::broker)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    found = []
    for spelled, quoted in spelled_includes(stripped(text, literals=True)):
        target = resolve(src, path, spelled, quoted)
        if target:
            found.append((target, False))
    for namespace in sorted(opened_namespaces(stripped(text, literals=False))):
        names = namespace.split("::")
        owner = "/".join(names[:2]) if names[0] == "runner" and len(names) > 1 else names[0]
        found.append((f"{owner}/(namespace {namespace})", True))
    return found


def includes(src, folder, recurse=True):
    """Yields (file, used, declared) for every use below folder (in folder
    alone without recurse)."""
    for path in sources(folder):
        if not recurse and os.path.dirname(path) != folder.rstrip("/"):
            continue
        for target, declared in uses(src, path):
            yield path, target, declared


def declarations(src, faults):
    """{library: names in its DEPS}, from the calls of src/CMakeLists.txt: a
    package by its name, a runner folder as runner/<name>, the runner-wide
    files as runner_wide."""
    with open(os.path.join(src, "CMakeLists.txt"), encoding="utf-8") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    declared = {}
    for call, arguments in DECLARATION.findall(text):
        words = arguments.split()
        if call == "qs_runner_wide":
            library, words = WIDE, words
        elif not words:
            continue
        else:
            library, words = ("runner/" if call == "qs_runner_folder" else "") + words[0], words[1:]
        deps = set()
        keyword = None
        for word in words:
            if word in KEYWORDS:
                keyword = word
            elif keyword == "DEPS":
                deps.add(word)
        if library in declared:
            faults.append(f"{DECLARED_IN} declares {library} twice")
        declared[library] = deps
    return declared


def declared_deps(declared, library, faults):
    """The DEPS of library, or None, with a fault, when it has none."""
    if library not in declared:
        call = f"qs_runner_folder({library[len('runner/'):]}" if library.startswith("runner/") else f"qs_package({library}"
        faults.append(f"{library} has no {call} DEPS ...) in {DECLARED_IN}")
        return None
    return declared[library]


def dep_fault(library, dep, path):
    return f"{path}: {library} includes {dep}, which its DEPS in {DECLARED_IN} do not name"


def package_layers(src, declared, faults):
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
        # The runner's folders answer for themselves (runner_folders).
        deps = None
        if name != "runner":
            deps = declared_deps(declared, name, faults)
            may_call(src, name, deps, faults)
        reported = set()
        for path, target, _ in includes(src, folder):
            used = target.split("/")[0]
            if "/" not in target or used == name or used not in rank:
                continue
            shown = os.path.relpath(path, src)
            if rank[used] > rank[name]:
                faults.append(f"{shown}: {name} includes {target}, a package of a higher layer")
            elif deps is not None and used not in deps and (used, shown) not in reported:
                reported.add((used, shown))
                faults.append(dep_fault(name, used, shown))


def may_call(src, shown, deps, faults):
    """Checks the "May call:" line of src/<shown>/README.md against deps (the
    README of the runner-wide files is src/runner/README.md). CMakeLists.txt
    (qs_may_call_matches) reads the line alike."""
    readme = os.path.join(src, "runner" if shown == WIDE else shown, "README.md")
    if not os.path.exists(readme):
        faults.append(f"{shown} has no README.md")
        return
    with open(readme, encoding="utf-8") as f:
        lines = [line for line in f if line.startswith("May call:")]
    shown_readme = os.path.relpath(readme, src)
    if len(lines) != 1:
        faults.append(f"{shown_readme} needs exactly one line starting \"May call:\"")
        return
    runner = shown == WIDE or shown.startswith("runner/")
    said = set()
    if "the kit" in lines[0]:
        said.add("base")
    if "the runner-wide files" in lines[0]:
        said.add(WIDE)
    for name in NAMED.findall(lines[0]):
        if os.path.isdir(os.path.join(src, name)) or (runner and os.path.isdir(os.path.join(src, "runner", name))):
            said.add(name)
        else:
            faults.append(f"{shown_readme}: its \"May call:\" line names `{name}`, which is no package or folder")
    if deps is None:
        return
    for name in sorted(deps - said):
        faults.append(f"{shown_readme}: its \"May call:\" line does not say {name}, which its DEPS in {DECLARED_IN} name")
    for name in sorted(said - deps):
        faults.append(f"{shown_readme}: its \"May call:\" line says {name}, which its DEPS in {DECLARED_IN} do not name")


def runner_folders(src, declared, faults):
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
    wide = declared_deps(declared, WIDE, faults)
    may_call(src, WIDE, wide, faults)
    for path, target, declared_only in includes(src, runner, recurse=False):
        parts = target.split("/")
        shown = os.path.relpath(path, src)
        if parts[0] == "runner" and len(parts) >= 3 and (parts[1] in folders or not declared_only):
            faults.append(f"{shown}: a runner-wide file includes {target}, a runner folder")
        elif parts[0] != "runner" and len(parts) >= 2 and os.path.isdir(os.path.join(src, parts[0])):
            if wide is not None and parts[0] not in wide:
                faults.append(dep_fault("the runner-wide files", parts[0], shown))
    edges = {}
    for folder in folders:
        library = f"runner/{folder}"
        deps = declared_deps(declared, library, faults)
        may_call(src, library, deps, faults)
        if deps is None:
            continue
        used = {}
        for path, target, declared_only in includes(src, os.path.join(runner, folder)):
            parts = target.split("/")
            if parts[0] == "runner" and len(parts) >= 3:
                dep = parts[1]
                if declared_only and dep not in folders:
                    continue  # a namespace of the runner-wide files
            elif parts[0] == "runner" and len(parts) == 2:
                if declared_only:
                    continue  # the runner's own namespace
                dep = WIDE
            elif parts[0] != "runner" and len(parts) >= 2:
                dep = parts[0]
                if declared_only and not os.path.isdir(os.path.join(src, dep)):
                    continue  # a library's namespace
            else:
                continue
            if dep != folder:
                used.setdefault(dep, os.path.relpath(path, src))
        edges[folder] = {d for d in used if d in folders}
        for dep in sorted(edges[folder]):
            if folder in rank and dep in rank and rank[dep] > rank[folder]:
                faults.append(f"{used[dep]}: runner/{folder} includes runner/{dep}, a folder listed below it")
        for dep in sorted(set(used) - deps):
            faults.append(dep_fault(library, dep, used[dep]))
        for dep in sorted(deps - set(used) - {"base", WIDE}):
            faults.append(f"the DEPS of {library} in {DECLARED_IN} name {dep}, which no file of the folder includes")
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
    declared = declarations(src, faults)
    package_layers(src, declared, faults)
    runner_folders(src, declared, faults)
    for fault in faults:
        print(fault)
    print(f"layers: {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
