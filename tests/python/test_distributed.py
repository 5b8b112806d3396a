"""Plans over many trajectories and over frame blocks of one, on Dask's distributed scheduler.

The merge rule of every plan class is held to the serial run in this process; the runner itself runs
on one LocalCluster of two worker processes for the module (Dask's own convention: a cluster per
test module, closed at its end)."""

from __future__ import annotations

import _thread
import inspect
import os
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import quor_py
import quor_py_distributed as qd
from conftest import module_env
from cpu_interrupt import workload
from planclasses import plan_arguments, plan_classes, workload_arguments
from test_py_plan_properties import numbers

MDA = pytest.importorskip("MDAnalysisTests.datafiles")
GRO, XTC, TRR, PDB, DCD = MDA.GRO, MDA.XTC, MDA.TRR, MDA.PDB_small, MDA.DCD

FRAMES = 7
BLOCKS = ([0, 1, 2], [3, 4], [5, 6])


def takes_frame_subsets(name):
    return "frame_indices" in inspect.signature(getattr(quor_py, name).run).parameters


def memory_frames(coords):
    def open_trajectory():
        return quor_py.PyTrajectory.from_numpy(coords, box=np.full(3, 26.0, np.float32),
                                               time_ps=np.arange(len(coords), dtype=np.float32))
    return open_trajectory


def test_every_plan_class_declares_a_merge_rule_the_runner_knows():
    rules = {name: getattr(quor_py, name)._declaration["merge"] for name in plan_classes()}
    assert set(rules.values()) <= set(qd.MERGE_RULES)
    # The rules say something: most per-frame plans split, the time correlations do not.
    assert rules["PyRmsdPlan"] == "reference_option" and rules["PyMsdPlan"] == "whole"


def differs(parts):
    """Whether the blocks gave different numbers somewhere: a merge checked on blocks that all gave
    the same shows nothing."""
    first = numbers(parts[0])
    return any(numbers(p).shape != first.shape or not np.array_equal(numbers(p), first, equal_nan=True)
               for p in parts[1:])


def test_every_splittable_plan_class_gives_the_serial_result_from_frame_blocks():
    """Every class whose rule splits its frames gives, from frame blocks merged by that rule, the result
    of one run over all of them: per-frame rows bit for bit, frame means and pooled spreads to the
    float32 rounding of the values merged. Two workloads: the Ctrl-C test's 600 atoms in a 26 Å box
    (7 frames in blocks of 3, 2 and 2), and MDAnalysisTests' adenylate kinase DCD (40 frames in two
    equal blocks and in blocks of 17 and 23), where secondary structure, contacts and H-bonds differ
    from block to block. Every class is checked on a workload where its blocks differ."""
    _, random_system, coords = workload()
    adk = quor_py.PySystem.from_file(PDB)
    cases = [(random_system, memory_frames(coords[:FRAMES]), FRAMES, (BLOCKS,)),
             (adk, lambda: quor_py.open_trajectory_auto(DCD, adk), 40,
              ([list(range(20)), list(range(20, 40))], [list(range(17)), list(range(17, 40))]))]
    differing, shown = {}, set()
    splittable = set()
    for system, open_trajectory, n_frames, cuts in cases:
        sel = system.select("protein") if system is adk else system.select("all")
        for name in plan_classes():
            kwargs = plan_arguments(name, sel, 3, system.n_atoms(), workload_arguments(name, random_system))
            if "reference" in inspect.signature(getattr(quor_py, name)).parameters:
                kwargs["reference"] = "topology"
            rule = qd.merge_rule(name, kwargs)
            if rule == "whole" or not takes_frame_subsets(name):
                continue
            splittable.add(name)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                try:
                    serial = qd.block_part(name, kwargs, system, open_trajectory, list(range(n_frames)), "whole")
                except (ValueError, RuntimeError):
                    continue  # a workload the class refuses (the other one runs it)
                for cut in cuts:
                    parts = [qd.block_part(name, kwargs, system, open_trajectory, b, rule) for b in cut]
                    try:
                        merged = qd.merge_blocks(name, kwargs, parts, [len(b) for b in cut])
                    except ValueError as exc:
                        differing[(name, system is adk)] = (rule, str(exc))
                        continue
                    a, b = numbers(serial), numbers(merged)
                    same = a.shape == b.shape and (
                        np.array_equal(a, b, equal_nan=True) if rule == "rows"
                        else np.allclose(a, b, rtol=2e-6, atol=1e-6, equal_nan=True))
                    if not same:
                        differing[(name, system is adk)] = (rule, a.shape, b.shape)
                    if differs([p[0] if rule in qd.MOMENT_RULES else p for p in parts]):
                        shown.add(name)
    assert differing == {}
    assert splittable - shown == set()
    assert {"PyRdfPlan", "PyDensityPlan", "PyMeanStructurePlan", "PyHbondPlan", "PySurfPlan", "PyDsspPlan",
            "PyRmsfPlan", "PyBfactorsPlan", "PyAtomicAdpPlan", "PyPairDistPlan", "PySearchNeighborListPlan",
            "PyKabschSanderPlan", "PyBundlePlan", "PyClosestCoordsPlan"} <= shown


@pytest.mark.parametrize("name, options", [
    ("PyMsdPlan", {"selection": "name CA"}),
    ("PyRmsdPlan", {"selection": "name CA", "reference": "frame0"}),
    ("PyRdfPlan", {"sel_a": "name CA", "sel_b": "name CA", "bins": 10, "r_max": 5.0, "volume": True}),
])
def test_a_plan_whose_result_spans_frames_is_refused_before_any_work(name, options):
    with pytest.raises(ValueError, match=f"{name} does not split into frame blocks.*whole trajectories"):
        qd.run_distributed(name, options, PDB, DCD, blocks=2, client=object())  # refused before the client is touched


def test_blocks_that_count_the_same_still_add():
    """Two blocks of the same frames give the same histogram: it still adds (a trajectory whose second
    half repeats its first)."""
    _, system, coords = workload()
    twice = np.concatenate([coords[:3], coords[:3]])
    kwargs = {"sel_a": system.select("name CA"), "sel_b": system.select("name CA"), "bins": 20, "r_max": 8.0}
    serial = qd.block_part("PyRdfPlan", kwargs, system, memory_frames(twice), list(range(6)), "whole")
    parts = [qd.block_part("PyRdfPlan", kwargs, system, memory_frames(twice), b, "frame_mean")
             for b in ([0, 1, 2], [3, 4, 5])]
    assert np.array_equal(parts[0][2], parts[1][2])
    merged = qd.merge_blocks("PyRdfPlan", kwargs, parts, [3, 3])
    assert np.array_equal(merged[2], serial[2]) and merged[2].sum() == 2 * parts[0][2].sum()
    np.testing.assert_allclose(merged[1], serial[1], rtol=2e-6)


def test_block_ranges_cut_the_frames_in_order():
    assert [b.tolist() for b in qd.block_ranges(range(7), blocks=3)] == [[0, 1], [2, 3], [4, 5, 6]]
    assert [b.tolist() for b in qd.block_ranges([9, 4, 5], block_frames=2)] == [[9, 4], [5]]
    assert [b.tolist() for b in qd.block_ranges(range(2), blocks=5)] == [[0], [1]]
    with pytest.raises(ValueError, match="not both"):
        qd.block_ranges(range(3), blocks=2, block_frames=2)


def test_without_the_extra_the_module_runs_and_the_runner_names_the_extra():
    code = ("import sys; sys.modules['distributed'] = None\n"
            "import quor_py, quor_py_distributed as qd\n"
            "quor_py.PySystem.from_file(sys.argv[1])\n"
            "try:\n    qd.run_distributed('PyRgPlan', {'selection': 'name CA'}, sys.argv[1], sys.argv[2])\n"
            "except ImportError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code, PDB, DCD], capture_output=True, text=True, check=True,
                         env=module_env())
    assert "pip install 'quor_py[distributed]'" in out.stdout


# ---- on a LocalCluster of two worker processes --------------------------------------------------

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def client():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=None)
        c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


def serial(name, options, top, path, frames=None):
    system = quor_py.PySystem.from_file(top)
    traj = quor_py.open_trajectory_auto(path, system)
    kwargs = {k: (system.select(v) if isinstance(v, str) and k.startswith(("sel", "selection")) else v)
              for k, v in options.items()}
    run = {} if frames is None else {"frame_indices": np.asarray(frames, np.int64)}
    return getattr(quor_py, name)(**kwargs).run(traj, system, device="cpu", **run)


RG = ("PyRgPlan", {"selection": "name CA"})
RMSF = ("PyRmsfPlan", {"selection": "name CA"})
RDF = ("PyRdfPlan", {"sel_a": "name CA", "sel_b": "name CA", "bins": 60, "r_max": 12.0, "pbc": "none"})


@pytest.mark.parametrize("path", [XTC, TRR], ids=["xtc", "trr"])
@pytest.mark.parametrize("frames", [None, [0, 2, 3, 5, 6, 9]], ids=["all", "frame_indices"])
def test_blocks_of_one_trajectory_give_the_serial_result(client, path, frames):
    for name, options in (RG, RDF, RMSF):
        want = serial(name, options, GRO, path, frames)
        got = qd.run_distributed(name, options, GRO, path, blocks=3, frame_indices=frames, client=client)
        if name == "PyRgPlan":
            assert np.array_equal(got, want)  # per-frame rows bit for bit
        elif name == "PyRdfPlan":
            assert np.array_equal(got[0], want[0]) and np.array_equal(got[2], want[2])  # axis, counts
            np.testing.assert_allclose(got[1], want[1], rtol=2e-6)
        else:
            np.testing.assert_allclose(got, want, rtol=2e-6)


def test_a_neighbour_list_over_blocks_gives_the_serial_lists(client):
    """Each block's offsets count from 0; the runner's merge shifts them past the rows before."""
    options = {"target": "resid 1:20", "probe": "resid 100:214", "cutoff": 6.0}
    system = quor_py.PySystem.from_file(PDB)
    want = quor_py.PySearchNeighborListPlan(system.select(options["target"]), system.select(options["probe"]),
                                           6.0).run(quor_py.open_trajectory_auto(DCD, system), system)
    got = qd.run_distributed("PySearchNeighborListPlan", options, PDB, DCD, blocks=3, client=client)
    assert got["frames"] == want["frames"] == 98 and want["offsets"][-1] > 0
    assert all(np.array_equal(got[k], want[k]) and got[k].dtype == want[k].dtype
               for k in ("offsets", "indices", "counts"))


def test_a_list_of_trajectories_gives_one_result_each_in_order(client):
    paths = [DCD, DCD, DCD]
    got = qd.run_distributed(*RG, PDB, paths, frame_indices=[0, 5, 50], client=client)
    want = serial(*RG, PDB, DCD, [0, 5, 50])
    assert len(got) == 3 and all(np.array_equal(g, want) for g in got)
    # A plan that does not split runs whole on each one.
    msd = ("PyMsdPlan", {"selection": "name CA", "lag_mode": "ring", "max_lag": 5})
    got = qd.run_distributed(*msd, PDB, [DCD], client=client)
    for g, w in zip(got[0], serial(*msd, PDB, DCD)):
        assert np.array_equal(g, w)


def test_a_chain_of_transforms_goes_to_every_task(client):
    """The chain `PyTrajectory.add_transforms` takes goes with the plan: over blocks, a chain that
    carries state (the unwrapping, a fit to the first frame read) gives the serial run's frames in
    every block, and over a list each trajectory is read through it."""
    system = quor_py.PySystem.from_file(GRO)
    chain = [quor_py.PyUnwrapTransform(system.select("all")),
             quor_py.PySuperposeTransform(system.select("name CA"), reference="frame0"),
             quor_py.PyCenterTransform(system.select("name CA"), mode="point", point=np.array([1.0, 2.0, 3.0]))]
    traj = quor_py.open_trajectory_auto(XTC, system)
    traj.add_transforms(chain, system)
    com = quor_py.PyCenterOfMassPlan(system.select("resid 1:5"))
    want = com.run(traj, system, device="cpu")
    assert not np.array_equal(want, serial("PyCenterOfMassPlan", {"selection": "resid 1:5"}, GRO, XTC))
    options = {"selection": "resid 1:5"}
    got = qd.run_distributed("PyCenterOfMassPlan", options, GRO, XTC, blocks=3, client=client,
                             transforms=traj.transforms())
    assert np.array_equal(got, want)
    got = qd.run_distributed("PyCenterOfMassPlan", options, GRO, [XTC, XTC], client=client, transforms=chain)
    assert all(np.array_equal(g, want) for g in got)


def test_module_objects_where_paths_are_asked_for_are_refused_naming_the_way():
    system = quor_py.PySystem.from_file(GRO)
    traj = quor_py.open_trajectory_auto(XTC, system)
    with pytest.raises(TypeError, match=r"a PyTrajectory does not cross to a worker; give the path of its file "
                                        r"\(each worker opens it\) and its chain as transforms=traj.transforms\(\)"):
        qd.run_distributed(*RG, GRO, traj, blocks=2)
    with pytest.raises(TypeError, match="PyTrajectory does not cross"):
        qd.run_distributed(*RG, GRO, [XTC, traj])
    with pytest.raises(TypeError, match="system must be the path of the system's file"):
        qd.run_distributed(*RG, system, XTC, blocks=2)
    with pytest.raises(TypeError, match="transforms must hold transform objects"):
        qd.run_distributed(*RG, GRO, XTC, blocks=2, transforms=[quor_py.PyRgPlan(system.select("all"))])
    with pytest.raises(TypeError, match="transforms must be a sequence"):
        qd.run_distributed(*RG, GRO, XTC, blocks=2, transforms="PyUnwrapTransform")


def test_a_netcdf_restart_named_ncrst_reads_on_the_workers(client, tmp_path):
    """The restart's own extension, which the guide names, on the workers' route too."""
    import shutil

    restart = tmp_path / "frame.ncrst"
    shutil.copy(MDA.NCDF, restart)
    want = serial(*RG, MDA.PRMncdf, str(restart))
    assert np.array_equal(qd.run_distributed(*RG, MDA.PRMncdf, str(restart), client=client), want)


def test_block_size_gives_the_serial_result_on_dcd(client):
    want = serial(*RG, PDB, DCD)
    assert np.array_equal(qd.run_distributed(*RG, PDB, DCD, block_frames=17, client=client), want)


def test_a_path_a_worker_cannot_open_names_the_file_and_the_worker(client, tmp_path):
    missing = str(tmp_path / "nowhere.xtc")
    with pytest.raises(OSError, match=r"worker tcp://[^ ]+ cannot open the trajectory .*nowhere\.xtc"):
        qd.run_distributed(*RG, GRO, [missing], client=client)


def test_a_selection_given_by_its_atom_indices_keeps_their_order_and_repeats(client):
    system = quor_py.PySystem.from_file(PDB)
    n = system.select("name N").indices
    hydrogens = system.select("name HN").indices
    donors = [int(n[np.argmin(np.abs(n - h))]) for h in hydrogens]  # each hydrogen's own N, in its order
    options = {"donors": donors, "acceptors": "name O", "dist_cutoff": 3.0, "hydrogens": hydrogens.tolist(),
               "angle_cutoff": 150.0}
    want = quor_py.PyHbondPlan(system.select_indices(donors), system.select("name O"), 3.0,
                               hydrogens=system.select_indices(hydrogens.tolist()), angle_cutoff=150.0).run(
        quor_py.open_trajectory_auto(DCD, system), system, device="cpu")
    got = qd.run_distributed("PyHbondPlan", options, PDB, DCD, blocks=3, client=client)
    assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])


def test_options_that_hold_module_objects_are_refused_with_the_way(client):
    system = quor_py.PySystem.from_file(PDB)
    with pytest.raises(TypeError, match="give a selection as its text"):
        qd.run_distributed("PyRgPlan", {"selection": system.select("name CA")}, PDB, DCD, client=client)


def slow_case():
    """Work of several seconds: Shrake-Rupley areas of the adenylate kinase over its 98 DCD frames."""
    return ("PySurfPlan", {"selection": "protein", "algorithm": "sasa", "n_sphere_points": 960})


def test_a_worker_killed_mid_run_still_gives_the_serial_result(client):
    name, options = slow_case()
    want = serial(name, options, PDB, DCD)

    def kill_one():
        busy = {}
        while not busy:  # a worker in the middle of a block
            time.sleep(0.05)
            busy = {w: t for w, t in client.processing().items() if t}
        client.run(os._exit, 1, workers=list(busy)[:1])  # its nanny starts a new process

    killer = threading.Thread(target=kill_one)
    killer.start()
    got = qd.run_distributed(name, options, PDB, DCD, blocks=8, client=client)
    killer.join()
    assert np.array_equal(got, want)
    client.wait_for_workers(2, timeout=60)


def test_ctrl_c_cancels_the_tasks_and_raises_within_a_second(client):
    name, options = slow_case()
    raised = {}
    # Ctrl-C as Python's own handler takes it, whatever an earlier test of this process left behind.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    client.wait_for_workers(2, timeout=60)

    def interrupt():
        deadline = time.time() + 10
        while time.time() < deadline:  # until the blocks run
            try:
                if any(client.processing().values()):
                    break
            except Exception:  # a scheduler busy with a worker's restart answers later
                pass
            time.sleep(0.05)
        time.sleep(0.2)
        raised["at"] = time.perf_counter()
        _thread.interrupt_main()

    try:
        threading.Thread(target=interrupt).start()
        with pytest.raises(KeyboardInterrupt):
            qd.run_distributed(name, options, PDB, DCD, blocks=8, client=client)
        assert time.perf_counter() - raised["at"] < 1.0
    finally:
        signal.signal(signal.SIGINT, previous)
    deadline = time.time() + 10
    while time.time() < deadline and any(client.processing().values()):
        time.sleep(0.1)
    assert not any(client.processing().values())


def interrupt_own_cluster(monkeypatch, trajectories, **kwargs):
    """run_distributed without a client (a LocalCluster of its own) on the slow case, with Ctrl-C
    0.3 s after its last gather began and its tasks run. Returns the wall seconds from the signal to
    KeyboardInterrupt, the caller's CPU seconds over them, the tasks that had ended at the signal and
    whether the cluster's workers were still up when the caller had KeyboardInterrupt; the cluster
    closes after."""
    import multiprocessing
    name, options = slow_case()
    gathers = []
    gather = qd._gather

    def watched(client, futures, progress):
        gathers.append((client, list(futures)))
        return gather(client, futures, progress)

    monkeypatch.setattr(qd, "_gather", watched)
    raised = {}

    def interrupt():
        deadline = time.time() + 120
        while time.time() < deadline:  # the last gather (the blocks, or the list's runs) with its tasks running
            if len(gathers) == (2 if "blocks" in kwargs else 1):
                client, futures = gathers[-1]
                try:
                    if any(client.processing().values()):
                        break
                except Exception:
                    pass
            time.sleep(0.05)
        time.sleep(0.3)
        raised["ended"] = sum(f.done() for f in gathers[-1][1]) if gathers else None
        raised["at"], raised["cpu"] = time.perf_counter(), time.process_time()
        _thread.interrupt_main()

    before = set(multiprocessing.active_children())
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        threading.Thread(target=interrupt).start()
        with pytest.raises(KeyboardInterrupt):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                qd.run_distributed(name, options, PDB, trajectories, n_workers=2, **kwargs)
        latency, cpu = time.perf_counter() - raised["at"], time.process_time() - raised["cpu"]
        up = [p for p in multiprocessing.active_children() if p not in before]
    finally:
        signal.signal(signal.SIGINT, previous)
    for closer in [t for t in threading.enumerate() if t.name == "quor_py_distributed-close"]:
        closer.join(120)
    assert [p for p in multiprocessing.active_children() if p not in before] == []
    return latency, cpu, raised["ended"], bool(up)


@pytest.mark.parametrize("trajectories, kwargs", [(DCD, {"blocks": 8}), ([DCD] * 8, {})], ids=["blocks", "list"])
def test_ctrl_c_on_a_cluster_of_its_own_reaches_the_caller_at_once_and_the_cluster_closes_after(
        monkeypatch, trajectories, kwargs):
    # Without a client the call starts a LocalCluster; Ctrl-C while its tasks run is raised before
    # the cluster closes (closing takes a quarter of a second to a second and a half), whose
    # worker processes are gone soon after. Over 8 blocks the run takes some 3.7 s of the workers'
    # CPU, over a list of 8 runs some 30 s: the signal lands while no task has ended.
    latency, cpu, ended, up = interrupt_own_cluster(monkeypatch, trajectories, **kwargs)
    if isinstance(trajectories, list):
        assert ended == 0, f"{ended} of the 8 runs ended before the signal"
    assert latency < 1.0
    assert cpu < 0.5  # the caller waits in steps of 0.1 s: it does not spin
    assert up, "the cluster's workers were closed before the caller had KeyboardInterrupt"


# ---- warnings the workers' runs raise -------------------------------------------------------------

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "dodecahedron")
# A solvated peptide in a GROMACS dodecahedron, its 4 XTC frames wrapped atom by atom: the cell cuts
# the peptide in every frame (between atoms 53 and 54, in frame 1 between 55 and 56).
CUT_GRO, CUT_XTC = os.path.join(DATA, "peptide_water.gro"), os.path.join(DATA, "peptide_water_atoms_wrapped.xtc")
RG_CUT = ("PyRgPlan", {"selection": "protein"})


def caught(run, action="always"):
    """run()'s result and its warnings as (category, text, file, line), under the filter `action`."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter(action)
        result = run()
    return result, [(w.category, str(w.message), w.filename, w.lineno) for w in seen]


def said(recorded):
    return [(category, text) for category, text, _, _ in recorded]


@pytest.mark.parametrize("name, options", [
    ("PyRgPlan", {"selection": "protein"}),
    ("PyRmsfPlan", {"selection": "protein"}),  # a block's task runs a second plan for the mean positions
    ("PyRdfPlan", {"sel_a": "name OW", "sel_b": "name OW", "bins": 20, "r_max": 8.0}),  # takes the shortest images
], ids=["rg", "rmsf", "rdf"])
def test_frame_blocks_raise_the_serial_runs_warnings_once_at_the_callers_line(client, name, options):
    want, serial_warnings = caught(lambda: serial(name, options, CUT_GRO, CUT_XTC))
    got, recorded = caught(lambda: qd.run_distributed(name, options, CUT_GRO, CUT_XTC, blocks=2, client=client))
    line = inspect.currentframe().f_lineno - 1
    # Both blocks' first frames cut the peptide between the same atoms: one warning, the serial one.
    assert said(recorded) == said(serial_warnings)
    assert len(recorded) == (0 if name == "PyRdfPlan" else 1)
    assert all(category is RuntimeWarning and f == __file__ and n == line for category, _, f, n in recorded)
    if name == "PyRgPlan":
        assert np.array_equal(got, want)
    elif name == "PyRdfPlan":
        assert np.array_equal(got[2], want[2])  # counts
        np.testing.assert_allclose(got[1], want[1], rtol=2e-6)
    else:
        # Spreads pooled from the blocks' float32 mean positions, which resolve 4e-6 Å at 50 Å.
        np.testing.assert_allclose(got, want, atol=5e-6)


@pytest.mark.parametrize("cut", [{"blocks": 4}, {"block_frames": 1}], ids=["blocks", "block_frames"])
def test_a_warning_only_a_later_block_raises_reaches_the_caller(client, cut):
    """One frame a block: frames 0, 2 and 3 cut the peptide between atoms 53 and 54 (the serial run's
    warning, which reaches the caller once), frame 1 alone between 55 and 56."""
    want, first = caught(lambda: serial(*RG_CUT, CUT_GRO, CUT_XTC))
    _, second = caught(lambda: serial(*RG_CUT, CUT_GRO, CUT_XTC, [1]))
    got, recorded = caught(lambda: qd.run_distributed(*RG_CUT, CUT_GRO, CUT_XTC, client=client, **cut))
    assert said(first) != said(second)
    assert said(recorded) == said(first) + said(second)
    assert np.array_equal(got, want)


@pytest.mark.parametrize("action", ["always", "default"])
def test_a_list_of_trajectories_warns_as_a_loop_of_serial_runs(client, action):
    """Each trajectory is a run of its own, as plan.run in a loop gives them: under "always" each run's
    warning, under Python's default filter once (the same text from the same line)."""
    paths = [CUT_XTC, CUT_XTC]

    def loop():
        return [serial(*RG_CUT, CUT_GRO, p) for p in paths]

    want, serial_warnings = caught(loop, action)
    got, recorded = caught(lambda: qd.run_distributed(*RG_CUT, CUT_GRO, paths, client=client, progress=True), action)
    assert said(recorded) == said(serial_warnings) and len(recorded) == (2 if action == "always" else 1)
    assert all(g.tobytes() == w.tobytes() for g, w in zip(got, want)) and len(got) == 2


def test_the_threads_of_one_worker_each_hand_back_their_own_tasks_warnings():
    """Warnings are caught through the warnings module's process-wide state: tasks on the threads of one
    worker, switching as often as the interpreter allows, still each give their caller their own."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=4, processes=True,
                                           dashboard_address=None)
        c = distributed.Client(cluster)
    try:
        c.run(sys.setswitchinterval, 1e-6)
        for _ in range(4):
            _, recorded = caught(lambda: qd.run_distributed(*RG_CUT, CUT_GRO, [CUT_XTC] * 8, client=c))
            assert len(recorded) == 8
    finally:
        c.close()
        cluster.close()
