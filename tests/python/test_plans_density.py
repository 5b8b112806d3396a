"""Density maps and linear densities against MDAnalysis DensityAnalysis and LinearDensity on the
solvated protein of MDAnalysisTests (GROMACS TPR + TRR, cubic box, three frames), with the same grid.
MDAnalysis first writes the frames wrapped into the first frame's box (the peers bin on a fixed grid,
our plans follow each frame's box), and both sides read that file."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import quor_py
from mdaplans import PlanRun

mda = pytest.importorskip("MDAnalysis")
pytest.importorskip("MDAnalysisTests")

from MDAnalysisTests.datafiles import TPR_xvf, TRR_xvf  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore")


@pytest.fixture(scope="module")
def solvated(tmp_path_factory):
    src = mda.Universe(TPR_xvf, TRR_xvf)
    box = src.trajectory[0].dimensions.copy()
    path = tmp_path_factory.mktemp("density") / "wrapped.trr"
    with mda.Writer(str(path), src.atoms.n_atoms) as w:
        for ts in src.trajectory:
            ts.dimensions = box
            src.atoms.wrap(compound="atoms")
            w.write(src.atoms)
    u = mda.Universe(TPR_xvf, str(path))
    u.path = path
    return u


def test_density_map_matches_density_analysis_summed_over_z(solvated):
    from MDAnalysis.analysis.density import DensityAnalysis

    u = solvated
    oxygens = u.select_atoms("name OW")
    box = u.trajectory[0].dimensions[:3]
    n = 20
    # Cubic voxels of one n-th of the edge; the peer centres its grid, which we shift by half a voxel
    # so that its edges fall on ours, then keep the n x n columns that start at 0.
    delta = float(box[0]) / n
    centre = np.array([box[0] / 2 + delta / 2, box[1] / 2 + delta / 2, box[2] / 2])
    ref = DensityAnalysis(oxygens, delta=delta, gridcenter=centre, xdim=box[0], ydim=box[1], zdim=box[2] + 4 * delta,
                          padding=0)
    ref.run()
    grid = ref.results.density.grid  # Å^-3 per frame
    edges = ref.results.density.edges
    k = [int(np.argmin(np.abs(e))) for e in edges[:2]]
    assert all(abs(edges[a][k[a]]) < 1e-3 and len(edges[a]) >= k[a] + n + 1 for a in range(2))
    columns = grid.sum(axis=2) * np.prod([e[1] - e[0] for e in edges])  # mean oxygens per column per frame
    # An atom the wrap leaves at exactly the box edge falls in the peer's extra voxel and our cell 0.
    expect = np.zeros((n, n))
    for i in range(columns.shape[0]):
        for j in range(columns.shape[1]):
            expect[(i - k[0]) % n, (j - k[1]) % n] += columns[i, j]

    run = PlanRun.of(u, u.path, "trr")
    grid = {"bin": 0.25, "n1": n, "n2": n}
    ours = run(quor_py.PyDensityMapPlan(run.sel(oxygens.indices), **grid, unit="count"))
    assert ours["used_box"] and ours["n_frames"] == 3
    np.testing.assert_allclose(ours["axis1"], 0.5 * (edges[0][k[0] + 1:k[0] + n + 1] + edges[0][k[0]:k[0] + n]),
                               atol=1e-4)
    np.testing.assert_allclose(ours["matrix"], expect, atol=1e-4)

    # Areal and number densities are the same counts over the column area and the cell volume.
    area = run(quor_py.PyDensityMapPlan(run.sel(oxygens.indices), **grid, unit="nm-2", length_scale=0.1))
    cell_nm2 = (box[0] / n) * (box[1] / n) / 100
    np.testing.assert_allclose(area["matrix"], expect / cell_nm2, rtol=1e-4, atol=1e-3)
    number = run(quor_py.PyDensityMapPlan(run.sel(oxygens.indices), **grid, length_scale=0.1))
    np.testing.assert_allclose(number["matrix"], expect / (cell_nm2 * box[2] / 10), rtol=1e-4, atol=1e-3)


def test_linear_density_matches_mdanalysis_mass_and_charge_density(solvated):
    from MDAnalysis.analysis.lineardensity import LinearDensity

    u = solvated
    waters = u.select_atoms("resname SOL")
    box = u.trajectory[0].dimensions[:3]
    n = 25
    binsize = float(box[2]) / n * (1 - 1e-6)  # n slices however the peer rounds
    ref = LinearDensity(waters, grouping="atoms", binsize=binsize)
    ref.run()
    amu_per_A3_to_g_cm3 = 1.66053906660
    run = PlanRun.of(u, u.path, "trr")
    for axis, key in ((2, "z"), (0, "x")):
        ours = run(quor_py.PyLinearDensityPlan(run.sel(waters.indices), axis=key, bin=float(box[axis]) / n,
                                               weight="mass", norm="density"))
        assert ours.shape == (n, 3)
        expect = getattr(ref.results, key).mass_density
        np.testing.assert_allclose(ours[:, 1] * amu_per_A3_to_g_cm3, expect, rtol=1e-4, atol=1e-6)
        np.testing.assert_allclose(ours[:, 0], (np.arange(n) + 0.5) * box[axis] / n, rtol=1e-6)

    charges = [float(q) for q in u.atoms.charges]
    ours = run(quor_py.PyLinearDensityPlan(run.sel(waters.indices), bin=float(box[2]) / n, weight="charge",
                                           norm="density", charges=charges))
    # MDAnalysis reports charge densities with the same amu/Å^3 -> g/cm^3 factor as mass densities.
    np.testing.assert_allclose(ours[:, 1] * amu_per_A3_to_g_cm3, ref.results.z.charge_density, rtol=1e-4, atol=1e-7)


def test_potential_profile_density_matches_linear_density_and_integrates_it(solvated):
    from MDAnalysis.analysis.lineardensity import LinearDensity

    u = solvated
    waters = u.select_atoms("resname SOL")
    box = u.trajectory[0].dimensions[:3]
    n = 25
    ref = LinearDensity(waters, grouping="atoms", binsize=float(box[2]) / n * (1 - 1e-6))
    ref.run()
    amu_per_A3_to_g_cm3 = 1.66053906660
    charges = [float(q) for q in u.atoms.charges]
    # Ångström coordinates: the density in e/Å^3, the field in V/nm and the potential in V.
    run = PlanRun.of(u, u.path, "trr")
    ours = run(quor_py.PyPotentialPlan(run.sel(waters.indices), charges, n_slices=n))
    assert ours["used_box"] and ours["n_frames"] == 3
    rho = np.asarray(ours["charge_density"], dtype=np.float64)  # e / Å^3
    np.testing.assert_allclose(rho, ref.results.z.charge_density / amu_per_A3_to_g_cm3, rtol=1e-4, atol=1e-7)
    expect = ref.results.z.charge_density / amu_per_A3_to_g_cm3 * 1000.0  # e / nm^3
    # Field and potential: the trapezoid integrals of the peer's density, times e / (eps0 nm).
    dx = float(box[2]) / 10.0 / n
    e1 = np.concatenate([[0.0], np.cumsum(dx * (expect[1:] + expect[:-1]) / 2)])
    e2 = np.concatenate([[0.0], np.cumsum(dx * (e1[1:] + e1[:-1]) / 2)])
    factor = 18.095128179727826
    np.testing.assert_allclose(ours["field"], factor * e1, rtol=1e-3, atol=1e-3)
    np.testing.assert_allclose(ours["potential"], -factor * e2, rtol=1e-3, atol=1e-3)


NPT = Path(__file__).resolve().parents[1] / "data" / "npt_water"


def gmx_density(tmp_path, slices: int, axis: str) -> np.ndarray:
    """`gmx density` mass density (kg/m^3) of the whole NPT water run, one value per slice."""
    if shutil.which("gmx") is None:
        pytest.skip("GROMACS (gmx) not installed")
    out = tmp_path / f"density_{axis}.xvg"
    subprocess.run(["gmx", "density", "-f", str(NPT / "npt.xtc"), "-s", str(NPT / "npt.tpr"), "-sl", str(slices),
                    "-dens", "mass", "-d", axis.upper(), "-o", str(out)], input="0\n", capture_output=True,
                   text=True, check=True, cwd=tmp_path)
    rows = [line.split() for line in out.read_text().splitlines() if line and line[0] not in "#@"]
    return np.array([float(r[1]) for r in rows])


@pytest.mark.parametrize("axis", ["z", "x"])
def test_linear_density_follows_the_box_under_pressure_coupling(tmp_path, axis):
    # The box height shrinks by 6 % over the run: each frame is normalised by its own slices.
    u = mda.Universe(str(NPT / "npt.tpr"), str(NPT / "npt.xtc"))
    k = "xyz".index(axis)
    heights = np.array([ts.dimensions[k] for ts in u.trajectory])
    assert heights.max() / heights.min() > (1.04 if axis == "z" else 1.001)
    n = 35
    run = PlanRun.of(u, NPT / "npt.xtc", "xtc")
    ours = run(quor_py.PyLinearDensityPlan(run.sel(u.atoms.indices), axis=axis, bin=float(heights[0]) / n,
                                           weight="mass", norm="density"))
    assert ours.shape == (n, 3)
    amu_per_A3_to_kg_m3 = 1660.53906660
    ref = gmx_density(tmp_path, n, axis)
    # Within float rounding, except where the two place an atom on a slice edge differently (one
    # hydrogen in one frame is about 0.1 kg/m^3 here).
    np.testing.assert_allclose(ours[:, 1] * amu_per_A3_to_kg_m3, ref, rtol=2e-4, atol=0.5)
    assert (np.abs(ours[:, 1] * amu_per_A3_to_kg_m3 / ref - 1) < 2e-5).mean() > 0.9
    assert ours[:, 1].sum() * amu_per_A3_to_kg_m3 == pytest.approx(ref.sum(), rel=1e-5)
    np.testing.assert_allclose(ours[:, 0], (np.arange(n) + 0.5) * heights.mean() / n, rtol=1e-5)
