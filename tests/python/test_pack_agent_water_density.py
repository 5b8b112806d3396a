"""A protein packed with water at water's density: the pack agent's bulk morphology with a target
density in a fixed box (cobrotoxin from the MDAnalysisTests data, TIP3P, 0.15 M NaCl), the case
that once stalled in its optimisation. The run finishes, the packing is solved (checked by our
own measurement with SciPy under the periodic box), the box holds 1.0 g/cm3, and the packing's
progress events come through the optimisation, never falling."""

import itertools
import json
import os
import re
import shutil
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
    # Written in the order the guide gives: the protein, the waters, then the ions by name.
    order = [r.resname for r in u.residues]
    first = lambda name: order.index(name)  # noqa: E731
    assert first("HOH") == len(u.select_atoms("protein").residues) and first("HOH") < first("CL") < first("NA")
    assert order[first("CL"):first("NA")] == ["CL"] * summary["ion_counts"]["Cl-"]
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
    assert not any("eta_ms" in e for e in events if e["event"] == "phase_progress" and 55.0 < e["progress_pct"] < 85.0)
    # The first and the last reckon one from the time so far and their share.
    ends = [e for e in events if e["event"] == "phase_progress" and e["phase"] == "packing" and e["progress_pct"] in (55.0, 85.0)]
    assert len(ends) == 2 and all(isinstance(e.get("eta_ms"), int) for e in ends), ends


def guide_block(marker: str) -> str:
    """The first Python block of the guide after `marker`."""
    text = (Path(__file__).resolve().parents[2] / "docs" / "guide.md").read_text()
    start = text.index("```python\n", text.index(marker)) + len("```python\n")
    return text[start:text.index("```\n", start)]


@pytest.mark.skipif(shutil.which("gmx") is None, reason="GROMACS is not installed")
def test_the_guides_protein_example_runs_as_printed(tmp_path, monkeypatch):
    """The guide's protein example as printed: it makes its own charge manifest from pdb2gmx's
    qtot, packs, and makes the topology of the packed system; grompp takes the two without warnings.
    Its MD-ready package is what the README and the guide say: a record of the coordinates and the
    components as given, with an OpenMM entry, and no topology of the packed system."""
    monkeypatch.chdir(tmp_path)
    scope = {}
    exec(compile(guide_block("A protein (cobrotoxin from the MDAnalysisTests data"), "guide.md", "exec"), scope)
    assert scope["net"] == 3.0
    summary = scope["envelope"]["summary"]
    assert summary["ion_counts"]["Cl-"] - summary["ion_counts"]["Na+"] == 3
    Path("em.mdp").write_text("integrator = steep\nnsteps = 0\ncutoff-scheme = Verlet\ncoulombtype = PME\n"
                              "rcoulomb = 1.0\nrvdw = 1.0\npbc = xyz\n")
    done = subprocess.run(["gmx", "grompp", "-f", "em.mdp", "-c", "conf.gro", "-p", "topol.top", "-o", "em.tpr", "-maxwarn", "0"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-2000:]
    assert re.search(rf"SOL\s+{summary['water_count']}\b", Path("topol.top").read_text().split("[ molecules ]")[1])

    package = json.loads(Path(scope["envelope"]["artifacts"]["md_package"]).read_text())
    assert package["coordinates"]["path"] == "system.pdb" and list(package["md_engine_helpers"]) == ["openmm"]
    [component] = package["component_inventory"]
    assert component["topology"] is None and component["charge_manifest"] == "../protein.charge.json"
    assert not any("top" in key and package[key] for key in package if key not in ("topology_graphs", "preserve_topology_graph"))


@pytest.mark.parametrize("source, density", [("PDB_sub_sol", 0.705), ("PDB_small", 0.684)])
def test_the_default_fill_leaves_a_protein_box_below_waters_density(tmp_path, source, density):
    """The guide's figures for the default water count: cobrotoxin and adenylate kinase with 10 Å
    padding, their boxes' density from the written atoms' masses."""
    path = tmp_path / "protein.pdb"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mda.Universe(getattr(datafiles, source)).select_atoms("protein").write(str(path))
    request = {"schema_version": "vorn-pack.agent.v1", "solute": {"path": str(path), "kind": "protein"},
               "environment": {"box": {"mode": "padding", "padding_angstrom": 10.0, "shape": "cubic"},
                               "solvent": {"mode": "explicit", "model": "tip3p"}, "ions": {"salt": {"name": "nacl", "molar": 0.15}},
                               "morphology": {"mode": "single_chain_solution"}},
               "outputs": {"coordinates": str(tmp_path / "out" / "system.pdb"), "manifest": str(tmp_path / "out" / "manifest.json")}}
    code, envelope = quor_py.pack_agent_run(json.dumps(request))
    assert code == 0, envelope
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(tmp_path / "out" / "system.pdb"))
    assert u.atoms.masses.sum() * 1.66053906660 / u.dimensions[:3].prod() == pytest.approx(density, abs=0.005)


def test_box_modes_are_listed_and_named_in_the_refusal(tmp_path):
    caps = quor_py.pack_agent_capabilities()
    assert caps["supported_box_modes"] == ["padding", "fixed_size"] and caps["supported_box_shapes"] == ["cubic", "orthorhombic"]
    request = {"schema_version": "vorn-pack.agent.v1", "solute": {"path": str(tmp_path / "p.pdb")},
               "environment": {"box": {"mode": "fixed", "size_angstrom": 30.0}, "solvent": {"mode": "none"},
                               "morphology": {"mode": "single_chain_solution"}},
               "outputs": {"coordinates": str(tmp_path / "o.pdb"), "manifest": str(tmp_path / "m.json")}}
    quor_py.pep_build(sequence="GG", output=request["solute"]["path"])
    for answer in (quor_py.pack_agent_validate(json.dumps(request)), quor_py.pack_agent_run(json.dumps(request))):
        messages = [e["message"] for e in answer[1].get("errors", [answer[1].get("error")])]
        assert any(m.endswith("unsupported box mode 'fixed' (box modes: padding, fixed_size)") for m in messages), answer


WATER = ("HETATM    1  OW  HOH A   1       0.000   0.000   0.000  1.00  0.00           O\n"
         "HETATM    2  HW1 HOH A   1       0.957   0.000   0.000  1.00  0.00           H\n"
         "HETATM    3  HW2 HOH A   1      -0.240   0.927   0.000  1.00  0.00           H\nEND\n")
METHANOL = ("HETATM    1  C   MOH A   1       0.000   0.000   0.000  1.00  0.00           C\n"
            "HETATM    2  O   MOH A   1       1.430   0.000   0.000  1.00  0.00           O\n"
            "HETATM    3  H1  MOH A   1      -0.360   1.030   0.000  1.00  0.00           H\n"
            "HETATM    4  H2  MOH A   1      -0.360  -0.510   0.890  1.00  0.00           H\n"
            "HETATM    5  H3  MOH A   1      -0.360  -0.510  -0.890  1.00  0.00           H\n"
            "HETATM    6  HO  MOH A   1       1.750   0.900   0.000  1.00  0.00           H\nEND\n")


def test_the_packer_writes_fixed_molecules_then_the_free_ones_largest_first(tmp_path):
    """The order the guide gives for a topology's [ molecules ]: waters listed first, methanol
    second and one water fixed last come out as the fixed water, the methanols, then the waters,
    numbered (mol_id) in that order; Packmol would write them in input order."""
    (tmp_path / "water.pdb").write_text(WATER)
    (tmp_path / "methanol.pdb").write_text(METHANOL)
    (tmp_path / "box.inp").write_text(
        "tolerance 2.0\nseed 4\noutput out.pdb\nfiletype pdb\n"
        f"structure {tmp_path / 'water.pdb'}\n  number 30\n  inside box 0. 0. 0. 18. 18. 18.\nend structure\n"
        f"structure {tmp_path / 'methanol.pdb'}\n  number 4\n  inside box 0. 0. 0. 18. 18. 18.\nend structure\n"
        f"structure {tmp_path / 'water.pdb'}\n  number 1\n  center\n  fixed 9. 9. 9. 0. 0. 0.\nend structure\n")
    packed = quor_py.pack_from_inp(str(tmp_path / "box.inp"))
    runs = [(k, len(list(g))) for k, g in itertools.groupby(packed["resname"])]
    assert runs == [("HOH", 3), ("MOH", 24), ("HOH", 90)], runs
    assert packed["mol_id"] == sorted(packed["mol_id"]) and packed["mol_id"][-1] == 35
    np.testing.assert_allclose(packed["coords"][:3].mean(axis=0), 9.0, atol=1e-4)
    if shutil.which("packmol"):
        with open(tmp_path / "box.inp") as stdin:
            subprocess.run(["packmol"], stdin=stdin, cwd=tmp_path, capture_output=True, check=True)
        names = [line[17:20] for line in (tmp_path / "out.pdb").read_text().splitlines() if line.startswith(("ATOM", "HETATM"))]
        assert [(k, len(list(g))) for k, g in itertools.groupby(names)] == [("HOH", 90), ("MOH", 24), ("HOH", 3)]
