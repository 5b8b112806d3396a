"""GROMACS checkpoints: our reader on checkpoints GROMACS writes, and our writer's output read back
by us, compared with MDAnalysis, and dumped by ``gmx dump -cp`` (tests needing GROMACS skip when
``gmx`` is not installed)."""

from __future__ import annotations

import re
import shutil
import subprocess

import numpy as np
import pytest

import trajtool

h5py = pytest.importorskip("h5py")

GMX = shutil.which("gmx")
needs_gmx = pytest.mark.skipif(GMX is None, reason="GROMACS (gmx) not installed")

TOPOLOGY = """\
[ defaults ]
1 1 no 1.0 1.0
[ atomtypes ]
AR 39.948 0.0 A 6.2e-03 9.7e-06
[ moleculetype ]
AR 1
[ atoms ]
1 AR 1 AR AR 1 0.0 39.948
[ system ]
argon
[ molecules ]
AR 27
"""

MDP = """\
integrator = md
nsteps = 50
dt = 0.002
cutoff-scheme = Verlet
rvdw = 1.0
rlist = 1.0
coulombtype = Cut-off
rcoulomb = 1.0
nstxout = 50
nstvout = 50
gen-vel = yes
gen-temp = 300
gen-seed = 11
tcoupl = no
"""


def _gro(path):
    lines = ["argon", "   27"]
    i = 0
    for x in (0.4, 1.4, 2.4):
        for y in (0.5, 1.5, 2.5):
            for z in (0.45, 1.45, 2.45):
                i += 1
                lines.append("%5d%-5s%5s%5d%8.3f%8.3f%8.3f" % (i, "AR", "AR", i, x + 0.01 * i, y, z))
    lines.append("   3.20000   3.30000   3.40000")
    path.write_text("\n".join(lines) + "\n")


@pytest.fixture(scope="module")
def gromacs_run(tmp_path_factory):
    """A 50-step argon run: GROMACS's own checkpoint and the TRR frame of the same step."""
    if GMX is None:
        pytest.skip("GROMACS (gmx) not installed")
    d = tmp_path_factory.mktemp("gmx")
    (d / "topol.top").write_text(TOPOLOGY)
    (d / "md.mdp").write_text(MDP)
    _gro(d / "conf.gro")
    for cmd in (
        [GMX, "grompp", "-f", "md.mdp", "-c", "conf.gro", "-p", "topol.top", "-o", "run.tpr", "-maxwarn", "5"],
        [GMX, "mdrun", "-s", "run.tpr", "-deffnm", "run", "-nt", "1"],
    ):
        proc = subprocess.run(cmd, cwd=d, capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr[-2000:]
    return d


def gmx_dump(path):
    """The header items, box, x and v of ``gmx dump -cp``."""
    proc = subprocess.run([GMX, "dump", "-cp", str(path)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr[-2000:]
    items, arrays, box = {}, {"x": [], "v": [], "FE-lambda": [], "fep_state": []}, []
    for line in proc.stdout.splitlines():
        m = re.match(r"^\s*(x|v|FE-lambda|fep_state)\[\s*\d+\]=\s*(\S+)", line)
        if m:
            arrays[m.group(1)].append(float(m.group(2)))
            continue
        m = re.match(r"^\s*box\[\s*\d+\]=\{(.*)\}", line)
        if m:
            box.append([float(v) for v in m.group(1).split(",")])
            continue
        m = re.match(r"^(.*?)\s*=\s*(.*)$", line)
        if m and "[" not in m.group(1):
            items[m.group(1).strip()] = m.group(2).strip()
    return items, {k: np.array(v) for k, v in arrays.items()}, np.array(box)


@needs_gmx
def test_gromacs_checkpoint_matches_its_trajectory(gromacs_run, tmp_path):
    d = trajtool.dump("cpt", gromacs_run / "run.cpt", tmp_path / "d.bin", want="box,time,vel,lambda")
    ref = trajtool.mdanalysis_frames(gromacs_run / "run.trr", "trr", velocities=True)
    assert d.n_frames == 1 and d.n_atoms == 27
    # The checkpoint and the last TRR frame hold the same single-precision state.
    np.testing.assert_array_equal(d.coords[0], ref["coords"][-1])
    np.testing.assert_array_equal(d.velocities[0], ref["velocities"][-1])
    np.testing.assert_allclose(d.time, [ref["time"][-1]], rtol=1e-6)
    assert d.box_kind[0] == 1
    np.testing.assert_allclose(d.dimensions()[0], ref["dimensions"][-1], rtol=1e-6)
    assert np.isnan(d.lambda_[0])  # no free-energy state in this run
    # Selections and a skip work through the interface defaults.
    s = trajtool.dump("cpt", gromacs_run / "run.cpt", tmp_path / "s.bin", select=[26, 3])
    np.testing.assert_array_equal(s.coords[0], ref["coords"][-1][[26, 3]])
    assert trajtool.dump("cpt", gromacs_run / "run.cpt", tmp_path / "k.bin", skip=1).n_frames == 0


@needs_gmx
def test_written_checkpoint_is_read_by_gromacs(gromacs_run, tmp_path):
    out = tmp_path / "ours.cpt"
    trajtool.convert("cpt", gromacs_run / "run.cpt", "cpt", out, want="box,time,vel")
    ours = trajtool.dump("cpt", gromacs_run / "run.cpt", tmp_path / "d.bin", want="box,time,vel")
    items, arrays, box = gmx_dump(out)
    assert items["GROMACS version"] == "vorn-md"
    assert items["generating program"] == "vorn-md"
    assert items["checkpoint file version"] == "20"
    assert items["#atoms"] == "27"
    assert items["state flags"] == str(2 + 128 + 256)
    assert items["number of output files"] == "0"
    assert float(items["t"]) == pytest.approx(float(ours.time[0]), rel=1e-5)
    np.testing.assert_allclose(arrays["x"].reshape(-1, 3), ours.coords[0] / 10.0, rtol=2e-5, atol=1e-6)
    np.testing.assert_allclose(arrays["v"].reshape(-1, 3), ours.velocities[0] / 10.0, rtol=2e-5, atol=1e-6)
    np.testing.assert_allclose(box, ours.box[0] / 10.0, rtol=2e-5)
    # Read back by us: the same state up to the two single-precision scalings.
    back = trajtool.dump("cpt", out, tmp_path / "b.bin", want="box,time,vel")
    np.testing.assert_allclose(back.coords, ours.coords, rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(back.velocities, ours.velocities, rtol=1e-6, atol=1e-6)
    np.testing.assert_array_equal(back.time, ours.time)


def one_frame_h5md(tmp_path):
    """Frame 0 of cobrotoxin.h5md (positions, velocities, box, time) as a one-frame file."""
    src = trajtool.mdanalysis_data("cobrotoxin.h5md")
    dst = tmp_path / "frame0.h5md"
    with h5py.File(src, "r") as f, h5py.File(dst, "w") as g:
        for name in ("position", "velocity"):
            ds = g.create_dataset(f"particles/system/{name}/value", data=f[f"particles/trajectory/{name}/value"][:1])
            ds.attrs["unit"] = f[f"particles/trajectory/{name}/value"].attrs["unit"]
        t = g.create_dataset("particles/system/position/time", data=[12.5])
        t.attrs["unit"] = "ps"
        b = g.create_dataset("particles/system/box/edges/value", data=f["particles/trajectory/box/edges/value"][:1])
        b.attrs["unit"] = "nm"
    return src, dst


def test_written_checkpoint_matches_mdanalysis(tmp_path):
    src, one = one_frame_h5md(tmp_path)
    ref = trajtool.mdanalysis_frames(src, "h5md", velocities=True)
    out = tmp_path / "cobrotoxin.cpt"
    trajtool.convert("h5md", one, "cpt", out, want="box,time,vel")
    n = 19385
    assert out.stat().st_size == 160 + 44 + 2 * (8 + 12 * n) + 8
    back = trajtool.dump("cpt", out, tmp_path / "b.bin", want="box,time,vel,lambda")
    assert back.n_frames == 1 and back.n_atoms == n
    np.testing.assert_allclose(back.coords[0], ref["coords"][0], rtol=1e-6, atol=1e-4)
    np.testing.assert_allclose(back.velocities[0], ref["velocities"][0], rtol=1e-6, atol=1e-4)
    np.testing.assert_allclose(back.dimensions()[0], ref["dimensions"][0], rtol=1e-6)
    assert back.box_kind[0] == 1
    assert back.time[0] == np.float32(12.5)
    assert np.isnan(back.lambda_[0])
    if GMX is not None:
        items, arrays, _ = gmx_dump(out)
        assert items["#atoms"] == str(n)
        np.testing.assert_allclose(arrays["x"].reshape(-1, 3), ref["coords"][0] / 10.0, rtol=2e-5, atol=1e-6)


def test_second_frame_is_refused(tmp_path):
    src = trajtool.mdanalysis_data("cobrotoxin.h5md")
    linked = tmp_path / "linked.h5md"
    shutil.copyfile(src, linked)
    with h5py.File(linked, "r+") as f:
        f["particles/system"] = f["particles/trajectory"]
    with pytest.raises(trajtool.ToolError, match="CPT writer supports exactly one frame"):
        trajtool.convert("h5md", linked, "cpt", tmp_path / "two.cpt")


def test_truncated_checkpoint_is_an_error(tmp_path):
    _, one = one_frame_h5md(tmp_path)
    out = tmp_path / "full.cpt"
    trajtool.convert("h5md", one, "cpt", out, want="box,time,vel")
    raw = out.read_bytes()
    for keep, message in ((0, "header magic as i32"), (100, "time as f64"), (5000, "coordinates as f32"),
                          (len(raw) - 2, "footer magic as i32")):
        cut = tmp_path / "cut.cpt"
        cut.write_bytes(raw[:keep])
        with pytest.raises(trajtool.ToolError, match=f"failed to read checkpoint {message}"):
            trajtool.dump("cpt", cut, tmp_path / "d.bin")
