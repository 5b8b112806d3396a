"""Packing speed against Packmol on the same packmol-style inputs.

Each program reads its templates and writes its PDB in one run, single thread, tolerance 2.0.
The one independent checker (tests/python/packcheck.py) measures both outputs. Prints one JSON
line per case with wall times, their ratio, peak memory, whether ours solved it and the two
minimum distances.

The dense cases are the ones where the optimiser has to move molecules out of crowded regions:
56 benzene in a cylinder with 748 waters around it (30 Å box), 347 each of benzene, acetone and
ethanol in a closed 40 Å box, and two structures of 450 waters in a 22 Å box. --seeds runs ours
once per seed (Packmol once, with its own default seed).

    QUOR_BUILD_DIR=build/dev .venv/bin/python bench/pack_vs_packmol.py [--cases water1k,water10k,mixed,water100k]
    QUOR_BUILD_DIR=build/dev .venv/bin/python bench/pack_vs_packmol.py --cases cylinder,water2x450,mixture3 --seeds 1,2,3
    QUOR_BUILD_DIR=build/dev .venv/bin/python bench/pack_vs_packmol.py --cases protein
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from packcheck import measure  # noqa: E402

BUILD = Path(os.environ.get("QUOR_BUILD_DIR", ROOT / "build" / "dev")).resolve()
TOOL = BUILD / "bin" / "vorn_pack_tool"
DATA = ROOT / "tests" / "data" / "pack"


def mdanalysis_file(name: str) -> Path:
    import MDAnalysisTests.datafiles as df

    return Path(df.__file__).parent / "data" / name


def water_box(n: int, edge: float) -> tuple[str, list, list]:
    body = f"structure water.pdb\n  number {n}\n  inside box 0. 0. 0. {edge} {edge} {edge}\nend structure\n"
    return body, [(n, 3)], [(0, "box", "inside", [0, 0, 0, edge, edge, edge])]


def mixed() -> tuple[str, list, list]:
    import MDAnalysis as mda

    natoms = len(mda.Universe(str(mdanalysis_file("adk_open.pdb"))).atoms)
    body = (
        "structure adk_open.pdb\n  number 1\n  center\n  fixed 35. 35. 35. 0. 0. 0.\nend structure\n"
        "structure water.pdb\n  number 8000\n  inside box 0. 0. 0. 70. 70. 70.\nend structure\n"
        "structure urea.pdb\n  number 200\n  inside box 0. 0. 0. 70. 70. 70.\nend structure\n"
        "structure na.pdb\n  number 20\n  inside box 0. 0. 0. 70. 70. 70.\nend structure\n"
        "structure cl.pdb\n  number 20\n  inside box 0. 0. 0. 70. 70. 70.\nend structure\n"
    )
    box = [0, 0, 0, 70, 70, 70]
    blocks = [(1, natoms), (8000, 3), (200, 8), (20, 1), (20, 1)]
    return body, blocks, [(i, "box", "inside", box) for i in range(1, 5)]


def write_protein(path: Path) -> None:
    """The protein of MDAnalysisTests's solvated cobrotoxin, its waters and ions removed."""
    import warnings

    import MDAnalysis as mda

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(mdanalysis_file("cobrotoxin.pdb")))
        u.select_atoms("protein").write(str(path))


def solvated_protein() -> tuple[str, list, list]:
    """The pack agent's main case: a protein fixed at the centre of a 50 Å box at liquid density
    (cobrotoxin, 3,700 waters, 10 Na+ and 10 Cl-)."""
    natoms = 918  # the protein of cobrotoxin.pdb, its waters removed (see write_protein)
    body = (
        "structure protein.pdb\n  number 1\n  center\n  fixed 25. 25. 25. 0. 0. 0.\nend structure\n"
        "structure water.pdb\n  number 3700\n  inside box 0. 0. 0. 50. 50. 50.\nend structure\n"
        "structure na.pdb\n  number 10\n  inside box 0. 0. 0. 50. 50. 50.\nend structure\n"
        "structure cl.pdb\n  number 10\n  inside box 0. 0. 0. 50. 50. 50.\nend structure\n"
    )
    box = [0, 0, 0, 50, 50, 50]
    return body, [(1, natoms), (3700, 3), (10, 1), (10, 1)], [(i, "box", "inside", box) for i in range(1, 4)]


def placement_order(name, blocks, constraints):
    """The molecule blocks in this packer's output order: fixed structures first (here the
    single-copy block 0 of the mixed system), then the free ones by template size, largest first,
    which for these templates is urea, water, then the ions in input order. The other cases list
    their structures in that order already."""
    if name != "mixed":
        return blocks, constraints
    order = [0, 2, 1, 3, 4]
    where = {old: new for new, old in enumerate(order)}
    return [blocks[i] for i in order], [(where[c[0]], *c[1:]) for c in constraints]


def cylinder() -> tuple[str, list, list]:
    cyl = [0, 15, 15, 1, 0, 0, 7, 30]
    line = " ".join(f"{v}." for v in cyl)
    body = (
        f"structure benzene.pdb\n  number 56\n  inside cylinder {line}\nend structure\n"
        f"structure water.pdb\n  number 748\n  inside box 0. 0. 0. 30. 30. 30.\n  outside cylinder {line}\nend structure\n"
    )
    return body, [(56, 12), (748, 3)], [
        (0, "cylinder", "inside", cyl),
        (1, "box", "inside", [0, 0, 0, 30, 30, 30]),
        (1, "cylinder", "outside", cyl),
    ]


def mixture3() -> tuple[str, list, list]:
    # In order of template size, largest first, so that both programs write the same blocks.
    names = [("benzene.pdb", 12), ("acetone.pdb", 10), ("ethanol.pdb", 9)]
    body = "".join(f"structure {n}\n  number 347\n  inside box 0. 0. 0. 40. 40. 40.\nend structure\n" for n, _ in names)
    return body, [(347, size) for _, size in names], [(i, "box", "inside", [0, 0, 0, 40, 40, 40]) for i in range(3)]


def water2x450() -> tuple[str, list, list]:
    one = "structure water.pdb\n  number 450\n  inside box 0. 0. 0. 22. 22. 22.\nend structure\n"
    return one + one, [(450, 3), (450, 3)], [(i, "box", "inside", [0, 0, 0, 22, 22, 22]) for i in range(2)]


CASES = {
    "water1k": lambda: water_box(1000, 31.0),
    "water10k": lambda: water_box(10000, 67.0),
    "mixed": mixed,
    "water100k": lambda: water_box(100000, 144.0),
    "cylinder": cylinder,
    "mixture3": mixture3,
    "water2x450": water2x450,
    "protein": solvated_protein,
}


def run(cmd, stdin_path, cwd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    with open(stdin_path) if stdin_path else open(os.devnull) as stdin:
        proc = subprocess.run(cmd, stdin=stdin, cwd=cwd, capture_output=True, text=True)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {proc.stdout[-500:]} {proc.stderr[-500:]}")
    # ru_maxrss of children is the largest child so far, in KiB.
    return wall, max(after.ru_maxrss, before.ru_maxrss), proc


def run_ours(tmp: Path, body: str, seed: str | None) -> tuple[float, subprocess.CompletedProcess]:
    head = "tolerance 2.0\nfiletype pdb\n" + (f"seed {seed}\n" if seed else "")
    (tmp / "ours.inp").write_text(head + "output ours.pdb\n" + body)
    env_profile = dict(os.environ, VORN_PACK_PROFILE="")
    t0 = time.perf_counter()
    proc = subprocess.run([str(TOOL), "ours.inp"], cwd=tmp, capture_output=True, text=True, env=env_profile)
    wall = time.perf_counter() - t0
    # Status 1: not solved, the packing is written all the same.
    if proc.returncode not in (0, 1):
        raise RuntimeError(proc.stderr)
    return wall, proc


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--cases", default="water1k,water10k,mixed")
    p.add_argument("--seeds", default="", help="comma-separated seeds for our runs (default: the default seed)")
    p.add_argument("--no-packmol", action="store_true")
    args = p.parse_args()
    packmol = None if args.no_packmol else shutil.which("packmol")
    seeds = [s for s in args.seeds.split(",") if s] or [None]
    for name in args.cases.split(","):
        body, blocks, constraints = CASES[name]()
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            for f in ("water.pdb", "urea.pdb", "na.pdb", "cl.pdb", "benzene.pdb", "acetone.pdb", "ethanol.pdb"):
                shutil.copy(DATA / f, tmp / f)
            shutil.copy(mdanalysis_file("adk_open.pdb"), tmp / "adk_open.pdb")
            if name == "protein":
                write_protein(tmp / "protein.pdb")
            peer = None
            if packmol:
                (tmp / "packmol.inp").write_text("tolerance 2.0\nfiletype pdb\noutput packmol.pdb\n" + body)
                wall, _, _ = run([packmol], tmp / "packmol.inp", tmp)
                m = measure(str(tmp / "packmol.pdb"), blocks, None, constraints)
                peer = (wall, m)
            for seed in seeds:
                ours_wall, proc = run_ours(tmp, body, seed)
                profile = [line for line in proc.stderr.splitlines() if line.startswith("vorn-pack profile")]
                ours_rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
                # Beyond 9999 residues the PDB writer falls back to mmCIF.
                ours_file = tmp / "ours.pdb" if (tmp / "ours.pdb").exists() else tmp / "ours.cif"
                ours_blocks, ours_constraints = placement_order(name, blocks, constraints)
                ours_m = measure(str(ours_file), ours_blocks, None, ours_constraints)
                report = {
                    "case": name,
                    "seed": seed,
                    "ours_solved": proc.returncode == 0,
                    "ours_s": round(ours_wall, 3),
                    "ours_peak_mib": round(ours_rss / 1024, 1),
                    "profile": profile[-1] if profile else None,
                    "ours_min_distance": round(ours_m["min_distance"], 4),
                    "ours_max_violation": round(ours_m["max_violation"], 4),
                }
                if peer:
                    wall, m = peer
                    report.update(
                        packmol_s=round(wall, 3),
                        packmol_min_distance=round(m["min_distance"], 4),
                        packmol_max_violation=round(m["max_violation"], 4),
                        speedup=round(wall / ours_wall, 2),
                    )
                print(json.dumps(report), flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
