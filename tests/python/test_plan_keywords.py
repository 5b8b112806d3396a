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
from planclasses import plan_arguments, selection_parameters, split_outside_brackets
from trajtool import mdanalysis_data

REFERENCE = Path(__file__).resolve().parents[2] / "docs" / "reference.md"


def documented_parameters(method: str = "") -> dict[str, list[tuple[str, object]]]:
    """Each class's constructor parameters (or those of its `method`) in the order docs/reference.md
    shows them, with their defaults (inspect.Parameter.empty where required)."""
    out = {}
    line = r"^(Py\w+)\((.*)\) -> None$" if not method else rf"^(Py\w+)\.{method}\((.*)\) -> .*$"
    for name, params in re.findall(line, REFERENCE.read_text(), re.M):
        found = []
        for part in split_outside_brackets(params, ","):
            head, _, default = part.partition(" = ")
            found.append((head.split(":")[0].strip(),
                          ast.literal_eval(default) if default else inspect.Parameter.empty))
        out[name] = found
    if method:
        # The methods of classes built by a constructor; a class without one (PyFrameEditor) lists
        # its static methods under the same names.
        constructed = documented_parameters()
        out = {name: found for name, found in out.items() if name in constructed}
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


# The parameters every run method takes; the others are a class's own.
COMMON_RUN = {"traj", "system", "chunk_frames", "device", "frame_indices", "verbose"}


def adk_case():
    """Solvated adenylate kinase as GROMACS wrote it (GRO and XTC)."""
    gro, xtc = str(mdanalysis_data("adk_oplsaa.gro")), str(mdanalysis_data("adk_oplsaa.xtc"))
    system = quor_py.PySystem.from_file(gro)
    return system, lambda: quor_py.open_trajectory_auto(xtc, system)


def walkers_case():
    """Six atoms stepping 0.3 Å along x per frame, each from its own start, ten frames."""
    system = quor_py.PySystem.from_arrays({"name": ["C"] * 6, "resid": list(range(1, 7))}, np.zeros((6, 3)))
    base = np.zeros((6, 3), np.float32)
    base[:, 0] = 3.0 * np.arange(6)
    coords = np.stack([base + np.float32(0.3 * f) * np.eye(3, dtype=np.float32)[0] for f in range(10)])
    return system, lambda: quor_py.PyTrajectory.from_numpy(coords, box=np.full(3, 50.0, np.float32),
                                                            time_ps=np.arange(10.0))


# Each class whose run takes options of its own: its plan on a case, the options each set to a value
# other than its default, and a value of frame_indices. Every option alone changes the result there.
RUN_OPTIONS = {
    "PyDsspPlan": (adk_case, lambda s: quor_py.PyDsspPlan(s.select("protein")), {"simplified": True}, [0, 5]),
    "PyKabschSanderPlan": (adk_case, lambda s: quor_py.PyKabschSanderPlan(s.select("protein")), {"dense": True},
                           [0, 5]),
    "PyVanHovePlan": (walkers_case, lambda s: quor_py.PyVanHovePlan(s.select("all"), r_bin=0.2, r_max=4.0),
                      {"integral_radius": 1.1, "curve_lags": [4, 1], "curve_step": 3}, [0, 2, 3, 5, 6, 7, 9]),
}


def test_the_run_options_of_the_reference_are_those_the_table_sets():
    own = {name: [p for p, _ in params if p not in COMMON_RUN] for name, params in documented_parameters("run").items()}
    assert {name: names for name, names in own.items() if names} == {
        name: list(options) for name, (_, _, options, _) in RUN_OPTIONS.items()}


@pytest.mark.parametrize("name", sorted(RUN_OPTIONS))
def test_run_options_by_keyword_give_what_the_documented_order_gives(name):
    """The run with every option given by keyword, in reverse order, against the positional call in
    the reference's order; and each option alone changes the result, so a swap of two options' names
    or positions in the binding (curve_lags for curve_step) gives another result or a refusal."""
    case, make, options, frames = RUN_OPTIONS[name]
    system, traj = case()
    order = documented_parameters("run")[name]
    given = dict(system=system, device="cpu", frame_indices=frames, **options)

    def run(*args, **kwargs):
        try:
            return make(system).run(traj(), *args, **kwargs)
        except Exception as exc:
            return Raised(type(exc).__name__, str(exc))

    positional = [given.get(p, default) for p, default in order if p not in ("traj", "verbose")]
    want = run(*positional)
    assert not isinstance(want, Raised), want
    assert same(run(**dict(reversed(given.items()))), want)
    plain = run(system, device="cpu", frame_indices=frames)
    for option, value in options.items():
        assert not same(run(system, device="cpu", frame_indices=frames, **{option: value}), plain), option
