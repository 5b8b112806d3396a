"""Selections as MDAnalysis's own selection tests fix them (MDAnalysisTests, core/test_atomselections.py).

Each row names the peer's test it comes from, takes its input from `MDAnalysisTests.datafiles` and
restates the number that test expects. The rows cover the tests whose texts the language has;
keywords it does not have (segid, type, around, byres, prop, ...) are refused and have no row here.
The CHARMM rows run on `PDB_small`, the adenylate kinase of the test's PSF/DCD written as PDB (this
module reads no PSF); the NAMD rows on the test's PDB without its PSF.

Where this language reads a text on purpose otherwise than MDAnalysis, the row asserts the
convention the guide states: an empty text is refused (MDAnalysis selects nothing, with a warning);
`and` binds tighter than `or` (MDAnalysis reads them left to right).
"""

from __future__ import annotations

import gzip
import shutil
import textwrap
import warnings

import numpy as np
import pytest

import quor_py

mda = pytest.importorskip("MDAnalysis")
D = pytest.importorskip("MDAnalysisTests.datafiles")
warnings.filterwarnings("ignore", category=UserWarning)
warnings.filterwarnings("ignore", category=DeprecationWarning)

_systems: dict[str, quor_py.PySystem] = {}


def system(key: str, tmp_path_factory=None) -> quor_py.PySystem:
    if key not in _systems:
        path = getattr(D, key)
        if path.endswith(".gz"):
            plain = tmp_path_factory.mktemp("gz") / path.split("/")[-1][:-3]
            with gzip.open(path) as src, open(plain, "wb") as dst:
                shutil.copyfileobj(src, dst)
            path = str(plain)
        _systems[key] = quor_py.PySystem.from_file(path)
    return _systems[key]


def picked(s: quor_py.PySystem, text: str) -> np.ndarray:
    return np.asarray(s.select(text).indices)


def residues(s: quor_py.PySystem, indices) -> set:
    table = s.atom_table()
    return {(table["chain"][i], table["resid"][i], table["resname"][i]) for i in indices}


# (peer test, datafile, text, atoms expected, residues expected or None)
COUNTS = [
    ("TestSelectionsCHARMM::test_protein", "PDB_small", "protein", 3341, None),
    ("TestSelectionsCHARMM::test_backbone", "PDB_small", "backbone", 855, None),
    ("TestSelectionsCHARMM::test_resid_single", "PDB_small", "resid 100", 7, 1),
    ("TestSelectionsCHARMM::test_resid_range", "PDB_small", "resid 100:105", 89, 6),
    ("TestSelectionsCHARMM::test_resname", "PDB_small", "resname LEU", 304, 16),
    ("TestSelectionsCHARMM::test_name", "PDB_small", "name CA", 214, None),
    ("TestSelectionsCHARMM::test_and", "PDB_small", "resname GLY and resid 100", 7, None),
    ("TestSelectionsCHARMM::test_or", "PDB_small", "resname LYS or resname ARG", None, 31),
    ("TestSelectionsCHARMM::test_parenthesized_expression", "PDB_small", "( name CA or name CB ) and resname LEU", 32, None),
    ("TestSelectionsCHARMM::test_no_space_around_parentheses", "PDB_small", "(name CA or name CB) and resname LEU", 32, None),
    ("TestSelectionsCHARMM::test_empty_selection", "PDB_small", "resname TRP", 0, None),
    ("TestSelectionsAMBER::test_protein", "PRMpbc", "protein", 22, None),
    ("TestSelectionsAMBER::test_backbone", "PRMpbc", "backbone", 7, None),
    ("TestSelectionsNAMD::test_protein", "PDB_NAMD", "protein or resname HAO or resname ORT", 130, 6),
    ("TestSelectionsNAMD::test_resid_single", "PDB_NAMD", "resid 12", 26, 1),
    ("TestSelectionsGRO::test_protein", "GRO", "protein", 3341, None),
    ("TestSelectionsGRO::test_backbone", "GRO", "backbone", 855, None),
    ("TestSelectionsGRO::test_resid_single", "GRO", "resid 100", 7, 1),
    ("TestICodeSelection::test_select_icode", "PDB_icodes", "resid 163A", 7, 1),
    ("TestICodeSelection::test_select_resid_implicit_icode", "PDB_icodes", "resid 163", 6, 1),
    ("TestICodeSelection::test_select_icode_range_1", "PDB_icodes", "resid 163B-163D", 19, 3),
    ("test_element_sel", "PDB_elements", "element H", 8, None),
    ("test_chain_sel", "PDB_elements", "chain A", 28, None),  # every atom: len(u.atoms)
]


@pytest.mark.parametrize("test, key, text, n_atoms, n_residues", COUNTS, ids=[f"{r[0]}:{r[2]}" for r in COUNTS])
def test_counts_fixed_by_the_peer(test, key, text, n_atoms, n_residues, tmp_path_factory):
    s = system(key, tmp_path_factory)
    got = picked(s, text)
    if n_atoms is not None:
        assert len(got) == n_atoms
    if n_residues is not None:
        assert len(residues(s, got)) == n_residues


# TestSelectionsCHARMM::test_wildcard_selection: each pattern selects what its explicit list does.
WILDCARDS = [
    ("resname TYR THR", "resname T*R"), ("resname ASN GLN", "resname *N"), ("resname ASN ASP", "resname AS*"),
    ("resname TYR THR", "resname T?R"), ("resname ASN ASP HSD", "resname *S?"), ("resname LEU LYS", "resname L**"),
    ("resname MET", "resname *M*"), ("resname GLN GLY", "resname GL[NY]"), ("resname GLU", "resname GL[!NY]"),
]

# TestImplicitOr: a list after a keyword is an "or" of its values (with this system's own names).
IMPLICIT_OR = [
    ("name CA or name CB or name NZ", "name CA CB NZ"),
    ("resname ALA or resname GLY", "resname ALA GLY"),
    ("name C* or name NZ", "name C* NZ"),
    ("(name CA or name CB) and (resname ALA or resname GLY)", "name CA CB and resname ALA GLY"),
    ("resid 1 or resid 2", "resid 1 2"),
    ("resid 1:10 or resid 22", "resid 1:10 22"),
    ("resid 1:10 or resid 20:30", "resid 1:10 20:30"),
    ("resid 1-5 or resid 7", "resid 1-5 7"),
    ("resid 1-5 or resid 7:10 or resid 12", "resid 1-5 7:10 12"),
    ("resid 1 or resid 3 or resid 5:10", "resid 1 3 5:10"),
]


@pytest.mark.parametrize("explicit, other", WILDCARDS + IMPLICIT_OR)
def test_equivalent_texts(explicit, other):
    s = system("PDB_small")
    want = picked(s, explicit)
    assert len(want) > 0
    np.testing.assert_array_equal(picked(s, other), want)


def test_every_residue_name_the_peer_counts_as_protein_is_protein(tmp_path):
    # TestSelectionsCHARMM::test_protein_resnames, over the peer's own list read at run time: one
    # CA per residue in a GRO file, followed by residues that are not protein.
    names = sorted(mda.core.selection.ProteinSelection.prot_res) + ["SOL", "HOH", "NA", "POPC", "NACE"]
    lines = [f"{k + 1:5d}{name:<5s}{'CA':>5s}{k + 1:5d}{0.1 * k:8.3f}{0.0:8.3f}{0.0:8.3f}" for k, name in enumerate(names)]
    path = tmp_path / "names.gro"
    path.write_text("names\n" + f"{len(names):5d}\n" + "\n".join(lines) + "\n   5.00000   5.00000   5.00000\n")
    s = quor_py.PySystem.from_file(str(path))
    np.testing.assert_array_equal(picked(s, "protein"), np.arange(len(names) - 5))


@pytest.mark.parametrize("text, test", [
    ("resid 163B-165", "test_select_icode_range_2"),
    ("resid 163B-164", "test_select_icode_range_3"),
    ("resid 160-163G", "test_select_icode_range_4"),
    ("resid 162-163G", "test_select_icode_range_5"),
])
def test_insertion_code_ranges(text, test, tmp_path_factory):
    # TestICodeSelection: the test builds its reference from the residues' numbers and codes, with
    # no code before A; the same reference, from MDAnalysis's residue table.
    s = system("PDB_icodes", tmp_path_factory)
    u = mda.Universe(D.PDB_icodes)
    first, last = text.split()[1].split("-")
    key = lambda bound: (int(bound.rstrip("ABCDEFGHIJ")), bound.lstrip("0123456789"))
    lo, hi = key(first), key(last)
    want = [a.index for r in u.residues if lo <= (int(r.resid), r.icode) <= hi for a in r.atoms]
    np.testing.assert_array_equal(picked(s, text), want)


def test_negative_resid(tmp_path):
    # test_negative_resid
    path = tmp_path / "neg.pdb"
    path.write_text(textwrap.dedent("""\
        ATOM      1  N   ASP A  -1      19.426  19.251   2.191  1.00 59.85           N
        ATOM      2  CA  ASP A  -1      20.185  18.441   1.255  1.00 54.54           C
        ATOM      3  C   ASP A  -1      21.660  18.901   1.297  1.00 40.12           C
        ATOM      4  O   ASP A  -1      21.958  19.978   1.829  1.00 35.85           O
        """))
    assert len(picked(quor_py.PySystem.from_file(str(path)), "resid -1")) == 4


@pytest.mark.parametrize("text", [
    # TestSelectionErrors::test_selection_fail: every text is refused here too.
    "name and H", "name )", "resid abcd", "resnum 7a7", "resid 1-", "prop chicken == tasty", "prop chicken <= 7.4",
    "prop mass ^^ 12.0", "same this as resid 1", "same resid resname mass 5.0", "name H and", "naem H",
    "resid and name C", "resnum ", "bynum or protein", "index or protein", "prop mass < 4.0 hello",
    "prop mass > 10. and group this", "mass 1.0 to", "mass to 3.0", "mass 1.0:", "mass :3.0", "mass 1-",
    "chirality ", "formalcharge 0.2",
])
def test_texts_the_peer_refuses(text):
    with pytest.raises(RuntimeError, match="invalid selection"):
        system("PDB_small").select(text)


def test_conventions_that_differ_from_the_peer():
    s = system("GRO")
    # test_empty_sel: MDAnalysis selects nothing with a warning; here the text is refused.
    with pytest.raises(RuntimeError, match="empty selection"):
        s.select("")
    # "and" before "or": the text is CA or (CB and ALA); MDAnalysis reads (CA or CB) and ALA (38).
    table = s.atom_table()
    name, resname = np.asarray(table["name"]), np.asarray(table["resname"])
    want = np.nonzero((name == "CA") | ((name == "CB") & (resname == "ALA")))[0]
    np.testing.assert_array_equal(picked(s, "name CA or name CB and resname ALA"), want)
    assert len(picked(s, "(name CA or name CB) and resname ALA")) == 38


def test_texts_copied_from_mdanalysis_scripts():
    # Residue ranges MDAnalysis reads with a free-standing hyphen, and one it reads as empty.
    s = system("GRO")
    u = mda.Universe(D.GRO)
    for text in ("resid 1- 10", "resid 1 - 10", "resid 1 -10", "resid 1 : 10", "name C*", "name H*", "resname T*R"):
        np.testing.assert_array_equal(picked(s, text), u.select_atoms(text).indices, err_msg=text)
    assert len(u.select_atoms("resid 5:1")) == 0
    with pytest.raises(RuntimeError, match="residue range '5:1' runs backwards"):
        s.select("resid 5:1")
    # Backbone is N, CA, C and O of protein residues, as MDAnalysis's: no OXT (1hvr has two).
    hvr = quor_py.PySystem.from_file(D.CONECT)
    np.testing.assert_array_equal(picked(hvr, "backbone"), mda.Universe(D.CONECT).select_atoms("backbone").indices)
