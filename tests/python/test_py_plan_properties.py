"""Properties every plan class holds, each taken over the classes the module exports (a class
added later joins each test by itself): a selection that matches nothing is refused by name, and
Ctrl-C ends every run within a fifth of a second of the process's own CPU time."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np
import pytest

import quor_py
from planclasses import NO_ATOMS, plan_arguments, plan_classes, selection_parameters, typed_parameters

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
    stated = {n for n, _ in accepted}
    check_guide_column("Empty selection", {
        n: "names no atoms" if n in NO_ATOMS and not selection_parameters(n) and n not in INDEX_ATOMS else
        "refused; `select_indices([])` is its stated no-atom form" if n in stated else "refused, naming it"
        for n in plan_classes()})


CTRL_C_GROUPS = 6  # child processes the classes are shared among, each running its share in turn
CTRL_C_COSTLIEST_GROUPS = 2  # the same on each class's costliest options
CTRL_C_CPU = 0.2  # seconds of the process's user CPU time from the signal to KeyboardInterrupt, at most
CPU_TIMER_TICK = 0.01  # how late a timer on the CPU clock may fire: the scheduler's tick, and a margin
CTRL_C_PASSES = [("cheap", g) for g in range(CTRL_C_GROUPS)] + [
    ("costliest", g) for g in range(CTRL_C_COSTLIEST_GROUPS)]


@pytest.mark.parametrize("options,group", CTRL_C_PASSES, ids=[f"{o}-{g}" for o, g in CTRL_C_PASSES])
def test_ctrl_c_ends_every_plan_class_within_a_fifth_of_a_second_of_cpu_time(options, group):
    """SIGINT during a run of every class ends the call with KeyboardInterrupt within 0.2 s of
    the process's own CPU time: on 600 atoms with the arguments that build it (sized to about a
    second of CPU time, the signal after 0.2 s of it), and on its costliest options
    (cpu_interrupt.costliest_arguments, read from its signature: `pbc` on in a triclinic cell, a
    longer reach, more points on a sphere) on 6,000 atoms, where a frame of a search over every
    pair takes up to seconds and the call must stop inside it. The signal comes from a timer on
    the process's user CPU time and the delay is read on the same clock, so a loaded machine changes
    neither (the kernel's seconds for the process, faulting pages in and reclaiming memory others
    hold, grow with the load and are left out). A class whose whole call ends before the signal holds the bound on this input as it
    stands."""
    groups = CTRL_C_GROUPS if options == "cheap" else CTRL_C_COSTLIEST_GROUPS
    names = plan_classes()[group::groups]
    here = Path(__file__).resolve().parent
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join([str(here), *sys.path]))
    flag = ["--costliest"] if options == "costliest" else []
    out = subprocess.run([sys.executable, str(here / "cpu_interrupt.py"), str(CTRL_C_CPU), *flag, *names], env=env,
                         capture_output=True, text=True, timeout=900)
    assert out.returncode == 0, out.stderr
    rows = {r.pop("class"): r for r in map(json.loads, out.stdout.splitlines())}
    assert sorted(rows) == sorted(names)
    assert {n: r["error"] for n, r in rows.items() if "error" in r} == {}
    late = {n: r for n, r in rows.items() if r.get("interrupted", 0.0) > CTRL_C_CPU}
    # A call that ran past the signal and returned normally lost the interrupt. A CPU-time timer
    # fires at the scheduler's tick after its time (a few milliseconds): a call that ends within
    # that tick ends before the signal comes.
    lost = {n: r for n, r in rows.items() if r.get("finished", 0.0) > r.get("signal", CTRL_C_CPU) + CPU_TIMER_TICK}
    assert late == {} and lost == {}
    print({n: round(r.get("interrupted", -1.0), 4) for n, r in rows.items()})


# ---- molecules cut by the cell ----------------------------------------------------------------------

# A heptapeptide (AWGKFYA, amber99sb-ildn) in 1,087 TIP3P waters in a rhombic dodecahedron (36.8 Å
# vectors), 0.24 ps of GROMACS 2022 dynamics: `gmx trjconv -pbc atom -trans 1.6 1.2 0.9 -ur tric`
# wrapped its four frames atom by atom with the peptide across the cell's faces (the XTC), and
# `gmx trjconv -pbc mol -dump 0` wrote the first frame whole (the GRO).
DODECAHEDRON = Path(__file__).resolve().parents[2] / "tests" / "data" / "dodecahedron"
WHOLE_WORDS = "the molecules must be whole"

# Classes whose result is the frames' own positions, moved (or a function of where the frames put
# each atom, as the frames hold them): a cut frame gives its cut molecules back, as it should.
POSITIONS_OUT = {
    "PyStripPlan", "PyStripTrajectoryPlan", "PyTranslatePlan", "PyTransformPlan", "PyTransformTrajectoryPlan",
    "PyRotatePlan", "PyScalePlan", "PyMeanStructurePlan", "PyAverageFramePlan", "PyMakeStructurePlan",
    "PyCenterTrajectoryPlan", "PyCenterTrajectoryOutputPlan", "PyReplicateCellPlan", "PyXtalSymmPlan",
    "PyRotateDihedralPlan", "PyRotateDihedralTrajectoryPlan", "PySetDihedralPlan", "PySetDihedralTrajectoryPlan",
    "PySuperposePlan", "PySuperposeTrajectoryPlan", "PyAlignPlan", "PyRandomizeIonsPlan",
    "PyRandomizeIonsTrajectoryPlan", "PySetVelocityPlan", "PyGetVelocityPlan", "PyRunningAverageTrajectoryPlan",
    "PyCheckStructurePlan",
}


@pytest.fixture(scope="module")
def dodecahedron(tmp_path_factory):
    """The system, and the frames as GROMACS wrapped them and made whole by the guide's recipe
    (written to a TRR with their cells), each opened afresh by a call."""
    system = quor_py.PySystem.from_file(str(DODECAHEDRON / "peptide_water.gro"))
    cut = str(DODECAHEDRON / "peptide_water_atoms_wrapped.xtc")
    frames = quor_py.open_trajectory_auto(cut, system).read_chunk(10)
    fixed = quor_py.PyFixImageBondsTrajectoryPlan(system.select("all")).run(quor_py.open_trajectory_auto(cut, system),
                                                                           system)
    whole = str(tmp_path_factory.mktemp("whole") / "whole.trr")
    writer = quor_py.PyTrajectoryWriter.open(whole, "trr", system.n_atoms())
    for coords, cell, t in zip(fixed["coords"], frames["box_matrix"], frames["time_ps"]):
        writer.write_frame(np.ascontiguousarray(coords, np.float32), box_matrix=np.ascontiguousarray(cell, np.float32),
                           time_ps=float(t))
    del writer
    return system, lambda: quor_py.open_trajectory_auto(cut, system), lambda: quor_py.open_trajectory_auto(whole, system)


def numbers(result):
    """Every number of a result, flattened in order."""
    if isinstance(result, dict):
        return np.concatenate([numbers(result[k]) for k in sorted(result)] or [np.zeros(0)])
    if isinstance(result, (list, tuple)):
        parts = [numbers(x) for x in result if not isinstance(x, str)]
        return np.concatenate(parts) if parts else np.zeros(0)
    try:
        return np.asarray(result, dtype=np.float64).ravel()
    except (TypeError, ValueError):
        return np.zeros(0)


def same_numbers(a, b):
    a, b = numbers(a), numbers(b)
    if a.shape != b.shape:
        return False
    close = np.isclose(a, b, rtol=1e-3, atol=2e-3) | (np.isnan(a) & np.isnan(b))
    return bool(close.all())


# ---- the guide's table: what these tests found, class by class --------------------------------------

GUIDE = Path(__file__).resolve().parents[2] / "docs" / "guide.md"
TABLE = "## Every plan class: empty selections, cut molecules, triclinic cells and Ctrl-C"
COLUMNS = ("Empty selection", "Molecules cut by the cell", "Triclinic cell with `pbc`", "Ctrl-C", "Cell turned by a fit")


def guide_table():
    """The guide's table: {class: {column: words}}."""
    section = GUIDE.read_text().split(TABLE, 1)[1].split("\n## ", 1)[0]
    lines = [line for line in section.splitlines() if line.startswith("|")]
    head = [c.strip() for c in lines[0].strip("|").split("|")]
    assert head == ["Class", *COLUMNS], head
    rows = {}
    for line in lines[2:]:
        cells = [c.strip() for c in line.strip("|").split("|")]
        rows[cells[0].strip("`")] = dict(zip(COLUMNS, cells[1:]))
    return rows


def check_guide_column(column, found):
    """The guide's column says for every class what the test found: `found` is {class: words}."""
    if os.environ.get("QUOR_GUIDE_TABLE_FOUND"):  # a folder: what the run found, column by column
        Path(os.environ["QUOR_GUIDE_TABLE_FOUND"], f"{COLUMNS.index(column)}.json").write_text(json.dumps(found))
    rows = guide_table()
    assert sorted(rows) == sorted(plan_classes())
    said = {n: rows[n][column] for n in rows}
    assert {n: {"guide": said[n], "found": w} for n, w in found.items() if said[n] != w} == {}


# Classes whose rule needs positions inside the cell (slabs, grids, voxels and shells about fixed
# places): wrapped atom by atom the frames are already so, whole molecules stick out of the cell.
# They bin positions as read: the two inputs differ, and no warning about whole molecules is the
# right word for them.
CELL_POSITIONS = {"PyHydrationOrderPlan", "PyDensityMapPlan", "PyLinearDensityPlan", "PyPotentialPlan", "PyImagePlan",
                  "PyImageTrajectoryPlan", "PyFixImageBondsPlan", "PyFixImageBondsTrajectoryPlan"}

# Classes that difference positions from frame to frame without an image: an atom that crosses a
# face jumps by a cell vector, whether the frames wrap atoms or molecules, so they need frames
# unwrapped in time; their entries say that no periodic image is applied.
CONTINUOUS_POSITIONS = {"PyVelocityAutoCorrPlan": "no periodic image is applied"}

# Classes that histogram displacements of XTC positions (quantized to 0.01 Å, so many fall on bin
# edges): the whole frames' single-precision rows, moved by cell vectors, round a few across an
# edge, as moving every atom of the cut frames by one cell vector does.
EDGE_COUNTS = {"PyVanHovePlan"}


def dodecahedron_arguments(name, system):
    """Arguments for the classes the shared table cannot run on the solvated peptide."""
    n_res = len(set(system.atom_table()["resid"]))
    grid = {"box_unit": (1.0, 1.0, 1.0), "region_size": (10.0, 10.0, 10.0), "center_selection": system.select("protein")}
    rows = {
        "PyProjectionPlan": {"eigenvectors": [0.1] * 3 * 117, "n_features": 3 * 117},
        "PyHelixOrientationPlan": {"ca_selection": system.select("name CA")},
        "PyIonPairCorrelationPlan": {"group_types": [r % 2 for r in range(7)]},
        "PySaltBridgePlan": {"charges": [1.0 if i < 20 else -1.0 if i < 40 else 0.0 for i in range(system.n_atoms())]},
        "PyWaterCountPlan": grid, "PyCountInVoxelPlan": grid, "PyDensityPlan": grid, "PyVolmapPlan": grid,
        "PyFreeVolumePlan": grid,
    }
    # One leaflet a residue of the peptide, which stands for the lipids.
    leaflets = {"leaflets": np.array([[1 - 2 * (r % 2)] for r in range(7)], np.int8)}
    rows.update({n: leaflets for n in ("PyLipidAreaPlan", "PyLipidMembraneThicknessPlan", "PyLipidRegistrationPlan")})
    return rows.get(name, {}) if n_res else {}


def openmm_charges(gro):
    """The charges amber99sb-ildn and TIP3P give the solvated peptide, as OpenMM assigns them from
    the structure (MDAnalysis writes it as a PDB for OpenMM's reader)."""
    import MDAnalysis as mda
    import openmm.app as app
    import openmm.unit as unit

    pdb = Path(tempfile.mkdtemp()) / "peptide_water.pdb"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mda.Universe(str(gro)).atoms.write(str(pdb))
    topology = app.PDBFile(str(pdb)).topology
    omm = app.ForceField("amber99sbildn.xml", "tip3p.xml").createSystem(topology)
    nonbonded = next(f for f in omm.getForces() if isinstance(f, __import__("openmm").NonbondedForce))
    return [nonbonded.getParticleParameters(i)[0].value_in_unit(unit.elementary_charge)
            for i in range(omm.getNumParticles())]


@pytest.fixture(scope="module")
def cut_inputs(dodecahedron):
    """What the first frame cuts, and inputs that show it: a water that the cell cuts (its oxygen
    and hydrogens), a bond of the peptide that it cuts, the peptide and its waters as two
    selections, and the force field's own charges."""
    system, cut, whole = dodecahedron
    as_read = np.asarray(cut().read_chunk(1)["coords"][0], np.float64)
    made_whole = np.asarray(whole().read_chunk(1)["coords"][0], np.float64)
    table = system.atom_table()
    names, resid = np.array(table["name"]), np.array(table["resid"])
    moved = as_read - made_whole  # a lattice vector for each atom
    protein = np.asarray(system.select("protein").indices)
    cut_waters = [r for r in np.unique(resid[names == "OW"])
                  if len({tuple(np.round(v, 1)) for v in moved[resid == r]}) > 1]
    o = int(np.flatnonzero((resid == cut_waters[0]) & (names == "OW"))[0])
    # Bonded neighbours of the whole peptide (under 1.9 Å) that the frame puts in different images.
    d = np.linalg.norm(made_whole[protein][:, None] - made_whole[protein][None], axis=2)
    jumps = np.linalg.norm(moved[protein][:, None] - moved[protein][None], axis=2)
    i, j = (int(protein[k]) for k in np.argwhere((d < 1.9) & (jumps > 1.0) & (d > 0.0))[0])
    return {"water": (o, o + 1, o + 2), "bond": (i, j), "protein": system.select("protein"),
            "waters": system.select("resname SOL"), "charges": openmm_charges(DODECAHEDRON / "peptide_water.gro")}


def cut_arguments(name, system, c):
    """The arguments of class `name` on the cut frames: its selections the peptide and its waters
    in turn, its atom lists the cut water and the cut peptide bond, and the force field's charges."""
    o, h1, h2 = c["water"]
    i, j = c["bond"]
    params = typed_parameters(name)
    lists = {"pairs": [(i, j), (o, h1)], "oxygen_indices": [o], "hydrogen1_indices": [h1], "hydrogen2_indices": [h2],
             "atom1_indices": [o], "atom2_indices": [h1], "atom3_indices": [h2], "tail_indices": [o, i],
             "head_indices": [h1, j], "commands": [([o], [h1], False, "none", False), ([i], [j], False, "none", False)],
             "charges": c["charges"]}
    rows = {
        "PyPairListDistancePlan": {"pairs": np.array([(i, j), (o, h1)], dtype=np.int64)},
        "PyMultiDistancePlan": {"sel_a": [[i], [o]], "sel_b": [[j], [h1]]},
        "PyMultiAnglePlan": {"sel_a": [[h1]], "sel_b": [[o]], "sel_c": [[h2]]},
        "PyGistDirectPlan": {"water_offsets": [0, 3], "water_atoms": [o, h1, h2], "solute_indices": [i, j],
                             "sigmas": [0.0] * system.n_atoms(), "epsilons": [0.0] * system.n_atoms()},
    }
    given = {k: v for k, v in lists.items() if k in params}
    required = [p for p in selection_parameters(name) if p in plan_arguments(name, c["protein"], 3, system.n_atoms(),
                                                                               dodecahedron_arguments(name, system))]
    # A membrane class reads its lipids from one system: the peptide stands for them in every one.
    pair = (c["protein"], c["protein"] if getattr(quor_py, name)._declaration["area"] == "membrane" else c["waters"])
    for k, p in enumerate(required):
        sel = pair[k % 2]
        given[p] = ([(c["protein"], c["waters"], c["protein"], c["waters"])]
                    if selection_parameters(name)[p].startswith("collections.abc.Sequence[tuple[") else sel)
    given.update({k: v for k, v in dodecahedron_arguments(name, system).items() if k != "charges"})
    given.update(rows.get(name, {}))
    return plan_arguments(name, c["protein"], 3, system.n_atoms(), given)


def cut_outcome(name, kwargs, system, cut, whole):
    """What class `name` does on the cut frames against the same frames made whole: "positions" (its
    result is the frames' positions), "warns", "same", "differs", or the refusal's text."""
    if name in POSITIONS_OUT:
        return "positions"
    params = typed_parameters(name)
    # The same lag rows from both readers (an XTC tells no frame count ahead, a TRR does).
    kwargs = {**kwargs, **({"lag_mode": "ring"} if "lag_mode" in params else {}),
              **({"max_lag": 3} if "max_lag" in params else {})}
    results, warned = [], False
    for frames in (cut, whole):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                results.append(getattr(quor_py, name)(**kwargs).run(frames(), system))
            except RuntimeError as e:
                return str(e)
        warned |= frames is cut and any(WHOLE_WORDS in str(w.message) and name in str(w.message) for w in caught)
    return "warns" if warned else "same" if same_numbers(*results) else "differs"


# What the guide's table says of each outcome on cut frames, and of a refusal by what it refuses.
CUT_WORDS = {"positions": "gives the frames' positions back", "warns": "warns: molecules must be whole",
             "same": "same numbers"}
CUT_NOTES = {  # words a row adds, each held by the test named
    "PyBondiFfvPlan": " (wraps into the cell)",  # test_bondi_free_volume_wraps_positions_into_the_cell
    # test_dipoles_of_cut_molecules_of_every_shape_are_those_of_the_whole_ones and
    # test_currents_and_dielectrics_of_cut_molecules_of_every_shape_are_those_of_the_whole_ones:
    **{n: " (groups of two atoms and more made whole; a charged group at its first atom's image as read, so "
          "against frames with each molecule's centre put in the cell its dipole moves by its charge times a cell "
          "vector)" for n in ("PyDipoleMomentPlan", "PyDipoleAlignmentPlan", "PyCurrentPlan", "PyDielectricPlan")},
    # test_salt_bridges_between_cut_residues_are_measured_between_their_whole_charge_centres
    "PySaltBridgePlan": " (charge centres of the groups by residue made whole)",
}


CUT_OUTCOMES = ("positions", "warns", "same", "differs")
# Settings whose numbers follow where the frames put each atom, by what the setting means, and
# what a row says of them: a dipole of single atoms is each atom's charge at its position, a run
# told not to make groups whole takes them as read, positions read as velocities jump with the
# atoms across the faces, and a distribution binned from XTC positions rounds a few across edges.
SETTING_WORDS = {
    **{(n, "group_by='atom'"): "each atom's charge times its position as read" for n in (
        "PyDipoleMomentPlan", "PyDipoleAlignmentPlan", "PyCurrentPlan", "PyDielectricPlan")},
    **{(n, "make_whole=False"): "groups as read" for n in ("PyCurrentPlan", "PyDielectricPlan")},
    ("PyEquipartitionPlan", "frames_are_velocities=True"): "positions as read, taken for velocities",
    ("PyPotentialPlan", "center_selection=<the peptide>"): "the selection's centre from its positions as read",
    ("PyPairDistDynamicPlan", "output_distribution=True"): "same numbers (to the rounding of XTC positions on bin "
                                                            "edges)",
}


def cut_words(name, outcome):
    if outcome == "differs":
        if name in CELL_POSITIONS:
            return "bins positions as read"
        if name in CONTINUOUS_POSITIONS:
            return "needs frames unwrapped in time (entry)"
        if name in EDGE_COUNTS:
            return "same numbers (to the rounding of XTC positions on bin edges)"
    if outcome in CUT_WORDS:
        return CUT_WORDS[outcome] + CUT_NOTES.get(name, "")
    if "triclinic" in outcome:
        return "refuses the triclinic cell"
    if "velocities" in outcome:
        return "refused: the frames carry no velocities"
    if "does not support PBC" in outcome:
        return "refuses `pbc` with its reference, which has no cell"
    return f"refused: {outcome}"


def test_every_plan_class_reads_molecules_cut_by_the_cell_as_whole_ones_or_warns(dodecahedron, cut_inputs):
    """The solvated peptide as GROMACS wrapped it atom by atom and the same frames made whole: every
    class gives the same numbers on both, or (taking positions as read) warns on the cut frames
    that the molecules must be whole, and says so on its reference entry; a class with a `pbc`
    option holds this both without and with it. Each class gets what the cut can show in: its
    selections the peptide and its waters in turn (never one selection against itself), its atom
    lists a water and a peptide bond that the first frame cuts, and the force field's charges.
    The guide's table says what this test found, class by class."""
    system, cut, whole = dodecahedron
    reference = (Path(__file__).resolve().parents[2] / "docs" / "reference.md").read_text()
    outcomes, words = {}, {}
    for name in plan_classes():
        kwargs = {} if name in POSITIONS_OUT else cut_arguments(name, system, cut_inputs)
        outcomes[name] = {"default": cut_outcome(name, kwargs, system, cut, whole)}
        words[name] = cut_words(name, outcomes[name]["default"])
        if "pbc" in typed_parameters(name) and name not in POSITIONS_OUT:
            outcomes[name]["pbc"] = cut_outcome(name, {**kwargs, "pbc": periodic_value(name)}, system, cut, whole)
            periodic = cut_words(name, outcomes[name]["pbc"])
            words[name] += " (with `pbc` too)" if periodic == words[name] else f"; with `pbc`: {periodic}"
    # Every other value of each enumerated option and each boolean flipped, one at a time: what a
    # setting does that its class's defaults do not is said in the row.
    from planclasses import option_settings
    by_setting = {}
    for name in plan_classes():
        if name in POSITIONS_OUT:
            continue
        kwargs = cut_arguments(name, system, cut_inputs)
        # Each selection a class takes only where asked (a centre, a solute): the cut peptide.
        optional = [{p: cut_inputs["protein"]} for p, a in selection_parameters(name).items()
                    if a == "quor_py.PySelection | None" and p not in kwargs]
        for setting in option_settings(name, kwargs)[1:] + optional:
            (key, value), = setting.items()
            if key == "pbc":
                continue
            outcome = cut_outcome(name, {**kwargs, **setting}, system, cut, whole)
            if outcome not in CUT_OUTCOMES and run_or_refusal(name, {**kwargs, **setting}, whole(), system)[1]:
                continue  # the setting's own refusal (its options' rule), on whole frames too
            label = f"{key}={value!r}" if not isinstance(value, quor_py.PySelection) else f"{key}=<the peptide>"
            by_setting[name, label] = outcome
            said = SETTING_WORDS.get((name, label), cut_words(name, outcome)) if outcome == "differs" else \
                cut_words(name, outcome)
            if said != cut_words(name, outcomes[name]["default"]):
                words[name] += f"; with `{label}`: {said}"
    assert {k: o for k, o in by_setting.items() if o == "differs" and k not in SETTING_WORDS and k[0] not in
            CELL_POSITIONS | set(CONTINUOUS_POSITIONS) | EDGE_COUNTS} == {}
    assert {k: o for k, o in by_setting.items() if o not in CUT_OUTCOMES and not any(
        w in o for w in ("triclinic", "velocities", "does not support PBC"))} == {}
    refused = {(n, k): o for n, r in outcomes.items() for k, o in r.items() if o not in ("positions", "warns", "same",
                                                                                          "differs")}
    # What refuses this system refuses its cell (the triclinic test takes it on), or needs what the
    # frames lack (velocities).
    assert {k: e for k, e in refused.items()
            if not any(w in e for w in ("triclinic", "velocities", "does not support PBC"))} == {}
    differing = {(n, k) for n, r in outcomes.items() for k, o in r.items() if o == "differs"}
    assert {(n, k) for n, k in differing
            if n not in CELL_POSITIONS and n not in CONTINUOUS_POSITIONS and n not in EDGE_COUNTS} == set()
    warned = {n for n, r in outcomes.items() if "warns" in r.values()}
    entry = lambda n: reference.split(f"### {n}", 1)[1].split("\n### ", 1)[0] if f"### {n}" in reference else ""
    assert {n for n in warned if "must be made whole" not in entry(n)} == set()
    # The classes that warn are those whose declaration says their result needs whole molecules; a
    # class that needs them only without periodic images warns without `pbc` and not with it.
    declared = {n for n in plan_classes() if getattr(quor_py, n)._declaration["whole"] != "not_needed"}
    assert warned <= declared
    ran = {n for n, r in outcomes.items() if r["default"] in ("warns", "same", "differs")}
    assert (declared & ran) - warned == set()
    without_images = {n for n in declared if getattr(quor_py, n)._declaration["whole"] == "own_atoms_without_images"}
    assert {n: outcomes[n] for n in without_images if outcomes[n] != {"default": "warns", "pbc": "same"}} == {}
    # A chain's two ends alone show no cut between them: the class reads its first frame whole.
    assert quor_py.PyEndToEndPlan._declaration["whole"] == "every_atom" and "PyEndToEndPlan" in warned
    assert {n for n, w in CONTINUOUS_POSITIONS.items() if w not in entry(n)} == set()
    check_guide_column("Molecules cut by the cell", words)


# What GROMACS 2022 gives on the four frames (run input from the same grompp): `gmx gyrate` (the
# peptide, mass-weighted, nm), `gmx sasa -ndots 240 -surface Protein` (nm²) and `gmx distance
# -select 'com of resnr 1 plus com of resnr 7'` (nm). gmx makes the molecules whole from the run input.
GMX_GYRATE_NM = [0.73032, 0.729541, 0.730337, 0.728429]
GMX_SASA_NM2 = [12.673, 12.792, 12.782, 12.736]
GMX_DISTANCE_NM = [2.087, 2.081, 2.073, 2.058]


@pytest.mark.parametrize("make, gmx, rel", [
    (lambda s: quor_py.PyRgPlan(s.select("protein"), mass_weighted=True), GMX_GYRATE_NM, 1e-4),
    (lambda s: quor_py.PySurfPlan(s.select("protein"), algorithm="sasa", n_sphere_points=240), GMX_SASA_NM2, 1e-2),
    (lambda s: quor_py.PyDistancePlan(s.select("resid 1"), s.select("resid 7")), GMX_DISTANCE_NM, 3e-3),
], ids=["gyrate", "sasa", "distance"])
def test_cut_frames_warn_and_the_recipe_gives_the_gromacs_numbers(dodecahedron, make, gmx, rel):
    system, cut, whole = dodecahedron
    with pytest.warns(RuntimeWarning, match=WHOLE_WORDS):
        as_read = np.ravel(make(system).run(cut(), system))[:4]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fixed = np.ravel(make(system).run(whole(), system))[:4]
    scale = 100.0 if gmx is GMX_SASA_NM2 else 10.0
    np.testing.assert_allclose(fixed, np.array(gmx) * scale, rtol=rel)
    assert not np.allclose(as_read, fixed, rtol=0.05)  # the cut frames' numbers are far off


@pytest.mark.parametrize("indices", [[0, 1], [2, 0]], ids=["prefix", "picked"])
def test_cut_frames_warn_on_the_frames_picked_by_index(dodecahedron, indices):
    # Frames picked by index are read as the others are, and the first of them is looked at.
    system, cut, whole = dodecahedron
    plan = lambda: quor_py.PyRgPlan(system.select("protein"), mass_weighted=True)
    with pytest.warns(RuntimeWarning, match=WHOLE_WORDS):
        plan().run(cut(), system, frame_indices=indices)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = plan().run(whole(), system, frame_indices=indices)
    np.testing.assert_allclose(got, np.array(GMX_GYRATE_NM)[indices] * 10.0, rtol=1e-4)


def test_bondi_free_volume_wraps_positions_into_the_cell():
    # The distance rule holds for two points of one cell; positions a cell or two outside the box
    # (as unwrapped or whole frames hold them) give the free volume of the wrapped frame.
    rng = np.random.default_rng(4)
    system = quor_py.PySystem.from_arrays({"name": ["OW"] * 300, "element": ["O"] * 300, "mass": [16.0] * 300,
                                           "resname": ["SOL"] * 300, "resid": list(range(1, 301))})
    box = np.array([20.0, 22.0, 24.0], np.float32)
    inside = rng.uniform(0.0, 1.0, (1, 300, 3)).astype(np.float32) * box
    shifts = rng.integers(-2, 3, (1, 300, 3)).astype(np.float32) * box
    runs = [quor_py.PyBondiFfvPlan(system.select("all"), seed=3).run(
        quor_py.PyTrajectory.from_numpy(c, box=box), system) for c in (inside, inside + shifts)]
    np.testing.assert_allclose(numbers(runs[1]), numbers(runs[0]), rtol=1e-5)


# ---- triclinic cells ----------------------------------------------------------------------------------

# The same peptide in a truncated octahedron (`gmx editconf -bt octahedron -d 0.5`, 1,012 waters),
# 0.12 ps, wrapped atom by atom as above (`-trans 1.4 1.1 0.7`).
OCTAHEDRON = Path(__file__).resolve().parents[2] / "tests" / "data" / "octahedron"
# `gmx mindist` between Protein and SOL (Å, from nm) on each cell's four frames, and `gmx distance`
# between the centres of mass of residues 1 and 7 on the octahedron (Å); the dodecahedron's are above.
GMX_MINDIST = {"dodecahedron": [1.691626, 1.637465, 1.616201, 1.456879],
               "octahedron": [1.772034, 1.674187, 1.744735, 1.593675]}
GMX_DISTANCE_OCTAHEDRON_NM = [2.096, 2.104, 2.107, 2.107]
CELLS = {"dodecahedron": DODECAHEDRON, "octahedron": OCTAHEDRON}


def cell_case(cell):
    folder = CELLS[cell]
    system = quor_py.PySystem.from_file(str(folder / "peptide_water.gro"))
    return system, lambda: quor_py.open_trajectory_auto(str(folder / "peptide_water_atoms_wrapped.xtc"), system)


def periodic_value(name):
    annotation = typed_parameters(name)["pbc"]
    return True if annotation == "bool" else "orthorhombic"


def compact(system, traj):
    """The guide's way on a triclinic cell: molecules whole and each at its image nearest the
    peptide (PyAutoImageTrajectoryPlan), read on without a box."""
    out = quor_py.PyAutoImageTrajectoryPlan(system.select("protein")).run(traj, system)
    return lambda: quor_py.PyTrajectory.from_numpy(np.ascontiguousarray(out["coords"], np.float32),
                                                  time_ps=out["time_ps"])


@pytest.mark.parametrize("cell", sorted(CELLS))
def test_every_plan_class_with_periodic_images_takes_them_on_a_triclinic_cell_or_gives_the_way(cell):
    """Every class with a `pbc` option, run periodic on the cell as GROMACS wrapped it: either its
    numbers do not depend on how the frames image the atoms (it takes the cell's own images), or it
    refuses, and the refusal says that the cell is triclinic and gives the way (a module class or a
    gmx command, then pbc="none")."""
    system, cut = cell_case(cell)
    protein = system.select("protein")
    images, ways = set(), {}
    for name in plan_classes():
        if "pbc" not in typed_parameters(name):
            continue
        given = {**dodecahedron_arguments(name, system), "pbc": periodic_value(name)}
        kwargs = plan_arguments(name, protein, 3, system.n_atoms(), given)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                getattr(quor_py, name)(**kwargs).run(cut(), system)
            images.add(name)
        except RuntimeError as e:
            ways[name] = str(e)
    bare = {n: e for n, e in ways.items()
            if not ("triclinic" in e and "pbc=\"none\"" in e and ("PyAutoImage" in e or "gmx trjconv" in e))}
    # Refusals that are not about the cell: a reference without images has none to take.
    assert {n: e for n, e in bare.items() if "does not support PBC" not in e} == {}
    assert len(images) + len(ways) > 10, (images, ways)


@pytest.mark.parametrize("cell", sorted(CELLS))
def test_the_triclinic_way_gives_the_gromacs_numbers(cell):
    # The refusal's way, followed as written: gmx mindist (Protein-SOL) and gmx distance (centres of
    # mass of the end residues) with GROMACS's own images of the triclinic cell.
    system, cut = cell_case(cell)
    protein, water = system.select("protein"), system.select("resname SOL")
    # The smallest distance takes the cell's own images on the frames as GROMACS wrapped them.
    np.testing.assert_allclose(quor_py.PyMindistPlan(protein, water, pbc="orthorhombic").run(cut(), system),
                               GMX_MINDIST[cell], atol=2e-3)
    frames = compact(system, cut())
    np.testing.assert_allclose(quor_py.PyMindistPlan(protein, water).run(frames(), system), GMX_MINDIST[cell],
                               atol=2e-3)
    # gmx distance takes the shortest image of the centre-to-centre vector; the peptide's ends lie
    # 21 Å apart, beyond the octahedron's inner half-width (15 Å), and in its first frame gmx's image
    # is another cell's (20.96 Å): the way holds within that width, as the message says.
    gmx, rows = (GMX_DISTANCE_OCTAHEDRON_NM, slice(1, 4)) if cell == "octahedron" else (GMX_DISTANCE_NM, slice(0, 4))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = quor_py.PyDistancePlan(system.select("resid 1"), system.select("resid 7")).run(frames(), system)
    np.testing.assert_allclose(got[rows], np.array(gmx)[rows] * 10.0, rtol=3e-3)


# `gmx density -dens mass -sl 26 -d Z` of the whole system on the dodecahedron's four frames (kg/m³).
GMX_DENSITY_Z = [1069.04, 901.947, 1047.8, 871.814, 1035.9, 824.606, 1114.78, 716.55, 845.489, 800.713, 1175.25,
                 1037.56, 743.022, 1100.87, 711.925, 1076.39, 836.716, 889.96, 1205.64, 799.399, 976.704, 1299.76,
                 856.804, 1167.52, 889.303, 996.547]
AMU_PER_A3_IN_KG_PER_M3 = 1660.53907


def test_linear_density_takes_each_frames_triclinic_cell_as_gmx_density_does():
    # Slabs along z of the cell's height c_z over its a-b face, positions wrapped along c; neither
    # the atoms' extent nor a refusal.
    system, cut = cell_case("dodecahedron")
    height = cut().read_chunk(1)["box_matrix"][0][2][2]
    out = quor_py.PyLinearDensityPlan(system.select("all"), axis="z", bin=float(height) / 26, weight="mass",
                                      norm="density").run(cut(), system)
    np.testing.assert_allclose(out[:, 1] * AMU_PER_A3_IN_KG_PER_M3, GMX_DENSITY_Z, rtol=2e-4)


def cell_frames(path, system, coords, cells, times):
    """Frames with their cells, written to a TRR (the readers' own box path) and opened afresh."""
    writer = quor_py.PyTrajectoryWriter.open(str(path), "trr", system.n_atoms())
    for c, cell, t in zip(coords, cells, times):
        writer.write_frame(np.ascontiguousarray(c, np.float32), box_matrix=np.ascontiguousarray(cell, np.float32),
                           time_ps=float(t))
    del writer
    return lambda: quor_py.open_trajectory_auto(str(path), system)


def test_distance_with_pbc_takes_the_octahedrons_shortest_image_as_gmx_distance_does(tmp_path):
    # The peptide made whole in the truncated octahedron: its end residues' centres lie 21 Å apart,
    # beyond the cell's inner half-width, and in the first frame gmx distance takes another cell's
    # image (20.96 Å). With pbc the plan takes the same one; without, the first frame reads otherwise.
    system, cut = cell_case("octahedron")
    raw = cut().read_chunk(10)
    whole = quor_py.PyFixImageBondsTrajectoryPlan(system.select("all")).run(cut(), system)["coords"]
    frames = cell_frames(tmp_path / "whole.trr", system, whole, raw["box_matrix"], raw["time_ps"])
    a, b = system.select("resid 1"), system.select("resid 7")
    got = quor_py.PyDistancePlan(a, b, pbc="orthorhombic").run(frames(), system)
    np.testing.assert_allclose(got, np.array(GMX_DISTANCE_OCTAHEDRON_NM) * 10.0, rtol=3e-4)
    plain = quor_py.PyDistancePlan(a, b).run(frames(), system)
    assert abs(plain[0] - got[0]) > 0.1


# Classes whose result is the frames' positions, or counts them as the frames place them (a
# lattice shift of an atom moves it): the invariance below is not theirs to keep.
MOVES_ATOMS = POSITIONS_OUT | {"PyReplicateCellPlan", "PyXtalSymmPlan", "PyClosestCoordsPlan"}


@pytest.mark.parametrize("cell", sorted(CELLS))
def test_every_plan_class_with_periodic_images_reads_the_same_when_molecules_move_by_cell_vectors(cell, tmp_path):
    """The cell's own images make a periodic measurement blind to which image of a molecule a frame
    holds. Each water and the peptide moved as a whole by its own sum of cell vectors (a ± a + b
    ± c of a dodecahedron or an octahedron, which no per-axis wrap undoes): every class with a `pbc`
    option, run periodic, reads the same numbers as on the frames GROMACS wrote; none refuses the
    cell (a reference without images may refuse periodic runs altogether). Its sites are single atoms of
    distinct molecules (the peptide's first CA, then water oxygens), so that no centre straddles two
    molecules."""
    system, cut = cell_case(cell)
    raw = cut().read_chunk(10)
    table = system.atom_table()
    resid = np.array(table["resid"])
    rng = np.random.default_rng(7)
    shift_of = {r: rng.integers(-1, 2, 3) for r in np.unique(resid)}
    shifted = np.array(raw["coords"], np.float64)
    for f, cellm in enumerate(raw["box_matrix"]):
        vectors = np.array([shift_of[r] for r in resid], np.float64) @ np.asarray(cellm, np.float64)
        shifted[f] += vectors
    frames = cell_frames(tmp_path / "shifted.trr", system, shifted, raw["box_matrix"], raw["time_ps"])
    first_ca = int(system.select("protein and name CA").indices[0])
    oxygens = [int(i) for i in system.select("name OW").indices[:40:10]]
    sites = [system.select_indices([first_ca])] + [system.select_indices([o]) for o in oxygens]
    taken, differing = set(), {}
    for name in plan_classes():
        params = typed_parameters(name)
        if "pbc" not in params or name in MOVES_ATOMS:
            continue
        given = {**dodecahedron_arguments(name, system), "pbc": periodic_value(name)}
        if "metric" in params:
            given["metric"] = "dme"  # the metric that images (a fitted RMSD reads positions)
        sels = selection_parameters(name)
        for k, (p, annotation) in enumerate(sels.items()):
            if annotation.startswith("collections.abc.Sequence[tuple["):
                given[p] = [tuple(sites[:4])]
                continue
            # A lone atom list of several molecules stands where a class measures each atom.
            lone = len(sels) == 1 and "Center" not in name
            given[p] = system.select_indices([first_ca, *oxygens]) if lone else sites[k % len(sites)]
        kwargs = plan_arguments(name, sites[0], first_ca, system.n_atoms(), given)
        results = []
        for traj in (cut, frames):
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    results.append(getattr(quor_py, name)(**kwargs).run(traj(), system))
            except RuntimeError as e:
                # Only a reference without images may refuse: every class takes the cell's images.
                assert "does not support PBC" in str(e), (name, str(e))
                break
        if len(results) < 2:
            continue
        taken.add(name)
        if not same_numbers(*results):
            differing[name] = (numbers(results[0])[:6], numbers(results[1])[:6])
    assert differing == {}
    assert {"PyDistancePlan", "PyAnglePlan", "PyDihedralPlan", "PyNativeContactsPlan", "PyMindistPlan",
            "PyRdfPlan", "PyPairwiseRmsdPlan"} <= taken, taken


def test_potential_slices_the_dodecahedron_as_gmx_density_does():
    # The cell's own slabs along z (c_z over the a-b face), positions wrapped along c, rather than
    # the atoms' extent: with the masses standing for charges, the charge profile is the mass
    # density gmx density gives on the same frames.
    system, cut = cell_case("dodecahedron")
    height = float(cut().read_chunk(1)["box_matrix"][0][2][2])
    masses = [float(m) for m in system.atom_table()["mass"]]
    out = quor_py.PyPotentialPlan(system.select("all"), masses, n_slices=26).run(cut(), system)
    assert out["used_box"] and np.allclose(out["bounds"], [0.0, height])
    np.testing.assert_allclose(np.asarray(out["charge_density"]) * AMU_PER_A3_IN_KG_PER_M3, GMX_DENSITY_Z, rtol=2e-4)


def test_gist_grid_counts_each_water_at_its_image_about_the_solute(tmp_path):
    # The grid stands about the peptide (made whole by PyAutoImageTrajectoryPlan) among the waters
    # as GROMACS wrapped them atom by atom; each water is counted at its image nearest the grid, so
    # whole waters moved by cell vectors count alike. Voxels may differ by one where a water sits
    # on a voxel face and single-precision rows round it across.
    system, cut = cell_case("dodecahedron")
    raw = cut().read_chunk(10)
    compact = np.array(quor_py.PyAutoImageTrajectoryPlan(system.select("protein")).run(cut(), system)["coords"],
                       np.float64)
    resid = np.array(system.atom_table()["resid"])
    water = np.isin(np.arange(system.n_atoms()), np.asarray(system.select("resname SOL").indices))
    rng = np.random.default_rng(3)
    water_shift = {r: rng.integers(-1, 2, 3) for r in np.unique(resid[water])}
    peptide_whole = np.where(water[None, :, None], np.asarray(raw["coords"], np.float64), compact)
    moved = peptide_whole.copy()
    for f, cellm in enumerate(raw["box_matrix"]):
        steps = np.array([water_shift[r] if w else np.zeros(3) for r, w in zip(resid, water)], np.float64)
        moved[f] += steps @ np.asarray(cellm, np.float64)
    ow = [int(i) for i in system.select("name OW").indices]
    plan = lambda: quor_py.PyGistGridPlan(ow, [o + 1 for o in ow], [o + 2 for o in ow], [True] * len(ow),
                                          system.select("protein"), 1.0)
    counts = [np.asarray(plan().run(cell_frames(tmp_path / f"{k}.trr", system, c, raw["box_matrix"],
                                                raw["time_ps"])(), system)[0], np.int64)
              for k, c in enumerate((peptide_whole, moved))]
    assert counts[0].sum() > 600  # about 200 waters a frame
    for other in counts[1:]:
        assert other.sum() == counts[0].sum()
        assert np.abs(other - counts[0]).max() <= 1 and (other != counts[0]).mean() < 0.01


# `gmx freevolume -ninsert 1000 -seed 1` on the dodecahedron's four frames (the GRO for radii): the
# cell's volume (nm³) and the mean free volume (%, its Monte-Carlo spread 0.40).
GMX_FREEVOLUME_CELL_NM3 = 35.287
GMX_FREEVOLUME_PERCENT = 44.82


def test_bondi_free_volume_samples_the_dodecahedron_as_gmx_freevolume_does(tmp_path):
    # Points drawn through the cell's own vectors, atoms at their images nearest each point: the
    # cell's volume and gmx's free volume, and the same draw when whole molecules move by cell vectors.
    system, cut = cell_case("dodecahedron")
    raw = cut().read_chunk(10)
    plan = lambda: quor_py.PyBondiFfvPlan(system.select("all"), seed=5, ninsert_per_nm3=120)
    out = plan().run(cut(), system)
    np.testing.assert_allclose(out["total_volume_nm3"], GMX_FREEVOLUME_CELL_NM3, rtol=1e-4)
    # 4,200 points a frame: a spread of 0.8 % a frame, 0.4 % over the four (gmx's own 0.4 %).
    assert abs(np.mean(out["raw_free_volume_percent"]) - GMX_FREEVOLUME_PERCENT) < 1.5
    resid = np.array(system.atom_table()["resid"])
    rng = np.random.default_rng(9)
    steps = {r: rng.integers(-1, 2, 3) for r in np.unique(resid)}
    moved = np.array(raw["coords"][:2], np.float64)
    for f, cellm in enumerate(raw["box_matrix"][:2]):
        moved[f] += np.array([steps[r] for r in resid], np.float64) @ np.asarray(cellm, np.float64)
    again = plan().run(cell_frames(tmp_path / "moved.trr", system, moved, raw["box_matrix"], raw["time_ps"])(), system)
    np.testing.assert_allclose(again["raw_free_volume_percent"], out["raw_free_volume_percent"][:2], atol=0.05)


# Words a row of the guide's table adds on the triclinic cell, each held by the test named.
TRICLINIC_NOTES = {
    "PyRdfPlan": " within half its smallest height (a larger `r_max` refused, saying so)",  # test_refusals_say_the_way
    "PyPairDistPlan": " within half its smallest height (a larger `r_max` refused, saying so)",  # the same
    "PyIonPairCorrelationPlan": "; reads the same when molecules move by cell vectors",  # test_ion_plans_read_the_same_...
    "PyConductivityPlan": "; reads the same when molecules move by cell vectors",  # the same
    "PyGistGridPlan": "; counts each water at its image nearest the grid",  # test_gist_grid_counts_each_water_...
    "PyPotentialPlan": "; slices the cell along z as `gmx density` does",  # test_potential_slices_the_dodecahedron_...
    "PyLinearDensityPlan": "; slices the cell along z as `gmx density` does",  # test_linear_density_takes_each_...
    "PyBondiFfvPlan": "; samples the cell at the atoms' nearest images",  # test_bondi_free_volume_samples_...
    "PyDensityMapPlan": "; counts every atom in the cell's brick",  # test_py_membrane: ..._counts_every_atom_in_its_brick
}


def triclinic_words(name, refusal):
    periodic = "pbc" in typed_parameters(name)
    if refusal is None:
        # The classes with `pbc` that keep atoms where they are read the same when molecules move by
        # cell vectors (test_every_plan_class_with_periodic_images_reads_the_same_...).
        words = ("takes the cell's images" if name in MOVES_ATOMS else "takes the cell's shortest images") \
            if periodic else "no `pbc` option; runs"
    elif "this frame's cell is triclinic" in refusal:
        words = ("refuses the cell, saying it is triclinic, and the way" if "pbc=\"none\"" in refusal else
                 "refuses the cell, saying it is triclinic")
        words = words if periodic else f"no `pbc` option; {words}"
    elif "does not support PBC" in refusal:
        words = "refuses `pbc` with its reference, which has no cell"
    else:
        words = f"refused: {refusal}"
    return words + TRICLINIC_NOTES.get(name, "")


def test_every_plan_class_that_refuses_a_triclinic_cell_says_so_and_the_way():
    """Every class run on the dodecahedron as GROMACS wrote it (periodic where it has the option,
    positions read as velocities where a class needs velocities): a refusal that is about the cell
    names it as triclinic and goes on to the way, never a bare "requires orthorhombic". The guide's
    table says what this test found, class by class."""
    system, cut = cell_case("dodecahedron")
    protein = system.select("protein")
    bare, words = {}, {}
    for name in plan_classes():
        given = dodecahedron_arguments(name, system)
        if "pbc" in typed_parameters(name):
            given = {**given, "pbc": periodic_value(name)}
        if "frames_are_velocities" in typed_parameters(name):
            given = {**given, "frames_are_velocities": True}
        if name in NO_ATOMS and name != "PyVolumePlan":
            words[name] = "no `pbc` option; names no atoms"  # a rotation, a scale, a leaflet table
            continue
        kwargs = plan_arguments(name, protein, 3, system.n_atoms(), given)
        refusal = None
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                getattr(quor_py, name)(**kwargs).run(cut(), system)
        except RuntimeError as e:
            refusal = str(e)
            if ("orthorhombic" in refusal or "triclinic" in refusal) and "this frame's cell is triclinic" not in refusal:
                bare[name] = refusal
        words[name] = triclinic_words(name, refusal)
    assert bare == {}
    check_guide_column("Triclinic cell with `pbc`", words)


@pytest.mark.parametrize("name", ["PyIonPairCorrelationPlan", "PyConductivityPlan"])
def test_ion_plans_read_the_same_when_molecules_move_by_cell_vectors(tmp_path, name):
    # Pairs of water centres (every other water standing for a cation) and the current of residue
    # centres in the dodecahedron: the pair search takes the cell's shortest image and the unwrapping
    # its own vectors, so whole residues moved by cell vectors in every frame read alike.
    system, cut = cell_case("dodecahedron")
    raw = cut().read_chunk(10)
    resid = np.array(system.atom_table()["resid"])
    rng = np.random.default_rng(12)
    steps = {r: rng.integers(-1, 2, 3) for r in np.unique(resid)}
    moved = np.array(raw["coords"], np.float64)
    for f, cellm in enumerate(raw["box_matrix"]):
        moved[f] += np.array([steps[r] for r in resid], np.float64) @ np.asarray(cellm, np.float64)
    charges = [1.0 if r % 2 else -1.0 for r in resid]
    waters = len(set(resid[np.asarray(system.select("resname SOL").indices)]))
    kwargs = {"PyIonPairCorrelationPlan": dict(selection=system.select("resname SOL"), rclust_cat=3.5, rclust_ani=3.5,
                                               group_types=[w % 2 for w in range(waters)]),
              "PyConductivityPlan": dict(selection=system.select("resid 1-20"), charges=charges, temperature=300.0)}[name]
    kwargs.update(lag_mode="ring", max_lag=3)
    runs = []
    for frames in (cut, cell_frames(tmp_path / "moved.trr", system, moved, raw["box_matrix"], raw["time_ps"])):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            runs.append(getattr(quor_py, name)(**kwargs).run(frames(), system))
    assert same_numbers(*runs)
    assert (np.abs(numbers(runs[0])) > 1e-3).any()



def test_every_plan_class_gives_the_same_numbers_from_a_file_without_a_frame_count(tmp_path):
    """An XTC file holds no frame count: its reader guesses one from the first frame's size, for the
    room of outputs that grow with the trajectory and for nothing else. Every class gives from the
    file the numbers it gives from the same frames with their count (read back into memory). The
    classes whose automatic lag mode follows a known count take a fixed one."""
    from cpu_interrupt import workload
    from planclasses import workload_arguments

    _, system, coords = workload()
    path = tmp_path / "five.xtc"
    writer = quor_py.PyTrajectoryWriter.open(str(path), "xtc", system.n_atoms())
    for f in range(5):
        writer.write_frame(np.ascontiguousarray(coords[f], np.float32), box_lengths=np.full(3, 26.0, np.float32),
                           time_ps=float(f))
    writer.close()
    raw = quor_py.open_trajectory_auto(str(path), system).read_chunk(10)
    sel = system.select("all")
    differing = {}
    for name in plan_classes():
        given = workload_arguments(name, system)
        if "lag_mode" in typed_parameters(name):
            given = {**given, "lag_mode": "ring", "max_lag": 3}
        kwargs = plan_arguments(name, sel, 3, system.n_atoms(), given)
        results = []
        for traj in (quor_py.open_trajectory_auto(str(path), system),
                     quor_py.PyTrajectory.from_numpy(raw["coords"], box=raw["box"],
                                                     time_ps=raw["time_ps"])):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                results.append(numbers(getattr(quor_py, name)(**kwargs).run(traj, system, chunk_frames=2)))
        a, b = results
        if a.shape != b.shape or not np.array_equal(a, b, equal_nan=True):
            differing[name] = (a.shape, b.shape)
    assert differing == {}


def test_every_plan_class_gives_the_same_numbers_in_chunks_of_one_frame():
    """A run on the CPU takes chunks of a few frames, one frame for a large system: every class gives
    the same numbers whether the frames come one per chunk or all in one (on the Ctrl-C test's
    600 atoms in a 26 Å box, five frames)."""
    from cpu_interrupt import workload
    from planclasses import workload_arguments

    _, system, coords = workload()
    sel, box = system.select("all"), np.full(3, 26.0, np.float32)
    differing = {}
    for name in plan_classes():
        kwargs = plan_arguments(name, sel, 3, system.n_atoms(), workload_arguments(name, system))
        results = []
        for frames in (1, 5):
            traj = quor_py.PyTrajectory.from_numpy(coords[:5], box=box, time_ps=np.arange(5, dtype=np.float32))
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                results.append(numbers(getattr(quor_py, name)(**kwargs).run(traj, system, chunk_frames=frames)))
        a, b = results
        if a.shape != b.shape or not np.allclose(a, b, rtol=1e-6, atol=1e-6, equal_nan=True):
            differing[name] = (a.shape, b.shape, float(np.nanmax(np.abs(a - b))) if a.shape == b.shape else None)
    assert differing == {}


def test_the_guide_table_says_of_ctrl_c_what_its_test_holds():
    # The Ctrl-C test shares every class among its groups and fails on any that ends late.
    groups = [plan_classes()[g::CTRL_C_GROUPS] for g in range(CTRL_C_GROUPS)]
    assert sorted(n for g in groups for n in g) == sorted(plan_classes())
    check_guide_column("Ctrl-C", {n: f"within {CTRL_C_CPU:g} s of CPU time" for n in plan_classes()})


# ---- cells turned by a fit ------------------------------------------------------------------------

FIT_WORDS = "rotates each frame and not its cell"


@pytest.fixture(scope="module")
def turned_cells(tmp_path_factory):
    """The Ctrl-C test's 600 atoms over three frames, written to TRRs with their cubic cell as given
    and with the same cell turned 30° about z (the cell a fit that turns the frames would give
    them), the positions unchanged in both."""
    from cpu_interrupt import EDGE, workload
    _, system, coords = workload(frames=3)
    cell = np.diag([EDGE] * 3)
    turn = np.radians(30.0)
    rotation = np.array([[np.cos(turn), -np.sin(turn), 0.0], [np.sin(turn), np.cos(turn), 0.0], [0.0, 0.0, 1.0]])
    folder = tmp_path_factory.mktemp("turned")
    frames = {}
    for key, matrix in (("given", cell), ("turned", cell @ rotation.T)):
        frames[key] = cell_frames(folder / f"{key}.trr", system, coords, [matrix.astype(np.float32)] * 3, range(3))
    return system, frames


def turned_arguments(name, system):
    """Arguments that let the cell show: the selections two halves of the system in turn, each
    residue's charges +0.5 and -0.5 by atom, then what the class needs to run at all."""
    from planclasses import workload_arguments
    halves = system.select("resid 1-75"), system.select("resid 76-150")
    base = plan_arguments(name, system.select("all"), 3, system.n_atoms(), workload_arguments(name, system))
    given = {}
    required = [p for p in selection_parameters(name) if p in base]
    for k, p in enumerate(required):
        annotation = selection_parameters(name)[p]
        given[p] = [(*halves, *halves)] if annotation.startswith("collections.abc.Sequence[tuple[") else halves[k % 2]
    if "charges" in base:
        given["charges"] = [0.5 - (i % 2) for i in range(system.n_atoms())]
    given.update(workload_arguments(name, system))
    return plan_arguments(name, system.select("all"), 3, system.n_atoms(), given)


def run_or_refusal(name, kwargs, traj, system):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return getattr(quor_py, name)(**kwargs).run(traj, system), None
    except RuntimeError as e:
        return None, str(e)


def reads_the_cell(name, kwargs, system, frames):
    """Whether class `name` at `kwargs` gives other numbers, or refuses, once the frames' cell is
    turned; None where it refuses both (the setting cannot run here)."""
    (a, ea), (b, eb) = (run_or_refusal(name, kwargs, frames[k](), system) for k in ("given", "turned"))
    if ea is not None and eb is not None:
        return None
    return (ea is None) != (eb is None) or not same_numbers(a, b)


def test_every_plan_class_that_reads_the_cell_is_refused_after_a_fit_that_turns_the_frames(turned_cells):
    """Which classes read the cell is found by running each, at every value of each enumerated
    option and with each boolean flipped, on frames whose cell is given and then turned: a class
    whose numbers move (or that refuses the turned cell) reads it. A rotating PySuperposeTransform
    turns the frames and not their cell, so each such class is refused on a chain that holds one,
    naming the transform; a class whose numbers do not move runs there as on any chain. The guide's
    table says what this test found, class by class."""
    from planclasses import option_settings
    system, frames = turned_cells
    fit = [quor_py.PySuperposeTransform(system.select("name CA"), reference="frame0")]
    unrefused, overrefused, words = {}, {}, {}
    from planclasses import workload_arguments
    for name in plan_classes():
        # The selections two halves of the system, and the whole system (which the bonds of a
        # residue's neighbours, cut by a face, reach).
        bases = [turned_arguments(name, system),
                 plan_arguments(name, system.select("all"), 3, system.n_atoms(), workload_arguments(name, system))]
        reading, refused_settings, ran = [], [], 0
        for setting in option_settings(name, bases[0]):
            found = [(r, kwargs) for kwargs in ({**b, **setting} for b in bases)
                     if (r := reads_the_cell(name, kwargs, system, frames)) is not None]
            if not found:
                continue
            reads, kwargs = max(found, key=lambda f: f[0])
            ran += 1
            traj = frames["given"]()
            traj.add_transforms(fit, system)
            _, refusal = run_or_refusal(name, kwargs, traj, system)
            refused = refusal is not None and FIT_WORDS in refusal and "PySuperposeTransform" in refusal
            if reads:
                reading.append(refusal or "")
                if not refused:
                    unrefused.setdefault(name, []).append((setting, refusal))
            elif refused and "(at any options)" in refusal:
                # A class refused whatever its options must read the cell at one of them at least;
                # a periodic option refused on these frames may image no pair that crosses a face.
                refused_settings.append(setting)
        options = sorted({m for r in reading for m in re.findall(r"^(?:mismatch: )?\w+ with (\w+)=", r)})
        if reading and options and not any("(at any options)" in r for r in reading):
            words[name] = f"reads the cell with `{options[0]}`; refused after the fit with it, naming the fit"
        elif reading:
            words[name] = "reads the cell; refused after the fit, naming the fit"
        elif ran:
            words[name] = "reads no cell; runs after the fit"
        else:
            words[name] = "not run here"
        if refused_settings and not reading:
            overrefused[name] = refused_settings
    assert unrefused == {}
    assert overrefused == {}
    assert {"PyHbondPlan", "PyLipidNeighbourPlan", "PyLipidAreaPlan", "PyRdfPlan"} <= {
        n for n, w in words.items() if w.startswith("reads the cell")}
    check_guide_column("Cell turned by a fit", words)


# ---- molecules of two, three and many atoms, neutral and charged, cut by the cell ---------------------

# (atoms, charges) of each molecule: a CO, a water, a charged three-atom group, a neutral chain of
# eight and a charged one; each in a row of molecules across the cell's x face.
SHAPES = [("CO", [0.45, -0.45]), ("SOL", [-0.82, 0.41, 0.41]), ("ACE", [-0.6, -0.6, 0.2]),
          ("CHN", [0.3, -0.3] * 4), ("LYS", [0.3, 0.2] * 3 + [0.0, 0.0])]
SHAPES_EDGE = 20.0


@pytest.fixture(scope="module")
def cut_shapes(tmp_path_factory):
    """Two copies of each shape, chains of 1.1 Å steps, each molecule's first atom inside the
    cell and the rest crossing its x face (wrapped atom by atom), three frames; the same frames
    whole, each molecule at its first atom's image."""
    names, resnames, resid, charges, whole = [], [], [], [], []
    rng = np.random.default_rng(21)
    for copy in range(2):
        for k, (resname, q) in enumerate(SHAPES):
            start = np.array([SHAPES_EDGE - 0.4 - 0.3 * copy, 3.0 + 3.5 * k, 4.0 + 8.0 * copy])
            for a in range(len(q)):
                whole.append(start + [1.1 * a, 0.3 * (a % 2), 0.2 * a])
                names.append(f"A{a + 1}")
                resnames.append(resname)
                resid.append(len(SHAPES) * copy + k + 1)
            charges += q
    whole = np.array(whole)
    frames = np.array([whole + rng.normal(0.0, 0.05, whole.shape) for _ in range(3)], np.float32)
    system = quor_py.PySystem.from_arrays({"name": names, "resname": resnames, "resid": resid,
                                           "element": ["C"] * len(names), "mass": [12.0] * len(names)})
    folder = tmp_path_factory.mktemp("shapes")
    cell = [np.diag([SHAPES_EDGE] * 3).astype(np.float32)] * 3
    cut = cell_frames(folder / "cut.trr", system, np.mod(frames, SHAPES_EDGE), cell, range(3))
    made_whole = cell_frames(folder / "whole.trr", system, frames, cell, range(3))
    assert (frames > SHAPES_EDGE).any(axis=(0, 2)).sum() > 0.5 * len(names)  # most atoms across the face
    return system, charges, cut, made_whole, frames


def group_dipoles(frames, charges, resid):
    q, resid = np.asarray(charges), np.asarray(resid)
    return np.array([[(q[resid == r, None] * f[resid == r]).sum(axis=0) for r in np.unique(resid)] for f in frames])


def test_dipoles_of_cut_molecules_of_every_shape_are_those_of_the_whole_ones(cut_shapes):
    """Every group, from a two-atom CO to a chain of eight, neutral or charged, is made whole
    before its dipole is summed: the dipoles and their alignment on the cut frames equal those of
    the whole frames (the dipole of a charged group is taken about the origin, with the group at
    its first atom's image as read), and a single-atom grouping reads the charges as they lie."""
    system, charges, cut, made_whole, frames = cut_shapes
    resid = system.atom_table()["resid"]
    expect = group_dipoles(frames, charges, resid)
    sel = system.select("all")
    for traj in (cut, made_whole):
        _, got = quor_py.PyDipoleMomentPlan(sel, charges).run(traj(), system)
        np.testing.assert_allclose(np.asarray(got).reshape(expect.shape), expect, atol=1e-4)
        _, align = quor_py.PyDipoleAlignmentPlan(sel, charges).run(traj(), system)
        unit = expect / np.linalg.norm(expect, axis=-1, keepdims=True)
        np.testing.assert_allclose(align[:, :3], unit.mean(axis=1), atol=1e-4)
    # Taken as read, the CO's dipole would be off by its charge times the cell's edge.
    as_read = group_dipoles(np.mod(frames, SHAPES_EDGE), charges, resid)
    assert np.abs(as_read[:, 0] - expect[:, 0]).max() > 5.0
    # Whole molecules with their centres put in the cell (`gmx trjconv -pbc mol`): the neutral
    # groups' dipoles are the same, a charged group's moves by its charge times a cell vector.
    resid = np.asarray(resid)
    centred = np.array(frames, np.float64)
    for r in np.unique(resid):
        centred[:, resid == r] -= SHAPES_EDGE * np.floor(centred[:, resid == r].mean(axis=1, keepdims=True) / SHAPES_EDGE)
    moved = group_dipoles(centred, charges, resid)
    charge = np.array([np.sum(np.asarray(charges)[resid == r]) for r in np.unique(resid)])
    np.testing.assert_allclose(moved[:, charge == 0], expect[:, charge == 0], atol=1e-4)
    assert (np.abs(moved - expect)[:, charge != 0].max(axis=-1) > 0.5 * SHAPES_EDGE * 0.8).all()


@pytest.mark.parametrize("name", ["PyCurrentPlan", "PyDielectricPlan"])
def test_currents_and_dielectrics_of_cut_molecules_of_every_shape_are_those_of_the_whole_ones(cut_shapes, name):
    # The translational series too: each group made whole at its first atom's image as read.
    system, charges, cut, made_whole, _ = cut_shapes
    kwargs = plan_arguments(name, system.select("all"), 3, system.n_atoms(), {"charges": charges})
    kwargs.update({k: v for k, v in {"lag_mode": "ring", "max_lag": 2}.items() if k in typed_parameters(name)})
    runs = [getattr(quor_py, name)(**kwargs).run(t(), system) for t in (cut, made_whole)]
    assert same_numbers(*runs)
    assert (np.abs(numbers(runs[0])) > 1e-3).any()


def test_salt_bridges_between_cut_residues_are_measured_between_their_whole_charge_centres(cut_shapes):
    # The charged groups by residue (the three-atom group and the charged chain, two copies each):
    # their charge centres over the groups made whole, at the shortest image between them.
    system, charges, cut, made_whole, frames = cut_shapes
    runs = [quor_py.PySaltBridgePlan(system.select("resname ACE LYS"), charges, group_by="resid").run(t(), system)
            for t in (cut, made_whole)]
    assert same_numbers(*runs)
    assert numbers(runs[0]).size >= 6 * 3
    # The plan run again, and on the frames in one chunk: the same numbers.
    plan = quor_py.PySaltBridgePlan(system.select("resname ACE LYS"), charges, group_by="resid")
    for chunk in (None, 3):
        assert same_numbers(plan.run(cut(), system, chunk_frames=chunk), runs[1])


def test_a_salt_bridge_from_a_two_atom_group_the_cell_cuts_is_measured_from_its_whole_centre():
    # A cation of two atoms across the x face of a 20 Å cube, an anion of two atoms inside it moving
    # 0.5 Å a frame along y: the centres are 9.6 Å apart along x in every frame.
    x = np.array([[19.6, 5.0, 5.0], [20.8, 5.0, 5.0], [10.0, 5.0, 5.0], [11.2, 5.0, 5.0]])
    frames = np.stack([x + np.array([[0.0, 0.0, 0.0]] * 2 + [[0.0, 0.5 * k, 0.0]] * 2) for k in range(3)])
    system = quor_py.PySystem.from_arrays({"name": ["N1", "N2", "O1", "O2"], "resname": ["CAT", "CAT", "ANI", "ANI"],
                                           "resid": [1, 1, 2, 2], "mass": [14.0, 14.0, 16.0, 16.0]})
    traj = quor_py.PyTrajectory.from_numpy(np.mod(frames, 20.0).astype(np.float32), box=np.full(3, 20.0))
    out = quor_py.PySaltBridgePlan(system.select("all"), [0.5, 0.5, -0.5, -0.5], group_by="resid").run(traj, system)
    np.testing.assert_allclose(np.asarray(out["distance"]).ravel(), np.hypot(9.6, 0.5 * np.arange(3)), atol=1e-4)


def test_salt_bridges_on_the_xtc_mdrun_wrote_equal_mdanalysis_on_whole_residues():
    # MDAnalysisTests' adenylate kinase as mdrun wrote it (its residues as the dodecahedron keeps
    # them, some charged ones cut): every pair of charged residues' charge centres, MDAnalysis's
    # after its unwrap along the run input's bonds, at the shortest image of the cell. As read, 508
    # of the 2,278 pairs are off, by up to 31.5 Å.
    import MDAnalysis as mda
    from MDAnalysis.lib.distances import calc_bonds
    from MDAnalysis.transformations import unwrap
    from trajtool import mdanalysis_data

    tpr, xtc = mdanalysis_data("adk_oplsaa.tpr"), mdanalysis_data("adk_oplsaa.xtc")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(tpr), str(xtc))
    charges = u.atoms.charges.astype(np.float64)
    system = quor_py.PySystem.from_file(str(mdanalysis_data("adk_oplsaa.gro")))
    out = quor_py.PySaltBridgePlan(system.select("protein"), list(charges), group_by="resid").run(
        quor_py.open_trajectory_auto(str(xtc), system), system)
    charged = [r.atoms for r in u.select_atoms("protein").residues if abs(r.atoms.charges.sum()) > 1e-5]
    pairs = np.asarray(out["pair_group_index"])
    assert len(out["group_labels"]) == len(charged) == 68 and len(pairs) == 68 * 67 // 2
    u.trajectory.add_transformations(unwrap(u.select_atoms("protein")))
    expect = []
    for ts in u.trajectory:
        centres = np.array([(g.charges[:, None] * g.positions).sum(axis=0) / g.charges.sum() for g in charged])
        expect.append(calc_bonds(centres[pairs[:, 0]], centres[pairs[:, 1]], box=ts.dimensions))
    np.testing.assert_allclose(out["distance"], expect, atol=1e-4)
