"""Element texts that name no element, on every route a system is read by, and the masses of
hydrogen's isotopes.

Virtual sites and dummies reach us under many texts: OpenMM's PDB writer puts "EP" in the element
column of a TIP4P or OPC charge site, gemmi writes "X", other writers "M", "Du", "QQ"; a prmtop
without ATOMIC_NUMBER names an extra point EPW, whose first letter E is no element either. Each is
an atom of no element: element selections do not take it, it weighs nothing unless the file gives
a mass, and the read warns once, naming it. The formats are the ones `PySystem.from_file` names in
its own refusal of an unknown format, so a format added there without a row here fails.

Deuterium weighs 2.014 (gemmi's 2.0141), so a deuterated protein's centre of mass is gemmi's.
"""

from __future__ import annotations

import bz2
import os
import re
import shutil
import warnings

import numpy as np
import pytest

import quor_py
from structtool import mda_file

GMX_TOP = "/usr/share/gromacs/top"


def read(path):
    """The system and the texts of the warnings its read gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        system = quor_py.PySystem.from_file(str(path))
    return system, [str(w.message) for w in caught if "no element" in str(w.message)]


def module_system_formats(tmp_path):
    """The formats `PySystem.from_file` reads, with their aliases, as its refusal names them."""
    probe = tmp_path / "probe.unknownformat"
    probe.write_text("x\n")
    with pytest.raises(RuntimeError) as err:
        quor_py.PySystem.from_file(str(probe))
    text = str(err.value)
    listed = re.search(r"must be ([a-z0-9, ]+) \((.*)\)", text)
    assert listed, text
    formats = [f.strip() for f in listed.group(1).split(",")]
    # "(.ent and .brk read as pdb, .parm7 as prmtop)": each clause names its extensions, then
    # the format they are read as.
    aliases = {}
    for clause in listed.group(2).split(","):
        *extensions, target = re.findall(r"\.?(\w+)", clause.replace(" and ", " ").replace("read as", "as"))
        aliases.update({e: target for e in extensions if e != "as"})
    return formats, aliases


# ---------------------------------------------------------------- files, one writer each

def openmm_tip4p_box(path):
    """A TIP4P-Ew water box as OpenMM's PDB writer writes it: each charge site named M, "EP" in
    its element column."""
    app = pytest.importorskip("openmm.app")
    unit = pytest.importorskip("openmm.unit")
    ff = app.ForceField("amber14-all.xml", "amber14/tip4pew.xml")
    modeller = app.Modeller(app.Topology(), [] * unit.nanometer)
    modeller.addSolvent(ff, model="tip4pew", boxSize=(1.2, 1.2, 1.2) * unit.nanometer)
    with open(path, "w") as out:
        app.PDBFile.writeFile(modeller.topology, modeller.positions, out)
    return path


def site_lines(path):
    return [line for line in open(path).read().splitlines() if line.startswith(("ATOM", "HETATM"))]


def pdb_cases(tmp_path):
    """(file, the texts its sites carry, the number of sites) for the PDB route."""
    src = openmm_tip4p_box(tmp_path / "openmm.pdb")
    lines = site_lines(src)
    sites = sum(line[76:78].strip() == "EP" for line in lines)
    assert sites > 40
    cases = [(src, ["EP"], sites)]
    # gemmi's X, and other writers' texts, in the same columns.
    gemmi = pytest.importorskip("gemmi")
    st = gemmi.read_structure(str(src))
    st.setup_entities()
    for res in st[0][0]:
        for atom in res:
            if atom.name == "M":
                atom.element = gemmi.Element("X")
    gemmi_path = tmp_path / "gemmi.pdb"
    st.write_pdb(str(gemmi_path))
    assert {line[76:78].strip() for line in site_lines(gemmi_path) if line[12:16].strip() == "M"} == {"X"}
    cases.append((gemmi_path, ["X"], sites))
    texts = ["QQ", " M", "Du"]
    edited = []
    k = 0
    for line in open(src).read().splitlines():
        if line.startswith(("ATOM", "HETATM")) and line[76:78] == "EP":
            line = line[:76] + texts[k % 3] + line[78:]
            k += 1
        edited.append(line)
    mixed = tmp_path / "texts.pdb"
    mixed.write_text("\n".join(edited) + "\n")
    cases.append((mixed, [t.strip() for t in texts], sites))
    return cases


def pdbqt_cases(tmp_path):
    """The OpenMM box as PDBQT: charges in columns 71-76, the AutoDock type in 78-79, "EP" for the
    charge sites."""
    src = openmm_tip4p_box(tmp_path / "box.pdb")
    types = {"O": "OA", "H": "HD", "EP": "EP"}
    out = []
    for line in site_lines(src):
        element = line[76:78].strip()
        out.append(f"{line[:66]}    {0.0:+6.3f} {types[element]:<2}")
    path = tmp_path / "box.pdbqt"
    path.write_text("\n".join(out) + "\nEND\n")
    return [(path, ["EP"], sum(line[76:78].strip() == "EP" for line in site_lines(src)))]


def gro_cases(tmp_path):
    """The OpenMM box as MDAnalysis writes it to GRO: no element column, the sites named M."""
    mda = pytest.importorskip("MDAnalysis")
    src = openmm_tip4p_box(tmp_path / "box.pdb")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(src))
        path = tmp_path / "box.gro"
        u.atoms.write(str(path))
    return [(path, ["M", "EP"], int((u.atoms.names == "M").sum()))]


def amber_without_atomic_numbers(tmp_path, suffix):
    """MDAnalysisTests' OPC water topology (tleap) with its ATOMIC_NUMBER section taken out, as
    older ParmEd and tleap write topologies: the extra points are named EPW."""
    with bz2.open(mda_file("Amber/ala.ff19SB.OPC.parm7.bz2"), "rt") as f:
        text = f.read()
    stripped = re.sub(r"%FLAG ATOMIC_NUMBER\s*\n%FORMAT\([^)]*\)\s*\n(?:[ 0-9-]+\n)*", "", text)
    assert "ATOMIC_NUMBER" not in stripped and stripped != text
    path = tmp_path / f"opc_no_numbers.{suffix}"
    path.write_text(stripped)
    sites = len(re.findall(r"\bEPW\b", text.split("%FLAG ATOM_NAME")[1].split("%FLAG")[0]))
    assert sites >= 6
    return path, sites


def prmtop_cases(tmp_path):
    path, sites = amber_without_atomic_numbers(tmp_path, "prmtop")
    return [(path, ["E", "EP", "EPW"], sites)]


def top_cases(tmp_path):
    """A .top of both kinds: the AMBER one above, and a GROMACS topology of TIP4P water from the
    GROMACS share folder (its MW site of atomic number 0)."""
    path, sites = amber_without_atomic_numbers(tmp_path, "top")
    cases = [(path, ["E", "EP", "EPW"], sites)]
    if os.path.isdir(f"{GMX_TOP}/oplsaa.ff"):
        top = tmp_path / "tip4p.top"
        top.write_text(f'#include "{GMX_TOP}/oplsaa.ff/forcefield.itp"\n#include "{GMX_TOP}/oplsaa.ff/tip4p.itp"\n'
                       "[ system ]\nwater\n[ molecules ]\nSOL 5\n")
        cases.append((top, ["M", "MW", "EP"], 5))
    return cases


CASES = {"pdb": pdb_cases, "pdbqt": pdbqt_cases, "gro": gro_cases, "prmtop": prmtop_cases, "top": top_cases}


def test_every_system_format_has_a_virtual_site_row(tmp_path):
    formats, aliases = module_system_formats(tmp_path)
    assert "pdb" in formats and aliases.get("ent") == "pdb" and aliases.get("parm7") == "prmtop", (formats, aliases)
    assert set(formats) <= set(CASES), set(formats) - set(CASES)


@pytest.mark.parametrize("fmt", sorted(CASES))
def test_texts_naming_no_element_give_none_with_one_warning(fmt, tmp_path):
    formats, aliases = module_system_formats(tmp_path)
    assert fmt in formats
    cases = CASES[fmt](tmp_path)
    # The aliases of the format read the same file alike.
    for alias in [a for a, target in aliases.items() if target == fmt]:
        copy = cases[0][0].with_name(cases[0][0].stem + "_alias." + alias)
        shutil.copy(cases[0][0], copy)
        cases.append((copy, cases[0][1], cases[0][2]))
    for path, texts, sites in cases:
        system, warned = read(path)
        table = system.atom_table()
        elements = np.asarray(table["element"])
        assert (elements == "").sum() == sites, (path.name, sorted(set(elements)))
        for text in texts:
            assert len(system.select(f"element {text}").indices) == 0, (path.name, text)
        # The sites weigh what the file gives: nothing where it gives no mass.
        masses = np.asarray(table["mass"])
        if fmt in ("pdb", "pdbqt", "gro"):
            assert np.all(masses[elements == ""] == 0.0)
        assert len(warned) == 1 and warned[0].startswith(f"{sites} atoms take no element"), (path.name, warned)
        # The atoms of elements keep them.
        assert len(system.select("element O").indices) > 0 and len(system.select("element H").indices) > 0


def test_trajectory_routes_read_the_same_files(tmp_path):
    """The structure formats that are also trajectory formats open on the system read from them."""
    src = openmm_tip4p_box(tmp_path / "box.pdb")
    system, _ = read(src)
    traj = quor_py.open_trajectory_auto(str(src), system)
    chunk = traj.read_chunk(1)
    np.testing.assert_allclose(chunk["coords"][0], system.positions0(), atol=1e-4)


def deuterated(tmp_path):
    """MDAnalysisTests' Ala-Pro peptide with every hydrogen written as deuterium ("D" in the
    element column, the names kept)."""
    lines = []
    for line in open(mda_file("A6PA6_alpha.pdb")).read().splitlines():
        if line.startswith(("ATOM", "HETATM")):
            line = line.ljust(80)
            if line[76:78].strip() == "H" or (not line[76:78].strip() and line[12:16].strip().startswith("H")):
                line = line[:76] + " D" + line[78:]
        lines.append(line)
    path = tmp_path / "deuterated.pdb"
    path.write_text("\n".join(lines) + "\n")
    return path


def test_deuterated_centre_of_mass_is_gemmis(tmp_path):
    gemmi = pytest.importorskip("gemmi")
    path = deuterated(tmp_path)
    system, _ = read(path)
    table = system.atom_table()
    d = np.asarray(table["element"]) == "D"
    assert d.sum() > 50
    np.testing.assert_allclose(np.asarray(table["mass"])[d], 2.014, rtol=1e-6)
    assert len(system.select("element D").indices) == d.sum()
    everything = system.select("all")
    com = quor_py.PyCenterOfMassPlan(everything).run(quor_py.open_trajectory_auto(str(path), system), system)[0]

    st = gemmi.read_structure(str(path))
    assert gemmi.Element("D").weight == pytest.approx(2.014, abs=2e-4)
    # gemmi's element weights and positions (its own centre of mass weights by occupancy as well,
    # and this MODELLER file gives occupancy 0 to some atoms).
    atoms = [a for res in st[0][0] for a in res]
    assert len(atoms) == system.n_atoms()
    weights = np.array([a.element.weight for a in atoms])
    want = (weights[:, None] * np.array([a.pos.tolist() for a in atoms])).sum(0) / weights.sum()
    xyz = system.positions0()
    masses = np.asarray(table["mass"], dtype=float)
    # Deuterium weighing nothing, or weighing as hydrogen, moves the centre by more than the
    # tolerance; the row holds both faults.
    for wrong in (0.0, 1.008):
        m = np.where(d, wrong, masses)
        assert np.linalg.norm((m[:, None] * xyz).sum(0) / m.sum() - want) > 5e-3
    np.testing.assert_allclose(com, want, atol=5e-4)
