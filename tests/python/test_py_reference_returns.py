"""Every plan class and array function has a "Returns" line in the reference, and returns what the
line says: each class is run on a small real input (cobrotoxin, PDB and TRR from GROMACS; the Martini
DPPC/cholesterol bilayer for the lipid classes), each function on arrays taken from cobrotoxin's
frames, and the result's type, dtype and shape are compared with the line, the shape evaluated with
the sizes of the arguments the class or function was given."""

from __future__ import annotations

import ast
import inspect
import math
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import test_py_geometry
from trajtool import mdanalysis_data

quor_py = pytest.importorskip("quor_py")
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import gen_guide  # noqa: E402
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
            value = eval(d, {"__builtins__": {}}, env)  # noqa: S307 - the reference's own expressions
        except NameError:
            value = None
        out.append(free.setdefault(d, None) if value is None else value)
    return out


def matches(got, want, free, dims):
    for g, w, d in zip(got, want, dims):
        if w is None:
            free[d] = g
        elif g != w:
            return False
    return len(got) == len(want)


SCALARS = {"int": int, "float": float, "str": str}


def types(group_types):
    """Group types a `group_types` list names: its largest id plus one, 1 without the list."""
    return 1 if not group_types else max(group_types) + 1


def environment(system, frames, arguments):
    """The names a Returns shape may use, for a run of `frames` frames of `system`."""
    table = system.atom_table()
    residue_of = list(zip(table["chain"], table["resid"]))
    return {"frames": frames, "atoms": system.n_atoms(), "n": size, "prod": math.prod, "types": types,
            "residues": lambda s: len({residue_of[i] for i in s.indices}), **arguments}


def returns_form(name):
    """The reference's form of what `name` returns: its class's declaration, or scripts/guide_entries.py."""
    return gen_guide.words(quor_py, name)[3]


def check(spec, result, env, name, free=None):
    free = {} if free is None else free
    kind, shape = spec
    if kind == "when":
        form = next(f for cond, f in shape if cond is None or eval(cond, {"__builtins__": {}}, env))  # noqa: S307
        check(form, result, env, name, free)
    elif kind in SCALARS:
        assert type(result) is SCALARS[kind], f"{name}: {type(result).__name__} for {kind}"
    elif kind == "none":
        assert result is None, name
    elif kind == "optional":
        if result is not None:
            check(shape, result, env, name, free)
    elif kind.startswith(("list[", "tuple[")):
        container, item = kind[:-1].split("[")
        assert type(result).__name__ == container, f"{name}: {type(result).__name__}"
        assert all(type(x) is SCALARS[item] for x in result), name
        assert matches((len(result),), expected(f"({shape},)", env, free), free, [shape]), \
            f"{name}: {len(result)} items for {shape}"
    elif kind == "trajectory":
        assert isinstance(result, dict), name
        coords = np.asarray(result["coords"])
        assert coords.dtype == np.float32, name
        atoms = eval(shape, {"__builtins__": {}}, env)  # noqa: S307
        assert coords.size == env["frames"] * atoms * 3, name
        if coords.ndim == 3:
            assert coords.shape == (env["frames"], atoms, 3), name
    elif kind == "tuple":
        assert isinstance(result, tuple) and len(result) == len(shape), f"{name}: {len(result)} items"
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
        spec = returns_form(name)
        if spec is None:
            continue
        env = {"frames": 3, "atoms": system.n_atoms(), "n": size, "prod": math.prod,
               "residues": lambda s: len({residue_of[i] for i in s.indices}), **recorder.arguments[id(plan)]}
        result = plan.run(quor_py.open_trajectory_auto(trr, system), system)
        check(spec, result, env, name)
        checked += 1
    assert checked == len([n for n in {**per_frame, **whole_run, **plain} if returns_form(n) is not None])


def protein_surface_gist_and_potential(system):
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
    return cases


def test_protein_surface_gist_and_potential_classes_return_what_their_reference_lines_say():
    trr = str(mdanalysis_data("cobrotoxin.trr"))
    system = quor_py.PySystem.from_file(str(mdanalysis_data("cobrotoxin.pdb")))
    cases = protein_surface_gist_and_potential(system)
    residue_of = list(zip(system.atom_table()["chain"], system.atom_table()["resid"]))
    for name, arguments in cases.items():
        target = getattr(quor_py, name)
        bound = inspect.signature(target).bind(**arguments)
        bound.apply_defaults()
        env = {"frames": 3, "atoms": system.n_atoms(), "n": size, "prod": math.prod,
               "residues": lambda s: len({residue_of[i] for i in s.indices}), **bound.arguments}
        result = target(**arguments).run(quor_py.open_trajectory_auto(trr, system), system)
        check(returns_form(name), result, env, name)


class Input:
    """A real system with a fresh reader per run."""

    def __init__(self, system, open_traj, frames):
        self.system, self.open, self.frames = system, open_traj, frames
        self.select = system.select

    def indices(self, expr):
        return [int(i) for i in self.system.select(expr).indices]


@pytest.fixture(scope="module")
def cobrotoxin():
    system = quor_py.PySystem.from_file(str(mdanalysis_data("cobrotoxin.pdb")))
    trr = str(mdanalysis_data("cobrotoxin.trr"))
    return Input(system, lambda: quor_py.open_trajectory_auto(trr, system), 3)


@pytest.fixture(scope="module")
def bilayer():
    """The Martini bilayer's one frame three times, each shifted 0.5 Å further along x, 1 ps apart."""
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysisTests.datafiles import Martini_membrane_gro

    u = mda.Universe(Martini_membrane_gro)
    coords = np.repeat(u.atoms.positions[None].astype(np.float32), 3, axis=0)
    coords[:, :, 0] += np.float32(0.5) * np.arange(3, dtype=np.float32)[:, None]
    box = u.dimensions[:3].astype(np.float64)
    system = quor_py.PySystem.from_file(Martini_membrane_gro)
    return Input(system, lambda: quor_py.PyTrajectory.from_numpy(coords, box=box, time_ps=np.arange(3.0)), 3)


def cobrotoxin_rows(c):
    """(class, arguments) for the classes of cobrotoxin: four-site waters OW HW1 HW2 MW with charges on
    the hydrogens and the virtual site, ions of charge +1 and -1, the protein uncharged but for its
    lysine and acidic side-chain ends."""
    protein, ca = c.select("protein"), c.select("name CA")
    n_atoms = c.system.n_atoms()
    ow = c.indices("name OW")
    water_atoms = [i + k for i in ow[:100] for k in range(4)]
    waters, ow200 = c.system.select_indices(water_atoms), c.system.select_indices(ow[:200])
    ions = c.select("resname NA CL")
    ion_types = [0] * len(c.indices("resname NA")) + [1] * len(c.indices("resname CL"))
    charges = [0.0] * n_atoms
    for i in ow:
        charges[i + 1] = charges[i + 2] = 0.52
        charges[i + 3] = -1.04
    for i in c.indices("resname NA"):
        charges[i] = 1.0
    for i in c.indices("resname CL"):
        charges[i] = -1.0
    for i in c.indices("name NZ"):
        charges[i] = 1.0
    for i in c.indices("name OD1 OE1"):
        charges[i] = -1.0
    a, b = (c.system.select_indices([i]) for i in ca.indices[:2])
    torsions = c.system.select_indices(list(ca.indices[:8]))
    names = c.system.atom_table()["name"]
    nh = list(zip([i for i in protein.indices if names[i] == "N"][1:6], [i for i in protein.indices if names[i] == "H"][:5]))
    h1, h2 = [i + 1 for i in ow], [i + 2 for i in ow]
    voxels = dict(box_unit=(2.0, 2.0, 2.0), region_size=(10.0, 8.0, 6.0))
    gist = dict(oxygen_indices=ow[:50], hydrogen1_indices=h1[:50], hydrogen2_indices=h2[:50],
                orientation_valid=[True] * 50, water_offsets=[4 * k for k in range(51)],
                water_atoms=[i + k for i in ow[:50] for k in range(4)], solute_indices=list(ca.indices[:10]),
                charges=charges, sigmas=[3.0] * n_atoms, epsilons=[0.5] * n_atoms, exceptions=[], spacing=2.0,
                cutoff=9.0, periodic=False)
    return [
        ("PyRgPlan", dict(selection=ca)),
        ("PyRadgyrPlan", dict(selection=ca, include_max=True, include_axes=True, include_tensor=True)),
        ("PyRadgyrPlan", dict(selection=ca, include_axes=True)),
        ("PyRadgyrTensorPlan", dict(selection=ca)), ("PyShapeDescriptorsPlan", dict(selection=ca)),
        ("PyRmsdPlan", dict(selection=ca)), ("PySymmRmsdPlan", dict(selection=ca)),
        ("PyDistanceRmsdPlan", dict(selection=ca)), ("PyPairwiseRmsdPlan", dict(selection=ca)),
        ("PyTrajectoryClusterPlan", dict(selection=ca, min_samples=1)),
        ("PyTrajectoryClusterPlan", dict(selection=ca, method="kmeans", n_clusters=2)),
        ("PyMatrixPlan", dict(selection=ca, mode="dist")), ("PyMatrixPlan", dict(selection=ca, mode="covar")),
        ("PyPcaPlan", dict(selection=ca, n_components=2)), ("PyAnalyzeModesPlan", dict(selection=ca, n_components=3)),
        ("PyStructureFactorPlan", dict(selection=ow200, bins=20, r_max=8.0, q_bins=10, q_max=5.0)),
        ("PyMdmatPlan", dict(selection=c.select("resid 1-10"))),
        ("PyMdmatPlan", dict(selection=c.select("resid 1-10"), include_contacts=True, include_frames=True)),
        ("PyRdfPlan", dict(sel_a=ow200, sel_b=ow200, bins=20, r_max=8.0)),
        ("PyRdfPlan", dict(sel_a=ow200, sel_b=ow200, bins=20, r_max=8.0, intrdf=True)),
        ("PyPairDistPlan", dict(sel_a=ca, sel_b=ow200, bins=20, r_max=10.0)),
        ("PyPairDistPlan", dict(sel_a=ca, sel_b=ow200, bins=20, r_max=10.0, output_distribution=True)),
        ("PyPairDistPlan", dict(sel_a=ca, sel_b=ow200, bins=20, r_max=10.0, output_distribution=True,
                                compact_output=True)),
        ("PyPairDistDynamicPlan", dict(sel_a=ca, sel_b=ow200, delta=0.5)),
        ("PyPairDistanceExtremaPlan", dict(sel_a=ca, sel_b=ow200)),
        ("PyEndToEndPlan", dict(selection=ca)), ("PyContourLengthPlan", dict(selection=ca)),
        ("PyChainRgPlan", dict(selection=ca)),
        ("PyBondLengthDistributionPlan", dict(selection=protein, bins=20, r_max=3.0)),
        ("PyBondAngleDistributionPlan", dict(selection=protein, bins=18)),
        ("PyPersistenceLengthPlan", dict(selection=ca)),
        ("PySuperposePlan", dict(selection=ca)), ("PyRotationMatrixPlan", dict(selection=ca)),
        ("PyAlignPrincipalAxisPlan", dict(selection=ca)),
        ("PyMsdPlan", dict(selection=waters)),
        ("PyMsdPlan", dict(selection=ions, axis=(0.0, 0.0, 1.0), group_types=ion_types)),
        ("PyAtomicCorrelationPlan", dict(selection=ca)), ("PyVelocityAutoCorrPlan", dict(selection=ca)),
        ("PyVanHovePlan", dict(selection=ow200)), ("PyCrossCorrelationPlan", dict(sel_a=a, sel_b=b)),
        ("PyWaveletPlan", dict(sel_a=a, sel_b=b)),
        ("PyTorsionDiffusionPlan", dict(selection=torsions)), ("PyToroidalDiffusionPlan", dict(selection=torsions)),
        ("PyNmrIredPlan", dict(pairs=nh)), ("PyNmrIredPlan", dict(pairs=nh, corr_mode="timecorr")),
        ("PyNmrIredPlan", dict(pairs=nh, return_corr=False)),
        ("PyRotAcfPlan", dict(selection=waters, orientation=[1, 2])),
        ("PyRotAcfPlan", dict(selection=waters, orientation=[1, 2], group_types=[0] * 50 + [2] * 50)),
        ("PyConductivityPlan", dict(selection=ions, charges=charges, temperature=300.0)),
        ("PyConductivityPlan", dict(selection=ions, charges=charges, temperature=300.0, transference=True,
                                    group_types=ion_types)),
        ("PyCurrentPlan", dict(selection=ions, charges=charges)),
        ("PyDielectricPlan", dict(selection=waters, charges=charges)),
        ("PyDipoleMomentPlan", dict(selection=waters, charges=charges)),
        ("PyDipoleAlignmentPlan", dict(selection=waters, charges=charges, group_types=[0] * 50 + [1] * 50)),
        ("PyIonPairCorrelationPlan", dict(selection=ions, rclust_cat=3.5, rclust_ani=3.5, group_types=ion_types)),
        ("PyEquipartitionPlan", dict(selection=waters)),
        ("PyEquipartitionPlan", dict(selection=waters, group_types=[0] * 50 + [1] * 50)),
        ("PyDsspPlan", dict(selection=protein)), ("PyKabschSanderPlan", dict(selection=protein)),
        ("PyHelixPlan", dict(selection=protein)),
        ("PyBundlePlan", dict(top_selection=c.select("name CA and resid 1-2"),
                              bottom_selection=c.select("name CA and resid 8-9"), n_axes=1)),
        ("PyBundlePlan", dict(top_selection=c.select("name CA and resid 1-2"),
                              bottom_selection=c.select("name CA and resid 8-9"), n_axes=1,
                              kink_selection=c.select("name CA and resid 5"))),
        ("PyHelixOrientationPlan", dict(ca_selection=c.select("name CA and resid 1-12"))),
        ("PySaltBridgePlan", dict(selection=protein, charges=charges)),
        ("PyHbondPlan", dict(donors=c.select("protein and name N"), acceptors=c.select("protein and name O"),
                             dist_cutoff=3.5)),
        ("PyMultiPuckerPlan", dict(selection=c.select("resname PRO and name N CA CB CG CD"))),
        ("PyMultiPuckerPlan", dict(selection=c.select("resname PRO and name N CA CB CG CD"), bins=5,
                                   mode="histogram")),
        ("PyWaterOrderPlan", dict(oxygen_indices=ow, hydrogen1_indices=h1, hydrogen2_indices=h2, charges=charges,
                                  bin=2.0)),
        ("PyHydrationOrderPlan", dict(selection=ow200, bin=5.0)),
        ("PySolventOrientationPlan", dict(solute_selection=protein, atom1_indices=ow, atom2_indices=h1,
                                          atom3_indices=h2)),
        ("PySolventPolarizationPlan", dict(solute_selection=protein, atom1_indices=ow, atom2_indices=h1,
                                           atom3_indices=h2, charges=charges)),
        ("PyNematicOrderPlan", dict(tail_indices=ow[:50], head_indices=h1[:50])),
        ("PyWaterCountPlan", dict(water_selection=ow200, center_selection=protein, **voxels)),
        ("PyCountInVoxelPlan", dict(selection=ow200, center_selection=protein, **voxels)),
        ("PyVolmapPlan", dict(selection=ow200, center_selection=protein, **voxels)),
        ("PyDensityPlan", dict(selection=ow200, center_selection=protein, **voxels)),
        ("PyFreeVolumePlan", dict(selection=protein, center_selection=protein, **voxels)),
        ("PyBondiFfvPlan", dict(selection=protein)),
        ("PyDensityMapPlan", dict(selection=ow200, bin=10.0)),
        ("PyDensityMapPlan", dict(selection=ow200, n1=4, n2=3)),
        ("PyLinearDensityPlan", dict(selection=ow200, bin=5.0)),
        ("PyGistDirectPlan", gist),
        ("PyGistDirectPlan", dict(gist, record_frame_energies=True, record_pme_frame_totals=True)),
        # The options that change a result's form, each on its own and together.
        ("PyPuckerPlan", dict(selection=c.system.select_indices(c.indices("resname PRO and name N CA CB CG CD")[:5]),
                              return_phase=True)),
        *(("PySurfPlan", dict(selection=ca, algorithm="sasa", **details)) for details in SURFACE_DETAILS),
        *(("PyMolSurfPlan", dict(selection=ca, **details)) for details in SURFACE_DETAILS),
    ]


SURFACE_DETAILS = [dict(atom_area=True), dict(volume=True), dict(residue_area=True),
                   dict(atom_area=True, volume=True, residue_area=True)]


def bilayer_rows(m):
    heads, tails = m.select("name PO4 ROH"), m.select("name C2A C2B C3A C3B C4A C4B R1 R2 R3 R4 R5")
    n_lipids = len({r for r in zip(m.system.atom_table()["chain"], m.system.atom_table()["resid"])})
    leaflets = np.ones((n_lipids, m.frames), np.int8)
    leaflets[n_lipids // 2:] = -1
    leaflets[0, 1:] = -1  # one lipid changes leaflet after the first frame
    return [
        ("PyHydrophobicDefectPlan", dict(lipid_selection=tails, reference_selection=heads, voxel_size=5.0)),
        ("PyLipidLeafletPlan", dict(selection=m.select("name GL1 GL2 ROH"))),
        ("PyLipidCurvedLeafletPlan", dict(selection=heads)),
        ("PyLipidZPositionPlan", dict(membrane_selection=m.select("all"), height_selection=heads)),
        ("PyLipidZThicknessPlan", dict(selection=m.select("resname DPPC and name C1A C4A"))),
        ("PyLipidZAnglePlan", dict(atom_a=m.select("resname DPPC and name PO4"), atom_b=m.select("resname DPPC and name C4A"))),
        ("PyLipidAreaPlan", dict(selection=heads, leaflets=leaflets)),
        ("PyLipidFlipFlopPlan", dict(leaflets=leaflets)),
        ("PyLipidNeighbourPlan", dict(selection=heads)), ("PyLipidNeighbourMatrixPlan", dict(selection=heads)),
        ("PyLipidLargestClusterPlan", dict(selection=heads)),
        ("PyLipidMembraneThicknessPlan", dict(selection=heads, leaflets=leaflets)),
        ("PyLipidRegistrationPlan", dict(upper_selection=heads, lower_selection=heads, leaflets=leaflets, bins=4)),
        ("PyLipidMsdPlan", dict(selection=heads)),
        ("PyLipidSccPlan", dict(selection=m.select("resname DPPC and name C1A C2A C3A C4A"))),
    ]


def run_and_check(case, name, arguments):
    target = getattr(quor_py, name)
    bound = inspect.signature(target).bind(**arguments)
    bound.apply_defaults()
    result = target(**arguments).run(case.open(), case.system)
    check(returns_form(name), result, environment(case.system, case.frames, bound.arguments), name)


def test_statistics_transport_protein_solvent_classes_return_what_their_reference_lines_say(cobrotoxin):
    for name, arguments in cobrotoxin_rows(cobrotoxin):
        run_and_check(cobrotoxin, name, arguments)


def test_membrane_classes_return_what_their_reference_lines_say(bilayer):
    for name, arguments in bilayer_rows(bilayer):
        run_and_check(bilayer, name, arguments)


def array_rows(c):
    """(function, arguments) on arrays cut from cobrotoxin's three frames: twenty CA atoms."""
    frames = c.open().read_frames([0, 1, 2])
    xyz = np.asarray(frames["coords"])[:, c.indices("name CA")[:20]].astype(np.float64)
    box = np.asarray(frames["box"], dtype=np.float64)[:, :3]
    series = np.ascontiguousarray(xyz[:, :, 0], dtype=np.float32)
    x, y, z = xyz[0].T
    edges_x, edges_y = np.linspace(x.min(), x.max(), 5), np.linspace(y.min(), y.max(), 4)
    grid = np.where(series > np.median(series), series, np.nan).astype(np.float32)
    adjacency = (np.linalg.norm(xyz[:, :, None] - xyz[:, None], axis=-1) < 6.0).astype(np.int64)
    energies = np.abs(xyz[:, :4, 0]).copy()
    return [
        ("lowestcurve_array", dict(xy=np.stack([x, y]), points=2, step=5.0)),
        ("apply_orthorhombic_pbc_vectors", dict(vectors=xyz[:, 0] - xyz[:, 5], box_lengths=box)),
        ("fluct_aggregate_array", dict(values=series[0], indices=np.arange(20), resids=np.repeat(np.arange(5), 4),
                                       mode="byres")),
        ("fluct_aggregate_array", dict(values=series[0], indices=np.arange(20))),
        ("fluct_aggregate_array", dict(values=series[0], indices=np.arange(20), mode="bymask")),
        ("pair_distances_array", dict(coords=xyz[0])),
        ("pair_distances_array", dict(coords=xyz[0], pbc="orthorhombic", box_lengths=box[0])),
        ("closest_gather_array", dict(coords=xyz.astype(np.float32), keep_idx=np.array([[0, 3], [1, 2], [4, 5]]))),
        ("array_autocorrelation", dict(series=series, normalize=False)),
        ("array_cross_correlation", dict(series_a=series, series_b=series[::-1].copy(), normalize=True)),
        ("array_time_correlation", dict(vectors=xyz.astype(np.float32), order=2, normalize=True)),
        ("transition_stats_array", dict(codes=(np.abs(xyz[:, :4, 0]).astype(np.int64) % 4), lag=1)),
        ("velocity_differences_array", dict(coords=xyz, dt_steps=np.ones(3), fallback_dt=1.0)),
        ("binned_statistic_2d_array", dict(x=x, y=y, values=z, x_edges=edges_x, y_edges=edges_y, statistic="mean")),
        ("nearest_fill_grid_array", dict(grid=grid, tile=False)),
        ("lipid_neighbour_composition_array", dict(matrix=adjacency, labels=np.tile(np.arange(20) % 2, (3, 1)).T.copy(),
                                                   label_values=np.array([0, 1], np.int64))),
        ("lipid_scd_chunk_array", dict(coords=xyz, idx_a=np.arange(10), idx_b=np.arange(1, 11),
                                       axis=np.array([0.0, 0.0, 1.0]))),
        ("haar_details_array", dict(series=np.ascontiguousarray(np.tile(series[:, 0], 3)))),
        ("mode_corr_array", dict(vecs=np.ones((2, 60)), average_coords=xyz[0], pairs=np.array([[0, 1], [2, 3], [4, 5]]))),
        ("mode_trajout_array", dict(average_coords=xyz[0], mode_vec=np.ones(60), pcmin=-1.0, pcmax=1.0, nframes=4,
                                    factor=1.0)),
        ("crank_delta", dict(data0=xyz[0], data1=xyz[1], mode="distance")),
        ("rotdif_fit", dict(time=np.arange(5.0), data=np.exp(-np.outer(np.arange(5.0), [1.0, 3.0])))),
        ("gist_apply_pme_scaling", dict(energy_sw_direct=energies, energy_ww_direct=2 * energies,
                                        direct_sw_total=float(energies.sum()), direct_ww_total=float(2 * energies.sum()),
                                        direct_sw_frame=energies.sum(axis=1), direct_ww_frame=2 * energies.sum(axis=1),
                                        pme_sw_frame=energies.sum(axis=1), pme_ww_frame=energies.sum(axis=1),
                                        frame_offsets=np.zeros(1, np.uint64), frame_cells=np.zeros(0, np.uint32),
                                        frame_sw=np.zeros(0), frame_ww=np.zeros(0))),
    ]


def test_array_functions_return_what_their_reference_lines_say(cobrotoxin):
    for name, arguments in array_rows(cobrotoxin):
        function = getattr(quor_py, name)
        bound = inspect.signature(function).bind(**arguments)
        bound.apply_defaults()
        env = environment(cobrotoxin.system, cobrotoxin.frames, bound.arguments)
        check(returns_form(name), function(**arguments), env, name)


def test_every_plan_class_and_array_function_has_a_returns_line_and_a_run_here(cobrotoxin, bilayer):
    plans = {n for n in quor_py.__all__ if n.startswith("Py") and n.endswith("Plan")}
    arrays = {n for n, family in guide_entries.FAMILY.items() if family == guide_entries.ARRAYS}
    with_returns = {n for n in quor_py.__all__ if n in guide_entries.E or hasattr(getattr(quor_py, n), "_declaration")}
    with_returns = {n for n in with_returns if returns_form(n) is not None}
    assert not (plans | arrays) - with_returns, "no Returns line"
    per_frame, whole_run, plain = test_py_geometry.every_class(cobrotoxin.system)
    run_here = {*per_frame, *whole_run, *plain, *protein_surface_gist_and_potential(cobrotoxin.system),
                *(n for n, _ in cobrotoxin_rows(cobrotoxin)), *(n for n, _ in bilayer_rows(bilayer)),
                *(n for n, _ in array_rows(cobrotoxin))}
    assert not with_returns - run_here, "a Returns line no test checks"


def every_row(case, monkeypatch):
    """(class, arguments) of every class run on cobrotoxin above: the geometry classes, the surface,
    GIST and potential classes and the rows of the other families."""
    recorder = Recorder()
    monkeypatch.setattr(test_py_geometry, "quor_py", recorder)
    per_frame, whole_run, plain = test_py_geometry.every_class(case.system)
    monkeypatch.undo()
    rows = [(name, recorder.arguments[id(plan)]) for name, plan in {**per_frame, **whole_run, **plain}.items()]
    return rows + list(protein_surface_gist_and_potential(case.system).items()) + cobrotoxin_rows(case)


def test_a_second_run_on_the_same_reader_returns_the_zero_frame_form_of_its_reference_line(cobrotoxin, bilayer,
                                                                                         monkeypatch):
    # The reset() rule: a run on a reader that an earlier run left at its end reads no frames and
    # returns empty results of the form its Returns line gives for frames = 0, without an error and
    # with a warning that names reset().
    failures = []
    for case, rows in ((cobrotoxin, every_row(cobrotoxin, monkeypatch)), (bilayer, bilayer_rows(bilayer))):
        for name, arguments in rows:
            if returns_form(name) is None:
                continue
            target = getattr(quor_py, name)
            bound = inspect.signature(target).bind(**arguments)
            bound.apply_defaults()
            plan, traj = target(**arguments), case.open()
            plan.run(traj, case.system)
            try:
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    result = plan.run(traj, case.system)
                check(returns_form(name), result, environment(case.system, 0, bound.arguments), name)
                if not any(issubclass(w.category, RuntimeWarning) and "traj.reset()" in str(w.message) for w in caught):
                    failures.append(f"{name}({', '.join(sorted(arguments))}): no warning naming reset()")
            except Exception as e:  # noqa: BLE001 - every failing class is listed at once
                failures.append(f"{name}({', '.join(sorted(arguments))}): {type(e).__name__}: {e}")
    assert not failures, "\n".join(failures)
