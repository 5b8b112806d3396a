#!/usr/bin/env python3
"""Lists names that two test sources of one C++ test executable both define at namespace scope.

The test executables compile their sources merged into a few units, where every file's
namespace-scope names (anonymous namespaces included: all of a unit's anonymous namespaces are one)
meet the others'. Two files defining the same name then fail to compile, or worse, one file's call
picks up the other file's overload without a word. This script reads each component's tests/**.cpp
(the sources of its `<target>_tests`, without the tools under tests/tools/) and prints every name
(function, variable, type, alias, using-declaration, macro) that more than one of them defines in
the same namespace. Exit status 1 when it finds any.

Usage: scripts/check_test_names.py [--cache FILE] [component folder...]   (default: every component)
(With --cache, what it read from each source is kept in FILE, so that a run after an edit parses
the changed sources only.)
"""
import pathlib
import re
import sys
from collections import defaultdict

from source_cache import SourceCache

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Macros that GoogleTest uses to define tests at namespace scope; their "names" are not ours.
GTEST_MACROS = re.compile(r"^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|TYPED_TEST_SUITE|TYPED_TEST_SUITE_P|"
                          r"REGISTER_TYPED_TEST_SUITE_P|INSTANTIATE_TEST_SUITE_P|INSTANTIATE_TYPED_TEST_SUITE_P|"
                          r"GTEST_\w+|FRIEND_TEST)$")
IDENT = r"[A-Za-z_]\w*"
KEYWORDS = {"const", "constexpr", "static", "inline", "extern", "auto", "volatile", "unsigned", "signed",
            "int", "long", "short", "char", "double", "float", "bool", "void", "typename", "struct", "class",
            "enum", "union", "operator", "noexcept", "override", "final", "thread_local", "consteval", "constinit"}


def strip_code(text):
    """Blanks comments and string/char literals (raw strings too), keeping line structure."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
                                                       or text[i - 1] in "u8LU"):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator 1'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def strip_template_head(seg):
    seg = seg.strip()
    while seg.startswith("template"):
        m = re.match(r"template\s*<", seg)
        if not m:
            break
        depth, k = 0, m.end() - 1
        while k < len(seg):
            if seg[k] == "<":
                depth += 1
            elif seg[k] == ">":
                depth -= 1
                if depth == 0:
                    break
            k += 1
        seg = seg[k + 1:].strip()
    return seg


def top_level(seg, chars):
    """Index of the first of `chars` outside parentheses and brackets."""
    depth = 0
    for k, ch in enumerate(seg):
        if depth == 0 and ch in chars:
            return k
        if ch in "([":
            depth += 1
        elif ch in ")]":
            depth -= 1
    return -1


def declared_name(seg, opens_brace):
    """(kind, name, text) of a namespace-scope declaration, or None."""
    seg = re.sub(r"\[\[.*?\]\]", " ", seg)
    seg = strip_template_head(" ".join(seg.split()))
    if not seg or seg.startswith(("static_assert", "friend ", "extern \"\"")):
        return None
    m = re.match(r"using\s+namespace\b", seg)
    if m:
        return None
    m = re.match(rf"namespace\s+({IDENT})\s*=", seg)
    if m:
        return ("alias", m.group(1), seg)
    m = re.match(rf"using\s+({IDENT})\s*=", seg)
    if m:
        return ("alias", m.group(1), seg)
    m = re.match(r"using\s+(?:typename\s+)?([\w:]+)", seg)
    if m:
        return ("using", m.group(1).split("::")[-1], seg)
    m = re.match(rf"(?:typedef)\b(.*?)({IDENT})\s*(\[.*\])?$", seg)
    if m and seg.startswith("typedef"):
        return ("alias", m.group(2), seg)
    m = re.match(rf"(?:(?:inline|constexpr|static)\s+)*(struct|class|union|enum(?:\s+class|\s+struct)?)\s+({IDENT})\b(.*)", seg)
    if m:
        rest = m.group(3).strip()
        # `struct X;` (forward), `struct X : Base {`, `struct X {`: the type. `struct X x{...}` is a variable.
        if opens_brace or rest == "" or rest.startswith((":", "final")):
            if not opens_brace and rest == "":
                return ("decl", m.group(2), seg)  # forward declaration: not a definition
            return ("type", m.group(2), seg)
    eq = top_level(seg, "=")
    paren = top_level(seg, "(")
    if eq >= 0 and (paren < 0 or eq < paren):
        head = seg[:eq]
    elif paren >= 0:
        head = seg[:paren]
        om = re.search(r"operator\s*(\S+)\s*$", head)
        if om:
            return ("function", "operator" + om.group(1), seg)
        nm = re.search(rf"({IDENT})\s*$", head)
        if not nm:
            return None
        name = nm.group(1)
        if GTEST_MACROS.match(name):
            return None
        if re.match(r"^[A-Z][A-Z0-9_]*$", name) and not re.search(IDENT + r"\s+" + name + r"\s*$", head):
            return None  # a macro invocation
        return ("function", name, seg)
    else:
        head = re.sub(r"\{.*$", "", seg)
    head = re.sub(r"\[[^\]]*\]\s*$", "", head.strip())
    nm = re.search(rf"({IDENT})\s*$", head)
    if not nm or nm.group(1) in KEYWORDS:
        return None
    if len(head.split()) == 1 and not opens_brace:
        return None  # a lone word: a macro use
    return ("variable", nm.group(1), seg)


def names_of(raw):
    found = []
    # Macros, read from the raw lines (a unit's macros are shared by every later file in it).
    for line in raw.splitlines():
        m = re.match(rf"\s*#\s*define\s+({IDENT})", line)
        if m and not m.group(1).endswith("_HPP"):
            found.append(("", "macro", m.group(1), line.strip()))
    code = strip_code(raw)
    code = "\n".join("" if re.match(r"\s*#", line) else line for line in code.splitlines())
    stack = []  # per open brace: namespace name ('' for anonymous), or None for any other brace
    seg_start = 0
    i = 0
    while i < len(code):
        ch = code[i]
        at_ns_scope = all(s is not None for s in stack)
        if ch == "{":
            seg = code[seg_start:i]
            if at_ns_scope:
                m = re.search(rf"(?:inline\s+)?namespace\s*((?:{IDENT})(?:\s*::\s*{IDENT})*)?\s*$", seg)
                if m and (seg[:m.start()].strip() == "" or re.sub(r"\[\[.*?\]\]", "", seg[:m.start()]).strip() == ""):
                    stack.append((m.group(1) or "").replace(" ", ""))
                    seg_start = i + 1
                    i += 1
                    continue
                if re.search(r'extern\s*""\s*$', seg):
                    stack.append("")
                    seg_start = i + 1
                    i += 1
                    continue
                d = declared_name(seg, True)
                if d:
                    found.append(("::".join(s for s in stack if s), d[0], d[1], d[2]))
            stack.append(None)
        elif ch == "}":
            if stack:
                stack.pop()
            if all(s is not None for s in stack):
                seg_start = i + 1
        elif ch == ";" and at_ns_scope:
            d = declared_name(code[seg_start:i], False)
            if d:
                found.append(("::".join(s for s in stack if s), d[0], d[1], d[2]))
            seg_start = i + 1
        i += 1
    return found


def components():
    for cm in sorted(ROOT.glob("components/**/CMakeLists.txt")):
        if "quor_add_component(" in cm.read_text():
            yield cm.parent


def check(folder, parsed):
    tests = sorted(p for p in (folder / "tests").rglob("*.cpp") if "tests/tools/" not in p.relative_to(folder).as_posix() + "/"
                   and not p.relative_to(folder).as_posix().startswith("tests/tools/"))
    where = defaultdict(list)  # (namespace, name) -> [(file, kind, text)]
    for path in tests:
        seen = set()
        for ns, kind, name, text in parsed.get(path, names_of):
            if kind == "decl":
                continue
            key = (ns, name)
            if key in seen:
                continue  # overloads within one file are that file's business
            seen.add(key)
            where[key].append((path.relative_to(ROOT).as_posix(), kind, text))
    clashes = []
    for (ns, name), rows in sorted(where.items()):
        if len({r[0] for r in rows}) < 2:
            continue
        # The same using-declaration, alias or macro in several files names one thing: harmless.
        if all(r[1] in ("using", "alias", "macro") for r in rows) and len({r[2] for r in rows}) == 1:
            continue
        clashes.append((ns, name, rows))
    return len(tests), clashes


def main(argv):
    cache = ""
    if argv[:1] == ["--cache"] and len(argv) > 1:
        cache, argv = argv[1], argv[2:]
    parsed = SourceCache(cache, __file__)
    folders = [pathlib.Path(a).resolve() for a in argv] or list(components())
    total = 0
    for folder in folders:
        count, clashes = check(folder, parsed)
        total += len(clashes)
        for ns, name, rows in clashes:
            print(f"{folder.relative_to(ROOT).as_posix()}: {ns + '::' if ns else ''}{name}")
            for file, kind, text in rows:
                print(f"    {kind:9s} {file}: {text[:100]}")
    parsed.save()
    print(f"{total} name(s) defined by more than one test source of an executable", file=sys.stderr)
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
