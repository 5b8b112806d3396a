"""A plan class's parameters are checked where the class is built: a default that is no Python
literal, or two parameters of one name, do not compile (the hooks module's static assertions hold
the check's own cases); a default its parameter's converter refuses, or a run option named as a
common run parameter, fail the class's definition at import, naming the class and the parameter."""

from __future__ import annotations

import ast
import inspect
import random
import types

import pytest

import quor_py
from planclasses import plan_classes

hooks = pytest.importorskip("quor_py_test_hooks")


@pytest.mark.parametrize("which,message", [
    ("flag_given_text", "PyProbeFlagPlan: the default of parameter 'flag', 'yes', is not a value the parameter "
                        "takes: argument 'flag': 'str' object cannot be converted to 'bool'"),
    ("count_given_negative", "PyProbeCountPlan: the default of parameter 'n', -1, is not a value the parameter "
                             "takes: OverflowError: can't convert negative int to unsigned"),
    ("run_option_given_number", "PyProbeRunPlan.run: the default of parameter 'label', 1, is not a value the "
                                "parameter takes: argument 'label': 'int' object cannot be converted to 'str'"),
    ("run_option_named_device", "PyProbeDevicePlan.run(): two parameters are named 'device'"),
])
def test_a_class_whose_default_its_parameter_refuses_is_not_defined(which, message):
    module = types.ModuleType("scratch")
    with pytest.raises(RuntimeError) as e:
        hooks.define_plan_class(module, which)
    assert str(e.value) == message
    if ".run" not in message:  # refused before the class exists
        assert not [n for n in vars(module) if n.startswith("Py")]


def test_a_class_whose_defaults_convert_is_defined_with_them():
    module = types.ModuleType("scratch")
    hooks.define_plan_class(module, "sound")
    cls = module.PyProbeSoundPlan
    assert cls.__init__.__doc__.startswith("__init__($self, flag=True, n=3)")
    assert "label=\"x\"" in cls.run.__doc__.splitlines()[0]
    cls()  # the defaults convert as a call that leaves them out converts them
    with pytest.raises(TypeError, match="argument 'flag'"):
        cls(flag="yes")


@pytest.mark.parametrize("text,message", [
    ("(a, b=nope)", "probe.f(): the default of parameter 'b', nope, is not a Python literal: ValueError: "),
    ("(a, b=1, a=2)", "probe.f(): two parameters are named 'a'"),
])
def test_a_text_signature_with_a_bad_default_or_a_name_twice_is_refused(text, message):
    with pytest.raises(RuntimeError) as e:
        hooks.parse_signature(text)
    assert str(e.value).startswith(message)


def test_every_default_that_compiles_is_read_back_at_import():
    """The compile-time check of a default reads a part of Python's literals: none that it takes
    may fail ast.literal_eval at import. Texts built at random from the pieces of literals and of
    near misses, beside every default the module's own signatures show."""
    pieces = ["None", "True", "False", "0", "1", "-", "+", ".", "e", "5", "_", "x", '"', "'", "\\", "(", ")",
              "[", "]", ",", " ", "j", "0x"]
    rng = random.Random(7)
    texts = {"".join(rng.choice(pieces) for _ in range(rng.randint(1, 7))) for _ in range(40000)}
    for name in plan_classes():
        for target in (getattr(quor_py, name), getattr(quor_py, name).run):
            texts |= {repr(p.default) for p in inspect.signature(target).parameters.values()
                      if p.default is not inspect.Parameter.empty}
    accepted = 0
    for text in sorted(texts):
        if hooks.python_literal(text):
            accepted += 1
            ast.literal_eval(text)
    assert accepted > 200
    for text in ("None", "1.0e-4", "-3", '"none"', "(1, 2.5, 'a')", "[]"):
        assert hooks.python_literal(text), text
    for text in ("Tru", "1.0.0", "01", '"a\\"b"', "(1, 2", "1_000", "0x1f", "1j"):
        assert not hooks.python_literal(text), text
