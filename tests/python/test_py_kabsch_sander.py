"""Kabsch-Sander bonding pairs from Python: every pair below the bond threshold against all pairs
scored in numpy, MDTraj's sparse matrices on files with crystal waters and insertion codes, a
solvated system whose waters are no residue, empty results, and the dense matrix on request."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import numpy as np
import pytest

from trajtool import mdanalysis_data

quor_py = pytest.importorskip("quor_py")
mda = pytest.importorskip("MDAnalysis")
pytestmark = pytest.mark.filterwarnings("ignore")

COUPLING = 0.42 * 0.20 * 332.0  # kcal/mol A
HYDROGENS = ("H", "HN", "HN1", "H1", "HT1")


def frame_pairs(result, f):
    lo, hi = result["offsets"][f], result["offsets"][f + 1]
    return {(int(a), int(d)): float(e) for a, d, e in zip(result["acceptor"][lo:hi], result["donor"][lo:hi],
                                                           result["energy"][lo:hi])}


def every_bond(residues, x):
    """All acceptor-donor pairs at least two residues apart whose energy is below -0.5 kcal/mol, from
    each residue's N, its first topology amide hydrogen, C and O (the carbonyl O or OT1)."""
    def first(res, names):
        return next((a.index for a in res.atoms if a.name in names), None)
    slots = [{k: first(r, names) for k, names in (("n", ("N",)), ("h", HYDROGENS), ("c", ("C",)),
                                                   ("o", ("O", "OT1")))} for r in residues]
    out = {}
    for a, acc in enumerate(slots):
        for d, don in enumerate(slots):
            if abs(a - d) < 2 or None in (acc["c"], acc["o"], don["n"], don["h"]):
                continue
            r = lambda i, j: np.linalg.norm(x[i] - x[j])  # noqa: E731
            e = COUPLING * (1 / r(acc["o"], don["n"]) + 1 / r(acc["c"], don["h"]) - 1 / r(acc["o"], don["h"])
                            - 1 / r(acc["c"], don["n"]))
            if e < -0.5:
                out[(a, d)] = e
    return out


def test_pairs_are_every_bond_of_the_positions():
    # Adenylate kinase with its CHARMM amide hydrogens: the listed pairs of two frames are exactly
    # those whose energy, scored over every pair in double precision, is below the threshold.
    psf, dcd = str(mdanalysis_data("adk.psf")), str(mdanalysis_data("adk_dims.dcd"))
    u = mda.Universe(psf, dcd)
    a = u.atoms
    system = quor_py.PySystem.from_arrays({"name": list(a.names), "resname": list(a.resnames),
                                           "resid": [int(r) for r in a.resids], "chain": list(a.segids)})
    frames = [0, 60]
    got = quor_py.PyKabschSanderPlan(system.select("all")).run(
        quor_py.open_trajectory_auto(dcd, system), system, frame_indices=frames)
    assert got["rows"] == 2 and got["cols"] == 214 ** 2 and len(got["labels"]) == 214
    assert got["offsets"].dtype == np.uint64 and got["acceptor"].dtype == got["donor"].dtype == np.uint32
    for f, frame in enumerate(frames):
        u.trajectory[frame]
        want = every_bond(u.residues, u.atoms.positions.astype(np.float64))
        ours = frame_pairs(got, f)
        assert len(want) > 140 and ours.keys() == want.keys(), f
        np.testing.assert_allclose([ours[k] for k in want], list(want.values()), rtol=2e-6)
        lo, hi = got["offsets"][f], got["offsets"][f + 1]
        order = np.lexsort((got["donor"][lo:hi], got["acceptor"][lo:hi]))
        assert (order == np.arange(hi - lo)).all()  # (acceptor, donor) order


@pytest.mark.parametrize("name, protein, residues", [
    ("4E43.pdb", 204, 408),      # crystal waters: MDTraj's matrices hold a row for each
    ("1osm.pdb.gz", 185, 185),   # insertion codes
])
def test_pairs_equal_mdtraj_sparse_matrices(name, protein, residues):
    md = pytest.importorskip("mdtraj")
    path = str(mdanalysis_data(name))
    peer = md.load(path)
    assert peer.n_residues == residues
    want = md.geometry.hbond.kabsch_sander(peer)[0].tocoo()
    system = quor_py.PySystem.from_file(path)
    got = quor_py.PyKabschSanderPlan(system.select("all")).run(quor_py.open_trajectory_auto(path, system), system)
    assert len(got["labels"]) == protein and got["cols"] == protein ** 2
    ours = frame_pairs(got, 0)
    index = {r.index: k for k, r in enumerate(r for r in peer.topology.residues if r.is_protein)}
    # MDTraj also scores a residue's N-H against the next residue's C=O and floors at -9.9; it
    # leaves out pairs whose CAs lie 9 A or more apart, which none of these bonds is.
    theirs = {(index[i], index[j]): v for i, j, v in zip(want.row, want.col, want.data) if abs(i - j) >= 2}
    assert len(theirs) > 100 and theirs.keys() == ours.keys()
    assert all(v > -9.9 for v in theirs.values())
    np.testing.assert_allclose([ours[k] for k in theirs], list(theirs.values()), atol=5e-5)


def test_solvated_system_lists_the_protein_pairs_alone():
    # 214 residues of protein among 11,302 with water and ions: the waters are no residue, so the
    # result is the protein's, and the dense matrix is residues² of the protein alone.
    gro, xtc = str(mdanalysis_data("adk_oplsaa.gro")), str(mdanalysis_data("adk_oplsaa.xtc"))
    system = quor_py.PySystem.from_file(gro)

    def run(text, **kw):
        plan = quor_py.PyKabschSanderPlan(system.select(text))
        return plan.run(quor_py.open_trajectory_auto(xtc, system), system, **kw)

    everything, protein = run("all", dense=True), run("protein")
    assert everything["labels"] == protein["labels"] and len(protein["labels"]) == 214
    assert everything["rows"] == 10 and everything["cols"] == 214 ** 2
    for key in ("offsets", "acceptor", "donor", "energy"):
        np.testing.assert_array_equal(everything[key], protein[key], err_msg=key)
    pairs = everything["energy"].size
    assert 10 * 100 < pairs < 10 * 2 * 214  # a few bonds per residue, nothing per water
    dense = everything["energies"]
    assert dense.shape == (10, 214 ** 2) and dense.dtype == np.float32
    assert np.isfinite(dense).sum() == pairs
    for f in (0, 9):
        for (a, d), e in frame_pairs(everything, f).items():
            assert dense[f, a * 214 + d] == np.float32(e)


def test_no_frame_gives_empty_results():
    # (A selection without an amino acid is refused: test_py_protein.py.)
    gro, xtc = str(mdanalysis_data("adk_oplsaa.gro")), str(mdanalysis_data("adk_oplsaa.xtc"))
    system = quor_py.PySystem.from_file(gro)
    none = quor_py.PyKabschSanderPlan(system.select("protein")).run(
        quor_py.open_trajectory_auto(xtc, system), system, frame_indices=[], dense=True)
    assert (none["rows"], none["cols"]) == (0, 214 ** 2) and none["offsets"].tolist() == [0]
    assert none["energies"].shape == (0, 214 ** 2)


def test_dense_matrix_beyond_the_memory_limit_is_refused():
    # Under an address-space limit a little above what the process holds, a dense matrix larger
    # than the limit is refused by name before it is allocated; the pairs still come.
    script = textwrap.dedent("""
        import resource, numpy as np, quor_py
        n = 20000
        x = np.zeros((n, 4, 3), np.float32)
        x[:, :, 0] = 4.0 * np.arange(n)[:, None]
        x[:, 1:, 1] = [1.0, 2.0, 3.0]
        names = ["N", "CA", "C", "O"] * n
        system = quor_py.PySystem.from_arrays({"name": names, "resname": ["ALA"] * (4 * n),
                                               "resid": [1 + 2 * (k // 4) for k in range(4 * n)]})
        size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
        limit = size + (512 << 20)
        frames = limit // (4 * n * n) + 1
        traj = quor_py.PyTrajectory.from_numpy(np.repeat(x.reshape(1, -1, 3), frames, axis=0))
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        plan = quor_py.PyKabschSanderPlan(system.select("all"))
        try:
            plan.run(traj, system, dense=True)
        except MemoryError as e:
            print("refused:", e)
        traj.reset()
        sparse = plan.run(traj, system)
        print("pairs:", sparse["rows"], len(sparse["labels"]), sparse["energy"].size)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "refused: kabsch_sander dense energies of " in out and "x 20000^2 residue pairs need" in out, out
    assert "the process's address-space limit" in out and "dense=False" in out, out
    # Residues 4 A apart along a line, none bonded to the next: no amide hydrogen, so no pair.
    assert out.strip().endswith("20000 0"), out
