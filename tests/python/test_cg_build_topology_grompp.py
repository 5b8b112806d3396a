"""The membrane builder's written topology as grompp reads it: a Martini peptide copied from its
own topology with every section (constraints, virtual site, exclusions, a type-2 improper,
conditional blocks), ion atoms named alike in coordinates and topology, proteins whose charges
the coordinates do not carry, and a residual charge that is the charge of what was written."""

import json
import re
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import quor_py

mda = pytest.importorskip("MDAnalysis")
GMX = shutil.which("gmx")
needs_gmx = pytest.mark.skipif(GMX is None, reason="GROMACS not installed")

# A three-residue Martini 3 peptide as martinize writes one: position restraints and flexible
# ring bonds behind #ifdef, ring constraints otherwise, a type-2 improper, a virtual site at the
# ring's centre and exclusions. +1 e on the lysine.
PEPTIDE_ITP = """; peptide
[ moleculetype ]
; name nrexcl
pep 1

[ atoms ]
1 SP1 1 GLY BB  1 0.0
2 P2  2 PHE BB  2 0.0
3 SC4 2 PHE SC1 3 0.0
4 TC5 2 PHE SC2 4 0.0
5 TC5 2 PHE SC3 5 0.0
6 VS  2 PHE VS  6 0.0 0.0
7 P2  3 LYS BB  7 0.0
8 SC3 3 LYS SC1 8 0.0
9 SQ4p 3 LYS SC2 9 1.0

#ifdef POSRES
[ position_restraints ]
1 1 1000 1000 1000
#endif

[ bonds ]
1 2 1 0.350 4000
2 3 1 0.325 7500
2 7 1 0.350 4000
7 8 1 0.330 5000
8 9 1 0.360 5000
#ifdef FLEXIBLE
3 4 1 0.340 1000000
4 5 1 0.340 1000000
3 5 1 0.340 1000000
#endif

#ifndef FLEXIBLE
[ constraints ]
3 4 1 0.340
4 5 1 0.340
3 5 1 0.340
#endif

[ angles ]
1 2 7 10 127 20
2 3 4 2 120 50
7 8 9 2 180 25

[ dihedrals ]
3 4 5 2 2 0 50
1 2 7 8 1 -120 400 1

[ virtual_sitesn ]
6 1 3 4 5

[ exclusions ]
6 1 2 3 4 5 7
1 3
"""

PEPTIDE_BEADS = [("BB", "GLY", 1), ("BB", "PHE", 2), ("SC1", "PHE", 2), ("SC2", "PHE", 2), ("SC3", "PHE", 2),
                 ("VS", "PHE", 2), ("BB", "LYS", 3), ("SC1", "LYS", 3), ("SC2", "LYS", 3)]
PEPTIDE_XYZ = [(0, 0, -7), (0, 0, -3.5), (2.5, 0, -3), (4.5, 1.5, -3), (4.5, -1.5, -3), (3.8, 0, -3),
               (0, 0, 0), (2, 0, 2), (3, 0, 5)]


def peptide_pdb():
    lines = []
    for i, ((name, res, resid), (x, y, z)) in enumerate(zip(PEPTIDE_BEADS, PEPTIDE_XYZ), start=1):
        lines.append(f"ATOM  {i:5d} {name:>4s} {res:3s} A{resid:4d}    {x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00")
    return "\n".join(lines) + "\nEND\n"


def bilayer(upper, lower, box=(60.0, 60.0, 90.0), **extra):
    leaflet = lambda side, comp: {"name": side, "side": side, "apl_angstrom2": 64.0, "composition": comp}
    req = {"system": {"box_size_angstrom": list(box), "placement": {"mode": "seeded", "random_seed": 5}},
           "membranes": [{"name": "bilayer", "leaflets": [leaflet("upper", upper), leaflet("lower", lower)]}],
           "outputs": {"coordinates": "s.gro", "topology": "topol.top", "manifest": "s.json"}}
    req.update(extra)
    return req


def build(req, folder):
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(folder)
        code, result = quor_py.cg_build_run(json.dumps(req))
    assert code == 0, result
    return result


def sections(text, name):
    """Data rows of every `[ name ]` section of the text (comments and directives left out)."""
    rows, current = [], None
    for line in text.splitlines():
        content = line.split(";")[0].strip()
        if not content or content.startswith("#"):
            continue
        m = re.fullmatch(r"\[\s*(\w+)\s*\]", content)
        if m:
            current = m.group(1).lower()
        elif current == name:
            rows.append(content.split())
    return rows


def written_charge(folder, top="topol.top", gro="s.gro"):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(folder / top), str(folder / gro), topology_format="ITP")
    return float(u.atoms.charges.sum()), u


def grompp(folder, top="topol.top", gro="s.gro", included=""):
    """grompp on the written topology behind a test header that declares its atom types (those of
    `included` too; the virtual-site type massless), with no warning allowed. Returns grompp's output."""
    text = (folder / top).read_text()
    types = sorted({row[1] for row in sections(text + included, "atoms")})
    header = "[ defaults ]\n1 1\n\n[ atomtypes ]\n" + "".join(
        f"{t} 0.0 0.000 V 0.0 0.0\n" if t == "VS" else f"{t} 72.0 0.000 A 0.0 0.0\n" for t in types) + "\n"
    (folder / "full.top").write_text(header + text)
    (folder / "em.mdp").write_text("integrator = steep\nnsteps = 0\ncutoff-scheme = Verlet\n")
    proc = subprocess.run([GMX, "grompp", "-f", "em.mdp", "-c", gro, "-p", "full.top", "-o", "em.tpr"],
                          cwd=folder, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stderr


def dumped_moltype(folder, tpr, name):
    """The molecule type `name` as `gmx dump` prints the run input's copy of it: atoms, exclusions
    and every interaction list, with the run input's own type numbering taken out."""
    proc = subprocess.run([GMX, "dump", "-s", tpr], cwd=folder, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr[-2000:]
    blocks = re.split(r"\n\s*moltype \(\d+\):\n", proc.stdout)
    for block in blocks[1:]:
        if re.search(rf'name="{re.escape(name)}"', block.split("\n", 2)[0] + block.split("\n", 2)[1]):
            return re.sub(r"type(B?)=\s*\d+", r"type\1=?", re.split(r"\n\s*(?:molblock|moltype|groups|grp\[)", block)[0])
    raise AssertionError(f"moltype {name} not in the dump")


@needs_gmx
def test_martini_peptide_copied_as_its_source_defines_it(tmp_path):
    (tmp_path / "pep.itp").write_text(PEPTIDE_ITP)
    (tmp_path / "pep.pdb").write_text(peptide_pdb())
    req = bilayer([{"lipid": "POPC", "fraction": 1.0}], [{"lipid": "POPC", "fraction": 1.0}],
                  proteins=[{"name": "pep", "coordinates": "pep.pdb", "charge_topology": "pep.itp",
                             "placement": {"center_angstrom": [0, 0, 0]}}],
                  environment={"solvent": {"enabled": True}, "ions": {"neutralize": True}})
    result = build(req, tmp_path)
    assert result["charge"]["net_charge_before_neutralization_e"] == 1.0
    text = (tmp_path / "topol.top").read_text()
    block = text[text.index("pep ") - 40:]
    block = block[:block.index("[ moleculetype ]", 10)]
    # Every section and every function type's own parameters, one branch of each conditional.
    assert len(sections(block, "constraints")) == 3
    assert sections(block, "virtual_sitesn") == [["6", "1", "3", "4", "5"]]
    assert sections(block, "exclusions") == [["6", "1", "2", "3", "4", "5", "7"], ["1", "3"]]
    assert ["3", "4", "5", "2", "2", "0", "50"] in sections(block, "dihedrals")
    assert sections(block, "position_restraints") == [] and "#" not in block

    stderr = grompp(tmp_path)
    assert "non-zero total charge" not in stderr
    # grompp builds the same molecule from the copy as from the source file itself.
    alone = tmp_path / "alone"
    alone.mkdir()
    (alone / "pep.itp").write_text(PEPTIDE_ITP)
    (alone / "topol.top").write_text('#include "pep.itp"\n\n[ system ]\npep\n\n[ molecules ]\npep 1\n')
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(tmp_path / "pep.pdb"))
        u.dimensions = [60, 60, 60, 90, 90, 90]
        u.atoms.write(str(alone / "s.gro"))
    grompp(alone, included=PEPTIDE_ITP)
    assert dumped_moltype(tmp_path, "em.tpr", "pep") == dumped_moltype(alone, "em.tpr", "pep")


@needs_gmx
@pytest.mark.parametrize("example", ["cg_build_example", "guide", "salted"])
def test_ions_named_alike_and_grompp_accepts_without_warnings(tmp_path, example):
    if example == "cg_build_example":
        req = quor_py.cg_build_example()
        req["outputs"] = {"coordinates": "s.gro", "topology": "topol.top", "manifest": "s.json"}
    elif example == "guide":  # the worked example of the documentation
        hole = {"role": "hole", "geometry": {"shape": "circle", "center_angstrom": [0.0, 0.0], "radius_angstrom": 20.0}}
        req = bilayer([{"lipid": "DOPC", "fraction": 0.7}, {"lipid": "CHOL", "fraction": 0.3}],
                      [{"lipid": "POPE", "fraction": 0.8}, {"lipid": "POPS", "fraction": 0.2}], box=(100.0, 100.0, 100.0),
                      environment={"solvent": {"enabled": True}, "ions": {"neutralize": True}})
        req["membranes"][0]["leaflets"][0]["regions"] = [hole]
        del req["system"]["placement"]
    else:
        req = bilayer([{"lipid": "POPC", "fraction": 0.8}, {"lipid": "POPG", "fraction": 0.2}],
                      [{"lipid": "POPC", "fraction": 1.0}],
                      environment={"solvent": {"enabled": True},
                                   "ions": {"neutralize": True, "salt_molarity_mol_l": 0.15}})
    result = build(req, tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gro = mda.Universe(str(tmp_path / "s.gro"))
    ions = gro.select_atoms("resname NA CL")
    assert len(ions) > 0 and set(ions.names) == set(ions.resnames)
    charge, top = written_charge(tmp_path)
    assert list(top.atoms.names) == list(gro.atoms.names)
    assert charge == pytest.approx(result["charge"]["neutralization"]["residual_charge_e"], abs=1e-3)
    stderr = grompp(tmp_path)
    assert "non-matching atom names" not in stderr and "non-zero total charge" not in stderr


def test_protein_without_charges_in_its_coordinates_gets_no_block(tmp_path):
    from MDAnalysisTests.datafiles import PDB_helix  # 137 atoms, no charges
    req = bilayer([{"lipid": "POPC", "fraction": 1.0}], [{"lipid": "POPC", "fraction": 1.0}], box=(70.0, 70.0, 90.0),
                  proteins=[{"name": "helix", "coordinates": PDB_helix, "net_charge_e": -4,
                             "placement": {"center_angstrom": [0, 0, 0]}, "footprint": {"buffer_angstrom": 2}}],
                  environment={"solvent": {"enabled": True}, "ions": {"neutralize": True}})
    result = build(req, tmp_path)
    assert result["charge"]["neutralization"]["residual_charge_e"] == 0.0
    [warning] = [w for w in result["warnings"] if w["code"] == "W_TOPOLOGY_NOT_WRITTEN"]
    assert warning["path"] == "proteins[0].coordinates" and "net_charge_e of -4 e" in warning["message"]
    text = (tmp_path / "topol.top").read_text()
    assert "helix" not in [row[0] for row in sections(text, "moleculetype")]
    assert "; [ moleculetype ] helix is not written here:" in text
    # The written blocks and the protein's declared charge add up to the residual: its counter-ions are there.
    molecules = {row[0]: int(row[1]) for row in sections(text, "molecules")}
    per_type = {}
    for chunk in re.split(r"^\[ moleculetype \]$", text, flags=re.M)[1:]:
        chunk = "[ moleculetype ]" + chunk.split("[ system ]")[0]
        [[name, _]] = sections(chunk, "moleculetype")
        per_type[name] = sum(float(a[6]) for a in sections(chunk, "atoms"))
    written = sum(per_type[name] * n for name, n in molecules.items() if name in per_type)
    assert written + (-4.0) == pytest.approx(0.0, abs=1e-3)
    assert molecules["NA"] - molecules.get("CL", 0) == 4


@pytest.mark.parametrize("method", ["remove", "mean"])
def test_salt_method_short_of_co_ions_reports_the_charge_it_leaves(tmp_path, method):
    req = bilayer([{"lipid": "POPG", "fraction": 1.0}], [{"lipid": "POPG", "fraction": 1.0}], box=(60.0, 60.0, 70.0),
                  environment={"solvent": {"enabled": True},
                               "ions": {"neutralize": True, "salt_molarity_mol_l": 0.05, "salt_method": method}})
    result = build(req, tmp_path)
    residual = result["charge"]["neutralization"]["residual_charge_e"]
    charge, _ = written_charge(tmp_path)
    assert residual == pytest.approx(charge, abs=1e-3)
    assert residual < -1.0  # too few chloride ions to take away
    [warning] = [w for w in result["warnings"] if w["code"] == "W_RESIDUAL_CHARGE"]
    assert f"salt_method {method}" in warning["message"]


def test_no_solvent_means_no_counter_ions_and_the_residual_says_so(tmp_path):
    req = bilayer([{"lipid": "POPG", "count": 10}], [{"lipid": "POPC", "count": 10}],
                  environment={"solvent": {"enabled": False}, "ions": {"neutralize": True}})
    result = build(req, tmp_path)
    assert result["charge"]["neutralization"]["residual_charge_e"] == -10.0
    assert [w["code"] for w in result["warnings"]] == ["W_RESIDUAL_CHARGE"]


@needs_gmx
def test_protein_charges_from_its_pqr_are_counted_and_neutralised(tmp_path):
    """AdK from MDAnalysisTests's PQR (its atoms sum to -4 e), without a declared net charge: the
    charge written in its block is the one the summary counts, four counter-ions balance it, and
    grompp builds a neutral system with no warning allowed."""
    from MDAnalysisTests.datafiles import PQR  # adk_open.pqr, 3341 atoms
    req = bilayer([{"lipid": "POPC", "fraction": 1.0}], [{"lipid": "POPC", "fraction": 1.0}], box=(90.0, 90.0, 110.0),
                  proteins=[{"name": "adk", "coordinates": PQR, "placement": {"center_angstrom": [0, 0, 0]},
                             "footprint": {"buffer_angstrom": 2}}],
                  environment={"solvent": {"enabled": True}, "ions": {"neutralize": True}})
    result = build(req, tmp_path)
    [adk] = [c for c in result["charge"]["component_charges"] if c["name"] == "adk"]
    assert adk["per_instance_net_charge_e"] == pytest.approx(-4.0, abs=1e-4)
    assert result["charge"]["net_charge_before_neutralization_e"] == pytest.approx(-4.0, abs=1e-4)
    neutralization = result["charge"]["neutralization"]
    assert neutralization["counterion_count"] == 4
    assert neutralization["residual_charge_e"] == pytest.approx(0.0, abs=1e-4)
    text = (tmp_path / "topol.top").read_text()
    molecules = {row[0]: int(row[1]) for row in sections(text, "molecules")}
    assert molecules["NA"] - molecules.get("CL", 0) == 4
    charge, _ = written_charge(tmp_path)
    assert charge == pytest.approx(0.0, abs=1e-3)
    stderr = grompp(tmp_path)
    assert "non-zero total charge" not in stderr
