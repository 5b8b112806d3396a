"""A child process that runs one plan class and stops it with SIGINT after a set amount of the
process's own CPU time, so that a loaded machine cannot change what is measured.

    python cpu_interrupt.py <seconds of CPU time before the signal> <class name> ...

The signal comes from a POSIX timer on the process's CPU clock (CLOCK_PROCESS_CPUTIME_ID), which
the kernel fires with SIGINT itself: no other thread or process has to be scheduled to send it. The
child prints one JSON line: {"interrupted": CPU seconds from the signal to KeyboardInterrupt} or
{"finished": CPU seconds of the whole call} when the call ended first, with the frame count used,
or {"error": text} when the run failed otherwise.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import json
import os
import signal
import sys
import time

import numpy as np

N_RES = 150  # residues of N, CA, C, O: 600 atoms
FRAMES_MAX = 2048
TARGET_CPU = 1.0  # seconds the sized run should take when it is not stopped

CLOCK_PROCESS_CPUTIME_ID = 2
SIGEV_SIGNAL = 0


class Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


class Itimerspec(ctypes.Structure):
    _fields_ = [("it_interval", Timespec), ("it_value", Timespec)]


class Sigevent(ctypes.Structure):  # the Linux layout: 64 bytes
    _fields_ = [("sigev_value", ctypes.c_void_p), ("sigev_signo", ctypes.c_int), ("sigev_notify", ctypes.c_int),
                ("_rest", ctypes.c_int * 12)]


class CpuTimer:
    def __init__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("rt") or "libc.so.6", use_errno=True)
        self.timer = ctypes.c_void_p()
        event = Sigevent(None, signal.SIGINT, SIGEV_SIGNAL)
        if self.lib.timer_create(CLOCK_PROCESS_CPUTIME_ID, ctypes.byref(event), ctypes.byref(self.timer)) != 0:
            raise OSError(ctypes.get_errno(), "timer_create")

    def set(self, seconds: float):
        whole = int(seconds)
        value = Itimerspec(Timespec(0, 0), Timespec(whole, int((seconds - whole) * 1e9)))
        if self.lib.timer_settime(self.timer, 0, ctypes.byref(value), None) != 0:
            raise OSError(ctypes.get_errno(), "timer_settime")


def workload():
    import quor_py
    names = ["N", "CA", "C", "O"] * N_RES
    n = len(names)
    rng = np.random.default_rng(5)
    base = rng.uniform(0.0, 26.0, (n, 3)).astype(np.float32)
    system = quor_py.PySystem.from_arrays({
        "name": names, "resname": ["ALA" if i < 4 * (N_RES - 30) else "SOL" for i in range(n)],
        "resid": [i // 4 + 1 for i in range(n)], "chain_id": [0] * n, "element": [x[0] for x in names],
        "mass": [{"N": 14.0, "C": 12.0, "O": 16.0}[x[0]] for x in names]}, positions0=base)
    coords = base[None] + rng.normal(0.0, 0.3, (FRAMES_MAX, n, 3)).astype(np.float32)
    return quor_py, system, coords


def main(delay: float, names: list[str]):
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from planclasses import plan_arguments, workload_arguments
    quor_py, system, coords = workload()
    sel = system.select("all")
    box = np.full(3, 26.0, np.float32)
    timer = CpuTimer()
    # QUOR_RUN_VERBOSE=1: the stopped run shows its progress (verbose=True).
    shown = {"verbose": True} if os.environ.get("QUOR_RUN_VERBOSE") == "1" else {}

    def call(name: str, frames: int):
        kwargs = plan_arguments(name, sel, 3, system.n_atoms(), workload_arguments(name, system))
        plan = getattr(quor_py, name)(**kwargs)
        traj = quor_py.PyTrajectory.from_numpy(coords[:frames], box=box, time_ps=np.arange(frames, dtype=np.float32))
        return plan, traj

    def measure(name: str) -> dict:
        try:
            plan, traj = call(name, 8)
            start = time.process_time()
            plan.run(traj, system, device="cpu")
            small = max(time.process_time() - start, 1e-4)
            frames = int(min(FRAMES_MAX, max(8, 8 * TARGET_CPU / small)))
            plan, traj = call(name, frames)
        except Exception as e:  # noqa: BLE001 - reported to the test, which names the class
            return {"error": f"{type(e).__name__}: {e}"}
        start = time.process_time()
        timer.set(delay)
        try:
            plan.run(traj, system, device="cpu", **shown)
            spent = time.process_time() - start
            timer.set(0.0)
            return {"finished": spent, "frames": frames}
        except KeyboardInterrupt:
            return {"interrupted": time.process_time() - start - delay, "frames": frames}
        except Exception as e:  # noqa: BLE001
            timer.set(0.0)
            return {"error": f"{type(e).__name__}: {e}"}

    for name in names:
        print(json.dumps({"class": name, **measure(name)}), flush=True)


if __name__ == "__main__":
    main(float(sys.argv[1]), sys.argv[2:])
