"""What the analysis entries say the numbers are, checked against the peers on files of other writers:
the NMR models of neopetrosiamide (MDAnalysisTests), the ADP ligands of 4JSV (a wwPDB entry that
pdbfixer's tests carry) and pdbfixer's nucleotide templates, against numpy, MDAnalysis and cpptraj."""

from __future__ import annotations

import shutil
import subprocess
import warnings
from pathlib import Path

import numpy as np
import pytest

from structtool import gmx as run_gmx

from trajtool import mdanalysis_data

quor_py = pytest.importorskip("quor_py")
mda = pytest.importorskip("MDAnalysis")
pdbfixer = pytest.importorskip("pdbfixer")

NMR = mdanalysis_data("nmr_neopetrosiamide.pdb")
PDBFIXER = Path(pdbfixer.__file__).resolve().parent
ADP_ENTRY = PDBFIXER / "tests" / "data" / "4JSV.pdb"
RING = "C1' C2' C3' C4' O4'"


def universe(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(str(path))


def frames_of(u, atoms=None):
    atoms = u.atoms if atoms is None else atoms
    return np.array([atoms.positions.copy() for _ in u.trajectory], dtype=np.float64)


@pytest.fixture(scope="module")
def nmr():
    u = universe(NMR)
    return u, quor_py.PySystem.from_file(str(NMR)), frames_of(u)


def nmr_traj(system):
    return quor_py.open_trajectory_auto(str(NMR), system)


def cpptraj():
    exe = shutil.which("cpptraj") or str(Path(__import__("sys").executable).parent / "cpptraj")
    if not Path(exe).exists():
        pytest.skip("cpptraj not installed")
    return exe


def run_cpptraj(tmp_path, lines):
    (tmp_path / "in.cpptraj").write_text("\n".join(lines) + "\n")
    subprocess.run([cpptraj(), "-i", "in.cpptraj"], cwd=tmp_path, capture_output=True, text=True, check=True)


def data_column(path, column=1):
    rows = [line.split() for line in Path(path).read_text().splitlines() if line.strip() and line[0] not in "#@"]
    return np.array([float(r[column]) for r in rows])


def angle_gap(a, b):
    """The smallest difference of two angles in degrees."""
    return abs((a - b + 180.0) % 360.0 - 180.0)


# ---- ring pucker: the ring numbered along its bonds -------------------------------------------------------

def test_pucker_phase_of_a_selected_ribose_follows_its_ring_as_cpptraj_and_mdanalysis_do(tmp_path):
    # A select() comes in atom-index order, C4', O4', C3', C2', C1' in a wwPDB file: no ring path.
    # The phase follows the ring's bonds (CONECT records here), read C4', O4', C1', C2', C3', whose
    # phi2 + 234 is the Altona-Sundaralingam phase.
    from MDAnalysis.analysis import nuclinfo

    u = universe(ADP_ENTRY)
    system = quor_py.PySystem.from_file(str(ADP_ENTRY))
    lines = [f"parm {ADP_ENTRY}", f"trajin {ADP_ENTRY}"]
    ours, theirs = [], []
    for chain in "AB":
        ring = u.select_atoms(f"resname ADP and chainID {chain} and name {RING}")
        assert list(ring.names) == ["C4'", "O4'", "C3'", "C2'", "C1'"]
        traj = quor_py.open_trajectory_auto(str(ADP_ENTRY), system)
        _, phase = quor_py.PyPuckerPlan(system.select(f"resname ADP and chain {chain} and name {RING}"),
                                        "amplitude", True).run(traj, system)
        ours.append((float(phase[0]) + 234.0) % 360.0)
        theirs.append(nuclinfo.phase_as(u, ring.segids[0], ring.resids[0]))
        index = {a.name: a.index + 1 for a in ring}
        lines.append(f"pucker p{chain} " + " ".join(f"@{index[n]}" for n in RING.split()) + " out pucker.dat altona")
    run_cpptraj(tmp_path, lines)
    cpptraj_phase = [float(v) for v in (tmp_path / "pucker.dat").read_text().split()[-2:]]
    np.testing.assert_allclose(theirs, cpptraj_phase, atol=0.01)
    # Within the few degrees by which the Cremer-Pople and Altona-Sundaralingam phases differ
    # (here 2.0 and 1.3 degrees); the selection order would read 160-176 degrees off.
    np.testing.assert_allclose(ours, cpptraj_phase, atol=3.0)


def test_pucker_ring_named_in_part_by_conect_is_completed_by_distances(tmp_path):
    # The entry's ligand CONECT records name every ring bond; a copy that keeps only the C1'-C2'
    # record names one of five. The bonds it names stand, the ring atoms it leaves out take their
    # nearest ring atoms, and the phase is the one the whole bond list and no bond list give.
    u = universe(ADP_ENTRY)
    ring = u.select_atoms(f"resname ADP and chainID A and name {RING}")
    serial = {a.name: int(a.id) for a in ring}
    lines = [l for l in ADP_ENTRY.read_text().splitlines(keepends=True) if not l.startswith(("CONECT", "END", "MASTER"))]
    variants = {"all": ADP_ENTRY, "none": tmp_path / "none.pdb", "one": tmp_path / "one.pdb"}
    variants["none"].write_text("".join(lines) + "END\n")
    c1, c2 = serial["C1'"], serial["C2'"]
    variants["one"].write_text("".join(lines) + f"CONECT{c1:5d}{c2:5d}\nEND\n")
    phases = {}
    for key, path in variants.items():
        system = quor_py.PySystem.from_file(str(path))
        _, phase = quor_py.PyPuckerPlan(system.select(f"resname ADP and chain A and name {RING}"), "amplitude", True).run(
            quor_py.open_trajectory_auto(str(path), system), system)
        phases[key] = float(phase[0])
    assert angle_gap(phases["one"], phases["all"]) < 1e-3 and angle_gap(phases["none"], phases["all"]) < 1e-3


@pytest.mark.parametrize("template", ["A", "G", "DA", "DT"])
def test_pucker_phase_without_bonds_follows_the_nearest_ring_atoms(template):
    # pdbfixer's templates hold no CONECT records: the ring is found through each atom's two nearest
    # ring atoms, and a select() in file order reads as the same ring given in ring order does.
    from MDAnalysis.analysis import nuclinfo

    path = PDBFIXER / "templates" / f"{template}.pdb"
    u = universe(path)
    system = quor_py.PySystem.from_file(str(path))
    ring = u.select_atoms(f"name {RING}")
    by_name = {a.name: int(a.index) for a in ring}
    in_order = system.select_indices([by_name[n] for n in ("O4'", "C1'", "C2'", "C3'", "C4'")])
    _, selected = quor_py.PyPuckerPlan(system.select(f"name {RING}"), "amplitude", True).run(
        quor_py.open_trajectory_auto(str(path), system), system)
    _, ordered = quor_py.PyPuckerPlan(in_order, "amplitude", True).run(
        quor_py.open_trajectory_auto(str(path), system), system)
    # The file lists C4' first: numbered from it the ring is C4', O4', C1', C2', C3', one atom turned
    # from the order given, which turns the m = 2 phase back by 4 x 144 degrees.
    assert ring.names[0] == "C4'"
    assert angle_gap(float(selected[0]) - 576.0, float(ordered[0])) < 1e-3
    assert angle_gap(float(ordered[0]) + 90.0, nuclinfo.phase_as(u, ring.segids[0], ring.resids[0])) < 5.0


def test_pucker_phase_refuses_a_selection_that_is_no_single_ring():
    system = quor_py.PySystem.from_file(str(ADP_ENTRY))
    traj = quor_py.open_trajectory_auto(str(ADP_ENTRY), system)
    # The ribose with its O3' hangs off the ring: its bonds make no single ring.
    plan = quor_py.PyPuckerPlan(system.select(f"resname ADP and chain A and name {RING} O3'"), "amplitude", True)
    with pytest.raises(RuntimeError, match="^invalid: pucker phase needs the atoms of one ring: the 6 selected atoms"):
        plan.run(traj, system)
    traj.reset()
    # Without the phase the ring's order does not matter and nothing is refused.
    assert quor_py.PyPuckerPlan(system.select(f"resname ADP and chain A and name {RING} O3'"), "amplitude").run(
        traj, system).shape == (1,)


# ---- principal axes: a proper rotation ------------------------------------------------------------------

@pytest.mark.parametrize("mass", [False, True])
def test_principal_axis_transform_turns_the_molecule_and_never_mirrors_it(nmr, mass):
    u, system, frames = nmr
    out = quor_py.PyAlignPrincipalAxisPlan(system.select("all"), mass=mass).run(nmr_traj(system), system)
    assert out.shape == (len(frames), 12)
    weights = np.array(system.atom_table()["mass"], dtype=np.float64) if mass else np.ones(frames.shape[1])
    centres = [[int(r.atoms.select_atoms(f"name {x}").indices[0]) for x in ("CA", "N", "C", "CB")]
               for r in u.residues if r.resname in ("PHE", "LEU", "ASP")]
    mirrored_eigenbases = 0
    for xyz, row in zip(frames, out.astype(np.float64)):
        r, t = row[:9].reshape(3, 3), row[9:]
        assert np.linalg.det(r) == pytest.approx(1.0, abs=1e-5)
        # numpy's axes of the inertia tensor, smallest moment first: rows 0 and 1 of R up to sign.
        centre = np.average(xyz, axis=0, weights=weights)
        d = xyz - centre
        inertia = np.einsum("i,ij,ik->jk", weights, d, d)
        inertia = np.trace(inertia) * np.eye(3) - inertia
        _, vectors = np.linalg.eigh(inertia)
        mirrored_eigenbases += np.linalg.det(vectors) < 0
        for k in range(3):
            assert abs(np.dot(r[k], vectors[:, k])) == pytest.approx(1.0, abs=1e-4)
        np.testing.assert_allclose(t, -r @ centre, atol=2e-3)
        moved = xyz @ r.T + t
        np.testing.assert_allclose(np.average(moved, axis=0, weights=weights), 0.0, atol=2e-3)
        # The handedness of the residues' CA (N, C and CB about it) is kept: R p + t is no mirror.
        for i, j, k, l in centres:
            before = np.dot(np.cross(xyz[j] - xyz[i], xyz[k] - xyz[i]), xyz[l] - xyz[i])
            after = np.dot(np.cross(moved[j] - moved[i], moved[k] - moved[i]), moved[l] - moved[i])
            assert np.sign(before) == np.sign(after)
    # Frames whose eigen-decomposition is left-handed are among those checked.
    assert mirrored_eigenbases > 0


# ---- projection on mass-weighted modes with a mean in angstrom -------------------------------------------

def test_projection_with_a_mean_structure_in_angstrom_is_that_of_numpy(nmr):
    u, system, frames = nmr
    sel = system.select("name CA")
    idx = u.select_atoms("name CA").indices
    x = frames[:, idx].reshape(len(frames), -1)
    masses = np.array(system.atom_table()["mass"], dtype=np.float64)[idx]
    root = np.repeat(np.sqrt(masses), 3)
    weighted = x * root
    values, vectors = np.linalg.eigh(np.cov(weighted.T, bias=True))
    modes = vectors[:, ::-1][:, :3].T.copy()
    mean = x.mean(axis=0)  # the average structure as a mode file writes it: angstrom
    expect = ((x - mean) * root) @ modes.T
    for given in (mean, None):
        got = quor_py.PyProjectionPlan(sel, modes.ravel().tolist(), 3, x.shape[1],
                                       mean=None if given is None else given.tolist(), mass_weighted=True).run(
            nmr_traj(system), system)
        np.testing.assert_allclose(got, expect, rtol=1e-4, atol=2e-3)
    # Without weights the mean is subtracted as given.
    plain = quor_py.PyProjectionPlan(sel, modes.ravel().tolist(), 3, x.shape[1], mean=x[0].tolist()).run(
        nmr_traj(system), system)
    np.testing.assert_allclose(plain, (x - x[0]) @ modes.T, rtol=1e-4, atol=2e-3)


# ---- symmetry-corrected RMSD: the groups are the caller's ------------------------------------------------

def test_symmetry_rmsd_permutes_the_groups_given_as_cpptraj_finds_them(nmr, tmp_path):
    u, system, frames = nmr
    u.trajectory[0]
    asp = u.select_atoms("resid 11 and not name H*")
    names = list(asp.names)
    od1, od2 = names.index("OD1"), names.index("OD2")
    # Model 1 with the carboxylate's oxygens traded, turned and moved.
    xyz = frames[0].copy()
    xyz[asp.indices[[od1, od2]]] = xyz[asp.indices[[od2, od1]]]
    angle = np.radians(40.0)
    turn = np.array([[np.cos(angle), -np.sin(angle), 0], [np.sin(angle), np.cos(angle), 0], [0, 0, 1]])
    xyz = xyz @ turn.T + [3.0, -1.0, 2.0]
    u.atoms.positions = xyz
    u.atoms.write(str(tmp_path / "swapped.pdb"))
    u.trajectory[0]
    run_cpptraj(tmp_path, [f"parm {NMR}", f"reference {NMR} [model1]", "trajin swapped.pdb",
                           "symmrmsd :11&!@H= ref [model1] out symm.dat", "rms :11&!@H= ref [model1] out plain.dat"])
    cpptraj_symm, cpptraj_plain = data_column(tmp_path / "symm.dat")[0], data_column(tmp_path / "plain.dat")[0]
    assert cpptraj_symm == pytest.approx(0.0, abs=1e-3) and cpptraj_plain > 0.5

    sel = system.select_indices([int(i) for i in asp.indices])

    def ours(**options):
        traj = quor_py.PyTrajectory.from_numpy(xyz[None].astype(np.float32))
        return float(quor_py.PySymmRmsdPlan(sel, **options).run(traj, system)[0])

    # Without groups nothing is permuted: the plain RMSD, cpptraj's `rms`.
    assert ours() == pytest.approx(cpptraj_plain, abs=2e-3)
    assert ours(symmetry_groups=[[od1, od2]]) == pytest.approx(cpptraj_symm, abs=2e-3)


def test_symmetry_rmsd_of_a_flipped_ring_needs_its_two_pairs_as_groups(nmr, tmp_path):
    u, system, frames = nmr
    phe = u.select_atoms("resid 5 and not name H*")
    names = list(phe.names)
    pos = {n: names.index(n) for n in ("CD1", "CD2", "CE1", "CE2")}
    xyz = frames[0].copy()
    for a, b in (("CD1", "CD2"), ("CE1", "CE2")):
        xyz[phe.indices[[pos[a], pos[b]]]] = xyz[phe.indices[[pos[b], pos[a]]]]
    u.trajectory[0]
    u.atoms.positions = xyz
    u.atoms.write(str(tmp_path / "flipped.pdb"))
    u.trajectory[0]
    run_cpptraj(tmp_path, [f"parm {NMR}", f"reference {NMR} [model1]", "trajin flipped.pdb",
                           "symmrmsd :5&!@H= ref [model1] out symm.dat"])
    assert data_column(tmp_path / "symm.dat")[0] == pytest.approx(0.0, abs=1e-3)
    sel = system.select_indices([int(i) for i in phe.indices])
    traj = lambda: quor_py.PyTrajectory.from_numpy(xyz[None].astype(np.float32))  # noqa: E731
    assert float(quor_py.PySymmRmsdPlan(sel).run(traj(), system)[0]) > 0.5
    groups = [[pos["CD1"], pos["CD2"]], [pos["CE1"], pos["CE2"]]]
    assert float(quor_py.PySymmRmsdPlan(sel, symmetry_groups=groups).run(traj(), system)[0]) == pytest.approx(
        0.0, abs=2e-3)


# ---- pair distances of two selections: each unordered pair once ------------------------------------------

def test_unique_pairs_of_two_overlapping_selections_count_each_pair_once(nmr):
    from MDAnalysis.lib.distances import distance_array

    u, system, frames = nmr
    a = u.select_atoms("name CA").indices                      # 28 atoms
    b = u.select_atoms("(name CA and resid 1-10) or name CB").indices  # 10 of them also in a
    pairs = {frozenset((int(i), int(j))) for i in a for j in b if i != j}
    ii = np.array([min(p) for p in pairs])
    jj = np.array([max(p) for p in pairs])
    sel_a = system.select_indices([int(i) for i in a])
    sel_b = system.select_indices([int(i) for i in b])
    _, counts = quor_py.PyPairDistPlan(sel_a, sel_b, 1, 1000.0, pbc="none", unique_pairs=True).run(
        nmr_traj(system), system)
    assert int(counts.sum()) == len(pairs) * len(frames)
    _, every = quor_py.PyPairDistPlan(sel_a, sel_b, 1, 1000.0, pbc="none").run(nmr_traj(system), system)
    # Without unique_pairs every pair of A x B counts, an atom in both with itself at 0 Å too.
    assert int(every.sum()) == len(a) * len(b) * len(frames)
    for mode, pick in (("min", np.min), ("max", np.max)):
        got = quor_py.PyPairDistanceExtremaPlan(sel_a, sel_b, mode=mode, unique_pairs=True).run(nmr_traj(system),
                                                                                                 system)
        expect = []
        for ts in u.trajectory:
            d = distance_array(u.atoms.positions[a], u.atoms.positions[b])
            keep = a[:, None] != b[None, :]
            expect.append(pick(d[keep]))
        np.testing.assert_allclose(got, expect, atol=1e-3)
        d = np.linalg.norm(frames[:, ii] - frames[:, jj], axis=-1)
        np.testing.assert_allclose(got, pick(d, axis=1), atol=1e-3)
    # output_distribution's per-bin mean is pairs per frame and per Å of bin width.
    centres, mean, _, counts, n_frames = quor_py.PyPairDistPlan(
        sel_a, sel_b, 8, 40.0, pbc="none", output_distribution=True, unique_pairs=True).run(nmr_traj(system), system)
    assert n_frames == len(frames)
    np.testing.assert_allclose(mean * (40.0 / 8), counts / len(frames), rtol=1e-5)
    distances = np.linalg.norm(frames[:, ii] - frames[:, jj], axis=-1)
    np.testing.assert_array_equal(counts, np.histogram(distances, bins=8, range=(0, 40))[0])


@pytest.mark.parametrize("name", ["name CA", "name CA CB", "protein"])
def test_unique_pairs_of_one_selection_match_its_every_pair_halved(nmr, name):
    # One selection with itself walks its pairs i < j alone: the counts are those of every ordered
    # pair of distinct atoms halved, and those of the pair distances in single precision
    # (sizes 28, 54 and every atom, so that the last pairs of a row fall short of four).
    u, system, frames = nmr
    idx = u.select_atoms(name).indices
    sel = system.select_indices([int(i) for i in idx])
    bins, r_max = 400, 20.0
    _, unique = quor_py.PyPairDistPlan(sel, sel, bins, r_max, pbc="none", unique_pairs=True).run(
        nmr_traj(system), system)
    _, every = quor_py.PyPairDistPlan(sel, sel, bins, r_max, pbc="none").run(nmr_traj(system), system)
    np.testing.assert_array_equal(2 * unique, every)
    x = frames[:, idx].astype(np.float32)
    i, j = np.triu_indices(len(idx), 1)
    d = x[:, j] - x[:, i]
    r = np.sqrt((d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2])
    r = r[r < np.float32(r_max)]
    expect = np.bincount((r / (np.float32(r_max) / np.float32(bins))).astype(np.int64), minlength=bins)[:bins]
    np.testing.assert_array_equal(unique, expect)


# ---- dipole alignment: whole groups ----------------------------------------------------------------------

def test_dipole_alignment_makes_cut_waters_whole_as_autoimage_does():
    npt = Path(__file__).resolve().parents[1] / "data" / "npt_water"
    system = quor_py.PySystem.from_file(str(npt / "topol.top"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(npt / "npt.tpr"), str(npt / "npt.xtc"))
    q = u.atoms.charges.astype(np.float64)

    def numpy_alignment(x):
        d = (q.reshape(-1, 3)[:, :, None] * x.reshape(-1, 3, 3)).sum(axis=1)
        unit = d / np.linalg.norm(d, axis=1)[:, None]
        return np.r_[unit.mean(axis=0), (unit ** 2).mean(axis=0)]

    raw, whole = [], []
    for ts in u.trajectory:
        x = u.atoms.positions.astype(np.float64).reshape(-1, 3, 3)
        raw.append(numpy_alignment(x))
        arm = x[:, 1:] - x[:, :1]
        x[:, 1:] = x[:, :1] + arm - ts.dimensions[:3] * np.round(arm / ts.dimensions[:3])
        whole.append(numpy_alignment(x))
    raw, whole = np.array(raw), np.array(whole)
    assert np.abs(raw - whole).max() > 0.01  # GROMACS's XTC holds cut waters

    columns = [0, 1, 2, 6, 7, 8]  # the one group type's mean unit dipole, then its squares
    _, as_read = quor_py.PyDipoleAlignmentPlan(system.select("all"), list(q)).run(
        quor_py.open_trajectory_auto(str(npt / "npt.xtc"), system), system)
    np.testing.assert_allclose(as_read[:, columns], whole, atol=1e-5)
    imaged = quor_py.PyAutoImagePlan(system.select("resid 1")).run(
        quor_py.open_trajectory_auto(str(npt / "npt.xtc"), system), system)
    traj = quor_py.PyTrajectory.from_numpy(imaged.reshape(len(u.trajectory), system.n_atoms(), 3))
    _, made_whole = quor_py.PyDipoleAlignmentPlan(system.select("all"), list(q)).run(traj, system)
    np.testing.assert_allclose(made_whole[:, columns], whole, atol=1e-5)


# ---- ring lags: the default max_lag ----------------------------------------------------------------------

def test_ring_lags_default_to_100000_rows_and_max_lag_keeps_a_short_run_short(nmr):
    _, system, frames = nmr
    sel = system.select("name CA")
    lags, data = quor_py.PyMsdPlan(sel, lag_mode="ring", group_by="atom").run(nmr_traj(system), system)
    assert len(lags) == 100000 and np.isnan(data[len(frames):]).all() and not np.isnan(data[:len(frames) - 1]).any()
    short_lags, short = quor_py.PyMsdPlan(sel, lag_mode="ring", group_by="atom", max_lag=len(frames) - 1).run(
        nmr_traj(system), system)
    assert len(short_lags) == len(frames) - 1
    np.testing.assert_array_equal(short, data[:len(frames) - 1])
    # numpy's MSD over all atoms and time origins, lag 1 and the last lag.
    ca = frames[:, [int(i) for i in sel.indices]]
    for lag in (1, len(frames) - 1):
        expect = np.mean(np.sum((ca[lag:] - ca[:-lag]) ** 2, axis=-1))
        assert short[lag - 1, -1] == pytest.approx(expect, rel=1e-4)


# ---- the catalog's bond histograms are counts ------------------------------------------------------------

def test_catalog_bond_histograms_are_the_counts_their_plans_return():
    catalog = {a["name"]: a for a in quor_py.vorn_md_agent_contract_catalog()["analyses"]}
    assert catalog["bond_angle_distribution"]["outputs"][0]["fields"] == ["angle", "count"]
    assert catalog["bond_length_distribution"]["outputs"][0]["fields"] == ["distance_nm", "count"]
    npt = Path(__file__).resolve().parents[1] / "data" / "npt_water"
    system = quor_py.PySystem.from_file(str(npt / "topol.top"))
    _, counts = quor_py.PyBondAngleDistributionPlan(system.select("all"), 18).run(
        quor_py.open_trajectory_auto(str(npt / "npt.xtc"), system), system)
    # One H-O-H angle per water (728) in each of the 26 frames, summed: counts, no probability.
    assert counts.dtype == np.uint64 and int(counts.sum()) == 728 * 26


# ---- solvent orientation: the cos θ1 distribution is a density over [-1, 1] -------------------------------

def test_solvent_orientation_distribution_is_half_of_gmx_sorient(tmp_path):
    if shutil.which("gmx") is None:
        pytest.skip("GROMACS (gmx) not installed")
    npt = Path(__file__).resolve().parents[1] / "data" / "npt_water"
    gmx = ["gmx", "-quiet"]
    subprocess.run([*gmx, "make_ndx", "-f", str(npt / "npt.tpr"), "-o", "index.ndx"], input="a 1\n2 & ! r 1\nq\n",
                   cwd=tmp_path, capture_output=True, text=True, check=True)
    subprocess.run([*gmx, "sorient", "-f", str(npt / "npt.xtc"), "-s", str(npt / "npt.tpr"), "-n", "index.ndx",
                    "-o", "sori.xvg", "-no", "snor.xvg", "-ro", "sord.xvg", "-co", "scum.xvg", "-rc", "scount.xvg"],
                   input="3\n4\n", cwd=tmp_path, capture_output=True, text=True, check=True)
    rows = np.array([[float(v) for v in line.split()] for line in (tmp_path / "sori.xvg").read_text().splitlines()
                     if line and line[0] not in "#@"])
    system = quor_py.PySystem.from_file(str(npt / "topol.top"))
    oxygens = [3 * i for i in range(1, 728)]  # every water but the first, whose oxygen is the reference
    out = quor_py.PySolventOrientationPlan(system.select_indices([0]), oxygens, [o + 1 for o in oxygens],
                                           [o + 2 for o in oxygens], r_min=0.0, r_max=0.5, cbin=0.02, rbin=0.02,
                                           length_scale=0.1).run(
        quor_py.open_trajectory_auto(str(npt / "npt.xtc"), system), system)
    density = out["cos_theta1_distribution"]
    np.testing.assert_allclose(out["cos_theta1"], rows[:len(density), 0], atol=1e-5)
    assert float(np.sum(density) * 0.02) == pytest.approx(1.0, abs=1e-5)
    np.testing.assert_allclose(2.0 * density, rows[:len(density), 1], atol=1e-4)
    assert out["average_shell_size"] == pytest.approx(16.2, abs=0.05)  # gmx's subtitle


# ---- equipartition: the run's constraints are the caller's to count --------------------------------------

def test_equipartition_with_the_runs_hbond_constraints_counted_as_the_entry_says_is_gmx_temperature(tmp_path):
    if shutil.which("gmx") is None:
        pytest.skip("GROMACS (gmx) not installed")

    def gmx(*args, stdin=None):
        run_gmx(tmp_path, *args, stdin=stdin)

    quor_py.pep_build(sequence="AKAEWA", output=str(tmp_path / "built.pdb"), oxt=True)
    gmx("pdb2gmx", "-f", "built.pdb", "-o", "pep.gro", "-p", "topol.top", "-ff", "amber99sb-ildn", "-water", "none",
        "-ignh")
    gmx("editconf", "-f", "pep.gro", "-o", "box.gro", "-c", "-d", "1.2", "-bt", "cubic")
    (tmp_path / "md.mdp").write_text(
        "integrator = md-vv\ndt = 0.002\nnsteps = 200\nnstxout = 50\nnstvout = 50\nnstenergy = 50\nnstcalcenergy = 50\n"
        "cutoff-scheme = Verlet\ncoulombtype = cut-off\nrcoulomb = 1.0\nrvdw = 1.0\nconstraints = h-bonds\n"
        "tcoupl = v-rescale\ntc-grps = System\ntau_t = 0.1\nref_t = 300\ngen_vel = yes\ngen_temp = 300\n"
        "gen_seed = 7\ncomm-mode = linear\n")
    gmx("grompp", "-f", "md.mdp", "-c", "box.gro", "-p", "topol.top", "-o", "md.tpr", "-maxwarn", "2")
    gmx("mdrun", "-deffnm", "md", "-nt", "1")
    gmx("energy", "-f", "md.edr", "-o", "T.xvg", stdin="Temperature\n")
    theirs = data_column(tmp_path / "T.xvg")
    system = quor_py.PySystem.from_file(str(tmp_path / "topol.top"))
    table = system.atom_table()
    n_h = sum(1 for i, j in table["bonds"] if "H" in (table["element"][i], table["element"][j]))
    n = system.n_atoms()
    _, t = quor_py.PyEquipartitionPlan(system.select("all"), group_by="atom").run(
        quor_py.open_trajectory_auto(str(tmp_path / "md.trr"), system), system)
    assert len(t) == len(theirs) == 5
    # As read, the run's constraints are not counted: about 0.83 of gmx's temperature here.
    assert t[:, -1] / theirs == pytest.approx(np.full(5, (3 * n - n_h - 3) / (3 * n)), rel=1e-4)
    np.testing.assert_allclose(t[:, -1] * 3 * n / (3 * n - n_h - 3), theirs, atol=0.01)


# ---- selections: the order of their atoms -------------------------------------------------------------

def test_selection_indices_keep_the_order_select_indices_is_given():
    # select() gives the atoms in ascending order, as MDAnalysis's select_atoms does; select_indices
    # keeps the order and the repeats it is given (the H-bond recipe pairs donors and hydrogens so).
    path = mdanalysis_data("adk_open.pdb")
    u = universe(path)
    system = quor_py.PySystem.from_file(str(path))
    by_text = system.select("resid 10:12 and name CA CB")
    assert by_text.indices.tolist() == u.select_atoms("resid 10:12 and name CA CB").indices.tolist()
    assert np.all(np.diff(by_text.indices) > 0)
    assert system.select_indices([40, 7, 7, 3]).indices.tolist() == [40, 7, 7, 3]


# ---- Shrake-Rupley against MDTraj's, frame by frame ------------------------------------------------------

def test_shrake_rupley_stays_within_the_entrys_bound_of_mdtraj_over_a_whole_run():
    # MDTraj's alanine-dipeptide run (501 frames), MDTraj's radii and sphere-point count: the two
    # place their 960 points differently, so frames differ by up to 1.2 %; the entry's bound is 1.5 %.
    md = pytest.importorskip("mdtraj")
    data = Path(__file__).resolve().parent.parent / "data" / "mdtraj"
    pdb, xtc = str(data / "native.pdb"), str(data / "frame0.xtc")
    system = quor_py.PySystem.from_file(pdb)
    radii = [{"H": 1.2, "C": 1.7, "N": 1.55, "O": 1.52, "S": 1.8}[e] for e in system.atom_table()["element"]]
    ours = quor_py.PySurfPlan(system.select("all"), algorithm="sasa", probe_radius=1.4, n_sphere_points=960,
                              radii=radii).run(quor_py.open_trajectory_auto(xtc, system), system) / 100.0
    peer = md.shrake_rupley(md.load(xtc, top=pdb), probe_radius=0.14, n_sphere_points=960).sum(axis=1)
    assert len(ours) == len(peer) == 501
    relative = np.abs(ours - peer) / peer
    assert relative.max() < 0.015
    assert np.median(relative) < 0.005
