"""Extended chains packed side by side with Packmol: 2 to 8 copies of a linear chain in cubic boxes
that shrink until neither program can place them.

The chain is an extended poly-alanine built by the peptide builder (heavy atoms, about 3.4 A per
residue; 9 residues are about 30 A long), handed to the pack agent as a polymer build with its
topology graph, so that the agent's graph packing hints confine each copy. Packmol gets the same
template with "inside box 0 0 0 L L L" and tolerance 2.0 (this Packmol has no periodic boxes, so its
task is the harder one). A case counts as solved when the program reports success and the one
independent checker (tests/python/packcheck.py) finds no two atoms of different copies closer than
the tolerance less 0.01 A (under the periodic box for the agent). Prints one JSON line per case and
a summary line: cases Packmol solves that the agent does not.

    QUOR_BUILD_DIR=build/dev PYTHONPATH=build/dev/python .venv/bin/python bench/pack_chains_vs_packmol.py \
        [--residues 9] [--copies 2,3,4,6,8] [--boxes 60,50,45,40,35,30]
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

import numpy as np

import quor_py

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import peptool  # noqa: E402
from packcheck import min_intermolecular_distance  # noqa: E402

TOLERANCE = 2.0


def positions(path):
    import MDAnalysis as mda

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(str(path)).atoms.positions.astype(np.float64)


def chain_handoff(folder: Path, residues: int) -> tuple[Path, Path, float]:
    """The chain's coordinates, a build manifest with its topology graph, and its length."""
    coords = folder / "chain.pdb"
    quor_py.pep_build(sequence="A" * residues, output=str(coords), oxt=True, phi=[-180.0] * (residues - 1),
                      psi=[180.0] * (residues - 1))
    graph = folder / "chain.graph.json"
    peptool.run("graph-from-peptide", coords, graph)
    written = json.loads(graph.read_text())
    manifest = {"schema_version": "vorn-build.manifest.v1", "request_id": written["request_id"],
                "source_bundle": {"bundle_id": written["bundle_id"]},
                "artifacts": {"coordinates": coords.name, "topology_graph": graph.name},
                "summary": {"build_mode": "linear_homopolymer", "total_repeat_units": residues},
                "realization": {"conformation_mode": "extended", "seed": 7},
                "normalized_request": {"target": {"n_repeat": residues}}}
    path = folder / "chain.build.json"
    path.write_text(json.dumps(manifest))
    pos = positions(coords)
    length = float(np.max(np.linalg.norm(pos[:, None, :] - pos[None, :, :], axis=-1)))
    return coords, path, length


def checked(path: Path, copies: int, box) -> float:
    pos = positions(path)
    mol = np.repeat(np.arange(copies), pos.shape[0] // copies)
    return float(min_intermolecular_distance(pos, mol, box=box, cutoff=TOLERANCE + 1))


def run_agent(work: Path, manifest: Path, copies: int, edge: float) -> dict:
    out = work / f"agent_{copies}_{edge:g}"
    request = {"schema_version": "vorn-pack.agent.v1",
               "components": [{"name": "chain", "count": copies,
                               "source": {"kind": "polymer_build", "polymer_build": {"build_manifest": str(manifest)}}}],
               "environment": {"box": {"mode": "fixed_size", "size_angstrom": edge}, "solvent": {"mode": "none"},
                               "morphology": {"mode": "amorphous_bulk"}},
               "outputs": {"coordinates": str(out / "system.pdb"), "manifest": str(out / "manifest.json")}}
    start = time.perf_counter()
    code, envelope = quor_py.pack_agent_run(json.dumps(request), False)
    seconds = time.perf_counter() - start
    row = {"seconds": round(seconds, 3), "exit": code}
    if code == 0:
        manifest_doc = json.loads((out / "manifest.json").read_text())
        hints = manifest_doc["engine_decisions"]["details"]["morphology_policy"]["component_packing_hints"]
        row["architecture"] = hints[0]["architecture"] if hints else None
        row["hints_relaxed"] = sum("region_relaxed" in h for h in hints)
        row["min_distance"] = round(checked(out / "system.pdb", copies, ([0.0, 0.0, 0.0], [edge] * 3)), 3)
    else:
        row["error"] = envelope["error"]["message"][:160]
    row["solved"] = code == 0 and row["min_distance"] >= TOLERANCE - 0.01
    return row


def run_packmol(work: Path, coords: Path, copies: int, edge: float) -> dict:
    out = work / f"packmol_{copies}_{edge:g}.pdb"
    text = (f"tolerance {TOLERANCE}\nfiletype pdb\noutput {out}\nseed 7\n"
            f"structure {coords}\n  number {copies}\n  inside box 0. 0. 0. {edge} {edge} {edge}\nend structure\n")
    inp = work / f"packmol_{copies}_{edge:g}.inp"
    inp.write_text(text)
    start = time.perf_counter()
    # Packmol seeks in its input: it reads a file, not a pipe.
    with inp.open() as stdin:
        proc = subprocess.run(["packmol"], stdin=stdin, capture_output=True, text=True, timeout=900)
    seconds = time.perf_counter() - start
    success = "Success!" in proc.stdout and out.exists()
    row = {"seconds": round(seconds, 3), "reported_success": success}
    if out.exists():
        row["min_distance"] = round(checked(out, copies, None), 3)
    row["solved"] = success and row.get("min_distance", 0.0) >= TOLERANCE - 0.01
    return row


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--residues", type=int, default=9)
    parser.add_argument("--copies", default="2,3,4,6,8")
    parser.add_argument("--boxes", default="60,50,45,40,35,30")
    args = parser.parse_args()
    if shutil.which("packmol") is None:
        sys.exit("packmol is not installed")
    missing = []
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        coords, manifest, length = chain_handoff(work, args.residues)
        print(json.dumps({"chain_residues": args.residues, "chain_atoms": len(positions(coords)),
                          "chain_length_angstrom": round(length, 1)}))
        for copies in map(int, args.copies.split(",")):
            for edge in map(float, args.boxes.split(",")):
                agent = run_agent(work, manifest, copies, edge)
                packmol = run_packmol(work, coords, copies, edge)
                print(json.dumps({"copies": copies, "box": edge, "agent": agent, "packmol": packmol}), flush=True)
                if packmol["solved"] and not agent["solved"]:
                    missing.append((copies, edge))
    print(json.dumps({"packmol_solved_agent_not": missing}))


if __name__ == "__main__":
    main()
