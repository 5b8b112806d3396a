"""Properties every plan class holds, each taken over the classes the module exports (a class
added later joins each test by itself): a selection that matches nothing is refused by name, and
Ctrl-C ends every run within a fifth of a second of the process's own CPU time."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import quor_py
from planclasses import NO_ATOMS, plan_arguments, plan_classes, selection_parameters

N_RES = 12  # residues of the small protein-like system: N, CA, C, O each


@pytest.fixture(scope="module")
def peptide():
    names = ["N", "CA", "C", "O"] * N_RES
    system = quor_py.PySystem.from_arrays({
        "name": names, "resname": ["ALA"] * len(names), "resid": [i // 4 + 1 for i in range(len(names))],
        "element": [n[0] for n in names], "mass": [{"N": 14.0, "C": 12.0, "O": 16.0}[n[0]] for n in names]})
    coords = np.random.default_rng(11).uniform(0.0, 20.0, (3, len(names), 3)).astype(np.float32)
    traj = lambda: quor_py.PyTrajectory.from_numpy(coords, box=np.full(3, 20.0, np.float32),
                                                  time_ps=np.arange(3, dtype=np.float32))
    return system, traj


# Classes that take their atoms as index lists only: the argument given empty (with the lists that
# must agree with it), and its name.
INDEX_ATOMS = {
    "PyMultiDistancePlan": ("sel_a", {"sel_a": [[]]}),
    "PyMultiAnglePlan": ("sel_b", {"sel_b": [[]]}),
    "PyMultiVectorPlan": ("commands", {"commands": []}),
    "PyPairListDistancePlan": ("pairs", {"pairs": np.zeros((0, 2), np.int64)}),
    "PyNmrIredPlan": ("pairs", {"pairs": []}),
    "PyWaterOrderPlan": ("oxygen_indices", {"oxygen_indices": []}),
    "PyNematicOrderPlan": ("tail_indices", {"tail_indices": []}),
    "PyGistDirectPlan": ("oxygen_indices", {"oxygen_indices": [], "hydrogen1_indices": [], "hydrogen2_indices": [],
                                            "orientation_valid": [], "water_offsets": [0], "water_atoms": []}),
}
# Parameters whose empty index list (PySystem.select_indices([])) is a stated form: whole frames for
# the structure check and the stripped trajectory, water alone for the GIST grid, and no waters at
# all for direct GIST (its lists describe the system rather than select from it).
EXPLICIT_NONE = {("PyCheckStructurePlan", "selection"), ("PyStripTrajectoryPlan", "selection"),
                 ("PyGistGridPlan", "solute_selection"), ("PyGistDirectPlan", "oxygen_indices")}


def with_selection(annotation, value, sel):
    # A tuple parameter gets one group whose second member is `value`.
    return [(sel, value, sel, sel)] if annotation.startswith("collections.abc.Sequence[tuple[") else value


def test_every_plan_class_refuses_a_selection_that_matches_nothing(peptide):
    """A typo in a residue range or chain selects no atom: every class refuses it, naming the
    argument and the text, whichever of its selections it is given to, rather than reading 0, an
    empty array, or (as secondary structure once did) every residue of the system."""
    system, traj = peptide
    sel, typo, none = system.select("all"), system.select("resname PROT"), system.select_indices([])
    assert len(typo.indices) == 0
    accepted = set()
    for name in plan_classes():
        cls, params = getattr(quor_py, name), selection_parameters(name)
        if not params:
            if name in NO_ATOMS:
                continue
            assert name in INDEX_ATOMS, f"{name}: no selection parameter and no index-list row"
            param, empty = INDEX_ATOMS[name]
            kwargs = plan_arguments(name, sel, 3, system.n_atoms())
            kwargs.update(empty)
            if (name, param) in EXPLICIT_NONE:
                cls(**kwargs)
                accepted.add((name, param))
                continue
            with pytest.raises(RuntimeError, match=rf"^mismatch: empty selection: {param} holds no atom index$"):
                cls(**kwargs).run(traj(), system)
            continue
        for param, annotation in params.items():
            kwargs = plan_arguments(name, sel, 3, system.n_atoms())
            kwargs[param] = with_selection(annotation, typo, sel)
            with pytest.raises(RuntimeError, match=rf"^mismatch: empty selection: {param} 'resname PROT' "
                                                   r"matches no atom$"):
                cls(**kwargs).run(traj(), system)
            kwargs[param] = with_selection(annotation, none, sel)
            try:
                cls(**kwargs)
                accepted.add((name, param))
            except RuntimeError as e:
                assert str(e) == f"mismatch: empty selection: {param} holds no atom index", (name, str(e))
    assert accepted == EXPLICIT_NONE


CTRL_C_GROUPS = 6  # child processes the classes are shared among, each running its share in turn
CTRL_C_CPU = 0.2  # seconds of the process's CPU time from the signal to KeyboardInterrupt, at most


@pytest.mark.parametrize("group", range(CTRL_C_GROUPS))
def test_ctrl_c_ends_every_plan_class_within_a_fifth_of_a_second_of_cpu_time(group):
    """SIGINT during a run of every class (on 600 atoms, sized to about a second of CPU time, the
    signal after 0.2 s of it) ends the call with KeyboardInterrupt within 0.2 s more of the
    process's own CPU time. The signal comes from a timer on the process's CPU clock and the delay
    is read on the same clock, so a loaded machine changes neither. A class whose whole call ends
    before the signal holds the bound on this input as it stands."""
    names = plan_classes()[group::CTRL_C_GROUPS]
    here = Path(__file__).resolve().parent
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join([str(here), *sys.path]))
    out = subprocess.run([sys.executable, str(here / "cpu_interrupt.py"), str(CTRL_C_CPU), *names], env=env,
                         capture_output=True, text=True, timeout=900)
    assert out.returncode == 0, out.stderr
    rows = {r.pop("class"): r for r in map(json.loads, out.stdout.splitlines())}
    assert sorted(rows) == sorted(names)
    assert {n: r["error"] for n, r in rows.items() if "error" in r} == {}
    late = {n: r for n, r in rows.items() if r.get("interrupted", 0.0) > CTRL_C_CPU}
    # A call that ran past the signal and returned normally lost the interrupt.
    lost = {n: r for n, r in rows.items() if r.get("finished", 0.0) > CTRL_C_CPU}
    assert late == {} and lost == {}
    print({n: round(r.get("interrupted", -1.0), 4) for n, r in rows.items()})
