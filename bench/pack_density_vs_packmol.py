"""A protein at water's density: the pack agent's bulk morphology with `target_density_g_cm3` 1.0 in a
fixed box against Packmol on the same molecules, over several box sizes, with the ratio at each.

The protein comes from the MDAnalysisTests data, its waters, ligands and ions removed: cobrotoxin
(net charge +3, the default) or the progesterone-receptor dimer 1a28 (two chains, 4,036 heavy
atoms; net charge from its charged residues). With TIP3P and 0.15 M NaCl, neutralised, in cubic
boxes (by default 98 to 110 A for 1a28, which is 96.6 A across, and 56.847 to 75 A for cobrotoxin). The agent call
is timed as a whole, and its packing progress events are counted with the longest gap between
two of them; Packmol gets
the protein fixed at the box centre and the agent's own counts of waters and ions, tolerance 2.0;
this Packmol has no periodic boundaries, so its box is the agent's less 1 A at each face. Both
outputs are measured alike (the smallest distance between atoms of different molecules, under the
periodic box for the agent's).

    PYTHONPATH=build/dev/python .venv/bin/python bench/pack_density_vs_packmol.py [--protein 1a28] [--edges 98,100,104,110] [--no-packmol]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import quor_py

sys.path.insert(0, str(Path(__file__).resolve().parent))
from pack_agent_run_bench import agent_call  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from packcheck import measure  # noqa: E402


def data_dir() -> Path:
    installed = Path(quor_py.__file__).resolve().parent / "vorn_md" / "pack" / "data"
    return installed if installed.exists() else ROOT / "python" / "vorn_md" / "pack" / "data"


PROTEINS = {"cobrotoxin": "56.847,60,66,75", "1a28": "98,100,104,110"}


def protein(folder: Path, name: str) -> Path:
    import MDAnalysis as mda
    import MDAnalysisTests

    path = folder / "protein.pdb"
    if name == "cobrotoxin":
        from MDAnalysisTests.datafiles import PDB_sub_sol as source
        net = 3.0
    else:
        source = Path(MDAnalysisTests.__file__).parent / "data" / f"{name}.pdb.gz"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        atoms = mda.Universe(str(source)).select_atoms("protein")
        atoms.write(str(path))
    if name != "cobrotoxin":
        charge = {"ARG": 1, "LYS": 1, "ASP": -1, "GLU": -1}
        net = float(sum(charge.get(r, 0) for r in atoms.residues.resnames))
    (folder / "protein.charge.json").write_text(json.dumps({"schema_version": "vorn-build.charge-manifest.v1", "net_charge_e": net}))
    return path


def agent(folder: Path, edge: float) -> tuple[float, dict, list]:
    request = {"schema_version": "vorn-pack.agent.v1",
               "solute": {"path": str(folder / "protein.pdb"), "kind": "protein",
                          "charge_manifest": str(folder / "protein.charge.json")},
               "environment": {"box": {"mode": "fixed_size", "size_angstrom": edge, "shape": "cubic"},
                               "solvent": {"mode": "explicit", "model": "tip3p"},
                               "ions": {"salt": {"name": "nacl", "molar": 0.15}, "neutralize": True},
                               "morphology": {"mode": "amorphous_bulk", "target_density_g_cm3": 1.0}},
               "outputs": {"coordinates": str(folder / "out" / "system.pdb"), "manifest": str(folder / "out" / "manifest.json")}}
    return agent_call(request, folder)


def packmol(folder: Path, edge: float, summary: dict, exe: str) -> dict:
    atoms = sum(1 for line in open(folder / "protein.pdb") if line.startswith(("ATOM", "HETATM")))
    inside = f"inside box 1. 1. 1. {edge - 1} {edge - 1} {edge - 1}"
    lines = ["tolerance 2.0", "seed 1234567", "filetype pdb", "output packmol.pdb", "",
             f"structure {folder / 'protein.pdb'}", "  number 1", f"  fixed {edge / 2} {edge / 2} {edge / 2} 0. 0. 0.",
             "  centerofmass", "end structure", ""]
    blocks = [(1, atoms)]
    for template, count, size in (("tip3p.pdb", summary["water_count"], 3), ("na.pdb", summary["ion_counts"]["Na+"], 1),
                                  ("cl.pdb", summary["ion_counts"]["Cl-"], 1)):
        lines += [f"structure {data_dir() / template}", f"  number {count}", f"  {inside}", "end structure", ""]
        blocks.append((count, size))
    (folder / "packmol.inp").write_text("\n".join(lines))
    t0 = time.perf_counter()
    with open(folder / "packmol.inp") as stdin:
        proc = subprocess.run([exe], stdin=stdin, cwd=folder, capture_output=True, text=True)
    row = {"packmol_s": round(time.perf_counter() - t0, 3)}
    if proc.returncode != 0 or not (folder / "packmol.pdb").exists():
        row["packmol_error"] = proc.stdout[-300:]
    else:
        row["packmol_min_distance"] = round(measure(str(folder / "packmol.pdb"), blocks)["min_distance"], 3)
    return row


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--protein", default="cobrotoxin", choices=sorted(PROTEINS))
    p.add_argument("--edges", default=None, help="box edges in A, comma-separated (four sizes by default)")
    p.add_argument("--no-packmol", action="store_true")
    args = p.parse_args()
    exe = None if args.no_packmol else shutil.which("packmol")
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        protein(tmp, args.protein)
        print(json.dumps({"protein": args.protein, "load_average": round(os.getloadavg()[0], 1)}), flush=True)
        for edge in (float(e) for e in (args.edges or PROTEINS[args.protein]).split(",")):
            wall, envelope, events = agent(tmp, edge)
            if envelope.get("status") != "ok":
                print(json.dumps({"edge": edge, "agent_s": round(wall, 3), "agent_error": envelope["error"]["message"][:300]}), flush=True)
                shutil.rmtree(tmp / "out", ignore_errors=True)
                continue
            summary = envelope["summary"]
            packing = [e for e in events if e["event"] == "phase_progress" and e["phase"] == "packing"]
            gaps = [b["elapsed_ms"] - a["elapsed_ms"] for a, b in zip(packing, packing[1:])]
            row = {"edge": edge, "atoms": summary["total_atoms"], "waters": summary["water_count"], "ions": summary["ion_counts"],
                   "agent_s": round(wall, 3), "packing_events": len(packing), "longest_silence_ms": max(gaps, default=0)}
            blocks = [(1, sum(1 for line in open(tmp / "protein.pdb") if line.startswith(("ATOM", "HETATM")))),
                      (summary["water_count"], 3), (sum(summary["ion_counts"].values()), 1)]
            row["agent_min_distance"] = round(measure(str(envelope["artifacts"]["coordinates"]), blocks, box=([0.0] * 3, [edge] * 3))["min_distance"], 3)
            if exe:
                row.update(packmol(tmp, edge, summary, exe))
                if "packmol_error" not in row:
                    row["speedup_vs_packmol"] = round(row["packmol_s"] / wall, 2)
            print(json.dumps(row), flush=True)
            shutil.rmtree(tmp / "out", ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
