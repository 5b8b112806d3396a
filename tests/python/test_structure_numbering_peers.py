"""Residue numbers, chains, conformers and bonds as other programs write them, read here and by
gemmi, MDTraj and MDAnalysis: mmCIF files whose author numbering differs from the label one (as
gemmi writes deposited entries) and ParmEd's mmCIF, alternate locations as gemmi writes them to PDB
and mmCIF, MDTraj's CONECT records past 99,999 atoms, this system's own hexadecimal PDB, GRO residue
numbers past 99,999, NAMD's and CHARMM-GUI's five-digit residue numbers, and Martini ions."""

import re

import numpy as np
import pytest

import quor_py
from structtool import mda_file, run, universe

gemmi = pytest.importorskip("gemmi")


def gemmi_atom(name, pos, altloc="\0", occ=1.0):
    a = gemmi.Atom()
    a.name, a.element, a.pos, a.altloc, a.occ = name, gemmi.Element(name[0]), gemmi.Position(*pos), altloc, occ
    return a


def gemmi_residue(name, num, icode=" ", label=None, atoms=(), het=False):
    r = gemmi.Residue()
    r.name, r.seqid, r.het_flag = name, gemmi.SeqId(num, icode), "H" if het else "A"
    if label is not None:
        r.label_seq = label
    for a in atoms:
        r.add_atom(a)
    return r


def gemmi_structure(chains):
    st = gemmi.Structure()
    st.cell = gemmi.UnitCell(40, 40, 40, 90, 90, 90)
    model = gemmi.Model("1")
    for name, residues in chains:
        chain = gemmi.Chain(name)
        for r in residues:
            chain.add_residue(r)
        model.add_chain(chain)
    st.add_model(model)
    st.setup_entities()
    return st


def numbered_entry():
    """4ZHL's insertion codes 37A-37D on label numbers 23-26, 1A8O's author numbers 151... on label
    numbers 1..., a water without a label number: author chains A and B on label chains C, D, E."""
    glycines = []
    for k, (num, code) in enumerate([(36, " "), (37, "A"), (37, "B"), (37, "C"), (37, "D"), (38, " ")]):
        r = gemmi_residue("GLY", num, code, 22 + k, [gemmi_atom(n, (i, 2 * k, 0)) for i, n in enumerate("N CA C O".split())])
        r.subchain = "C"
        glycines.append(r)
    alanines = []
    for k in range(3):
        r = gemmi_residue("ALA", 151 + k, " ", 1 + k,
                          [gemmi_atom(n, (i, 20 + 2 * k, 0)) for i, n in enumerate("N CA C O CB".split())])
        r.subchain = "D"
        alanines.append(r)
    water = gemmi_residue("HOH", 301, atoms=[gemmi_atom("O", (5, 30, 0))], het=True)
    water.subchain = "E"
    return gemmi_structure([("A", glycines), ("B", alanines + [water])])


def residues_of(atoms):
    return [(a["chain"], a["resid"], ((a["details"] or {}).get("insertion_code") or " ").strip()) for a in atoms]


def gemmi_residues(path):
    """The residue of every atom of the first conformer, as gemmi reads them."""
    st = gemmi.read_structure(str(path))
    st.remove_alternative_conformations()
    return [(ch.name, r.seqid.num, r.seqid.icode.strip()) for ch in st[0] for r in ch for _ in r]


def test_mmcif_is_read_by_its_author_numbering(tmp_path):
    cif = tmp_path / "entry.cif"
    numbered_entry().make_mmcif_document().write_file(str(cif))
    ours = run("read", cif)["atoms"]
    assert residues_of(ours) == gemmi_residues(cif)
    assert residues_of(ours)[4:8] == [("A", 37, "A")] * 4 and residues_of(ours)[24][:2] == ("B", 151)
    mdtraj = pytest.importorskip("mdtraj")
    top = mdtraj.load(str(cif)).topology
    assert [a["resid"] for a in ours] == [a.residue.resSeq for a in top.atoms]


def test_label_fields_stand_in_for_absent_author_ones(tmp_path):
    """Without author columns the label chain and number are read; a "." label chain falls back to
    the author chain."""
    cif = tmp_path / "entry.cif"
    numbered_entry().make_mmcif_document().write_file(str(cif))
    doc = gemmi.cif.read(str(cif))
    table = doc.sole_block().find_mmcif_category("_atom_site.")
    rows = [list(map(gemmi.cif.as_string, r)) for r in table]
    tags = list(table.tags)
    labels_only = tmp_path / "labels.cif"
    keep = [i for i, t in enumerate(tags) if t not in ("_atom_site.auth_seq_id", "_atom_site.auth_asym_id")]
    labels_only.write_text("data_x\nloop_\n" + "".join(tags[i] + "\n" for i in keep) +
                           "".join(" ".join(r[i] or "." for i in keep) + "\n" for r in rows))
    assert [(c, n) for c, n, _ in residues_of(run("read", labels_only)["atoms"])][:5] == [("C", 22)] * 4 + [("C", 23)]
    dotted = tmp_path / "dotted.cif"
    label_asym = tags.index("_atom_site.label_asym_id")
    dotted.write_text("data_x\nloop_\n" + "".join(t + "\n" for t in tags) +
                      "".join(" ".join("." if i == label_asym else (v or ".") for i, v in enumerate(r)) + "\n"
                              for r in rows))
    assert residues_of(run("read", dotted)["atoms"]) == gemmi_residues(cif)


def test_parmed_mmcif_keeps_its_chains_and_numbers(tmp_path):
    """ParmEd writes 4E43's three chains as label and author chains (its conformers A and B too),
    and "." for a chain it does not know."""
    parmed = pytest.importorskip("parmed")
    structure = parmed.load_file(str(mda_file("4E43.pdb")))
    cif = tmp_path / "pm.cif"
    structure.save(str(cif), overwrite=True)
    ours = run("read", cif)["atoms"]
    # gemmi puts each chain's ligands and waters after its polymer: the same atoms, in its order.
    assert sorted((a["chain"], a["resid"]) for a in ours) == sorted((r[0], r[1]) for r in gemmi_residues(cif))
    assert {a["chain"] for a in ours} == {"A", "B", "C"}
    for r in structure.residues:
        r.chain = ""
    blank = tmp_path / "blank.cif"
    structure.save(str(blank), overwrite=True)
    atoms = run("read", blank)["atoms"]
    assert {a["chain"] for a in atoms} == {"A"} and [a["resid"] for a in atoms] == [a["resid"] for a in ours]


def conformer_structure():
    """Residue 1 PRO in conformer A and SER in B (3JQH's point mutation), ARG 2 with CB in A and B
    and CZ once without a letter and once as B (1AH7's ARG 27), a water only in conformer B."""
    pro = gemmi_residue("PRO", 1, atoms=[gemmi_atom(n, (i, 0, 0), "A", 0.5) for i, n in enumerate("N CA C O CB CG CD".split())])
    ser = gemmi_residue("SER", 1, atoms=[gemmi_atom(n, (i, 1, 0), "B", 0.5) for i, n in enumerate("N CA C O CB OG".split())])
    arg = gemmi_residue("ARG", 2, atoms=[gemmi_atom(n, (i, 2, 0)) for i, n in enumerate("N CA C O".split())] +
                        [gemmi_atom("CB", (0, 3, 0), "A", 0.6), gemmi_atom("CB", (0, 3.5, 0), "B", 0.4),
                         gemmi_atom("CZ", (1, 3, 0)), gemmi_atom("CZ", (1, 3.5, 0), "B", 0.4)])
    water = gemmi_residue("HOH", 3, atoms=[gemmi_atom("O", (5, 5, 5), "B", 0.5)], het=True)
    return gemmi_structure([("A", [pro, ser, arg, water])])


def first_conformer(path):
    st = gemmi.read_structure(str(path))
    st.remove_alternative_conformations()
    return [(r.name, r.seqid.num, a.name, round(a.pos.y, 2)) for r in st[0]["A"] for a in r]


@pytest.mark.parametrize("form", ["pdb", "cif"])
def test_one_conformer_per_residue_as_gemmi_keeps_it(tmp_path, form):
    path = tmp_path / f"alt.{form}"
    st = conformer_structure()
    if form == "pdb":
        st.write_pdb(str(path))
    else:
        st.make_mmcif_document().write_file(str(path))
    ours = run("read", path)["atoms"]
    want = first_conformer(path)
    assert len(want) == 14
    assert [(a["resname"], a["resid"], a["name"], round(a["position"][1], 2)) for a in ours] == want


def test_gemmi_pdb_conformers_against_mdanalysis(tmp_path):
    """MDAnalysis reads every conformer; the atoms kept are those of each residue's first letter and
    those without one, CZ of ARG 2 once."""
    path = tmp_path / "alt.pdb"
    conformer_structure().write_pdb(str(path))
    u = universe(path)
    assert len(u.atoms) == 22
    kept = u.select_atoms("(resid 1 and altloc A) or (resid 2 and not altloc B) or resid 3")
    ours = run("read", path)["atoms"]
    np.testing.assert_allclose([a["position"] for a in ours], kept.positions, atol=1e-3)


@pytest.mark.parametrize("name", ["19hc.pdb.gz", "4E43.pdb"])
def test_deposited_conformers_as_gemmi_keeps_them(tmp_path, name):
    import gzip
    source = mda_file(name)
    pdb = tmp_path / "entry.pdb"
    pdb.write_bytes(gzip.decompress(source.read_bytes()) if name.endswith(".gz") else source.read_bytes())
    st = gemmi.read_structure(str(pdb))
    st.remove_alternative_conformations()
    want = sorted((ch.name, r.seqid.num, a.name) for ch in st[0] for r in ch for a in r)
    ours = run("read", pdb)["atoms"]
    assert sorted((a["chain"], a["resid"], a["name"]) for a in ours) == want


def mdtraj_box(path, resname, names, n_molecules):
    """Molecules as MDTraj writes them past 99,999 atoms: serials wrap to 0, CONECT records run
    six-digit serials together ("CONECT100199100198"); the first atom is bonded to the others."""
    mdtraj = pytest.importorskip("mdtraj")
    top = mdtraj.Topology()
    chain = top.add_chain()
    for _ in range(n_molecules):
        r = top.add_residue(resname, chain)
        atoms = [top.add_atom(n, mdtraj.element.get_by_symbol(n[0]), r) for n in names]
        for other in atoms[1:]:
            top.add_bond(atoms[0], other)
    grid = np.stack(np.meshgrid(np.arange(40), np.arange(40), np.arange(40), indexing="ij"), -1).reshape(-1, 3)
    xyz = np.repeat(grid[:n_molecules] * 0.4, len(names), axis=0).astype(np.float32)
    for k in range(1, len(names)):
        xyz[k::len(names), k % 3] += 0.1
    mdtraj.Trajectory(xyz[None], top).save_pdb(str(path))


@pytest.mark.parametrize("resname, names, n_molecules", [
    ("SOL", ["OW", "HW1", "HW2"], 33400),
    # Five six-digit serials fill exactly six five-column fields ("CONECT123456123457...").
    ("MET1", ["C", "H1", "H2", "H3", "H4"], 25000),
])
def test_mdtraj_conect_past_99999_atoms_names_no_unrelated_atoms(tmp_path, resname, names, n_molecules):
    path = tmp_path / "box.pdb"
    mdtraj_box(path, resname, names, n_molecules)
    size = len(names)
    n = size * n_molecules
    assert re.search(r"^CONECT1\d{5}1\d{5}", path.read_text(), re.M)
    read = run("read", path)
    assert len(read["atoms"]) == n
    bonds = np.array(read["bonds"])
    # The run-together records past 99,999 name no atom: cut into five columns they would bond
    # unrelated molecules. A serial written twice (wrapped) names the later atom, as the format
    # reads a repeated serial: seen through the first atom of each serial, every bond lies within
    # one molecule, and every bond between atoms of serials written once is read.
    first_once = n - 100000  # the atoms from here to 99,998 have serials no later atom writes
    early = np.where(bonds >= 99999, (bonds + 1) % 100000 - 1, bonds)
    assert (early[:, 0] // size == early[:, 1] // size).all()
    once = bonds[((bonds >= first_once) & (bonds < 99999)).all(axis=1)]
    heads = range(-(-first_once // size) * size, 99999, size)
    assert len(once) == sum(min(size - 1, 99998 - h) for h in heads)


def test_hexadecimal_output_past_the_decimal_width_reads_back(tmp_path):
    """pack_write_output(hexadecimal_indices=True) writes decimal up to 99,999 atoms and 9,999
    residues and VMD's hexadecimal after; this reader, MDTraj and MDAnalysis read the numbers back."""
    n = 10200
    grid = np.stack(np.meshgrid(np.arange(30), np.arange(30), np.arange(12), indexing="ij"), -1).reshape(-1, 3)[:n]
    result = {"coords": (3.1 * grid).tolist(), "name": ["OW"] * n, "element": ["O"] * n, "resname": ["SOL"] * n,
              "resid": list(range(1, n + 1)), "chain": ["A"] * n, "box": [100.0, 100.0, 40.0]}
    out = tmp_path / "hex.pdb"
    quor_py.pack_write_output(result, "pdb", str(out), 1.0, False, 0.0, False, True)
    lines = [l for l in out.read_text().splitlines() if l.startswith(("ATOM", "HETATM"))]
    assert lines[15][22:26] == "  16" and lines[9999][22:26] == "2710" and lines[9998][22:26] == "9999"
    system = quor_py.PySystem.from_file(str(out))
    assert list(system.atom_table()["resid"]) == list(range(1, n + 1))
    mdtraj = pytest.importorskip("mdtraj")
    assert [r.resSeq for r in mdtraj.load(str(out)).topology.residues][:20] == list(range(1, 21))


def test_gro_residue_numbers_past_99999_number_on(tmp_path):
    """A GRO of 100,100 waters (residue numbers wrap to 0 after 99,999, as GROMACS writes them):
    `resid 1:1000` selects 3,000 atoms, as MDAnalysis numbers the wrapped residues on."""
    n = 100100
    path = tmp_path / "water.gro"
    lines = ["water box", str(3 * n)]
    for i in range(n):
        r = (i + 1) % 100000
        x, y, z = 0.31 * (i % 50), 0.31 * ((i // 50) % 50), 0.31 * (i // 2500)
        for k, name in enumerate(("OW", "HW1", "HW2")):
            lines.append(f"{r:5d}{'SOL':<5}{name:>5}{(3 * i + k + 1) % 100000:5d}{x + 0.05 * k:8.3f}{y:8.3f}{z:8.3f}")
    lines.append("  15.5  15.5  12.4")
    path.write_text("\n".join(lines) + "\n")
    system = quor_py.PySystem.from_file(str(path))
    assert len(system.select("resid 1:1000").indices) == 3000
    resids = np.asarray(system.atom_table()["resid"])
    u = universe(path)
    np.testing.assert_array_equal(resids, u.atoms.resids)
    assert resids[-1] == 100100


@pytest.mark.parametrize("name, element", [("NA", "NA"), ("CL", "CL"), ("K", "K"), ("CA", "CA"), ("ZN", "ZN")])
def test_martini_ion_beads_take_their_ion(tmp_path, name, element):
    """Martini's ions stand in residue ION under the ion's name: NA is sodium, as MDAnalysis guesses
    it (MDAnalysis guesses CA as carbon from the name alone; in ION it is calcium)."""
    path = tmp_path / "ion.gro"
    path.write_text(f"ions\n    1\n    1ION  {name:>5}    1   1.000   1.000   1.000\n   3.0   3.0   3.0\n")
    table = quor_py.PySystem.from_file(str(path)).atom_table()
    assert list(table["element"]) == [element]


def two_chain_pdb(tmp_path):
    """4E43's protein with chain B renamed a, as MDAnalysis writes it: chains A, a and C."""
    u = universe(mda_file("4E43.pdb"))
    protein = u.select_atoms("protein")
    ids = protein.atoms.chainIDs.copy()
    ids[ids == "B"] = "a"
    protein.atoms.chainIDs = ids
    path = tmp_path / "Aa.pdb"
    protein.write(str(path))
    return path


def test_chains_keep_their_letter_case(tmp_path):
    path = two_chain_pdb(tmp_path)
    st = gemmi.read_structure(str(path))
    st.remove_alternative_conformations()
    want = {c.name: c.count_atom_sites() for c in st[0]}
    assert set(want) == {"A", "a", "C"}
    system = quor_py.PySystem.from_file(str(path))
    chains = np.asarray(system.atom_table()["chain"])
    assert {c: int((chains == c).sum()) for c in set(chains)} == want
    assert len(system.select("chain a").indices) == want["a"]
    assert len(system.select("chain A").indices) == want["A"]
    # A value in a case no chain has names the chains that differ from it in case only.
    assert len(system.select("chain c").indices) == want["C"]
    u = universe(path)
    assert len(system.select("chain a").indices) == len(u.select_atoms("chainID a and not altloc B"))


def test_pdb2gmx_chain_a_beside_chain_A(tmp_path):
    """pdb2gmx names the molecule types of chains A and a Protein_chain_A and Protein_chain_a: the
    topology's chains are those MDAnalysis reads from the run input grompp makes of it."""
    import shutil
    import subprocess
    from structtool import gmx

    if shutil.which("gmx") is None:
        pytest.skip("GROMACS (gmx) not installed")
    lines = [l for l in two_chain_pdb(tmp_path).read_text().splitlines() if l.startswith("ATOM") and l[16] != "B"]
    (tmp_path / "in.pdb").write_text("".join(l[:16] + " " + l[17:] + "\n" for l in lines) + "END\n")
    gmx(tmp_path, "pdb2gmx", "-f", "in.pdb", "-o", "conf.gro", "-p", "topol.top", "-ff", "amber99sb-ildn",
        "-water", "none", "-ignh", "-chainsep", "id")
    assert "Protein_chain_a" in (tmp_path / "topol.top").read_text()
    gmx(tmp_path, "editconf", "-f", "conf.gro", "-o", "box.gro", "-d", "1.0")
    (tmp_path / "m.mdp").write_text("integrator=md\nnsteps=0\ncutoff-scheme=Verlet\n")
    gmx(tmp_path, "grompp", "-f", "m.mdp", "-c", "box.gro", "-p", "topol.top", "-o", "t.tpr", "-maxwarn", "5")
    u = universe(tmp_path / "t.tpr")
    system = quor_py.PySystem.from_file(str(tmp_path / "topol.top"))
    np.testing.assert_array_equal(np.asarray(system.atom_table()["chain"]), u.atoms.chainIDs)
    assert len(system.select("chain a").indices) == len(u.select_atoms("chainID a")) > 0


def test_hexadecimal_output_past_residue_ffff_falls_back_to_mmcif(tmp_path):
    """Residue 65,536 takes five hexadecimal digits, one more than its columns: the record is
    written as mmCIF, as any PDB too large for its columns is, not as a PDB with shifted columns."""
    n = 65540
    result = {"coords": [[0.01 * (i % 1000), 0.01 * (i // 1000), 0.0] for i in range(n)], "name": ["NA"] * n,
              "element": ["Na"] * n, "resname": ["NA"] * n, "resid": list(range(1, n + 1)), "chain": ["A"] * n,
              "box": [50.0, 50.0, 50.0]}
    written = quor_py.pack_write_output(result, "pdb", str(tmp_path / "big.pdb"), 1.0, False, 0.0, False, True)
    assert written["fallback_applied"] and written["format"] == "mmcif"
    assert run("read", written["path"])["atoms"][-1]["resid"] == n


def charmm_gui_water(first, last, serial=0):
    """TIP3 waters numbered as NAMD and CHARMM-GUI write them: past 9,999 the number takes five
    columns, through the insertion code's column 27 ("TIP3 10000"), the rest in their columns."""
    lines = []
    for resid in range(first, last + 1):
        for name, element in (("OH2", "O"), ("H1", "H"), ("H2", "H")):
            serial += 1
            number = f"{resid:4d} " if resid < 10000 else f"{resid:5d}"
            lines.append(f"ATOM  {serial:5d}  {name:<3} TIP3 {number}   {serial * 0.3:8.3f}{1.0:8.3f}{2.0:8.3f}"
                         f"  1.00  0.00      WT1  {element}\n")
    return lines


def test_five_digit_residue_numbers_read_as_parmed_reads_them(tmp_path):
    parmed = pytest.importorskip("parmed")
    path = tmp_path / "step5_input.pdb"
    protein = "ATOM      1  N   ALA P1000       0.000   0.000   0.000  1.00  0.00      PROA N\n"
    path.write_text(protein + "".join(charmm_gui_water(9998, 10003, 1)) + "END\n")
    ours = residues_of(run("read", path)["atoms"])
    ours = [(chain.strip(), number, code) for chain, number, code in ours]
    theirs = [(a.residue.chain, a.residue.number, a.residue.insertion_code.strip())
              for a in parmed.load_file(str(path)).atoms]
    assert ours == theirs
    assert ours[0] == ("P", 1000, "") and ours[-1] == ("", 10003, "")
    system = quor_py.PySystem.from_file(str(path))
    assert list(system.atom_table()["resid"]) == [r for _, r, _ in theirs]
    assert len(system.select("resid 10000").indices) == 3
    assert len(system.select("resid 1000:1001").indices) == 1
    # A letter in column 27 stays an insertion code, as gemmi and MDAnalysis read it (ParmEd takes
    # no insertion code from a file that numbers past 9,999 in five columns).
    coded = tmp_path / "coded.pdb"
    coded.write_text(protein + protein.replace("ALA P1000 ", "GLY P1000A").replace("    1  N", "    2  N")
                     + "".join(charmm_gui_water(9999, 10000, 2)) + "END\n")
    assert residues_of(run("read", coded)["atoms"])[:2] == [("P", 1000, ""), ("P", 1000, "A")]
    assert residues_of(run("read", coded)["atoms"])[:2] == gemmi_residues(coded)[:2]


def test_the_largest_hybrid36_residue_numbers_are_numbers(tmp_path):
    """ZZZZ as gemmi reads it; zzzz, the last of the lower-case ones, after every upper-case one."""
    path = tmp_path / "h36.pdb"
    path.write_text("".join(f"ATOM  {k + 1:5d}  CA  ALA A{field}    {k:8.3f}   0.000   0.000  1.00  0.00           C\n"
                            for k, field in enumerate(["9999", "ZZZZ", "9999", "zzzz"])))
    ours = list(quor_py.PySystem.from_file(str(path)).atom_table()["resid"])
    assert ours[:2] == [r.seqid.num for r in gemmi.read_structure(str(path))[0]["A"]][:2] == [9999, 1223055]
    assert ours[3] == 10000 + 2 * 26 * 36**3 - 1


def test_a_residue_keeps_the_atoms_of_the_first_letter_it_shows(tmp_path):
    """The guide's rule, beside gemmi's first_conformer(), which takes each atom's own first letter."""
    def atom(serial, name, alt, resname, resid):
        return (f"ATOM  {serial:5d}  {name:<3}{alt}{resname} A{resid:4d}    {serial:8.3f}   1.000   2.000"
                "  0.50  0.00           {name[0]}\n".replace("{name[0]}", name[0]))
    path = tmp_path / "alt.pdb"
    path.write_text(atom(1, "N", " ", "ALA", 1) + atom(2, "CA", "A", "ALA", 1) + atom(3, "CA", "B", "ALA", 1)
                    + atom(4, "CB", "B", "ALA", 1) + atom(5, "C", " ", "ALA", 1) + "END\n")
    table = quor_py.PySystem.from_file(str(path)).atom_table()
    assert list(table["name"]) == ["N", "CA", "C"]
    np.testing.assert_allclose(quor_py.PySystem.from_file(str(path)).positions0()[1], [2.0, 1.0, 2.0])
    st = gemmi.read_structure(str(path))
    assert [a.name for a in st[0]["A"][0].first_conformer()] == ["N", "CA", "CB", "C"]
