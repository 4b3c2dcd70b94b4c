#!/usr/bin/env python3
"""Checks that no two .cpp files of one target define the same file-local name.

A target compiles its files in batches (QS_UNITY): a batch is one translation
unit, so the names that each file keeps to itself, in an anonymous namespace
or declared `static` at namespace scope, meet there. Two functions of one name
then overload each other silently and two types or constants of one name stop
the build as soon as a new file moves them into one batch. So every such name
is unique within its target, whatever the batches are today; only an alias
may repeat, when it names the same type each time.

The targets and their sources come from the list that configuring writes to
the build folder (tests/CMakeLists.txt). Prints one line per name defined in
more than one file and exits 1 when there is any.
Usage: check_unity_names.py <source root> [<build folder>/target_sources.txt]
"""
import collections
import os
import re
import sys

TOKEN = re.compile(r"[A-Za-z_]\w*|::|->|\d[\w.']*|\S")
TYPE_KEYWORDS = ("class", "struct", "union", "enum")
# Words before a name that are not the name.
NOT_NAMES = {"const", "constexpr", "inline", "static", "volatile", "unsigned", "signed", "noexcept", "override",
             "final", "mutable", "operator", "return", "typename", "auto", "thread_local", "consteval", "constinit"}


def strip(text):
    """The text without comments, literals and preprocessor lines."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # A directive, with its continuation lines.
            while i < n and text[i] != "\n":
                i += 2 if text[i] == "\\" else 1
            continue
        if c == "\n":
            line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            line_start = False
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            out.append(" ")
            continue
        raw = re.match(r'(?:u8|[uUL])?R"([^(\s]*)\(', text[i:i + 40])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + raw.group(1) + '"', i + raw.end())
            i = n if end < 0 else end + len(raw.group(1)) + 2
            out.append('""')
            continue
        if c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                i += 1  # a digit separator
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append('""')
            continue
        out.append(c)
        i += 1
    return "".join(out)


def drop_templates(tokens):
    """The tokens without leading `template <...>` heads."""
    while tokens and tokens[0] == "template" and len(tokens) > 1 and tokens[1] == "<":
        depth, k = 0, 1
        while k < len(tokens):
            if tokens[k] == "<":
                depth += 1
            elif tokens[k] == ">":
                depth -= 1
                if depth == 0:
                    break
            k += 1
        tokens = tokens[k + 1:]
    return tokens


def name_before(tokens, stop):
    """The identifier just before the first top-level token in stop."""
    depth = 0
    for k, t in enumerate(tokens):
        if t in "(<[" and depth == 0 and t in stop:
            return last_identifier(tokens[:k])
        if t in stop and depth == 0:
            return last_identifier(tokens[:k])
        if t in "([":
            depth += 1
        elif t in ")]":
            depth -= 1
    return last_identifier(tokens)


def last_identifier(tokens):
    for k in range(len(tokens) - 1, -1, -1):
        t = tokens[k]
        if re.fullmatch(r"[A-Za-z_]\w*", t) and t not in NOT_NAMES:
            # A member defined out of its class is not a name of its own.
            return None if k > 0 and tokens[k - 1] == "::" else t
        if t not in ("*", "&", "&&", "const", "constexpr", "[", "]") and not re.fullmatch(r"\d.*", t):
            if not re.fullmatch(r"[A-Za-z_]\w*", t):
                return None
    return None


def declared_name(tokens):
    """The name a namespace-scope statement declares, or None."""
    tokens = drop_templates(tokens)
    while tokens and tokens[0] in ("[", "alignas"):
        # Attributes.
        depth, k = 0, 0
        while k < len(tokens):
            depth += tokens[k] in "[(" and 1 or 0
            depth -= tokens[k] in "])" and 1 or 0
            k += 1
            if depth == 0:
                break
        tokens = tokens[k:]
    if not tokens or tokens[0] in ("using", "namespace", "friend", "static_assert", "extern", "typedef"):
        if len(tokens) > 2 and tokens[0] == "using" and tokens[2] == "=":
            return tokens[1]
        return None
    if tokens[0] in TYPE_KEYWORDS:
        rest = [t for t in tokens[1:] if t not in ("class", "struct", "final")]
        return rest[0] if rest and re.fullmatch(r"[A-Za-z_]\w*", rest[0]) else None
    if "operator" in tokens:
        return None
    name = name_before(tokens, ("=", "(", "{", "["))
    if name and re.fullmatch(r"[A-Z][A-Z0-9_]*", name) and "(" in tokens:
        return None  # a macro such as TEST(...)
    return name


def local_names(path):
    """The names path keeps to itself: {name: kind}."""
    with open(path, encoding="utf-8", errors="replace") as f:
        tokens = TOKEN.findall(strip(f.read()))
    names = {}
    # The scopes entered: "anon", "ns" (named or extern block), "other".
    scopes = []
    statement = []
    skip_to_semicolon = False
    for t in tokens:
        at_namespace_scope = all(s != "other" for s in scopes)
        if not at_namespace_scope:
            if t == "{":
                scopes.append("other")
            elif t == "}":
                scopes.pop()
                if all(s != "other" for s in scopes) and not skip_to_semicolon:
                    statement = []
            continue
        anonymous = "anon" in scopes
        if t == "{":
            head = drop_templates(statement)
            if head and head[0] == "namespace":
                scopes.append("ns" if len(head) > 1 else "anon")
            elif head and head[0] == "extern":
                scopes.append("ns")
            else:
                name = declared_name(statement)
                is_static = "static" in head
                if name and (anonymous or is_static):
                    names.setdefault(name, "type" if head and head[0] in TYPE_KEYWORDS else "function or variable")
                # A body ends the statement; an initializer or a type's
                # members run on to a semicolon.
                depth, initializer = 0, False
                for h in head:
                    if h == "=" and depth == 0:
                        initializer = True
                        break
                    depth += h in "([<" and 1 or 0
                    depth -= h in ")]>" and 1 or 0
                has_call = "(" in head and not initializer
                skip_to_semicolon = initializer or (head and head[0] in TYPE_KEYWORDS) or not has_call
                scopes.append("other")
            statement = []
            continue
        if t == "}":
            if scopes:
                scopes.pop()
            statement = []
            continue
        if t == ";":
            if skip_to_semicolon:
                skip_to_semicolon = False
            else:
                name = declared_name(statement)
                head = drop_templates(statement)
                if name and (anonymous or "static" in head):
                    kind = "type" if head and head[0] in TYPE_KEYWORDS else "function or variable"
                    if head[:1] == ["using"]:
                        kind = "alias of " + " ".join(head[3:])
                    names.setdefault(name, kind)
            statement = []
            continue
        if skip_to_semicolon:
            continue
        statement.append(t)
    return names


def targets(listing):
    """{target name: [source paths]} from the listing: "target path" lines."""
    found = collections.defaultdict(list)
    with open(listing, encoding="utf-8") as f:
        for line in f:
            target, _, path = line.rstrip("\n").partition(" ")
            if path:
                found[target].append(path)
    return found


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    listing = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "build", "target_sources.txt")
    faults = []
    cache = {}
    for target, paths in sorted(targets(listing).items()):
        where = collections.defaultdict(list)
        kinds = collections.defaultdict(set)
        for path in paths:
            if path not in cache:
                cache[path] = local_names(path)
            for name, kind in cache[path].items():
                where[name].append(os.path.relpath(path, root))
                kinds[name].add(kind)
        for name, files in sorted(where.items()):
            # One alias of one type may be declared again.
            same_alias = len(kinds[name]) == 1 and next(iter(kinds[name])).startswith("alias of ")
            if len(files) > 1 and not same_alias:
                faults.append(f"{target}: {name} is file-local in {', '.join(files)}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
