"""Checks every plan class shares: atom indices against the trajectory before a run, the call
errors of the classes, counts and the messages that tell a user what to change."""

from __future__ import annotations

import inspect
import re

import numpy as np
import pytest

import quor_py
from planclasses import NO_ATOMS, plan_arguments, plan_classes

N_BIG = 10  # atoms of the system the selections are compiled on
OUTSIDE = 9  # the first index of every atom argument below that a 4-atom trajectory does not hold


@pytest.fixture(scope="module")
def small():
    system = quor_py.PySystem.from_arrays({"name": ["C", "CA", "N", "O"], "resid": [1, 1, 2, 2],
                                           "mass": [12.0, 12.0, 14.0, 16.0]})
    coords = np.random.default_rng(3).random((3, 4, 3), dtype=np.float32) * 10.0
    return system, coords


def small_traj(small):
    return quor_py.PyTrajectory.from_numpy(small[1], box=np.full(3, 30.0, dtype=np.float32),
                                           time_ps=np.arange(3, dtype=np.float32))



def arguments(name, sel):
    return plan_arguments(name, sel, OUTSIDE, N_BIG)


def test_every_plan_class_checks_its_atoms_against_the_trajectory(small):
    """A selection compiled on a bigger system (or an index list past the trajectory) fails every
    run with the reader's selection error, before the plan reads a frame: no crash, no garbage."""
    big = quor_py.PySystem.from_arrays({"name": ["C"] * N_BIG, "resid": list(range(1, N_BIG + 1))})
    sel = big.select_indices([0, 1, OUTSIDE])
    names = plan_classes()
    # Every class that runs a plan, as the module declares them.
    assert set(names) == {n for n in quor_py.__all__ if hasattr(getattr(quor_py, n), "_declaration")}
    message = f"^mismatch: selection index {OUTSIDE} out of bounds for trajectory with 4 atoms$"
    checked = []
    for name in names:
        if name in NO_ATOMS:
            continue
        plan = getattr(quor_py, name)(**arguments(name, sel))
        with pytest.raises(RuntimeError, match=message):
            plan.run(small_traj(small), small[0])
        checked.append(name)
    assert len(checked) == len(names) - len(NO_ATOMS)
    # The same plan with atoms the trajectory holds runs (the check refuses only what is outside).
    inside = small[0].select_indices([0, 1, 3])
    assert quor_py.PyMindistPlan(inside, inside).run(small_traj(small), small[0]).shape == (3,)
    # A system of another atom count is still refused by the executor's own check, with both counts.
    with pytest.raises(RuntimeError, match=r"^mismatch: trajectory atom count does not match system "
                                           r"\(trajectory 4 atoms, system 10 atoms\)$"):
        quor_py.PyMindistPlan(sel, sel).run(small_traj(small), big)


DIRECT = ["PyRgPlan", "PyRadgyrPlan", "PyRadgyrTensorPlan", "PyShapeDescriptorsPlan", "PyRmsdPlan", "PySymmRmsdPlan",
          "PyDistanceRmsdPlan", "PyPairwiseRmsdPlan", "PyTrajectoryClusterPlan", "PyMatrixPlan", "PyPcaPlan",
          "PyAnalyzeModesPlan", "PyPersistenceLengthPlan"]


@pytest.mark.parametrize("name", DIRECT)
def test_call_errors_name_the_class(name, small):
    """Binding errors of the constructor and of run name the callable by class, as for every plan class."""
    cls = getattr(quor_py, name)
    required = [p for p, v in inspect.signature(cls).parameters.items() if v.default is inspect.Parameter.empty]
    listed = " and ".join(f"'{p}'" for p in required)
    with pytest.raises(TypeError) as e:
        cls()
    plural = "argument" if len(required) == 1 else "arguments"
    assert str(e.value) == f"{name}.__new__() missing {len(required)} required positional {plural}: {listed}"
    with pytest.raises(TypeError, match=rf"^{name}\.__new__\(\) got an unexpected keyword argument 'nope'$"):
        cls(nope=1)
    sel = small[0].select("all")
    plan = cls(sel, *([2] if "n_components" in required else []), **({"mode": "dist"} if name == "PyMatrixPlan" else {}))
    with pytest.raises(TypeError, match=rf"^{name}\.run\(\) missing 2 required positional arguments: 'traj' and 'system'$"):
        plan.run()
    with pytest.raises(OverflowError):
        plan.run(small_traj(small), small[0], chunk_frames=-1)


def test_negative_counts_are_overflow_errors(tmp_path):
    pdb = tmp_path / "one.pdb"
    pdb.write_text("ATOM      1  CA  ALA A   1       1.000   2.000   3.000  1.00  0.00           C\nEND\n")
    with pytest.raises(OverflowError):
        quor_py.PyStructureWriter.open(str(pdb), -1)
    with pytest.raises(TypeError):
        quor_py.PyStructureWriter.open(str(pdb), 1.0)
    writer = quor_py.PyStructureWriter.open(str(pdb), 1)
    coords = np.zeros((1, 3), dtype=np.float32)
    with pytest.raises(OverflowError):
        writer.write_structure(str(tmp_path / "out.pdb"), coords, frame_index=-1)
    with pytest.raises(TypeError):
        writer.write_structure(str(tmp_path / "out.pdb"), coords, frame_index=None)
    writer.write_structure(str(tmp_path / "out.pdb"), coords, frame_index=3)
    assert (tmp_path / "out.pdb").exists()
    out = str(tmp_path / "cut.pdb")
    for kwargs in [{"begin": -1}, {"end": -1}, {"step": -1}, {"index": -1}, {"chunk_frames": -1}]:
        with pytest.raises(OverflowError):
            quor_py.PyFrameEditor.run(str(pdb), str(pdb), out, **kwargs)
    with pytest.raises(TypeError):
        quor_py.PyFrameEditor.run(str(pdb), str(pdb), out, begin=None)
    assert quor_py.PyFrameEditor.run(str(pdb), str(pdb), out, index=0)["written_frames"] == 1


def test_messages_say_what_to_change(small):
    system, sel = small[0], small[0].select("all")
    # RDF: the periodic choice covers a triclinic cell; the text says so after the option's own message.
    with pytest.raises(RuntimeError) as e:
        quor_py.PyRdfPlan(sel, sel, 10, 5.0, pbc="triclinic")
    assert str(e.value) == ("pbc must be 'orthorhombic' or 'none'; "
                            "'orthorhombic' takes each frame's cell, rectangular or triclinic")
    with pytest.raises(RuntimeError, match="^pbc must be 'orthorhombic' or 'none'$"):
        quor_py.PyDistancePlan(sel, sel, pbc="triclinic")  # other plans keep the option's message
    # Conversion errors name Python's types, not the binding layer's.
    for make in [lambda: quor_py.PyRdfPlan(sel, sel, 10, 5.0, pbc=None),
                 lambda: quor_py.PyDistancePlan(sel, sel, mass_weighted=None),
                 lambda: quor_py.PyDistanceCenterToPointPlan(sel, [0, 0, 0])]:
        with pytest.raises(TypeError) as e:
            make()
        assert re.fullmatch(r"argument '\w+': '(NoneType|list)' object cannot be converted to '(str|bool|tuple)'",
                            str(e.value)), str(e.value)
    # Device texts: the accepted values follow the rejected one.
    with pytest.raises(RuntimeError, match=r"^unsupported: unknown device spec 'gpu'; "
                                           r"accepted: 'auto', 'cpu', 'cuda' or 'cuda:N'$"):
        quor_py.PyRgPlan(sel).run(small_traj(small), system, device="gpu")
    # Atom counts: both are given.
    other = quor_py.PySystem.from_arrays({"name": ["C"] * 7})
    with pytest.raises(RuntimeError, match=r"^mismatch: trajectory atom count does not match system "
                                           r"\(trajectory 4 atoms, system 7 atoms\)$"):
        quor_py.PyRgPlan(sel).run(small_traj(small), other)


def test_qm_cli_takes_argv():
    assert str(inspect.signature(quor_py.qm_cli)) == "(argv)"
    argv = ("vorn-qm", "--version")
    assert quor_py.qm_cli(argv=list(argv)) == quor_py.qm_cli(argv) == 0
    for bad in ["vorn-qm", ["vorn-qm", 1], None]:
        with pytest.raises(TypeError, match="argv"):
            quor_py.qm_cli(bad)


def test_solvent_polarization_direction_atoms(small):
    system, sel = small[0], small[0].select_indices([0])
    args = (sel, [1], [2], [3], [0.0] * 4)
    outputs = [quor_py.PySolventPolarizationPlan(*args, direction_atoms=d).run(small_traj(small), system)
               for d in ([0, 1, 2], (0, 1, 2), np.arange(3))]
    for out in outputs[1:]:
        for key, value in out.items():
            np.testing.assert_array_equal(value, outputs[0][key])
    for bad in ([0, 1], (0, 1, 2, 3), []):
        with pytest.raises(ValueError, match="^direction_atoms must contain exactly 3 local offsets$"):
            quor_py.PySolventPolarizationPlan(*args, direction_atoms=bad)
    with pytest.raises(TypeError, match="direction_atoms"):
        quor_py.PySolventPolarizationPlan(*args, direction_atoms="012")
    with pytest.raises(ValueError, match="^molecule_atoms and molecule_offsets must be provided together$"):
        quor_py.PySolventPolarizationPlan(*args, molecule_atoms=[1, 2, 3])
