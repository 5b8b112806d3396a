"""AMBER prmtop and coordinate files: our reader and writers against ParmEd on the MDAnalysisTests
topologies, restart and coordinate files."""

import bz2
import re
import shutil
import warnings

import numpy as np
import pytest

from structtool import mda_file, run, run_error

parmed = pytest.importorskip("parmed")

# Topologies of several generations of tleap/ParmEd output: with and without ATOMIC_NUMBER, with
# boxes, CMAP sections, 10-12 hydrogen-bond type pairs, and CHAMBER-style charge comments.
PRMTOPS = [
    "Amber/ache.prmtop",
    "Amber/tz2.truncoct.parm7.bz2",
    "Amber/ace_mbondi3.parm7",
    "Amber/ace_tip3p.parm7",
    "Amber/parmed_ala2_solv.parm7",
    "Amber/chitosan.prmtop",
    "Amber/cpptraj_traj.prmtop",
    "Amber/ala.ff19SB.OPC.parm7.bz2",
    "Amber/parmed_fad.prmtop",
    "Amber/anti.top",
    "Amber/ache_chainid.prmtop.bz2",
]

# Topologies with an ATOMIC_NUMBER section, which the minimal writer needs.
WRITABLE = [
    "Amber/ace_mbondi3.parm7",
    "Amber/ace_tip3p.parm7",
    "Amber/parmed_ala2_solv.parm7",
    "Amber/chitosan.prmtop",
    "Amber/cpptraj_traj.prmtop",
    "Amber/ala.ff19SB.OPC.parm7.bz2",
]


def local_file(name, tmp_path):
    """The data file, decompressed into tmp_path when it is stored as .bz2."""
    src = mda_file(name)
    if src.suffix != ".bz2":
        return src
    dst = tmp_path / src.stem
    with bz2.open(src, "rb") as fin, open(dst, "wb") as fout:
        shutil.copyfileobj(fin, fout)
    return dst


def load(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return parmed.load_file(str(path))


def dihedral_key(d, with_flags=True):
    t = d.type
    atoms = (d.atom1.idx, d.atom2.idx, d.atom3.idx, d.atom4.idx)
    key = atoms + (d.improper,)
    if with_flags:
        key += (d.ignore_end,)
    return key + (round(t.phi_k, 5), round(t.per, 4), round(t.phase, 3), round(t.scee, 4), round(t.scnb, 4))


@pytest.mark.parametrize("name", PRMTOPS)
def test_prmtop_reader_matches_parmed(name, tmp_path):
    path = local_file(name, tmp_path)
    ours = run("prmtop", path)
    peer = load(path)
    atoms = peer.atoms
    n = len(atoms)

    assert ours["atom_names"] == [a.name for a in atoms]
    assert ours["amber_atom_types"] == [a.type for a in atoms]
    assert ours["residue_labels"] == [r.name for r in peer.residues]
    assert ours["residue_pointers"] == [r.atoms[0].idx + 1 for r in peer.residues]
    if "ATOMIC_NUMBER" in peer.parm_data:
        assert ours["atomic_numbers"] == [a.atomic_number for a in atoms]
    else:
        assert ours["atomic_numbers"] == []
    np.testing.assert_allclose(ours["masses"], [a.mass for a in atoms], rtol=1e-6)
    # parmed_fad.prmtop divides by its own CCELEC factor (a comment in the file); we use 18.2223.
    np.testing.assert_allclose(ours["charges"], [a.charge for a in atoms], rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(ours["radii"], [a.solvent_radius for a in atoms], rtol=1e-6)
    np.testing.assert_allclose(ours["screen"], [a.screen for a in atoms], rtol=1e-6)
    assert abs(ours["total_charge"] - sum(a.charge for a in atoms)) < 1e-3

    # Bonded terms with their parameters, looked up through our type indices.
    def bond_params(i):
        t = ours["bond_type_indices"][i] - 1
        return round(ours["bond_force_constants"][t], 3), round(ours["bond_equil_values"][t], 4)

    assert sorted((*b, *bond_params(i)) for i, b in enumerate(ours["bonds"])) == sorted(
        (min(b.atom1.idx, b.atom2.idx), max(b.atom1.idx, b.atom2.idx), round(b.type.k, 3), round(b.type.req, 4))
        for b in peer.bonds
    )
    ang = ours["angle_force_constants"]
    assert sorted(
        (*a, round(ang[t - 1], 3), round(ours["angle_equil_values"][t - 1], 4))
        for a, t in zip(ours["angles"], ours["angle_type_indices"])
    ) == sorted(
        (a.atom1.idx, a.atom2.idx, a.atom3.idx, round(a.type.k, 3), round(np.radians(a.type.theteq), 4))
        for a in peer.angles
    )

    # Torsions: atoms, improper flag and periodicity identify a term; parameters compared numerically.
    def our_torsions(field, improper):
        out = []
        for q, t in zip(ours[field], ours[field.rstrip("s") + "_type_indices"]):
            k = t - 1
            scaled = bool(ours["scee_scale_factors"])
            out.append(
                (
                    (*q, improper, round(ours["dihedral_periodicities"][k])),
                    (
                        ours["dihedral_force_constants"][k],
                        np.degrees(ours["dihedral_phases"][k]),
                        ours["scee_scale_factors"][k] if scaled else 0.0,
                        ours["scnb_scale_factors"][k] if scaled else 0.0,
                    ),
                )
            )
        return sorted(out)

    def peer_torsion(d):
        t = d.type
        scaled = "SCEE_SCALE_FACTOR" in peer.parm_data
        key = (d.atom1.idx, d.atom2.idx, d.atom3.idx, d.atom4.idx, d.improper, round(t.per))
        return key, (t.phi_k, t.phase, t.scee if scaled else 0.0, t.scnb if scaled else 0.0)

    mine = our_torsions("dihedrals", False) + our_torsions("impropers", True)
    mine.sort()
    theirs = sorted(peer_torsion(d) for d in peer.dihedrals)
    assert [k for k, _ in mine] == [k for k, _ in theirs]
    np.testing.assert_allclose([v for _, v in mine], [v for _, v in theirs], rtol=1e-5, atol=1e-4)

    # Exclusions exactly as listed in the file.
    counts = peer.parm_data["NUMBER_EXCLUDED_ATOMS"]
    assert [len(e) for e in ours["excluded_atoms"]] == counts
    assert [v for e in ours["excluded_atoms"] for v in e] == peer.parm_data["EXCLUDED_ATOMS_LIST"][: sum(counts)]

    # Half the Lennard-Jones minimum of each atom's own type.
    np.testing.assert_allclose(ours["vdw_radii"], [a.rmin for a in atoms], rtol=2e-6, atol=1e-6)
    assert len(ours["parse_radii"]) == n
    if peer.box is not None:
        np.testing.assert_allclose(ours["box_dimensions"], [peer.box[3], *peer.box[:3]], rtol=1e-6)


@pytest.mark.parametrize("name", WRITABLE)
def test_written_prmtop_reads_back_in_parmed(name, tmp_path):
    src = local_file(name, tmp_path)
    out = tmp_path / "written.prmtop"
    run("prmtop-write", src, out)
    a, b = load(src), load(out)

    assert [x.name for x in b.atoms] == [x.name for x in a.atoms]
    assert [x.type for x in b.atoms] == [x.type for x in a.atoms]
    assert [x.atomic_number for x in b.atoms] == [x.atomic_number for x in a.atoms]
    assert [(x.residue.name, x.residue.idx) for x in b.atoms] == [(x.residue.name, x.residue.idx) for x in a.atoms]
    np.testing.assert_allclose([x.charge for x in b.atoms], [x.charge for x in a.atoms], atol=2e-6)
    np.testing.assert_allclose([x.mass for x in b.atoms], [x.mass for x in a.atoms], rtol=1e-6)
    np.testing.assert_allclose([x.rmin for x in b.atoms], [x.rmin for x in a.atoms], rtol=1e-5)
    np.testing.assert_allclose([x.epsilon for x in b.atoms], [x.epsilon for x in a.atoms], rtol=1e-5)
    np.testing.assert_allclose([x.solvent_radius for x in b.atoms], [x.solvent_radius for x in a.atoms], rtol=1e-6)

    def bonds(s):
        return sorted(
            (min(x.atom1.idx, x.atom2.idx), max(x.atom1.idx, x.atom2.idx), round(x.type.k, 3), round(x.type.req, 4))
            for x in s.bonds
        )

    def angles(s):
        return sorted((x.atom1.idx, x.atom2.idx, x.atom3.idx, round(x.type.k, 3), round(x.type.theteq, 2)) for x in s.angles)

    assert bonds(b) == bonds(a)
    assert angles(b) == angles(a)
    # Proper torsions with their 1-4 flags; impropers too when the source has any (otherwise the
    # writer derives them from the bond graph).
    has_impropers = any(d.improper for d in a.dihedrals)
    keep = (lambda d: True) if has_impropers else (lambda d: not d.improper)
    assert sorted(dihedral_key(d) for d in b.dihedrals if keep(d)) == sorted(dihedral_key(d) for d in a.dihedrals)
    if a.box is None:
        assert b.box is None
    else:
        np.testing.assert_allclose(b.box, a.box, rtol=1e-6)

    # And our own reader reads the written file to the same record.
    first, second = run("prmtop", src), run("prmtop", out)
    for field in ("atom_names", "residue_labels", "residue_pointers", "atomic_numbers", "bonds", "angles"):
        assert second[field] == first[field], field
    np.testing.assert_allclose(second["charges"], first["charges"], rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("name", ["Amber/chitosan.prmtop", "Amber/cpptraj_traj.prmtop", "Amber/ace_mbondi3.parm7"])
def test_terms_derived_from_bonds_match_the_force_field(name, tmp_path):
    """With only bonds kept, the writer derives every angle and proper torsion that tleap wrote."""
    src = local_file(name, tmp_path)
    out = tmp_path / "derived.prmtop"
    run("prmtop-write", src, out, "--strip-terms")
    a, b = load(src), load(out)

    def angles(s):
        return {(min(x.atom1.idx, x.atom3.idx), x.atom2.idx, max(x.atom1.idx, x.atom3.idx)) for x in s.angles}

    def propers(s):
        out = set()
        for d in s.dihedrals:
            if not d.improper:
                q = (d.atom1.idx, d.atom2.idx, d.atom3.idx, d.atom4.idx)
                out.add(min(q, q[::-1]))
        return out

    assert angles(b) == angles(a)
    assert propers(b) == propers(a)
    # Each 1-4 pair is counted once: only the first torsion of an end pair keeps its 1-4 term.
    ends = [tuple(sorted((d.atom1.idx, d.atom4.idx))) for d in b.dihedrals if not d.improper and not d.ignore_end]
    assert len(ends) == len(set(ends))


def test_prmtop_errors(tmp_path):
    err = run_error("prmtop", mda_file("Amber/ace_mbondi3.error3.parm7"))
    assert err["kind"] == "Parse"
    assert err["text"] == "parse error: amber prmtop NATOM length mismatch: got 7, expected 6"
    missing = run_error("prmtop", tmp_path / "absent.prmtop")
    assert missing["kind"] == "Io"
    # A topology without ATOMIC_NUMBER cannot be written by the minimal writer.
    err = run_error("prmtop-write", mda_file("Amber/ache.prmtop"), tmp_path / "x.prmtop")
    assert err["text"] == (
        "invalid structure data: prmtop writer requires atom_names, atomic_numbers, and charges lengths to match"
    )
    assert not (tmp_path / "x.prmtop").exists()


def test_truncated_and_empty_prmtop_files_are_refused(tmp_path):
    """A real topology cut short inside its charges, or cut before its atom names, is no topology:
    neither as a system nor as the topology of AMBER coordinates."""
    text = mda_file("Amber/ace_mbondi3.parm7").read_text()
    cut = tmp_path / "cut.prmtop"
    cut.write_text(text[: text.index("%FLAG CHARGE") + 200])
    assert run_error("system", cut, "--format", "prmtop")["text"].startswith(
        f"parse error: {cut}: amber prmtop CHARGE length mismatch")
    head = tmp_path / "head.prmtop"
    head.write_text(text[: text.index("%FLAG ATOM_NAME")])
    empty = tmp_path / "empty.prmtop"
    empty.write_text("")
    coords = tmp_path / "c.rst7"
    coords.write_text("title\n    1\n   1.0000000   2.0000000   3.0000000\n")
    assert run_error("system", empty, "--format", "prmtop")["text"] == f"parse error: {empty}: no atoms found in amber prmtop"
    # Read for coordinates, the message names both files.
    assert run_error("read", coords, "--topology", empty)["text"] == (
        f"parse error: {coords}: {empty}: no atoms found in amber prmtop")
    assert run_error("read", coords, "--topology", head)["text"].startswith(
        f"parse error: {coords}: amber prmtop NATOM length mismatch")


# ---- coordinate files ----


def test_inpcrd_matches_parmed():
    path = mda_file("Amber/test.inpcrd")
    ours = run("read", path)
    peer = load(path)
    assert len(ours["atoms"]) == 5
    np.testing.assert_allclose([a["position"] for a in ours["atoms"]], peer.coordinates.reshape(-1, 3), atol=1e-6)
    assert {a["name"] for a in ours["atoms"]} == {"X"}


def test_restart_with_topology_matches_parmed():
    top = mda_file("Amber/parmed_ala2_solv.parm7")
    rst = mda_file("Amber/parmed_ala2_solv.rst7")
    ours = run("read", rst, "--topology", top)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = parmed.load_file(str(top), xyz=str(rst))
    atoms = ours["atoms"]
    assert len(atoms) == len(peer.atoms) == 3026
    assert [a["name"] for a in atoms] == [a.name for a in peer.atoms]
    assert [a["resname"] for a in atoms] == [a.residue.name for a in peer.atoms]
    assert [a["resid"] for a in atoms] == [a.residue.idx + 1 for a in peer.atoms]
    assert [a["element"] for a in atoms] == [a.element_name for a in peer.atoms]
    np.testing.assert_allclose([a["charge"] for a in atoms], [a.charge for a in peer.atoms], atol=1e-6)
    np.testing.assert_allclose([a["position"] for a in atoms], peer.coordinates, atol=1e-5)
    assert sorted(map(tuple, ours["bonds"])) == sorted(
        (min(b.atom1.idx, b.atom2.idx), max(b.atom1.idx, b.atom2.idx)) for b in peer.bonds
    )


def test_written_inpcrd_reads_in_parmed(tmp_path):
    rst = mda_file("Amber/parmed_ala2_solv.rst7")
    out = tmp_path / "out.inpcrd"
    run("write", rst, out, "--in-format", "rst7")
    text = out.read_text().splitlines()
    assert text[0] == "TITLE vorn-pack"
    assert text[1] == "  3026"
    peer = parmed.amber.Rst7.open(str(out))
    source = parmed.amber.Rst7.open(str(rst))
    assert peer.natom == 3026
    np.testing.assert_allclose(peer.coordinates.reshape(-1, 3), source.coordinates.reshape(-1, 3), atol=1e-6)
    back = run("read", out)
    np.testing.assert_allclose(
        [a["position"] for a in back["atoms"]], source.coordinates.reshape(-1, 3), atol=1e-6
    )


def test_restart_with_coordinates_filling_their_columns_matches_parmed(tmp_path):
    top = mda_file("Amber/parmed_ala2_solv.parm7")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = parmed.load_file(str(top), xyz=str(mda_file("Amber/parmed_ala2_solv.rst7")))
    # Shifted so that most values are -100 or less and fill all twelve columns.
    coordinates = peer.coordinates - 150.0
    rst = parmed.amber.Rst7(natom=len(peer.atoms))
    rst.coordinates = coordinates
    rst.box = [30.0, 30.0, 30.0, 90.0, 90.0, 90.0]
    out = tmp_path / "shifted.rst7"
    rst.write(str(out))
    assert re.search(r"\d-\d", out.read_text())  # fields that touch
    ours = run("read", out, "--topology", top)
    np.testing.assert_allclose([a["position"] for a in ours["atoms"]], coordinates, atol=1e-5)
    # Our own writer's wide fields read back too.
    again = tmp_path / "again.inpcrd"
    run("write", out, again, "--in-format", "rst7")
    np.testing.assert_allclose([a["position"] for a in run("read", again)["atoms"]], coordinates, atol=1e-5)


def test_coordinates_and_topology_of_different_atom_counts_are_refused(tmp_path):
    # A 5-atom coordinate file with topologies of more and of fewer atoms.
    coordinates = mda_file("Amber/test.inpcrd")
    for name in ["Amber/parmed_ala2_solv.parm7", "Amber/ace_mbondi3.parm7"]:
        top = mda_file(name)
        n = len(load(top).atoms)
        err = run_error("read", coordinates, "--topology", top)
        assert err["kind"] == "Invalid"
        assert err["message"] == f"amber prmtop has {n} atoms but the coordinates have 5"
