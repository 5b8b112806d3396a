"""Quick-start analysis from Python: load a structure and a trajectory, then per frame the RMSD of
the C-alpha atoms from the first frame (after superposition) and the protein's radius of gyration,
and the variance along the first principal components of the C-alpha motion.

Runs on the adenylate kinase files of the MDAnalysisTests data set (installed by scripts/setup.sh):
the open structure and a NAMD run that drives it towards the closed form. Or on the files given on
the command line: python examples/analysis.py TOPOLOGY TRAJECTORY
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
    return str(data / "adk_open.pdb"), str(data / "adk_gbis_tmd-fast1_NAMD.dcd")


def main(argv: list[str]) -> int:
    topology, trajectory = argv[1:3] if len(argv) >= 3 else default_files()
    start = time.perf_counter()
    system = quor_py.PySystem.from_file(topology)
    traj = quor_py.open_trajectory_auto(trajectory, system)
    protein_ca = system.select("protein and name CA")
    protein = system.select("protein")
    n_frames = traj.count_frames()
    print(f"topology   {Path(topology).name}: {system.n_atoms()} atoms, {len(protein_ca.indices)} C-alpha atoms")
    print(f"trajectory {Path(trajectory).name} ({quor_py.resolve_trajectory_format(trajectory)}): {n_frames} frames")

    # Each run reads from the trajectory's current position: rewind before the next analysis.
    rmsd = quor_py.PyRmsdPlan(protein_ca, reference="frame0", align=True).run(traj, system)
    traj.reset()
    rg = quor_py.PyRgPlan(protein, mass_weighted=True).run(traj, system)
    traj.reset()
    # Frame times where the format stores them (DCD frames carry none), read with only the
    # C-alpha atoms decoded.
    times = traj.read_chunk(n_frames, include_box=False, include_box_matrix=False,
                            atom_indices=protein_ca.indices)["time_ps"]
    if times is None:
        times = np.full(n_frames, np.nan)

    print(f"{'frame':>5} {'time/ps':>9} {'RMSD C-alpha/A':>15} {'Rg protein/A':>13}")
    for frame, (t, r, g) in enumerate(zip(times, rmsd, rg)):
        time_text = "-" if np.isnan(t) else f"{t:.1f}"
        print(f"{frame:5d} {time_text:>9} {r:15.3f} {g:13.3f}")

    # Principal components of the C-alpha coordinates (superposed on the mean structure).
    traj.reset()
    pca = quor_py.PyPcaPlan(protein_ca, 3).run(traj, system)
    variance = np.asarray(pca["eigenvalues"], dtype=float)
    print("first principal components' variance/A^2: " + " ".join(f"{v:.3f}" for v in variance))

    print(f"done in {time.perf_counter() - start:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
