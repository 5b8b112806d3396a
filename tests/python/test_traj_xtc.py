"""XTC reader and writer against MDAnalysis and GROMACS on real files."""

import re
import shutil
import subprocess

import numpy as np
import pytest

import trajtool as tt

REAL_FILES = [
    "adk_oplsaa.xtc",  # 47,681 atoms, triclinic
    "cobrotoxin.xtc",
    "xtc_test_only_10_frame_10_atoms.xtc",
    "xyz_random_walk.xtc",
    "coordinates/test.xtc",  # 5 atoms: coordinates stored uncompressed
    "analysis/YiiP_lipids.xtc",
]


@pytest.fixture(scope="module")
def reference():
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = tt.mdanalysis_frames(tt.mdanalysis_data(name), "xtc")
        return cache[name]

    return get


def test_extras_asked_of_a_gromacs_file_are_absent(tmp_path):
    """XTC holds no velocities, forces or lambda: asked for them, the reader delivers none."""
    path = tt.run_data("npt_continuation.xtc", tmp_path)
    ref = tt.mdanalysis_frames(path, "xtc")
    for select in (None, [5, 0]):
        got = tt.dump("xtc", path, tmp_path / "d.bin", chunk=4, select=select, want="box,time,vel,force,lambda")
        atoms = slice(None) if select is None else select
        np.testing.assert_array_equal(got.coords, ref["coords"][:, atoms])
        assert np.isnan(got.velocities).all() and np.isnan(got.forces).all() and np.isnan(got.lambda_).all()


@pytest.mark.parametrize("name", REAL_FILES)
@pytest.mark.parametrize("chunk", [1, 3, 64])
def test_real_files_match_mdanalysis(tmp_path, reference, name, chunk):
    ref = reference(name)
    got = tt.dump("xtc", tt.mdanalysis_data(name), tmp_path / "d.bin", chunk=chunk)
    assert got.n_frames == len(ref["coords"])
    np.testing.assert_array_equal(got.coords, ref["coords"])
    np.testing.assert_allclose(got.dimensions(), ref["dimensions"], rtol=1e-5, atol=1e-4)
    np.testing.assert_array_equal(got.time, ref["time"].astype(np.float32))


def _gro_atoms(positions) -> list[str]:
    """GRO atom lines (nm, three decimals) of one-atom waters at `positions`."""
    return [f"{1:5d}{'SOL':<5}{'OW':>5}{i + 1:5d}{x:10.3f}{y:10.3f}{z:10.3f}" for i, (x, y, z) in enumerate(positions)]


def _trjconv_read_as_mdanalysis(gmx, tmp_path, name, gro_lines, n_frames, chunks):
    """The GRO frames of `gro_lines` as GROMACS's trjconv writes them to an XTC, read in each of
    `chunks` frames at a time: every value as MDAnalysis reads it. Returns the last read."""
    gro, xtc = tmp_path / f"{name}.gro", tmp_path / f"{name}.xtc"
    gro.write_text("\n".join(gro_lines) + "\n")
    proc = subprocess.run([gmx, "-quiet", "trjconv", "-f", gro, "-o", xtc, "-ndec", "3"], capture_output=True,
                          text=True)
    assert proc.returncode == 0, proc.stderr
    ref = tt.mdanalysis_frames(xtc, "xtc")
    assert len(ref["coords"]) == n_frames
    for chunk in chunks:
        got = tt.dump("xtc", xtc, tmp_path / "d.bin", chunk=chunk)
        np.testing.assert_array_equal(got.coords, ref["coords"])
    return got


def test_gromacs_frames_of_every_packing_width_match_mdanalysis(tmp_path):
    """Frames spanning 40 nm to 30,000 nm pack an atom into 40 to 72 bits or, past 16,777 nm, into
    one field per axis; clustered atoms add runs of small deltas. GROMACS writes them."""
    gmx = shutil.which("gmx")
    if gmx is None:
        pytest.skip("GROMACS (gmx) not installed")
    rng = np.random.default_rng(11)
    lines, frames = [], []
    for span in (40.0, 1000.0, 10000.0, 30000.0):
        spread = rng.uniform(0.0, span, size=(20, 3))
        cluster = spread[3] + rng.normal(0.0, 0.1, size=(40, 3))
        lines += [f"span {span}", "   60"]
        frames.append(np.round(np.concatenate([spread[:10], cluster, spread[10:]]), 3))
        lines += _gro_atoms(frames[-1])
        lines.append(f"{span:.3f} {span:.3f} {span:.3f}")
    got = _trjconv_read_as_mdanalysis(gmx, tmp_path, "wide", lines, 4, (1, 4))
    # Å; at 300,000 Å single precision keeps steps of 0.03 Å.
    np.testing.assert_allclose(got.coords, 10 * np.array(frames, dtype=np.float32), rtol=0, atol=0.04)


def test_gromacs_runs_of_every_small_delta_size_match_mdanalysis(tmp_path):
    """Frame k is a walk of 30 atoms in steps of 0.002-0.004 nm times 1.26^k (one small-delta size
    to the next), up to 1,300 nm: GROMACS's writer packs each frame's walk as runs of small deltas
    at its size, so the 56 frames hold runs at every size from the smallest to 2^23 units, and every
    value reads as MDAnalysis reads it."""
    gmx = shutil.which("gmx")
    if gmx is None:
        pytest.skip("GROMACS (gmx) not installed")
    rng = np.random.default_rng(5)
    lines = []
    for k, scale in enumerate(0.004 * 1.26 ** np.arange(56)):
        steps = rng.uniform(0.5 * scale, scale, size=(30, 3)) * rng.choice([-1, 1], size=(30, 3))
        walk = np.round(np.cumsum(steps, 0) + 500.0, 3)
        lines += [f"walk {k}", f"{len(walk):5d}"] + _gro_atoms(walk) + ["0.0 0.0 0.0"]
    _trjconv_read_as_mdanalysis(gmx, tmp_path, "walks", lines, 56, (1, 7))


def test_skip_and_selected_reads(tmp_path, reference):
    name = "xyz_random_walk.xtc"
    ref = reference(name)
    path = tt.mdanalysis_data(name)
    skipped = tt.dump("xtc", path, tmp_path / "s.bin", skip=41, chunk=7)
    np.testing.assert_array_equal(skipped.coords, ref["coords"][41:])
    np.testing.assert_array_equal(skipped.time, ref["time"][41:].astype(np.float32))
    picks = [99, 0, 50, 50, 3]
    for chunk in (1, 3, 64):
        sel = tt.dump("xtc", path, tmp_path / "p.bin", select=picks, chunk=chunk, skip=10)
        np.testing.assert_array_equal(sel.coords, ref["coords"][10:, picks])
    none = tt.dump("xtc", path, tmp_path / "n.bin", want="")
    assert none.flags == 0 and none.box is None and none.time is None
    np.testing.assert_array_equal(none.coords, ref["coords"])


@pytest.mark.parametrize("name", ["adk_oplsaa.xtc", "cobrotoxin.xtc", "coordinates/test.xtc"])
def test_writer_round_trip(tmp_path, reference, name):
    ref = reference(name)
    out = tmp_path / "out.xtc"
    tt.convert("xtc", tt.mdanalysis_data(name), "xtc", out)
    ours = tt.dump("xtc", out, tmp_path / "d.bin")
    theirs = tt.mdanalysis_frames(out, "xtc")
    for got in (ours.coords, theirs["coords"]):
        # Re-encoding at the file's own precision (0.001 nm) moves values by at most one step.
        np.testing.assert_allclose(got, ref["coords"], atol=0.0101)
    np.testing.assert_array_equal(ours.coords, theirs["coords"])
    np.testing.assert_allclose(theirs["dimensions"], ref["dimensions"], rtol=1e-5, atol=1e-4)
    np.testing.assert_array_equal(theirs["time"], ref["time"])


def test_dcd_converted_to_xtc(tmp_path):
    src = tt.mdanalysis_data("SiN_tric_namd.dcd")
    ref = tt.mdanalysis_frames(src, "dcd")
    out = tmp_path / "sin.xtc"
    tt.convert("dcd", src, "xtc", out)
    theirs = tt.mdanalysis_frames(out, "xtc")
    np.testing.assert_allclose(theirs["coords"], ref["coords"], atol=0.0051)
    np.testing.assert_allclose(theirs["dimensions"], ref["dimensions"], rtol=1e-4, atol=1e-3)
    # Frames without a time take their step.
    np.testing.assert_array_equal(theirs["time"], np.arange(len(ref["coords"]), dtype=np.float32))


def gmx_check(path):
    gmx = shutil.which("gmx")
    if gmx is None:
        pytest.skip("GROMACS (gmx) not installed")
    proc = subprocess.run([gmx, "-quiet", "check", "-f", str(path)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    text = proc.stdout + proc.stderr
    counts = {m.group(1): int(m.group(2)) for m in re.finditer(r"^(\w+)\s+(\d+)", text, re.M)}
    return counts, text


def test_gromacs_accepts_written_files(tmp_path):
    out = tmp_path / "gen.xtc"
    tt.run("generate", "xtc", out, 3000, 4)
    counts, text = gmx_check(out)
    assert counts["Coords"] == 4 and counts["Box"] == 4, text
    assert "# Atoms  3000" in text
    out = tmp_path / "adk.xtc"
    tt.convert("xtc", tt.mdanalysis_data("adk_oplsaa.xtc"), "xtc", out)
    counts, text = gmx_check(out)
    assert counts["Coords"] == 10, text


def test_damaged_files_report_errors(tmp_path):
    data = tt.mdanalysis_data("cobrotoxin.xtc").read_bytes()
    cut = tmp_path / "cut.xtc"
    cut.write_bytes(data[: len(data) // 2])
    with pytest.raises(tt.ToolError, match="xtc error: Error while reading trajectory"):
        tt.dump("xtc", cut, tmp_path / "d.bin")
    bad = bytearray(data)
    bad[0] = 0x55
    cut.write_bytes(bytes(bad))
    with pytest.raises(tt.ToolError, match="ExdrMagic"):
        tt.dump("xtc", cut, tmp_path / "d.bin")


@pytest.mark.parametrize("fmt", ["xtc", "trr"])
def test_frames_without_a_box_read_as_no_box_and_the_rdf_refuses_them(tmp_path, fmt):
    """MDAnalysis, like GROMACS for vacuum runs, stores "no box" as a zero matrix."""
    mda = pytest.importorskip("MDAnalysis")
    quor_py = pytest.importorskip("quor_py")
    gro = tt.mdanalysis_data("two_water_gro.gro")
    u = mda.Universe(str(gro))
    u.dimensions = None
    path = tmp_path / f"vacuum.{fmt}"
    with mda.Writer(str(path), n_atoms=u.atoms.n_atoms) as w:
        for _ in range(2):
            w.write(u.atoms)
    assert (mda.Universe(str(gro), str(path)).dimensions is None)
    got = tt.dump(fmt, path, tmp_path / "d.bin", want="box")
    assert got.n_frames == 2 and list(got.box_kind) == [0, 0]

    system = quor_py.PySystem.from_file(str(gro))
    ow = system.select("name OW")
    traj = quor_py.open_trajectory_auto(str(path), system)
    with pytest.raises(RuntimeError, match="RDF requires orthorhombic box for PBC or volume normalization"):
        quor_py.PyRdfPlan(ow, ow, 10, 5.0).run(traj, system)


@pytest.mark.parametrize("name", REAL_FILES)
def test_cells_only_reads_match_whole_reads(tmp_path, name):
    """A read of no atoms passes over each frame's coordinates undecoded: the whole read's cells,
    times and frame count, compressed frames and plain ones alike."""
    tt.assert_cells_only_reads_match_whole("xtc", tt.mdanalysis_data(name), tmp_path)
