"""The peptide builder's outputs as the next program reads them: disulfide bridges through tleap,
gmx pdb2gmx, OpenMM and gemmi; mmCIF without a cell through OpenMM; MOL2 through RDKit and Open
Babel."""

import os
import shutil
import subprocess
import warnings
from pathlib import Path

import numpy as np
import pytest

import quor_py as q
from structtool import mda_file, universe

VENV_BIN = Path(os.sys.executable).parent
TLEAP = shutil.which("tleap") or (str(VENV_BIN / "tleap") if (VENV_BIN / "tleap").exists() else None)
GMX = shutil.which("gmx")
OBABEL = shutil.which("obabel")


def quiet(fn, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fn(**kwargs)


@pytest.fixture(scope="module")
def cobrotoxin(tmp_path_factory):
    """Cobrotoxin's protein without hydrogens, as OpenMM writes it: its four bridges as CONECT
    records between CYS residues (OpenMM's own names); and a copy naming them CYX, as AMBER does."""
    app = pytest.importorskip("openmm.app")
    folder = tmp_path_factory.mktemp("cobrotoxin")
    heavy = folder / "heavy.pdb"
    universe(mda_file("cobrotoxin.pdb")).select_atoms("protein and not name H* [1-9]H*").write(str(heavy))
    pdb = app.PDBFile(str(heavy))
    cys = folder / "cys.pdb"
    with open(cys, "w") as f:
        app.PDBFile.writeFile(pdb.topology, pdb.positions, f)
    assert cys.read_text().count("CONECT") == 8
    cyx = folder / "cyx.pdb"
    cyx.write_text(cys.read_text().replace("CYS A", "CYX A"))
    return {"plain": heavy, "cys": cys, "cyx": cyx}


def conect_pairs(path):
    pairs = set()
    for line in Path(path).read_text().splitlines():
        if line.startswith("CONECT"):
            fields = [int(v) for v in line[6:].split()]
            pairs |= {tuple(sorted((fields[0], b))) for b in fields[1:]}
    return pairs


def sulfur_bonds(bonds):
    return sum(1 for a, b in bonds if a.name == "SG" and b.name == "SG")


def tleap_bridges(tmp_path, pdb):
    """The S-S bonds of the topology tleap (ff14SB) builds from a PDB file."""
    parmed = pytest.importorskip("parmed")
    script = tmp_path / "leap.in"
    script.write_text(f"source leaprc.protein.ff14SB\nm = loadpdb {pdb}\nsaveamberparm m {tmp_path}/t.prmtop "
                      f"{tmp_path}/t.inpcrd\nquit\n")
    env = dict(os.environ, AMBERHOME=str(Path(TLEAP).resolve().parent.parent))
    proc = subprocess.run([TLEAP, "-f", str(script)], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert (tmp_path / "t.prmtop").stat().st_size > 0, proc.stdout
    top = parmed.load_file(str(tmp_path / "t.prmtop"))
    return sum(1 for b in top.bonds if b.atom1.name == "SG" and b.atom2.name == "SG")


@pytest.mark.parametrize("detect_ss", [False, True])
def test_bridges_read_or_detected_reach_every_bond_format(cobrotoxin, tmp_path, detect_ss):
    """A mutated cobrotoxin keeps its four bridges as bond records in every format that has them:
    read from the CONECT records (detect_ss off) or found by distance (on, from a file without
    CONECT): PDB CONECT, mmCIF `_struct_conn` disulf rows (gemmi, OpenMM) and MOL2 bonds (RDKit)."""
    app = pytest.importorskip("openmm.app")
    gemmi = pytest.importorskip("gemmi")
    source = cobrotoxin["plain"] if detect_ss else cobrotoxin["cyx"]
    for ext in ("pdb", "cif", "mol2"):
        quiet(q.pep_mutate, input_path=str(source), mutations=["E2A"], output=str(tmp_path / f"m.{ext}"),
              detect_ss=detect_ss)
    u = universe(tmp_path / "m.pdb")
    serial = {a.id: a for a in u.atoms}
    pairs = conect_pairs(tmp_path / "m.pdb")
    assert len(pairs) == 4 and all(serial[i].name == serial[j].name == "SG" for i, j in pairs)
    assert set(u.select_atoms("name SG").resnames) == {"CYX"}

    st = gemmi.read_structure(str(tmp_path / "m.cif"))
    assert [c.type for c in st.connections] == [gemmi.ConnectionType.Disulf] * 4
    assert sorted(c.partner1.res_id.seqid.num for c in st.connections) == [3, 17, 43, 55]
    assert sulfur_bonds(app.PDBxFile(str(tmp_path / "m.cif")).topology.bonds()) == 4

    Chem = pytest.importorskip("rdkit.Chem")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mol = Chem.MolFromMol2File(str(tmp_path / "m.mol2"), sanitize=False)
    assert len(Chem.GetMolFrags(mol)) == 1
    assert sum(1 for b in mol.GetBonds() if b.GetBeginAtom().GetSymbol() == b.GetEndAtom().GetSymbol() == "S") == 4


def test_bridges_stated_only_in_ssbond_records_are_kept(tmp_path):
    """A deposited entry whose bridges are SSBOND records alone (MDAnalysisTests' neopetrosiamide,
    three bridges; its CONECT records, which list them too, taken out; its methionine sulfoxide SME
    read as MET, the LINK records around it left out): pep_mutate with detect_ss=False keeps the
    three as its bridges, written as CONECT records and as the mmCIF disulf rows gemmi reads."""
    gemmi = pytest.importorskip("gemmi")
    lines = [line.replace("SME", "MET") for line in mda_file("nmr_neopetrosiamide.pdb").read_text().splitlines(True)
             if not line.startswith(("LINK", "CONECT"))]
    source = tmp_path / "neopetrosiamide.pdb"
    source.write_text("".join(lines))
    stated = gemmi.read_structure(str(source))
    assert [c.type for c in stated.connections] == [gemmi.ConnectionType.Disulf] * 3
    for ext in ("pdb", "cif"):
        quiet(q.pep_mutate, input_path=str(source), mutations=["F5A"], output=str(tmp_path / f"m.{ext}"),
              detect_ss=False)
    u = universe(tmp_path / "m.pdb")
    serial = {a.id: a for a in u.atoms}
    pairs = sorted(sorted((serial[i].resid, serial[j].resid)) for i, j in conect_pairs(tmp_path / "m.pdb"))
    assert pairs == [[3, 26], [7, 12], [18, 28]]
    assert all(serial[i].name == "SG" for pair in conect_pairs(tmp_path / "m.pdb") for i in pair)
    st = gemmi.read_structure(str(tmp_path / "m.cif"))
    assert sorted(sorted((c.partner1.res_id.seqid.num, c.partner2.res_id.seqid.num)) for c in st.connections
                  if c.type == gemmi.ConnectionType.Disulf) == [[3, 26], [7, 12], [18, 28]]


LYSOZYME_BRIDGES = [[6, 127], [30, 115], [64, 80], [76, 94]]


def lysozyme_entry(tmp_path, name, keep=lambda line: True):
    """4LZT as the wwPDB serves it (ParmEd's copy): SSBOND records, waters, CONECT records; written
    here without its CONECT records (so only SSBOND states the four bridges) and its nitrate ions
    (no amino acid), compressed as the name says."""
    import bz2
    import gzip

    text = gzip.open(Path(__file__).parents[1] / "data/parmed/4lzt.pdb.gz", "rt").read()
    body = "".join(line for line in text.splitlines(True)
                   if not line.startswith("CONECT") and line[17:20] != "NO3" and keep(line))
    path = tmp_path / name
    opener = gzip.open if name.endswith(".gz") else bz2.open if name.endswith(".bz2") else open
    with opener(path, "wt") as f:
        f.write(body)
    return path


def bridge_pairs(pdb):
    u = universe(pdb)
    serial = {a.id: a for a in u.atoms}
    pairs = conect_pairs(pdb)
    assert all(serial[i].name == serial[j].name == "SG" for i, j in pairs)
    return sorted(sorted((int(serial[i].resid), int(serial[j].resid))) for i, j in pairs)


def mutate_noting(**kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        q.pep_mutate(**kwargs)
    return [str(w.message) for w in caught if w.category is UserWarning]


@pytest.mark.parametrize("name", ["4lzt.pdb", "4lzt.pdb.gz", "4lzt.pdb.bz2", "pdb4lzt.ent.gz"])
def test_compressed_entries_keep_their_ssbond_bridges_and_leave_waters_out(tmp_path, name):
    """The entry plain and compressed (gemmi reads its four SSBOND bridges): the mutated file keeps
    the four as CONECT records and as mmCIF disulf rows (gemmi), its waters left out with a word;
    without the SSBOND records it has none, so the bridges come from them."""
    gemmi = pytest.importorskip("gemmi")
    source = lysozyme_entry(tmp_path, name)
    if not name.endswith(".bz2"):
        assert len([c for c in gemmi.read_structure(str(source)).connections
                    if c.type == gemmi.ConnectionType.Disulf]) == 4
    notes = mutate_noting(input_path=str(source), mutations=["K1A"], output=str(tmp_path / "m.pdb"))
    assert bridge_pairs(tmp_path / "m.pdb") == LYSOZYME_BRIDGES
    held = universe(lysozyme_entry(tmp_path, "plain.pdb")).select_atoms("resname HOH").n_residues
    assert [n for n in notes if "of the input left out" in n] == [
        f"{held} water molecules (HOH) of the input left out: a peptide structure holds no solvent"]
    assert "HOH" not in (tmp_path / "m.pdb").read_text()
    quiet(q.pep_mutate, input_path=str(source), mutations=["K1A"], output=str(tmp_path / "m.cif"))
    st = gemmi.read_structure(str(tmp_path / "m.cif"))
    assert sorted(sorted((c.partner1.res_id.seqid.num, c.partner2.res_id.seqid.num)) for c in st.connections
                  if c.type == gemmi.ConnectionType.Disulf) == LYSOZYME_BRIDGES
    bare = lysozyme_entry(tmp_path, "bare_" + name, keep=lambda line: not line.startswith("SSBOND"))
    quiet(q.pep_mutate, input_path=str(bare), mutations=["K1A"], output=str(tmp_path / "bare.pdb"))
    assert bridge_pairs(tmp_path / "bare.pdb") == []


@pytest.mark.parametrize("record", ["SSBOND   5 CYS A   30    CYS A   30", "SSBOND   5 CYS A   30    CYS A   6"],
                         ids=["one cysteine twice", "cut in its second number"])
def test_an_ssbond_record_naming_no_second_cysteine_is_passed_over(tmp_path, record):
    """A record whose two halves name one cysteine, or that ends within the second residue number
    (columns 32-35; "   6" of "  64" there), states no bridge: the four of the entry stand alone."""
    pdb = lysozyme_entry(tmp_path, "extra.pdb")
    lines = pdb.read_text().splitlines(True)
    last = max(k for k, line in enumerate(lines) if line.startswith("SSBOND"))
    lines.insert(last + 1, record + "\n")
    pdb.write_text("".join(lines))
    quiet(q.pep_mutate, input_path=str(pdb), mutations=["K1A"], output=str(tmp_path / "m.pdb"))
    assert bridge_pairs(tmp_path / "m.pdb") == LYSOZYME_BRIDGES


@pytest.mark.parametrize("name", ["WAT", "SOL", "hoh", "SPCE"])
def test_waters_under_each_programs_name_are_left_out(tmp_path, name):
    """4LZT's waters renamed as AMBER (WAT), GROMACS (SOL, SPCE) or a lower-case writer names them
    are left out as HOH is, and named so in the note."""
    pdb = lysozyme_entry(tmp_path, "named.pdb")
    pdb.write_text("".join(line[:17] + name.ljust(4) + line[21:] if line[17:20] == "HOH" else line
                           for line in pdb.read_text().splitlines(True)))
    held = universe(lysozyme_entry(tmp_path, "plain.pdb")).select_atoms("resname HOH").n_residues
    notes = mutate_noting(input_path=str(pdb), mutations=["K1A"], output=str(tmp_path / "m.pdb"))
    assert [n for n in notes if "of the input left out" in n] == [
        f"{held} water molecules ({name}) of the input left out: a peptide structure holds no solvent"]
    assert name not in (tmp_path / "m.pdb").read_text()


def test_ssbond_records_of_a_file_with_crlf_line_ends_keep_their_bridges(tmp_path):
    """4LZT with Windows line ends and its SSBOND records ending after the second residue number
    (column 35, as short writers leave them): the line end is no insertion code, and the four
    bridges stand."""
    pdb = lysozyme_entry(tmp_path, "crlf.pdb")
    lines = [line[:35] if line.startswith("SSBOND") else line for line in pdb.read_text().splitlines()]
    pdb.write_bytes("".join(line + "\r\n" for line in lines).encode())
    quiet(q.pep_mutate, input_path=str(pdb), mutations=["K1A"], output=str(tmp_path / "m.pdb"))
    assert bridge_pairs(tmp_path / "m.pdb") == LYSOZYME_BRIDGES


def test_waters_of_two_chains_and_a_bond_to_a_water_are_left_out_whole(tmp_path):
    """4LZT's second water moved to chain B under the first one's number is a water of its own in
    the count; a CONECT record joining a cysteine's sulfur to a water goes with the water, and the
    four bridges stand."""
    pdb = lysozyme_entry(tmp_path, "two_chains.pdb")
    lines = pdb.read_text().splitlines(True)
    waters = [line[22:27] for line in lines if line[17:20] == "HOH"]
    first, second = waters[0], next(w for w in waters if w != waters[0])
    lines = [line[:21] + "B" + first + line[27:] if line[17:20] == "HOH" and line[22:27] == second else line
             for line in lines]
    sulfur = next(int(line[6:11]) for line in lines if line.startswith("ATOM") and line[12:16].strip() == "SG")
    water = next(int(line[6:11]) for line in lines if line[17:20] == "HOH")
    end = max(k for k, line in enumerate(lines) if line.startswith(("ATOM", "HETATM", "TER")))
    lines.insert(end + 1, f"CONECT{sulfur:5d}{water:5d}\n")
    pdb.write_text("".join(lines))
    held = universe(lysozyme_entry(tmp_path, "plain.pdb")).select_atoms("resname HOH").n_residues
    notes = mutate_noting(input_path=str(pdb), mutations=["K1A"], output=str(tmp_path / "m.pdb"))
    assert f"{held} water molecules (HOH) of the input left out: a peptide structure holds no solvent" in notes, notes
    assert bridge_pairs(tmp_path / "m.pdb") == LYSOZYME_BRIDGES


def test_a_chain_end_after_its_waters_stays_a_chain_end(tmp_path):
    """Two copies of 4LZT's protein with blank chain letters, as MD programs write them, the first
    followed by three of its waters and then TER: the chain end moves to the protein's last atom,
    and the file is written as two chains."""
    text = lysozyme_entry(tmp_path, "entry.pdb").read_text().splitlines(True)
    protein = [line[:21] + " " + line[22:] for line in text if line.startswith("ATOM")]
    waters = [line[:21] + " " + line[22:] for line in text if line[17:20] == "HOH" and line.startswith("HETATM")][:3]
    moved = [line[:30] + f"{float(line[30:38]) + 60.0:8.3f}" + line[38:] for line in protein]
    pdb = tmp_path / "two_copies.pdb"
    pdb.write_text("".join(protein + waters + ["TER\n"] + moved + ["TER\n", "END\n"]))
    quiet(q.pep_mutate, input_path=str(pdb), mutations=["K1A"], output=str(tmp_path / "m.pdb"))
    written = (tmp_path / "m.pdb").read_text().splitlines()
    assert sum(line.startswith("TER") for line in written) == 2
    assert "HOH" not in "".join(written)


def test_a_bridge_with_one_symmetry_operation_is_a_bridge_in_the_file(tmp_path):
    """Only two operations that differ name a symmetry mate: SSBOND 2 with its sym2 field blank
    (columns 67-72), or the mmCIF gemmi writes with "." or "?" for one of that row's partners, is still the
    bridge 30-115, and no note names it."""
    gemmi = pytest.importorskip("gemmi")
    pdb = lysozyme_entry(tmp_path, "one_sym.pdb")
    pdb.write_text("".join(line[:66].rstrip() + "\n" if line.startswith("SSBOND   2") else line
                           for line in pdb.read_text().splitlines(True)))
    st = gemmi.read_structure(str(lysozyme_entry(tmp_path, "plain.pdb")))
    st.setup_entities()
    st.remove_waters()
    st.make_mmcif_document().write_file(str(tmp_path / "plain.cif"))
    rows = (tmp_path / "plain.cif").read_text().splitlines(True)
    # "." for the first partner's operation, "?" for the second's.
    (tmp_path / "first.cif").write_text("".join(row.replace("1_555", ".", 1) if row.startswith("disulf2 ") else row
                                                for row in rows))
    (tmp_path / "second.cif").write_text("".join("?".join(row.rsplit("1_555", 1)) if row.startswith("disulf2 ") else row
                                                 for row in rows))
    for source in (pdb, tmp_path / "first.cif", tmp_path / "second.cif"):
        notes = mutate_noting(input_path=str(source), mutations=["K1A"], output=str(tmp_path / "m.pdb"))
        assert not [n for n in notes if "symmetry mate" in n], notes
        # gemmi's copy holds no water: nothing is said of waters then.
        assert (source == pdb) == any("water" in n for n in notes), notes
        assert bridge_pairs(tmp_path / "m.pdb") == LYSOZYME_BRIDGES, source


def test_bridges_to_a_symmetry_mate_are_not_written_as_bonds(tmp_path):
    """4LZT's bridge 30-115 stated as one to a symmetry mate (its SSBOND sym2 field 3655; in the
    mmCIF gemmi writes of the entry, ptnr2_symmetry 3_655): the other three are kept, that one is
    named in a warning and written as no bond, so no written S-S bond is longer than 2.5 A
    (MDAnalysis), and gemmi reads three disulf rows."""
    gemmi = pytest.importorskip("gemmi")
    mate = lambda line: line[:68] + "3655" + line[72:] if line.startswith("SSBOND   2") else line
    pdb = lysozyme_entry(tmp_path, "mate.pdb")
    pdb.write_text("".join(mate(line) for line in pdb.read_text().splitlines(True)))
    st = gemmi.read_structure(str(lysozyme_entry(tmp_path, "plain.pdb")))
    st.setup_entities()
    st.remove_waters()
    st.make_mmcif_document().write_file(str(tmp_path / "plain.cif"))
    rows = (tmp_path / "plain.cif").read_text().splitlines(True)
    rows = ["3_655".join(row.rsplit("1_555", 1)) if row.startswith("disulf2 ") else row for row in rows]
    (tmp_path / "mate.cif").write_text("".join(rows))
    kept = [pair for pair in LYSOZYME_BRIDGES if pair != [30, 115]]
    for source, named in ((pdb, "CYS A 30 - CYS A 115 (SSBOND, 1555, 3655)"),
                          (tmp_path / "mate.cif", "CYS A 30 SG (1_555) - CYS A 115 SG (3_655)")):
        for ext in ("pdb", "cif"):
            notes = mutate_noting(input_path=str(source), mutations=["K1A"], output=str(tmp_path / f"m.{ext}"))
            found = [n for n in notes if "symmetry mate" in n]
            assert len(found) == 1 and found[0].endswith(named), notes
            assert found[0].startswith("1 disulfide record of the input joins a cysteine"), found
        assert bridge_pairs(tmp_path / "m.pdb") == kept
        serial = {a.id: a for a in universe(tmp_path / "m.pdb").atoms}
        assert max(np.linalg.norm(serial[i].position - serial[j].position)
                   for i, j in conect_pairs(tmp_path / "m.pdb")) < 2.5
        out = gemmi.read_structure(str(tmp_path / "m.cif"))
        assert sorted(sorted((c.partner1.res_id.seqid.num, c.partner2.res_id.seqid.num)) for c in out.connections
                      if c.type == gemmi.ConnectionType.Disulf) == kept
    # The links named are those of the file read: the plain entry read after them has none.
    notes = mutate_noting(input_path=str(lysozyme_entry(tmp_path, "after.pdb")), mutations=["K1A"], output=str(tmp_path / "a.pdb"))
    assert not [n for n in notes if "symmetry mate" in n], notes


def test_a_c_terminus_named_o1_o2_takes_o_and_oxt_with_oxt(tmp_path):
    """MDAnalysis's cobrotoxin ends in O1/O2: mutated at residue 2 with oxt=True, its last residue
    is written with O and OXT, and OpenMM (amber14, hydrogens added) and tleap (ff14SB) build its
    system. (Its isoleucines' CHARMM name CD is given ff14SB's CD1 first, which tleap needs.)"""
    app = pytest.importorskip("openmm.app")
    heavy = tmp_path / "heavy.pdb"
    universe(mda_file("cobrotoxin.pdb")).select_atoms("protein and not name H* [1-9]H*").write(str(heavy))
    heavy.write_text(heavy.read_text().replace(" CD  ILE", " CD1 ILE"))
    assert {"O1", "O2"} <= {line[12:16].strip() for line in heavy.read_text().splitlines() if line[22:26].strip() == "62"}
    quiet(q.pep_mutate, input_path=str(heavy), mutations=["E2A"], output=str(tmp_path / "m.pdb"), oxt=True)
    last = [line[12:16].strip() for line in (tmp_path / "m.pdb").read_text().splitlines()
            if line.startswith("ATOM") and line[22:26].strip() == "62"]
    assert {"O", "OXT"} <= set(last) and not {"O1", "O2"} & set(last)
    pdb = app.PDBFile(str(tmp_path / "m.pdb"))
    ff = app.ForceField("amber14-all.xml")
    model = app.Modeller(pdb.topology, pdb.positions)
    model.addHydrogens(ff)
    assert ff.createSystem(model.topology).getNumParticles() == model.topology.getNumAtoms()
    if TLEAP is not None:
        assert tleap_bridges(tmp_path, tmp_path / "m.pdb") == 0


def test_a_mutation_number_past_the_positions_names_the_residue_number(tmp_path):
    protein = universe(mda_file("cobrotoxin.pdb")).select_atoms("protein and not name H* [1-9]H*")
    protein.residues.resids = protein.residues.resids + 150
    protein.atoms.chainIDs = ["A"] * protein.n_atoms
    protein.write(str(tmp_path / "shifted.pdb"))
    with pytest.raises(RuntimeError) as err:
        quiet(q.pep_mutate, input_path=str(tmp_path / "shifted.pdb"), mutations=["Q156A"], output=str(tmp_path / "x.pdb"))
    assert str(err.value) == ("position 156 out of range (1..=62): a mutation's number counts the residues from 1 in file "
                              "order (caps left out), not residue numbers; residue number 156 (GLN, chain A) is position 6")
    quiet(q.pep_mutate, input_path=str(tmp_path / "shifted.pdb"), mutations=["Q6A"], output=str(tmp_path / "x.pdb"))
    assert universe(tmp_path / "x.pdb").residues[5].resname == "ALA"


@pytest.mark.skipif(TLEAP is None, reason="tleap not installed")
def test_tleap_builds_the_bridges_of_a_mutated_file(cobrotoxin, tmp_path):
    """tleap bonds CYX pairs listed by CONECT: as many from the mutated file as from its input."""
    out = tmp_path / "mutated.pdb"
    quiet(q.pep_mutate, input_path=str(cobrotoxin["cyx"]), mutations=["E2A"], output=str(out))
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    assert tleap_bridges(tmp_path / "in", cobrotoxin["cyx"]) == 4
    assert tleap_bridges(tmp_path / "out", out) == 4


@pytest.mark.skipif(GMX is None, reason="gmx not installed")
@pytest.mark.parametrize("ff", ["amber99sb-ildn", "charmm27", "oplsaa"])
def test_pdb2gmx_links_bridges_written_as_cys(cobrotoxin, tmp_path, ff):
    """pdb2gmx links a cysteine pair by its SG distance when both are named CYS (its specbond.dat),
    renaming them for its force field; residues already named CYX it links under no force field
    (amber99sb-ildn takes them unbridged and exits 0, charmm27 and oplsaa refuse them). So the way
    to GROMACS is a file written with detect_ss=False, which keeps the input's CYS names."""
    for name, detect in (("cys.pdb", False), ("cyx.pdb", True)):
        quiet(q.pep_mutate, input_path=str(cobrotoxin["plain"]), mutations=["E2A"], output=str(tmp_path / name),
              detect_ss=detect)
    run = lambda name: subprocess.run(  # noqa: E731
        [GMX, "-quiet", "pdb2gmx", "-f", name, "-o", name + ".gro", "-p", name + ".top", "-ff", ff, "-water", "none",
         "-ignh"], cwd=tmp_path, capture_output=True, text=True)
    linked = run("cys.pdb")
    assert linked.returncode == 0, linked.stderr
    assert (linked.stdout + linked.stderr).count("Linking CYS-") == 4
    unlinked = run("cyx.pdb")
    assert (unlinked.stdout + unlinked.stderr).count("Linking CYS-") == 0
    assert unlinked.returncode == (0 if ff.startswith("amber") else 1)


def test_a_cyx_without_partner_is_warned_about(tmp_path, cobrotoxin):
    with pytest.warns(UserWarning, match=r"CYX 1 \(chain A\), CYX 3 \(chain A\) are named CYX but in no disulfide"):
        q.pep_build(three_letter="CYX-ALA-CYX", output=str(tmp_path / "a.pdb"))
    # Mutating one cysteine of a bridge leaves its partner alone: named, and three bridges written.
    with pytest.warns(UserWarning, match=r"^CYX 24 \(chain A\) is named CYX but in no disulfide"):
        q.pep_mutate(input_path=str(cobrotoxin["cyx"]), mutations=["C3A"], output=str(tmp_path / "m.pdb"))
    assert len(conect_pairs(tmp_path / "m.pdb")) == 3
    # Detection names only bridged pairs CYX: the two are written CYS, and nothing is said.
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        q.pep_build(three_letter="CYX-ALA-CYX", output=str(tmp_path / "b.pdb"), detect_ss=True)
    assert "CYX" not in (tmp_path / "b.pdb").read_text()


def test_mmcif_without_a_cell_reads_in_openmm(tmp_path):
    """A built peptide has no cell: its mmCIF carries none, and OpenMM's PDBxFile reads it."""
    app = pytest.importorskip("openmm.app")
    gemmi = pytest.importorskip("gemmi")
    path = tmp_path / "p.cif"
    quiet(q.pep_build, sequence="ACDEFGHIKLMNPQRSTVWY", output=str(path), oxt=True)
    assert "_cell" not in path.read_text()
    cif = app.PDBxFile(str(path))
    assert cif.topology.getNumAtoms() == 168 and cif.topology.getUnitCellDimensions() is None
    assert gemmi.read_structure(str(path)).cell.a in (0.0, 1.0)


def test_mol2_is_one_molecule_for_rdkit_and_open_babel(tmp_path):
    """Every bond with its order and SYBYL types: RDKit reads one sanitised molecule of every atom
    with the peptide's rings, and Open Babel converts one molecule."""
    Chem = pytest.importorskip("rdkit.Chem")
    path = tmp_path / "p.mol2"
    quiet(q.pep_build, sequence="ACDEFGHIKLMNPQRSTVWY", output=str(path), oxt=True)
    text = path.read_text()
    assert "@<TRIPOS>BOND" in text
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mol = Chem.MolFromMol2File(str(path))
    assert mol is not None and mol.GetNumAtoms() == 168 and len(Chem.GetMolFrags(mol)) == 1
    # The rings of F, H, P, W, Y: six of six atoms and five of five (W has both).
    rings = sorted(len(r) for r in mol.GetRingInfo().AtomRings())
    assert rings == [5, 5, 5, 6, 6, 6]
    aromatic = {a.GetIdx() for a in mol.GetAtoms() if a.GetIsAromatic()}
    assert len(aromatic) == 6 + 6 + 9 + 5  # F, Y, W and H: P's ring is not aromatic
    if OBABEL is None:
        pytest.skip("obabel not installed: RDKit only")
    # The system's obabel with its own plugins: a Python binding imported by another test may have
    # pointed BABEL_LIBDIR at its own.
    env = {k: v for k, v in os.environ.items() if not k.startswith("BABEL")}
    proc = subprocess.run([OBABEL, str(path), "-osmi"], capture_output=True, text=True, env=env)
    assert "1 molecule converted" in proc.stderr
    smiles = proc.stdout.split()[0]
    assert "." not in smiles and smiles.count("C(=O)N") >= 18
