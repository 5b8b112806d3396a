#!/usr/bin/env python3
"""The searches bounded by a reach in real triclinic cells against a cube of the same volume and
atoms: SPC water that `gmx solvate` puts in GROMACS's rhombic dodecahedron and truncated octahedron
(`gmx editconf -bt`, 3.6 nm across: 1,050 and 1,169 waters) and in a cube of each one's volume
holding as many waters (bench/gmx_boxes.py builds them into its cache folder).

Rows, each at reaches of a quarter, a half, three quarters and all of the plans' limit (half the
smallest height of the triclinic frame's cell, less 0.01 Å):
- rdf: the O-O RDF of the first 256 waters against all (PyRdfPlan, 100 bins);
- neighbours: the oxygens within the reach of the first 100 waters (300 atoms, PySearchNeighborsPlan);
- watershell: the other waters' oxygens within the reach of the first 64 waters (PyWatershellPlan);
and imaging by atom (PyImagePlan) once. Frames: the solvated structure, each frame jittered anew
(0.3 Å), 40 of them. A row's cost a frame is (the best run on every frame - the best run on the first
frame) / (frames - 1), over --repeat interleaved rounds, one worker process per build, input and round;
each line gives the triclinic cell's cost, the cube's, and their ratio (goal: within 1.5).

    .venv/bin/python bench/triclinic_vs_cube.py --build before=/path/to/python --build after=build/dev/python \\
        [--repeat R] [--pin CORE] [--json out]
"""

from __future__ import annotations

import os

os.environ["OMP_NUM_THREADS"] = "1"

import argparse  # noqa: E402
import json  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import gmx_boxes  # noqa: E402
from bench_workers import named_builds, pinned  # noqa: E402

warnings.filterwarnings("ignore")

FRAMES = 40
SHAPES = ("dodecahedron", "octahedron")
SHARES = (0.25, 0.5, 0.75, 1.0)


def half_height(dims) -> float:
    """Half the smallest distance between opposite faces of a cell given as a, b, c, alpha, beta, gamma."""
    from MDAnalysis.lib.mdamath import triclinic_vectors

    m = triclinic_vectors(dims).astype(np.float64)
    volume = abs(np.linalg.det(m))
    return 0.5 * min(volume / np.linalg.norm(np.cross(m[(k + 1) % 3], m[(k + 2) % 3])) for k in range(3))


def write_inputs(tmp: Path) -> dict:
    import MDAnalysis as mda

    rng = np.random.default_rng(11)
    out = {}
    for shape in SHAPES:
        tric = gmx_boxes.water_box(shape, 3.6)
        cube = gmx_boxes.water_cube(tric)
        limit = half_height(mda.Universe(str(tric)).dimensions) - 0.01
        for kind, gro in (("tric", tric), ("cube", cube)):
            u = mda.Universe(str(gro))
            name = f"{shape}_{kind}"
            pdb = tmp / f"{name}.pdb"
            u.atoms.write(str(pdb))
            x0 = u.atoms.positions.copy()
            paths = {}
            for label, n in (("all", FRAMES), ("one", 1)):
                path = tmp / f"{name}_{label}.xtc"
                with mda.Writer(str(path), u.atoms.n_atoms) as w:
                    for f in range(n):
                        u.atoms.positions = x0 + rng.normal(scale=0.3, size=x0.shape).astype(np.float32) * (f > 0)
                        w.write(u.atoms)
                paths[label] = str(path)
            out[name] = {"pdb": str(pdb), "traj": paths, "limit": limit, "n_atoms": u.atoms.n_atoms,
                         "volume": float(u.dimensions[:3].prod()) if kind == "cube" else None}
    return out


def plans(qp, system, reach_limit):
    """(row, reach share, plan) for every row."""
    ox = system.select("name OW")
    first256 = system.select("name OW and resid 1:256")
    first300 = system.select("resid 1:100")
    first64 = system.select("resid 1:64")
    rest = system.select("name OW and not resid 1:64")
    out = []
    for share in SHARES:
        r = reach_limit * share
        out.append(("rdf", share, qp.PyRdfPlan(first256, ox, 100, r, pbc="orthorhombic")))
        out.append(("neighbours", share, qp.PySearchNeighborsPlan(first300, ox, r, pbc="orthorhombic")))
        out.append(("watershell", share, qp.PyWatershellPlan(first64, rest, r, pbc="orthorhombic")))
    out.append(("image_byatom", 0.0, qp.PyImagePlan(system.select("all"))))
    return out


def worker(files_json: str, name: str) -> None:
    import quor_py as qp

    files = json.loads(Path(files_json).read_text())[name]
    limit = json.loads(Path(files_json).read_text())[name.replace("_cube", "_tric")]["limit"]
    system = qp.PySystem.from_file(files["pdb"])
    report = {}
    for row, share, plan in plans(qp, system, limit):
        plan.run(qp.open_trajectory_auto(files["traj"]["one"], system), system)

        def once(path):
            began = time.perf_counter()
            plan.run(qp.open_trajectory_auto(path, system), system)
            return time.perf_counter() - began
        report[f"{row}|{share}"] = {"all": once(files["traj"]["all"]), "one": once(files["traj"]["one"])}
    print(json.dumps(report))


def per_frame(best: dict, label: str, name: str, key: str) -> float:
    """A row's cost a frame: its best run on every frame less its best run on the first."""
    return (best[(label, name, key, "all")] - best[(label, name, key, "one")]) / (FRAMES - 1)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--pin")
    ap.add_argument("--json")
    ap.add_argument("--build", action="append", default=[])
    ap.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(*args.worker)
        return
    builds = named_builds(args.build)
    best: dict = {}
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        files = write_inputs(tmp)
        files_json = tmp / "files.json"
        files_json.write_text(json.dumps(files))
        for round_no in range(args.repeat):
            for name in files:
                for label, path in builds.items():
                    env = dict(os.environ, PYTHONPATH=path, OMP_NUM_THREADS="1")
                    done = subprocess.run(pinned([sys.executable, __file__, "--worker", str(files_json), name],
                                                 args.pin), env=env, capture_output=True, text=True)
                    if done.returncode != 0:
                        raise RuntimeError(f"{label} {name}: {done.stderr[-1500:]}")
                    for key, got in json.loads(done.stdout.strip().splitlines()[-1]).items():
                        for run, s in got.items():
                            k = (label, name, key, run)
                            best[k] = min(best.get(k, float("inf")), s)
            print(f"round {round_no + 1} of {args.repeat} done", file=sys.stderr)
    rows = []
    print("| shape | row | reach (Å) | " + " | ".join(f"{lb} tric ms | {lb} cube ms | {lb} tric/cube" for lb in builds)
          + " |")
    print("|" + "---|" * (3 + 3 * len(builds)))
    for shape in SHAPES:
        limit = files[f"{shape}_tric"]["limit"]
        keys = sorted({k[2] for k in best if k[1] == f"{shape}_tric"}, key=lambda s: (s.split("|")[0], float(s.split("|")[1])))
        for key in keys:
            row, share = key.split("|")
            line = {"shape": shape, "row": row, "reach": round(limit * float(share), 2) if float(share) else None}
            cells = [shape, row, "-" if line["reach"] is None else f"{line['reach']:.2f}"]
            for lb in builds:
                t, c = (per_frame(best, lb, f"{shape}_{kind}", key) for kind in ("tric", "cube"))
                line[lb] = {"tric_s": t, "cube_s": c, "ratio": t / c}
                cells += [f"{t * 1e3:.2f}", f"{c * 1e3:.2f}", f"{t / c:.2f}"]
            rows.append(line)
            print("| " + " | ".join(cells) + " |")
    if args.json:
        Path(args.json).write_text(json.dumps({"rows": rows, "load": os.getloadavg(), "pin": args.pin}, indent=2))


if __name__ == "__main__":
    main()
