"""The generated type stub: real parameters and results for every callable, checked by mypy --strict
on a user's script, which also catches a misspelt argument name."""
import ast
import importlib.util
import inspect
import os
import re
import types
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import quor_py
from conftest import module_env
from planclasses import split_outside_brackets, union_members

HERE = Path(__file__).resolve().parent
STUB = Path(quor_py.__file__).resolve().parent / "quor_py.pyi"
SCRIPT = HERE / "typing" / "user_script.py"


def finish_stub():
    """scripts/finish_stub.py, the build's last step on the stub."""
    spec = importlib.util.spec_from_file_location("finish_stub", HERE.parents[1] / "scripts" / "finish_stub.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def stub_tree() -> ast.Module:
    if not STUB.exists():
        pytest.skip(f"{STUB} not generated")
    return ast.parse(STUB.read_text())


def test_every_callable_has_named_typed_parameters():
    untyped = []
    for node in ast.walk(stub_tree()):
        if not isinstance(node, ast.FunctionDef):
            continue
        args = node.args
        if args.vararg or args.kwarg:
            untyped.append(f"{node.name}: *args/**kwargs")
        for a in args.args + args.kwonlyargs:
            if a.arg != "self" and (a.annotation is None or "object" in union_members(ast.unparse(a.annotation))):
                untyped.append(f"{node.name}({a.arg})")
        if node.returns is None or ast.unparse(node.returns) in ("object", "dict", "tuple", "list"):
            untyped.append(f"{node.name} -> {ast.unparse(node.returns) if node.returns else None}")
    assert untyped == []


def test_stub_parameters_match_runtime_signatures():
    # Names and defaults in the stub are the runtime text signatures', for every class and function.
    import inspect

    classes = {n.name: n for n in stub_tree().body if isinstance(n, ast.ClassDef)}
    functions = {n.name: n for n in stub_tree().body if isinstance(n, ast.FunctionDef)}
    checked = 0
    for name in quor_py.__all__:
        obj = getattr(quor_py, name)
        if isinstance(obj, type):
            defs = {d.name: d for d in classes[name].body if isinstance(d, ast.FunctionDef)}
            pairs = [(getattr(obj, m), defs[m]) for m in ("__init__", "run") if m in defs and m in obj.__dict__]
        elif callable(obj):
            pairs = [(obj, functions[name])]
        else:
            continue
        for runtime, node in pairs:
            sig = inspect.signature(runtime)
            names = [p for p in sig.parameters if p != "self"]
            stub_names = [a.arg for a in node.args.args + node.args.kwonlyargs if a.arg != "self"]
            assert stub_names == names, name
            stub_defaults = [ast.literal_eval(d) for d in node.args.defaults + node.args.kw_defaults if d is not None]
            runtime_defaults = [p.default for p in sig.parameters.values() if p.default is not inspect.Parameter.empty]
            assert stub_defaults == runtime_defaults, name
            checked += 1
    assert checked > 300


def binding_defaults(obj) -> dict[str, object] | None:
    """The defaults a nanobind binding itself takes, by parameter name (its signature shows each as
    a numbered slot, ``\\0``, into a tuple of the values), or None for a binding that shows none
    of its parameters (one taking ``*args, **kwargs``, which reads its arguments itself)."""
    shown = getattr(obj, "__nb_signature__", None)
    if not shown or len(shown) != 1:
        return None
    text, _, values = shown[0]
    params = split_outside_brackets(text[text.index("(") + 1:text.rindex(")")], ",")
    if any(re.match(r"\*{1,2}\w", p) for p in params):
        return None
    defaults = {}
    for part in params:
        slot = re.search(r"= \\(\d+)$", part)
        if slot:
            defaults[re.match(r"\w+", part).group(0)] = values[int(slot.group(1))]
    return defaults


def module_callables():
    for name in dir(quor_py):
        obj = getattr(quor_py, name)
        if isinstance(obj, type):
            yield from ((f"{name}.{m}", getattr(obj, m)) for m in vars(obj) if callable(getattr(obj, m)))
        elif callable(obj):
            yield name, obj


def test_runtime_signature_defaults_are_the_bindings_own():
    """A text signature's default is what the binding takes when the argument is left out: an
    Ellipsis written where the binding takes None reached inspect.signature as the default, and
    passing it was refused."""
    wrong, compared = [], 0
    for qual, obj in module_callables():
        try:
            sig = inspect.signature(obj)
        except (TypeError, ValueError):
            continue
        real = binding_defaults(obj)
        for p in sig.parameters.values():
            if p.default is inspect.Parameter.empty:
                continue
            if real is None or p.name not in real:
                if p.default is Ellipsis:
                    wrong.append((qual, p.name, "... where the binding reads its own arguments"))
                continue
            compared += 1
            if type(real[p.name]) is not type(p.default) or real[p.name] != p.default:
                wrong.append((qual, p.name, f"{p.default!r} where the binding takes {real[p.name]!r}"))
    assert wrong == []
    assert compared > 50


def test_from_numpy_takes_box_as_its_signature_says():
    frames = np.zeros((2, 3, 3), np.float32)
    box = inspect.signature(quor_py.PyTrajectory.from_numpy).parameters["box"].default
    assert box is None
    chunk = quor_py.PyTrajectory.from_numpy(frames, box=box).read_chunk(2)
    assert chunk["coords"].shape == (2, 3, 3)


def run_mypy(script: Path, tmp_path: Path) -> subprocess.CompletedProcess:
    pytest.importorskip("mypy")
    env = module_env(MYPYPATH=str(STUB.parent))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         str(script)],
        capture_output=True, text=True, env=env, cwd=tmp_path)


def test_mypy_strict_accepts_a_user_script(tmp_path):
    stub_tree()
    proc = run_mypy(SCRIPT, tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_mypy_catches_a_wrong_argument_name(tmp_path):
    stub_tree()
    text = SCRIPT.read_text()
    wrong = text.replace("PyRgPlan(protein, mass_weighted=True)", "PyRgPlan(protein, mass_weigted=True)")
    wrong = wrong.replace("PyRdfPlan(water, water, bins=100, r_max=10.0)", "PyRdfPlan(water, water, nbins=100, r_max=10.0)")
    assert wrong.count("mass_weigted") == 1 and wrong.count("nbins") == 1
    script = tmp_path / "user_script.py"
    script.write_text(wrong)
    proc = run_mypy(script, tmp_path)
    assert proc.returncode == 1
    assert 'Unexpected keyword argument "mass_weigted" for "PyRgPlan"' in proc.stdout
    assert 'Unexpected keyword argument "nbins" for "PyRdfPlan"' in proc.stdout


def fake_module(**members) -> types.ModuleType:
    module = types.ModuleType("fake")
    for name, value in members.items():
        setattr(module, name, value)
    return module


def with_signature(text: str | None = None, doc: str | None = None):
    def f():
        pass

    f.__text_signature__ = text
    f.__doc__ = doc
    return f


@pytest.mark.parametrize("line, qual, shown", [
    ("class PyFake:\n    def __init__(self, point: std::array<double, 3ul> | None = None) -> None: ...",
     "PyFake.__init__", "std::array<double, 3ul>"),
    ("def f(sel: quor_core::Selection, n: int = 3) -> None: ...", "f", "quor_core::Selection"),
    # As the stub generator writes a parameter no caster handles: the C++ name quoted.
    ("def f(point: \"std::array<double, 3ul>\" | None = None) -> None: ...", "f", "std::array<double, 3ul>"),
    ("def f(x: int) -> std::vector<std::pair<int, float>>: ...", "f", "std::vector<std::pair<int, float>>"),
    ("def f(o: nanobind::object) -> None: ...", "f", "nanobind::object"),
    ("def f(o: Holder<float> = None) -> None: ...", "f", "Holder<float>"),
])
def test_stub_step_stops_on_a_cxx_type_name_in_the_stub(line, qual, shown):
    with pytest.raises(SystemExit, match=f"finish_stub: {qual} shows C\\+\\+ type names") as caught:
        finish_stub().finish(line + "\n", fake_module())
    assert shown in str(caught.value)


@pytest.mark.parametrize("member, shown", [
    (with_signature(text="(point: std::array<double, 3ul>)"), "std::array<double, 3ul>"),
    (with_signature(doc="f(x: quor_core::Selection) -> None\n\nDoes a thing."), "quor_core::Selection"),
    (with_signature(doc='def f(point: "std::array<double, 3ul>" | None = \\0) -> None'), "std::array<double, 3ul>"),
])
def test_stub_step_stops_on_a_cxx_type_name_in_a_runtime_signature(member, shown):
    with pytest.raises(SystemExit, match="finish_stub: f shows C\\+\\+ type names") as caught:
        finish_stub().finish("def f() -> None: ...\n", fake_module(f=member))
    assert shown in str(caught.value)


def test_stub_step_takes_python_text_that_only_looks_like_cxx():
    # In a default's string and in a docstring's prose past its signature lines, "::" and "<" are text.
    fs = finish_stub()
    member = with_signature(text='(expr="a::b<c>")', doc='f(expr: str = "x<y>") -> None\n\nHolds a <= p < b.')
    shown = list(fs.runtime_signatures(fake_module(f=member)))
    assert [s for _, s in shown] == ['(expr="a::b<c>")', 'f(expr: str = "x<y>") -> None']
    shown.append(("f", '(expr: str = "a::b<c>", d: dict[str, Any] = {"<": 1}) -> tuple[int, int]'))
    assert [fs.cxx_names(s) for _, s in shown] == [[], [], []]


def test_the_module_and_its_stub_show_no_cxx_type_name():
    stub_tree()
    fs = finish_stub()
    signatures = list(fs.runtime_signatures(quor_py))
    signatures += [(n.name, ast.unparse(n.args) + " -> " + ast.unparse(n.returns))
                   for n in ast.walk(stub_tree()) if isinstance(n, ast.FunctionDef)]
    assert [(q, s) for q, s in signatures if fs.cxx_names(s)] == []
    assert len(signatures) > 1000
