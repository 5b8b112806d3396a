"""Keyword calls of the plan classes: a parameter's name must reach the converter of the value it
names. A class whose names were swapped in its binding (``target`` and ``probe`` of
PySearchNeighborsPlan) gives another result for the same keywords, which the peer's count and a
positional call in the reference's documented order both catch."""

from __future__ import annotations

import ast
import inspect
import re
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

import quor_py
from mdaplans import PlanRun
from cpu_interrupt import edge_of, workload
from planclasses import plan_arguments, selection_parameters
from trajtool import mdanalysis_data

REFERENCE = Path(__file__).resolve().parents[2] / "docs" / "reference.md"


def documented_parameters() -> dict[str, list[tuple[str, object]]]:
    """Each class's constructor parameters in the order docs/reference.md shows them, with their
    defaults (inspect.Parameter.empty where required)."""
    out = {}
    for name, params in re.findall(r"^(Py\w+)\((.*)\) -> None$", REFERENCE.read_text(), re.M):
        depth, found, cur = 0, [], ""
        for ch in params + ",":
            depth += ch in "([{"
            depth -= ch in ")]}"
            if ch == "," and depth == 0:
                head, _, default = cur.partition(" = ")
                found.append((head.split(":")[0].strip(),
                              ast.literal_eval(default) if default else inspect.Parameter.empty))
                cur = ""
            else:
                cur += ch
        out[name] = found
    return out


def multi_selection_classes() -> list[str]:
    """The exported classes with two or more parameters that take PySelection objects."""
    return [n for n in quor_py.__all__ if inspect.isclass(getattr(quor_py, n))
            and hasattr(getattr(quor_py, n).__init__, "__nb_signature__") and len(selection_parameters(n)) >= 2]


@dataclass(frozen=True)
class Raised:
    kind: str
    text: str


def outcome(cls, args, kwargs, traj, system):
    """What a class built with `args` and `kwargs` gives on `traj`: its result, or its error."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return cls(*args, **kwargs).run(traj(), system, device="cpu")
    except Exception as exc:  # the same refusal either way is as good as the same result
        return Raised(type(exc).__name__, str(exc))


def same(a, b) -> bool:
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return isinstance(b, type(a)) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.shape == b.shape and np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")
    return type(a) is type(b) and a == b


# The residues each selection parameter takes, in the documented order: runs of unequal length.
RUNS = (2, 12, 5, 8, 3, 6)


def test_every_class_of_several_selections_takes_keywords_as_the_documented_order():
    """Each selection parameter gets atoms of its own (residue runs of unequal lengths). Keywords
    given in reverse order must give what the positional call in the reference's order gives; and
    for the classes whose result depends on which selection plays which role, swapping two
    selections' values must change it (the check is not idle there)."""
    _, system, coords = workload(n_res=40, frames=3)
    edge = edge_of(40)

    def traj():
        return quor_py.PyTrajectory.from_numpy(coords, box=np.full(3, edge, np.float32))

    documented = documented_parameters()
    checked, role_dependent = [], []
    for name in multi_selection_classes():
        cls = getattr(quor_py, name)
        order = documented[name]
        sels = [p for p, _ in order if p in selection_parameters(name)]
        given, start = {}, 1
        for p, length in zip(sels, RUNS):
            given[p] = system.select(f"resid {start}:{start + length - 1}")
            start += length
        kwargs = plan_arguments(name, system.select("all"), 3, system.n_atoms(), given)
        last = max(i for i, (p, _) in enumerate(order) if p in kwargs)
        positional = [kwargs.get(p, default) for p, default in order[: last + 1]]
        by_keyword = dict(reversed(list(kwargs.items())))
        want = outcome(cls, positional, {}, traj, system)
        got = outcome(cls, [], by_keyword, traj, system)
        assert same(got, want), name
        if not isinstance(want, Raised):
            checked.append(name)
            swapped = dict(by_keyword, **{sels[0]: given[sels[1]], sels[1]: given[sels[0]]})
            if not same(outcome(cls, [], swapped, traj, system), want):
                role_dependent.append(name)
    assert {"PySearchNeighborsPlan", "PySearchNeighborListPlan", "PyWatershellPlan", "PyClosestPlan"} <= set(role_dependent)
    assert len(checked) > 30


def test_search_neighbors_by_keyword_counts_as_mdanalysis_around():
    """Cobrotoxin in water (GROMACS TRR, 3 frames): the waters' oxygens within 3.5 Å of the protein's
    heavy atoms, keywords given probe first. With the two selections' roles swapped the count is of
    protein atoms near water, another number, so a swap of the names in the binding fails here."""
    mda = pytest.importorskip("MDAnalysis")
    trr = mdanalysis_data("cobrotoxin.trr")
    u = mda.Universe(str(mdanalysis_data("cobrotoxin.pdb")), str(trr))
    protein = u.select_atoms("protein and not name H*")
    water = u.select_atoms("name OW")
    run = PlanRun.of(u, trr, "trr")
    kwargs = dict(probe=run.sel(water.indices), target=run.sel(protein.indices), cutoff=3.5, pbc="orthorhombic")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        want = np.array([u.select_atoms("name OW and around 3.5 (protein and not name H*)", periodic=True).n_atoms
                         for _ in u.trajectory])
        swapped = np.array([u.select_atoms("(protein and not name H*) and around 3.5 name OW", periodic=True).n_atoms
                            for _ in u.trajectory])
    assert not np.array_equal(want, swapped)
    np.testing.assert_array_equal(run(quor_py.PySearchNeighborsPlan(**kwargs)), want)
