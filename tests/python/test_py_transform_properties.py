"""Properties every exported class that is not a plan and takes a selection holds (the transforms a
trajectory applies as it reads, and any such class added later, which joins the tests by itself): a
selection that matches nothing is refused by name when the object is made, in the plans' own
words, and a selection that matches atoms still reads frames through the chain."""

from __future__ import annotations

import inspect

import numpy as np
import pytest

import quor_py
from planclasses import plan_arguments, plan_classes, selection_parameters

N_RES = 6  # residues of the small protein-like system: N, CA, C, O each


def selection_classes():
    """Every class of the module's exports, plans aside, whose constructor takes a PySelection."""
    plans = set(plan_classes())
    out = []
    for name in quor_py.__all__:
        obj = getattr(quor_py, name)
        if not inspect.isclass(obj) or name in plans:
            continue
        if hasattr(obj.__init__, "__nb_signature__") and selection_parameters(name):
            out.append(name)
    return out


@pytest.fixture(scope="module")
def peptide():
    names = ["N", "CA", "C", "O"] * N_RES
    rng = np.random.default_rng(5)
    coords = rng.uniform(0.0, 15.0, (4, len(names), 3)).astype(np.float32)
    system = quor_py.PySystem.from_arrays(
        {"name": names, "resname": ["ALA"] * len(names), "resid": [i // 4 + 1 for i in range(len(names))],
         "element": [n[0] for n in names], "mass": [{"N": 14.0, "C": 12.0, "O": 16.0}[n[0]] for n in names]},
        positions0=coords[0])
    traj = lambda: quor_py.PyTrajectory.from_numpy(coords, box=np.full(3, 15.0, np.float32))
    return system, traj


def test_the_members_are_the_transforms():
    """The members come from the module: today the six transforms. No other exported class that is
    not a plan has a method taking a selection, which would need a row of its own here."""
    assert selection_classes() == ["PySuperposeTransform", "PyFixImageBondsTransform", "PyCenterTransform",
                                   "PyImageTransform", "PyAutoImageTransform", "PyUnwrapTransform"]
    plans = set(plan_classes())
    others = []
    for name in quor_py.__all__:
        cls = getattr(quor_py, name)
        if not inspect.isclass(cls) or name in plans:
            continue
        for attr in vars(cls):
            signatures = getattr(getattr(cls, attr), "__nb_signature__", ())
            if attr != "__init__" and any("quor_py.PySelection" in s[0].partition("->")[0] for s in signatures):
                others.append(f"{name}.{attr}")
    assert others == []


def test_every_member_refuses_a_selection_that_matches_nothing(peptide):
    """A typo ("resname PROT" on a system without it) and an empty index list are refused when the
    transform is made, naming the parameter, so no chain can leave every frame as read without a
    word (a whole-molecule pass on a typo kept the dipoles of the wrapped frames; a fit on a typo
    moved nothing)."""
    system, _ = peptide
    typo, none = system.select("resname PROT"), system.select_indices([])
    assert len(typo.indices) == 0
    for name in selection_classes():
        cls = getattr(quor_py, name)
        for param in selection_parameters(name):
            kwargs = plan_arguments(name, system.select("all"), 3, system.n_atoms())
            kwargs[param] = typo
            with pytest.raises(RuntimeError,
                               match=rf"^mismatch: empty selection: {param} 'resname PROT' matches no atom$"):
                cls(**kwargs)
            kwargs[param] = none
            with pytest.raises(RuntimeError, match=rf"^mismatch: empty selection: {param} holds no atom index$"):
                cls(**kwargs)


def test_every_member_reads_frames_with_a_selection_of_atoms(peptide):
    """The same members given one residue build, join a trajectory's chain and give every frame."""
    system, traj = peptide
    for name in selection_classes():
        t = traj()
        t.add_transforms([getattr(quor_py, name)(**plan_arguments(name, system.select("resid 2"), 3,
                                                                  system.n_atoms()))], system)
        assert t.read_chunk(max_frames=10)["coords"].shape == (4, system.n_atoms(), 3), name
