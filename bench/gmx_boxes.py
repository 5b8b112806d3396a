"""Solvated systems and water boxes that GROMACS builds (`gmx editconf -bt`, `gmx solvate`), for the
benches: kept in a cache folder ($QUOR_BENCH_CACHE, else ~/.cache/quor_bench) so that later runs
take them from there.

- solvated_protein(): MDAnalysisTests' adenylate kinase (the protein of adk_oplsaa.gro, 3,341 atoms)
  in a rhombic dodecahedron 10.8 nm across, filled with SPC water by `gmx solvate` (80k+ atoms).
- water_box(shape, d): SPC water alone in a GROMACS cell of `shape` ("dodecahedron", "octahedron")
  `d` nm across, and water_cube(like): a cube of the same volume holding as many waters.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

GMX = shutil.which("gmx") or "gmx"
SPC = "spc216.gro"


def cache_dir() -> Path:
    path = Path(os.environ.get("QUOR_BENCH_CACHE", Path.home() / ".cache" / "quor_bench"))
    path.mkdir(parents=True, exist_ok=True)
    return path


def _gmx(*args: str, cwd: Path) -> None:
    subprocess.run([GMX, "-quiet", *args], cwd=cwd, check=True, capture_output=True)


def _one_water(folder: Path) -> Path:
    """One SPC water (the first of GROMACS's spc216.gro), as a seed for editconf's cell."""
    path = folder / "seed.gro"
    with tempfile.TemporaryDirectory() as tmp:
        _gmx("solvate", "-cs", SPC, "-box", "0.5", "0.5", "0.5", "-maxsol", "1", "-o", "one.gro", cwd=Path(tmp))
        shutil.copy(Path(tmp) / "one.gro", path)
    return path


def _n_atoms(gro: Path) -> int:
    return int(gro.read_text().splitlines()[1])


def solvated_protein() -> Path:
    """The solvated kinase's GRO (see the module's text), built once into the cache folder."""
    out = cache_dir() / "adk_dodecahedron_108.gro"
    if out.exists():
        return out
    from MDAnalysisTests.datafiles import GRO
    import MDAnalysis as mda

    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        # The kinase as the simulation left it lies across its cell's faces: made whole first.
        protein = mda.Universe(GRO).select_atoms("protein")
        protein.guess_bonds()
        protein.unwrap(compound="fragments")
        protein.write(str(tmp / "protein.gro"))
        _gmx("editconf", "-f", "protein.gro", "-bt", "dodecahedron", "-box", "10.8", "-c", "-o", "box.gro", cwd=tmp)
        _gmx("solvate", "-cp", "box.gro", "-cs", SPC, "-o", "solv.gro", cwd=tmp)
        shutil.copy(tmp / "solv.gro", out)
    return out


def water_box(shape: str, d: float) -> Path:
    """SPC water in a GROMACS `shape` cell `d` nm across (editconf's -box), built once."""
    out = cache_dir() / f"water_{shape}_{d:g}.gro"
    if out.exists():
        return out
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        _one_water(tmp)
        _gmx("editconf", "-f", "seed.gro", "-bt", shape, "-box", f"{d:g}", "-c", "-o", "box.gro", cwd=tmp)
        _gmx("solvate", "-cp", "box.gro", "-cs", SPC, "-o", "water.gro", cwd=tmp)
        shutil.copy(tmp / "water.gro", out)
    return out


def _volume(gro: Path) -> float:
    import numpy as np

    v = [float(x) for x in gro.read_text().splitlines()[-1].split()]
    if len(v) == 3:
        return v[0] * v[1] * v[2]
    a = np.array([v[0], v[3], v[4]])
    b = np.array([v[5], v[1], v[6]])
    c = np.array([v[7], v[8], v[2]])
    return float(abs(np.dot(a, np.cross(b, c))))


def water_cube(like: Path) -> Path:
    """A cube of the volume of the cell of `like` holding as many SPC waters, built once."""
    out = like.with_name(like.stem + "_cube.gro")
    if out.exists():
        return out
    n_water = _n_atoms(like) // 3
    side = _volume(like) ** (1.0 / 3.0)
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        _one_water(tmp)
        _gmx("editconf", "-f", "seed.gro", "-bt", "cubic", "-box", f"{side:.5f}", "-c", "-o", "box.gro", cwd=tmp)
        _gmx("solvate", "-cp", "box.gro", "-cs", SPC, "-maxsol", str(n_water - 1), "-o", "water.gro", cwd=tmp)
        got = _n_atoms(tmp / "water.gro") // 3
        if got != n_water:
            raise RuntimeError(f"the cube holds {got} waters, the cell {n_water}")
        shutil.copy(tmp / "water.gro", out)
    return out
