"""Surface areas of a solvated protein: which atoms occlude, by both algorithms, against cpptraj's
`surf` (LCPO) and MDTraj's `shrake_rupley`.

Input: MDAnalysisTests' Trp-cage-like peptide tz2 in a truncated octahedron of water (AMBER prmtop
and NetCDF written by AMBER, 5,827 atoms, 12 residues, 10 frames; the NetCDF is rewritten as DCD
by MDTraj). Without `solute_selection` only the selected atoms occlude, with it the solute's atoms
do; the water buries a protein only when it is named.

Rows:
- LCPO carbons of the protein among the protein: cpptraj's `surf` with `solutemask` the protein,
  frame by frame (carbons are typed alike by element and bond count and by force-field type).
- The same carbons with every atom (the water too) as solute: cpptraj's value, except that where
  cpptraj's fitted sum goes below zero (frame 1) the area reads 0.
- The protein alone: as with the protein as its own solute; within 3 % of cpptraj on a topology
  typed by atom names (a PDB of the same atoms), and far above the area with the water as solute.
- Shrake-Rupley with MDTraj's radii: the protein alone against MDTraj on the protein's atoms, the
  protein with every atom as solute (one radius per solute atom) against MDTraj's per-atom areas of
  the protein in the whole system.
"""

from __future__ import annotations

import bz2
import subprocess
import warnings

import numpy as np
import pytest

from ambertool import binary

quor_py = pytest.importorskip("quor_py")
md = pytest.importorskip("mdtraj")
D = pytest.importorskip("MDAnalysisTests.datafiles")
warnings.filterwarnings("ignore")

POINTS = 960


@pytest.fixture(scope="module")
def tz2(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("tz2")
    top = tmp / "tz2.prmtop"
    with bz2.open(D.PRM7) as src:
        top.write_bytes(src.read())
    traj = md.load(D.NCDFtruncoct, top=str(top))
    traj.save_dcd(str(tmp / "tz2.dcd"))
    traj[0].save_pdb(str(tmp / "tz2.pdb"))
    system = quor_py.PySystem.from_file(str(top))
    return tmp, traj, system


def areas(case, selection, **kwargs):
    tmp, _, system = case
    plan = quor_py.PySurfPlan(system.select(selection), **kwargs)
    return np.asarray(plan.run(quor_py.open_trajectory_auto(str(tmp / "tz2.dcd"), system), system), dtype=float)


def cpptraj_surf(case, parm, mask, solute=None):
    exe = binary("cpptraj")
    if exe is None:
        pytest.skip("cpptraj (AmberTools) not installed")
    tmp, _, _ = case
    out = tmp / f"surf_{abs(hash((parm, mask, solute)))}.dat"
    extra = f" solutemask {solute}" if solute else ""
    script = tmp / "surf.in"
    script.write_text(f"parm {tmp / parm}\ntrajin {tmp / 'tz2.dcd'}\nsurf S {mask}{extra} out {out}\nrun\nquit\n")
    subprocess.run([str(exe), "-i", str(script)], check=True, capture_output=True)
    return np.loadtxt(out)[:, 1]


def test_lcpo_occluders_against_cpptraj(tz2):
    carbons = "protein and name C*"
    within = areas(tz2, carbons, solute_selection=tz2[2].select("protein"))
    np.testing.assert_allclose(within, cpptraj_surf(tz2, "tz2.prmtop", ":1-12&@C*", ":1-12"), rtol=1e-4)
    in_water = areas(tz2, carbons, solute_selection=tz2[2].select("all"))
    theirs = cpptraj_surf(tz2, "tz2.prmtop", ":1-12&@C*", "*")
    assert theirs[0] < 0  # the fitted pair terms overshoot: no area is below zero
    np.testing.assert_allclose(in_water, np.maximum(theirs, 0.0), rtol=1e-4, atol=1e-2)
    assert (in_water >= 0).all() and (in_water < 0.15 * within).all()

    protein = areas(tz2, "protein")
    np.testing.assert_array_equal(protein, areas(tz2, "protein", solute_selection=tz2[2].select("protein")))
    np.testing.assert_allclose(protein, cpptraj_surf(tz2, "tz2.pdb", ":1-12"), rtol=0.03)
    assert (areas(tz2, "protein", solute_selection=tz2[2].select("all")) < 0.25 * protein).all()


def test_shrake_rupley_occluders_against_mdtraj(tz2):
    _, traj, system = tz2
    protein = traj.top.select("protein")
    from mdtraj.geometry.sasa import _ATOMIC_RADII  # MDTraj's own radii (nm), by element

    radius = [_ATOMIC_RADII[a.element.symbol] * 10 for a in traj.top.atoms]
    alone = areas(tz2, "protein", algorithm="sasa", n_sphere_points=POINTS, radii=[radius[i] for i in protein])
    ref_alone = md.shrake_rupley(traj.atom_slice(protein), n_sphere_points=POINTS).sum(axis=1) * 100
    np.testing.assert_allclose(alone, ref_alone, rtol=5e-3)
    everything = system.select("all")
    in_water = areas(tz2, "protein", algorithm="sasa", n_sphere_points=POINTS, solute_selection=everything,
                     radii=radius)
    ref_water = md.shrake_rupley(traj, n_sphere_points=POINTS)[:, protein].sum(axis=1) * 100
    np.testing.assert_allclose(in_water, ref_water, rtol=0.03)
    assert (in_water < 0.2 * alone).all()
    with pytest.raises(RuntimeError, match="surf radii length must match solute_selection atom count"):
        areas(tz2, "protein", algorithm="sasa", solute_selection=everything, radii=[radius[i] for i in protein])


def test_lcpo_of_a_protein_in_gmx_solvate_water_is_its_area_alone(tmp_path):
    # MDAnalysisTests' adenylate kinase (its GRO's protein, hydrogens included) solvated by `gmx
    # solvate`, which leaves waters 1.7 Å from arginine HE and glutamine OE1: the bonds guessed for the
    # typing never join a water to the protein, so the protein's LCPO area is that of it alone.
    structtool = pytest.importorskip("structtool")
    if structtool.GMX is None:
        pytest.skip("gmx not installed")
    u = structtool.universe(D.GRO)
    u.select_atoms("protein").write(str(tmp_path / "protein.gro"))
    structtool.gmx(tmp_path, "solvate", "-cp", "protein.gro", "-cs", "spc216.gro", "-o", "solvated.gro")
    got = {}
    for name in ("protein", "solvated"):
        path = str(tmp_path / f"{name}.gro")
        system = quor_py.PySystem.from_file(path)
        plan = quor_py.PySurfPlan(system.select("protein"))
        got[name] = float(plan.run(quor_py.open_trajectory_auto(path, system), system)[0])
    from MDAnalysis.lib.distances import capped_distance

    s = structtool.universe(tmp_path / "solvated.gro")
    _, close = capped_distance(s.select_atoms("protein").positions, s.select_atoms("resname SOL").positions,
                               1.8, box=s.dimensions)
    assert close.size > 0  # waters within a bond's length of the protein
    assert got["solvated"] == pytest.approx(got["protein"], rel=1e-6)
    assert got["protein"] == pytest.approx(15117.69, abs=0.05)
