"""Runs the module's plan classes on the files of the peer comparisons (test_plans_*.py).

A comparison reads one file with MDAnalysis and with a plan class. The plan's System is made from
the universe's atoms as the comparison needs them: anonymous atoms (no names, elements or bonds)
with the universe's masses or unit masses, every atom in residue 1 or in its own residue number,
and the current frame's positions as reference coordinates where the plan fits or compares to
them. Runs go on the CPU.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

import quor_py


def ids(indices) -> list[int]:
    return [int(i) for i in np.asarray(indices).ravel()]


def anonymous_system(n_atoms: int, masses=None, resids=None, reference=None) -> quor_py.PySystem:
    """`n_atoms` atoms with no names, unit masses unless `masses` and residue number 1 unless
    `resids`; `reference` (atoms x 3) as their reference coordinates."""
    table = {"name": [""] * n_atoms,
             "mass": [1.0] * n_atoms if masses is None else [float(m) for m in masses],
             "resid": [1] * n_atoms if resids is None else [int(r) for r in resids]}
    positions = None if reference is None else np.asarray(reference, dtype=np.float64)
    return quor_py.PySystem.from_arrays(table, positions)


class PlanRun:
    """Plan classes run over one trajectory file with one System."""

    def __init__(self, path, fmt: str, system: quor_py.PySystem, universe=None):
        self.path, self.fmt, self.system, self.universe = Path(path), fmt, system, universe

    @classmethod
    def of(cls, universe, path, fmt: str, *, masses: bool = True, reference: bool = False,
           resids: bool = False) -> "PlanRun":
        """The atoms of `universe` (its masses unless `masses` is false, its residue numbers when
        `resids`, its current positions as the reference when `reference`) over `path`."""
        atoms = universe.atoms
        system = anonymous_system(atoms.n_atoms, atoms.masses if masses else None,
                                  atoms.resids if resids else None,
                                  atoms.positions if reference else None)
        return cls(path, fmt, system, universe)

    def sel(self, indices) -> quor_py.PySelection:
        """The listed atoms, in the order given."""
        return self.system.select_indices(ids(indices))

    def select(self, text: str) -> quor_py.PySelection:
        """The atoms MDAnalysis selects with `text` in the universe the run was made of."""
        return self.sel(self.universe.select_atoms(text).indices)

    def open(self) -> quor_py.PyTrajectory:
        return quor_py.open_trajectory_auto(str(self.path), self.system, format=self.fmt)

    def listed_frames(self, frames) -> quor_py.PyTrajectory:
        """The listed frames of the file, in that order, as a trajectory of their own (for a plan
        class that takes no frame indices); their cells as box lengths, so rectangular or none."""
        got = self.open().read_frames(ids(frames))
        return quor_py.PyTrajectory.from_numpy(np.ascontiguousarray(got["coords"][..., :3]), got["box"],
                                               got["time_ps"])

    def __call__(self, plan, *, chunk: int | None = None, frames=None, traj=None):
        """`plan` run over the file (or `traj`), `chunk` frames at a time, on the listed `frames`."""
        extra = {} if frames is None else {"frame_indices": ids(frames)}
        return plan.run(self.open() if traj is None else traj, self.system, chunk_frames=chunk, device="cpu",
                        **extra)


def write_trajectory(out: dict, fmt: str, path) -> None:
    """Writes a plan's trajectory dictionary to `path`: each frame's coordinates, its cell (box
    lengths for a rectangular one, else the box vectors) and its time."""
    coords = out["coords"]
    w = quor_py.PyTrajectoryWriter.open(str(path), fmt, coords.shape[1], len(coords))
    for f, xyz in enumerate(coords):
        box = {}
        if out["box"] is not None and np.all(np.isfinite(out["box"][f])):
            box["box_lengths"] = np.ascontiguousarray(out["box"][f], dtype=np.float32)
        elif out["box_matrix"] is not None and np.all(np.isfinite(out["box_matrix"][f])):
            box["box_matrix"] = np.ascontiguousarray(out["box_matrix"][f], dtype=np.float32)
        time = float(out["time_ps"][f]) if out["time_ps"] is not None else float(f)
        w.write_frame(np.ascontiguousarray(xyz, dtype=np.float32), step=f, time_ps=time, **box)
    w.close()
