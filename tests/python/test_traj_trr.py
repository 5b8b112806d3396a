"""TRR reader and writer against MDAnalysis and GROMACS on real files."""

import shutil
import subprocess

import numpy as np
import pytest

import trajtool as tt
from test_traj_cpt import TOPOLOGY as ARGON_TOPOLOGY
from test_traj_cpt import _gro as argon_gro
from test_traj_xtc import gmx_check

REAL_FILES = [
    "adk_oplsaa.trr",
    "cobrotoxin.trr",
    "surface.trr",
    "trr_test_only_10_frame_10_atoms.trr",
    "coordinates/test.trr",
]

ALL = "box,time,vel,force,lambda"


@pytest.fixture(scope="module")
def reference():
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = tt.mdanalysis_frames(tt.mdanalysis_data(name), "trr", velocities=True, forces=True)
        return cache[name]

    return get


def check_absent(rows, per_frame):
    """Velocities or forces of a frame that stores none: absent from a chunk of that frame alone
    (NaN in the dump), zero rows in a chunk whose other frames have them."""
    assert np.isnan(rows).all() or (not per_frame and not rows.any()), rows


def check_against(got, ref, exact=True, per_frame=False):
    assert got.n_frames == len(ref["coords"])
    if exact:
        np.testing.assert_array_equal(got.coords, ref["coords"])
    else:  # after a write and a read: nm <-> Å scaling in single precision
        np.testing.assert_allclose(got.coords, ref["coords"], rtol=1e-6, atol=1e-5)
    np.testing.assert_allclose(got.dimensions(), ref["dimensions"], rtol=1e-5, atol=1e-4)
    np.testing.assert_array_equal(got.time, ref["time"].astype(np.float32))
    for k in range(got.n_frames):
        if got.velocities is not None:
            v = ref["velocities"][k]
            if v is None:
                check_absent(got.velocities[k], per_frame)
            else:
                np.testing.assert_allclose(got.velocities[k], v, rtol=1e-6)
        if got.forces is not None:
            f = ref["forces"][k]
            if f is None:
                check_absent(got.forces[k], per_frame)
            else:
                # MDAnalysis reports forces per Å; they are kept per nm here, as stored.
                np.testing.assert_allclose(got.forces[k], 10 * f, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("name", REAL_FILES)
@pytest.mark.parametrize("chunk", [1, 3, 64])
def test_real_files_match_mdanalysis(tmp_path, reference, name, chunk):
    ref = reference(name)
    got = tt.dump("trr", tt.mdanalysis_data(name), tmp_path / "d.bin", chunk=chunk, want=ALL)
    check_against(got, ref, per_frame=chunk == 1)
    assert np.isfinite(got.lambda_).all()


def test_gromacs_frames_without_velocities_deliver_none(tmp_path):
    """Velocities every other frame, no forces: frames that store none deliver none."""
    path = tt.run_data("npt_continuation.trr", tmp_path)
    ref = tt.mdanalysis_frames(path, "trr", velocities=True, forces=True)
    assert [v is not None for v in ref["velocities"]] == [False, True] * 3
    assert all(f is None for f in ref["forces"])
    check_against(tt.dump("trr", path, tmp_path / "d.bin", chunk=1, want=ALL), ref, per_frame=True)
    whole = tt.dump("trr", path, tmp_path / "w.bin", chunk=64, want=ALL)
    check_against(whole, ref)
    assert np.isnan(whole.forces).all()


def test_skip_and_selected_reads(tmp_path, reference):
    name = "adk_oplsaa.trr"
    ref = reference(name)
    path = tt.mdanalysis_data(name)
    skipped = tt.dump("trr", path, tmp_path / "s.bin", skip=6, chunk=3)
    np.testing.assert_array_equal(skipped.coords, ref["coords"][6:])
    picks = [47680, 0, 300, 300]
    for chunk in (1, 3, 64):
        sel = tt.dump("trr", path, tmp_path / "p.bin", select=picks, chunk=chunk, want=ALL)
        np.testing.assert_array_equal(sel.coords, ref["coords"][:, picks])
        np.testing.assert_allclose(sel.velocities, np.array(ref["velocities"])[:, picks], rtol=1e-6)
    plain = tt.dump("trr", path, tmp_path / "n.bin", want="box")
    assert plain.velocities is None and plain.time is None


@pytest.mark.parametrize("name", ["cobrotoxin.trr", "surface.trr", "adk_oplsaa.trr"])
def test_writer_round_trip(tmp_path, reference, name):
    ref = reference(name)
    out = tmp_path / "out.trr"
    tt.convert("trr", tt.mdanalysis_data(name), "trr", out, want=ALL)
    check_against(tt.dump("trr", out, tmp_path / "d.bin", want=ALL), ref, exact=False)
    theirs = tt.mdanalysis_frames(out, "trr", velocities=True, forces=True)
    np.testing.assert_allclose(theirs["coords"], ref["coords"], rtol=1e-6, atol=1e-5)
    np.testing.assert_allclose(theirs["dimensions"], ref["dimensions"], rtol=1e-5, atol=1e-4)
    np.testing.assert_array_equal(theirs["time"], ref["time"])
    for mine, orig in zip(theirs["velocities"], ref["velocities"]):
        if orig is not None:
            np.testing.assert_allclose(mine, orig, rtol=1e-5, atol=1e-5)
    for mine, orig in zip(theirs["forces"], ref["forces"]):
        if orig is not None:
            np.testing.assert_allclose(mine, orig, rtol=1e-5, atol=1e-6)


def test_gromacs_accepts_written_files(tmp_path):
    out = tmp_path / "c.trr"
    tt.convert("trr", tt.mdanalysis_data("cobrotoxin.trr"), "trr", out, want=ALL)
    counts, text = gmx_check(out)
    assert counts["Coords"] == 3 and counts["Velocities"] == 3 and counts["Forces"] == 3, text
    out = tmp_path / "g.trr"
    tt.run("generate", "trr", out, 500, 5)
    counts, text = gmx_check(out)
    assert counts["Coords"] == 5 and counts["Velocities"] == 0, text


def test_damaged_file_reports_an_error(tmp_path):
    data = tt.mdanalysis_data("cobrotoxin.trr").read_bytes()
    cut = tmp_path / "cut.trr"
    cut.write_bytes(data[: len(data) - 100])
    with pytest.raises(tt.ToolError, match="trr error: Error while reading trajectory"):
        tt.dump("trr", cut, tmp_path / "d.bin")


def argon_run(d, nstxout, nstvout, nstfout=0):
    """100 steps of 27 argon atoms by ``gmx mdrun``, coordinates every `nstxout` steps, velocities
    every `nstvout` and forces every `nstfout` (0: none): GROMACS writes a frame of velocities alone
    where only they fall due."""
    gmx = shutil.which("gmx")
    if gmx is None:
        pytest.skip("GROMACS (gmx) not installed")
    (d / "topol.top").write_text(ARGON_TOPOLOGY)
    (d / "md.mdp").write_text(
        "integrator = md\nnsteps = 100\ndt = 0.002\ncutoff-scheme = Verlet\nrvdw = 1.0\nrlist = 1.0\n"
        "coulombtype = Cut-off\nrcoulomb = 1.0\ngen-vel = yes\ngen-temp = 300\ngen-seed = 11\ntcoupl = no\n"
        f"nstxout = {nstxout}\nnstvout = {nstvout}\nnstfout = {nstfout}\n")
    argon_gro(d / "conf.gro")
    for cmd in ([gmx, "grompp", "-f", "md.mdp", "-c", "conf.gro", "-p", "topol.top", "-o", "run.tpr", "-maxwarn", "5"],
                [gmx, "mdrun", "-s", "run.tpr", "-deffnm", "run", "-nt", "1"]):
        proc = subprocess.run(cmd, cwd=d, capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr[-2000:]
    return d / "run.trr", d / "conf.gro"


def test_frames_of_velocities_alone_are_passed_over(tmp_path):
    """nstxout 20, nstvout 10: 11 frames, 6 with coordinates. Every read delivers the 6 (as GROMACS's
    tools do), never a frame of zeros; the RMSD series has no zero spikes."""
    quor_py = pytest.importorskip("quor_py")
    trr, gro = argon_run(tmp_path, 20, 10)
    counts, text = gmx_check(trr)
    assert counts["Coords"] == 6 and counts["Velocities"] == 11, text
    ref = tt.mdanalysis_frames(trr, "trr", velocities=True, forces=True)
    assert len(ref["coords"]) == 6
    for chunk in (1, 4, 64):
        check_against(tt.dump("trr", trr, tmp_path / "d.bin", chunk=chunk, want=ALL), ref, per_frame=chunk == 1)
    skipped = tt.dump("trr", trr, tmp_path / "s.bin", skip=2, want="time")
    np.testing.assert_array_equal(skipped.coords, ref["coords"][2:])
    np.testing.assert_allclose(skipped.time, [0.08, 0.12, 0.16, 0.2], rtol=1e-6)

    system = quor_py.PySystem.from_file(str(gro))
    traj = quor_py.open_trajectory_auto(str(trr), system)
    rmsd = quor_py.PyRmsdPlan(system.select("all"), reference="frame0", align=False).run(traj, system)
    want = [np.sqrt(((c - ref["coords"][0]) ** 2).sum(axis=1).mean()) for c in ref["coords"]]
    assert rmsd.shape == (6,) and (rmsd[1:] > 0.05).all()
    np.testing.assert_allclose(rmsd, want, atol=1e-4)


def test_file_without_coordinates_is_refused_by_name(tmp_path):
    trr, _ = argon_run(tmp_path, 0, 10)
    with pytest.raises(tt.ToolError, match="TRR file stores no coordinates: .*run.trr"):
        tt.dump("trr", trr, tmp_path / "d.bin")
