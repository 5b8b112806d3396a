"""PyStructureWriter and PyFrameEditor output of real systems, and PDB files as other programs write
them: a solvated protein written as PDB with wrapped numbers as GROMACS writes it, the template's cell
kept from every source, serials past 99,999, conformers, END-separated frames, CONECT columns and
four-letter residue names read the same in gemmi and MDAnalysis."""

from __future__ import annotations

import shutil
import subprocess
import warnings

import numpy as np
import pytest

import quor_py
from trajtool import mdanalysis_data

mda = pytest.importorskip("MDAnalysis")
GMX = shutil.which("gmx")


def universe(*paths, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(*map(str, paths), **kwargs)


def atom_lines(path):
    return [line for line in open(path) if line.startswith(("ATOM", "HETATM"))]


def test_solvated_protein_pdb_numbers_wrap_as_gromacs_writes_them(tmp_path):
    # adk in water (47,681 atoms, 11,302 residues): residue numbers past 9,999 wrap; GROMACS's own
    # PDB of the same GRO has the same serial and residue columns, and MDAnalysis reads every atom.
    gro = mdanalysis_data("adk_oplsaa.gro")
    system = quor_py.PySystem.from_file(str(gro))
    n = system.n_atoms()
    w = quor_py.PyStructureWriter.open(str(gro), n)
    out = tmp_path / "adk.pdb"
    w.write_structure(str(out), system.positions0())
    ours = atom_lines(out)
    assert len(ours) == n == 47681
    u = universe(out)
    ref = universe(gro)
    assert len(u.atoms) == n and len(u.residues) == len(ref.residues) == 11302
    assert list(u.atoms.names) == list(ref.atoms.names)
    np.testing.assert_allclose(u.atoms.positions, ref.atoms.positions, atol=1e-3)
    np.testing.assert_allclose(u.dimensions, ref.dimensions, atol=1e-3)
    if GMX:
        subprocess.run([GMX, "-quiet", "editconf", "-f", str(gro), "-o", str(tmp_path / "gmx.pdb")], check=True,
                       capture_output=True)
        theirs = atom_lines(tmp_path / "gmx.pdb")
        assert [l[6:11] for l in ours] == [l[6:11] for l in theirs]
        assert [l[22:26] for l in ours] == [l[22:26] for l in theirs]
    # The frame editor writes frames of the same system as PDB too.
    xtc = mdanalysis_data("adk_oplsaa.xtc")
    result = quor_py.PyFrameEditor.run(str(gro), str(xtc), str(tmp_path / "frame.pdb"), index=1)
    assert result["outputs"] == [str(tmp_path / "frame.pdb")]
    v = universe(tmp_path / "frame.pdb")
    u2 = universe(gro, xtc)
    u2.trajectory[1]
    np.testing.assert_allclose(v.atoms.positions, u2.atoms.positions, atol=1e-3)


@pytest.mark.skipif(GMX is None, reason="GROMACS (gmx) not installed")
def test_water_box_past_99999_atoms(tmp_path):
    # A GROMACS water box of more than 99,999 atoms: serials wrap as GROMACS writes them, and
    # MDAnalysis and gemmi read every atom back.
    subprocess.run([GMX, "-quiet", "solvate", "-cs", "spc216.gro", "-box", "10.1", "10.1", "10.1", "-o",
                    str(tmp_path / "w.gro")], check=True, capture_output=True, cwd=tmp_path)
    system = quor_py.PySystem.from_file(str(tmp_path / "w.gro"))
    n = system.n_atoms()
    assert n > 99999
    w = quor_py.PyStructureWriter.open(str(tmp_path / "w.gro"), n)
    w.write_structure(str(tmp_path / "w.pdb"), system.positions0())
    lines = atom_lines(tmp_path / "w.pdb")
    assert lines[99999][6:11] == "    0" and lines[100000][6:11] == "    1"
    assert len(universe(tmp_path / "w.pdb").atoms) == n
    gemmi = pytest.importorskip("gemmi")
    assert gemmi.read_structure(str(tmp_path / "w.pdb"))[0].count_atom_sites() == n
    # Read back by this module, by position.
    assert quor_py.PySystem.from_file(str(tmp_path / "w.pdb")).n_atoms() == n


def template_sources(tmp_path):
    """adk_open.pdb's cell (80.017 Å, 60 60 90) as PDB, and as GRO (GROMACS), rst7 and mmCIF (ParmEd)
    and mmCIF (gemmi) files of the same atoms."""
    pdb = mdanalysis_data("adk_open.pdb")
    sources = {"pdb": pdb}
    if GMX:
        subprocess.run([GMX, "-quiet", "editconf", "-f", str(pdb), "-o", str(tmp_path / "t.gro")], check=True,
                       capture_output=True)
        sources["gro"] = tmp_path / "t.gro"
    parmed = pytest.importorskip("parmed")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s = parmed.load_file(str(pdb))
        s.save(str(tmp_path / "t.rst7"))
        s.save(str(tmp_path / "parmed.cif"))
    sources["rst7"] = tmp_path / "t.rst7"
    sources["cif"] = tmp_path / "parmed.cif"
    gemmi = pytest.importorskip("gemmi")
    st = gemmi.read_structure(str(pdb))
    st.make_mmcif_document().write_file(str(tmp_path / "gemmi.cif"))
    sources["gemmi-cif"] = tmp_path / "gemmi.cif"
    return sources


def test_template_cell_kept_from_every_source(tmp_path):
    ref = universe(mdanalysis_data("adk_open.pdb")).dimensions
    coords = quor_py.PySystem.from_file(str(mdanalysis_data("adk_open.pdb"))).positions0()
    for name, path in template_sources(tmp_path).items():
        w = quor_py.PyStructureWriter.open(str(path), 3341, topology_format="cif" if "cif" in name else None)
        for ext in ("pdb", "gro"):
            out = tmp_path / f"{name}.{ext}"
            w.write_structure(str(out), coords)
            assert "Unit cell missing" not in out.read_text()
            np.testing.assert_allclose(universe(out).dimensions, ref, atol=2e-2, err_msg=f"{name} -> {ext}")


def test_serials_past_99999_are_read_by_position(tmp_path):
    # "*****" serials (MDAnalysisTests's xl_serial.pdb), hybrid-36 and VMD's hexadecimal serials.
    assert quor_py.PySystem.from_file(str(mdanalysis_data("xl_serial.pdb"))).n_atoms() == len(
        universe(mdanalysis_data("xl_serial.pdb")).atoms)
    lines = atom_lines(mdanalysis_data("adk_open.pdb"))[:4]
    # CONECT records spell the serials as the atom lines do, and find their atoms.
    for serials in (["99999", "A0000", "A0001", "A0002"], ["99999", "186a0", "186a1", "186a2"],
                    ["*****", "*****", "     ", "*****"]):
        path = tmp_path / "s.pdb"
        path.write_text("".join(l[:6] + s + l[11:] for l, s in zip(lines, serials)) +
                        f"CONECT{serials[0]}{serials[1]}\nEND\n")
        system = quor_py.PySystem.from_file(str(path))
        assert system.n_atoms() == 4
        bonds = system.atom_table()["bonds"]
        assert [list(b) for b in bonds] == ([] if serials[0] == "*****" else [[0, 1]])


def test_first_conformer_kept_whatever_its_letter(tmp_path):
    # A water whose only conformer is B (a zinc ligand in 4ZUO) stays; of a side chain in A and B,
    # A stays.
    text = ("ATOM      1  CB ASER A   1       1.000   1.000   1.000  0.50  0.00           C\n"
            "ATOM      2  CB BSER A   1       1.500   1.000   1.000  0.50  0.00           C\n"
            "HETATM    3  O  BHOH A 301       5.000   5.000   5.000  0.40  0.00           O\n"
            "HETATM    4  O  CHOH A 302       6.000   5.000   5.000  0.40  0.00           O\n"
            "END\n")
    path = tmp_path / "alt.pdb"
    path.write_text(text)
    system = quor_py.PySystem.from_file(str(path))
    assert system.n_atoms() == 3
    np.testing.assert_allclose(system.positions0()[:, 0], [1.0, 5.0, 6.0])
    traj = quor_py.open_trajectory_auto(str(path), system)
    np.testing.assert_allclose(traj.read_chunk()["coords"][0][:, 0], [1.0, 5.0, 6.0])


@pytest.mark.parametrize("separator", ["END\n", "ENDMDL\n"])
def test_frames_without_model_records(tmp_path, separator):
    # Three frames of adk written one after another, each closed by END (or ENDMDL alone): three
    # frames of 3,341 atoms, as MDTraj reads them (MDAnalysis fails on such files).
    src = universe(mdanalysis_data("adk_open.pdb"))
    lines = atom_lines(mdanalysis_data("adk_open.pdb"))
    text = ""
    for k in range(3):
        text += "".join(l[:30] + "%8.3f" % (float(l[30:38]) + k) + l[38:] for l in lines) + separator
    path = tmp_path / "frames.pdb"
    path.write_text(text)
    system = quor_py.PySystem.from_file(str(path))
    assert system.n_atoms() == 3341
    frames = quor_py.open_trajectory_auto(str(path), system).read_chunk()
    assert frames["frames"] == 3
    mdtraj = pytest.importorskip("mdtraj")
    t = mdtraj.load(str(path))
    assert t.n_frames == 3 and t.n_atoms == 3341
    for k in range(3):
        np.testing.assert_allclose(frames["coords"][k][:, :3], t.xyz[k] * 10, atol=1e-3)
    np.testing.assert_allclose(frames["coords"][2][:, 0], src.atoms.positions[:, 0] + 2, atol=1e-3)


def test_four_letter_residue_names_read_the_same_in_gemmi_and_mdanalysis(tmp_path):
    # A CHARMM-style membrane PDB (four-letter residue names, chain A): written with a blank chain
    # beside the name and the chain in the segment columns, gemmi and MDAnalysis see the same
    # residues, and this module reads back the names MDAnalysis reads.
    gemmi = pytest.importorskip("gemmi")
    rows = [("DOPC", 1), ("DOPC", 1), ("POPE", 2), ("CHOL", 3), ("TIP3", 4), ("SOD", 5)]
    text = "".join("ATOM  %5d  C1  %-4sA%4d    %8.3f%8.3f%8.3f  1.00  0.00           C\n"
                   % (i + 1, r, n, i, 0.0, 0.0) for i, (r, n) in enumerate(rows)) + "END\n"
    src = tmp_path / "membrane_src.pdb"
    src.write_text(text)
    w = quor_py.PyStructureWriter.open(str(src), len(rows))
    out = tmp_path / "membrane.pdb"
    w.write_structure(str(out), np.zeros((len(rows), 3), dtype=np.float32),
                      box_lengths=np.array([50, 50, 50], dtype=np.float32))
    u = universe(out)
    assert list(u.atoms.resnames) == [r for r, _ in rows]
    assert list(u.atoms.segids) == ["A"] * 5 + [""]
    st = gemmi.read_structure(str(out))
    residues = [(res.name, res.seqid.num) for ch in st[0] for res in ch]
    # gemmi keeps residue names of three characters; the residues themselves are the same.
    assert [(n[:3], k) for n, k in (dict.fromkeys((r, k) for r, k in rows))] == residues
    names = quor_py.PySystem.from_file(str(out)).atom_table()
    assert [names["resname"][i] for i in range(len(rows))] == [r for r, _ in rows]
