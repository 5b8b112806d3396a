"""Runs the test-only ``quor_traj_tool`` and loads its dumps with numpy.

The tool is found at ``$QUOR_BUILD_DIR/bin/quor_traj_tool`` (default ``build/dev`` under the
repository root); tests that need it are skipped when it is missing. See the tool's source
(components/quor-io/tests/tools/traj_tool.cpp) for the dump layout.
"""

from __future__ import annotations

import os
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pytest

from structtool import build_dir

ROOT = Path(__file__).resolve().parents[2]

BOX = 1
TIME = 2
VEL = 4
FORCE = 8
LAMBDA = 16

WANT_NAMES = {"box": BOX, "time": TIME, "vel": VEL, "force": FORCE, "lambda": LAMBDA}


def tool_path() -> Path:
    return build_dir() / "bin" / "quor_traj_tool"


def require_tool() -> Path:
    path = tool_path()
    if not path.exists():
        pytest.skip(f"quor_traj_tool not built ({path})")
    return path


def mdanalysis_data(name: str) -> Path:
    """Path of a file of the MDAnalysisTests data set; skips the test when it is not installed."""
    pytest.importorskip("MDAnalysisTests")
    import MDAnalysisTests

    path = Path(MDAnalysisTests.__file__).parent / "data" / name
    if not path.exists():
        pytest.skip(f"MDAnalysisTests data file {name} missing")
    return path


def run_data(name: str, copy_to: os.PathLike | None = None) -> Path:
    """A trajectory of the GROMACS run kept with the reader tests (components/quor-io/tests/data).
    With ``copy_to`` (a directory), a copy there: MDAnalysis writes its offset caches beside the
    files it reads."""
    path = ROOT / "components" / "quor-io" / "tests" / "data" / name
    if copy_to is None:
        return path
    copy = Path(copy_to) / name
    copy.write_bytes(path.read_bytes())
    return copy


class ToolError(RuntimeError):
    """The tool exited with an error; ``message`` is its first stderr line."""

    def __init__(self, returncode: int, message: str):
        super().__init__(message)
        self.returncode = returncode
        self.message = message


def run(*args: str | os.PathLike) -> str:
    """Runs the tool; returns stdout or raises ToolError."""
    proc = subprocess.run([str(require_tool()), *map(str, args)], capture_output=True, text=True)
    if proc.returncode != 0:
        raise ToolError(proc.returncode, proc.stderr.strip())
    return proc.stdout


@dataclass
class Dump:
    n_frames: int
    n_atoms: int
    flags: int
    coords: np.ndarray  # (frames, atoms, 3) float32, Å
    box_kind: np.ndarray | None = None  # (frames,) uint8: 0 none, 1 orthorhombic, 2 triclinic
    box: np.ndarray | None = None  # (frames, 3, 3) float32
    time: np.ndarray | None = None  # (frames,) float32, NaN where absent
    velocities: np.ndarray | None = None
    forces: np.ndarray | None = None
    lambda_: np.ndarray | None = field(default=None)

    def dimensions(self) -> np.ndarray:
        """Boxes as [a, b, c, alpha, beta, gamma] (Å, degrees) like MDAnalysis; zeros for no box."""
        return np.array([box_dimensions(m) for m in self.box])


def box_dimensions(m: np.ndarray) -> np.ndarray:
    m = np.asarray(m, dtype=np.float64)
    lengths = np.linalg.norm(m, axis=1)
    if not np.all(lengths > 0):
        return np.zeros(6)

    def angle(u, v):
        return np.degrees(np.arccos(np.clip(np.dot(u, v) / (np.linalg.norm(u) * np.linalg.norm(v)), -1, 1)))

    return np.array([*lengths, angle(m[1], m[2]), angle(m[0], m[2]), angle(m[0], m[1])])


def load_dump(path: os.PathLike) -> Dump:
    raw = Path(path).read_bytes()
    if raw[:4] != b"QTD1":
        raise ValueError("not a quor_traj_tool dump")
    n_frames, n_atoms = np.frombuffer(raw, "<u8", 2, 4)
    n_frames, n_atoms = int(n_frames), int(n_atoms)
    flags = int(np.frombuffer(raw, "<u4", 1, 20)[0])
    fields = [("coords", "<f4", (n_atoms, 3))]
    if flags & BOX:
        fields += [("box_kind", "u1"), ("box", "<f4", (3, 3))]
    if flags & TIME:
        fields += [("time", "<f4")]
    if flags & VEL:
        fields += [("velocities", "<f4", (n_atoms, 3))]
    if flags & FORCE:
        fields += [("forces", "<f4", (n_atoms, 3))]
    if flags & LAMBDA:
        fields += [("lambda_", "<f4")]
    frame_t = np.dtype(fields)  # packed: no alignment padding
    frames = np.frombuffer(raw, frame_t, n_frames, 24)
    out = Dump(n_frames, n_atoms, flags, np.array(frames["coords"]).reshape(n_frames, n_atoms, 3))
    for name in ("box_kind", "box", "time", "velocities", "forces", "lambda_"):
        if name in frame_t.names:
            setattr(out, name, np.array(frames[name]))
    return out


def dump(fmt: str, path: os.PathLike, out: os.PathLike, *, chunk: int | None = None, skip: int | None = None,
         select=None, want: str | None = None) -> Dump:
    args = ["dump", fmt, path, out]
    if chunk is not None:
        args += ["--chunk", str(chunk)]
    if skip is not None:
        args += ["--skip", str(skip)]
    if select is not None:
        args += ["--select", ",".join(str(int(i)) for i in select)]
    if want is not None:
        args += ["--want", want]
    run(*args)
    return load_dump(out)


def assert_cells_only_reads_match_whole(fmt: str, path: os.PathLike, tmp: Path, *, times: bool = True) -> None:
    """A read of no atoms, a frame and 64 frames at a time, gives the whole read's frame count and
    cells (and its times, with `times`)."""
    whole = dump(fmt, path, tmp / "a.bin")
    for chunk in (1, 64):
        cells = dump(fmt, path, tmp / "c.bin", select=[], chunk=chunk)
        assert cells.n_frames == whole.n_frames and cells.n_atoms == 0
        np.testing.assert_array_equal(cells.box_kind, whole.box_kind)
        np.testing.assert_array_equal(cells.box, whole.box)
        if times:
            np.testing.assert_array_equal(cells.time, whole.time)


def convert(infmt: str, src: os.PathLike, outfmt: str, dst: os.PathLike, *, want: str | None = None) -> None:
    args = ["convert", infmt, src, outfmt, dst]
    if want is not None:
        args += ["--want", want]
    run(*args)


def mdanalysis_frames(path: os.PathLike, fmt: str, *, velocities=False, forces=False):
    """All frames of a trajectory read by MDAnalysis as a dict of stacked arrays."""
    mda = pytest.importorskip("MDAnalysis")
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reader = mda.coordinates.core.reader(str(path), format=fmt.upper())
        coords, dims, times, vels, frcs = [], [], [], [], []
        for ts in reader:
            if not ts.has_positions:  # TRR frames of velocities or forces only: no frame to read
                continue
            coords.append(ts.positions.copy())
            dims.append(np.zeros(6) if ts.dimensions is None else ts.dimensions.copy())
            times.append(ts.time)
            if velocities:
                vels.append(ts.velocities.copy() if ts.has_velocities else None)
            if forces:
                frcs.append(ts.forces.copy() if ts.has_forces else None)
        reader.close()
    return {"coords": np.array(coords), "dimensions": np.array(dims), "time": np.array(times),
            "velocities": vels, "forces": frcs}


if __name__ == "__main__":  # pragma: no cover - manual use
    print(load_dump(sys.argv[1]))
