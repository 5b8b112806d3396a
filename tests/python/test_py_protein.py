"""Protein-structure and surface plan classes from Python: secondary structure, Ramachandran and
Kabsch-Sander energies, helix and bundle geometry, salt bridges, receptor-ligand events, residue
distance matrices and surface areas, on MDAnalysisTests proteins against MDTraj, MDAnalysis and
freesasa, through whole runs, frame lists and both devices."""

from __future__ import annotations

import re
import warnings

import numpy as np
import pytest

from test_py_geometry import system_from_universe
from trajtool import mdanalysis_data

quor_py = pytest.importorskip("quor_py")
mda = pytest.importorskip("MDAnalysis")
md = pytest.importorskip("mdtraj")
pytestmark = pytest.mark.filterwarnings("ignore")

LETTERS = ["0", "b", "B", "G", "H", "I", "T", "S"]
SIMPLE = ["C", "E", "E", "H", "H", "H", "C", "C"]
FRACTION_KEYS = ["none_avg", "extended_avg", "bridge_avg", "3-10_avg", "alpha_avg", "pi_avg", "turn_avg", "bend_avg"]
# MDTraj's letters for our codes (its blank is our none class).
MDTRAJ = np.array([" ", "E", "B", "G", "H", "I", "T", "S"])


@pytest.fixture(scope="module")
def adk():
    """Adenylate kinase with amide hydrogens, CHARMM PSF and DCD (98 frames, no box)."""
    u = mda.Universe(str(mdanalysis_data("adk.psf")), str(mdanalysis_data("adk_dims.dcd")))
    return u, system_from_universe(u), str(mdanalysis_data("adk_dims.dcd"))


def traj_of(case):
    return quor_py.open_trajectory_auto(case[2], case[1])


@pytest.fixture(scope="module")
def heavy_adk(tmp_path_factory):
    """The heavy atoms of the open adenylate kinase PDB as MDAnalysis writes them, without a cell."""
    u = mda.Universe(str(mdanalysis_data("adk_open.pdb")))
    path = tmp_path_factory.mktemp("heavy") / "adk_heavy.pdb"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u.select_atoms("protein and not name H*").write(str(path))
    path.write_text("".join(line for line in path.read_text().splitlines(True) if not line.startswith("CRYST1")))
    system = quor_py.PySystem.from_file(str(path))
    return md.load(str(path)), system, str(path)


# ---- secondary structure ------------------------------------------------------------------------------

def test_dssp_against_mdtraj(heavy_adk):
    peer, system, path = heavy_adk
    plan = quor_py.PyDsspPlan(system.select("all"))
    labels, codes, letters, rows, cols, fractions = plan.run(traj_of(heavy_adk), system)
    assert codes.dtype == np.uint8 and codes.shape == (rows, cols) == (1, len(labels)) == (1, 214)
    assert labels[0] == "MET:1"
    assert letters == [LETTERS[c] for c in codes.ravel()]
    full = md.compute_dssp(peer, simplified=False)
    simple = md.compute_dssp(peer, simplified=True)
    np.testing.assert_array_equal(MDTRAJ[codes], full)
    _, codes2, simple_letters, *_, fractions2 = plan.run(traj_of(heavy_adk), system, simplified=True)
    np.testing.assert_array_equal(codes2, codes)
    assert simple_letters == [SIMPLE[c] for c in codes.ravel()]
    np.testing.assert_array_equal(np.array(simple_letters).reshape(1, -1), simple)
    assert list(fractions) == FRACTION_KEYS == list(fractions2)
    for key in FRACTION_KEYS:
        assert fractions[key].dtype == np.float32 and fractions[key].shape == (214,)
        np.testing.assert_array_equal(fractions[key], fractions2[key])
    np.testing.assert_allclose(sum(fractions[k] for k in FRACTION_KEYS), 1.0, atol=1e-6)


def test_backbone_classes_over_frame_lists(adk):
    u, system, _ = adk
    protein = system.select("all")
    _, codes, _, rows, cols, fractions = quor_py.PyDsspPlan(protein).run(traj_of(adk), system, chunk_frames=13)
    assert (rows, cols) == (98, 214)
    frames = [90, 3, 50]
    _, subset, _, rows, _, _ = quor_py.PyDsspPlan(protein).run(traj_of(adk), system, device="cpu",
                                                              frame_indices=frames)
    assert rows == 3
    np.testing.assert_array_equal(subset, codes[frames])  # rows in the order asked for
    # The mean over frames of a code's indicator is its fraction.
    np.testing.assert_allclose(fractions["alpha_avg"], (codes == 4).mean(axis=0), atol=1e-6)

    energies = quor_py.PyKabschSanderPlan(protein).run(traj_of(adk), system, frame_indices=[0, 1])
    assert list(energies) == ["labels", "offsets", "acceptor", "donor", "energy", "rows", "cols"]
    assert energies["rows"] == 2 and energies["cols"] == 214 * 214 and energies["offsets"].shape == (3,)
    assert energies["energy"].dtype == np.float32 and energies["labels"][-1] == "GLY:214"

    from MDAnalysis.analysis.dihedrals import Ramachandran

    rama = quor_py.PyRamaPlan(protein).run(traj_of(adk), system, device="cpu", chunk_frames=10)
    assert list(rama) == ["labels", "phi", "psi"] and rama["phi"].shape == (98, 214)
    assert np.isnan(rama["phi"][:, 0]).all() and np.isnan(rama["psi"][:, -1]).all()
    want = Ramachandran(u.select_atoms("protein")).run().results.angles
    np.testing.assert_allclose(rama["phi"][:, 1:-1], want[:, :, 0], atol=2e-3)
    np.testing.assert_allclose(rama["psi"][:, 1:-1], want[:, :, 1], atol=2e-3)
    # A run after the first reads the backbone atoms alone, the neighbours' C and N among them
    # though their residues are not selected: the same angles to the bit, run after run.
    part = quor_py.PyRamaPlan(system.select("resid 5:10"))
    for _ in range(2):
        got = part.run(traj_of(adk), system, device="cpu", chunk_frames=10)
        np.testing.assert_array_equal(got["phi"], rama["phi"][:, 4:10])
        np.testing.assert_array_equal(got["psi"], rama["psi"][:, 4:10])
    wide = quor_py.PyRamaPlan(protein, range360=True).run(traj_of(adk), system, frame_indices=[5])
    defined = wide["phi"][~np.isnan(wide["phi"])]
    assert (defined >= 0).all()
    np.testing.assert_allclose(wide["psi"][0, 1:-1] % 360, rama["psi"][5, 1:-1] % 360, atol=1e-3)


def test_backbone_runs_without_frames_or_residues(adk):
    _, system, _ = adk
    labels, codes, letters, rows, cols, fractions = quor_py.PyDsspPlan(system.select("all")).run(
        traj_of(adk), system, frame_indices=[])
    assert codes.shape == (0, 214) and letters == [] and rows == 0 and cols == 214
    assert all((fractions[k] == 0).all() and fractions[k].shape == (214,) for k in FRACTION_KEYS)
    rama = quor_py.PyRamaPlan(system.select("all")).run(traj_of(adk), system, frame_indices=[])
    assert rama["phi"].shape == (0, 214)


# Selections with no amino acid (residues with N, CA, C and a carbonyl O) on GROMACS's solvated
# adenylate kinase: water, a bare N-CA-C trace, and the same trace as atom indices (no text to show).
NO_AMINO_ACID = [
    (lambda s: s.select("resname SOL and resid 300:310"), " 'resname SOL and resid 300:310'"),
    (lambda s: s.select("name N CA C"), " 'name N CA C'"),
    (lambda s: s.select_indices(s.select("name N CA C").indices), ""),
]


@pytest.mark.parametrize("cls, tag", [("PyDsspPlan", "dssp"), ("PyKabschSanderPlan", "kabsch_sander")])
@pytest.mark.parametrize("select, named", NO_AMINO_ACID)
def test_backbone_plans_refuse_a_selection_without_an_amino_acid(cls, tag, select, named):
    """Nothing to classify is refused, naming the selection, where a result of frames x 0 (and
    MDTraj's row of "NA" per frame) said nothing; the refusal comes before a frame is read."""
    gro, xtc = str(mdanalysis_data("adk_oplsaa.gro")), str(mdanalysis_data("adk_oplsaa.xtc"))
    system = quor_py.PySystem.from_file(gro)
    traj = quor_py.open_trajectory_auto(xtc, system)
    with pytest.raises(RuntimeError, match=f"^mismatch: {tag} selection{re.escape(named)} holds no amino acid "
                                           r"\(a residue with N, CA, C and a carbonyl O\)$"):
        getattr(quor_py, cls)(select(system)).run(traj, system)
    assert traj.read_chunk(max_frames=100)["coords"].shape[0] == 10  # every frame of the file still unread


def test_dssp_letters_of_the_selection_alone(tmp_path):
    """The letters of part of each residue are those of an atom slice of the same atoms, which MDTraj
    and this plan read alike: atoms outside the selection never stand in for those it leaves out."""
    pdb = str(mdanalysis_data("adk_open.pdb"))
    whole = quor_py.PySystem.from_file(pdb)
    u = mda.Universe(pdb)
    for text in ("backbone", "name N CA C O"):
        part = u.select_atoms(text)
        sliced = tmp_path / "slice.pdb"
        part.write(str(sliced))
        alone = quor_py.PySystem.from_file(str(sliced))
        in_whole = quor_py.PyDsspPlan(whole.select(text)).run(quor_py.open_trajectory_auto(pdb, whole), whole)
        by_itself = quor_py.PyDsspPlan(alone.select("all")).run(quor_py.open_trajectory_auto(str(sliced), alone), alone)
        assert in_whole[0] == by_itself[0], text
        np.testing.assert_array_equal(in_whole[1], by_itself[1], err_msg=text)
        peer = md.load(str(sliced))
        mdtraj = dict(zip((f"{r.name}:{r.resSeq}" for r in peer.topology.residues),
                          md.compute_dssp(peer, simplified=False)[0]))
        ours = dict(zip(in_whole[0], MDTRAJ[in_whole[1][0]]))
        assert all(ours[label] == letter for label, letter in mdtraj.items() if letter != "NA" and label in ours), text
        assert sum(letter != "NA" for letter in mdtraj.values()) <= len(ours), text


@pytest.mark.parametrize("call, error", [
    (lambda p, t, s: p.run(t, s, simplified=None), TypeError),
    (lambda p, t, s: p.run(t, s, simplified=1), TypeError),
    (lambda p, t, s: p.run(t, s, frame_indices="0"), TypeError),
])
def test_dssp_run_argument_errors(adk, call, error):
    with pytest.raises(error):
        call(quor_py.PyDsspPlan(adk[1].select("all")), traj_of(adk), adk[1])


# ---- helix geometry -------------------------------------------------------------------------------------

def test_helix_classes_against_helanal(adk):
    from MDAnalysis.analysis.helix_analysis import HELANAL

    u, system, _ = adk
    select = "name CA and resid 13-24"
    ca = u.select_atoms(select)
    n = len(ca)
    peer = HELANAL(u, select=select).run(stop=10).results
    ca_sel = system.select(select)
    got = quor_py.PyHelixOrientationPlan(ca_sel).run(traj_of(adk), system, frame_indices=list(range(10)))
    assert got["twist"].shape == (10, n) and got["axis"].shape == (10, n, 3)
    assert got["length_scale"] == 1.0 and got["use_sidechain"] is False
    windows = peer.local_twists
    np.testing.assert_allclose(got["twist"][:, 2:n - 2], 0.5 * (windows[:, :-1] + windows[:, 1:]), atol=2e-4)
    np.testing.assert_allclose(got["center"][:, 1:n - 1], peer.local_origins, atol=1e-4)

    helix = quor_py.PyHelixPlan(system.select("resid 13-24"), residue_start=13, residue_end=24).run(
        traj_of(adk), system, device="cpu", frame_indices=list(range(10)))
    assert helix["frames"] == 10 and helix["fragment_mask"].shape == (10, helix["residues"])
    assert abs(np.nanmean(helix["twist"]) - windows.mean()) < 1.5
    assert helix["length_scale"] == 1.0 and helix["fit"] is True
    scaled = quor_py.PyHelixPlan(system.select("resid 13-24"), residue_start=13, residue_end=24,
                                 length_scale=0.1).run(traj_of(adk), system, frame_indices=[0])
    assert scaled["length_scale"] == float(np.float32(0.1))


def test_bundle_axes(adk):
    _, system, _ = adk
    # Two helices of adenylate kinase, each axis from its first four to its last four CA atoms.
    top = system.select("name CA and (resid 13-16 or resid 91-94)")
    bottom = system.select("name CA and (resid 21-24 or resid 96-99)")
    got = quor_py.PyBundlePlan(top, bottom, 2).run(traj_of(adk), system, frame_indices=[0, 4])
    assert got["labels"] == ["axis_1", "axis_2"] and got["top"].shape == (2, 2, 3)
    assert got["kink"] is None and got["kink_angle"] is None and got["has_kink"] is False
    kinked = quor_py.PyBundlePlan(top, bottom, 2, kink_selection=system.select("name CA and (resid 18 or resid 95)"),
                                  length_scale=None).run(traj_of(adk), system, frame_indices=[0, 4])
    assert list(kinked) == list(got) and kinked["kink"].shape == (2, 2, 3)
    np.testing.assert_allclose(kinked["length"], got["length"])


@pytest.mark.parametrize("make, message", [
    (lambda s: quor_py.PyHelixPlan(s.select("resid 13-24"), residue_start=13),
     "parse error: helix residue_start and residue_end must be set together"),
    (lambda s: quor_py.PyBundlePlan(s.select("name CA"), s.select("name CA"), 0),
     "parse error: bundle n_axes must be > 0"),
    (lambda s: quor_py.PyHelixOrientationPlan(s.select("name CA and resid 13-14")),
     "mismatch: helixorient requires at least 4 Calpha atoms"),
])
def test_helix_errors_come_at_run(adk, make, message):
    plan = make(adk[1])
    with pytest.raises(RuntimeError) as err:
        plan.run(traj_of(adk), adk[1])
    assert str(err.value) == message


@pytest.mark.parametrize("make, error", [
    (lambda s: quor_py.PyHelixPlan(s.select("all"), fit=None), TypeError),
    (lambda s: quor_py.PyHelixPlan(s.select("all"), residue_start=2**31), OverflowError),
    (lambda s: quor_py.PyBundlePlan(s.select("all"), s.select("all"), -1), OverflowError),
    (lambda s: quor_py.PyHelixOrientationPlan(s.select("all"), incremental=None), TypeError),
])
def test_helix_constructor_errors(adk, make, error):
    with pytest.raises(error):
        make(adk[1])


# ---- salt bridges -----------------------------------------------------------------------------------------

def test_salt_bridges_against_direct_centres(adk):
    u, system, _ = adk
    expr = ("(resname ARG and name NH1 NH2 NE CZ) or (resname LYS and name NZ) or "
            "(resname ASP and name OD1 OD2 CG) or (resname GLU and name OE1 OE2 CD)")
    charged = u.select_atoms(expr)
    charges = u.atoms.charges.astype(float)
    frames = [0, 40, 97]
    got = quor_py.PySaltBridgePlan(system.select_indices([int(i) for i in charged.indices]), charges,
                                   group_by="resid", truncate=6.0, contact_cutoff=4.0).run(
        traj_of(adk), system, frame_indices=frames)
    assert list(got) == ["time", "distance", "group_labels", "group_charge", "pair_group_index", "pair_labels",
                         "pair_class", "min_distance", "truncate", "contact_cutoff", "contact_count",
                         "contact_fraction"]
    groups = [g for g in (charged.select_atoms(f"resid {r.resid}") for r in charged.residues)
              if abs(charges[g.indices].sum()) > 1e-5]
    want = []
    for ts in u.trajectory[frames]:
        centres = [(charges[g.indices, None] * g.positions.astype(float)).sum(0) / charges[g.indices].sum()
                   for g in groups]
        want.append([np.linalg.norm(centres[j] - centres[i]) for i in range(len(groups))
                     for j in range(i + 1, len(groups))])
    want = np.array(want)
    kept = want.min(axis=0) < 6.0
    np.testing.assert_allclose(got["distance"], want[:, kept], rtol=1e-5, atol=1e-4)
    assert got["distance"].dtype == np.float32 and got["group_charge"].dtype == np.float64
    assert got["pair_group_index"].shape == (kept.sum(), 2) and got["pair_group_index"].dtype == np.uint32
    np.testing.assert_allclose(got["min_distance"], want[:, kept].min(axis=0), rtol=1e-5)
    np.testing.assert_array_equal(got["contact_count"], (want[:, kept] < 4.0).sum(axis=0))
    np.testing.assert_allclose(got["contact_fraction"], (want[:, kept] < 4.0).mean(axis=0), rtol=1e-6)
    signs = np.sign([charges[g.indices].sum() for g in groups])
    pairs = [(i, j) for i in range(len(groups)) for j in range(i + 1, len(groups))]
    names = {2: "plus_plus", -2: "min_min", 0: "plus_min"}
    assert got["pair_class"] == [names[int(signs[i] + signs[j])] for (i, j), k in zip(pairs, kept) if k]

    plain = quor_py.PySaltBridgePlan(system.select_indices([int(i) for i in charged.indices]),
                                     charges, group_by="resid", truncate=0.5).run(traj_of(adk), system,
                                                                                 frame_indices=[0])
    assert list(plain)[-1] == "truncate" and plain["distance"].shape == (1, 0)
    assert plain["pair_group_index"].shape == (0, 2) and plain["pair_labels"] == []


@pytest.mark.parametrize("charges, kwargs, message", [
    ([0.0], {}, r"mismatch: charges length does not match atom count \(1 charges given for 3341 atoms\): pass "
                r"`charges`, one per atom of the whole system in its order; .* parmed\.load_file.*"),
    (None, {"contact_cutoff": 0.0}, "parse error: saltbr contact_cutoff must be finite and > 0"),
    (None, {"length_scale": float("nan")}, "parse error: saltbr length_scale must be finite and > 0"),
])
def test_salt_bridge_errors_come_at_run(adk, charges, kwargs, message):
    u, system, _ = adk
    charges = u.atoms.charges.tolist() if charges is None else charges
    plan = quor_py.PySaltBridgePlan(system.select("resname LYS and name NZ"), charges, **kwargs)
    with pytest.raises(RuntimeError) as err:
        plan.run(traj_of(adk), system)
    assert re.fullmatch(message, str(err.value))


def test_salt_bridge_constructor_errors(adk):
    sel = adk[1].select("all")
    with pytest.raises(TypeError, match="charges"):
        quor_py.PySaltBridgePlan(sel, "0.0")
    with pytest.raises(RuntimeError, match="invalid group_by"):
        quor_py.PySaltBridgePlan(sel, [0.0], group_by="residue")


# ---- receptor-ligand events and residue distance matrices -------------------------------------------------

@pytest.fixture(scope="module")
def complex_1hvr():
    path = str(mdanalysis_data("1hvr.pdb"))
    system = quor_py.PySystem.from_file(path)
    return mda.Universe(path), system, path


def test_docking_events_against_direct_pairs(complex_1hvr):
    u, system, _ = complex_1hvr
    receptor, ligand = u.select_atoms("protein"), u.select_atoms("resname XK2")
    plan = quor_py.PyDockingPlan(system.select("protein"), system.select("resname XK2"))
    events = plan.run(traj_of(complex_1hvr), system, device="cpu")
    assert events.dtype == np.float32 and events.shape[1] == 6 and (events[:, 0] == 0).all()
    d = np.linalg.norm(receptor.positions[:, None, :].astype(float) - ligand.positions[None, :, :], axis=2)
    r, l = np.nonzero(d <= 2.5)
    clashes = {(receptor.indices[i], ligand.indices[j]) for i, j in zip(r, l)}
    assert {(int(a), int(b)) for a, b in events[events[:, 3] == 4][:, 1:3]} == clashes
    np.testing.assert_array_equal(plan.run(traj_of(complex_1hvr), system), events)

    none = quor_py.PyDockingPlan(system.select("protein"), system.select("resname XK2"), close_contact_cutoff=0.1,
                                 hydrophobic_cutoff=0.1, hydrogen_bond_cutoff=0.1, clash_cutoff=0.0,
                                 salt_bridge_cutoff=0.1, halogen_bond_cutoff=0.1, metal_coordination_cutoff=0.1,
                                 cation_pi_cutoff=0.1, pi_pi_cutoff=0.1)
    assert none.run(traj_of(complex_1hvr), system).shape == (0, 6)


def ring(names, radius, z):
    """Atoms of a planar ring, in the order given, around the z axis at height z."""
    return [(n, (radius * np.cos(2 * np.pi * k / len(names)), radius * np.sin(2 * np.pi * k / len(names)), z))
            for k, n in enumerate(names)]


HISTIDINE = ["CG", "ND1", "CE1", "NE2", "CD2"]
PHENYL = ["CG", "CD1", "CE1", "CZ", "CE2", "CD2"]


@pytest.mark.parametrize("resname, aromatic, cation", [
    ("HIS", True, True), ("HIP", True, True), ("HSP", True, True), ("HISH", True, True),
    ("HID", True, False), ("HIE", True, False), ("HSD", True, False), ("HSE", True, False),
    ("HISD", True, False), ("HISE", True, False), ("HISA", True, False), ("HISB", True, False),
    ("HIS1", True, False), ("HIS2", True, False), ("LYS", False, True), ("LYSH", False, True),
    ("LYN", False, False), ("LSN", False, False), ("ARG", False, True), ("ARN", False, False),
])
def test_docking_types_each_protonation_name_by_its_chemistry(resname, aromatic, cation):
    # A receptor residue under a ligand phenyl ring 3.6 Å above it, and a ligand carboxylate 4 Å to
    # its side: a ring stacks with the phenyl, a cation makes a salt bridge with the carboxylate.
    if resname.startswith("H"):
        receptor = ring(HISTIDINE, 1.2, 0.0)
    elif resname.startswith("L"):
        receptor = [("CE", (-1.4, 0.0, 0.0)), ("NZ", (0.0, 0.0, 0.0))]
    else:
        receptor = [("NE", (-1.3, 0.8, 0.0)), ("CZ", (0.0, 0.0, 0.0)), ("NH1", (0.0, 1.3, 0.0)),
                    ("NH2", (0.0, -1.3, 0.0))]
    ligand = ring(PHENYL, 1.4, 3.6)
    acid = [("CG", (4.0, 0.0, 0.0)), ("OD1", (4.6, 1.1, 0.0)), ("OD2", (4.6, -1.1, 0.0))]
    atoms = ([(n, resname, 1, x) for n, x in receptor] + [(n, "PHE", 2, x) for n, x in ligand]
             + [(n, "ASP", 3, x) for n, x in acid])
    system = quor_py.PySystem.from_arrays({"name": [a[0] for a in atoms], "resname": [a[1] for a in atoms],
                                           "resid": [a[2] for a in atoms], "element": [a[0][0] for a in atoms]})
    coords = np.array([[a[3] for a in atoms]], dtype=np.float32)
    n_rec = len(receptor)
    events = quor_py.PyDockingPlan(system.select_indices(list(range(n_rec))),
                                   system.select_indices(list(range(n_rec, len(atoms))))).run(
        quor_py.PyTrajectory.from_numpy(coords), system)
    kinds = set(events[:, 3].astype(int).tolist())
    assert (9 in kinds) == aromatic  # pi stacking
    assert (5 in kinds) == cation  # salt bridge
    assert (8 in kinds) == cation  # cation-pi


def test_docking_errors(complex_1hvr):
    _, system, _ = complex_1hvr
    rec, lig = system.select("protein"), system.select("resname XK2")
    with pytest.raises(RuntimeError) as err:
        quor_py.PyDockingPlan(rec, lig, hydrophobic_cutoff=4.5)
    assert str(err.value) == "parse error: docking hydrophobic_cutoff must be <= close_contact_cutoff"
    with pytest.raises(TypeError, match="length_scale"):
        quor_py.PyDockingPlan(rec, lig, length_scale=None)
    for kwargs, message in [({"max_events_per_frame": 0}, "parse error: docking max_events_per_frame must be >= 1"),
                            ({"salt_bridge_cutoff": -1.0},
                             "parse error: docking salt_bridge_cutoff must be finite and > 0")]:
        plan = quor_py.PyDockingPlan(rec, lig, **kwargs)
        with pytest.raises(RuntimeError) as err:
            plan.run(traj_of(complex_1hvr), system)
        assert str(err.value) == message


def test_mdmat_against_residue_minimum_distances(adk):
    u, system, _ = adk
    res = u.select_atoms("resid 1-12").residues
    got = quor_py.PyMdmatPlan(system.select("resid 1-12"), include_frames=True, length_scale=0.1,
                              include_contacts=True).run(traj_of(adk), system, frame_indices=[2, 7])
    assert list(got)[:4] == ["labels", "mean_matrix", "time", "frame_matrices"]
    assert got["frame_matrices"].shape == (2, 12, 12) and got["time"].shape == (2,)
    assert got["distinct_contact_atoms"] is not None
    want = []
    for ts in u.trajectory[[2, 7]]:
        m = np.array([[np.linalg.norm(a.atoms.positions[:, None] - b.atoms.positions[None], axis=2).min()
                       for b in res] for a in res]) * 0.1
        want.append(m)
    np.testing.assert_allclose(got["frame_matrices"], np.array(want), atol=1e-4)
    np.testing.assert_allclose(got["mean_matrix"], np.mean(want, axis=0), atol=1e-4)
    plain = quor_py.PyMdmatPlan(system.select("resid 1-12")).run(traj_of(adk), system, frame_indices=[0])
    assert plain["time"] is None and plain["frame_matrices"] is None and plain["contact_ratio"] is None
    with pytest.raises(TypeError, match="truncate"):
        quor_py.PyMdmatPlan(system.select("all"), truncate=None)


def test_mdmat_truncate_is_the_contact_cut_off_and_cuts_no_distance(adk):
    # Adenylate kinase residues 1-30 in Å: every minimum distance stands in the matrix, far ones
    # included; `truncate` only decides which atoms of other residues are contacts. Its default
    # 1.5 Å finds the covalent neighbours alone (the peptide bonds of sequence neighbours), 4 Å
    # finds the residues in contact, both as a direct numpy count says.
    u, system, _ = adk
    res = u.select_atoms("resid 1-30").residues
    u.trajectory[0]
    pos = [r.atoms.positions.astype(np.float64) for r in res]
    dist = np.array([[np.linalg.norm(a[:, None] - b[None], axis=2).min() for b in pos] for a in pos])

    def distinct(cut):
        return [sum(int((np.linalg.norm(pos[j][:, None] - pos[i][None], axis=2).min(axis=1) < cut).sum())
                    for j in range(len(pos)) if j != i) for i in range(len(pos))]

    for kwargs, cut in (({}, 1.5), ({"truncate": 4.0}, 4.0)):
        got = quor_py.PyMdmatPlan(system.select("resid 1-30"), include_contacts=True, **kwargs).run(
            traj_of(adk), system, frame_indices=[0])
        assert got["truncate"] == pytest.approx(cut) and got["residues"] == 30
        np.testing.assert_allclose(got["mean_matrix"], dist, atol=1e-4)
        assert got["mean_matrix"].max() > 20.0
        np.testing.assert_array_equal(got["distinct_contact_atoms"], distinct(cut))
    near = dist < 1.5
    np.fill_diagonal(near, False)
    assert all(abs(i - j) == 1 for i, j in zip(*np.nonzero(near)))


# ---- surface area -----------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def small_protein():
    from MDAnalysisTests.datafiles import PDB_small

    system = quor_py.PySystem.from_file(PDB_small)
    return md.load(PDB_small), system, PDB_small


def test_sasa_against_mdtraj_and_freesasa(small_protein):
    peer, system, _ = small_protein
    table = {"H": 0.12, "C": 0.17, "N": 0.155, "O": 0.152, "S": 0.18}
    radii_nm = np.array([table[a.name.strip()[0]] for a in peer.topology.atoms])
    change = {a.element.symbol: table[a.name.strip()[0]] for a in peer.topology.atoms}
    ref = md.shrake_rupley(peer, probe_radius=0.14, n_sphere_points=960, change_radii=change)[0] * 100
    radii = [float(r * 10) for r in radii_nm]
    for cls in (quor_py.PySurfPlan, quor_py.PyMolSurfPlan):
        total, atoms, volume, residues, ids, frames, n = cls(
            system.select("all"), algorithm="sasa", n_sphere_points=960, radii=radii, atom_area=True,
            residue_area=True).run(traj_of(small_protein), system)
        assert (frames, n) == (1, peer.n_atoms) and volume is None
        assert total.dtype == np.float32 and total[0] == pytest.approx(ref.sum(), rel=1e-3)
        np.testing.assert_allclose(atoms[0], ref, atol=1.5)
        assert residues.shape == (1, len(ids)) and ids.dtype == np.int32
        assert residues.sum() == pytest.approx(total[0], rel=1e-4)
    freesasa = pytest.importorskip("freesasa")
    xyz = (peer.xyz[0] * 10).astype(float).ravel().tolist()
    params = freesasa.Parameters({"algorithm": freesasa.ShrakeRupley, "n-points": 960, "probe-radius": 1.4})
    assert total[0] == pytest.approx(freesasa.calcCoord(xyz, radii, params).totalArea(), rel=1e-3)


def test_surface_defaults_and_frame_lists(adk):
    _, system, _ = adk
    sel = system.select("resid 1-20")
    lcpo = quor_py.PySurfPlan(sel).run(traj_of(adk), system, chunk_frames=30)
    assert isinstance(lcpo, np.ndarray) and lcpo.dtype == np.float32 and lcpo.shape == (98,)
    subset = quor_py.PySurfPlan(sel).run(traj_of(adk), system, device="cpu", frame_indices=[10, 60])
    np.testing.assert_allclose(subset, lcpo[[10, 60]], rtol=1e-5)
    sasa = quor_py.PyMolSurfPlan(sel, radii_mode="  GB ").run(traj_of(adk), system, frame_indices=[10, 60])
    assert sasa.shape == (2,) and (sasa > 0).all()
    empty = quor_py.PyMolSurfPlan(sel, volume=True).run(traj_of(adk), system, frame_indices=[])
    assert empty[0].shape == (0,) and empty[1] is None and empty[5] == 0


@pytest.mark.parametrize("name, conects", [("nmr_neopetrosiamide.pdb", 26), ("1hvr.pdb", 68)])
def test_lcpo_area_does_not_depend_on_conect_records(tmp_path, name, conects):
    """A PDB entry's CONECT records name only its disulfides or its ligand; LCPO types every other
    atom by covalent distances all the same, so the area with the records is the area without them,
    and it stays near a Shrake-Rupley area of the same atoms (MDTraj's, with its own radii)."""
    source = mdanalysis_data(name)
    lines = source.read_text().splitlines(keepends=True)
    assert sum(l.startswith("CONECT") for l in lines) == conects
    bare = tmp_path / name
    # The first model alone (the NMR entry holds several), with and without the CONECT records.
    first = [l for l in lines[:next((i + 1 for i, l in enumerate(lines) if l.startswith("ENDMDL")), len(lines))]
             if not l.startswith(("CONECT", "END ", "END\n", "MASTER"))]
    with_records = tmp_path / ("conect_" + name)
    with_records.write_text("".join(first + [l for l in lines if l.startswith("CONECT")]) + "END\n")
    bare.write_text("".join(first) + "END\n")
    areas = []
    for path in (with_records, bare):
        system = quor_py.PySystem.from_file(str(path))
        traj = quor_py.open_trajectory_auto(str(path), system)
        areas.append(float(quor_py.PySurfPlan(system.select("all"), algorithm="lcpo").run(traj, system, device="cpu")[0]))
    assert areas[0] > 0 and areas[1] > 0
    assert areas[0] == pytest.approx(areas[1], rel=0.01)
    peer = md.load(str(bare))
    shrake = md.shrake_rupley(peer, probe_radius=0.14, n_sphere_points=960)[0].sum() * 100
    assert areas[0] == pytest.approx(shrake, rel=0.05)


@pytest.mark.parametrize("name", ["adk_open.pdb", "1hvr.pdb"])
def test_lcpo_types_the_atoms_alike_on_every_route_a_system_is_made(name):
    """A system made from arrays, with or without reference coordinates, takes its bonds for LCPO's
    typing from covalent distances as one read from the file does (in the first frame analysed when
    it has no coordinates of its own), so the areas are the file's, frame by frame."""
    path = str(mdanalysis_data(name))
    u = mda.Universe(path)
    a = u.atoms
    table = {"name": list(a.names), "resname": list(a.resnames), "resid": [int(r) for r in a.resids]}
    from_file = quor_py.PySystem.from_file(path)
    expected = quor_py.PySurfPlan(from_file.select("protein")).run(
        quor_py.open_trajectory_auto(path, from_file), from_file, device="cpu")
    assert expected[0] > 1000
    xyz = a.positions.astype(np.float64)
    for positions0 in (None, xyz):
        system = quor_py.PySystem.from_arrays(table, positions0)
        got = quor_py.PySurfPlan(system.select("protein")).run(quor_py.open_trajectory_auto(path, system), system, device="cpu")
        np.testing.assert_allclose(got, expected, rtol=1e-5)


@pytest.mark.parametrize("make, error, message", [
    (lambda s: quor_py.PyMolSurfPlan(s, algorithm="lcpo"), RuntimeError, "algorithm must be 'bbox' or 'sasa'"),
    (lambda s: quor_py.PySurfPlan(s, algorithm="LCPO"), RuntimeError, "algorithm must be 'bbox', 'lcpo', or 'sasa'"),
    (lambda s: quor_py.PySurfPlan(s, radii_mode="vdw2"), RuntimeError, "radii_mode must be 'gb', 'parse', or 'vdw'"),
    (lambda s: quor_py.PySurfPlan(s, radii="1.0"), TypeError, "radii"),
    (lambda s: quor_py.PySurfPlan(s, probe_radius=None), TypeError, "probe_radius"),
    (lambda s: quor_py.PySurfPlan(s, n_sphere_points=-1), OverflowError, ""),
])
def test_surface_constructor_errors(adk, make, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(")):
        make(adk[1].select("resid 1-3"))


@pytest.mark.parametrize("kwargs, message", [
    ({"atom_area": True}, "parse error: surface detail output requires the sasa algorithm"),
    ({"radii": [1.5]}, "parse error: lcpo surface uses LCPO atom parameters; custom radii are only supported for sasa"),
    ({"radii": [1.5], "algorithm": "sasa"}, "parse error: surf radii length must match selected atom count"),
])
def test_surface_errors_come_at_run(adk, kwargs, message):
    plan = quor_py.PySurfPlan(adk[1].select("resid 1-3"), **kwargs)
    with pytest.raises(RuntimeError) as err:
        plan.run(traj_of(adk), adk[1], frame_indices=[0])
    assert str(err.value) == message


# ---- nematic order and water counts ----------------------------------------------------------------------

def test_nematic_order_against_the_order_tensor(adk):
    u, system, _ = adk
    c, o = u.select_atoms("name C and resid 1-60"), u.select_atoms("name O and resid 1-60")
    frames = [0, 30, 97]
    time, data = quor_py.PyNematicOrderPlan(c.indices.tolist(), o.indices.tolist(), reference_axis=(0.0, 0.0, 2.0)).run(
        traj_of(adk), system, frame_indices=frames)
    assert time.shape == (3,) and data.shape == (3, 12) and data.dtype == np.float32
    for row, ts in zip(data, u.trajectory[frames]):
        v = o.positions.astype(float) - c.positions
        v /= np.linalg.norm(v, axis=1)[:, None]
        q = 1.5 * np.einsum("ia,ib->ab", v, v) / len(v) - 0.5 * np.eye(3)
        w, vecs = np.linalg.eigh(q)
        director = vecs[:, -1] * np.sign(vecs[2, -1])
        np.testing.assert_allclose(row[0], w[-1], atol=1e-5)
        np.testing.assert_allclose(row[1:4], director, atol=1e-4)
        np.testing.assert_allclose(row[4:10], q[[0, 1, 2, 0, 0, 1], [0, 1, 2, 1, 2, 2]], atol=1e-5)
        np.testing.assert_allclose(row[10], np.mean(1.5 * v[:, 2] ** 2 - 0.5), atol=1e-5)
        assert row[11] == len(v)
    _, plain = quor_py.PyNematicOrderPlan(c.indices.tolist(), o.indices.tolist(), reference_axis=(0.0, 0.0, 0.0)).run(
        traj_of(adk), system, frame_indices=[0])
    assert np.isnan(plain[0, 10])


@pytest.mark.parametrize("args, error, message", [
    (([2**32 + 5], [1]), OverflowError, None),
    (("12", [1]), TypeError, None),
    (([1], [2], [0.0, 0.0, 1.0]), TypeError, None),
    (([1, 2], [3]), RuntimeError, "mismatch: nematic_order tail/head index vectors must have identical length"),
    (([], []), RuntimeError, "mismatch: empty selection: tail_indices holds no atom index"),
    (([1], [99999]), RuntimeError, "mismatch: selection index 99999 out of bounds for trajectory with 3341 atoms"),
])
def test_nematic_errors(adk, args, error, message):
    with pytest.raises(error) as err:
        quor_py.PyNematicOrderPlan(*args).run(traj_of(adk), adk[1])
    if message:
        assert str(err.value) == message


@pytest.fixture(scope="module")
def cobrotoxin():
    """Cobrotoxin in water, PDB and TRR from GROMACS (3 frames, cubic box)."""
    system = quor_py.PySystem.from_file(str(mdanalysis_data("cobrotoxin.pdb")))
    return mda.Universe(str(mdanalysis_data("cobrotoxin.pdb"))), system, str(mdanalysis_data("cobrotoxin.trr"))


def test_water_count_grid(cobrotoxin):
    u, system, _ = cobrotoxin
    waters, protein = system.select("name OW"), system.select("protein")
    n_waters = len(u.select_atoms("name OW"))
    small = quor_py.PyWaterCountPlan(waters, protein, (1.0, 1.0, 1.0), (10.0, 10.0, 10.0)).run(
        traj_of(cobrotoxin), system, device="cpu")
    assert list(small) == ["dims", "mean", "std", "first", "last", "min", "max"]
    # The voxels cover the region: ceil(10 / 1) per axis, and a voxel wider than the region is one.
    assert small["dims"] == [10, 10, 10] and small["mean"].shape == (1000,) and small["first"].dtype == np.uint32
    # The region starts at the centre of the centre atoms, less the shift.
    octant = quor_py.PyWaterCountPlan(waters, protein, (40.0, 40.0, 40.0), (400.0, 400.0, 400.0)).run(
        traj_of(cobrotoxin), system)
    peer = mda.Universe(str(mdanalysis_data("cobrotoxin.pdb")), cobrotoxin[2])
    ow, centre = peer.select_atoms("name OW"), peer.select_atoms("protein")
    want = [int(((ow.positions - centre.center_of_geometry()) >= 0).all(axis=1).sum()) for _ in peer.trajectory]
    assert [int(octant["first"].sum()), int(octant["last"].sum())] == [want[0], want[-1]]
    np.testing.assert_allclose(octant["mean"].sum(), np.mean(want), rtol=1e-5)
    whole = quor_py.PyWaterCountPlan(waters, protein, (40.0, 40.0, 40.0), (400.0, 400.0, 400.0),
                                     shift=(200.0, 200.0, 200.0), length_scale=None).run(traj_of(cobrotoxin), system)
    assert int(whole["first"].sum()) == int(whole["last"].sum()) == n_waters
    assert quor_py.PyWaterCountPlan(waters, protein, (20.0, 1.0, 1.0), (10.0, 1.0, 1.0)).run(
        traj_of(cobrotoxin), system)["dims"][0] == 1
    with pytest.raises(TypeError):
        quor_py.PyWaterCountPlan(waters, protein, [1.0, 1.0, 1.0], (10.0, 10.0, 10.0))
    huge = quor_py.PyWaterCountPlan(waters, protein, (1e-6, 1e-6, 1e-6), (1e6, 1e6, 1e6))
    with pytest.raises(RuntimeError, match="voxel grid is too large"):
        huge.run(traj_of(cobrotoxin), system)
    with pytest.raises(TypeError):
        quor_py.PyWaterCountPlan(waters, protein, (1.0, 1.0, 1.0), (10.0, 10.0, 10.0)).run(
            traj_of(cobrotoxin), system, frame_indices=[0])
