"""Pack agent runs end to end against Packmol on the same systems.

(a) adenylate kinase (adk_open.pdb) fixed in the box centre, about 10,000 TIP3P waters and 0.15 M NaCl;
(b) an amorphous bulk of 20 helical peptide chains of about 500 atoms each (hydrogens added by OpenMM).

The agent call (reading, resolution, packing, writing, digests) is timed as a whole and split into
its phases by the run's own events; Packmol gets the equivalent input written from the run's
configuration (same templates, counts and tolerance 2.0; this Packmol has no periodic boundaries,
so its box is the run's box less 1 A at each face).

    PYTHONPATH=build/dev/python .venv/bin/python bench/pack_agent_run_bench.py [--cases adk,bulk] [--no-packmol]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import quor_py

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from packcheck import measure  # noqa: E402


def data_dir() -> Path:
    installed = Path(quor_py.__file__).resolve().parent / "vorn_md" / "pack" / "data"
    return installed if installed.exists() else ROOT / "python" / "vorn_md" / "pack" / "data"


def agent_call(request: dict, folder: Path):
    """Runs the request with streaming on, standard error captured; returns (seconds, envelope, events)."""
    err_path = folder / "events.ndjson"
    saved = os.dup(2)
    with open(err_path, "w") as err:
        os.dup2(err.fileno(), 2)
        try:
            t0 = time.perf_counter()
            code, envelope = quor_py.pack_agent_run(json.dumps(request), True)
            wall = time.perf_counter() - t0
        finally:
            os.dup2(saved, 2)
            os.close(saved)
    if code != 0:
        raise RuntimeError(json.dumps(envelope))
    events = [json.loads(line) for line in err_path.read_text().splitlines() if line.startswith("{")]
    return wall, envelope, events


def phase_times(events) -> dict:
    """Milliseconds per phase, from "phase_started" to "phase_completed"."""
    start, out = {}, {}
    for e in events:
        if e["event"] == "phase_started":
            start[e["phase"]] = e["elapsed_ms"]
        elif e["event"] == "phase_completed":
            out[e["phase"]] = e["elapsed_ms"] - start[e["phase"]]
    out["total"] = events[-1]["elapsed_ms"]
    return out


def packmol_input(manifest: dict, solute: Path | None, folder: Path) -> tuple[str, list]:
    """The run's configuration as Packmol input; blocks of (count, atoms) in Packmol's output order."""
    lx, ly, lz = manifest["final_box_size_angstrom"]
    # This Packmol has no periodic boundaries: the box loses half the tolerance at each face instead.
    lines = ["tolerance 2.0", "seed 1234567", "filetype pdb", "output packmol.pdb", ""]
    inside = f"inside box 1. 1. 1. {lx - 1} {ly - 1} {lz - 1}"
    blocks = []
    for entry in manifest["component_inventory"]:
        if "source_kind" in entry:
            atoms = sum(1 for line in open(entry["path"]) if line.startswith(("ATOM", "HETATM")))
            if manifest["morphology_mode"] == "single_chain_solution":
                lines += [f"structure {entry['path']}", "  number 1", f"  fixed {lx / 2} {ly / 2} {lz / 2} 0. 0. 0.",
                          "  centerofmass", "end structure", ""]
            else:
                lines += [f"structure {entry['path']}", f"  number {entry['count']}",
                          f"  {inside}", "end structure", ""]
            blocks.append((entry["count"], atoms))
        else:
            template = data_dir() / ("tip3p.pdb" if entry["kind"] == "water" else
                                     {"Na+": "na.pdb", "Cl-": "cl.pdb"}[entry["name"]])
            atoms = 3 if entry["kind"] == "water" else 1
            lines += [f"structure {template}", f"  number {entry['molecule_count']}", f"  {inside}", "end structure", ""]
            blocks.append((entry["molecule_count"], atoms))
    (folder / "packmol.inp").write_text("\n".join(lines))
    return blocks


def helix(folder: Path) -> Path:
    from openmm import app

    heavy = folder / "helix_heavy.pdb"
    quor_py.pep_build(sequence="LKLKLLKKLLKLLKKLKLLKKLKLL", output=str(heavy), oxt=True, preset="alpha")
    pdb = app.PDBFile(str(heavy))
    modeller = app.Modeller(pdb.topology, pdb.positions)
    modeller.addHydrogens(app.ForceField("amber14-all.xml"))
    path = folder / "helix.pdb"
    with open(path, "w") as f:
        app.PDBFile.writeFile(modeller.topology, modeller.positions, f)
    return path


def cases(folder: Path) -> dict:
    from MDAnalysisTests.datafiles import PDB_small

    out = {"coordinates": str(folder / "out" / "system.pdb"), "manifest": str(folder / "out" / "manifest.json")}
    adk = {"schema_version": "vorn-pack.agent.v1", "solute": {"path": PDB_small},
           "environment": {"box": {"mode": "fixed_size", "size_angstrom": 79.0, "shape": "cubic"},
                           "solvent": {"mode": "explicit", "model": "tip3p"},
                           "ions": {"salt": {"name": "nacl", "molar": 0.15}},
                           "morphology": {"mode": "single_chain_solution"}}, "outputs": out}
    bulk = {"schema_version": "vorn-pack.agent.v1",
            "components": [{"name": "helix", "count": 20, "source": {"kind": "artifact",
                                                                      "artifact": {"path": str(helix(folder))}}}],
            "environment": {"box": {"mode": "fixed_size", "size_angstrom": 90.0, "shape": "cubic"},
                            "solvent": {"mode": "none"}, "morphology": {"mode": "amorphous_bulk"}}, "outputs": out}
    return {"adk": adk, "bulk": bulk}


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--cases", default="adk,bulk")
    p.add_argument("--no-packmol", action="store_true")
    args = p.parse_args()
    packmol = None if args.no_packmol else shutil.which("packmol")
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        requests = cases(tmp)
        for name in args.cases.split(","):
            wall, envelope, events = agent_call(requests[name], tmp)
            manifest = json.loads(Path(envelope["manifest_path"]).read_text())
            phases = phase_times(events)
            packing_ms = phases.get("packing", 0)
            row = {"case": name, "atoms": envelope["summary"]["total_atoms"], "waters": envelope["summary"]["water_count"],
                   "ions": envelope["summary"]["ion_counts"], "agent_s": round(wall, 3), "phases_ms": phases,
                   "outside_packing_pct": round(100.0 * (phases["total"] - packing_ms) / max(phases["total"], 1), 2)}
            if packmol:
                blocks = packmol_input(manifest, None, tmp)
                t0 = time.perf_counter()
                with open(tmp / "packmol.inp") as stdin:
                    proc = subprocess.run([packmol], stdin=stdin, cwd=tmp, capture_output=True, text=True)
                row["packmol_s"] = round(time.perf_counter() - t0, 3)
                if proc.returncode != 0 or not (tmp / "packmol.pdb").exists():
                    row["packmol_error"] = proc.stdout[-300:]
                else:
                    row["packmol_min_distance"] = round(measure(str(tmp / "packmol.pdb"), blocks)["min_distance"], 3)
                    row["speedup_vs_packmol"] = round(row["packmol_s"] / wall, 2)
            print(json.dumps(row), flush=True)
            shutil.rmtree(tmp / "out", ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
