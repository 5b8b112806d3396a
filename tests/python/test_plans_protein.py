"""Protein structure plans against MDTraj and MDAnalysis on MDAnalysisTests proteins.

DSSP classes are compared on heavy-atom copies of the proteins and on the adenylate kinase DCD with
explicit hydrogens (DSSP, like the peers, places amide hydrogens itself), hydrogen-bond counts on
the same DCD, Ramachandran angles on the same trajectory.
"""

from __future__ import annotations

import warnings

import numpy as np
import pytest

from proteintool import DSSP_LETTERS, run_plan, topology_of
from trajtool import mdanalysis_data

mda = pytest.importorskip("MDAnalysis")
md = pytest.importorskip("mdtraj")
warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", category=UserWarning)


def simplified(letters: np.ndarray) -> np.ndarray:
    out = np.full(letters.shape, "C")
    out[np.isin(letters, list("HGI"))] = "H"
    out[np.isin(letters, list("EB"))] = "E"
    return out


def heavy_protein(name: str, tmp_path):
    """The protein heavy atoms of an MDAnalysisTests structure, written as PDB by MDAnalysis."""
    u = mda.Universe(str(mdanalysis_data(name)))
    heavy = u.select_atoms("protein and not name H*")
    path = tmp_path / f"{name.split('.')[0]}_heavy.pdb"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        heavy.write(str(path))
    # No cell: MDAnalysis writes a 1 A placeholder CRYST1 for a structure without one.
    path.write_text("".join(line for line in path.read_text().splitlines(True) if not line.startswith("CRYST1")))
    return mda.Universe(str(path)), path


def ours_dssp(u, path, fmt="pdb", **kw):
    meta, values = run_plan(fmt, path, "dssp", {"selection": []}, topology_of(u.atoms), **kw)
    return meta["labels"], DSSP_LETTERS[values.astype(int)]


@pytest.mark.parametrize("name", ["adk_open.pdb", "adk_closed.pdb", "cobrotoxin.pdb", "A6PA6_alpha.pdb"])
def test_dssp_matches_mdtraj_and_mdanalysis(name, tmp_path):
    from MDAnalysis.analysis.dssp import DSSP

    u, path = heavy_protein(name, tmp_path)
    labels, mine = ours_dssp(u, path)
    full = md.compute_dssp(md.load(str(path)), simplified=False)
    assert full.shape == mine.shape
    simple = simplified(mine)
    np.testing.assert_array_equal(simplified(full), md.compute_dssp(md.load(str(path)), simplified=True))
    peer_mda = np.asarray(DSSP(u).run().results.dssp)
    peer_mda = np.where(peer_mda == "-", "C", peer_mda)

    agree_mda = (peer_mda == simple).mean()
    print(f"{name}: mdanalysis {agree_mda:.3f}")
    # MDTraj assigns as the DSSP program does: every letter agrees.
    np.testing.assert_array_equal(mine, full)
    assert agree_mda >= 0.96


@pytest.fixture(scope="module")
def adk():
    """Adenylate kinase in vacuum with amide hydrogens (HN), CHARMM PSF and DCD (98 frames)."""
    psf, dcd = mdanalysis_data("adk.psf"), mdanalysis_data("adk_dims.dcd")
    return mda.Universe(str(psf), str(dcd)), psf, dcd


def test_dssp_over_a_trajectory_with_topology_hydrogens(adk):
    u, psf, dcd = adk
    protein = u.select_atoms("protein")
    labels, mine = ours_dssp(u, dcd, fmt="dcd", chunk=13)
    assert mine.shape == (98, 214)
    assert labels[0] == "MET:1" and labels[-1] == "GLY:214"
    full = md.compute_dssp(md.load(str(dcd), top=str(psf)).atom_slice(protein.indices), simplified=False)
    # The file's HN atoms are not used: the classes are the program's, as MDTraj's are.
    np.testing.assert_array_equal(mine, full)
    # Chunking does not change anything.
    _, one_chunk = ours_dssp(u, dcd, fmt="dcd", chunk=200)
    np.testing.assert_array_equal(one_chunk, mine)


def test_rama_matches_mdanalysis(adk):
    from MDAnalysis.analysis.dihedrals import Ramachandran

    u, _, dcd = adk
    meta, got = run_plan("dcd", dcd, "rama", {"selection": []}, topology_of(u.atoms), chunk=10)
    n = len(meta["labels"])
    assert got.shape == (98, 2 * n) and n == 214
    phi, psi = got[:, 0::2], got[:, 1::2]
    assert np.isnan(phi[:, 0]).all() and np.isnan(psi[:, -1]).all()
    want = Ramachandran(u.select_atoms("protein")).run().results.angles  # residues 2 .. n - 1
    np.testing.assert_allclose(phi[:, 1:-1], want[:, :, 0], atol=2e-3)
    np.testing.assert_allclose(psi[:, 1:-1], want[:, :, 1], atol=2e-3)

    meta, wide = run_plan("dcd", dcd, "rama", {"selection": [], "range360": True}, topology_of(u.atoms))
    np.testing.assert_allclose(wide[:, 2:-2], np.where(got[:, 2:-2] < 0, got[:, 2:-2] + 360, got[:, 2:-2]), atol=1e-4)


@pytest.mark.parametrize("device", ["cpu", "host"])
def test_hbond_counts_match_mdanalysis(adk, device):
    from MDAnalysis.analysis.hydrogenbonds import HydrogenBondAnalysis

    u, _, dcd = adk
    hydrogens = u.select_atoms("protein and name HN")
    donors = [int(h.bonded_atoms[0].index) for h in hydrogens]
    acceptors = [int(i) for i in u.select_atoms("protein and name O").indices]
    base = {"donors": donors, "acceptors": acceptors, "dist_cutoff": 3.0}
    topo = topology_of(u.atoms)
    _, within = run_plan("dcd", dcd, "hbond", base, topo, chunk=20, device=device)
    # Ours counts pairs whose D-H...A angle is at most the cut-off; MDAnalysis those above it: with the
    # same distance cut the two add up to the pairs within the distance.
    angle = {**base, "hydrogens": [int(i) for i in hydrogens.indices], "angle_cutoff": 150.0}
    meta, bent = run_plan("dcd", dcd, "hbond", angle, topo, chunk=20, device=device)
    assert bent.shape == within.shape == (98, 1) and len(meta["time"]) == 98

    hba = HydrogenBondAnalysis(u, hydrogens_sel="protein and name HN", acceptors_sel="protein and name O",
                               d_a_cutoff=3.0, d_h_a_angle_cutoff=150.0, update_selections=False)
    hba.run()
    want = np.bincount(hba.results.hbonds[:, 0].astype(int), minlength=98)
    got = within[:, 0] - bent[:, 0]
    print(f"hbond ({device}): mean {want.mean():.1f} per frame, max |diff| {np.abs(got - want).max()}")
    np.testing.assert_array_equal(got, want)


def test_salt_bridges_match_a_direct_computation(adk):
    u, _, dcd = adk
    charged = u.select_atoms("(resname ARG and name NH1 NH2 NE CZ) or (resname LYS and name NZ) or "
                             "(resname ASP and name OD1 OD2 CG) or (resname GLU and name OE1 OE2 CD)")
    charges = u.atoms.charges.astype(float)
    args = {"selection": [int(i) for i in charged.indices], "charges": charges.tolist(), "group_by": "resid",
            "truncate": 6.0, "contact_cutoff": 4.0}
    meta, got = run_plan("dcd", dcd, "salt_bridge", args, topology_of(u.atoms), chunk=16)

    groups = [charged.select_atoms(f"resid {r.resid}") for r in charged.residues]
    groups = [g for g in groups if abs(charges[g.indices].sum()) > 1e-5]
    want = []
    for _ in u.trajectory:
        centres = [(charges[g.indices, None] * g.positions.astype(float)).sum(0) / charges[g.indices].sum()
                   for g in groups]
        want.append([np.linalg.norm(centres[j] - centres[i])
                     for i in range(len(groups)) for j in range(i + 1, len(groups))])
    want = np.array(want)
    labels = [f"{groups[i][0].resname}{groups[i][0].resid}:{groups[j][0].resname}{groups[j][0].resid}"
              for i in range(len(groups)) for j in range(i + 1, len(groups))]
    kept = want.min(axis=0) < 6.0
    assert meta["labels"] == [l for l, k in zip(labels, kept) if k]
    np.testing.assert_allclose(got, want[:, kept], rtol=1e-5, atol=1e-4)
    print(f"salt bridges: {len(groups)} charged residues, {kept.sum()} pairs within 6 A, "
          f"{(want[:, kept] < 4.0).sum()} contacts")


@pytest.mark.parametrize("case", ["A6PA6_alpha.pdb", "adk"])
def test_helix_geometry_matches_helanal(case, adk):
    """Local twist, rise and axis points per CA window against MDAnalysis HELANAL (same window
    definition); the helix plan's whole-fragment twist and rise against HELANAL's means."""
    from MDAnalysis.analysis.helix_analysis import HELANAL

    if case == "adk":
        u, _, path = adk
        fmt, select = "dcd", "name CA and resid 13-24"
    else:
        path = mdanalysis_data(case)
        u, fmt, select = mda.Universe(str(path)), "pdb", "name CA"
    ca = u.select_atoms(select)
    n = len(ca)
    peer = HELANAL(u, select=select).run().results
    meta, got = run_plan(fmt, path, "helix_orientation", {"ca_selection": [int(i) for i in ca.indices]},
                         topology_of(u.atoms))
    frames = meta["rows"]

    def per_residue(windows):
        out = np.zeros((frames, n))
        out[:, 1], out[:, n - 2] = windows[:, 0], windows[:, -1]
        out[:, 2:n - 2] = 0.5 * (windows[:, :-1] + windows[:, 1:])
        return out

    np.testing.assert_allclose(got["twist"].reshape(frames, n), per_residue(peer.local_twists), atol=2e-4)
    np.testing.assert_allclose(got["rise"].reshape(frames, n), per_residue(peer.local_heights), atol=1e-5)
    np.testing.assert_allclose(got["center"].reshape(frames, n, 3)[:, 1:n - 1], peer.local_origins, atol=1e-4)

    meta, helix = run_plan(fmt, path, "helix", {"selection": [int(i) for i in ca.residues.atoms.indices],
                                                "residue_start": int(ca.resids[0]),
                                                "residue_end": int(ca.resids[-1])}, topology_of(u.atoms))
    print(f"{case}: twist {helix['twist'].mean():.2f} (HELANAL {peer.local_twists.mean():.2f}), "
          f"rise {helix['rise'].mean():.3f} (HELANAL {peer.local_heights.mean():.3f}), "
          f"radius {helix['radius'].mean():.3f}")
    assert abs(helix["twist"].mean() - peer.local_twists.mean()) < 1.5
    assert abs(helix["rise"].mean() - peer.local_heights.mean()) < 0.1  # whole-fragment fit vs local windows
    assert (helix["helicity_fraction"][:n] == 1.0).all()


def test_receptor_ligand_contacts_on_a_real_complex():
    """HIV-1 protease with its inhibitor XK2 (1hvr): the clash and hydrophobic rows against a
    direct classification of the same atom pairs."""
    path = mdanalysis_data("1hvr.pdb")
    u = mda.Universe(str(path))
    receptor, ligand = u.select_atoms("protein"), u.select_atoms("resname XK2")
    topo = topology_of(u.atoms)
    topo["elements"] = [str(e) for e in u.atoms.elements]
    args = {"receptor": [int(i) for i in receptor.indices], "ligand": [int(i) for i in ligand.indices]}
    _, events = run_plan("pdb", path, "docking", args, topo)
    assert events.shape[1] == 6 and (events[:, 0] == 0).all()

    d = np.linalg.norm(receptor.positions[:, None, :].astype(float) - ligand.positions[None, :, :], axis=2)
    carbon = (receptor.elements == "C")[:, None] & (ligand.elements == "C")[None, :]
    r, l = np.nonzero(d <= 2.5)
    clashes = {(receptor.indices[i], ligand.indices[j]) for i, j in zip(r, l)}
    r, l = np.nonzero(carbon & (d > 2.5) & (d <= 4.0))
    hydrophobic = {(receptor.indices[i], ligand.indices[j]) for i, j in zip(r, l)}

    def rows(code):
        return {(int(a), int(b)) for a, b in events[events[:, 3] == code][:, 1:3]}

    assert rows(4) == clashes
    assert rows(2) == hydrophobic
    counts = {int(c): int((events[:, 3] == c).sum()) for c in np.unique(events[:, 3])}
    print(f"1hvr: {len(events)} events by code {counts}")
