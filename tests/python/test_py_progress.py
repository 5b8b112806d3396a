"""The progress display of plan runs (run(..., verbose=True)): the same result with it and without
it for every plan class the module exports, the frames it counts, the line it writes without
tqdm, and Ctrl-C through it."""

import json
import os
import subprocess
import sys
import types
from pathlib import Path

import numpy as np
import pytest

import quor_py
from fake_tqdm import Bar, BrokenBar, InterruptingBar, fake_tqdm  # noqa: F401 (the fixture)
from cpu_interrupt import workload
from planclasses import plan_arguments, plan_classes, workload_arguments

FRAMES = 12


@pytest.fixture(scope="module")
def work():
    _, system, coords = workload()
    return system, coords[:FRAMES]


def flat(value):
    """Every number and text of a result, in order (arrays as they are, dicts by key)."""
    if isinstance(value, dict):
        return [(k, flat(v)) for k, v in sorted(value.items())]
    if isinstance(value, (list, tuple)):
        return [flat(v) for v in value]
    if hasattr(value, "__array__"):
        a = np.asarray(value)
        return ("array", a.dtype.str, a.shape, a.tobytes())
    if hasattr(value, "__dict__") or hasattr(value, "to_dict"):
        d = value.to_dict() if hasattr(value, "to_dict") else vars(value)
        return flat(d)
    return value


def plan_and_traj(name, system, coords):
    kwargs = plan_arguments(name, system.select("all"), 3, system.n_atoms(), workload_arguments(name, system))
    traj = quor_py.PyTrajectory.from_numpy(coords, box=np.full(3, 26.0, np.float32),
                                           time_ps=np.arange(len(coords), dtype=np.float32))
    return getattr(quor_py, name)(**kwargs), traj


def test_every_plan_class_gives_the_same_result_with_the_display(work, fake_tqdm):
    """Each class runs twice on the same frames, chunks of 5 frames: with verbose=True the result
    is the same, bit for bit, and the bar is told every frame the run read, then closed."""
    system, coords = work
    names = plan_classes()
    assert len(names) > 100
    differ, miscounted = [], {}
    with _quiet():
        for name in names:
            plan, traj = plan_and_traj(name, system, coords)
            plain = flat(plan.run(traj, system, chunk_frames=5, device="cpu"))
            plan, traj = plan_and_traj(name, system, coords)
            Bar.made = []
            shown = flat(plan.run(traj, system, chunk_frames=5, device="cpu", verbose=True))
            if shown != plain:
                differ.append(name)
            (bar,) = Bar.made
            if not (bar.closed and bar.desc == f"{name}.run" and bar.total == FRAMES and bar.unit == "frame"
                    and sum(bar.updates) == FRAMES and all(n > 0 for n in bar.updates)):
                miscounted[name] = (bar.desc, bar.total, bar.updates, bar.closed)
    assert differ == [] and miscounted == {}


class _quiet:
    """Warnings of the workload (cut molecules and the like) are the plans' own, not the display's."""

    def __enter__(self):
        import warnings
        self._ctx = warnings.catch_warnings()
        self._ctx.__enter__()
        warnings.simplefilter("ignore")

    def __exit__(self, *exc):
        return self._ctx.__exit__(*exc)


def test_the_display_counts_the_frames_read_and_the_listed_frames(work, fake_tqdm):
    system, coords = work
    plan, traj = plan_and_traj("PyRgPlan", system, coords)
    with _quiet():
        plan.run(traj, system, chunk_frames=5, verbose=True)
        traj.reset()
        plan.run(traj, system, chunk_frames=5, frame_indices=[0, 3, 7], verbose=True)
        traj.reset()
        plan.run(traj, system, verbose=False)
    full, listed = Bar.made
    assert (full.total, full.updates) == (FRAMES, [5, 5, 2])
    assert (listed.total, sum(listed.updates)) == (3, 3)


def test_without_tqdm_one_line_on_standard_error_and_bad_values_refused(work, monkeypatch, capfd):
    system, coords = work
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm raises ImportError
    plan, traj = plan_and_traj("PyRgPlan", system, coords)
    with _quiet():
        plan.run(traj, system, chunk_frames=4, verbose=True)
    err = capfd.readouterr().err
    assert err.endswith(f"\rPyRgPlan.run: {FRAMES}/{FRAMES} frames\n"), err
    with pytest.raises(TypeError, match="argument 'verbose': expected bool, got int"):
        plan.run(traj, system, verbose=1)
    with pytest.raises(TypeError):
        plan.run(traj, system, None, "cpu", None, True)  # a keyword, not a sixth positional value


def test_an_interrupt_raised_inside_the_display_stops_the_run(work, monkeypatch):
    """A signal handler runs inside the display's Python code as anywhere else: the KeyboardInterrupt
    it raises ends the run (the next run is whole), and any other error of the display only
    switches the display off."""
    system, coords = work

    plan, traj = plan_and_traj("PyRgPlan", system, coords)
    with _quiet():
        expected = np.asarray(plan.run(traj, system, chunk_frames=4)).copy()
        monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=InterruptingBar))
        traj.reset()
        with pytest.raises(KeyboardInterrupt):
            plan.run(traj, system, chunk_frames=4, verbose=True)
        monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=BrokenBar))
        traj.reset()
        np.testing.assert_array_equal(np.asarray(plan.run(traj, system, chunk_frames=4, verbose=True)), expected)


def test_sigint_ends_a_run_with_the_display_as_one_without(tmp_path):
    """SIGINT from the process's CPU clock during runs with tqdm showing them: KeyboardInterrupt
    within the same bound as without the display (test_py_plan_properties)."""
    pytest.importorskip("tqdm")
    here = Path(__file__).resolve().parent
    names = plan_classes()[::9]
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", QUOR_RUN_VERBOSE="1",
               PYTHONPATH=os.pathsep.join([str(here), *sys.path]))
    out = subprocess.run([sys.executable, str(here / "cpu_interrupt.py"), "0.2", *names], env=env,
                         capture_output=True, text=True, timeout=900)
    assert out.returncode == 0, out.stderr
    rows = {r.pop("class"): r for r in map(json.loads, out.stdout.splitlines())}
    assert sorted(rows) == sorted(names)
    assert {n: r["error"] for n, r in rows.items() if "error" in r} == {}
    assert {n: r for n, r in rows.items() if r.get("interrupted", 0.0) > 0.2 or r.get("finished", 0.0) > 0.2} == {}
    assert "frame/s" in out.stderr
