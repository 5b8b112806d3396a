"""The radial distribution function against MDAnalysis InterRDF and MDTraj compute_rdf, on the
MDAnalysisTests cobrotoxin-in-water trajectory (cubic box, written by GROMACS), and against
InterRDF on the solvated adenylate kinase in GROMACS's rhombic dodecahedron.

Conventions. The plan's bins are [i w, (i + 1) w) with centres (i + 0.5) w; a pair at exactly r_max
is not counted. There the peers disagree: InterRDF leaves such a pair out as the plan does, MDTraj
histograms with numpy, whose last bin is closed, and counts it (test_range_end_convention). The plan skips the pair of an atom with itself and
normalises by n_a n_b minus those self pairs: InterRDF with exclusion_block=(1, 1) on these
selections, and MDTraj with the unique pairs of one selection. Distances are single precision
here and double precision in MDAnalysis, so a pair within rounding of a bin edge may land one bin
apart; the totals agree.
"""

from __future__ import annotations

import json
import subprocess
import warnings
from pathlib import Path

import numpy as np
import pytest

mda = pytest.importorskip("MDAnalysis")
md = pytest.importorskip("mdtraj")
datafiles = pytest.importorskip("MDAnalysisTests.datafiles")
from MDAnalysis.analysis.rdf import InterRDF  # noqa: E402
from structtool import build_dir  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]


def tool_path() -> Path:
    return build_dir() / "bin" / "quor_stats_tool"


def run_tool(tmp_path, fmt, path, n_atoms, plan, args):
    tool = tool_path()
    if not tool.exists():
        pytest.skip(f"quor_stats_tool not built ({tool})")
    req = tmp_path / "req.json"
    req.write_text(json.dumps({"format": fmt, "path": str(path), "n_atoms": n_atoms, "plan": plan, "args": args}))
    proc = subprocess.run([str(tool), str(req)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return {k: np.asarray(v) for k, v in json.loads(proc.stdout).items()}


@pytest.fixture(scope="module")
def water():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(datafiles.PDB_sub_sol, datafiles.XTC_sub_sol)
    return u, u.select_atoms("name OW")


def rdf(tmp_path, u, a, b, bins, r_max):
    args = {"sel_a": a.indices.tolist(), "sel_b": "a" if b is a else b.indices.tolist(), "bins": bins,
            "r_max": r_max, "volume": True}
    return run_tool(tmp_path, "xtc", datafiles.XTC_sub_sol, u.atoms.n_atoms, "rdf", args)


def close_counts(ours, theirs):
    assert ours.sum() == theirs.sum()
    assert np.abs(ours - theirs).max() <= max(5, 1e-3 * theirs.max())


@pytest.mark.parametrize("same", [True, False], ids=["A=B", "A-in-B"])
def test_rdf_against_interrdf(tmp_path, water, same):
    u, ow = water
    a = ow if same else ow[:500]
    b = a if same else ow
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = InterRDF(a, b, nbins=60, range=(0.0, 12.0), norm="rdf", exclusion_block=(1, 1)).run().results
    ours = rdf(tmp_path, u, a, b, 60, 12.0)
    np.testing.assert_allclose(ours["r"], ref.bins, atol=1e-5)
    close_counts(ours["counts"], ref.count)
    np.testing.assert_allclose(ours["rdf"], ref.rdf, atol=2e-3)


def test_rdf_against_mdtraj(tmp_path, water):
    u, ow = water
    a = ow[:1500]
    t = md.load(datafiles.XTC_sub_sol, top=datafiles.PDB_sub_sol, atom_indices=a.indices)
    r, g = md.compute_rdf(t, t.topology.select_pairs("all", "all"), r_range=(0.0, 1.2), n_bins=60)
    ours = rdf(tmp_path, u, a, a, 60, 12.0)
    np.testing.assert_allclose(ours["r"], r * 10.0, atol=1e-5)
    # The two agree to 1.7e-4; counting each atom's pair with itself (N^2 pairs for N(N-1)) would
    # raise the peak by 1.7e-3, so the tolerance lies between.
    np.testing.assert_allclose(ours["rdf"], g, atol=5e-4)


def two_atom_topology():
    top = md.Topology()
    res = top.add_residue("X", top.add_chain())
    for name in ("X", "Y"):
        top.add_atom(name, md.element.carbon, res)
    return top


def test_range_end_convention(tmp_path):
    # Two atoms exactly 5 Å apart (exact on XTC's 0.001 nm grid) and r_max 5 Å: InterRDF and the
    # plan leave the pair out, MDTraj counts it in its closed last bin.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe.empty(2, trajectory=True)
        u.atoms.positions = np.array([[1.0, 1.0, 1.0], [6.0, 1.0, 1.0]], dtype=np.float32)
        u.dimensions = [20.0, 20.0, 20.0, 90.0, 90.0, 90.0]
        path = tmp_path / "pair.xtc"
        with mda.Writer(str(path), n_atoms=2) as w:
            w.write(u.atoms)
        ref = InterRDF(u.atoms[:1], u.atoms[1:], nbins=5, range=(0.0, 5.0)).run().results
    assert ref.count.sum() == 0
    _, g = md.compute_rdf(md.load(str(path), top=two_atom_topology()), np.array([[0, 1]]), r_range=(0.0, 0.5),
                          n_bins=5)
    assert g[-1] > 0
    ours = run_tool(tmp_path, "xtc", path, 2, "rdf", {"sel_a": [0], "sel_b": [1], "bins": 5, "r_max": 5.0,
                                                       "volume": True})
    assert ours["counts"].sum() == 0
    closer = run_tool(tmp_path, "xtc", path, 2, "rdf", {"sel_a": [0], "sel_b": [1], "bins": 5, "r_max": 5.01,
                                                        "volume": True})
    assert closer["counts"][-1] == 1


@pytest.mark.parametrize("sel_a,sel_b,r_max", [("name CA", "name OW", 12.0),
                                               ("name OW and resid 300:599", "name OW and not resid 300:599", 10.0)],
                         ids=["CA-OW", "OW-OW"])
def test_rdf_in_the_dodecahedron_against_interrdf(sel_a, sel_b, r_max):
    # The solvated adenylate kinase in GROMACS's rhombic dodecahedron (80 Å, 60° 60° 90°): each pair
    # at the cell's shortest image and the cell's volume normalising, as InterRDF takes them.
    from trajtool import mdanalysis_data

    quor_py = pytest.importorskip("quor_py")
    gro, xtc = mdanalysis_data("adk_oplsaa.gro"), mdanalysis_data("adk_oplsaa.xtc")
    u = mda.Universe(str(gro), str(xtc))
    assert list(u.dimensions[3:]) == [60.0, 60.0, 90.0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = InterRDF(u.select_atoms(sel_a), u.select_atoms(sel_b), nbins=60, range=(0.0, r_max)).run().results
        system = quor_py.PySystem.from_file(str(gro))
    r, g, counts = quor_py.PyRdfPlan(system.select(sel_a), system.select(sel_b), 60, r_max, volume=True).run(
        quor_py.open_trajectory_auto(str(xtc), system), system)
    np.testing.assert_allclose(r, ref.bins, atol=1e-5)
    # The pairs at their shortest images, every image searched; InterRDF's, whose grid search may miss
    # pairs in this skewed cell, beside it.
    from cellsearch import rdf_counts
    a, b = u.select_atoms(sel_a), u.select_atoms(sel_b)
    exact = sum(rdf_counts(a.positions, b.positions, 60, r_max, ts.dimensions) for ts in u.trajectory)
    counts = np.asarray(counts, np.int64)
    assert counts.sum() == exact.sum() and np.abs(counts - exact).max() <= 1  # a pair on a bin edge
    close_counts(counts, ref.count)
    np.testing.assert_allclose(g, ref.rdf, rtol=1e-3, atol=1e-3)


def test_rdf_of_one_selection_is_normalised_as_an_ideal_gas_of_its_atoms():
    # 20 atoms placed uniformly at random in a 20 Å box, 500 frames: with `volume=True` each shell's
    # count is over N (N - 1) / V, so g(r) tends to 1; InterRDF's default divides by N² / V (and
    # counts each atom with itself at r = 0), reading (N - 1) / N = 0.95 of it.
    quor_py = pytest.importorskip("quor_py")
    n, frames, box = 20, 500, 20.0
    rng = np.random.default_rng(3)
    x = rng.uniform(0.0, box, size=(frames, n, 3)).astype(np.float32)
    system = quor_py.PySystem.from_arrays({"name": ["AR"] * n, "resid": list(range(1, n + 1))},
                                          x[0].astype(np.float64))
    traj = quor_py.PyTrajectory.from_numpy(x, box=np.full(3, box))
    sel = system.select("all")
    _, g, counts = quor_py.PyRdfPlan(sel, sel, 10, 10.0, volume=True).run(traj, system)
    ideal = n * (n - 1) / box**3 * 4.0 / 3.0 * np.pi * 10.0**3 * frames
    assert counts.sum() / ideal == pytest.approx(1.0, abs=0.01)
    assert np.mean(g) == pytest.approx(1.0, abs=0.02)

    u = mda.Universe.empty(n, trajectory=True)
    u.load_new(x, order="fac")
    for ts in u.trajectory:
        ts.dimensions = [box, box, box, 90, 90, 90]
    u.transfer_to_memory()
    default = InterRDF(u.atoms, u.atoms, nbins=10, range=(0.0, 10.0)).run()
    block = InterRDF(u.atoms, u.atoms, nbins=10, range=(0.0, 10.0), exclusion_block=(1, 1)).run()
    np.testing.assert_allclose(g, block.results.rdf, rtol=1e-4)
    np.testing.assert_allclose(g[1:] * (n - 1) / n, default.results.rdf[1:], rtol=1e-4)
    assert np.mean(default.results.rdf[1:]) == pytest.approx(0.95, abs=0.02)
