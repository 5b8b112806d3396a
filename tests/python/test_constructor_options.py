"""Every exported class is built with every option of its constructor, one option at a time, each given
a value other than its default, of the type its own typed signature (the one the stub and the
reference show) names: the binding must take what its signature promises. A missing caster
(PyCenterTransform's point raised TypeError for a tuple, a list and an array alike, and its signature
showed a C++ type) or an annotation that names the wrong type fails here, for any class added later
as well; an exported class without a constructor must be one that only its factories make."""

from __future__ import annotations

import inspect
import re

import numpy as np
import pytest

import quor_py
from planclasses import plan_arguments, typed_parameters

RESIDUES = 6  # N, CA, C, O each


@pytest.fixture(scope="module")
def system():
    names = ["N", "CA", "C", "O"] * RESIDUES
    coords = np.random.default_rng(3).uniform(0.0, 15.0, (len(names), 3)).astype(np.float32)
    return quor_py.PySystem.from_arrays(
        {"name": names, "resname": ["ALA"] * len(names), "resid": [i // 4 + 1 for i in range(len(names))],
         "element": [n[0] for n in names], "mass": [{"N": 14.0, "C": 12.0, "O": 16.0}[n[0]] for n in names]},
        positions0=coords)


def constructed_classes():
    """Every exported class that can be called to build an object (factory-only classes aside)."""
    return [n for n in quor_py.__all__
            if inspect.isclass(getattr(quor_py, n)) and hasattr(getattr(quor_py, n).__init__, "__nb_signature__")]


# A text other than the default for each text option, by (option, default), or by (class, option)
# where the class takes other texts: an option missing here fails the test.
OTHER_TEXT = {
    ("reference", "topology"): "frame0", ("reference", "frame0"): "topology", ("pbc", "none"): "orthorhombic",
    ("pbc", "orthorhombic"): "none", ("group_by", "resid"): "atom", ("group_by", "atom"): "resid",
    ("lag_mode", None): "linear", ("unwrap", "auto"): "nojump", ("axis", "z"): "x", ("average", "z"): "y",
    ("mode", "box"): "origin", ("mode", "legacy"): "histogram", ("mode", "min"): "max", ("metric", "rms"): "dme",
    ("metric", "max_radius"): "amplitude", ("method", "dbscan"): "kmeans", ("algorithm", "lcpo"): "sasa",
    ("algorithm", "sasa"): "bbox", ("radii_mode", "gb"): "vdw", ("corr_mode", "tensor"): "timecorr",
    ("dimension", "3d"): "xy", ("grid_mode", "voxel_centers"): "lattice_nodes", ("leaflet", "both"): "upper",
    ("unit", "nm-3"): "nm-2", ("weight", "number"): "mass", ("norm", "count"): "density",
}
# Text options whose only accepted value is their default (the class says so in its entry).
ONLY_DEFAULT = {("PyReplicateCellPlan", "pbc"), ("PyXtalSymmPlan", "pbc")}


def value_of(cls: str, name: str, annotation: str, default, n_atoms: int, sel):
    """A value of `annotation` for option `name` of class `cls` that is not the default."""
    if annotation.endswith(" | None"):
        annotation = annotation[: -len(" | None")]
    if annotation == "bool":
        return not default
    if annotation == "int":
        return default + 1 if isinstance(default, int) else 2
    if annotation == "float":
        return default * 0.5 if isinstance(default, float) and default else 1.5
    if annotation == "str":
        return default if (cls, name) in ONLY_DEFAULT else OTHER_TEXT[(name, default)]
    if annotation == "quor_py.PySelection":
        return sel
    tup = re.fullmatch(r"tuple\[(.*)\]", annotation)
    if tup:
        return tuple(1.0 + i if k.strip() == "float" else 1 + i for i, k in enumerate(tup.group(1).split(",")))
    if annotation == "collections.abc.Sequence[int]":
        return [0, 1]
    if annotation == "collections.abc.Sequence[float]":
        return [1.0] * n_atoms
    raise KeyError(annotation)


def is_default(value, default) -> bool:
    return isinstance(value, (bool, int, float, str, type(None))) and type(value) is type(default) and value == default


# Options whose value the type alone does not give (a length, a shape, a range the entry states), or
# that are taken together with another: the arguments each is built with (beside its own value).
TOGETHER = {
    ("PyCenterTransform", "point"): {"mode": "point", "point": (1.0, 2.0, 3.0)},
    ("PyRgPlan", "mass_weighted"): {"mass_weighted": True},
    ("PySymmRmsdPlan", "symmetry_groups"): {"symmetry_groups": [[1, 2]]},
    ("PyProjectionPlan", "mean"): {"mean": [0.0] * 9},
    ("PyXtalSymmPlan", "symmetry_ops"): {"symmetry_ops": [[1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]]},
    ("PyNmrIredPlan", "order"): {"order": 1},
    ("PyRotAcfPlan", "orientation"): {"orientation": [1, 2]},
    ("PySolventPolarizationPlan", "direction_atoms"): {"direction_atoms": [0, 1, 2]},
    ("PySolventPolarizationPlan", "molecule_atoms"): {"molecule_atoms": [0, 1, 2], "molecule_offsets": [0, 3]},
    ("PySolventPolarizationPlan", "molecule_offsets"): {"molecule_atoms": [0, 1, 2], "molecule_offsets": [0, 3]},
    ("PyDockingPlan", "close_contact_cutoff"): {"close_contact_cutoff": 5.0},
    ("PyGistGridPlan", "origin"): {"origin": (0.0, 0.0, 0.0), "dims": (4, 4, 4)},
    ("PyGistGridPlan", "dims"): {"origin": (0.0, 0.0, 0.0), "dims": (4, 4, 4)},
    ("PyLipidFlipFlopPlan", "residue_ids"): {"residue_ids": [1]},
    ("PyHbondPlan", "hydrogens"): {"angle_cutoff": 120.0},
    ("PyLipidSccPlan", "normals"): {"normals": np.zeros((RESIDUES, 2, 3), np.float32)},
}


def test_every_class_takes_every_option_of_its_signature(system):
    sel = system.select("all")
    failed, built = [], 0
    for name in constructed_classes():
        cls = getattr(quor_py, name)
        types = typed_parameters(name)
        for p in inspect.signature(cls).parameters.values():
            if p.default is inspect.Parameter.empty:
                continue
            given = dict(TOGETHER.get((name, p.name), {}))
            if p.name not in given:
                given[p.name] = value_of(name, p.name, types[p.name], p.default, system.n_atoms(), sel)
            assert (name, p.name) in ONLY_DEFAULT or not is_default(given[p.name], p.default), (name, p.name)
            kwargs = plan_arguments(name, sel, 3, system.n_atoms(), given)
            try:
                cls(**kwargs)
                built += 1
            except Exception as exc:  # every refusal is a fault here, of the binding or of its signature
                failed.append(f"{name}({p.name}={given[p.name]!r}) [{types[p.name]}]: {type(exc).__name__}: "
                              f"{str(exc).splitlines()[0]}")
    assert failed == []
    assert built > 400


def test_every_exported_class_is_built_or_made_by_factories_only():
    """A class the test above leaves out has no constructor at all: calling it is refused as such."""
    left_out = [n for n in quor_py.__all__ if inspect.isclass(getattr(quor_py, n)) and n not in constructed_classes()]
    for name in left_out:
        with pytest.raises(TypeError, match="^No constructor defined$"):
            getattr(quor_py, name)()
    assert set(left_out) == {"PySystem", "PySelection", "PyTrajectory", "PyTrajectoryWriter", "PyStructureWriter",
                             "PyFrameEditor"}


@pytest.mark.parametrize("point", [(1.0, -2.0, 3.5), [1.0, -2.0, 3.5], np.array([1.0, -2.0, 3.5]),
                                   np.array([1.0, -2.0, 3.5], np.float32)], ids=["tuple", "list", "f64", "f32"])
def test_center_transform_on_a_point_equals_its_plan(system, point):
    """A point given as a tuple, a list or an array moves the frames as the plan twin does, bit for bit."""
    frames = np.random.default_rng(4).uniform(0.0, 15.0, (3, system.n_atoms(), 3)).astype(np.float32)
    box = np.full(3, 15.0, np.float32)
    sel = system.select("resid 2")
    traj = quor_py.PyTrajectory.from_numpy(frames, box=box)
    traj.add_transforms([quor_py.PyCenterTransform(sel, mode="point", point=point)], system)
    ours = traj.read_chunk(max_frames=10)["coords"]
    twin = quor_py.PyCenterTrajectoryOutputPlan(sel, mode="point", point=(1.0, -2.0, 3.5)).run(
        quor_py.PyTrajectory.from_numpy(frames, box=box), system)["coords"]
    np.testing.assert_array_equal(ours, twin)
    centre = ours[:, 4:8].mean(axis=1)
    np.testing.assert_allclose(centre, np.tile([1.0, -2.0, 3.5], (3, 1)), atol=1e-4)


@pytest.mark.parametrize("point", [(1.0, 2.0), (1.0, 2.0, 3.0, 4.0), "xyz", (1.0, "a", 2.0)])
def test_center_transform_refuses_a_point_that_is_not_three_numbers(system, point):
    with pytest.raises(TypeError, match="point: collections.abc.Sequence\\[float\\] \\| None"):
        quor_py.PyCenterTransform(system.select("all"), mode="point", point=point)
