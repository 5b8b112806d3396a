"""Every exported class is built with every option of its constructor, one option at a time, each given
a value other than its default, of the type its own typed signature (the one the stub and the
reference show) names: the binding must take what its signature promises. A missing caster
(PyCenterTransform's point raised TypeError for a tuple, a list and an array alike, and its signature
showed a C++ type) or an annotation that names the wrong type fails here, for any class added later
as well; an exported class without a constructor must be one that only its factories make, and each
of those factories (and the writers' write methods) is called with every option of its stub signature
in the same way, on a four-atom PDB and trajectories written of it."""

from __future__ import annotations

import inspect
import re
from pathlib import Path

import numpy as np
import pytest

import quor_py
from planclasses import plan_arguments, split_outside_brackets, typed_parameters, union_members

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


# ---- the classes that only factories make ----------------------------------------------------------

FACTORY_ONLY = ("PySystem", "PySelection", "PyTrajectory", "PyTrajectoryWriter", "PyStructureWriter", "PyFrameEditor")
STUB = Path(quor_py.__file__).resolve().parent / "quor_py.pyi"


def stub_parameters(params: str) -> list[tuple[str, str, bool]]:
    """(name, annotation, has a default) of each parameter of a stub line's parameter text."""
    out = []
    for part in split_outside_brackets(params, ","):
        head, _, default = part.partition(" = ")
        if head and head != "self":
            name, _, annotation = head.partition(":")
            out.append((name.strip(), annotation.strip(), bool(default)))
    return out


def factories() -> dict[str, list[tuple[str, str, bool]]]:
    """The stub's static methods of the factory-only classes, every function or method that returns one
    of them, and the writers' write methods: {"Class.method" or "function": parameters}."""
    out, owner, static = {}, None, False
    for line in STUB.read_text().splitlines():
        if line and not line[0].isspace():
            owner = (re.match(r"class (\w+)", line) or [None, None])[1]
        static = static or line.strip() == "@staticmethod"
        m = re.match(r"\s*def (\w+)\((.*)\) -> (.*): \.\.\.$", line)
        if not m:
            continue
        name = f"{owner}.{m[1]}" if owner else m[1]
        made = any(re.search(rf"\b{c}\b", m[3]) for c in FACTORY_ONLY)
        if (owner in FACTORY_ONLY and (static or m[1].startswith("write_"))) or made:
            out[name] = stub_parameters(m[2])
        static = False
    return out


N_ATOMS = 4
PDB_TEXT = "".join(
    f"ATOM  {i + 1:5d} {name:<4s} ALA A{i // 2 + 1:4d}    {1.5 * i:8.3f}{0.5 * i:8.3f}{-0.25 * i:8.3f}  1.00  0.00"
    f"          {name[0]:>2s}\n" for i, name in enumerate(["N", "CA", "C", "O"])
) + "END\n"


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A four-atom PDB, a three-frame DCD and TRR of its atoms, and copies under names that give no
    format (the format option must say it)."""
    d = tmp_path_factory.mktemp("factories")
    (d / "tiny.pdb").write_text(PDB_TEXT)
    (d / "tiny.dat").write_text(PDB_TEXT)
    frames = np.random.default_rng(5).uniform(0.0, 9.0, (3, N_ATOMS, 3)).astype(np.float32)
    for fmt in ("dcd", "trr"):
        w = quor_py.PyTrajectoryWriter.open(str(d / f"tiny.{fmt}"), fmt, N_ATOMS)
        for f in frames:
            w.write_frame(f, box_lengths=np.full(3, 20.0, np.float32))
        w.close()
    (d / "tiny.bin").write_bytes((d / "tiny.dcd").read_bytes())
    return d, frames


def factory_calls(d, frames):
    """For each factory, {option: [call, ...]}: each call gives the option a value other than its
    default (and, for a parameter whose annotation names several types, one of each), the other
    arguments what the option needs beside it."""
    p = lambda name: str(d / name)  # noqa: E731
    system = quor_py.PySystem.from_file(p("tiny.pdb"))
    out_index = iter(range(10**6))

    def out(ext):
        return p(f"out{next(out_index)}.{ext}")

    table = {"name": ["N", "CA", "C", "O"], "resname": ["ALA"] * 4, "resid": [1, 1, 2, 2]}
    f32, f64 = frames[0], frames[0].astype(np.float64)
    cell = np.array([[20.0, 0.0, 0.0], [0.0, 20.0, 0.0], [0.0, 0.0, 20.0]], np.float32)

    def writer(fmt="trr"):
        return quor_py.PyTrajectoryWriter.open(out(fmt), fmt, N_ATOMS)

    def structure_writer():
        return quor_py.PyStructureWriter.open(p("tiny.pdb"), N_ATOMS)

    def edit(**kw):
        args = dict(topology_path=p("tiny.pdb"), traj_path=p("tiny.dcd"), out_path=out("dcd"))
        return quor_py.PyFrameEditor.run(**dict(args, **kw))

    T, W = quor_py.PyTrajectory, quor_py.PyTrajectoryWriter
    return {
        "PySystem.from_file": {"format": [lambda: quor_py.PySystem.from_file(p("tiny.dat"), format="pdb")]},
        "PySystem.from_arrays": {"positions0": [lambda: quor_py.PySystem.from_arrays(table, positions0=f32),
                                                lambda: quor_py.PySystem.from_arrays(table, positions0=f64)]},
        "PySystem.select_indices": {"indices": [lambda: system.select_indices([3, 0]),
                                                lambda: system.select_indices(np.array([3, 0], np.int64))]},
        "PyTrajectory.from_numpy": {
            "box": [lambda: T.from_numpy(frames, box=np.full(3, 20.0, np.float32)),
                    lambda: T.from_numpy(frames, box=np.full((3, 3), 20.0))],
            "time_ps": [lambda: T.from_numpy(frames, time_ps=np.arange(3.0)),
                        lambda: T.from_numpy(frames, time_ps=np.arange(3, dtype=np.float32))]},
        "PyTrajectory.open_dcd": {"length_scale": [lambda: T.open_dcd(p("tiny.dcd"), system, length_scale=10.0)]},
        "open_trajectory_auto": {
            "format": [lambda: quor_py.open_trajectory_auto(p("tiny.bin"), system, format="dcd")],
            "length_scale": [lambda: quor_py.open_trajectory_auto(p("tiny.dcd"), system, length_scale=10.0)]},
        "PyTrajectoryWriter.open": {
            "n_frames": [lambda: W.open(out("dcd"), "dcd", N_ATOMS, n_frames=3)],
            "netcdf_double": [lambda: W.open(out("nc"), "netcdf", N_ATOMS, netcdf_double=True)],
            "netcdf_hdf5": [lambda: W.open(out("nc"), "netcdf", N_ATOMS, netcdf_hdf5=True)]},
        "PyTrajectoryWriter.write_frame": {
            "box_lengths": [lambda: writer().write_frame(f32, box_lengths=np.full(3, 20.0, np.float32)),
                            lambda: writer().write_frame(f32, box_lengths=np.array([20, 21, 22, 80, 90, 100],
                                                                                   np.float32))],
            "box_matrix": [lambda: writer().write_frame(f32, box_matrix=cell)],
            "step": [lambda: writer().write_frame(f32, step=7)],
            "time_ps": [lambda: writer().write_frame(f32, time_ps=2.5)],
            "velocities": [lambda: writer().write_frame(f32, velocities=f32)],
            "forces": [lambda: writer().write_frame(f32, forces=f32)],
            "lambda_value": [lambda: writer().write_frame(f32, lambda_value=0.25)]},
        "PyStructureWriter.open": {
            "topology_format": [lambda: quor_py.PyStructureWriter.open(p("tiny.dat"), N_ATOMS, topology_format="pdb")]},
        "PyStructureWriter.write_structure": {
            "box_lengths": [lambda: structure_writer().write_structure(out("pdb"), f32,
                                                                       box_lengths=np.full(3, 20.0, np.float32))],
            "box_matrix": [lambda: structure_writer().write_structure(out("pdb"), f32, box_matrix=cell)],
            "frame_index": [lambda: structure_writer().write_structure(out("pdb"), f32, frame_index=2)],
            "time_ps": [lambda: structure_writer().write_structure(out("gro"), f32, time_ps=1.5)]},
        "PyFrameEditor.run": {
            "begin": [lambda: edit(begin=1)], "end": [lambda: edit(end=2)], "step": [lambda: edit(step=2)],
            "index": [lambda: edit(index=1, out_path=out("pdb"))],
            "topology_format": [lambda: edit(topology_path=p("tiny.dat"), topology_format="pdb")],
            "traj_format": [lambda: edit(traj_path=p("tiny.bin"), traj_format="dcd")],
            "traj_length_scale": [lambda: edit(traj_length_scale=10.0)],
            "chunk_frames": [lambda: edit(chunk_frames=1)],
            "transforms": [lambda: edit(transforms=[quor_py.PyCenterTransform(system.select("all"))])]},
    }


def test_the_factory_table_gives_every_option_and_every_type_of_the_stub(files):
    """Every option of every factory is in the table, and a parameter whose annotation names several
    types gets one call for each: an option added later fails here until it is."""
    calls = factory_calls(*files)
    for name, params in factories().items():
        wanted = {p: len(union_members(a)) for p, a, has_default in params
                  if has_default or len(union_members(a)) > 1}
        given = calls.get(name, {})
        assert set(given) == set(wanted), name
        for option, n_types in wanted.items():
            assert len(given[option]) >= n_types, (name, option)


def test_every_factory_takes_every_option_of_its_signature(files):
    d, frames = files
    failed = []
    for name, options in factory_calls(d, frames).items():
        for option, calls in options.items():
            for k, call in enumerate(calls):
                try:
                    call()
                except Exception as exc:  # every refusal is a fault of the binding or of its signature
                    failed.append(f"{name}({option}) call {k}: {type(exc).__name__}: {str(exc).splitlines()[0]}")
    assert failed == []


def test_factory_options_take_effect(files):
    """The options that change what is read, read back: a caster that took a value and dropped it
    would pass the test above."""
    d, frames = files
    system = quor_py.PySystem.from_file(str(d / "tiny.pdb"))
    scaled = quor_py.PyTrajectory.open_dcd(str(d / "tiny.dcd"), system, length_scale=10.0).read_chunk()["coords"]
    np.testing.assert_allclose(scaled, 10.0 * frames, rtol=1e-5)
    auto = quor_py.open_trajectory_auto(str(d / "tiny.bin"), system, format="dcd", length_scale=10.0)
    np.testing.assert_allclose(auto.read_chunk()["coords"], 10.0 * frames, rtol=1e-5)
    assert list(system.select_indices(np.array([3, 0], np.int64)).indices) == [3, 0]
    np.testing.assert_array_equal(
        quor_py.PySystem.from_arrays({"name": ["N", "CA", "C", "O"]}, positions0=frames[1].astype(np.float64))
        .positions0(), frames[1])
    times = quor_py.PyTrajectory.from_numpy(frames, time_ps=np.array([1.0, 2.0, 4.0])).read_chunk()["time_ps"]
    np.testing.assert_array_equal(times, [1.0, 2.0, 4.0])
    out = str(d / "edited.dcd")
    quor_py.PyFrameEditor.run(str(d / "tiny.pdb"), str(d / "tiny.bin"), out, begin=1, step=2, traj_format="dcd",
                              traj_length_scale=10.0)
    np.testing.assert_allclose(quor_py.PyTrajectory.open_dcd(out, system).read_chunk()["coords"],
                               10.0 * frames[1:2], rtol=1e-5)
