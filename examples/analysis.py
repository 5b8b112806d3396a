"""Quick-start analysis from Python: load a structure and a trajectory, read its frames into NumPy.

Runs on the adenylate kinase files of the MDAnalysisTests data set (installed by scripts/setup.sh),
or on the files given on the command line: python examples/analysis.py TOPOLOGY TRAJECTORY
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np

import quor_py


def default_files() -> tuple[str, str]:
    import MDAnalysisTests

    data = Path(MDAnalysisTests.__file__).parent / "data"
    return str(data / "adk_oplsaa.gro"), str(data / "adk_oplsaa.xtc")


def main(argv: list[str]) -> int:
    topology, trajectory = argv[1:3] if len(argv) >= 3 else default_files()
    start = time.perf_counter()
    system = quor_py.PySystem.from_file(topology)
    traj = quor_py.open_trajectory_auto(trajectory, system)
    protein_ca = system.select("protein and name CA")
    n_frames = traj.count_frames()
    print(f"topology   {Path(topology).name}: {system.n_atoms()} atoms, {len(protein_ca.indices)} C-alpha atoms")
    print(f"trajectory {Path(trajectory).name} ({quor_py.resolve_trajectory_format(trajectory)}): {n_frames} frames")

    # Frames stream into one reused array; only the C-alpha atoms are decoded.
    ca = np.empty((16, len(protein_ca.indices), 3), dtype=np.float32)
    box = np.empty((16, 3), dtype=np.float32)
    times = np.empty(16, dtype=np.float32)
    print(f"{'frame':>5} {'time/ps':>9} {'box/A':>26} {'C-alpha centre/A':>28}")
    frame = 0
    while (k := traj.read_chunk_into(ca, box_out=box, time_out=times, atom_indices=protein_ca.indices)) > 0:
        for i in range(k):
            centre = ca[i].mean(axis=0)
            print(f"{frame:5d} {times[i]:9.1f} {np.array2string(box[i], precision=2):>26} "
                  f"{np.array2string(centre, precision=3):>28}")
            frame += 1

    # RMSD against the first frame, the radius of gyration per frame and the variance of the first
    # principal components come here, from quor_py.PyRmsdPlan, PyRgPlan and PyPcaPlan, once the
    # structural statistics plans are part of the module:
    #   traj.reset(); rmsd = quor_py.PyRmsdPlan(protein_ca, reference="frame0").run(traj, system)
    #   traj.reset(); rg = quor_py.PyRgPlan(protein_ca).run(traj, system)
    #   traj.reset(); pca = quor_py.PyPcaPlan(protein_ca, n_components=3).run(traj, system)
    print(f"done in {time.perf_counter() - start:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
