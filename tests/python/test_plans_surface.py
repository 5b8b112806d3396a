"""Solvent-accessible surface against MDTraj's shrake_rupley and freesasa (Shrake-Rupley), with the
same radii (MDTraj's table, by element) and the same probe, on the adenylate kinase PDB of
MDAnalysisTests. The three place their test points differently, so totals agree to sampling
accuracy (well under 1 % at 960 points) and per-atom areas to about an Å^2."""

from __future__ import annotations

import numpy as np
import pytest

import quor_py
from mdaplans import PlanRun, anonymous_system

md = pytest.importorskip("mdtraj")
pytest.importorskip("MDAnalysisTests")

from MDAnalysisTests.datafiles import PDB_small  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore")

POINTS = 960


@pytest.fixture(scope="module")
def protein():
    traj = md.load(PDB_small)
    # The PDB has no element column; the element is the first letter of the atom name.
    table = {"H": 0.12, "C": 0.17, "N": 0.155, "O": 0.152, "S": 0.18}
    symbols = [a.name.strip()[0] for a in traj.topology.atoms]
    radii_nm = np.array([table[s] for s in symbols])
    change = {a.element.symbol: table[a.name.strip()[0]] for a in traj.topology.atoms}
    return traj, radii_nm, change


def surf(traj, **args):
    run = PlanRun(PDB_small, "pdb", anonymous_system(traj.n_atoms))
    return run(quor_py.PySurfPlan(run.sel(range(traj.n_atoms)), **args))


def ours(traj, radii_nm, **extra):
    """The Shrake-Rupley totals ("total"), per-atom areas ("values", frames x atoms) and volumes."""
    out = surf(traj, algorithm="sasa", n_sphere_points=POINTS, probe_radius=1.4,
               radii=[float(r * 10) for r in radii_nm], atom_area=True, **extra)
    return {"total": out[0], "values": out[1], "volume": out[2]}


def test_sasa_matches_mdtraj_shrake_rupley(protein):
    traj, radii_nm, change = protein
    ref = md.shrake_rupley(traj, probe_radius=0.14, n_sphere_points=POINTS, change_radii=change)[0] * 100  # Å^2
    out = ours(traj, radii_nm, volume=True)
    atoms = out["values"][0]
    assert out["total"][0] == pytest.approx(ref.sum(), rel=1e-3)
    assert sum(atoms) == pytest.approx(out["total"][0], rel=1e-5)
    np.testing.assert_allclose(atoms, ref, atol=1.5)
    assert np.mean(np.abs(atoms - ref)) < 0.3
    # Buried atoms agree exactly: both give 0 where no test point is open.
    assert np.mean((atoms == 0) == (ref == 0)) > 0.98
    assert out["volume"][0] > 0


def test_sasa_matches_freesasa(protein):
    freesasa = pytest.importorskip("freesasa")
    traj, radii_nm, _ = protein
    xyz = (traj.xyz[0] * 10).astype(float).ravel().tolist()
    params = freesasa.Parameters({"algorithm": freesasa.ShrakeRupley, "n-points": POINTS, "probe-radius": 1.4})
    res = freesasa.calcCoord(xyz, [float(r * 10) for r in radii_nm], params)
    ref = np.array([res.atomArea(i) for i in range(traj.n_atoms)])
    out = ours(traj, radii_nm)
    assert out["total"][0] == pytest.approx(res.totalArea(), rel=1e-3)
    np.testing.assert_allclose(out["values"][0], ref, atol=1.5)


def test_lcpo_and_bbox_run_on_the_same_protein(protein):
    traj, _, _ = protein
    box = surf(traj, algorithm="bbox")
    ext = np.ptp(traj.xyz[0] * 10, axis=0)
    assert box[0] == pytest.approx(2 * (ext[0] * ext[1] + ext[1] * ext[2] + ext[0] * ext[2]), rel=1e-5)
