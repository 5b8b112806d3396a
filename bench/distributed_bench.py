#!/usr/bin/env python3
"""Plans on Dask's distributed scheduler (quor_py_distributed.run_distributed) against the serial `plan.run`, and
against MDAnalysis 2.8's own dask backend.

Every input is written into a temporary folder first (DCD, by quor_py.PyTrajectoryWriter), so all the
files sit in the page cache; every figure includes reading, on device="cpu".

Heavy work, serial against 1, 2 and 4 workers (--workers), split in frame blocks:
- rdf: PyRdfPlan of two disjoint 2,000-atom selections (--rdf-atoms) of a box of random positions at
  the number density of liquid water, periodic and cubic, 2,000 frames (--rdf-frames), r_max 15 Å,
  150 bins.
- sasa: PySurfPlan(protein, algorithm="sasa", 480 sphere points) of adenylate kinase (MDAnalysisTests
  PDB_small, 3,341 atoms), its 98 DCD frames concatenated 5 times (--sasa-tiles).
- hbond and dssp: PyHbondPlan and PyDsspPlan on the same frames concatenated 2,000 times
  (--long-tiles; 196,000 frames, 7.9 GB of DCD: both plans take ~60 µs a frame, so a serial run of
  10 s needs that many). The H-bond criterion: donors that carry one hydrogen (backbone N but for
  proline and the N-terminus, Ser OG, Thr OG1, Tyr OH, Trp NE1, His ND1) with those hydrogens,
  every protein oxygen as an acceptor, D-A 3.0 Å, angle 150°.
Light work, for the fixed cost of the runner: PyRmsdPlan of the CA atoms (reference "topology") over
the 98 frames concatenated 50 times (--rmsd-tiles; 4,900 frames).

Against MDAnalysis, on the 4,900-frame file, serial and run(backend="dask", n_workers=k):
- rms.RMSD of the CA atoms against PDB_small's own coordinates (a second Universe), as ours.
- hydrogenbonds.HydrogenBondAnalysis with our donors, hydrogens and acceptors as selections
  (d_h_cutoff 1.2 Å pairs each hydrogen with its donor, d_a_cutoff 3.0, angle 150). It counts the
  angles of at least 150°, ours those of at most the cut-off; ours at 180° minus ours at 150° is
  checked equal to its counts frame by frame. The frames carry no box, so neither takes images.
MDAnalysis's backend starts a pool of k processes inside each run (dask's "processes" scheduler),
so its figures include that start; ours run on a LocalCluster of k worker processes, one thread
each, started (and quor_py imported in each worker) before the timing: its start is printed apart.

Each figure is the best of --repeat runs. A distributed run on k workers uses --blocks-per-worker x k
frame blocks (1: on this machine 2 and 4 blocks a worker were no faster on any workload); --sweep 2,4
also times those multiples at the largest worker count. The DCDs announce their frame count in the
header, as NAMD's, CHARMM's and OpenMM's do, so the runner's frame count is the header's (a DCD whose
header says 0 is counted by reading it through). Beside each distributed time: the speed-up over
serial, whether its merged result equals the serial one (per-frame rows bit for bit, frame means to
float32 rounding; a part that differs is named by its place in the result), and from Dask's task
stream where its time went: the frame count the runner asks a worker for first, the blocks' compute
summed over the workers, the busiest worker's compute and the rest of the wall time (scheduling,
moving results, the merge). Beside each serial time, what reading alone costs (a plan with next to no
work) over every frame, over the first block and over the last one. Run from the repository root:

    PYTHONPATH=build/dev/python .venv/bin/python bench/distributed_bench.py [--workers 1,2,4] [--repeat R]
        [--blocks-per-worker B] [--sweep 2,4] [--rdf-frames F] [--sasa-tiles T] [--long-tiles T]
        [--rmsd-tiles T] [--quick] [--no-mdanalysis] [--tmp DIR] [--json out.json]

--quick runs the same workloads on a few hundred frames each, once.
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

warnings.filterwarnings("ignore")

import quor_py  # noqa: E402
import quor_py_distributed as qd  # noqa: E402
from MDAnalysisTests.datafiles import DCD, PDB_small  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from stats_plans_bench import best_of  # noqa: E402  (least time of `repeat` calls, and the last result)

# Donors with exactly one hydrogen, and those hydrogens: in index order the k-th hydrogen is the k-th
# donor's (a selection is a sorted set, so a donor with two hydrogens cannot be written as text).
DONORS = ("(protein and name N and not resname PRO and not resid 1) or (resname SER and name OG) or "
          "(resname THR and name OG1) or (resname TYR and name OH) or (resname TRP and name NE1) or "
          "(resname HSD and name ND1)")
HYDROGENS = ("(protein and name HN) or (resname SER and name HG1) or (resname THR and name HG1) or "
             "(resname TYR and name HH) or (resname TRP and name HE1) or (resname HSD and name HD1)")
ACCEPTORS = "protein and name O*"
HBOND = {"donors": DONORS, "hydrogens": HYDROGENS, "acceptors": ACCEPTORS, "dist_cutoff": 3.0, "angle_cutoff": 150.0}
SELECTIONS = {"sel_a", "sel_b", "selection", "donors", "hydrogens", "acceptors"}


# ---- inputs ----------------------------------------------------------------------------------------

def write_box(top: Path, traj: Path, per_selection: int, frames: int) -> float:
    """A cubic box of 2 x per_selection random positions at liquid water's number density; the first
    half named OA, the second OB. Returns the box edge."""
    n = 2 * per_selection
    edge = (n / 0.0334) ** (1.0 / 3.0)
    rows = [f"CRYST1{edge:9.3f}{edge:9.3f}{edge:9.3f}  90.00  90.00  90.00 P 1           1"]
    for i in range(n):
        name = "OA" if i < per_selection else "OB"
        rows.append(f"ATOM  {(i + 1) % 100000:5d} {name:<4s} HOH {(i % 9999) + 1:5d}    "
                    f"{0.0:8.3f}{0.0:8.3f}{0.0:8.3f}  1.00  0.00           O")
    top.write_text("\n".join(rows) + "\nEND\n")
    rng = np.random.default_rng(1)
    lengths = np.full(3, edge, np.float32)
    # The header announces its frames, as NAMD's, CHARMM's and OpenMM's DCDs do.
    w = quor_py.PyTrajectoryWriter.open(str(traj), "dcd", n, n_frames=frames)
    for _ in range(frames):
        w.write_frame(rng.uniform(0.0, edge, (n, 3)).astype(np.float32), box_lengths=lengths)
    w.close()
    return edge


def write_tiled(path: Path, tiles: int) -> int:
    """The adenylate kinase DCD's frames, `tiles` times over, as one DCD. Returns its frame count."""
    system = quor_py.PySystem.from_file(PDB_small)
    coords = quor_py.open_trajectory_auto(DCD, system).read_chunk(10_000)["coords"]
    w = quor_py.PyTrajectoryWriter.open(str(path), "dcd", system.n_atoms(), n_frames=tiles * len(coords))
    for _ in range(tiles):
        for frame in coords:
            w.write_frame(frame)
    w.close()
    return tiles * len(coords)


# ---- timing and comparing --------------------------------------------------------------------------

def serial_run(name: str, options: dict, top: str, traj: str):
    """What a user does without Dask: open the files, build the plan, run it."""
    system = quor_py.PySystem.from_file(top)
    plan = getattr(quor_py, name)(**{k: system.select(v) if k in SELECTIONS else v for k, v in options.items()})
    return plan.run(quor_py.open_trajectory_auto(traj, system), system, device="cpu")


def reading(top: str, traj: str, blocks: int, repeat: int) -> dict:
    """What reading costs a block: a plan with next to no work (one atom's radius of gyration) over
    every frame, over the first of `blocks` frame blocks and over the last one."""
    system = quor_py.PySystem.from_file(top)
    cut = qd.block_ranges(range(quor_py.open_trajectory_auto(traj, system).count_frames()), blocks=blocks)
    one = system.select_indices([0])

    def run(frames):
        subset = {} if frames is None else {"frame_indices": frames}
        return quor_py.PyRgPlan(one).run(quor_py.open_trajectory_auto(traj, system), system, device="cpu", **subset)

    return {key: round(best_of(repeat, lambda: run(frames))[0], 4)
            for key, frames in (("all_s", None), ("first_block_s", cut[0]), ("last_block_s", cut[-1]))}


def leaves(value, path=""):
    """(path, part) for every array, list or number of a result."""
    if isinstance(value, dict):
        for k in value:
            yield from leaves(value[k], f"{path}.{k}")
    elif isinstance(value, tuple):
        for i, v in enumerate(value):
            yield from leaves(v, f"{path}[{i}]")
    else:
        yield path or "result", value


def agreement(want, got) -> dict:
    """How the merged result matches the serial one: its parts equal bit for bit, equal to float32
    rounding (relative 2e-6) and the parts that differ, named by their place in the result."""
    exact, rounded, differ, worst = 0, 0, [], 0.0
    a_parts, b_parts = list(leaves(want)), list(leaves(got))
    if [p for p, _ in a_parts] != [p for p, _ in b_parts]:
        return {"exact": 0, "rounded": 0, "differ": ["the result's form"], "max_rel_diff": None, "verdict": "differs"}
    for (path, a), (_, b) in zip(a_parts, b_parts):
        if isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.shape == b.shape:
            if np.array_equal(a, b, equal_nan=True):
                exact += 1
            elif a.dtype.kind == "f" and np.allclose(a, b, rtol=2e-6, atol=1e-7, equal_nan=True):
                rounded += 1
                wide = a.astype(np.float64)
                worst = max(worst, float(np.nanmax(np.abs(wide - b) / np.maximum(np.abs(wide), 1e-30))))
            else:
                differ.append(path)
        elif not isinstance(a, np.ndarray) and not isinstance(b, np.ndarray) and a == b:
            exact += 1
        else:
            differ.append(path)
    verdict = (f"differs at {', '.join(differ)}" if differ else
               "bit for bit" if not rounded else "rows bit for bit, means to float32 rounding")
    return {"exact": exact, "rounded": rounded, "differ": differ, "max_rel_diff": worst, "verdict": verdict}


def where_time_went(stream: list, wall: float) -> dict:
    """From Dask's task stream: the frame count that comes first, the plan tasks' compute summed over
    the workers, the busiest worker's and the wall time left over (scheduling, moving results, the merge
    in this process)."""
    per_worker: dict[str, float] = {}
    tasks, count = 0, 0.0
    for t in stream:
        busy = sum(s["stop"] - s["start"] for s in t["startstops"] if s["action"] == "compute")
        if str(t.get("key", "")).startswith("_count_task"):
            count += busy
        elif str(t.get("key", "")).startswith("_run_task"):
            tasks += 1
            per_worker[t["worker"]] = per_worker.get(t["worker"], 0.0) + busy
    busiest = max(per_worker.values(), default=0.0)
    return {"tasks": tasks, "count_s": round(count, 4), "compute_sum_s": round(sum(per_worker.values()), 4),
            "busiest_worker_s": round(busiest, 4), "rest_s": round(wall - count - busiest, 4)}


# ---- the workloads -----------------------------------------------------------------------------------

def workloads(files: dict) -> dict:
    box_top, box_dcd = files["box"]
    return {
        "rdf": ("PyRdfPlan", {"sel_a": "name OA", "sel_b": "name OB", "bins": 150, "r_max": 15.0},
                box_top, box_dcd),
        "sasa": ("PySurfPlan", {"selection": "protein", "algorithm": "sasa", "n_sphere_points": 480},
                 PDB_small, files["sasa"]),
        "hbond": ("PyHbondPlan", HBOND, PDB_small, files["long"]),
        "dssp": ("PyDsspPlan", {"selection": "protein"}, PDB_small, files["long"]),
        "rmsd": ("PyRmsdPlan", {"selection": "name CA", "reference": "topology"}, PDB_small, files["rmsd"]),
    }


def start_cluster(k: int):
    from distributed import Client, LocalCluster

    t0 = time.perf_counter()
    cluster = LocalCluster(n_workers=k, threads_per_worker=1, processes=True, dashboard_address=None,
                           silence_logs=logging.ERROR)
    client = Client(cluster)
    client.run(lambda: __import__("quor_py") and None)
    return cluster, client, time.perf_counter() - t0


def run_on(client, work, blocks: int, repeat: int):
    from distributed import get_task_stream

    name, options, top, traj = work
    best, result, stream = float("inf"), None, []
    for _ in range(repeat):
        with get_task_stream(client) as ts:
            t0 = time.perf_counter()
            result = qd.run_distributed(name, options, top, traj, blocks=blocks, client=client)
            seconds = time.perf_counter() - t0
        if seconds < best:
            best, stream = seconds, ts.data
    return best, result, where_time_went(stream, best)


# ---- MDAnalysis --------------------------------------------------------------------------------------

def mda_rmsd(traj: str, k: int | None):
    import MDAnalysis as mda
    from MDAnalysis.analysis.rms import RMSD

    u, ref = mda.Universe(PDB_small, traj), mda.Universe(PDB_small)
    run = {} if k is None else {"backend": "dask", "n_workers": k}
    return RMSD(u, ref, select="name CA").run(**run).results.rmsd[:, 2]


def mda_hbonds(traj: str, k: int | None):
    import MDAnalysis as mda
    from MDAnalysis.analysis.hydrogenbonds import HydrogenBondAnalysis

    u = mda.Universe(PDB_small, traj)
    hba = HydrogenBondAnalysis(u, donors_sel=DONORS, hydrogens_sel=HYDROGENS, acceptors_sel=ACCEPTORS,
                               d_h_cutoff=1.2, d_a_cutoff=3.0, d_h_a_angle_cutoff=150.0)
    run = {} if k is None else {"backend": "dask", "n_workers": k}
    hba.run(**run)
    return np.bincount(hba.results.hbonds[:, 0].astype(int), minlength=u.trajectory.n_frames)


def beside_mdanalysis(traj: str, workers: list[int], repeat: int, rows: dict, serial: dict) -> dict:
    """MDAnalysis's RMSD and H-bond analysis, serial and on its dask backend, beside ours on the same
    file; the values checked against ours."""
    from MDAnalysis.analysis.hydrogenbonds import HydrogenBondAnalysis
    from MDAnalysis.analysis.rms import RMSD

    out = {"supported_backends": {"RMSD": list(RMSD.get_supported_backends()),
                                  "HydrogenBondAnalysis": list(HydrogenBondAnalysis.get_supported_backends())}}
    for label, ours, fn in (("rmsd", "rmsd", mda_rmsd), ("hbond", "hbond_light", mda_hbonds)):
        theirs, cells = {}, []
        for k in [None] + workers:
            key = "serial" if k is None else f"workers_{k}"
            seconds, result = best_of(repeat, lambda: fn(traj, k))
            theirs[key] = round(seconds, 4)
            mine = rows[ours]["serial_s"] if k is None else rows[ours][key]["seconds"]
            cells.append(f"{key}: ours {mine:.3f} s, MDAnalysis {seconds:.3f} s")
        out[label] = {"mdanalysis_s": theirs,
                      "ours_s": {key: rows[ours]["serial_s"] if key == "serial" else rows[ours][key]["seconds"]
                                 for key in theirs}}
        if label == "rmsd":
            out[label]["max_abs_diff_A"] = float(np.max(np.abs(result - serial["rmsd"])))
        else:
            # MDAnalysis counts the angles of at least 150 degrees, ours those of at most the cut-off.
            straight = dict(HBOND, angle_cutoff=180.0)
            mine = (serial_run("PyHbondPlan", straight, PDB_small, traj)[1][:, 0] - serial["hbond_light"][1][:, 0])
            out[label]["same_counts_per_frame"] = bool(np.array_equal(result, mine.astype(np.int64)))
            out[label]["bonds_per_frame"] = float(result.mean())
        print(f"{label:11s} beside MDAnalysis  " + "  ".join(cells), flush=True)
    return out


# ---- the bench -----------------------------------------------------------------------------------------

def distributed_row(client, work, blocks: int, repeat: int, serial_s: float, want) -> dict:
    seconds, result, split = run_on(client, work, blocks, repeat)
    speedup = serial_s / seconds
    row = {"seconds": round(seconds, 4), "blocks": blocks, "speedup": round(speedup, 3), **split}
    if want is not None:
        row["match"] = agreement(want, result)
    return row


def show(label: str, k: int, row: dict) -> None:
    match = f"  {row['match']['verdict']}" if "match" in row else ""
    print(f"{label:11s} {k} workers {row['seconds']:8.3f} s  x{row['speedup']:5.2f}"
          f" ({row['speedup'] / k:4.2f} a worker)  {row['blocks']} blocks{match}  count {row['count_s']:.2f} s,"
          f" compute {row['compute_sum_s']:.2f} s, busiest {row['busiest_worker_s']:.2f} s", flush=True)


def on_workers(k: int, work: dict, rows: dict, serial: dict, args, sweep: list[int]) -> float:
    """Every workload on a cluster of k workers; returns the cluster's start-up time."""
    cluster, client, started = start_cluster(k)
    try:
        for label, w in work.items():
            row = distributed_row(client, w, args.blocks_per_worker * k, args.repeat, rows[label]["serial_s"],
                                  serial[label])
            rows[label][f"workers_{k}"] = row
            show(label, k, row)
            for m in sweep if k == max(args.workers) else []:
                if m != args.blocks_per_worker:
                    row = distributed_row(client, w, m * k, args.repeat, rows[label]["serial_s"], None)
                    rows[label].setdefault("sweep", {})[f"blocks_{m * k}"] = row
                    show(label, k, row)
    finally:
        client.close()
        cluster.close()
    return started


def summary(out: dict, workers: list[int]) -> None:
    """One line a workload: serial seconds, then each worker count's seconds and speed-up."""
    print(f"\n{'':11s} {'serial':>8s}" + "".join(f"{f'{k} workers':>20s}" for k in workers) + "  merged result")
    for label, row in out["workloads"].items():
        cells = "".join(f"{row[f'workers_{k}']['seconds']:>11.3f} s x{row[f'workers_{k}']['speedup']:5.2f}"
                        for k in workers)
        print(f"{label:11s} {row['serial_s']:8.3f}{cells}  {row[f'workers_{max(workers)}']['match']['verdict']}")
    print(f"cluster start (not in the figures): {out['cluster_start_s']}; load {out['machine']}")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--workers", default="1,2,4")
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--blocks-per-worker", type=int, default=1)
    ap.add_argument("--sweep", default="2,4", help="block multiples to time at the largest worker count too")
    ap.add_argument("--rdf-atoms", type=int, default=2000)
    ap.add_argument("--rdf-frames", type=int, default=2000)
    ap.add_argument("--sasa-tiles", type=int, default=5)
    ap.add_argument("--long-tiles", type=int, default=2000)
    ap.add_argument("--rmsd-tiles", type=int, default=50)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--no-mdanalysis", action="store_true")
    ap.add_argument("--tmp")
    ap.add_argument("--json")
    args = ap.parse_args()
    if args.quick:
        args.rdf_frames, args.sasa_tiles, args.long_tiles, args.rmsd_tiles, args.repeat = 200, 1, 20, 5, 1
    args.workers = [int(w) for w in args.workers.split(",")]
    sweep = [int(m) for m in args.sweep.split(",") if m]

    out: dict = {"machine": {"cpus": os.cpu_count(), "load_at_start": [round(v, 2) for v in os.getloadavg()]},
                 "sizes": {"rdf_atoms": 2 * args.rdf_atoms, "rdf_frames": args.rdf_frames,
                           "sasa_frames": 98 * args.sasa_tiles, "long_frames": 98 * args.long_tiles,
                           "rmsd_frames": 98 * args.rmsd_tiles},
                 "blocks_per_worker": args.blocks_per_worker, "repeat": args.repeat}
    with tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
        tmp = Path(tmp)
        t0 = time.perf_counter()
        files = {"box": (str(tmp / "box.pdb"), str(tmp / "box.dcd")), "sasa": str(tmp / "sasa.dcd"),
                 "long": str(tmp / "long.dcd"), "rmsd": str(tmp / "rmsd.dcd")}
        write_box(Path(files["box"][0]), Path(files["box"][1]), args.rdf_atoms, args.rdf_frames)
        for key in ("sasa", "long", "rmsd"):
            write_tiled(Path(files[key]), getattr(args, f"{key}_tiles"))
        print(f"inputs written in {time.perf_counter() - t0:.1f} s", flush=True)
        work = workloads(files)
        # The H-bond plan on the light file too, for the row beside MDAnalysis.
        work["hbond_light"] = ("PyHbondPlan", work["hbond"][1], PDB_small, files["rmsd"])

        serial, rows = {}, {}
        for label, (name, options, top, traj) in work.items():
            seconds, serial[label] = best_of(args.repeat, lambda: serial_run(name, options, top, traj))
            rows[label] = {"plan": name, "merge": qd.merge_rule(name, options), "serial_s": round(seconds, 4),
                           "reading": reading(top, traj, max(args.workers) * args.blocks_per_worker, args.repeat)}
            print(f"{label:11s} serial {seconds:8.3f} s; reading alone {rows[label]['reading']}", flush=True)
        out["cluster_start_s"] = {f"workers_{k}": round(on_workers(k, work, rows, serial, args, sweep), 3)
                                  for k in args.workers}
        out["workloads"] = rows
        if not args.no_mdanalysis:
            out["mdanalysis"] = beside_mdanalysis(files["rmsd"], args.workers, args.repeat, rows, serial)
    out["machine"]["load_at_end"] = [round(v, 2) for v in os.getloadavg()]
    summary(out, args.workers)
    if args.json:
        Path(args.json).write_text(json.dumps(out, indent=2) + "\n")


if __name__ == "__main__":
    main()
