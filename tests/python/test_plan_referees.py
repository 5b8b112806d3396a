"""Analyses that must give their peer's number, one table per class of plan, on files no one here
wrote (MDAnalysisTests, GROMACS runs, PDB files MDAnalysis writes) or on frames whose answer numpy
recomputes from the definition:

- every per-chain plan: chains in the order they first appear, bonded molecules where the System
  knows its bonds, and the bond and angle histograms of real bonds;
- the persistence length against MDAnalysis's PersistenceLength, stiff to flexible;
- every plan that unwraps, in a rhombic dodecahedron, against MDAnalysis's NoJump;
- every lag plan: lags no pair of frames reached read NaN, never 0;
- every trajectory-producing plan: each frame's cell, triclinic ones included, comes back and the
  writers take it;
- and the single plans whose numbers were off: ring pucker phase, thermal velocities, the van Hove
  integral, GIST direct energies, S(q) without periodicity, RDF by molecule, equipartition,
  toroidal transitions, the GRO writer's columns and frame lists naming missing frames.
"""

from __future__ import annotations

import math
import os
import shutil
import warnings

from pathlib import Path

import numpy as np
import pytest

from trajtool import mdanalysis_data

quor_py = pytest.importorskip("quor_py")
mda = pytest.importorskip("MDAnalysis")
pytestmark = pytest.mark.filterwarnings("ignore")


def frames_of(u, atoms=None, stop=None):
    ag = u.atoms if atoms is None else atoms
    return np.array([ag.positions.copy() for _ in u.trajectory[:stop]], dtype=np.float32)


# ---- per-chain plans --------------------------------------------------------------------------------

def chain_reference(coords, chains, bonds, angles, bins, r_max):
    """The definitions in numpy: per frame and chain Rg, end-to-end, contour (over the chain's
    bonds), and histograms over bonds and bonded triples."""
    out = {"rg": [], "end": [], "contour": []}
    for x in coords.astype(np.float64):
        out["rg"].append([np.sqrt(((x[c] - x[c].mean(0)) ** 2).sum(1).mean()) for c in chains])
        out["end"].append([np.linalg.norm(x[c[-1]] - x[c[0]]) for c in chains])
        out["contour"].append([np.linalg.norm(np.diff(x[c], axis=0), axis=1).sum() for c in chains])
    b = np.asarray(bonds)
    lengths = np.linalg.norm(coords[:, b[:, 1]] - coords[:, b[:, 0]], axis=-1).ravel()
    a = np.asarray(angles)
    u = coords[:, a[:, 0]] - coords[:, a[:, 1]]
    w = coords[:, a[:, 2]] - coords[:, a[:, 1]]
    cosine = (u * w).sum(-1) / np.linalg.norm(u, axis=-1) / np.linalg.norm(w, axis=-1)
    theta = np.degrees(np.arccos(np.clip(cosine, -1, 1))).ravel()
    out["bond_hist"] = np.histogram(lengths, bins=bins, range=(0, r_max))[0]
    out["angle_hist"] = np.histogram(theta, bins=bins, range=(0, 180))[0]
    return {k: np.asarray(v) for k, v in out.items()}


def bonded_triples(bonds):
    partners = {}
    for i, j in bonds:
        partners.setdefault(i, []).append(j)
        partners.setdefault(j, []).append(i)
    return [(a, b, c) for b, around in partners.items() for k, a in enumerate(around) for c in around[k + 1:]]


def path_order(atoms, bonds):
    """The atoms of an unbranched molecule from one end along its bonds."""
    partners = {a: [] for a in atoms}
    for i, j in bonds:
        partners[i].append(j)
        partners[j].append(i)
    order = [min(a for a in atoms if len(partners[a]) == 1)]
    while len(order) < len(atoms):
        order.append(next(p for p in partners[order[-1]] if p not in order[-2:]))
    return order


@pytest.fixture(scope="module")
def three_chains():
    """4E43 (chains A, B, C, CONECT only for its ligands), chain by chain as CA traces: chain C's
    letter is also an atom name, so its label is known before B's."""
    path = str(mdanalysis_data("4E43.pdb"))
    system = quor_py.PySystem.from_file(path)
    sel = system.select("name CA and protein")
    ca = np.asarray(sel.indices)
    labels = np.asarray(system.atom_table()["chain"])[ca]
    chains = [list(ca[labels == c]) for c in dict.fromkeys(labels.tolist())]
    assert [labels[ca == c[0]][0] for c in chains] == ["A", "B", "C"]
    traj = quor_py.PyTrajectory.open_pdb(path, system)
    coords = np.asarray(traj.read_chunk()["coords"], dtype=np.float32)
    consecutive = [(c[k], c[k + 1]) for c in chains for k in range(len(c) - 1)]
    triples = [(c[k], c[k + 1], c[k + 2]) for c in chains for k in range(len(c) - 2)]
    return system, sel, traj, coords, chains, consecutive, triples


@pytest.fixture(scope="module")
def melt(tmp_path_factory):
    """Six linear chains of 24 beads written by MDAnalysis as a PDB with CONECT records and no
    chain letters, three frames; the chains' atoms are listed out of bond order."""
    rng = np.random.default_rng(7)
    n_chains, n_beads = 6, 24
    order = [list(rng.permutation(n_beads)) for _ in range(n_chains)]
    bonds, positions = [], []
    for c in range(n_chains):
        first = c * n_beads
        slot = {bead: first + k for k, bead in enumerate(order[c])}
        bonds += [(slot[b], slot[b + 1]) for b in range(n_beads - 1)]
    u = mda.Universe.empty(n_chains * n_beads, n_residues=n_chains, atom_resindex=np.repeat(np.arange(n_chains), n_beads),
                           trajectory=True)
    u.add_TopologyAttr("name", ["C"] * u.atoms.n_atoms)
    u.add_TopologyAttr("type", ["C"] * u.atoms.n_atoms)
    u.add_TopologyAttr("resname", ["PE"] * n_chains)
    u.add_TopologyAttr("resid", np.arange(1, n_chains + 1))
    u.add_TopologyAttr("bonds", bonds)
    for _ in range(3):
        x = np.zeros((n_chains * n_beads, 3))
        for c in range(n_chains):
            walk = np.cumsum(rng.normal(size=(n_beads, 3)), axis=0)
            walk = np.vstack([[0, 0, 0], np.cumsum(1.5 * np.diff(walk, axis=0) /
                                                    np.linalg.norm(np.diff(walk, axis=0), axis=1)[:, None], axis=0)])
            x[[c * n_beads + k for k in range(n_beads)]] = walk[order[c]] + 12.0 * c
        positions.append(x)
    path = tmp_path_factory.mktemp("melt") / "melt.pdb"
    with mda.Writer(str(path), n_atoms=u.atoms.n_atoms, multiframe=True) as w:
        for x in positions:
            u.atoms.positions = x
            w.write(u.atoms)
    u = mda.Universe(str(path))
    assert set(u.atoms.chainIDs) <= {"", "X"} and len(u.bonds) == len(bonds)
    chains = [path_order(list(f.indices), [tuple(b.indices) for b in f.bonds]) for f in u.atoms.fragments]
    bond_list = [tuple(b.indices) for b in u.bonds]
    system = quor_py.PySystem.from_file(str(path))
    return system, system.select("all"), quor_py.PyTrajectory.open_pdb(str(path), system), frames_of(u), chains, \
        bond_list, bonded_triples(bond_list)


@pytest.fixture(scope="module")
def adk_heavy(tmp_path_factory):
    """AdK's heavy atoms from the CHARMM PSF written by MDAnalysis to a PDB with CONECT records for
    every bond: one bonded molecule, side chains and all."""
    u = mda.Universe(str(mdanalysis_data("adk.psf")), str(mdanalysis_data("adk_dims.dcd")))
    heavy = u.select_atoms("not name H*")
    path = tmp_path_factory.mktemp("adk") / "adk_heavy.pdb"
    with mda.Writer(str(path), n_atoms=heavy.n_atoms, multiframe=True) as w:
        for _ in u.trajectory[:2]:
            w.write(heavy)
    u = mda.Universe(str(path))
    bond_list = [tuple(b.indices) for b in u.bonds]
    system = quor_py.PySystem.from_file(str(path))
    return system, system.select("all"), quor_py.PyTrajectory.open_pdb(str(path), system), frames_of(u), \
        [list(u.atoms.indices)], bond_list, bonded_triples(bond_list)


CHAIN_PLANS = [
    ("rg", lambda sel: quor_py.PyChainRgPlan(sel)),
    ("end", lambda sel: quor_py.PyEndToEndPlan(sel)),
    ("contour", lambda sel: quor_py.PyContourLengthPlan(sel)),
    ("bond_hist", lambda sel: quor_py.PyBondLengthDistributionPlan(sel, 40, 8.0)),
    ("angle_hist", lambda sel: quor_py.PyBondAngleDistributionPlan(sel, 40, True)),
]


@pytest.mark.parametrize("case", ["three_chains", "melt", "adk_heavy"])
@pytest.mark.parametrize("key,make", CHAIN_PLANS, ids=[k for k, _ in CHAIN_PLANS])
def test_per_chain_plans_against_the_definition(request, case, key, make):
    system, sel, traj, coords, chains, bonds, triples = request.getfixturevalue(case)
    if key in ("end", "contour") and case == "adk_heavy":
        pytest.skip("a branched molecule has no ends or contour to compare")
    ref = chain_reference(coords, chains, bonds, triples, 40, 8.0)
    traj.reset()
    out = make(sel).run(traj, system)
    if key.endswith("hist"):
        centres, counts = out
        # Values on a bin edge may fall either side between two single-precision roundings.
        assert counts.sum() == ref[key].sum() and np.abs(counts.astype(np.int64) - ref[key]).sum() <= 2
    else:
        np.testing.assert_allclose(out, ref[key], rtol=2e-5, atol=2e-4)


def test_bond_lengths_of_a_protein_are_bonds(adk_heavy):
    system, sel, traj, *_ = adk_heavy
    traj.reset()
    centres, counts = quor_py.PyBondLengthDistributionPlan(sel, 40, 4.0).run(traj, system)
    # Heavy-atom bonds of a protein lie between 1.1 and 2 Å.
    assert counts[(centres < 1.1) | (centres > 2.0)].sum() == 0 and counts.sum() > 0


# ---- persistence length -----------------------------------------------------------------------------

def freely_rotating(rng, n_frames, n_chains, n_beads, cos_theta, bond=1.5):
    """Chains whose successive bonds keep the angle arccos(cos_theta) with random torsions:
    C(l) = cos_theta^l, so lp = -bond / ln(cos_theta)."""
    m = n_frames * n_chains
    u = np.tile([1.0, 0.0, 0.0], (m, 1))
    points = [np.zeros((m, 3))]
    for _ in range(n_beads - 1):
        r = rng.normal(size=(m, 3))
        r -= (r * u).sum(1)[:, None] * u
        r /= np.linalg.norm(r, axis=1)[:, None]
        u = cos_theta * u + math.sqrt(1 - cos_theta ** 2) * r
        u /= np.linalg.norm(u, axis=1)[:, None]
        points.append(points[-1] + bond * u)
    x = np.stack(points, axis=1).reshape(n_frames, n_chains, n_beads, 3)
    x += 40.0 * np.arange(n_chains)[None, :, None, None] * np.array([1.0, 0, 0])
    return x.reshape(n_frames, n_chains * n_beads, 3).astype(np.float32)


def chain_system(n_chains, n_beads):
    n = n_chains * n_beads
    return quor_py.PySystem.from_arrays({"name": ["C"] * n, "chain_id": np.repeat(np.arange(n_chains), n_beads).tolist(),
                                         "resid": np.tile(np.arange(n_beads), n_chains).tolist()})


def mda_persistence(coords, n_chains, n_beads):
    polymer = pytest.importorskip("MDAnalysis.analysis.polymer")
    u = mda.Universe.empty(n_chains * n_beads, n_residues=n_chains,
                           atom_resindex=np.repeat(np.arange(n_chains), n_beads), trajectory=True)
    u.load_new(coords, order="fac")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return polymer.PersistenceLength([r.atoms for r in u.residues]).run().results


@pytest.mark.parametrize("cos_theta", [0.3, 0.6, 0.9, 0.98])
def test_persistence_length_against_mdanalysis_from_flexible_to_stiff(cos_theta):
    n_frames, n_chains, n_beads = 12, 20, 50
    coords = freely_rotating(np.random.default_rng(3), n_frames, n_chains, n_beads, cos_theta)
    system = chain_system(n_chains, n_beads)
    ours = quor_py.PyPersistenceLengthPlan(system.select("all")).run(quor_py.PyTrajectory.from_numpy(coords), system)
    ref = mda_persistence(coords, n_chains, n_beads)
    np.testing.assert_allclose(ours["bond_autocorrelation"], ref.bond_autocorrelation, atol=2e-4)
    assert ours["lp"] == pytest.approx(ref.lp, rel=0.2)
    assert ours["lp"] == pytest.approx(-1.5 / math.log(cos_theta), rel=0.2)
    assert ours["kuhn_length"] == pytest.approx(2 * ours["lp"])
    s = np.arange(n_beads - 1) * ours["lb"]
    np.testing.assert_allclose(ours["fit"], np.exp(-s / ours["lp"]), rtol=1e-5, atol=1e-7)


def test_persistence_sums_hold_many_bonds():
    # 100 chains of 50 beads over 200 frames: a million products per lag, which single precision
    # sums with a visible loss.
    n_frames, n_chains, n_beads = 200, 100, 50
    coords = freely_rotating(np.random.default_rng(5), n_frames, n_chains, n_beads, 0.8)
    system = chain_system(n_chains, n_beads)
    ours = quor_py.PyPersistenceLengthPlan(system.select("all")).run(quor_py.PyTrajectory.from_numpy(coords), system)
    c = ours["bond_autocorrelation"]
    assert c[0] == pytest.approx(1.0, abs=1e-6)
    np.testing.assert_allclose(c[:6], 0.8 ** np.arange(6), atol=5e-3)


# ---- plans that unwrap ------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def dodecahedron(tmp_path_factory):
    """The GROMACS run of AdK in water in a rhombic dodecahedron (MDAnalysisTests, 10 frames), copied
    where MDAnalysis may write its offsets."""
    where = tmp_path_factory.mktemp("adk_oplsaa")
    paths = {}
    for name in ("adk_oplsaa.gro", "adk_oplsaa.xtc", "adk_oplsaa.trr"):
        paths[name.split(".")[1]] = str(shutil.copy(mdanalysis_data(name), where / name))
    u = mda.Universe(paths["gro"], paths["xtc"])
    assert u.dimensions[3:].tolist() == pytest.approx([60.0, 60.0, 90.0])
    return u, quor_py.PySystem.from_file(paths["gro"]), paths


def unwrapped_msd(u, atoms):
    """MSD per lag of the atoms, unwrapped by MDAnalysis's NoJump and by its definition in numpy, in
    double precision: in the fractional coordinates of each frame's own cell, each position moved by
    whole cell vectors to within half a cell of the last unwrapped one (this run's cell changes a
    little from frame to frame, under pressure coupling)."""
    from MDAnalysis.lib.mdamath import triclinic_vectors
    from MDAnalysis.transformations import NoJump

    raw = frames_of(u, atoms).astype(np.float64)
    cells = [triclinic_vectors(ts.dimensions).astype(np.float64) for ts in u.trajectory]
    exact = [raw[0]]
    last = raw[0] @ np.linalg.inv(cells[0])
    for t in range(1, len(raw)):
        f = raw[t] @ np.linalg.inv(cells[t])
        last = f - np.round(f - last)
        exact.append(last @ cells[t])
    v = mda.Universe(u.filename, u.trajectory.filename)
    v.trajectory.add_transformations(NoJump())
    peer = frames_of(v, v.atoms[atoms.indices]).astype(np.float64)

    def msd(x):
        return np.array([np.mean(np.sum((x[k:] - x[:len(x) - k]) ** 2, axis=-1)) for k in range(1, len(x))])
    return msd(np.array(exact)), msd(peer), raw


UNWRAPPING = [
    ("msd ring", lambda sel, n: quor_py.PyMsdPlan(sel, group_by="atom", lag_mode="ring", max_lag=9)),
    ("msd multi-tau", lambda sel, n: quor_py.PyMsdPlan(sel, group_by="atom", lag_mode="multi_tau")),
    ("msd fft", lambda sel, n: quor_py.PyMsdPlan(sel, group_by="atom", lag_mode="fft")),
    ("msd by residue", lambda sel, n: quor_py.PyMsdPlan(sel, group_by="resid", lag_mode="ring", max_lag=9)),
    # Plans whose results are not an MSD column: read the same as on the frames unwrapped in numpy.
    ("conductivity", lambda sel, n: quor_py.PyConductivityPlan(sel, [(-1.0) ** i for i in range(n)], 300.0,
                                                               group_by="atom", lag_mode="ring", max_lag=9)),
    ("van hove", lambda sel, n: quor_py.PyVanHovePlan(sel, r_bin=0.5, r_max=40.0)),
]


@pytest.mark.parametrize("name,make", UNWRAPPING, ids=[n for n, _ in UNWRAPPING])
def test_unwrapping_plans_remove_jumps_through_a_triclinic_cell(dodecahedron, name, make):
    u, system, paths = dodecahedron
    water = u.select_atoms("name OW")[:300]
    traj = quor_py.open_trajectory_auto(paths["xtc"], system)
    plan = make(system.select_indices(water.indices.tolist()), u.atoms.n_atoms)
    if name in ("conductivity", "van hove"):
        # The selected waters unwrapped by the definition above (each frame's own cell, whole cell
        # vectors to within half a cell of the last position), written with the cells to a TRR.
        from MDAnalysis.lib.mdamath import triclinic_vectors

        every = frames_of(u).astype(np.float64)
        cells = [triclinic_vectors(ts.dimensions).astype(np.float64) for ts in u.trajectory]
        last = every[0][water.indices] @ np.linalg.inv(cells[0])
        for t in range(1, len(every)):
            f = every[t][water.indices] @ np.linalg.inv(cells[t])
            last = f - np.round(f - last)
            every[t][water.indices] = last @ cells[t]
        path = str(Path(paths["xtc"]).with_name(f"unwrapped_{name.replace(' ', '_')}.trr"))
        writer = quor_py.PyTrajectoryWriter.open(path, "trr", u.atoms.n_atoms)
        for t, cell in enumerate(cells):
            writer.write_frame(np.ascontiguousarray(every[t], np.float32),
                               box_matrix=np.ascontiguousarray(cell, np.float32), time_ps=float(u.trajectory[t].time))
        del writer
        as_read = plan.run(traj, system)
        unwrapped = make(system.select_indices(water.indices.tolist()), u.atoms.n_atoms).run(
            quor_py.open_trajectory_auto(path, system), system)
        for x, y in zip(as_read if isinstance(as_read, tuple) else as_read.values(),
                        unwrapped if isinstance(unwrapped, tuple) else unwrapped.values()):
            if isinstance(x, np.ndarray):
                np.testing.assert_allclose(x, y, rtol=1e-4, atol=1e-6)
        return
    time, data = plan.run(traj, system)
    exact, peer, raw = unwrapped_msd(u, water)
    lag = np.rint(time / u.trajectory.dt).astype(int)
    keep = (lag >= 1) & (lag < len(u.trajectory)) & ~np.isnan(data[:, -1])
    assert keep.sum() >= 3
    # Waters cross the cell within the run: the positions as read jump by whole cell vectors.
    assert np.abs(np.diff(raw, axis=0)).max() > 30.0
    np.testing.assert_allclose(data[keep, -1], exact[lag[keep] - 1], rtol=1e-5)
    np.testing.assert_allclose(data[keep, -1], peer[lag[keep] - 1], rtol=1e-5)


@pytest.fixture(scope="module")
def npt_walk(tmp_path_factory):
    """Sixty particles on a random walk of 0.8 Å steps in a box that breathes as a barostat scales it
    (x and y from 30 to 27 Å and back, z the other way), stored wrapped into the cell, and once more
    with every particle moved by a random number of cell vectors in every later frame: as other writers,
    or `trjconv -pbc mol`, may store them. Written as XTC by MDAnalysis, one topology for both."""
    rng = np.random.default_rng(11)
    n_frames, n = 40, 60
    lx = 28.5 + 1.5 * np.cos(np.linspace(0.0, 2 * np.pi, n_frames))
    boxes = np.stack([lx, lx, 3600.0 / (lx * lx) * 7.5, np.full(n_frames, 90.0), np.full(n_frames, 90.0),
                      np.full(n_frames, 90.0)], axis=1)
    # The motion in the fractional coordinates of each frame's own cell, as a barostat scales it.
    frac = np.cumsum(rng.normal(0.0, 0.8 / 28.5, (n_frames, n, 3)), axis=0) + rng.random((1, n, 3))
    wrapped = (frac - np.floor(frac)) * boxes[:, None, :3]
    shifts = rng.integers(-2, 3, (n_frames, n, 3))
    shifts[0] = 0  # NoJump keeps the first frame's images, whose cell vectors change with the box
    shifted = wrapped + shifts * boxes[:, None, :3]
    where = tmp_path_factory.mktemp("npt")
    top = where / "walk.pdb"
    u = mda.Universe.empty(n, n_residues=n, atom_resindex=np.arange(n), trajectory=True)
    u.add_TopologyAttr("name", ["W"] * n)
    u.add_TopologyAttr("resname", ["W"] * n)
    u.add_TopologyAttr("resid", np.arange(1, n + 1))
    u.atoms.positions = wrapped[0]
    u.dimensions = boxes[0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u.atoms.write(str(top))
    paths = {}
    for name, xyz in (("wrapped", wrapped), ("shifted", shifted)):
        paths[name] = str(where / f"{name}.xtc")
        with mda.Writer(paths[name], n) as w:
            for t in range(n_frames):
                u.atoms.positions = xyz[t]
                u.dimensions = boxes[t]
                w.write(u.atoms)
    return str(top), paths


def nojump_msd(top, xtc):
    """MSD per lag (1 ... frames - 1) of the particles unwrapped by MDAnalysis's NoJump, all origins."""
    from MDAnalysis.transformations import NoJump

    u = mda.Universe(top, xtc)
    u.trajectory.add_transformations(NoJump())
    x = frames_of(u).astype(np.float64)
    return np.array([np.mean(np.sum((x[k:] - x[:len(x) - k]) ** 2, axis=-1)) for k in range(1, len(x))]), x


def test_unwrapping_under_a_changing_box_is_nojumps_whatever_image_is_stored(npt_walk):
    """Under pressure coupling every MSD plan unwraps as NoJump does, so the MSD of a run as written
    is the MSD of the same run stored at other images (within the XTC's 0.01 Å precision), and
    equals MDAnalysis's after NoJump. Stepping to the nearest image of each frame's own box would
    pick up a box length's change whenever a particle's stored image shifts. The file stored wrapped
    is followed by default; the one at random images spreads over five cells, which the default reads
    as a trajectory its writer unwrapped, so it is followed by naming `unwrap="nojump"`."""
    top, paths = npt_walk
    system = quor_py.PySystem.from_file(top)
    totals = {}
    for name, xtc in paths.items():
        peer, x = nojump_msd(top, xtc)
        unwrap = {"unwrap": "nojump"} if name == "shifted" else {}
        time, data = quor_py.PyMsdPlan(system.select("all"), group_by="atom", lag_mode="ring", max_lag=39,
                                       **unwrap).run(quor_py.open_trajectory_auto(xtc, system), system)
        lag = np.rint(time / np.min(time[time > 0])).astype(int)
        keep = (lag >= 1) & (lag < 40)
        assert keep.sum() == 39
        np.testing.assert_allclose(data[keep, -1], peer[lag[keep] - 1], rtol=1e-5, err_msg=name)
        lateral = quor_py.PyLipidMsdPlan(system.select("all"), **unwrap).run(
            quor_py.open_trajectory_auto(xtc, system), system)
        lateral_peer = np.array([np.mean(np.sum((x[k:, :, :2] - x[:len(x) - k, :, :2]) ** 2, axis=-1), axis=0)
                                 for k in range(1, len(x))]).T
        np.testing.assert_allclose(lateral["values"][:, 1:], lateral_peer, rtol=1e-5, atol=1e-4, err_msg=name)
        totals[name] = data[keep, -1]
    np.testing.assert_allclose(totals["shifted"], totals["wrapped"], rtol=1e-3)


# ---- lag plans --------------------------------------------------------------------------------------

N_LAG_FRAMES = 12


@pytest.fixture(scope="module")
def ions():
    """Four two-atom residues, cation, anion, cation, anion, on a random walk in a 30 Å box, twelve
    frames 1 ps apart."""
    rng = np.random.default_rng(11)
    base = np.array([[0, 0, 0], [1, 0, 0]] * 4, dtype=np.float64) + np.repeat(rng.uniform(5, 25, (4, 3)), 2, axis=0)
    coords = (base + np.cumsum(rng.normal(scale=0.3, size=(N_LAG_FRAMES, 8, 3)), axis=0)).astype(np.float32)
    system = quor_py.PySystem.from_arrays({"name": ["A", "B"] * 4, "resid": [1, 1, 2, 2, 3, 3, 4, 4]},
                                          coords[0].astype(np.float64))

    def traj():
        return quor_py.PyTrajectory.from_numpy(coords, box=np.full(3, 30.0), time_ps=np.arange(float(N_LAG_FRAMES)))
    return system, traj, coords


RING = {"lag_mode": "ring", "max_lag": 20}


def lag_rows(out):
    """(lags, rows) of a lag plan's result, whatever its form."""
    if isinstance(out, dict) and "conductivity" in out:
        return out["conductivity_time"], out["conductivity"]
    if isinstance(out, dict):
        return out["time"], out["matrix"]
    return out[0], out[1]


LAG_PLANS = [
    ("msd", lambda s: quor_py.PyMsdPlan(s.select("all"), group_by="atom", **RING)),
    ("msd multi-tau", lambda s: quor_py.PyMsdPlan(s.select("all"), group_by="atom", lag_mode="multi_tau")),
    ("rotational acf", lambda s: quor_py.PyRotAcfPlan(s.select("all"), orientation=(1, 2), **RING)),
    ("ion pairs", lambda s: quor_py.PyIonPairCorrelationPlan(s.select("all"), 6.0, 6.0, group_types=[0, 1, 0, 1],
                                                             **RING)),
    ("velocity acf", lambda s: quor_py.PyVelocityAutoCorrPlan(s.select("all"), **RING)),
    ("atomic correlation", lambda s: quor_py.PyAtomicCorrelationPlan(s.select("all"), **RING)),
    ("cross correlation", lambda s: quor_py.PyCrossCorrelationPlan(s.select_indices([0, 1]), s.select_indices([4, 5]),
                                                                   **RING)),
    ("van hove", lambda s: quor_py.PyVanHovePlan(s.select("all"), r_bin=0.5, r_max=10.0, sqrt_time_bin=0.4)),
    ("charge current", lambda s: quor_py.PyCurrentPlan(s.select("all"), [1.0, -1.0] * 4, 300.0, group_by="atom", **RING)),
]


@pytest.mark.parametrize("name,make", LAG_PLANS, ids=[n for n, _ in LAG_PLANS])
def test_lags_without_pairs_read_nan_in_every_lag_plan(ions, name, make):
    system, traj, coords = ions
    out = make(system).run(traj(), system)
    lags, rows = lag_rows(out)
    lags, rows = np.asarray(lags), np.asarray(rows).reshape(len(lags), -1)
    empty = np.isnan(rows).all(axis=1)
    # A row is either all NaN or all numbers; every lag the run reached has its numbers.
    assert (np.isnan(rows).any(axis=1) == empty).all()
    reached = lags < N_LAG_FRAMES - (1 if name == "velocity acf" else 0) - 1e-3
    if name == "van hove":  # square-root time bins: a bin between two lags holds none
        reached = np.asarray(out["counts"]) > 0
    assert not empty[reached].any()
    assert empty[~reached].all()
    if name.startswith("msd"):
        x = coords.astype(np.float64)
        want = {k: np.mean(np.sum((x[k:] - x[:len(x) - k]) ** 2, axis=-1)) for k in range(1, len(x))}
        for lag, row in zip(lags[reached], rows[reached]):
            if lag >= 1 and (name == "msd" or lag < 16):
                assert row[-1] == pytest.approx(want[int(round(lag))], rel=1e-5)


# ---- trajectory-producing plans ---------------------------------------------------------------------

def cells_of(u, stop):
    from MDAnalysis.lib.mdamath import triclinic_vectors

    return np.array([triclinic_vectors(ts.dimensions) for ts in u.trajectory[:stop]], dtype=np.float32)


TRAJECTORY_PLANS = [
    ("image", lambda s: quor_py.PyImageTrajectoryPlan(s.select("all"))),
    ("autoimage", lambda s: quor_py.PyAutoImageTrajectoryPlan(s.select("all"))),
    ("strip", lambda s: quor_py.PyStripTrajectoryPlan(s.select("resname NA+"))),
    ("superpose", lambda s: quor_py.PySuperposeTrajectoryPlan(s.select("name CA"))),
    ("centre", lambda s: quor_py.PyCenterTrajectoryOutputPlan(s.select("name CA"), mode="origin")),
    ("transform", lambda s: quor_py.PyTransformTrajectoryPlan((1.0, 0, 0, 0, 1.0, 0, 0, 0, 1.0), (1.0, 2.0, 3.0))),
    ("running average", lambda s: quor_py.PyRunningAverageTrajectoryPlan(s.select("name CA"), window=2)),
    ("fix image bonds", lambda s: quor_py.PyFixImageBondsTrajectoryPlan(s.select("all"))),
    ("randomize ions", lambda s: quor_py.PyRandomizeIonsTrajectoryPlan(s.select("resname NA+"), seed=3)),
    ("closest", lambda s: quor_py.PyClosestCoordsPlan(s.select("name CA"), s.select("name OW"), 5)),
    ("rotate dihedral", lambda s: quor_py.PyRotateDihedralTrajectoryPlan(
        s.select_indices([0]), s.select_indices([4]), s.select_indices([6]), s.select_indices([8]),
        s.select_indices([8, 9, 10]), 10.0)),
]


@pytest.mark.parametrize("name,make", TRAJECTORY_PLANS, ids=[n for n, _ in TRAJECTORY_PLANS])
def test_trajectory_results_keep_triclinic_cells_for_the_writers(dodecahedron, tmp_path, name, make):
    u, system, paths = dodecahedron
    out = make(system).run(quor_py.open_trajectory_auto(paths["xtc"], system), system)
    frames = len(out["coords"])
    assert frames == len(u.trajectory)
    np.testing.assert_allclose(out["box_matrix"], cells_of(u, frames), atol=2e-3)
    # "box" gives each cell's edges and angles, as MDAnalysis's dimensions.
    np.testing.assert_allclose(out["box"], [ts.dimensions.copy() for ts in u.trajectory][:frames], rtol=1e-5)
    # The cell goes on through a writer, and a peer reads it back.
    coords = np.asarray(out["coords"], dtype=np.float32).reshape(frames, -1, 3)
    path = str(tmp_path / "out.xtc")
    writer = quor_py.PyTrajectoryWriter.open(path, "xtc", coords.shape[1])
    for f in range(frames):
        writer.write_frame(np.ascontiguousarray(coords[f]), box_matrix=np.ascontiguousarray(out["box_matrix"][f]))
    writer.flush()
    del writer
    back = mda.coordinates.XTC.XTCReader(path)
    np.testing.assert_allclose([ts.dimensions for ts in back], [ts.dimensions for ts in u.trajectory], atol=2e-2)


# ---- single plans -----------------------------------------------------------------------------------

def random_rotations(rng, n):
    q = rng.normal(size=(n, 4))
    q /= np.linalg.norm(q, axis=1)[:, None]
    w, x, y, z = q.T
    return np.stack([np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)], -1),
                     np.stack([2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)], -1),
                     np.stack([2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)], -1)], 1)


@pytest.mark.parametrize("n", [5, 6])
def test_ring_pucker_phase_is_the_cremer_pople_phase(n):
    # Rings built with Cremer-Pople phases 0, 45, ..., 315 degrees (heights A cos(phi + 4 pi j / n)
    # about the mean plane, atoms numbered clockwise seen from +z so that R' x R'' points up) read
    # them back, whatever the ring's orientation.
    j = np.arange(n)
    phases = np.arange(0.0, 360.0, 45.0)
    frames = []
    for phi in np.radians(phases):
        frames.append(np.stack([1.3 * np.cos(-2 * np.pi * j / n), 1.3 * np.sin(-2 * np.pi * j / n),
                                0.35 * np.cos(phi + 4 * np.pi * j / n)], axis=1))
    turn = random_rotations(np.random.default_rng(5), 1)[0]
    frames = np.array([f @ turn.T + 7.0 for f in frames], dtype=np.float32)
    system = quor_py.PySystem.from_arrays({"name": [f"C{k}" for k in j], "resid": [1] * n})
    values, got = quor_py.PyPuckerPlan(system.select("all"), "amplitude", True).run(
        quor_py.PyTrajectory.from_numpy(frames), system)
    np.testing.assert_allclose((got - phases + 180) % 360 - 180, 0.0, atol=1e-2)
    np.testing.assert_allclose(values, 0.35 * np.sqrt(0.5), rtol=1e-3)


def test_ribose_pucker_phase_against_mdanalysis_pseudorotation():
    # The riboses of an RNA duplex (CHARMM PDB), all C3'-endo. MDAnalysis's phase_as is the
    # Altona-Sundaralingam pseudorotation phase from the ring torsions; the Cremer-Pople phase of
    # the ring in atom order (C4', O4', C1', C2', C3' here) is that phase less 234 degrees (90 in
    # the order O4', C1', C2', C3', C4'), to within a few degrees, and it does not depend on how
    # the ring lies.
    from MDAnalysis.analysis import nuclinfo

    u = mda.Universe(str(mdanalysis_data("analysis/1k5i_c36.pdb.gz")))
    rings = [r.atoms.select_atoms("name C1' C2' C3' C4' O4'") for r in u.residues[:10]]
    assert list(rings[0].names) == ["C4'", "O4'", "C1'", "C2'", "C3'"]
    system = quor_py.PySystem.from_arrays({"name": list(rings[0].names), "resid": [1] * 5})
    frames = np.array([ring.positions for ring in rings], dtype=np.float32)
    _, phases = quor_py.PyPuckerPlan(system.select("all"), "amplitude", True).run(
        quor_py.PyTrajectory.from_numpy(frames), system)
    want = np.array([nuclinfo.phase_as(u, r.segid, r.resid) for r in u.residues[:10]])
    assert np.all((want < 30) | (want > 355))  # C3'-endo
    np.testing.assert_allclose((phases + 234.0 - want + 180) % 360 - 180, 0.0, atol=4.0)
    x = frames[0].astype(np.float64)
    turned = np.array([(x - x.mean(0)) @ r.T + 10.0 for r in random_rotations(np.random.default_rng(2), 24)],
                      dtype=np.float32)
    _, same = quor_py.PyPuckerPlan(system.select("all"), "amplitude", True).run(
        quor_py.PyTrajectory.from_numpy(turned), system)
    np.testing.assert_allclose((same - phases[0] + 180) % 360 - 180, 0.0, atol=1e-2)


def test_thermal_velocities_hold_the_temperature_asked(dodecahedron):
    u, system, paths = dodecahedron
    masses = np.asarray(system.atom_table()["mass"], dtype=np.float64)
    sel = system.select("all")
    out = quor_py.PySetVelocityPlan(sel, temperature=298.0, seed=4).run(
        quor_py.open_trajectory_auto(paths["xtc"], system), system, frame_indices=[0, 1])
    v = np.asarray(out, dtype=np.float64).reshape(2, -1, 3)
    # Kinetic temperature with kB in g/mol Å^2 / ps^2 per kelvin: velocities in Å/ps.
    # The TIP4P charge sites (MW) have no mass and stay at rest.
    t = (masses[None, :, None] * v * v).sum(axis=(1, 2)) / (3 * np.count_nonzero(masses) * 0.831446261815324)
    np.testing.assert_allclose(t, 298.0, rtol=0.02)


def test_van_hove_integral_is_the_fraction_of_displacements_below_the_radius(ions):
    system, traj, coords = ions
    out = quor_py.PyVanHovePlan(system.select("all"), r_bin=0.25, r_max=12.0, scale_to_average_box=False,
                                remove_pbc_jumps=False).run(traj(), system, integral_radius=1.5)
    x = coords.astype(np.float64)
    want = [1.0] + [np.mean(np.linalg.norm(x[k:] - x[:len(x) - k], axis=-1) < 1.5) for k in range(1, len(x))]
    np.testing.assert_allclose(out["integral"], want, atol=1e-5)


@pytest.mark.parametrize("length_scale,spacing,cutoff", [(None, 1.0, 12.0), (0.1, 0.1, 1.2)])
def test_gist_direct_energy_in_kilojoules_whatever_the_length_unit(length_scale, spacing, cutoff):
    # A TIP3P water beside a sodium ion (ångström coordinates): the Coulomb energy in kJ/mol.
    water = np.array([[0.0, 0.0, 0.0], [0.9572, 0.0, 0.0], [-0.24, 0.9266, 0.0]])
    ion = np.array([[-2.4, -1.2, 0.5]])
    x = np.vstack([water, ion]).astype(np.float32)
    q = [-0.834, 0.417, 0.417, 1.0]
    system = quor_py.PySystem.from_arrays({"name": ["OW", "HW1", "HW2", "NA"], "resid": [1, 1, 1, 2]})
    extra = {} if length_scale is None else {"length_scale": length_scale}
    out = quor_py.PyGistDirectPlan([0], [1], [2], [True], [0, 3], [0, 1, 2], [3], q, [0.0] * 4, [0.0] * 4, [],
                                   spacing, cutoff, False, record_pme_frame_totals=True, **extra).run(
        quor_py.PyTrajectory.from_numpy(x[None]), system)
    r_nm = np.linalg.norm(x[:3].astype(np.float64) - x[3], axis=1) / 10.0
    want = 138.935456 * np.sum(np.array(q[:3]) * q[3] / r_nm)
    assert want < -50.0
    assert out[14][0] == pytest.approx(want, rel=1e-5)


def test_structure_factor_without_periodicity_takes_the_cells_volume_and_the_density_modes(ions):
    system, traj, coords = ions
    r, gr, q, sq = quor_py.PyStructureFactorPlan(system.select("all"), 10, 10.0, 5, 2.0, pbc="none").run(traj(),
                                                                                                           system)
    x = coords.astype(np.float64)
    d = np.linalg.norm(x[:, :, None] - x[:, None], axis=-1)
    counts = np.histogram(d[:, ~np.eye(8, dtype=bool)], bins=10, range=(0, 10.0))[0]
    shell = 4 * np.pi * np.asarray(r, np.float64) ** 2 * 1.0
    # Ordered pairs of distinct ions over the N (N - 1) / V an ideal gas puts in each shell.
    np.testing.assert_allclose(gr, counts / (8 * 7 / 30.0 ** 3 * shell * len(x)), rtol=1e-5)
    # Without images S(q) is |rho(q)|^2 / N averaged over directions: Debye's sum over every pair,
    # those beyond r_max too, N at q = 0.
    qs = np.asarray(q, np.float64)
    pairs = d[:, ~np.eye(8, dtype=bool)]
    with np.errstate(invalid="ignore", divide="ignore"):
        debye = [1 + np.mean(np.where(k > 0, np.sin(k * pairs) / (k * pairs), 1.0).sum(axis=1)) / 8 for k in qs]
    np.testing.assert_allclose(sq, debye, rtol=1e-5, atol=1e-6)
    assert sq[0] == pytest.approx(8.0)
    bare = quor_py.PyTrajectory.from_numpy(coords)
    with pytest.raises(RuntimeError, match='requires box volume: with pbc "none" every frame must carry a box'):
        quor_py.PyStructureFactorPlan(system.select("all"), 10, 10.0, 5, 2.0, pbc="none").run(bare, system)


def test_structure_factor_without_periodicity_is_the_exact_debye_sum_of_an_fcc_cluster():
    # 256 atoms of an fcc lattice (a = 3.6 Å, 4 x 4 x 4 cells) alone in a 100 Å box: the sharp
    # peaks of its S(q) are where summing pairs at binned distances went 1.6 % off.
    cell = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    grid = np.array([[i, j, k] for i in range(4) for j in range(4) for k in range(4)], dtype=np.float64)
    x = (3.6 * (grid[:, None, :] + cell[None]).reshape(-1, 3) + 40.0)
    system = quor_py.PySystem.from_arrays({"name": ["AR"] * 256, "resid": list(range(1, 257))}, x)
    traj = quor_py.PyTrajectory.from_numpy(x[None].astype(np.float32), box=np.full(3, 100.0))
    _, _, q, sq = quor_py.PyStructureFactorPlan(system.select("all"), 50, 20.0, 301, 6.0, pbc="none").run(
        traj, system)
    xf = x.astype(np.float32).astype(np.float64)
    d = np.linalg.norm(xf[:, None] - xf[None], axis=-1)[np.triu_indices(256, 1)]
    qs = np.asarray(q, np.float64)
    want = np.array([1.0 + 2.0 * (np.sinc(k * d / np.pi).sum()) / 256 for k in qs])
    assert want.max() > 40.0  # the Bragg peak near 3.0 / Å
    np.testing.assert_allclose(sq, want, rtol=1e-5, atol=1e-5)


def test_rdf_by_molecule_falls_back_to_residues_without_bonds(dodecahedron):
    u, system, paths = dodecahedron
    ions = system.select("resname NA+")
    water = system.select("resname SOL")

    def rdf(**kw):
        return quor_py.PyRdfPlan(ions, water, 40, 10.0, pbc="none", **kw).run(
            quor_py.open_trajectory_auto(paths["gro"], system), system)

    by_mol, by_res, by_atom = rdf(bymol2=True), rdf(byres2=True), rdf()
    for a, b in zip(by_mol, by_res):
        np.testing.assert_array_equal(a, b)
    assert not np.array_equal(by_mol[-1], by_atom[-1])


def test_equipartition_reads_the_trajectorys_velocities(dodecahedron):
    u, system, paths = dodecahedron
    v = mda.Universe(paths["gro"], paths["trr"])
    masses = np.asarray(system.atom_table()["mass"], dtype=np.float64)
    want = []
    for ts in v.trajectory:
        vel = ts.velocities.astype(np.float64) * 100.0  # Å/ps -> m/s
        ke = 0.5 * masses * 1.6605390666e-27 * (vel * vel).sum(1)
        want.append(np.mean(2 * ke / (3 * 1.380648813e-23)))
    time, data = quor_py.PyEquipartitionPlan(system.select("all"), group_by="atom").run(
        quor_py.open_trajectory_auto(paths["trr"], system), system)
    np.testing.assert_allclose(data[:, -1], want, rtol=1e-4)
    assert 100.0 < data[0, -1] < 200.0
    with pytest.raises(RuntimeError, match="frames_are_velocities=True"):
        quor_py.PyEquipartitionPlan(system.select("all")).run(quor_py.open_trajectory_auto(paths["xtc"], system),
                                                              system)
    # Frames that hold velocities as coordinates, as before, when said so.
    _, rows = quor_py.PyEquipartitionPlan(system.select("all"), group_by="atom", velocity_scale=100.0,
                                          frames_are_velocities=True).run(
        quor_py.PyTrajectory.from_numpy(np.array([ts.velocities.copy() for ts in v.trajectory], np.float32)), system)
    np.testing.assert_allclose(rows[:, -1], want, rtol=1e-4)


def test_toroidal_transitions_are_counted_by_the_runs_that_return_them():
    u = mda.Universe(str(mdanalysis_data("adk.psf")), str(mdanalysis_data("adk_dims.dcd")))
    system = quor_py.PySystem.from_arrays({"name": list(u.atoms.names), "resid": [int(r) for r in u.atoms.resids]})
    backbone = u.select_atoms("backbone and not name O")[:48]
    sel = system.select_indices(backbone.indices.tolist())
    dcd = str(mdanalysis_data("adk_dims.dcd"))
    frames = len(u.trajectory)
    plain = quor_py.PyToroidalDiffusionPlan(sel).run_full(quor_py.open_trajectory_auto(dcd, system), system)
    asked = quor_py.PyToroidalDiffusionPlan(sel, emit_transitions=True, store_transition_states=True)
    full = asked.run_full_with_states(quor_py.open_trajectory_auto(dcd, system), system)
    np.testing.assert_array_equal(plain[1], full[1])
    assert plain[3] == full[3]
    states = full[4]
    assert plain[1].sum() == (frames - 1) * states.shape[1]
    assert plain[3] == pytest.approx(np.mean(states[1:] != states[:-1]), rel=1e-6)
    assert plain[3] > 0.0


def test_gro_writer_refuses_what_its_columns_cannot_hold(tmp_path):
    path = str(tmp_path / "out.gro")
    good = np.array([[1.0, 2.0, 3.0], [99999.0, -9999.0, 0.5]], dtype=np.float32)
    for bad, text in ((np.array([[1.0, 2.0, 3.0], [100000.0, 0, 0]]), "GRO x coordinate '10000"),
                      (np.array([[1.0, -10000.0, 3.0], [0, 0, 0]]), "GRO y coordinate '-1000")):
        writer = quor_py.PyTrajectoryWriter.open(path, "gro", 2)
        writer.write_frame(good, box_lengths=np.full(3, 30.0, np.float32))
        with pytest.raises(RuntimeError, match=text + ".* exceeds fixed-column width"):
            writer.write_frame(bad.astype(np.float32), box_lengths=np.full(3, 30.0, np.float32))
        del writer  # a writer that refused a frame puts no file in place
        assert not os.path.exists(path)
    writer = quor_py.PyTrajectoryWriter.open(path, "gro", 2)
    writer.write_frame(good, box_lengths=np.full(3, 30.0, np.float32))
    del writer
    back = mda.Universe(path)
    assert len(back.trajectory) == 1
    np.testing.assert_allclose(back.atoms.positions, good, atol=1e-2)


@pytest.mark.parametrize("indices,text", [
    ([0, 50], "frame index 50 is out of range: the trajectory has 10 frames"),
    (list(range(12)), "frame index 11 is out of range: the trajectory has 10 frames"),
    ([-11, 0], "frame index -11 is out of range: the trajectory has 10 frames"),
])
def test_frame_lists_naming_missing_frames_are_refused(dodecahedron, indices, text):
    u, system, paths = dodecahedron
    plan = quor_py.PyMsdPlan(system.select("resname NA+"), group_by="atom")
    with pytest.raises(RuntimeError, match=text):
        plan.run(quor_py.open_trajectory_auto(paths["xtc"], system), system, frame_indices=indices)
