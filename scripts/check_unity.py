#!/usr/bin/env python3
"""Checks the merged units of a configured build: no two sources of one unit define the same
unqualified name at file scope.

The units are read from the list the build writes, quor_unity_units.txt in the build folder (one
"<unit> <source>" line per source, in the order the unit includes them). The build writes it with
merged units off too, as they would be merged, so that a developer's build of single units finds
a clash before a merged build does.

A merged unit includes several sources one after the other, so that a name one of them defines
at namespace scope (in an anonymous namespace, static, or a type, constant or function of its
own) is visible to the sources after it: the same name defined twice fails to compile, and two
overloads of one name let a call in one source pick the other source's function without a word.
Macros a source defines and does not undefine, and using-directives at namespace scope, reach
the later sources too: both are reported.

What it read from each source is kept in the build folder (quor_unity_names.cache), so that a
run after an edit parses the changed sources only.

Usage: scripts/check_unity.py <build dir>   (exit 1 when a unit has a clash)
"""
import collections
import pathlib
import re
import sys

from source_cache import SourceCache

KEYWORDS = {
    "alignas", "alignof", "auto", "bool", "char", "class", "const", "consteval", "constexpr",
    "constinit", "decltype", "double", "enum", "explicit", "extern", "float", "friend", "inline",
    "int", "long", "mutable", "noexcept", "operator", "requires", "return", "short", "signed",
    "sizeof", "static", "static_assert", "struct", "template", "thread_local", "typename",
    "union", "unsigned", "using", "virtual", "void", "volatile", "namespace", "typedef", "if",
    "for", "while", "switch", "do", "else", "try", "catch", "throw", "new", "delete", "this",
    "true", "false", "nullptr", "override", "final", "concept", "co_return", "default",
}

TOKEN = re.compile(r"""
    (?P<ws>\s+)
  | (?P<raw>R"(?P<delim>[^(\s]{0,16})\()
  | (?P<str>"(?:\\.|[^"\\\n])*")
  | (?P<chr>'(?:\\.|[^'\\\n])*')
  | (?P<num>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<id>[A-Za-z_]\w*)
  | (?P<op>::|->|<=>|==|!=|<=|>=|&&|\|\||<<=|>>=|[-+*/%&|^]=|\+\+|--|.)
""", re.X | re.S)


def strip_comments_and_directives(text):
    """The text without comments and line continuations, and the preprocessor lines apart."""
    out = []
    directives = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
            continue
        if line_start and c == "#":
            j = i
            while True:
                k = text.find("\n", j)
                if k < 0:
                    k = n
                    break
                if text[k - 1] == "\\":
                    j = k + 1
                    continue
                break
            directives.append(re.sub(r"//.*|/\*.*?\*/", "", text[i:k].replace("\\\n", " ")))
            i = k
            continue
        m = re.match(r'R"([^(\s]{0,16})\(', text[i:i + 20]) if c == "R" else None
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""')
            i = end
            continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
            continue
        if c == "\n":
            line_start = True
        elif not c.isspace():
            line_start = False
        out.append(c)
        i += 1
    return "".join(out), directives


def tokens(text):
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind == "ws":
            continue
        yield m.group(0)


def skip_angles(toks, i):
    """Index past the template argument list that starts at toks[i] == '<'."""
    depth = 0
    while i < len(toks):
        t = toks[i]
        if t == "<":
            depth += 1
        elif t == ">":
            depth -= 1
        elif t == ">>":
            depth -= 2
        elif t in "({[":
            i = skip_group(toks, i)
            continue
        i += 1
        if depth <= 0:
            break
    return i


def skip_group(toks, i):
    close = {"(": ")", "[": "]", "{": "}"}[toks[i]]
    opener = toks[i]
    depth = 0
    while i < len(toks):
        if toks[i] == opener:
            depth += 1
        elif toks[i] == close:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


class Definition:
    __slots__ = ("name", "kind", "local", "scope", "target")

    def __init__(self, name, kind, local, scope):
        self.kind, _, self.target = kind.partition("=")
        self.name, self.local, self.scope = name, local, scope


def declared_name(stmt, ends_with_brace):
    """(name, kind) that a namespace-scope statement defines, or None."""
    toks = list(stmt)
    # Leading template heads.
    while toks and toks[0] == "template":
        if len(toks) > 1 and toks[1] == "<":
            toks = toks[skip_angles(toks, 1):]
        else:
            toks = toks[1:]
    if not toks:
        return None
    if toks[0] in ("static_assert", "typedef", "extern") and not (toks[0] == "extern" and len(toks) > 1 and toks[1] == '""'):
        if toks[0] == "typedef" and not ends_with_brace:
            ids = [t for t in toks if re.match(r"[A-Za-z_]\w*$", t)]
            return (ids[-1], "alias") if ids else None
        return None
    if toks[0] == "using":
        if len(toks) > 1 and toks[1] == "namespace":
            return None
        if len(toks) > 2 and toks[2] == "=":
            return (toks[1], "alias=" + " ".join(toks[3:]))
        ids = [t for t in toks if re.match(r"[A-Za-z_]\w*$", t)]
        return (ids[-1], "using=" + "".join(toks[1:]).lstrip(":")) if ids else None
    # A type definition: class-key name [final] [: bases] {
    for k, t in enumerate(toks):
        if t in ("struct", "class", "union", "enum"):
            j = k + 1
            while j < len(toks) and toks[j] in ("class", "struct", "alignas"):
                j += 1
            if j < len(toks) and toks[j] == "[":
                j = skip_group(toks, j)
            if j < len(toks) and re.match(r"[A-Za-z_]\w*$", toks[j]) and ends_with_brace:
                after = toks[j + 1] if j + 1 < len(toks) else ""
                if after in ("", ":", "final", "{"):
                    return (toks[j], "type")
            break
        if t in ("(", "=", "{"):
            break
    # Walk the tokens at bracket depth 0: the first '(' names a function, '=' or '{' a variable.
    i = 0
    prev = None
    prev_qualified = False
    while i < len(toks):
        t = toks[i]
        if t == "<" and prev is not None and re.match(r"[A-Za-z_]\w*$", prev):
            i = skip_angles(toks, i)
            continue
        if t == "operator":
            j = i + 1
            op = []
            while j < len(toks) and toks[j] != "(":
                op.append(toks[j]); j += 1
            if j + 1 < len(toks) and toks[j + 1] == ")" and not op:
                op, j = ["()"], j + 2
            qualified = i > 0 and toks[i - 1] == "::"
            return None if qualified else ("operator" + "".join(op), "function")
        if t == "(":
            if prev and re.match(r"[A-Za-z_]\w*$", prev) and prev not in KEYWORDS and not prev_qualified:
                # A function definition has a body; a declaration alone defines nothing here.
                return (prev, "function") if ends_with_brace else None
            if prev in ("decltype", "alignas", "noexcept", "sizeof"):
                i = skip_group(toks, i)
                prev = ")"
                continue
            return None
        if t in ("=", "{", ";", "[") or t == ":" and prev not in (None,):
            if prev and re.match(r"[A-Za-z_]\w*$", prev) and prev not in KEYWORDS and not prev_qualified:
                return (prev, "variable")
            return None
        if t in ("[",):
            i = skip_group(toks, i)
            continue
        prev_qualified = t != "::" and i > 0 and toks[i - 1] == "::"
        prev = t
        i += 1
    if prev and re.match(r"[A-Za-z_]\w*$", prev) and prev not in KEYWORDS and not prev_qualified:
        return (prev, "variable")
    return None


def file_scope_names(text):
    body, directives = strip_comments_and_directives(text)
    macros = {}
    for d in directives:
        m = re.match(r"#\s*define\s+([A-Za-z_]\w*)", d)
        if m:
            macros[m.group(1)] = True
        m = re.match(r"#\s*undef\s+([A-Za-z_]\w*)", d)
        if m:
            macros.pop(m.group(1), None)
    toks = list(tokens(body))
    defs = []
    usings = []
    stack = []  # for each open '{': ('ns', name) | ('anon',) | ('extern',) | ('block',)
    stmt = []
    scopes = {""}
    i = 0
    while i < len(toks):
        t = toks[i]
        at_ns_scope = all(s[0] != "block" for s in stack)
        if not at_ns_scope:
            if t == "{":
                stack.append(("block",))
            elif t == "}":
                stack.pop()
                if all(s[0] != "block" for s in stack):
                    stmt = []
                    # A definition ends with its body; a variable's initialiser goes on to ';'.
                    if i + 1 < len(toks) and toks[i + 1] == ";":
                        i += 1
            i += 1
            continue
        if t == "namespace" and (not stmt or stmt == ["inline"]):
            j = i + 1
            name = []
            while j < len(toks) and toks[j] not in ("{", "=", ";"):
                name.append(toks[j]); j += 1
            if j < len(toks) and toks[j] == "{":
                stack.append(("ns", "".join(name)) if name else ("anon",))
                scopes.add(plain(scope_of(stack)))
                i = j + 1
                stmt = []
                continue
            # A namespace alias.
            if j < len(toks) and toks[j] == "=" and name:
                defs.append(Definition(name[0], "alias", True, scope_of(stack)))
            while j < len(toks) and toks[j] != ";":
                j += 1
            i = j + 1
            stmt = []
            continue
        if t == "extern" and i + 2 < len(toks) and toks[i + 1] == '""' and toks[i + 2] == "{":
            stack.append(("extern",))
            i += 3
            continue
        if t == "}":
            if stack:
                stack.pop()
            stmt = []
            i += 1
            continue
        if t == ";":
            if stmt[:2] == ["using", "namespace"]:
                usings.append(("".join(stmt[2:]), scope_of(stack)))
            elif stmt[:1] == ["using"] and "," in stmt and "=" not in stmt:
                # using a::x, b::y;  one declaration for each name
                part = []
                for t2 in stmt[1:] + [","]:
                    if t2 == ",":
                        found = declared_name(["using"] + part, False)
                        if found:
                            defs.append(make_def(found, ["using"] + part, stack))
                        part = []
                    else:
                        part.append(t2)
            else:
                found = declared_name(stmt, False)
                if found:
                    defs.append(make_def(found, stmt, stack))
            stmt = []
            i += 1
            continue
        if t == "{":
            found = declared_name(stmt, True)
            if found:
                defs.append(make_def(found, stmt, stack))
            # The body or initialiser: skipped as a block.
            stack.append(("block",))
            stmt = [] if not found or found[1] != "variable" else stmt
            i += 1
            continue
        if t in ("(", "["):
            j = skip_group(toks, i)
            stmt.extend(toks[i:j])
            i = j
            continue
        stmt.append(t)
        i += 1
    return defs, sorted(macros), usings, scopes


def plain(scope):
    """The namespace without its anonymous parts (an unnamed namespace's names, and the
    using-directives in it, reach the namespace around it)."""
    return "::".join(p for p in scope.split("::") if p and p != "(anon)")


def scope_of(stack):
    return "::".join(s[1] if s[0] == "ns" else "(anon)" for s in stack if s[0] in ("ns", "anon"))


def make_def(found, stmt, stack):
    name, kind = found
    # A using-declaration names an entity declared elsewhere: it counts as that entity does.
    local = (any(s[0] == "anon" for s in stack) or "static" in stmt or kind.startswith("alias")
             or (kind == "variable" and ("constexpr" in stmt or "const" in stmt) and "extern" not in stmt))
    return Definition(name, kind, local, scope_of(stack))


def visible(a, b):
    """Whether code in one of the two namespaces sees the names of the other: one encloses the
    other (an anonymous namespace is seen from the namespace around it)."""
    pa = [p for p in a.split("::") if p and p != "(anon)"]
    pb = [p for p in b.split("::") if p and p != "(anon)"]
    n = min(len(pa), len(pb))
    return pa[:n] == pb[:n]


def names_entity(use, d):
    """Whether a using-declaration names the definition d itself."""
    if use.kind != "using":
        return False
    qualifier = use.target.rpartition("::")[0]
    scope = "::".join(p for p in d.scope.split("::") if p != "(anon)")
    return scope == qualifier or scope.endswith("::" + qualifier)


def clash(where):
    """Whether definitions of one name in several sources of a unit may meet."""
    for i, (sa, a) in enumerate(where):
        for sb, b in where[i + 1:]:
            if not visible(a.scope, b.scope):
                continue
            if not (a.local or b.local):
                # Functions of the library's own interface, declared in its headers for every
                # source alike: overloads there are the interface's, not the merge's.
                continue
            if a.kind == b.kind and a.kind in ("using", "alias") and a.target == b.target:
                continue  # the same entity declared again
            if names_entity(a, b) or names_entity(b, a):
                continue
            return True
    return False


def unity_groups(build):
    """(unit, sources) for each unit of the build's list; a source named again joins the unit of its
    last line (a component may regroup some of its sources)."""
    unit_of = {}
    for line in (pathlib.Path(build) / "quor_unity_units.txt").read_text(encoding="utf-8").splitlines():
        unit, _, source = line.partition(" ")
        if source:
            unit_of.pop(source, None)
            unit_of[source] = unit
    units = collections.defaultdict(list)
    for source, unit in unit_of.items():
        units[unit].append(source)
    for unit in sorted(units):
        yield unit, units[unit]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    clashes = 0
    units = merged = 0
    cache = {}
    parsed = SourceCache(str(pathlib.Path(build) / "quor_unity_names.cache"), __file__)
    for unit, sources in unity_groups(build):
        units += 1
        if len(sources) < 2:
            continue
        merged += len(sources)
        seen = collections.defaultdict(list)  # name -> [(source, Definition)]
        for src in sources:
            if src not in cache:
                cache[src] = parsed.get(src, file_scope_names)
            defs, macros, usings, _ = cache[src]
            names = {}
            for d in defs:
                names.setdefault(d.name, d)
            for name, d in names.items():
                seen[name].append((src, d))
            rel = src.split("/components/", 1)[-1]
            later = sources[sources.index(src) + 1:]
            if later:
                for m in macros:
                    print(f"merged unit {unit}: macro {m} defined by {rel} reaches the sources after it")
                    clashes += 1
                # A using-directive reaches the later sources in its namespace: harmless for one
                # that holds the same directive there itself.
                for u, scope in usings:
                    for other in later:
                        if other not in cache:
                            cache[other] = parsed.get(other, file_scope_names)
                        if (u, scope) in cache[other][2]:
                            continue
                        base = plain(scope)
                        if not any(s == base or s.startswith(base + "::") or not base
                                   for s in cache[other][3] if s):
                            continue  # no code of the later source in that namespace
                        print(f"merged unit {unit}: using namespace {u} in {rel} ({scope or '::'}) reaches "
                              f"{other.split('/components/', 1)[-1]}")
                        clashes += 1
        for name, where in sorted(seen.items()):
            if len(where) < 2:
                continue
            if not clash(where):
                continue
            clashes += 1
            text = ", ".join(f"{s.split('/components/', 1)[-1]} ({d.scope or '::'} {d.kind}"
                             f"{' local' if d.local else ''})" for s, d in where)
            print(f"merged unit {unit}: {name} defined in {text}")
    parsed.save()
    print(f"check_unity: {units} units, {merged} sources in merged units, {clashes} clashes")
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main())
