"""Plans that follow positions in time, on trajectories their writer already unwrapped.

The bilayer is MDAnalysisTests' Martini DPPC/cholesterol patch (114 Å box). Each lipid is moved as a
rigid body by a lateral random walk whose steps between kept frames often exceed half a cell, as in a
trajectory unwrapped over all its frames (`trjconv -pbc nojump`) and then thinned, under a box that
changes from frame to frame (NPT). MDAnalysis writes it as an XTC with the positions outside the cell,
and lipyphilic's MSD (which reads positions as stored) and MDAnalysis's EinsteinMSD are the references.
The same walk with short steps, stored wrapped atom by atom, checks that the default still follows a
wrapped trajectory across the faces.
"""

from __future__ import annotations

import warnings

import numpy as np
import pytest

quor_py = pytest.importorskip("quor_py")
mda = pytest.importorskip("MDAnalysis")
datafiles = pytest.importorskip("MDAnalysisTests.datafiles")

HEADS = "name PO4 ROH"
FRAMES = 21


def lipid_walk(u, step, seed):
    """(frames, atoms, 3) positions: every residue shifted by its own lateral random walk."""
    rng = np.random.default_rng(seed)
    base = u.atoms.positions.astype(np.float64)
    resindex = u.atoms.resindices
    steps = rng.normal(0.0, step, size=(FRAMES, u.residues.n_residues, 2))
    steps[0] = 0.0
    walk = np.cumsum(steps, axis=0)
    x = np.repeat(base[None], FRAMES, axis=0)
    x[:, :, :2] += walk[:, resindex, :]
    return x


def write_xtc(path, u, positions, boxes):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with mda.Writer(str(path), u.atoms.n_atoms) as w:
            for x, box in zip(positions, boxes):
                u.atoms.positions = x
                u.dimensions = box
                w.write(u.atoms)
    return str(path)


@pytest.fixture(scope="module")
def bilayer(tmp_path_factory):
    gro = datafiles.Martini_membrane_gro
    u = mda.Universe(gro)
    tmp = tmp_path_factory.mktemp("bilayer")
    dims = u.dimensions.copy()
    rng = np.random.default_rng(7)
    # Unwrapped and thinned, NPT: kept steps of 34 Å per axis (half a cell is 57 Å).
    npt = np.repeat(dims[None], FRAMES, axis=0)
    npt[:, :3] *= 1.0 + 0.01 * rng.standard_normal((FRAMES, 1))
    unwrapped = write_xtc(tmp / "unwrapped.xtc", u, lipid_walk(u, 34.0, 1), npt)
    # Short steps, the atoms stored wrapped into a fixed cell.
    short = lipid_walk(u, 3.0, 2)
    lengths = dims[:3].astype(np.float64)
    wrapped = write_xtc(tmp / "wrapped.xtc", u, short - np.floor(short / lengths) * lengths,
                        np.repeat(dims[None], FRAMES, axis=0))
    truth = write_xtc(tmp / "truth.xtc", u, short, np.repeat(dims[None], FRAMES, axis=0))
    return {"gro": gro, "unwrapped": unwrapped, "wrapped": wrapped, "truth": truth,
            "system": quor_py.PySystem.from_file(gro)}


def lipyphilic_msd(gro, xtc, com_removal=None):
    lateral = pytest.importorskip("lipyphilic.analysis.lateral_diffusion")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(gro, xtc)
        msd = lateral.MSD(u, HEADS, com_removal_sel=com_removal)
        msd.run()
    return np.asarray(msd.msd)


def lipid_msd(bilayer, xtc, com_removal=None, **options):
    system = bilayer["system"]
    ref = system.select(com_removal) if com_removal else None
    plan = quor_py.PyLipidMsdPlan(system.select(HEADS), com_removal_selection=ref, length_scale=0.1, **options)
    return plan.run(quor_py.open_trajectory_auto(xtc, system), system)["values"]


@pytest.mark.parametrize("com_removal", [None, "name PO4"])
def test_lipid_msd_of_an_unwrapped_thinned_bilayer_is_lipyphilics(bilayer, com_removal):
    peer = lipyphilic_msd(bilayer["gro"], bilayer["unwrapped"], com_removal)
    got = lipid_msd(bilayer, bilayer["unwrapped"], com_removal)
    assert got.shape == peer.shape == (450, FRAMES)
    np.testing.assert_allclose(got, peer, rtol=2e-4, atol=1e-4)
    # Taken as read by name, the same; followed across the faces, lipids that stepped more than half
    # a cell are pulled back a cell and read far from the peer.
    np.testing.assert_allclose(lipid_msd(bilayer, bilayer["unwrapped"], com_removal, unwrap="none"), got,
                               rtol=1e-6, atol=1e-6)
    nojump = lipid_msd(bilayer, bilayer["unwrapped"], com_removal, unwrap="nojump")
    assert np.mean(~np.isclose(nojump, peer, rtol=2e-4, atol=1e-4)) > 0.2


def test_lipid_msd_follows_a_wrapped_bilayer_across_the_faces(bilayer):
    peer = lipyphilic_msd(bilayer["gro"], bilayer["truth"])
    got = lipid_msd(bilayer, bilayer["wrapped"])
    # The two files round different coordinates to the XTC's 0.01 Å.
    np.testing.assert_allclose(got, peer, rtol=1e-3, atol=2e-2)
    np.testing.assert_allclose(lipid_msd(bilayer, bilayer["wrapped"], unwrap="nojump"), got, rtol=1e-6)
    # As read, a wrapped lipid that crosses a face jumps by a cell.
    assert lipid_msd(bilayer, bilayer["wrapped"], unwrap="none").max() > 5 * peer.max()


def test_msd_of_an_unwrapped_thinned_bilayer_is_einstein_msd(bilayer):
    msd_module = pytest.importorskip("MDAnalysis.analysis.msd")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(bilayer["gro"], bilayer["unwrapped"])
        peer = msd_module.EinsteinMSD(u, select=HEADS, msd_type="xy", fft=False).run().results.timeseries
    system = bilayer["system"]

    def run(**options):
        plan = quor_py.PyMsdPlan(system.select(HEADS), group_by="atom", lag_mode="fft", **options)
        _, data = plan.run(quor_py.open_trajectory_auto(bilayer["unwrapped"], system), system)
        return data[:, 0] + data[:, 2]  # x and y blocks

    got = run()  # lags 1, 2, ...; the peer's series starts at lag 0
    assert got.size == FRAMES - 1
    np.testing.assert_allclose(got, peer[1:], rtol=2e-4)
    assert not np.allclose(run(unwrap="nojump"), peer[1:], rtol=1e-2)


def test_unwrap_takes_only_its_three_words(bilayer):
    system = bilayer["system"]
    for make in (lambda: quor_py.PyLipidMsdPlan(system.select(HEADS), unwrap="always"),
                 lambda: quor_py.PyMsdPlan(system.select(HEADS), unwrap="yes"),
                 lambda: quor_py.PyConductivityPlan(system.select(HEADS), [1.0] * 450, 300.0, unwrap="")):
        with pytest.raises(ValueError, match="'auto', 'nojump' or 'none'"):
            make()


def test_van_hove_reads_an_unwrapped_bilayer_as_stored(bilayer):
    system = bilayer["system"]

    def run(xtc, **options):
        plan = quor_py.PyVanHovePlan(system.select(HEADS), r_bin=2.0, r_max=400.0, scale_to_average_box=False,
                                     **options)
        return plan.run(quor_py.open_trajectory_auto(xtc, system), system)["matrix"]

    # Steps of more than half a cell between kept frames stay as stored; a wrapped file is still
    # followed across the faces, as its unwrapped twin reads as stored.
    stored = run(bilayer["unwrapped"], remove_pbc_jumps=False)
    assert stored[:, 100:].sum() > 0  # displacements beyond half the cell
    np.testing.assert_array_equal(run(bilayer["unwrapped"]), stored)
    np.testing.assert_allclose(run(bilayer["wrapped"]), run(bilayer["truth"], remove_pbc_jumps=False), atol=0.02)


def test_lipid_msd_of_an_unwrapped_bilayer_with_one_lipid_removed_is_lipyphilics(bilayer):
    # The centre removed is one lipid's, which never spreads over a cell and so is followed across
    # the faces: the lipids' own centres, read as stored, still take every frame as read, and the
    # removed centre with them (lipyphilic removes it as stored).
    peer = lipyphilic_msd(bilayer["gro"], bilayer["unwrapped"], "resid 1")
    np.testing.assert_allclose(lipid_msd(bilayer, bilayer["unwrapped"], "resid 1"), peer, rtol=2e-4, atol=1e-4)
