"""The bonds of a coarse-grained source that comes with a GROMACS topology: a `gmx pdb2gmx`
GRO + TOP of a peptide whose lysine side chain is stretched to 2.5 Å at CE-NZ keeps every bond the
topology lists (read by ParmEd), as an AMBER prmtop's bonds are kept, instead of bonds guessed from
distances."""

import json
import shutil
import subprocess

import numpy as np
import pytest

import cgtool
import quor_py

parmed = pytest.importorskip("parmed")
GMX = shutil.which("gmx")


@pytest.fixture(scope="module")
def stretched(tmp_path_factory):
    """pdb2gmx's GRO and TOP of AKAEA (amber99sb-ildn), the lysine's NZ and its hydrogens moved
    out along CE-NZ until that bond is 2.5 Å long."""
    if GMX is None:
        pytest.skip("GROMACS (gmx) not installed")
    d = tmp_path_factory.mktemp("cg_top_bonds")
    quor_py.pep_build(sequence="AKAEA", output=str(d / "built.pdb"), oxt=True)
    proc = subprocess.run([GMX, "-quiet", "pdb2gmx", "-f", "built.pdb", "-o", "peptide.gro", "-p", "topol.top",
                           "-ff", "amber99sb-ildn", "-water", "none", "-ignh"], cwd=d, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    lines = (d / "peptide.gro").read_text().splitlines()
    atoms = lines[2:-1]
    names = [(line[5:10].strip(), line[10:15].strip()) for line in atoms]
    xyz = np.array([[float(line[20:28]), float(line[28:36]), float(line[36:44])] for line in atoms])
    ce, nz = names.index(("LYS", "CE")), names.index(("LYS", "NZ"))
    axis = (xyz[nz] - xyz[ce]) / np.linalg.norm(xyz[nz] - xyz[ce])
    shift = axis * (0.25 - np.linalg.norm(xyz[nz] - xyz[ce]))
    for i, name in enumerate(names):
        if name in (("LYS", "NZ"), ("LYS", "HZ1"), ("LYS", "HZ2"), ("LYS", "HZ3")):
            xyz[i] += shift
    body = [line[:20] + "%8.3f%8.3f%8.3f" % tuple(xyz[i]) + line[44:] for i, line in enumerate(atoms)]
    (d / "stretched.gro").write_text("\n".join(lines[:2] + body + lines[-1:]) + "\n")
    return d


def plan_bonds(plan):
    """The source atom pairs the backmap plan joins: each template's bonds and the links."""
    templates = plan["templates"]
    out = {tuple(sorted((t["source_atom_indices"][b["atom_i"]], t["source_atom_indices"][b["atom_j"]])))
           for t in templates for b in t["bonds"]}
    out |= {tuple(sorted((templates[k["from_template"]]["source_atom_indices"][k["from_atom"]],
                          templates[k["to_template"]]["source_atom_indices"][k["to_atom"]]))) for k in plan["links"]}
    return out


def test_gro_and_top_source_keeps_every_topology_bond(tmp_path, stretched):
    top = parmed.load_file(str(stretched / "topol.top"))
    want = {tuple(sorted((b.atom1.idx, b.atom2.idx))) for b in top.bonds}
    request = {"name": "pep", "source": {"kind": "structure", "coordinates": str(stretched / "stretched.gro"),
                                         "topology": str(stretched / "topol.top")},
               "forcefield": {}, "output": {"out_dir": str(tmp_path), "write_topology_top": True}}
    code, doc = quor_py.cg_agent_run(json.dumps(request))
    assert code == 0, doc
    plan = json.loads((tmp_path / "pep_backmap_plan.json").read_text())["plan"]
    assert plan_bonds(plan) == want and len(want) == 69
    # The source map names where its bonds came from; the charges are the topology's.
    path = tmp_path / "srcmap.json"
    path.write_text(json.dumps({"handoff": {"coordinates": str(stretched / "stretched.gro"),
                                            "topology": str(stretched / "topol.top")},
                                "source": {"kind": "structure", "topology": str(stretched / "topol.top")}}))
    mapped = cgtool.run("srcmap", path)
    assert mapped["summary"]["bond_source"] == "explicit_topology"
    assert not [w for w in mapped["warnings"] if w["code"] == "vorn_cg.bonds_inferred_from_coordinates"]
