"""A user's analysis script, checked by mypy --strict against the generated stubs (never run)."""
from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

import quor_py


def analyse(topology: str, trajectory: str) -> dict[str, float]:
    system: quor_py.PySystem = quor_py.PySystem.from_file(topology)
    traj: quor_py.PyTrajectory = quor_py.open_trajectory_auto(trajectory, system)
    ca = system.select("name CA")
    protein = system.select("protein")
    water = system.select("resname SOL and name OW")
    out: dict[str, float] = {}

    rmsd: NDArray[np.float32] = quor_py.PyRmsdPlan(ca, reference="frame0").run(traj, system)
    traj.reset()
    rg = quor_py.PyRgPlan(protein, mass_weighted=True).run(traj, system, chunk_frames=32)
    traj.reset()
    out["rmsd"] = float(rmsd.max())
    out["rg"] = float(rg.mean())

    rdf = quor_py.PyRdfPlan(water, water, bins=100, r_max=10.0).run(traj, system)
    r, g = rdf[0], rdf[1]
    out["g_peak"] = float(r[int(np.argmax(g))])
    traj.reset()

    lags, msd = quor_py.PyMsdPlan(water, group_by="resid").run(traj, system)
    out["msd_last"] = float(msd[-1, 0]) if len(lags) else 0.0
    traj.reset()

    labels, codes, letters, n_frames, n_residues, averages = quor_py.PyDsspPlan(protein).run(
        traj, system, frame_indices=[0], simplified=True)
    out["helix"] = float(averages["alpha_avg"].mean())
    traj.reset()

    times, counts = quor_py.PyHbondPlan(protein, protein, dist_cutoff=3.5).run(traj, system)
    out["hbonds"] = float(counts.mean())
    traj.reset()

    sasa = quor_py.PySurfPlan(protein, probe_radius=1.4).run(traj, system)
    out["sasa"] = float(np.asarray(sasa[0]).mean())
    traj.reset()

    leaflets = quor_py.PyLipidLeafletPlan(system.select("name P")).run(traj, system)
    matrix: NDArray[np.int8] = np.asarray(leaflets["values"], dtype=np.int8)
    traj.reset()
    area = quor_py.PyLipidAreaPlan(system.select("name P"), matrix).run(traj, system)
    out["apl"] = float(np.asarray(area["values"]).mean())
    traj.reset()

    pca = quor_py.PyPcaPlan(ca, n_components=3).run(traj, system)
    out["pc1"] = float(pca["eigenvalues"][0])
    traj.reset()

    angles = quor_py.PyAnglePlan(ca, ca, ca, degrees=True).run(traj, system)
    dihedrals = quor_py.PyDihedralPlan(ca, ca, ca, ca, range360=True).run(traj, system, frame_indices=np.arange(3))
    com = quor_py.PyCenterOfMassPlan(protein).run(traj, system)
    aligned = quor_py.PyAlignPlan(ca, reference="topology").run(traj, system)
    rmsf = quor_py.PyRmsfPlan(ca).run(traj, system)
    density = quor_py.PyLinearDensityPlan(water, axis="z", bin=0.5).run(traj, system)
    e2e = quor_py.PyEndToEndPlan(protein).run(traj, system)
    q = quor_py.PyNativeContactsPlan(ca, cutoff=7.0).run(traj, system)
    shell = quor_py.PyWatershellPlan(protein, water, cutoff=3.4).run(traj, system)
    centred = quor_py.PyCenterTrajectoryPlan(protein).run(traj, system)
    for name, values in [("angle", angles), ("dihedral", dihedrals), ("com", com), ("aligned", aligned),
                         ("rmsf", rmsf), ("density", density), ("e2e", e2e), ("q", q), ("shell", shell)]:
        out[name] = float(values.sum())
    out["centred_frames"] = float(len(centred))

    frames = traj.read_frames([0, 1], include_time=True)
    out["frames"] = float(frames["frames"])
    return out
