"""The solvent plan classes from Python: construction, option texts refused as ValueError, and the
result dictionaries of small hand-built systems whose answers are known."""

from __future__ import annotations

import inspect

import numpy as np
import pytest

quor_py = pytest.importorskip("quor_py")

# In module order: four among the correlation classes, two among the membrane classes.
SOLVENT_NAMES = ["PyWaterOrderPlan", "PyHydrationOrderPlan", "PySolventOrientationPlan", "PySolventPolarizationPlan",
                 "PyHydrophobicDefectPlan", "PyPotentialPlan"]


def test_registration_and_defaults():
    names = [n for n in quor_py.__all__ if n in set(SOLVENT_NAMES)]
    assert names == SOLVENT_NAMES
    sig = inspect.signature(quor_py.PyPotentialPlan)
    assert sig.parameters["bin"].default == 0.25 and sig.parameters["axis"].default == "z"
    assert inspect.signature(quor_py.PySolventPolarizationPlan).parameters["r_max"].default == 3.2


def plates(unit=1.0):
    """A +1 e atom at z 2.5 and a -1 e atom at z 6.5 in a 10 Å cube (plus a neutral atom), written
    in ångström (unit 1) or in nanometres (unit 10)."""
    system = quor_py.PySystem.from_arrays({"name": ["A", "B", "C"], "resid": [1, 2, 3]})
    coords = np.array([[[1, 1, 2.5], [4, 6, 6.5], [5, 5, 9]]] * 2, dtype=np.float32) / np.float32(unit)
    return system, lambda: quor_py.PyTrajectory.from_numpy(coords, box=np.full(3, 10.0 / unit))


@pytest.mark.parametrize("length_scale", [1.0, 10.0])
def test_potential_profile_of_two_plates_in_volts_from_angstrom_or_nanometre_data(length_scale):
    # Sheets of +-1 e per 100 Å^2, 4 Å apart: by Gauss's law the field between them is
    # sigma/eps0 = 18.095 V/nm and the potential drops by sigma d/eps0 = 7.238 V, whether the
    # coordinates come in Å or in nm taken to Å by length_scale 10.
    system, traj = plates(length_scale)
    out = quor_py.PyPotentialPlan(system.select("all"), [1.0, -1.0, 0.0], bin=1.0,
                                  length_scale=length_scale).run(traj(), system)
    assert list(out)[:5] == ["coordinate", "charge_density", "field", "potential", "axis"]
    assert out["axis"] == "z" and out["used_box"] and out["n_frames"] == 2
    np.testing.assert_allclose(out["coordinate"], np.arange(10) + 0.5, rtol=1e-5)
    np.testing.assert_allclose(out["charge_density"][[2, 6]], [0.01, -0.01], rtol=1e-5)
    np.testing.assert_allclose(out["field"][3:6], 18.095128179727826, rtol=1e-5)
    np.testing.assert_allclose(out["potential"][0] - out["potential"][-1], 0.04 * 180.95128179727826, rtol=1e-5)


def test_potential_axis_is_checked():
    system, _ = plates()
    with pytest.raises(ValueError, match="axis must be one of x, y, or z"):
        quor_py.PyPotentialPlan(system.select("all"), [0.0] * 3, axis="w")


def test_water_and_solvent_orientation_of_one_water():
    # A water whose bisector points along +z from a solute atom below it.
    system = quor_py.PySystem.from_arrays({"name": ["S", "OW", "HW1", "HW2"], "resid": [1, 2, 2, 2],
                                           "mass": [12.0, 16.0, 1.0, 1.0]})
    coords = np.array([[[0, 0, 0], [0, 0, 3], [0.8, 0, 3.6], [-0.8, 0, 3.6]]], dtype=np.float32)
    traj = lambda: quor_py.PyTrajectory.from_numpy(coords)  # noqa: E731
    h2 = quor_py.PyWaterOrderPlan([1], [2], [3], [0.0, -0.834, 0.417, 0.417], bin=1.0).run(traj(), system)
    assert h2["dipole_unit"] == "debye"
    np.testing.assert_allclose(h2["order"], [1.0], atol=1e-6)
    # 0.5004 e·Å is 2.403 D, whether the plan works in Å or in nm.
    debye = 2 * 0.417 * 0.6 * 48.02689838129496 / 10
    np.testing.assert_allclose(h2["dipole"], [[0, 0, debye]], rtol=1e-5, atol=1e-5)
    h2_nm = quor_py.PyWaterOrderPlan([1], [2], [3], [0.0, -0.834, 0.417, 0.417], bin=0.1,
                                     length_scale=0.1).run(traj(), system)
    np.testing.assert_allclose(h2_nm["dipole"], [[0, 0, debye]], rtol=1e-5, atol=1e-5)
    so = quor_py.PySolventOrientationPlan(system.select("name S"), [1], [2], [3], r_max=4.0, rbin=1.0).run(
        traj(), system)
    assert so["window_count"] == 1
    assert so["window_mean_cos_theta1"] == pytest.approx(1.0)
    sp = quor_py.PySolventPolarizationPlan(system.select("name S"), [1], [2], [3], [0.0, -0.834, 0.417, 0.417],
                                           r_max=4.0, bin=1.0).run(traj(), system)
    assert sp["window_count"] == 1
    assert sp["average_radial_dipole"] == pytest.approx(2 * 0.417 * 0.6 * 4.802689838129496, rel=1e-5)  # e Å to D


def test_solvent_shells_with_their_defaults_around_a_protein_residue():
    # The GROMACS-written solvated protein of MDAnalysisTests (TPR + TRR, three frames, cubic box):
    # with every default the orientation window (0 to 5 Å from each atom of one residue) and the
    # polarisation window (the oxygen within 3.2 Å of its nearest solute atom) hold the first
    # hydration shell, counted here with numpy under the minimum image.
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysisTests.datafiles import TPR_xvf, TRR_xvf

    u = mda.Universe(TPR_xvf, TRR_xvf)
    system = quor_py.PySystem.from_arrays({"name": list(u.atoms.names), "mass": [float(m) for m in u.atoms.masses],
                                           "resid": [int(r) for r in u.atoms.resids]})
    solute = u.select_atoms("protein and resid 10")
    ow, hw1, hw2 = (u.select_atoms(f"resname SOL and name {n}") for n in ("OW", "HW1", "HW2"))
    lists = [[int(i) for i in g.indices] for g in (ow, hw1, hw2)]
    sel = system.select_indices([int(i) for i in solute.indices])
    pairs, cos1, shell = 0, [], 0
    for ts in u.trajectory:
        box = ts.dimensions[:3].astype(np.float64)
        d = ow.positions[None].astype(np.float64) - solute.positions[:, None].astype(np.float64)
        d -= box * np.round(d / box)
        r = np.linalg.norm(d, axis=-1)  # solute atoms x waters
        inside = r < 5.0
        pairs += int(inside.sum())
        bisector = (hw1.positions + hw2.positions - 2 * ow.positions).astype(np.float64)
        bisector /= np.linalg.norm(bisector, axis=-1, keepdims=True)
        a, w = np.nonzero(inside)
        cos1.extend(np.sum(d[a, w] / r[a, w, None] * bisector[w], axis=-1))
        shell += int((r.min(axis=0) < 3.2).sum())
    assert pairs > 100 and shell > 5

    so = quor_py.PySolventOrientationPlan(sel, *lists).run(quor_py.PyTrajectory.open_trr(TRR_xvf, system), system)
    assert so["window_count"] == pairs
    assert so["window_mean_cos_theta1"] == pytest.approx(np.mean(cos1), abs=1e-4)
    assert list(so["r_window"]) == [0.0, 5.0] and so["rbin"] == pytest.approx(0.2)
    assert so["cos_theta1_distribution"].sum() * so["cbin"] == pytest.approx(1.0, rel=1e-5)

    # The waters are TIP4P: the molecules take their fourth, charged site as explicit molecules.
    charges = [float(q) for q in u.atoms.charges]
    waters = u.select_atoms("resname SOL")
    sp = quor_py.PySolventPolarizationPlan(sel, *lists, charges, molecule_atoms=[int(i) for i in waters.indices],
                                           molecule_offsets=list(range(0, waters.n_atoms + 1, 4))).run(
        quor_py.PyTrajectory.open_trr(TRR_xvf, system), system)
    assert sp["window_count"] == shell
    assert sp["bin_width"] == pytest.approx(0.1) and list(sp["r_window"]) == pytest.approx([0.0, 3.2])
    u.trajectory[0]
    q = waters.charges.reshape(-1, 4, 1).astype(np.float64)
    mu = np.linalg.norm((q * waters.positions.reshape(-1, 4, 3)).sum(axis=1), axis=-1) * 4.802689838129496
    assert sp["dipole_unit"] == "debye" and sp["average_dipole"] == pytest.approx(mu.mean(), rel=1e-3)
    assert 2.0 < sp["average_dipole"] < 2.4  # TIP4P's 2.18 D


def test_direction_atoms_apply_only_to_explicit_molecules():
    # One water off the solute's axis, so that the reference direction matters once refdip is set.
    system = quor_py.PySystem.from_arrays({"name": ["S", "OW", "HW1", "HW2"], "resid": [1, 2, 2, 2]})
    coords = np.array([[[0, 0, 0], [0.5, 0.3, 3], [1.3, 0.2, 3.6], [-0.3, 0.5, 3.7]]], dtype=np.float32)
    charges = [0.0, -0.834, 0.417, 0.417]

    def polarization(**kw):
        plan = quor_py.PySolventPolarizationPlan(system.select("name S"), [1], [2], [3], charges, r_max=4.0, bin=1.0,
                                                 refdip=1.0, **kw)
        return plan.run(quor_py.PyTrajectory.from_numpy(coords), system)["average_radial_polarization"]

    plain = polarization()
    assert polarization(direction_atoms=[1, 0, 2]) == plain
    # With explicit molecules the direction atoms do choose the reference direction.
    explicit = dict(molecule_atoms=[1, 2, 3], molecule_offsets=[0, 3])
    assert polarization(**explicit) == plain
    assert polarization(direction_atoms=[1, 0, 2], **explicit) != pytest.approx(plain)


def test_hydration_order_and_defects():
    tetra = np.array([[[0, 0, 0], [1, 1, 1], [1, -1, -1], [-1, 1, -1], [-1, -1, 1]]], dtype=np.float32)
    system = quor_py.PySystem.from_arrays({"name": ["OW"] * 5, "resid": [1, 2, 3, 4, 5]})
    out = quor_py.PyHydrationOrderPlan(system.select("all"), bin=0.5).run(
        quor_py.PyTrajectory.from_numpy(tetra), system)
    assert out["sg_grid"].shape == (4, 4, 4)
    assert out["sg_grid"][2, 2, 2] == pytest.approx(0.0, abs=1e-6)

    pair = quor_py.PySystem.from_arrays({"name": ["C", "P"], "resid": [1, 2]})
    coords = np.array([[[5, 5, 20], [5.5, 5.5, 5.2]]], dtype=np.float32)
    traj = quor_py.PyTrajectory.from_numpy(coords, box=np.array([10.0, 10.0, 30.0]))
    d = quor_py.PyHydrophobicDefectPlan(pair.select("name C"), pair.select("name P"), z_bounds=(0.0, 10.0),
                                        defect_radius=0.6).run(traj, pair)
    assert d["dims"] == (10, 10, 10)
    assert list(d["frame_counts"]) == [5]
    with pytest.raises(ValueError, match="unknown hydrophobic_defects grid_mode 'grid'"):
        quor_py.PyHydrophobicDefectPlan(pair.select("name C"), pair.select("name P"), grid_mode="grid")
