"""Every class that has a "Returns" line in the reference returns what the line says: each class is
run on cobrotoxin (PDB and TRR from GROMACS) and its result's type, dtype and shape are compared with
the line, the shape evaluated with the sizes of the arguments the class was built with."""

from __future__ import annotations

import ast
import inspect
import math
import sys
from pathlib import Path

import numpy as np
import pytest

import test_py_geometry
from trajtool import mdanalysis_data

quor_py = pytest.importorskip("quor_py")
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import guide_entries  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore")


class Recorder:
    """quor_py as every_class sees it: each class built also leaves its bound arguments here."""

    def __init__(self):
        self.arguments = {}

    def __getattr__(self, name):
        target = getattr(quor_py, name)
        if not (isinstance(target, type) and name.startswith("Py")):
            return target

        def build(*args, **kwargs):
            bound = inspect.signature(target).bind(*args, **kwargs)
            bound.apply_defaults()
            plan = target(*args, **kwargs)
            self.arguments[id(plan)] = dict(bound.arguments)
            return plan

        return build


def size(x):
    return len(x.indices) if isinstance(x, quor_py.PySelection) else len(x)


def dimensions(shape):
    """The expressions of a shape tuple's items, as text."""
    return [ast.unparse(e) for e in ast.parse(shape, mode="eval").body.elts]


def expected(shape, env, free):
    """The shape an expression names; a name the arguments do not give is a size the data decide,
    bound at its first use and held to it after."""
    dims = dimensions(shape)
    out = []
    for d in dims:
        try:
            out.append(eval(d, {"__builtins__": {}}, env))  # noqa: S307 - the reference's own expressions
        except NameError:
            out.append(free.setdefault(d, None))
    return out


def matches(got, want, free, dims):
    for g, w, d in zip(got, want, dims):
        if w is None:
            free[d] = g
        elif g != w:
            return False
    return len(got) == len(want)


def check(spec, result, env, name, free=None):
    free = {} if free is None else free
    kind, shape = spec
    if kind == "trajectory":
        assert isinstance(result, dict), name
        coords = np.asarray(result["coords"])
        assert coords.dtype == np.float32, name
        assert coords.reshape(env["frames"], -1, 3).shape[1] == eval(shape, {"__builtins__": {}}, env), name
    elif kind == "tuple":
        # The line names the leading items; the rest (origin, counts) it describes in words.
        assert isinstance(result, tuple) and len(result) >= len(shape), name
        for part, value in zip(shape, result):
            check(part, value, env, name, free)
    elif kind == "dict":
        assert isinstance(result, dict), name
        for key, part in shape.items():
            check(part, result[key], env, f"{name}[{key!r}]", free)
    else:
        assert isinstance(result, np.ndarray), name
        assert result.dtype == np.dtype(kind), f"{name}: {result.dtype}"
        dims = dimensions(shape)
        want = expected(shape, env, free)
        assert matches(result.shape, want, free, dims), f"{name}: {result.shape} for {shape}"


def test_every_geometry_class_returns_what_its_reference_line_says(monkeypatch):
    trr = str(mdanalysis_data("cobrotoxin.trr"))
    system = quor_py.PySystem.from_file(str(mdanalysis_data("cobrotoxin.pdb")))
    recorder = Recorder()
    monkeypatch.setattr(test_py_geometry, "quor_py", recorder)
    per_frame, whole_run, plain = test_py_geometry.every_class(system)
    residue_of = list(zip(system.atom_table()["chain"], system.atom_table()["resid"]))
    checked = 0
    for name, plan in {**per_frame, **whole_run, **plain}.items():
        spec = guide_entries.RETURNS.get(name)
        if spec is None:
            continue
        env = {"frames": 3, "atoms": system.n_atoms(), "n": size, "prod": math.prod,
               "residues": lambda s: len({residue_of[i] for i in s.indices}), **recorder.arguments[id(plan)]}
        result = plan.run(quor_py.open_trajectory_auto(trr, system), system)
        check(spec, result, env, name)
        checked += 1
    assert checked == len([n for n in guide_entries.RETURNS if n in {**per_frame, **whole_run, **plain}])


def test_protein_surface_gist_and_potential_classes_return_what_their_reference_lines_say():
    trr = str(mdanalysis_data("cobrotoxin.trr"))
    system = quor_py.PySystem.from_file(str(mdanalysis_data("cobrotoxin.pdb")))
    protein, ow = system.select("protein"), system.select("name OW")
    waters = list(ow.indices[:200])
    charges = [0.0] * system.n_atoms()
    for i in ow.indices:
        charges[i], charges[i + 1], charges[i + 2] = -0.834, 0.417, 0.417
    cases = {
        "PyRamaPlan": dict(selection=protein),
        "PyDockingPlan": dict(receptor=protein, ligand=system.select("resname NA CL")),
        "PySurfPlan": dict(selection=system.select("protein and name CA")),
        "PyMolSurfPlan": dict(selection=system.select("protein and name CA")),
        "PyGistGridPlan": dict(oxygen_indices=waters, hydrogen1_indices=[i + 1 for i in waters],
                               hydrogen2_indices=[i + 2 for i in waters],
                               orientation_valid=[True] * len(waters), solute_selection=protein, spacing=2.0,
                               origin=(0.0, 0.0, 0.0), dims=(5, 4, 3)),
        "PyPotentialPlan": dict(selection=system.select("all"), charges=charges, bin=2.0),
    }
    residue_of = list(zip(system.atom_table()["chain"], system.atom_table()["resid"]))
    for name, arguments in cases.items():
        target = getattr(quor_py, name)
        bound = inspect.signature(target).bind(**arguments)
        bound.apply_defaults()
        env = {"frames": 3, "atoms": system.n_atoms(), "n": size, "prod": math.prod,
               "residues": lambda s: len({residue_of[i] for i in s.indices}), **bound.arguments}
        result = target(**arguments).run(quor_py.open_trajectory_auto(trr, system), system)
        check(guide_entries.RETURNS[name], result, env, name)
