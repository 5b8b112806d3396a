"""A protein packed with water at water's density: the pack agent's bulk morphology with a target
density in a fixed box (cobrotoxin from the MDAnalysisTests data, TIP3P, 0.15 M NaCl), the case
that once stalled in its optimisation. The run finishes, the packing is solved (checked by our
own measurement with SciPy under the periodic box), the box holds 1.0 g/cm3, and the packing's
progress events come through the optimisation, never falling."""

import json
import os
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import quor_py

sys.path.insert(0, str(Path(__file__).resolve().parent))
from packcheck import min_intermolecular_distance  # noqa: E402

mda = pytest.importorskip("MDAnalysis")
datafiles = pytest.importorskip("MDAnalysisTests.datafiles")

RUN = """
import json, sys, quor_py
code, envelope = quor_py.pack_agent_run(sys.argv[1], True)
print(json.dumps([code, envelope]))
"""


def protein(folder: Path) -> Path:
    path = folder / "protein.pdb"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mda.Universe(datafiles.PDB_sub_sol).select_atoms("protein").write(str(path))
    charge = folder / "protein.charge.json"
    charge.write_text(json.dumps({"schema_version": "vorn-build.charge-manifest.v1", "net_charge_e": 3.0}))
    return path


@pytest.mark.parametrize("edge", [57.3, 56.847])
def test_a_protein_at_waters_density_is_packed(tmp_path, edge):
    source = protein(tmp_path)
    request = {"schema_version": "vorn-pack.agent.v1",
               "solute": {"path": str(source), "kind": "protein", "charge_manifest": str(tmp_path / "protein.charge.json")},
               "environment": {"box": {"mode": "fixed_size", "size_angstrom": edge, "shape": "cubic"},
                               "solvent": {"mode": "explicit", "model": "tip3p"},
                               "ions": {"salt": {"name": "nacl", "molar": 0.15}, "neutralize": True},
                               "morphology": {"mode": "amorphous_bulk", "target_density_g_cm3": 1.0}},
               "outputs": {"coordinates": str(tmp_path / "out" / "system.pdb"), "manifest": str(tmp_path / "out" / "manifest.json")}}
    # In a child process, so that a run that never ends fails the test rather than the suite.
    done = subprocess.run([sys.executable, "-c", RUN, json.dumps(request)], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    code, envelope = json.loads(done.stdout.splitlines()[-1])
    assert code == 0, envelope
    summary = envelope["summary"]
    assert summary["ion_counts"]["Cl-"] - summary["ion_counts"]["Na+"] == 3

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(tmp_path / "out" / "system.pdb"))
    assert len(u.atoms) == summary["total_atoms"]
    np.testing.assert_allclose(u.dimensions[:3], edge, atol=1e-3)
    density = u.atoms.masses.sum() * 1.66053906660 / edge**3
    assert density == pytest.approx(1.0, abs=0.01)
    # Molecules as the written residues and segments give them: the protein is one.
    mol = np.array([-1 if a.resname not in ("HOH", "WAT", "SOL", "NA", "CL", "Na+", "Cl-") else a.resindex for a in u.atoms])
    assert min_intermolecular_distance(u.atoms.positions.astype(np.float64), mol, box=([0.0] * 3, [edge] * 3)) >= 2.0 - 0.011

    events = [json.loads(line) for line in done.stderr.splitlines() if line.startswith("{")]
    packing = [e["progress_pct"] for e in events if e["event"] == "phase_progress" and e["phase"] == "packing"]
    assert packing[0] == 55.0 and packing[-1] == 85.0 and packing == sorted(packing)
    # Placement and the optimisation's loops are told between the two.
    assert any(55.0 < p <= 65.0 for p in packing) and any(65.0 < p < 85.0 for p in packing), packing
