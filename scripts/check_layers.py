#!/usr/bin/env python3
"""Checks that the tree's includes follow its written layering.

- src/README.md lists the packages in layer order ("- `name` — ..."): a
  package includes only itself and packages listed above it, and every folder
  of src/ is listed.
- Each package but the runner has a README whose "May call:" line names, in
  backticks, every other package it includes; the kit (`base`) needs no
  mention. (The build sees only the closure of these lines; this holds each
  package to its own.)
- src/runner/README.md lists the runner's folders in layer order: a folder
  includes only folders listed above it, and every folder is listed.
- Each folder of src/runner/ has a README whose "May call:" line names, in
  backticks, every other runner folder and every package it includes, and
  nothing it does not include. The kit (`base`) and the runner-wide files
  beside the folders need no mention.
- The runner-wide files beside the folders include no folder: every folder
  may use them.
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
        # The runner's folders answer for themselves (runner_folders); the
        # kit goes without saying.
        named = None if name == "runner" else may_call(src, name, faults) or set()
        for path, target, _ in includes(src, folder):
            used = target.split("/")[0]
            if "/" not in target or used == name or used not in rank:
                continue
            if rank[used] > rank[name]:
                faults.append(f"{os.path.relpath(path, src)}: {name} includes {target}, a package of a higher layer")
            elif named is not None and used != "base" and used not in named:
                faults.append(f"{name}/README.md does not name {used}, which {os.path.relpath(path, src)} includes")


def may_call(src, shown, faults):
    """The names on the "May call:" line of src/<shown>/README.md, or None,
    with a fault, when there is no README or not exactly one such line.
    CMakeLists.txt (qs_may_call) reads the same line for what the build
    links and lets each library see; a change of its form changes both."""
    readme = os.path.join(src, shown, "README.md")
    if not os.path.exists(readme):
        faults.append(f"{shown} has no README.md")
        return None
    with open(readme, encoding="utf-8") as f:
        lines = [line for line in f if line.startswith("May call:")]
    if len(lines) != 1:
        faults.append(f"{shown}/README.md needs exactly one line starting \"May call:\"")
        return None
    return set(NAMED.findall(lines[0]))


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
    for path, target, declared in includes(src, runner, recurse=False):
        parts = target.split("/")
        if parts[0] == "runner" and len(parts) >= 3 and (parts[1] in folders or not declared):
            faults.append(f"{os.path.relpath(path, src)}: a runner-wide file includes {target}, a runner folder")
    edges = {}
    for folder in folders:
        named = may_call(src, f"runner/{folder}", faults)
        if named is None:
            continue
        used = {}
        for path, target, declared in includes(src, os.path.join(runner, folder)):
            parts = target.split("/")
            if parts[0] == "runner" and len(parts) >= 3:
                dep = parts[1]
                if declared and dep not in folders:
                    continue  # a namespace of the runner-wide files
            elif parts[0] not in ("runner", "base") and len(parts) >= 2:
                dep = parts[0]
                if declared and not os.path.isdir(os.path.join(src, dep)):
                    continue  # a library's namespace
            else:
                continue  # the kit, the runner-wide files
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
