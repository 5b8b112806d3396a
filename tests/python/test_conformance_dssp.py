"""DSSP classes as MDAnalysis's DSSP tests fix them (MDAnalysisTests, analysis/test_dssp.py), with
MDTraj's `compute_dssp` as the referee for the DSSP program's own assignment.

Rows:
- test_file_guess_hydrogens: every `?????.pdb.gz` of the test's DSSP folder with its `.dssp` string
  of three states (H, E, -). The strings are what MDAnalysis's own DSSP module writes, which is not
  the program: MDTraj's assignment differs from them at 200 of the 6,860 residues. The row asserts
  this module's letters equal MDTraj's, letter for letter, and that the residues read otherwise
  than the file are MDTraj's; a test asserts the 200 of 6,860.
- test_trajectory: adenylate kinase (GRO for the test's TPR, XTC), frames 0 to 9: the N-terminal
  ten residues of frame 0 differ from those of frame 9, which read "-EEEEEE---".
- test_trajectory_with_hydrogens: the peer reads the topology's hydrogens there; DSSP here places
  them itself, as the program does, so frame 0 stays as under test_trajectory. The row asserts that
  convention: the peer with the TPR's hydrogens gives "-EEEEEE---" in frame 0, this module otherwise,
  and the classes of a topology with hydrogens equal those of the same atoms without.
- test_caps: files of the DSSP folder whose chain starts in a strand, capped (the first residue cut
  to an ACE of its C, O and CA, the last to an NME of its N and CA, written by MDTraj), and the
  capped AAQAA peptide that Maestro writes (MDAnalysisTests' capping folder): the caps get no
  column (MDTraj's "NA"), every amino acid MDTraj's letter; the residue after an ACE is a strand as
  in MDTraj, which it is not when the cap is left out of the selection.
- test_sub_selection: the classes of part of a protein are those of that part alone, as MDTraj
  gives them on the atoms of the part (bridges to residues outside it do not count).

The letters are the reference entry's: "0" none, "b" strand (DSSP's E), "B", "G", "H", "I", "T",
"S"; the simplified letters map G, H, I to H, b and B to E and the rest to C (as MDTraj's do).
"""

from __future__ import annotations

import glob
import gzip
import os
import shutil
import warnings

import numpy as np
import pytest

import quor_py

md = pytest.importorskip("mdtraj")
D = pytest.importorskip("MDAnalysisTests.datafiles")
warnings.filterwarnings("ignore", category=UserWarning)
warnings.filterwarnings("ignore", category=DeprecationWarning)

# Class code -> DSSP's letter, this module's letter and its simplified letter.
DSSP = np.array([" ", "E", "B", "G", "H", "I", "T", "S"])
OURS = ["0", "b", "B", "G", "H", "I", "T", "S"]
SIMPLE = ["C", "E", "E", "H", "H", "H", "C", "C"]

FILES = sorted(glob.glob(os.path.join(D.DSSP, "?????.pdb.gz")))


def three_state(letters: np.ndarray) -> np.ndarray:
    """MDTraj's simplification of DSSP letters, in the .dssp files' alphabet (H, E, -)."""
    return np.where(np.isin(letters, list("HGI")), "H", np.where(np.isin(letters, list("EB")), "E", "-"))


def run_dssp(path, system, simplified=False, selection="protein", **kw):
    plan = quor_py.PyDsspPlan(system.select(selection))
    return plan.run(quor_py.open_trajectory_auto(path, system), system, simplified=simplified, **kw)


@pytest.mark.parametrize("gz", FILES, ids=[os.path.basename(f)[:5] for f in FILES])
def test_file_guess_hydrogens(gz, tmp_path):
    path = str(tmp_path / os.path.basename(gz)[:-3])
    with gzip.open(gz) as src, open(path, "wb") as dst:
        shutil.copyfileobj(src, dst)
    system = quor_py.PySystem.from_file(path)
    labels, codes, letters, rows, cols, _ = run_dssp(path, system)
    _, _, simple, *_ = run_dssp(path, system, simplified=True)
    assert letters == [OURS[c] for c in codes.ravel()]
    assert simple == [SIMPLE[c] for c in codes.ravel()]

    t = md.load(path)
    t = t.atom_slice(t.top.select("protein"))
    referee = md.compute_dssp(t, simplified=False)
    assert codes.shape == referee.shape == (1, t.n_residues)
    np.testing.assert_array_equal(DSSP[codes], referee)
    np.testing.assert_array_equal(np.asarray(simple).reshape(1, -1), md.compute_dssp(t, simplified=True))

    # The file's string is MDAnalysis's own module, not the DSSP program: the residues this module
    # reads otherwise than the file are exactly those MDTraj reads otherwise, and they are few.
    written = peer_string(gz)
    assert len(written) == cols
    ours_off = three_state(DSSP[codes[0]]) != written
    np.testing.assert_array_equal(ours_off, three_state(referee[0]) != written)
    assert ours_off.mean() < 0.1


def peer_string(gz):
    """The three-state string the peer's test fixes for one of its DSSP files."""
    with open(gz[:-3] + ".dssp") as fin:
        return np.array(list(fin.read().split()[0]))


def test_files_as_the_peer_fixes_them_differ_from_the_program_at_200_residues(tmp_path):
    # Over every file of the peer's DSSP folder, this module's letters (the DSSP program's, as
    # MDTraj assigns them) differ from the strings the peer fixes at 200 of 6,860 residues.
    off = total = 0
    for gz in FILES:
        path = str(tmp_path / os.path.basename(gz)[:-3])
        with gzip.open(gz) as src, open(path, "wb") as dst:
            shutil.copyfileobj(src, dst)
        system = quor_py.PySystem.from_file(path)
        _, codes, *_ = run_dssp(path, system)
        written = peer_string(gz)
        off += int((three_state(DSSP[codes[0]]) != written).sum())
        total += len(written)
    assert (off, total) == (200, 6860)


@pytest.fixture(scope="module")
def adk_xtc():
    system = quor_py.PySystem.from_file(D.GRO)
    return system, run_dssp(D.XTC, system, frame_indices=list(range(10)))


def test_trajectory(adk_xtc):
    _, (labels, codes, *_) = adk_xtc
    first, last = ("".join(three_state(DSSP[codes[f, :10]])) for f in (0, 9))
    assert first != last == "-EEEEEE---"
    # The referee, on the same frames made whole (the protein crosses the cell's faces; this
    # module makes each chain whole, MDTraj would read the broken one).
    t = md.load(D.XTC, top=D.GRO)[:10]
    t = t.atom_slice(t.top.select("protein"))
    t.make_molecules_whole(inplace=True)
    np.testing.assert_array_equal(DSSP[codes], md.compute_dssp(t, simplified=False))


def test_trajectory_with_hydrogens(adk_xtc, tmp_path):
    # Convention: amide hydrogens are placed as the DSSP program places them, never read from the
    # topology. The peer reading the TPR's hydrogens fixes frame 0's first ten residues as
    # "-EEEEEE---"; with placed hydrogens (this module, MDTraj) frame 0 reads otherwise there.
    system, (_, codes, *_) = adk_xtc
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.analysis.dssp import DSSP as PeerDSSP
    peer = PeerDSSP(mda.Universe(D.TPR, D.XTC).select_atoms("protein"), guess_hydrogens=False).run(stop=1)
    assert "".join(peer.results.dssp[0])[:10] == "-EEEEEE---"
    assert "".join(three_state(DSSP[codes[0, :10]])) != "-EEEEEE---"
    # The same frames from the protein's heavy atoms alone: identical classes, since the
    # topology's amide hydrogens are never read.
    mda = pytest.importorskip("MDAnalysis")
    u = mda.Universe(D.GRO, D.XTC)
    heavy = u.select_atoms("protein and not name H*")
    pdb = str(tmp_path / "heavy.pdb")
    with mda.Writer(pdb, heavy.n_atoms, multiframe=True) as w:
        for _ in u.trajectory[:10]:
            w.write(heavy)
    bare = quor_py.PySystem.from_file(pdb)
    _, heavy_codes, *_ = run_dssp(pdb, bare)
    np.testing.assert_array_equal(heavy_codes, codes)


def test_residues_that_are_no_amino_acids_get_no_class(adk_xtc):
    # Four waters with two residues of the protein: only the amino acids get columns (a selection
    # of nothing but water holds no amino acid and is refused).
    system, _ = adk_xtc
    waters = system.select("resname SOL and resid 300-303")
    with pytest.raises(RuntimeError, match="^mismatch: dssp selection 'resname SOL and resid 300-303' holds no "):
        quor_py.PyDsspPlan(waters).run(quor_py.open_trajectory_auto(D.GRO, system), system)
    mixed = system.select("(resname SOL and resid 300-303) or resid 5 6")
    labels, codes, *_ = quor_py.PyDsspPlan(mixed).run(quor_py.open_trajectory_auto(D.GRO, system), system)
    assert labels == ["LEU:5", "LEU:6"] and codes.shape == (1, 2)


def capped(src: str, dst: str) -> None:
    """The protein of `src` with its first residue cut to an ACE cap and its last to an NME cap."""
    t = md.load(src)
    t = t.atom_slice(t.top.select("protein"))
    first, last = t.top.residue(0), t.top.residue(t.n_residues - 1)
    keep = [a.index for a in t.top.atoms
            if not (a.residue is first and a.name not in ("C", "O", "CA"))
            and not (a.residue is last and a.name not in ("N", "CA"))]
    t = t.atom_slice(keep)
    t.top.residue(0).name, t.top.residue(t.n_residues - 1).name = "ACE", "NME"
    for a in t.top.atoms:
        if a.name == "CA" and a.residue.name in ("ACE", "NME"):
            a.name = "CH3"
    t.save_pdb(dst)


CAPPED = ["1h4aX", "1y1lA", "2cviA", "3ieyB"]
STRAND_AFTER_CAP = ["1h4aX", "1y1lA", "2cviA"]


@pytest.mark.parametrize("name", CAPPED + ["maestro_aaqaa_capped"])
def test_caps(name, tmp_path):
    if name in CAPPED:
        path = str(tmp_path / f"{name}.pdb")
        with gzip.open(os.path.join(D.DSSP, f"{name}.pdb.gz")) as src, open(tmp_path / "raw.pdb", "wb") as dst:
            shutil.copyfileobj(src, dst)
        capped(str(tmp_path / "raw.pdb"), path)
    else:
        path = os.path.join(os.path.dirname(D.capping_input), f"{name}.pdb")
    t = md.load(path)
    referee = md.compute_dssp(t, simplified=False)[0]
    caps = [r.index for r in t.top.residues if r.name in ("ACE", "NME")]
    assert (referee[caps] == "NA").all() and len(caps) == 2
    system = quor_py.PySystem.from_file(path)
    labels, codes, *_ = run_dssp(path, system)
    assert len(labels) == t.n_residues - 2 and not any(x.startswith(("ACE", "NME")) for x in labels)
    np.testing.assert_array_equal(DSSP[codes[0]], np.delete(referee, caps))
    if name in STRAND_AFTER_CAP:
        # Without its cap the chain starts at the strand's first residue, which can bridge nothing.
        assert referee[1] == "E"
        _, bare, *_ = run_dssp(path, system, selection="not resname ACE NME")
        assert DSSP[bare[0, 0]] != "E"


def test_sub_selection(adk_xtc):
    system, (labels, codes, *_) = adk_xtc
    part = "resid 1-60"
    _, sub, *_ = run_dssp(D.XTC, system, selection=part, frame_indices=list(range(10)))
    t = md.load(D.XTC, top=D.GRO)[:10]
    t = t.atom_slice(t.top.select("protein"))
    t.make_molecules_whole(inplace=True)
    t = t.atom_slice(t.top.select("resSeq 1 to 60"))
    np.testing.assert_array_equal(DSSP[sub], md.compute_dssp(t, simplified=False))
    # Bridges to the rest of the protein are lost: the part reads otherwise than within it.
    assert (DSSP[sub] != DSSP[codes[:, :60]]).any()


def without_atoms(gz, dst, drop):
    """The file's lines, less the atom lines `drop(chain, resid, name)` picks."""
    lines = gzip.open(gz, "rt").read().splitlines()
    kept = [line for line in lines if not (line.startswith("ATOM") and
                                           drop(line[21], int(line[22:26]), line[12:16].strip()))]
    assert len(kept) < len(lines)
    with open(dst, "w") as out:
        out.write("\n".join(kept) + "\n")
    return str(dst)


# (file, residue number): an amino acid in an α-helix, at a turn before a helix, in a loop beside
# strands, and the chain's last residue.
NO_OXYGEN = [("1v7mV", 61), ("1y1lA", 26), ("1ahsA", 146), ("1ahsA", 251)]


@pytest.mark.parametrize("name,resid", NO_OXYGEN, ids=[f"{n}-{r}" for n, r in NO_OXYGEN])
def test_residue_without_its_oxygen_is_left_out_and_breaks_the_chain(name, resid, tmp_path):
    gz = os.path.join(D.DSSP, f"{name}.pdb.gz")
    no_o = without_atoms(gz, tmp_path / "no_o.pdb", lambda ch, r, atom: r == resid and atom == "O")
    gap = without_atoms(gz, tmp_path / "gap.pdb", lambda ch, r, atom: r == resid)
    system = quor_py.PySystem.from_file(no_o)
    labels, codes, *_ = run_dssp(no_o, system)
    # No column for it, as MDTraj gives it "NA"; the others are MDTraj's residues.
    t = md.load(no_o)
    t = t.atom_slice(t.top.select("protein"))
    referee = md.compute_dssp(t, simplified=False)[0]
    out = [r.resSeq == resid for r in t.top.residues]
    assert referee[out].tolist() == ["NA"] and len(labels) == len(referee) - 1
    assert not any(label.endswith(f":{resid}") for label in labels)
    # It is an absent residue: the chain breaks there, as at a residue missing from the file.
    gap_system = quor_py.PySystem.from_file(gap)
    gap_labels, gap_codes, *_ = run_dssp(gap, gap_system)
    assert gap_labels == labels
    np.testing.assert_array_equal(codes, gap_codes)
    # Away from the break the letters are MDTraj's (beside it MDTraj, which breaks no chain,
    # may carry a helix or bridge across).
    kept = referee[~np.asarray(out)]
    position = np.flatnonzero(~np.asarray(out))
    far = np.abs(position - int(np.flatnonzero(out)[0])) > 2
    np.testing.assert_array_equal(DSSP[codes[0]][far], kept[far])


def test_terminal_oxygens_named_oc1_keep_the_last_residue(tmp_path):
    # GROMACS names a C-terminus's oxygens OC1 and OC2 (GROMOS O1 and O2): the residue keeps its
    # column, as MDTraj reads OC1 as its O.
    gz = os.path.join(D.DSSP, "1ahsA.pdb.gz")
    lines = gzip.open(gz, "rt").read().splitlines()
    last = max(int(line[22:26]) for line in lines if line.startswith("ATOM"))
    renamed = []
    for line in lines:
        if line.startswith("ATOM") and int(line[22:26]) == last and line[12:16].strip() in ("O", "OXT"):
            line = line[:12] + (" OC1" if line[12:16].strip() == "O" else " OC2") + line[16:]
        renamed.append(line)
    path = tmp_path / "oc1.pdb"
    path.write_text("\n".join(renamed) + "\n")
    system = quor_py.PySystem.from_file(str(path))
    labels, codes, *_ = run_dssp(str(path), system)
    t = md.load(str(path))
    t = t.atom_slice(t.top.select("protein"))
    referee = md.compute_dssp(t, simplified=False)
    assert labels[-1].endswith(f":{last}") and codes.shape == referee.shape
    np.testing.assert_array_equal(DSSP[codes], referee)
