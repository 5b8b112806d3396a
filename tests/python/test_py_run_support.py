"""Plan-run support through the test-only hooks module: chunk sizes and their DCD tuning, the runner
for plans without frame subsets, result converters on hand-made records and option parsers."""

from __future__ import annotations

import numpy as np
import pytest

from trajtool import mdanalysis_data

hooks = pytest.importorskip("quor_py_test_hooks")


@pytest.mark.parametrize("atoms, frames", [(0, 64), (1, 256), (2716, 256), (2717, 128), (5405, 128), (5406, 64),
                                           (10699, 64), (10700, 32), (20971, 32), (21845, 16), (1_000_000, 16),
                                           (2**62, 16)])
def test_chunk_size_heuristic(atoms, frames):
    assert hooks.chunk_frames_heuristic(atoms) == frames


@pytest.mark.parametrize("atoms, frames", [(0, 64), (1, 256), (339, 256), (340, 128), (3341, 16), (12288, 4),
                                           (32768, 2), (32769, 1), (47681, 1), (2**62, 1)])
def test_cpu_plan_chunks_stay_within_a_megabyte(atoms, frames):
    assert hooks.cpu_chunk_frames_heuristic(atoms) == frames


def test_resolve_chunk_frames_rules():
    gro, xtc = str(mdanalysis_data("adk_oplsaa.gro")), str(mdanalysis_data("adk_oplsaa.xtc"))
    assert hooks.resolve_chunk_frames(gro, xtc, 0, None, None, 0) == (1, 10)
    assert hooks.resolve_chunk_frames(gro, xtc, 100000, None, None, 3) == (100000, 7)
    assert hooks.resolve_chunk_frames(gro, xtc, None, None, None, 3) == (1, 7)  # 47681 atoms, no tuning
    assert hooks.resolve_chunk_frames(gro, xtc, None, 10, None, 0)[0] == 256
    assert hooks.resolve_chunk_frames(gro, xtc, None, 0, None, 0)[0] == 1  # a hint of 0 is ignored


def test_only_long_dcd_files_are_tuned(tmp_path):
    import quor_py

    pdb, dcd = str(mdanalysis_data("adk_open.pdb")), str(mdanalysis_data("adk_gbis_tmd-fast1_NAMD.dcd"))
    assert hooks.resolve_chunk_frames(pdb, dcd, None, None, None, 40) == (16, 60)  # 100 frames: not tuned
    top = tmp_path / "ten.pdb"
    top.write_text("".join(f"ATOM  {i + 1:5d}  C   ALA A{i + 1:4d}    {i:8.3f}{0:8.3f}{0:8.3f}  1.00  0.00           C\n"
                           for i in range(10)) + "END\n")
    for count in (2047, 2048):
        expect_left = count - 100  # tuned (2,048 frames) or not, the choice leaves the reader in place
        path = tmp_path / f"long{count}.dcd"
        w = quor_py.PyTrajectoryWriter.open(str(path), "dcd", 10, n_frames=count)
        for i in range(count):
            w.write_frame(np.full((10, 3), i, dtype=np.float32))
        del w
        size, left = hooks.resolve_chunk_frames(str(top), str(path), None, None, None, 100)
        assert size in (128, 256) and left == expect_left
        size, left = hooks.resolve_chunk_frames(str(top), str(path), None, None, [0, 1], 100)
        assert size in (128, 256) and left == expect_left


def test_runner_sizes_runs_and_reads_from_the_current_position():
    gro, xtc = str(mdanalysis_data("adk_oplsaa.gro")), str(mdanalysis_data("adk_oplsaa.xtc"))
    (chunks, x), (chunks2, x2) = hooks.run_counting_plan(gro, xtc, 4, "cpu", None, 2)
    assert chunks == [4, 4, 2] and x.dtype == np.float32 and x.shape == (10,)
    assert chunks2 == [] and x2.shape == (0,)  # no rewind between runs
    [(chunks, _)] = hooks.run_counting_plan(gro, xtc, None, "cpu", 100, 1)
    assert chunks == [10]  # sized by the plan's hint of 100 atoms: 256 frames
    with pytest.raises(RuntimeError, match=r"^unsupported: unknown device spec 'gpu'; accepted: 'auto', 'cpu', 'cuda' or 'cuda:N'$"):
        hooks.run_counting_plan(gro, xtc, None, "gpu", None, 1)
    with pytest.raises(RuntimeError, match=r"^unsupported: unknown device spec ''; accepted: 'auto', 'cpu', 'cuda' or 'cuda:N'$"):
        hooks.run_counting_plan(gro, xtc, None, "  ", None, 1)
    with pytest.raises(RuntimeError, match=r"^parse error: invalid cuda device spec 'cuda:x'$"):
        hooks.run_counting_plan(gro, xtc, None, "cuda:x", None, 1)
    with pytest.raises(RuntimeError, match="^unexpected output$"):
        hooks.expect_matrix_from_series()


def test_matrix_and_timeseries_converters():
    m = hooks.matrix([], 0, 5)
    assert m.shape == (0, 5) and m.dtype == np.float32
    np.testing.assert_array_equal(hooks.matrix([0, 1, 2, 3, 4, 5], 2, 3), [[0, 1, 2], [3, 4, 5]])
    with pytest.raises(RuntimeError, match="^matrix shape mismatch$"):
        hooks.matrix([0.0] * 5, 2, 3)
    with pytest.raises(RuntimeError, match="^invalid matrix shape$"):
        hooks.matrix([], 2**32, 2**32)
    t, d = hooks.timeseries([0.0, 1.0, 2.0], list(range(8)), 2, 4)
    assert t.shape == (3,) and d.shape == (2, 4)
    with pytest.raises(RuntimeError, match="^timeseries shape mismatch$"):
        hooks.timeseries([], [1.0], 2, 4)
    with pytest.raises(RuntimeError, match="^invalid timeseries shape$"):
        hooks.timeseries([], [], 2**32, 2**32)


def test_histogram_grid_pca_and_clustering_converters():
    c, n = hooks.hist([], [])
    assert (c.shape, c.dtype, n.shape, n.dtype) == ((0,), np.float32, (0,), np.uint64)
    g = hooks.grid(2, 3, 4)
    assert list(g) == ["dims", "mean", "std", "first", "last", "min", "max"] and g["dims"] == [2, 3, 4]
    assert all(g[k].shape == (24,) for k in list(g)[1:]) and g["first"].dtype == np.uint32
    p = hooks.pca([3.0, 1.0], [float(i) for i in range(12)], 2, 6)
    assert list(p) == ["eigenvalues", "eigenvectors"] and p["eigenvectors"].shape == (2, 6)
    np.testing.assert_array_equal(p["eigenvectors"][0], np.arange(6))
    assert hooks.pca([], [], 0, 9)["eigenvectors"].shape == (0, 9)
    with pytest.raises(RuntimeError, match="^invalid pca eigenvector shape$"):
        hooks.pca([1.0], [1.0] * 5, 1, 6)
    k = hooks.clustering([0, -1, 1], [0, 2], [1, 1], "dbscan", 3)
    assert list(k) == ["labels", "centroids", "sizes", "method", "n_frames"]
    assert k["labels"].dtype == np.int32 and k["labels"][1] == -1 and k["method"] == "dbscan" and k["n_frames"] == 3
    e = hooks.clustering([], [], [], "kmeans", 0)
    assert e["labels"].shape == (0,) and e["centroids"].shape == (0,) and e["n_frames"] == 0


@pytest.mark.parametrize(
    "parser, text, value",
    [("axis", " Z ", 2), ("axis", "x", 0), ("density_map_unit", "NM-3", 0), ("density_map_unit", " Count ", 2),
     ("density_map_unit", "column_density", 1), ("lag_mode", "multi-tau", 1), ("lag_mode", "fft", 3),
     ("matrix_mode", "mwcovar", 2), ("pairwise_metric", "dme", 2), ("pbc", "orthorhombic", 1), ("pbc", "none", 0),
     ("group_by", "atom", 0), ("group_by", "resid", 1), ("group_by", "chain", 2), ("group_by", "resid_chain", 3),
     ("group_by", "chain_resid", 3)],
)
def test_option_parsers_accept(parser, text, value):
    assert hooks.parse(parser, text) == value


@pytest.mark.parametrize(
    "parser, text, exc, message",
    [("axis", "xy", ValueError, "axis must be one of x, y, or z"),
     ("axis", "", ValueError, "axis must be one of x, y, or z"),
     ("density_map_unit", "nm^-3", ValueError, "densmap unit must be one of nm-3, nm-2, count"),
     ("lag_mode", "Auto", RuntimeError, "lag_mode must be 'auto', 'multi_tau', 'ring', or 'fft'"),
     ("lag_mode", " fft", RuntimeError, "lag_mode must be 'auto', 'multi_tau', 'ring', or 'fft'"),
     ("matrix_mode", "Covar", RuntimeError, "mode must be 'dist', 'covar', 'mwcovar', or 'correl'"),
     ("pairwise_metric", "RMS", RuntimeError, "metric must be 'rms', 'nofit', or 'dme'"),
     ("pbc", "Orthorhombic", RuntimeError, "pbc must be 'orthorhombic' or 'none'"),
     ("group_by", "Resid", RuntimeError, "parse error: invalid group_by 'Resid' (use atom, resid, chain, resid_chain)"),
     ("group_by", " resid", RuntimeError,
      "parse error: invalid group_by ' resid' (use atom, resid, chain, resid_chain)")],
)
def test_option_parsers_reject(parser, text, exc, message):
    with pytest.raises(exc) as info:
        hooks.parse(parser, text)
    assert str(info.value) == message


def test_constructor_text_signature_of_plan_like_classes():
    import inspect

    cls = hooks.SignedPlan
    assert str(inspect.signature(cls)) == "(reference='topology')"
    assert cls.__text_signature__ == '(reference="topology")' and cls.__doc__ == ""
    assert cls("frame0").reference == "frame0" and cls().reference == "topology"
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


# The child sets the handler it tests: started from a shell job or under nohup, SIGINT is ignored
# and a new interpreter would inherit that and install none.
CHILD_RDF = """
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
before = "numpy" in sys.modules
import quor_py
system = quor_py.PySystem.from_arrays({"name": ["CA"] * 3341})
traj = quor_py.open_trajectory_auto(sys.argv[1], system)
sel = system.select("all")
print("ready", flush=True)
try:
    quor_py.PyRdfPlan(sel, sel, 100, 15.0, pbc="none").run(traj, system, chunk_frames=4, device="cpu")
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), before, flush=True)
"""


def test_ctrl_c_stops_a_run_between_chunks_as_keyboard_interrupt():
    # An all-atom RDF over the 98 frames of adenylate kinase, four frames a chunk (some 5 s in
    # all): SIGINT a second in ends it at the next chunk with KeyboardInterrupt, in a script that
    # has not imported NumPy itself.
    import signal
    import subprocess
    import sys
    import time

    proc = subprocess.Popen([sys.executable, "-c", CHILD_RDF, str(mdanalysis_data("adk_dims.dcd"))],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    time.sleep(1.0)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    word, *rest = out.split()
    assert word == "interrupted", out + err
    assert float(rest[0]) - sent < 2.0 and rest[1] == "False"
