"""A solvated peptide with ions prepared by GROMACS (pdb2gmx, solvate, genion) and written by
GROMACS and MDAnalysis in the structure formats we read: elements and masses agree with the
GROMACS topology, and files our writers produce from it read back in MDAnalysis, gemmi and ParmEd
with the same atoms, residues, chains, charges and coordinates."""

import shutil
import warnings

import numpy as np
import pytest

from structtool import GMX, gmx, mda_file, requires_tool, run, run_error, universe

mda = pytest.importorskip("MDAnalysis")

pytestmark = requires_tool



@pytest.fixture(scope="module")
def solvated(tmp_path_factory):
    """Alanine-proline peptide in TIP4P water (with its massless virtual site) and 0.15 M NaCl:
    the GROMACS run input and the structure as GRO, G96, PDB with CONECT records, PQR with chain
    B (all by GROMACS) and CHARMM CRD (by MDAnalysis)."""
    if GMX is None:
        pytest.skip("GROMACS (gmx) not installed")
    d = tmp_path_factory.mktemp("solvated")
    shutil.copy(mda_file("A6PA6_alpha.pdb"), d / "peptide.pdb")
    gmx(d, "pdb2gmx", "-f", "peptide.pdb", "-o", "p.gro", "-p", "topol.top", "-ff", "amber99sb-ildn",
        "-water", "tip4p", "-ignh")
    gmx(d, "editconf", "-f", "p.gro", "-o", "box.gro", "-c", "-d", "0.5", "-bt", "cubic")
    gmx(d, "solvate", "-cp", "box.gro", "-cs", "tip4p.gro", "-o", "solv.gro", "-p", "topol.top")
    (d / "em.mdp").write_text("integrator = steep\nnsteps = 0\ncutoff-scheme = Verlet\n")
    gmx(d, "grompp", "-f", "em.mdp", "-c", "solv.gro", "-p", "topol.top", "-o", "ions.tpr", "-maxwarn", "2")
    gmx(d, "genion", "-s", "ions.tpr", "-o", "sys.gro", "-p", "topol.top", "-pname", "NA", "-nname", "CL",
        "-neutral", "-conc", "0.15", stdin="SOL\n")
    gmx(d, "grompp", "-f", "em.mdp", "-c", "sys.gro", "-p", "topol.top", "-o", "sys.tpr", "-maxwarn", "2")
    gmx(d, "editconf", "-f", "sys.gro", "-o", "sys.g96")
    gmx(d, "editconf", "-f", "sys.tpr", "-o", "sys.pdb", "-conect")
    gmx(d, "editconf", "-f", "sys.tpr", "-label", "B", "-mead", "sys.pqr")
    u = universe(d / "sys.gro")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u.atoms.write(str(d / "sys.crd"))
    return d


def reference(solvated):
    """Per-atom elements and masses of the GROMACS run input (virtual sites: no element, mass 0)."""
    u = universe(solvated / "sys.tpr")
    return u


# Elements by the masses GROMACS gives the atoms (amber99sb-ildn and its ions); 0 is a virtual site.
def element_of_mass(m):
    table = {1.008: "H", 12.01: "C", 14.01: "N", 16.0: "O", 22.99: "Na", 35.45: "Cl", 0.0: "X"}
    for mass, symbol in table.items():
        if abs(m - mass) < 0.01:
            return symbol
    raise AssertionError(f"unexpected mass {m}")


@pytest.mark.parametrize("ext", ["gro", "g96", "pqr", "crd", "pdb"])
def test_elements_of_a_solvated_protein_follow_its_residues(solvated, ext):
    ref = reference(solvated)
    want = [element_of_mass(m) for m in ref.atoms.masses]
    assert want.count("X") > 1000 and "Na" in want and "Cl" in want  # TIP4P sites and both ions
    ours = run("read", solvated / f"sys.{ext}")
    assert len(ours["atoms"]) == len(want)
    got = [a["element"] or "X" for a in ours["atoms"]]  # the PDB reader leaves an unknown element empty
    wrong = [(i, a["name"], a["resname"], g, w) for i, (a, g, w) in enumerate(zip(ours["atoms"], got, want)) if g != w]
    assert not wrong, wrong[:10]


@pytest.mark.parametrize("ext", ["gro", "pdb"])
def test_system_mass_matches_gromacs_and_mdanalysis(solvated, ext):
    ref = reference(solvated)
    total = float(np.sum(ref.atoms.masses))
    system = run("system", solvated / f"sys.{ext}")
    assert system["n_atoms"] == len(ref.atoms)
    # Our table and the force field differ in the last digits of C, N and O only.
    assert sum(system["masses"]) == pytest.approx(total, rel=2e-4)
    assert sum(system["masses"]) == pytest.approx(float(universe(solvated / f"sys.{ext}").atoms.total_mass()),
                                                  rel=2e-4)
    np.testing.assert_allclose(system["masses"], ref.atoms.masses, atol=0.01)


def test_gromacs_pdb_keeps_the_bonds_after_endmdl(solvated):
    path = solvated / "sys.pdb"
    assert "ENDMDL\nCONECT" in path.read_text()
    peer = {tuple(sorted(b)) for b in universe(path).bonds.indices.tolist()}
    assert peer
    system = run("system", path)
    assert {tuple(b) for b in system["bonds"]} == peer
    assert {tuple(b) for b in run("read", path)["bonds"]} == peer


def test_gromacs_pqr_reads_chain_residues_and_charges(solvated):
    gro = run("read", solvated / "sys.gro")
    ours = run("read", solvated / "sys.pqr")
    atoms = ours["atoms"]
    assert len(atoms) == len(gro["atoms"])
    assert {a["chain"] for a in atoms} == {"B"}
    assert [a["name"] for a in atoms] == [a["name"] for a in gro["atoms"]]
    assert [a["resname"] for a in atoms] == [a["resname"] for a in gro["atoms"]]
    assert [a["resid"] for a in atoms] == [a["resid"] for a in gro["atoms"]]
    assert max(a["resid"] for a in atoms) >= 1000
    np.testing.assert_allclose([a["position"] for a in atoms], [a["position"] for a in gro["atoms"]], atol=1e-3)
    ref = reference(solvated)
    # GROMACS writes two decimals.
    np.testing.assert_allclose([a["charge"] for a in atoms], ref.atoms.charges, atol=5e-3)


# ---- our writers, read by the peers ----

def source(solvated):
    """The PQR that GROMACS wrote: names, residues, chain B, charges and radii."""
    return solvated / "sys.pqr"


def check_peer(label, ours, names, resnames, resids, positions, chains=None, charges=None, atol=1e-3,
               charge_atol=1e-6):
    n = len(ours["atoms"])
    assert len(names) == n, label
    assert list(names) == [a["name"] for a in ours["atoms"]], label
    assert list(resnames) == [a["resname"] for a in ours["atoms"]], label
    assert [int(r) for r in resids] == [a["resid"] for a in ours["atoms"]], label
    np.testing.assert_allclose(np.asarray(positions, dtype=float), [a["position"] for a in ours["atoms"]],
                               atol=atol, err_msg=label)
    if chains is not None:
        assert list(chains) == [a["chain"] for a in ours["atoms"]], label
    if charges is not None:
        np.testing.assert_allclose(charges, [a["charge"] for a in ours["atoms"]], atol=charge_atol, err_msg=label)


def check_mdanalysis(path, ours, chains=False, charges=False, atol=1e-3, charge_atol=1e-6):
    u = universe(path)
    check_peer(f"MDAnalysis {path.name}", ours, u.atoms.names, u.atoms.resnames, u.atoms.resids,
               u.atoms.positions, chains=list(u.atoms.chainIDs) if chains else None,
               charges=u.atoms.charges if charges else None, atol=atol, charge_atol=charge_atol)


def check_parmed(path, ours, chains=False, charges=False, atol=1e-3, charge_atol=1e-6):
    parmed = pytest.importorskip("parmed")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if path.suffix == ".mol2":  # as one structure, not as residue templates
            s = parmed.formats.Mol2File.parse(str(path), structure=True)
        else:
            s = parmed.load_file(str(path))
    if isinstance(s, parmed.charmm.CharmmCrdFile):
        check_peer(f"ParmEd {path.name}", ours, s.atname, s.resname, s.resno, s.coordinates.reshape(-1, 3),
                   charges=s.weighting if charges else None, atol=atol, charge_atol=charge_atol)
        return
    check_peer(f"ParmEd {path.name}", ours, [a.name for a in s.atoms], [a.residue.name for a in s.atoms],
               [a.residue.number for a in s.atoms], s.coordinates,
               chains=[a.residue.chain for a in s.atoms] if chains else None,
               charges=[a.charge for a in s.atoms] if charges else None, atol=atol, charge_atol=charge_atol)


def check_gemmi(path, ours):
    gemmi = pytest.importorskip("gemmi")
    st = gemmi.read_structure(str(path))
    assert len(st) == 1
    atoms = [(a, r, ch) for ch in st[0] for r in ch for a in r]
    check_peer(f"gemmi {path.name}", ours, [a.name for a, _, _ in atoms], [r.name for _, r, _ in atoms],
               [r.seqid.num for _, r, _ in atoms], [a.pos.tolist() for a, _, _ in atoms],
               chains=[ch.name for _, _, ch in atoms])


def test_pdb_and_mmcif_writers_read_in_the_peers(solvated, tmp_path):
    src = source(solvated)
    original = run("read", src)
    # GROMACS numbers 1,300 residues; the PDB keeps them.
    pdb = tmp_path / "out.pdb"
    assert run("write", src, pdb, "--conect")["fallback_applied"] is False
    check_mdanalysis(pdb, original, chains=True)
    check_parmed(pdb, original, chains=True)
    check_gemmi(pdb, original)
    cif = tmp_path / "out.cif"
    run("write", src, cif)
    check_gemmi(cif, original)
    check_parmed(cif, original, chains=True)
    back = run("read", cif)
    check_peer("ours cif", original, [a["name"] for a in back["atoms"]], [a["resname"] for a in back["atoms"]],
               [a["resid"] for a in back["atoms"]], [a["position"] for a in back["atoms"]],
               chains=[a["chain"] for a in back["atoms"]])


@pytest.mark.parametrize("origin", ["gromacs", "amber"])
def test_charge_carrying_writers_read_in_the_peers(solvated, tmp_path, origin):
    if origin == "gromacs":
        src = [source(solvated)]
    else:
        # A solvated dipeptide with its prmtop charges, every digit of them.
        src = [mda_file("Amber/parmed_ala2_solv.rst7"), "--in-format", "rst7",
               "--topology", mda_file("Amber/parmed_ala2_solv.parm7")]
    original = run("read", *src)

    pqr = tmp_path / "out.pqr"
    run("write", *src, pqr)
    back = run("read", pqr)
    assert [a["charge"] for a in back["atoms"]] == [a["charge"] for a in original["atoms"]]
    radii = [(a["details"] or {}).get("radius") or 0.0 for a in original["atoms"]]
    assert [a["details"]["radius"] for a in back["atoms"]] == radii
    check_peer("ours pqr", original, [a["name"] for a in back["atoms"]], [a["resname"] for a in back["atoms"]],
               [a["resid"] for a in back["atoms"]], [a["position"] for a in back["atoms"]],
               chains=[a["chain"] for a in back["atoms"]])
    check_mdanalysis(pqr, original, charges=True)
    assert list(universe(pqr).atoms.segids) == [a["chain"] for a in original["atoms"]]
    check_parmed(pqr, original, charges=True, chains=True)
    if origin == "amber":
        total = sum(a["charge"] for a in original["atoms"])
        assert total == pytest.approx(0.0, abs=1e-4)
        assert float(np.sum(universe(pqr).atoms.charges)) == pytest.approx(total, abs=1e-4)

    mol2 = tmp_path / "out.mol2"
    run("write", *src, mol2)
    # MOL2 carries four decimals.
    check_mdanalysis(mol2, original, charges=True, charge_atol=5.1e-5)
    check_parmed(mol2, original, charges=True, charge_atol=5.1e-5)

    crd = tmp_path / "out.crd"
    run("write", *src, crd)
    check_mdanalysis(crd, original, atol=1e-5)
    check_parmed(crd, original, charges=True, atol=1e-5)


def test_gromacs_writers_read_in_the_peers(solvated, tmp_path):
    src = source(solvated)
    original = run("read", src)
    gro = tmp_path / "out.gro"
    run("write", src, gro)
    # GRO keeps residue numbers below 100,000 and coordinates to 0.01 Å.
    check_mdanalysis(gro, original, atol=6e-3)
    check_parmed(gro, original, atol=6e-3)
    inpcrd = tmp_path / "out.inpcrd"
    run("write", src, inpcrd)
    parmed = pytest.importorskip("parmed")
    np.testing.assert_allclose(parmed.amber.Rst7.open(str(inpcrd)).coordinates.reshape(-1, 3),
                               [a["position"] for a in original["atoms"]], atol=1e-6)


# ---- mmCIF written by gemmi ----

def test_gemmi_mmcif_waters_and_ions_keep_their_residue_numbers(solvated, tmp_path):
    gemmi = pytest.importorskip("gemmi")
    st = gemmi.read_structure(str(solvated / "sys.pdb"))
    st.setup_entities()
    cif = tmp_path / "gemmi.cif"
    st.make_mmcif_document().write_file(str(cif))
    text = cif.read_text()
    assert " . " in text  # waters and ions have no label_seq_id
    want = [r.seqid.num for ch in st[0] for r in ch for _ in r]
    ours = run("read", cif)
    assert [a["resid"] for a in ours["atoms"]] == want
    assert len(set(want)) > 1000

    # A stray line among the rows is an error, not two thirds of the atoms lost.
    lines = text.splitlines(keepends=True)
    rows = [i for i, line in enumerate(lines) if line.startswith(("ATOM", "HETATM"))]
    lines.insert(rows[len(rows) // 3], "garbage\n")
    broken = tmp_path / "broken.cif"
    broken.write_text("".join(lines))
    err = run_error("read", broken)
    assert err["kind"] == "Parse"


# ---- MOL2 with force-field atom types ----

def test_mol2_with_opls_types_from_parmed(tmp_path):
    """ParmEd writes the force-field atom types ("opls_287") of a GROMACS topology into the MOL2
    type column; elements come from the names then, as ParmEd knows them."""
    if GMX is None:
        pytest.skip("GROMACS (gmx) not installed")
    parmed = pytest.importorskip("parmed")
    shutil.copy(mda_file("A6PA6_alpha.pdb"), tmp_path / "peptide.pdb")
    gmx(tmp_path, "pdb2gmx", "-f", "peptide.pdb", "-o", "p.gro", "-p", "p.top", "-ff", "oplsaa", "-water", "tip3p",
        "-ignh")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s = parmed.load_file(str(tmp_path / "p.top"), xyz=str(tmp_path / "p.gro"))
        s.save(str(tmp_path / "p.mol2"))
    assert " opls_" in (tmp_path / "p.mol2").read_text()
    ours = run("read", tmp_path / "p.mol2")
    assert [a["element"] for a in ours["atoms"]] == [a.element_name for a in s.atoms]
    np.testing.assert_allclose([a["charge"] for a in ours["atoms"]], [a.charge for a in s.atoms], atol=1e-6)
