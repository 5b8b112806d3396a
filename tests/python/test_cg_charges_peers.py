"""Charges of coarse-grained models, checked against their peers: charged small molecules from
SMILES get Martini 3 charged (Q) types whose written topology GROMACS reads with the expected net
charge; all-atom sources that carry charges (an MDAnalysisTests PQR, a `gmx pdb2gmx` topology and
the AMBER topology ParmEd converts it to) give beads whose charges add up to the source's, residue
by residue; a source without charges that holds charged residues is mapped neutral with a warning."""

import json
import os
import shutil
import subprocess
import warnings
from pathlib import Path

import pytest

import quor_py
from structtool import ROOT, mda_file

GMX = shutil.which("gmx")
CORE = ROOT / "third_party_src/martini3/martini_v3.0.0.itp"
MISSING = "vorn_cg.source_charges_missing"


def gmx(cwd, *args):
    return subprocess.run([GMX, "-quiet", *map(str, args)], cwd=cwd, capture_output=True, text=True)


def agent_run(request):
    code, doc = quor_py.cg_agent_run(json.dumps(request), False)
    assert code == 0, doc
    return doc


def itp_atoms(path):
    rows, section = [], None
    for line in Path(path).read_text().splitlines():
        data = line.split(";")[0].strip()
        if data.startswith("["):
            section = data.strip("[] ")
        elif data and section == "atoms":
            rows.append(data.split())
    return rows


def run_input(out, name, box="6"):
    """The run input GROMACS makes of the written coordinates and topology, read back by MDAnalysis."""
    if GMX is None or not CORE.exists():
        pytest.skip("GROMACS or the carried Martini 3 core file is missing")
    mda = pytest.importorskip("MDAnalysis")
    (out / "em.mdp").write_text("integrator = steep\nnsteps = 10\ncutoff-scheme = Verlet\nrvdw = 1.1\n"
                                "rcoulomb = 1.1\ncoulombtype = reaction-field\nepsilon_r = 15\n")
    assert gmx(out, "editconf", "-f", f"{name}_cg.pdb", "-o", "box.gro", "-box", box, box, box).returncode == 0
    proc = gmx(out, "grompp", "-f", "em.mdp", "-c", "box.gro", "-p", f"{name}_martini.top", "-o", "em.tpr",
               "-maxwarn", "2")
    assert proc.returncode == 0, proc.stderr
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(str(out / "em.tpr")), proc.stderr


# (SMILES, net charge, charged bead types as mapped)
CHARGED = [
    ("CCCC(=O)[O-]", -1, ["SQ5n"]),
    ("C[N+](C)(C)CCO", 1, ["SQ2"]),
    ("NCCCC[NH3+]", 1, ["SQ4p"]),
    ("CS(=O)(=O)[O-]", -1, ["Q4"]),
    ("[NH3+]C(CCC(=O)[O-])C(=O)[O-]", -1, ["SQ5n", "SQ5n", "SQ4p"]),
]


@pytest.mark.parametrize("smiles,net,types", CHARGED)
def test_charged_small_molecules_reach_gromacs_with_q_types(tmp_path, smiles, net, types):
    doc = agent_run({"name": "ion", "smiles": smiles, "forcefield": {},
                     "output": {"out_dir": str(tmp_path), "write_topology_top": True}})
    rows = itp_atoms(tmp_path / "ion_martini.itp")
    charged = [r[1] for r in rows if float(r[6]) != 0]
    assert sorted(charged) == sorted(types)
    assert all("Q" in t for t in charged) and not any("Q" in r[1] for r in rows if float(r[6]) == 0)
    assert sum(b["formal_charge"] for b in doc["beads"]) == net
    u, log = run_input(tmp_path, "ion")
    assert round(float(u.atoms.charges.sum()), 6) == net
    assert sorted(t for t, q in zip(u.atoms.types, u.atoms.charges) if q != 0) == sorted(types)
    if net:
        assert "non-zero total charge" in log


def residue_sums(universe):
    """Rounded charge of each residue of an MDAnalysis universe, keyed as the mapping names residues."""
    return {(r.resname.strip(), int(r.resid)): round(float(r.atoms.charges.sum())) for r in universe.residues}


def bead_sums(out, name):
    beads = json.loads((out / f"{name}_martini_mapping.json").read_text())["beads"]
    sums = {}
    for b in beads:
        key = (b["resname"], int(b["resid"]))
        sums[key] = sums.get(key, 0) + b["formal_charge"]
    return beads, sums


def test_pqr_charges_reach_the_protein_beads(tmp_path):
    """AdK as pdb2pqr wrote it (MDAnalysisTests): each residue's beads add up to its charge as
    MDAnalysis reads it, charged beads carry charged types, and GROMACS reads the same total."""
    mda = pytest.importorskip("MDAnalysis")
    pqr = mda_file("adk_open.pqr")
    doc = agent_run({"name": "adk", "source": {"kind": "structure", "coordinates": str(pqr)}, "forcefield": {},
                     "output": {"out_dir": str(tmp_path), "write_topology_top": True}})
    assert MISSING not in [w["code"] for w in doc.get("warnings", [])]
    u = mda.Universe(str(pqr))
    beads, sums = bead_sums(tmp_path, "adk")
    expected = residue_sums(u)
    assert sums == expected
    total = round(float(u.atoms.charges.sum()))
    assert sum(sums.values()) == total == -4
    charged = [b for b in beads if b["formal_charge"]]
    # Every charged residue of the PQR holds its charge on one bead.
    assert len(charged) == sum(1 for q in expected.values() if q)
    types = {b["resname"]: set() for b in charged}
    for b in charged:
        types[b["resname"]].add(b["bead_type"] if "bead_type" in b else b["name"])
    itp = {int(r[0]): r for r in itp_atoms(tmp_path / "adk_martini.itp")}
    for b in charged:
        row = itp[b["index"] + 1]
        assert "Q" in row[1] and float(row[6]) == b["formal_charge"], (b, row)
    kinds = {b["resname"]: {itp[c["index"] + 1][1] for c in charged if c["resname"] == b["resname"]} for b in charged}
    assert kinds["ASP"] <= {"SQ5n", "Q5n"} and kinds["GLU"] <= {"SQ5n", "Q5n"}
    assert kinds["LYS"] <= {"TQ4p", "SQ4p", "Q4p"} and kinds["ARG"] <= {"SQ3p", "Q3p"}
    u_cg, _ = run_input(tmp_path, "adk", box="9")
    assert round(float(u_cg.atoms.charges.sum()), 4) == total


@pytest.fixture(scope="module")
def peptide(tmp_path_factory):
    """KAEKA built here, given hydrogens, charged termini and AMBER charges by `gmx pdb2gmx`; ParmEd
    converts the GROMACS topology to an AMBER one."""
    if GMX is None:
        pytest.skip("GROMACS (gmx) not installed")
    d = tmp_path_factory.mktemp("cg_charged_peptide")
    quor_py.pep_build(sequence="KAEKA", output=str(d / "built.pdb"), oxt=True)
    proc = gmx(d, "pdb2gmx", "-f", "built.pdb", "-o", "peptide.gro", "-p", "topol.top", "-ff", "amber99sb-ildn",
               "-water", "none", "-ignh")
    assert proc.returncode == 0, proc.stderr
    return d


def test_gromacs_and_amber_topologies_give_their_charges(tmp_path, peptide):
    parmed = pytest.importorskip("parmed")
    topdir = Path(GMX).resolve().parents[1] / "share/gromacs/top"
    if not topdir.is_dir():
        pytest.skip("the GROMACS force-field folder is not where ParmEd can read it")
    parmed.gromacs.GROMACS_TOPDIR = str(topdir)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        structure = parmed.load_file(str(peptide / "topol.top"), xyz=str(peptide / "peptide.gro"))
    structure.save(str(peptide / "pep.prmtop"), overwrite=True)
    structure.save(str(peptide / "pep.rst7"), overwrite=True)
    structure.save(str(peptide / "pep_parmed.pdb"), overwrite=True)
    structure.save(str(peptide / "pep_parmed.gro"), overwrite=True)
    expected = {}
    for r in structure.residues:
        expected[(r.name, r.number)] = round(sum(a.charge for a in r.atoms))
    assert sum(expected.values()) == 1  # K, E, K and the charged termini

    sources = {
        "gromacs": {"kind": "structure", "coordinates": str(peptide / "peptide.gro"),
                    "topology": str(peptide / "topol.top")},
        "amber": {"kind": "structure", "coordinates": str(peptide / "pep.rst7"), "format": "rst7",
                  "topology": str(peptide / "pep.prmtop")},
        # The AMBER topology beside coordinates that carry neither charges nor bonds.
        "amber_pdb": {"kind": "structure", "coordinates": str(peptide / "pep_parmed.pdb"),
                      "topology": str(peptide / "pep.prmtop")},
        "amber_gro": {"kind": "structure", "coordinates": str(peptide / "pep_parmed.gro"),
                      "topology": str(peptide / "pep.prmtop")},
    }
    for label, source in sources.items():
        out = tmp_path / label
        doc = agent_run({"name": "pep", "source": source, "forcefield": {},
                         "output": {"out_dir": str(out), "write_topology_top": True}})
        codes = [w["code"] for w in doc.get("warnings", [])]
        assert MISSING not in codes and "vorn_cg.bonds_inferred_from_coordinates" not in codes, (label, codes)
        beads, sums = bead_sums(out, "pep")
        assert sorted(sums.values()) == sorted(expected.values()), label
        assert sum(sums.values()) == 1, label
        # Termini: the first residue holds +1 more, the last -1 more than its side chain.
        assert sums[("LYS", 1)] == 2 and sums[("ALA", 5)] == -1, (label, sums)
        u, log = run_input(out, "pep")
        assert round(float(u.atoms.charges.sum()), 4) == 1.0 and "non-zero total charge" in log


def test_source_without_charges_warns_that_the_model_is_neutral(tmp_path):
    """Cobrotoxin as a PDB file (MDAnalysisTests) carries no charges: every bead stays neutral and the
    warning counts the residues that are charged at neutral pH."""
    mda = pytest.importorskip("MDAnalysis")
    pdb = mda_file("cobrotoxin.pdb")
    doc = agent_run({"name": "cbt", "source": {"kind": "structure", "coordinates": str(pdb), "selection": "protein"},
                     "forcefield": {}, "output": {"out_dir": str(tmp_path)}})
    found = [w for w in doc["warnings"] if w["code"] == MISSING]
    assert len(found) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(pdb)).select_atoms("protein")
    charged = [r for r in u.residues if r.resname in {"ASP", "GLU", "LYS", "ARG"}]
    assert found[0]["charged_residue_count"] == len(charged) > 0
    assert found[0]["charged_residue_names"] == sorted({r.resname for r in charged})
    assert found[0]["severity"] == "warning"
    assert all(b["formal_charge"] == 0 for b in doc["beads"])


def test_an_amber_topology_of_another_atom_count_beside_pdb_coordinates_stops_the_run(tmp_path, peptide):
    parmed = pytest.importorskip("parmed")
    structure = parmed.load_file(str(peptide / "pep.prmtop"))
    structure.strip(":5")
    structure.save(str(tmp_path / "short.prmtop"), overwrite=True)
    code, doc = quor_py.cg_agent_run(json.dumps({
        "name": "pep", "forcefield": {}, "output": {"out_dir": str(tmp_path / "out")},
        "source": {"kind": "structure", "coordinates": str(peptide / "pep_parmed.pdb"),
                   "topology": str(tmp_path / "short.prmtop")}}), False)
    assert code != 0
    text = json.dumps(doc)
    assert f"describes {len(structure.atoms)} atoms" in text and "pep_parmed.pdb' hold" in text


def test_builder_pdb_and_prmtop_hand_off_gives_charged_beads(tmp_path, monkeypatch):
    """A poly(acrylate) 5-mer the polymer builder writes from an RDKit trimer with per-atom
    Gasteiger charges (each residue about -1 e in ParmEd): its PDB beside its prmtop maps to five
    SQ5n beads and -5 e, as its inpcrd does, and GROMACS reads the written model with that charge."""
    parmed = pytest.importorskip("parmed")
    import test_build_polymer_rdkit_recipe as recipe

    monkeypatch.chdir(tmp_path)
    paa = "[CH3:1][CH:1]([C:1](=[O:1])[O-:1])[CH2:2][CH:2]([C:2](=[O:2])[O-:2])[CH2:3][CH2:3][C:3](=[O:3])[O-:3]"
    charges, _ = recipe.rdkit_trimer(tmp_path, paa, "trimer.pdb")
    rows = [{"index": i + 1, "charge_e": q} for i, q in enumerate(charges)]
    code, built = recipe.build(recipe.bundle(tmp_path, "trimer.pdb", {"atom_charges": rows}), 5)
    assert code == 0, built
    art = built["artifacts"]
    per_residue = [sum(a.charge for a in r.atoms) for r in parmed.load_file(art["topology"]).residues]
    assert per_residue == pytest.approx([-1.0] * 5, abs=0.02)
    for coordinates in (art["coordinates"], art["inpcrd"]):
        out = tmp_path / Path(coordinates).suffix[1:]
        source = {"kind": "structure", "coordinates": coordinates, "topology": art["topology"]}
        if coordinates.endswith(".inpcrd"):
            source["format"] = "inpcrd"
        doc = agent_run({"name": "paa", "source": source, "forcefield": {},
                         "output": {"out_dir": str(out), "write_topology_top": True}})
        assert MISSING not in [w["code"] for w in doc.get("warnings", [])]
        rows = itp_atoms(out / "paa_martini.itp")
        assert sorted(r[1] for r in rows if float(r[6]) != 0) == ["SQ5n"] * 5, coordinates
        u, log = run_input(out, "paa")
        assert round(float(u.atoms.charges.sum()), 4) == -5.0 and "non-zero total charge" in log


def test_tleap_peptide_pdb_beside_its_prmtop_keeps_charges_and_bonds(tmp_path):
    """KAEKA as tleap (ff14SB) writes it, PDB (`savepdb`) beside its prmtop: the mapping takes the
    prmtop's bonds and charges (no inferred bonds, no missing charges), net +1 as ParmEd sums the
    prmtop, and GROMACS reads the written model with that charge."""
    parmed = pytest.importorskip("parmed")
    venv = Path(os.sys.executable).parent
    tleap = shutil.which("tleap") or (str(venv / "tleap") if (venv / "tleap").exists() else None)
    if tleap is None:
        pytest.skip("tleap not installed")
    quor_py.pep_build(sequence="KAEKA", output=str(tmp_path / "built.pdb"), oxt=True)
    (tmp_path / "leap.in").write_text("source leaprc.protein.ff14SB\nm = loadpdb built.pdb\nsavepdb m pep.pdb\n"
                                      "saveamberparm m pep.prmtop pep.inpcrd\nquit\n")
    env = dict(os.environ, AMBERHOME=str(Path(tleap).resolve().parent.parent))
    proc = subprocess.run([tleap, "-f", "leap.in"], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert (tmp_path / "pep.prmtop").exists(), proc.stdout
    assert round(sum(a.charge for a in parmed.load_file(str(tmp_path / "pep.prmtop")).atoms), 4) == 1.0
    out = tmp_path / "out"
    doc = agent_run({"name": "pep", "forcefield": {}, "output": {"out_dir": str(out), "write_topology_top": True},
                     "source": {"kind": "structure", "coordinates": str(tmp_path / "pep.pdb"),
                                "topology": str(tmp_path / "pep.prmtop")}})
    codes = [w["code"] for w in doc.get("warnings", [])]
    assert MISSING not in codes and "vorn_cg.bonds_inferred_from_coordinates" not in codes, codes
    beads, sums = bead_sums(out, "pep")
    assert sum(sums.values()) == 1 and sums[("LYS", 1)] == 2 and sums[("ALA", 5)] == -1, sums
    u, log = run_input(out, "pep")
    assert round(float(u.atoms.charges.sum()), 4) == 1.0
