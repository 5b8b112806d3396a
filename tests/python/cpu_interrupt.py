"""A child process that runs one plan class and stops it with KeyboardInterrupt, as Ctrl-C does,
after a set amount of the process's own user CPU time, so that a loaded machine cannot change what
is measured.

    python cpu_interrupt.py <seconds of CPU time before the signal> [--costliest] <class name> ...

Each class runs on 600 atoms in a cubic cell with the arguments planclasses gives it, on as many
frames as make about a second of CPU time. With --costliest each runs instead on its costliest
options (costliest_arguments) and on 6,000 atoms, where a frame of an all-pairs search takes some
tenths of a second or more: a class with `pbc` takes it on in a triclinic cell (a rhombic
dodecahedron), where every pair is measured at its shortest image. A run of a few such frames must
be stopped inside a frame.

The signal comes from the process's interval timer on its user CPU time (ITIMER_VIRTUAL), which
the kernel fires itself: no other thread or process has to be scheduled to send it. Its handler
raises KeyboardInterrupt, as SIGINT's default handler does, at the module's next poll. User time,
not the whole CPU clock: the kernel's seconds for the process (faulting in fresh pages, reclaiming
memory other processes hold) grow with the machine's load, and a poll cannot come inside them. The
child prints one JSON line: {"interrupted": user CPU seconds from the signal to KeyboardInterrupt}
or {"finished": user CPU seconds of the whole call} when the call ended first, with the frame count
used and the CPU seconds at which the signal was set ("signal"), or {"error": text} when the run
failed otherwise. On the costliest options the signal comes that much later than a frame of them
costs, so that it falls inside a frame after the first.
"""

from __future__ import annotations

import json
import os
import resource
import signal
import sys
import tempfile
import time

import numpy as np

N_RES = 150  # residues of N, CA, C, O: 600 atoms
FRAMES_MAX = 2048
TARGET_CPU = 1.0  # seconds the sized run should take when it is not stopped
EDGE = 26.0  # Å, the cubic cell of N_RES residues

COSTLIEST_RES = 1500  # 6,000 atoms at the same density
COSTLIEST_FRAMES = 8  # a class whose frames cost under 25 ms ends before the signal
COSTLIEST_SPHERE_POINTS = 960
# What a class needs besides for its costliest options to run: the system's own coordinates have
# no cell to take the images in.
COSTLIEST_BY_CLASS = {"PyDistanceRmsdPlan": {"reference": "frame0"}}


def user_time() -> float:
    """The process's user CPU seconds."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_utime


def interrupt(signum, frame):
    raise KeyboardInterrupt


class UserCpuTimer:
    """SIGVTALRM after `seconds` of the process's user CPU time; its handler raises
    KeyboardInterrupt."""

    def __init__(self):
        signal.signal(signal.SIGVTALRM, interrupt)

    def set(self, seconds: float):
        signal.setitimer(signal.ITIMER_VIRTUAL, seconds)


def workload(n_res: int = N_RES, frames: int = FRAMES_MAX):
    """The module, a system of `n_res` residues (N, CA, C, O; the last 30 named SOL) spread at
    random over a cube of edge_of(n_res), and `frames` frames of it."""
    import quor_py
    names = ["N", "CA", "C", "O"] * n_res
    n = len(names)
    rng = np.random.default_rng(5)
    base = rng.uniform(0.0, edge_of(n_res), (n, 3)).astype(np.float32)
    system = quor_py.PySystem.from_arrays({
        "name": names, "resname": ["ALA" if i < 4 * (n_res - 30) else "SOL" for i in range(n)],
        "resid": [i // 4 + 1 for i in range(n)], "chain_id": [0] * n, "element": [x[0] for x in names],
        "mass": [{"N": 14.0, "C": 12.0, "O": 16.0}[x[0]] for x in names]}, positions0=base)
    coords = base[None] + rng.normal(0.0, 0.3, (frames, n, 3)).astype(np.float32)
    return quor_py, system, coords


def edge_of(n_res: int) -> float:
    return EDGE * (n_res / N_RES) ** (1.0 / 3.0)


def dodecahedron(volume: float) -> np.ndarray:
    """The vectors (rows) of a rhombic dodecahedron of `volume`, as GROMACS writes its cell."""
    d = (volume * np.sqrt(2.0)) ** (1.0 / 3.0)
    return np.array([[d, 0.0, 0.0], [0.0, d, 0.0], [d / 2, d / 2, d * np.sqrt(2.0) / 2]], np.float32)


def costliest_arguments(name: str) -> tuple[dict, bool]:
    """The options that make a frame of class `name` cost the most, read from its typed
    parameters, and whether it runs in a triclinic cell: `pbc` on (True, or "orthorhombic" where
    the option is a string), which a triclinic cell makes the search over every pair at its
    shortest image; Shrake-Rupley's points on a sphere
    (`n_sphere_points`, with `algorithm` "sasa" where the class offers LCPO as well); no cap on
    the events of a frame (`max_events_per_frame`), which the larger system would reach. The
    numeric options are then raised by timing (raise_costly_options)."""
    from planclasses import typed_parameters
    types = typed_parameters(name)
    given = {}
    if "pbc" in types:
        given["pbc"] = True if types["pbc"] == "bool" else "orthorhombic"
    if "n_sphere_points" in types:
        given["n_sphere_points"] = COSTLIEST_SPHERE_POINTS
        if "algorithm" in types:
            given["algorithm"] = "sasa"
    if "max_events_per_frame" in types:  # a cap the larger system would reach, refusing the run
        given["max_events_per_frame"] = 1 << 30
    given.update(COSTLIEST_BY_CLASS.get(name, {}))
    return given, "pbc" in given


FRAME_COST = 1.0  # seconds of CPU time a frame of the costliest options reaches, where it can
PROBE_CPU = 4.0  # seconds of CPU time the timing of one class's options may take at most


def raise_costly_options(name: str, kwargs: dict, frame_cost) -> dict:
    """Each numeric option of class `name` (its typed parameters', with a positive value) doubled
    while a frame costs more for it and less than FRAME_COST: what costs a class is found by
    timing it, never from an option's name. `frame_cost(kwargs)` is the CPU seconds of a run of
    one frame, or None where the class refuses those options. Returns the options and the cost of
    a frame at them."""
    import inspect

    import quor_py
    from planclasses import typed_parameters
    defaults = {k: p.default for k, p in inspect.signature(getattr(quor_py, name)).parameters.items()}
    cost = frame_cost(kwargs)
    spent = cost or 0.0
    if cost is None:
        return kwargs, 0.0
    for k, annotation in typed_parameters(name).items():
        if annotation.split(" | ")[0] not in ("int", "float"):
            continue
        value = kwargs.get(k, defaults.get(k))
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
            continue
        while cost < FRAME_COST and spent < PROBE_CPU:
            trial = {**kwargs, k: type(value)(value * 2)}
            took = frame_cost(trial)
            spent += took or 0.0
            if took is None or took < 1.2 * cost + 1e-3:  # refused, or no costlier: not a costly option
                break
            kwargs, cost, value = trial, took, trial[k]
    return kwargs, cost


def main(delay: float, names: list[str]):
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from planclasses import plan_arguments, workload_arguments
    costliest = names[:1] == ["--costliest"]
    names = names[1:] if costliest else names
    n_res, n_frames = (COSTLIEST_RES, COSTLIEST_FRAMES) if costliest else (N_RES, FRAMES_MAX)
    quor_py, system, coords = workload(n_res, n_frames)
    sel = system.select("all")
    edge = edge_of(n_res)
    box = np.full(3, edge, np.float32)
    timer = UserCpuTimer()
    # QUOR_RUN_VERBOSE=1: the stopped run shows its progress (verbose=True).
    shown = {"verbose": True} if os.environ.get("QUOR_RUN_VERBOSE") == "1" else {}
    folder = tempfile.TemporaryDirectory()
    if costliest:
        # The same frames in a triclinic cell of the cube's volume, through a file: an array in
        # memory takes box lengths alone.
        triclinic = os.path.join(folder.name, "dodecahedron.trr")
        cell = dodecahedron(edge ** 3)
        writer = quor_py.PyTrajectoryWriter.open(triclinic, "trr", system.n_atoms())
        for f, frame in enumerate(coords):
            writer.write_frame(np.ascontiguousarray(frame), box_matrix=cell, time_ps=float(f))
        writer.close()
        # One frame of it, on which the options are timed.
        single = os.path.join(folder.name, "one.trr")
        writer = quor_py.PyTrajectoryWriter.open(single, "trr", system.n_atoms())
        writer.write_frame(np.ascontiguousarray(coords[0]), box_matrix=cell, time_ps=0.0)
        writer.close()

    def frame_cost(name: str, kwargs: dict, in_triclinic: bool):
        traj = (quor_py.open_trajectory_auto(single, system) if in_triclinic else
                quor_py.PyTrajectory.from_numpy(coords[:1], box=box, time_ps=np.zeros(1, np.float32)))
        start = time.process_time()
        try:
            getattr(quor_py, name)(**kwargs).run(traj, system, device="cpu")
        except Exception:  # noqa: BLE001 - options the class refuses are not taken
            return None
        return time.process_time() - start

    raised, first = {}, {}

    def call(name: str, frames: int):
        given, in_triclinic = costliest_arguments(name) if costliest else ({}, False)
        kwargs = plan_arguments(name, sel, 3, system.n_atoms(), {**workload_arguments(name, system), **given})
        if costliest:
            kwargs, first[name] = raise_costly_options(name, kwargs, lambda k: frame_cost(name, k, in_triclinic))
            raised[name] = {k: v for k, v in kwargs.items() if isinstance(v, (int, float)) and not isinstance(v, bool)}
        plan = getattr(quor_py, name)(**kwargs)
        if in_triclinic:
            return plan, quor_py.open_trajectory_auto(triclinic, system)
        traj = quor_py.PyTrajectory.from_numpy(coords[:frames], box=box, time_ps=np.arange(frames, dtype=np.float32))
        return plan, traj

    def measure(name: str) -> dict:
        try:
            if costliest:
                # No sizing run: a frame of these can take seconds. A class that ends the
                # frames before the signal costs little a frame on this input.
                frames = COSTLIEST_FRAMES
            else:
                plan, traj = call(name, 8)
                start = time.process_time()
                plan.run(traj, system, device="cpu")
                small = max(time.process_time() - start, 1e-4)
                frames = int(min(FRAMES_MAX, max(8, 8 * TARGET_CPU / small)))
            plan, traj = call(name, frames)
        except Exception as e:  # noqa: BLE001 - reported to the test, which names the class
            return {"error": f"{type(e).__name__}: {e}"}
        # On the costliest options the signal comes after the first frame (its setup: a reference
        # built, a grid laid), inside the frames after it.
        after = delay + first.get(name, 0.0)
        start = user_time()
        timer.set(after)
        try:
            plan.run(traj, system, device="cpu", **shown)
            spent = user_time() - start
            timer.set(0.0)
            return {"finished": spent, "frames": frames, "signal": after}
        except KeyboardInterrupt:
            return {"interrupted": user_time() - start - after, "frames": frames, "signal": after}
        except Exception as e:  # noqa: BLE001
            timer.set(0.0)
            return {"error": f"{type(e).__name__}: {e}"}

    for name in names:
        print(json.dumps({"class": name, **measure(name), **({"options": raised[name]} if name in raised else {})}),
              flush=True)


if __name__ == "__main__":
    main(float(sys.argv[1]), sys.argv[2:])
