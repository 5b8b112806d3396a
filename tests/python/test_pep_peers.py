"""Peptides built by vorn_pep_tool, measured and read back by black-box peers (MDAnalysis,
MDTraj, gemmi, ParmEd)."""

import json
import warnings
from pathlib import Path

import numpy as np
import pytest

from peptool import build, error, run
from structtool import mda_file

mda = pytest.importorskip("MDAnalysis")
from MDAnalysis.lib.distances import calc_angles, calc_bonds, calc_dihedrals  # noqa: E402

warnings.filterwarnings("ignore", category=UserWarning)

SEQ20 = "ACDEFGHIKLMNPQRSTVWY"


def universe(path):
    return mda.Universe(str(path))


def backbone(u, name):
    return u.select_atoms(f"name {name}").positions


def test_backbone_geometry_and_explicit_dihedrals(tmp_path):
    n = len(SEQ20)
    rng = np.random.default_rng(7)
    phi = rng.uniform(-170, -50, n - 1).round(1)
    psi = rng.uniform(-60, 170, n - 1).round(1)
    omega = rng.uniform(170, 190, n - 1).round(1)
    fmt = lambda a: ",".join(map(str, a))  # noqa: E731
    path = build(tmp_path / "p.pdb", "--sequence", SEQ20, "--phi", fmt(phi), "--psi", fmt(psi),
                 "--omega", fmt(omega))
    u = universe(path)
    N, CA, C, O = (backbone(u, x) for x in ("N", "CA", "C", "O"))
    tol = 0.01  # three decimals in the PDB file
    np.testing.assert_allclose(calc_bonds(N, CA), 1.46, atol=tol)
    np.testing.assert_allclose(calc_bonds(CA, C), 1.52, atol=tol)
    np.testing.assert_allclose(calc_bonds(C[:-1], N[1:]), 1.33, atol=tol)
    np.testing.assert_allclose(calc_bonds(C, O), 1.23, atol=tol)
    np.testing.assert_allclose(np.degrees(calc_angles(CA[:-1], C[:-1], N[1:])), 116.643, atol=0.5)
    np.testing.assert_allclose(np.degrees(calc_angles(C[:-1], N[1:], CA[1:])), 121.382, atol=0.5)
    n_ca_c = {"G": 110.8914, "A": 111.068, "P": 112.7499, "W": 110.8914, "Y": 110.9288}
    measured = np.degrees(calc_angles(N, CA, C))
    for i, code in enumerate(SEQ20):
        if code in n_ca_c:
            assert measured[i] == pytest.approx(n_ca_c[code], abs=0.5)
    wrap = lambda a: (a + 180.0) % 360.0 - 180.0  # noqa: E731
    phi_m = np.degrees(calc_dihedrals(C[:-1], N[1:], CA[1:], C[1:]))
    psi_m = np.degrees(calc_dihedrals(N[:-1], CA[:-1], C[:-1], N[1:]))
    omega_m = np.degrees(calc_dihedrals(CA[:-1], C[:-1], N[1:], CA[1:]))
    np.testing.assert_allclose(wrap(phi_m - phi), 0, atol=0.3)
    np.testing.assert_allclose(wrap(psi_m - psi), 0, atol=0.3)
    np.testing.assert_allclose(wrap(omega_m - omega), 0, atol=0.3)


@pytest.mark.parametrize("preset,phi,psi", [("alpha", -57, -47), ("beta", -120, 130), ("ppii", -75, 145),
                                            ("extended", -120, 140)])
def test_presets_measured_by_ramachandran(tmp_path, preset, phi, psi):
    from MDAnalysis.analysis.dihedrals import Ramachandran

    u = universe(build(tmp_path / "p.pdb", "--sequence", SEQ20, "--preset", preset))
    angles = Ramachandran(u.select_atoms("protein")).run().results.angles[0]
    assert len(angles) == len(SEQ20) - 2
    np.testing.assert_allclose(angles[:, 0], phi, atol=0.3)
    np.testing.assert_allclose(angles[:, 1], psi, atol=0.3)


def test_dssp_assigns_helix_and_strand(tmp_path):
    md = pytest.importorskip("mdtraj")
    helix = md.load(build(tmp_path / "h.pdb", "--sequence", "A" * 20, "--preset", "alpha"))
    ss = "".join(md.compute_dssp(helix)[0])
    assert ss[1:-1] == "H" * 18, ss

    strand = md.load(build(tmp_path / "b.pdb", "--sequence", "V" * 10, "--preset", "beta"))
    ss = "".join(md.compute_dssp(strand)[0])
    assert "H" not in ss and "G" not in ss, ss
    # Three copies of the strand stacked 4.8 Å apart along the carbonyl direction pair as a sheet.
    xyz = strand.xyz[0]
    top = strand.topology
    ca, c, o = (top.select(f"name {x}") for x in ("CA", "C", "O"))
    axis = xyz[ca[-1]] - xyz[ca[0]]
    axis /= np.linalg.norm(axis)
    v = xyz[o[0]] - xyz[c[0]]
    v -= axis * np.dot(v, axis)
    v /= np.linalg.norm(v)
    sheet = md.Trajectory(np.concatenate([xyz - 0.48 * v, xyz, xyz + 0.48 * v])[None],
                          top.join(top).join(top))
    ss = "".join(md.compute_dssp(sheet)[0])
    assert ss[10:20].count("E") >= 3, ss


@pytest.mark.parametrize("preset", ["alpha", "beta", "ppii", "extended"])
def test_no_overlapping_atoms(tmp_path, preset):
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import shortest_path

    u = mda.Universe(build(tmp_path / "p.pdb", "--sequence", SEQ20 + SEQ20.lower().replace("g", ""),
                           "--preset", preset, "--oxt"), guess_bonds=True)
    n = len(u.atoms)
    b = u.bonds.indices
    hops = shortest_path(coo_matrix((np.ones(len(b)), (b[:, 0], b[:, 1])), shape=(n, n)), directed=False,
                         unweighted=True)
    d = mda.lib.distances.distance_array(u.atoms.positions, u.atoms.positions)
    far = np.triu(hops > 3, 1)
    # Backbone atoms more than three bonds apart keep van der Waals contact distances (in a helix
    # the carboxylate's OXT, eclipsing N, meets O(i-1) at 2.56 Å); fixed side-chain conformations
    # may come closer but never overlap.
    bb = np.isin(u.atoms.names, ["N", "CA", "C", "O", "OXT"])
    assert d[far & bb[:, None] & bb[None, :]].min() > 2.55
    assert d[far].min() > 1.7
    # Every heavy atom is bonded as built: one molecule.
    assert len(u.atoms.fragments) == 1


def test_written_files_read_by_peers(tmp_path):
    gemmi = pytest.importorskip("gemmi")
    seq = SEQ20 + "c"
    ref = universe(build(tmp_path / "p.pdb", "--sequence", seq, "--preset", "alpha", "--oxt"))
    names = list(ref.atoms.names)
    resnames = list(ref.residues.resnames)
    assert len(resnames) == len(seq)
    assert names.count("OXT") == 1
    for ext in ("pdb", "cif", "gro"):
        path = build(tmp_path / f"p.{ext}", "--sequence", seq, "--preset", "alpha", "--oxt")
        if ext != "cif":
            u = universe(path)
            assert list(u.atoms.names) == names
            assert list(u.residues.resnames) == resnames
            np.testing.assert_allclose(u.atoms.positions, ref.atoms.positions, atol=0.006)
        if ext == "pdb":
            st = gemmi.read_structure(path)
            assert [a.name for r in st[0][0] for a in r] == names
            assert [r.name for r in st[0][0]] == resnames
            assert [r.seqid.num for r in st[0][0]] == list(range(1, len(seq) + 1))
        elif ext == "cif":
            # gemmi's CIF parser on the atom-site table (the written file holds no model number,
            # so gemmi's structure builder makes no model of it).
            table = gemmi.cif.read(path).sole_block().find("_atom_site.", ["label_atom_id", "label_comp_id",
                                                                           "label_seq_id", "Cartn_x"])
            rows = [[gemmi.cif.as_string(v) for v in row] for row in table]
            assert [r[0] for r in rows] == names
            assert list(dict.fromkeys((int(r[2]), r[1]) for r in rows)) == list(enumerate(resnames, 1))
            np.testing.assert_allclose([float(r[3]) for r in rows], ref.atoms.positions[:, 0], atol=0.002)
    parmed = pytest.importorskip("parmed")
    s = parmed.load_file(str(tmp_path / "p.pdb"))
    assert [a.name for a in s.atoms] == names
    assert [r.name for r in s.residues] == resnames


def test_d_residues_have_mirrored_chirality(tmp_path):
    codes = SEQ20.replace("G", "")
    u = universe(build(tmp_path / "p.pdb", "--sequence", codes + codes.lower(), "--preset", "alpha"))
    imp = []
    for res in u.residues:
        a = {x.name: x.position for x in res.atoms}
        imp.append(np.degrees(calc_dihedrals(a["N"], a["C"], a["CA"], a["CB"])))
    imp = np.array(imp)
    n = len(codes)
    assert (imp[:n] > 100).all() and (imp[n:] < -100).all(), imp
    np.testing.assert_allclose(imp[:n], -imp[n:], atol=0.3)


def neopetrosiamide(tmp_path):
    """Model 1 of a real NMR peptide with three disulfide bridges (hydrogens included), written by
    MDAnalysis, its methionine sulfoxide (SME, which the peptide builder does not know) named MET."""
    u = mda.Universe(str(mda_file("nmr_neopetrosiamide.pdb")))
    path = tmp_path / "neo.pdb"
    u.atoms.write(str(tmp_path / "neo_sme.pdb"))
    u.select_atoms("resname SME").residues.resnames = "MET"
    u.atoms.write(str(path))
    return u, path


def test_unknown_residue_of_a_read_file(tmp_path):
    neopetrosiamide(tmp_path)
    out = tmp_path / "never.pdb"
    assert error("mutate", "--input", tmp_path / "neo_sme.pdb", "--mutation", "F1A", "--output", out)["error"] == \
        "unknown residue name 'SME' at resid 24"
    assert not out.exists()


def test_mutations_keep_the_backbone(tmp_path):
    u, path = neopetrosiamide(tmp_path)
    first = u.residues[0]
    out = tmp_path / "mut.pdb"
    run("mutate", "--input", path, "--mutation", f"{mda.lib.util.convert_aa_code(first.resname)}1W",
        "--mutation", "C3A", "--mutation", "M24G", "--output", out)
    m = universe(out)
    assert m.residues[0].resname == "TRP" and m.residues[2].resname == "ALA"
    for name in ("N", "CA", "C", "O"):
        np.testing.assert_allclose(m.select_atoms(f"name {name}").positions,
                                   u.select_atoms(f"name {name}").positions, atol=1e-3)
    assert set(m.residues[2].atoms.names) == {"N", "CA", "C", "O", "CB"}
    assert len(m.residues[0].atoms) == 14
    assert list(m.residues[23].atoms.names) == ["N", "CA", "C", "O"]


def test_c_terminal_mutation_keeps_both_oxygens(tmp_path):
    """adk_open ends in CHARMM's OT1/OT2: the mutated residue keeps them as O and OXT."""
    u = mda.Universe(str(mda_file("adk_open.pdb")))
    u.select_atoms("resname HSD").residues.resnames = "HID"
    path = tmp_path / "adk.pdb"
    u.atoms.write(str(path))
    out = tmp_path / "mut.pdb"
    run("mutate", "--input", path, "--mutation", "G214A", "--output", out)
    m = universe(out).residues[-1]
    assert m.resname == "ALA"
    assert list(m.atoms.names) == ["N", "CA", "C", "O", "OXT", "CB"]
    np.testing.assert_allclose(m.atoms[3:5].positions, u.select_atoms("name OT1 OT2").positions, atol=1e-3)


def test_disulfides_found_where_the_sulfurs_are(tmp_path):
    u, path = neopetrosiamide(tmp_path)
    sg = u.select_atoms("resname CYS and name SG")
    d = mda.lib.distances.distance_array(sg.positions, sg.positions)
    expected = {tuple(sorted((sg[i].resid, sg[j].resid))) for i in range(len(sg)) for j in range(i + 1, len(sg))
                if d[i, j] < 2.5}
    assert expected == {(3, 26), (7, 12), (18, 28)}
    out = tmp_path / "ss.pdb"
    run("mutate", "--input", path, "--mutation", "N15N", "--detect-ss", "--output", out)
    m = universe(out)
    assert {r.resid for r in m.residues if r.resname == "CYX"} == {3, 7, 12, 18, 26, 28}
    gemmi = pytest.importorskip("gemmi")
    st = gemmi.read_structure(str(out))
    conect = [line for line in out.read_text().splitlines() if line.startswith("CONECT")]
    assert conect, "bond records for the bridges"
    serial_to_resid = {a.serial: r.seqid.num for r in st[0][0] for a in r}
    pairs = set()
    for line in conect:
        serials = [int(line[i:i + 5]) for i in range(6, len(line.rstrip()), 5)]
        for s in serials[1:]:
            pairs.add(tuple(sorted((serial_to_resid[serials[0]], serial_to_resid[s]))))
    assert pairs == expected


@pytest.mark.parametrize("args,message", [
    (["--sequence", "AXG"], "unknown amino acid 'X'"),
    (["--sequence", "AG", "--phi", "-60"], "must provide both phi and psi or neither"),
    (["--sequence", "AGA", "--phi", "-60", "--psi", "-40"], "phi/psi arrays must have length sequence_len - 1"),
    (["--sequence", "AGA", "--phi", "-60,nan", "--psi", "-40,-40"], "phi[1] must be a finite angle, got nan"),
    (["--sequence", "AG", "--phi", "-60", "--psi", "inf"], "psi[0] must be a finite angle, got inf"),
    (["--sequence", "AP", "--phi", "60", "--psi", "140"],
     "proline at residue 2: phi 60 puts its ring onto residue 1 (CD 1.01 A from its C); a proline takes phi near "
     "-65 (L) or +65 (D)"),
    (["--three", "ALA-PCA"], "PCA (pyroglutamate) can only be the first residue of a chain, found at position 2"),
    (["--sequence", "AG", "--phi", "-60", "--psi", "-40", "--omega", "1,2"],
     "omega array must have length sequence_len - 1"),
    (["--three", "ALA-FOO"], "unknown residue name 'FOO'"),
    (["--three", "ACE-ALA"], "terminal cap residue 'ACE' is not allowed in three-letter sequence builders; "
                             "build peptide first, then apply caps"),
    (["--sequence", "AG", "--preset", "coil"], "unknown preset 'coil'"),
    ([], "provide sequence, three_letter, or json_path"),
])
def test_bad_input_writes_no_file(tmp_path, args, message):
    out = tmp_path / "never.pdb"
    assert error("build", *args, "--output", out)["error"] == message
    assert not out.exists()


@pytest.mark.parametrize("spec,message", [
    ('{"residues": ["ALA"], "chains": [{"id": "AB", "residues": ["GLY"]}]}',
     "chain id must be one character, got 'AB'"),
    ('{"residues": ["ALA", "GLY"], "mutations": ["G1A"]}', "mutation at position 1: expected GLY but found ALA"),
    ('{"residues": ["ALA"], "mutations": ["A5G"]}', "position 5 out of range (1..=1): a mutation's number counts the residues from 1 in file order (caps left out), not residue numbers"),
    ('{"residues": ["ALA"], "oxt": "yes"}', "invalid JSON in '{path}': invalid type: string \"yes\", expected a "
                                            "boolean at line 1 column 34"),
])
def test_bad_build_specifications_write_no_file(tmp_path, spec, message):
    path = tmp_path / "spec.json"
    out = tmp_path / "never.pdb"
    path.write_text(spec)
    assert error("build", "--json", path, "--output", out)["error"] == message.format(path=path)
    assert not out.exists()


def test_build_specification_output_and_stdout(tmp_path):
    out = tmp_path / "spec_out.gro"
    spec = tmp_path / "spec.json"
    spec.write_text(f'{{"chains": [["A", ["ALA", "CYS"]], ["B", ["GLY"]]], "oxt": true, "output": "{out}"}}')
    run("build", "--json", spec)
    u = universe(out)
    assert list(u.residues.resnames) == ["ALA", "CYS", "GLY"]
    assert (u.atoms.names == "OXT").sum() == 2
    text = run("build", "--sequence", "AC", "--format", "pdb")
    assert text.count("ATOM  ") == 11 and text.endswith("END\n")


# ---- geometry against amber14, chains, D residues, long chains ----

AMBER14 = ("amber14-all.xml",)


# The protonation variants as OpenMM's hydrogen placement names them; it reads ASH, GLH and the
# histidines under their base names (and LYN not at all), so each is asked for by its variant.
VARIANTS = ("ASH", "GLH", "HID", "HIE", "HIP", "LYN")


def amber14_terms(path):
    """Heavy-atom bonds (Å) and angles (degrees) of a written peptide with amber14's r0 and theta0:
    OpenMM adds the hydrogens (each residue written under a variant's name protonated as that
    variant) and builds the System; returns (atoms, bonds, angles) with bonds as (i, j, r0) and
    angles as (i, j, k, theta0)."""
    app = pytest.importorskip("openmm.app")
    from openmm import HarmonicAngleForce, HarmonicBondForce

    text = Path(path).read_text()
    written = [line[17:20] for line in text.splitlines() if line.startswith("ATOM") and line[12:16] == " CA "]
    base = Path(path).with_suffix(".openmm.pdb")
    base.write_text(text.replace(" LYN ", " LYS "))
    pdb = app.PDBFile(str(base))
    ff = app.ForceField(*AMBER14)
    model = app.Modeller(pdb.topology, pdb.positions)
    model.addHydrogens(ff, variants=[name if name in VARIANTS else None for name in written])
    system = ff.createSystem(model.topology, nonbondedMethod=app.NoCutoff, constraints=None)
    atoms = list(model.topology.atoms())
    heavy = [a.element.symbol != "H" for a in atoms]
    bonds, angles = [], []
    for f in system.getForces():
        if isinstance(f, HarmonicBondForce):
            for n in range(f.getNumBonds()):
                i, j, r0, _ = f.getBondParameters(n)
                if heavy[i] and heavy[j]:
                    bonds.append((i, j, r0._value * 10))
        elif isinstance(f, HarmonicAngleForce):
            for n in range(f.getNumAngles()):
                i, j, k, t0, _ = f.getAngleParameters(n)
                if heavy[i] and heavy[j] and heavy[k]:
                    angles.append((i, j, k, np.degrees(t0._value)))
    xyz = np.array(model.positions.value_in_unit(model.positions.unit)) * 10
    return atoms, xyz, bonds, angles, (ff, model, system)


# Angles the residue records take from crystal structures rather than from amber14's theta0: the
# five-membered rings (amber's histidine theta0 add up to 597 degrees, more than a closed pentagon's
# 540; proline's ring is puckered), leucine's CA-CB-CG (116.1) and cysteine's CA-CB-SG (113.8).
HISTIDINES = ("HIS", "HID", "HIE", "HIP")
RING5 = {**{h: {"CG", "ND1", "CE1", "NE2", "CD2"} for h in HISTIDINES}, "PRO": {"N", "CA", "CB", "CG", "CD"}}
CRYSTAL = {("LEU", "CA", "CB", "CG"): 116.1, ("CYS", "CA", "CB", "SG"): 113.8}


def builder_residues():
    """The three-letter names the builder builds, from its own table, less those amber14 has no
    template for: MSE and PCA, and CYX, which it templates only bridged (its record is CYS's)."""
    names = json.loads(run("residues"))
    assert {"ASH", "GLH", "HID", "HIE", "HIP", "LYN", "CYX"} <= set(names)
    return [n for n in names if n not in ("MSE", "PCA", "CYX")]


def assert_matches_amber14(path, ring_count, crystal):
    atoms, xyz, bonds, angles, _ = amber14_terms(path)
    label = lambda i: f"{atoms[i].residue.name}{atoms[i].residue.index + 1}:{atoms[i].name}"  # noqa: E731
    bad = [(label(i), label(j), round(float(np.linalg.norm(xyz[i] - xyz[j])), 3), round(r0, 3))
           for i, j, r0 in bonds if abs(np.linalg.norm(xyz[i] - xyz[j]) - r0) > 0.03]
    assert not bad, bad
    bad, ring_sums, seen = [], {}, set()
    for i, j, k, t0 in angles:
        res = atoms[j].residue
        names = (atoms[i].name, atoms[j].name, atoms[k].name)
        measured = float(np.degrees(calc_angles(xyz[i], xyz[j], xyz[k])))
        ring = RING5.get(res.name, set())
        if res.name == "PRO" and names[1] == "N" and atoms[i].residue != atoms[k].residue:
            continue  # C(i-1)-N-CD
        if names[1] in ring and (res.name in HISTIDINES or set(names) <= ring):
            if set(names) <= ring:
                ring_sums[res.index] = ring_sums.get(res.index, 0.0) + measured
            continue
        key = (res.name, *(names if names[0] < names[2] else names[::-1]))
        if key in CRYSTAL:
            seen.add(key)
            assert measured == pytest.approx(CRYSTAL[key], abs=0.3)
        elif abs(measured - t0) > 5.0:
            bad.append((label(i), label(j), label(k), round(measured, 1), round(t0, 1)))
    assert not bad, bad
    assert seen == crystal
    assert len(ring_sums) == ring_count
    for index, total in ring_sums.items():
        assert 525.0 < total <= 540.1, (index, total)


@pytest.mark.parametrize("preset", ["alpha", "beta", "ppii", "extended"])
def test_every_residue_matches_amber14(tmp_path, preset):
    """Bond lengths within 0.03 Å and bond angles within 5 degrees of amber14 (OpenMM) for the 20
    residues, L and D, with the C-terminal carboxylate; five-membered rings close, and proline's
    C(i-1)-N-CD follows phi."""
    seq = SEQ20 + SEQ20.lower().replace("g", "")
    path = build(tmp_path / "p.pdb", "--sequence", seq, "--preset", preset, "--oxt")
    assert_matches_amber14(path, seq.upper().count("H") + seq.upper().count("P"), set(CRYSTAL))


@pytest.mark.parametrize("preset", ["alpha", "extended"])
def test_every_residue_of_the_builders_table_matches_amber14(tmp_path, preset):
    """The same bounds for every residue the builder names, the protonation variants included:
    ASH and GLH carry a carboxylic acid (C-OH 1.364 Å, C-C-OH 110 degrees in amber14), not the
    carboxylate of ASP and GLU."""
    names = builder_residues() + ["GLY"]  # amber14 has no C-terminal form of the variants
    path = build(tmp_path / "v.pdb", "--three", "-".join(names), "--preset", preset, "--oxt")
    assert_matches_amber14(path, sum(n in RING5 for n in names), set(CRYSTAL))
    u = universe(path)
    for resname, carbon, hydroxyl in (("ASH", "CG", "OD2"), ("GLH", "CD", "OE2")):
        c, o = (u.select_atoms(f"resname {resname} and name {n}").positions for n in (carbon, hydroxyl))
        assert calc_bonds(c, o)[0] == pytest.approx(1.364, abs=0.005)


def minimised(path, steps=500):
    """Energy (kJ/mol) before and after OpenMM's minimiser on amber14, hydrogens added."""
    mm = pytest.importorskip("openmm")
    _, _, _, _, (ff, model, system) = amber14_terms(path)
    context = mm.Context(system, mm.VerletIntegrator(0.001), mm.Platform.getPlatformByName("Reference"))
    context.setPositions(model.positions)
    energy = lambda: context.getState(getEnergy=True).getPotentialEnergy()._value  # noqa: E731
    before = energy()
    mm.LocalEnergyMinimizer.minimize(context, 10.0, steps)
    return before, energy()


def heavy_clash(path):
    """Closest approach of two heavy atoms more than three bonds apart (MDAnalysis' guessed bonds)."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import shortest_path

    u = mda.Universe(str(path), guess_bonds=True)
    n = len(u.atoms)
    b = u.bonds.indices
    hops = shortest_path(coo_matrix((np.ones(len(b)), (b[:, 0], b[:, 1])), shape=(n, n)), directed=False,
                         unweighted=True)
    d = mda.lib.distances.distance_array(u.atoms.positions, u.atoms.positions)
    return d[np.triu(hops > 3, 1)].min()


@pytest.mark.parametrize("preset", ["extended", "alpha", "ppii"])
def test_d_residues_take_mirrored_angles_and_minimise(tmp_path, preset):
    """ApA puts its D-proline clear of the previous carbonyl; an all-D 20-mer has no clash and
    OpenMM minimises it from a moderate energy."""
    apa = build(tmp_path / "apa.pdb", "--sequence", "ApA", "--preset", preset, "--oxt")
    assert heavy_clash(apa) > 2.5
    u = universe(apa)
    pro = {a.name: a.position for a in u.residues[1].atoms}
    c_prev = u.residues[0].atoms.select_atoms("name C").positions[0]
    assert np.linalg.norm(pro["CD"] - c_prev) > 2.3
    before, after = minimised(apa)
    assert after < before < 1e3
    # An all-D chain is the mirror image of the all-L one: the same closest contacts (the alpha
    # preset's proline and aromatic rings meet the carbonyl O four residues back, as in L).
    all_d = build(tmp_path / "d.pdb", "--sequence", SEQ20.lower(), "--preset", preset, "--oxt")
    all_l = build(tmp_path / "l.pdb", "--sequence", SEQ20, "--preset", preset, "--oxt")
    assert heavy_clash(all_d) == pytest.approx(heavy_clash(all_l), abs=0.002)
    if preset != "alpha":
        assert heavy_clash(all_d) > 2.5
    from MDAnalysis.analysis.dihedrals import Ramachandran

    angles = Ramachandran(universe(all_d).select_atoms("protein")).run().results.angles[0]
    phi, psi = {"extended": (-120, 140), "alpha": (-57, -47), "ppii": (-75, 145)}[preset]
    np.testing.assert_allclose(angles, np.tile([-phi, -psi], (len(angles), 1)), atol=0.3)
    # Before, with L angles, the all-D 20-mer started near 1.5e6 kJ/mol.
    d_before, d_after = minimised(all_d)
    assert d_after < d_before < 1e4


def test_chains_are_placed_clear_of_each_other(tmp_path):
    spec = tmp_path / "spec.json"
    spec.write_text('{"chains": [{"id": "A", "residues": ["CYS", "ALA", "CYS"]}, '
                    '{"id": "B", "residues": ["CYS", "ALA", "CYS"], "preset": "alpha"}, '
                    '{"id": "C", "residues": ["CYS", "ALA", "CYS"]}], "detect_ss": true}')
    out = tmp_path / "abc.pdb"
    report = json.loads(run("build", "--json", spec, "--output", out))
    assert report["disulfides"] == 0 and report["clashes"] == []
    u = universe(out)
    assert "CYX" not in set(u.residues.resnames) and "CONECT" not in out.read_text()
    segs = [u.select_atoms(f"chainID {c}").positions for c in "ABC"]
    for i in range(3):
        for j in range(i + 1, 3):
            assert mda.lib.distances.distance_array(segs[i], segs[j]).min() > 2.0


def test_rdkit_sees_mutated_d_residues_stay_d(tmp_path):
    Chem = pytest.importorskip("rdkit.Chem")
    out = tmp_path / "m.pdb"
    run("mutate", "--sequence", "aaaaa", "--mutation", "A3V", "--mutation", "A4W", "--output", out)
    mol = Chem.MolFromPDBFile(str(out), removeHs=False)
    Chem.AssignStereochemistryFrom3D(mol)
    labels = {}
    for atom in mol.GetAtoms():
        info = atom.GetPDBResidueInfo()
        if info.GetName().strip() == "CA":
            labels[(info.GetResidueName(), info.GetResidueNumber())] = atom.GetProp("_CIPCode")
    # D-alanine, D-valine and D-tryptophan are all R.
    assert labels == {("ALA", 1): "R", ("ALA", 2): "R", ("VAL", 3): "R", ("TRP", 4): "R", ("ALA", 5): "R"}


def test_pyroglutamate_ring_is_closed(tmp_path):
    u = mda.Universe(build(tmp_path / "pca.pdb", "--three", "PCA-ALA-GLY", "--preset", "ppii"), guess_bonds=True)
    pca = u.residues[0]
    assert pca.resname == "PCA"
    ring = {tuple(sorted((b[0].name, b[1].name))) for b in pca.atoms.bonds}
    assert ("CD", "N") in ring and ("CD", "OE1") in ring
    a = {x.name: x.position for x in pca.atoms}
    assert np.linalg.norm(a["CD"] - a["N"]) == pytest.approx(1.35, abs=0.01)


def test_long_chains_are_written_as_asked_or_refused(tmp_path):
    seq = "A" * 600
    out = tmp_path / "long.pdb"
    message = error("build", "--sequence", seq, "--output", out)["error"]
    assert message.startswith(f"failed to write '{out}': atom ")
    assert "outside the PDB format's coordinate range -999.999 to 9999.999 A; write mmCIF" in message
    assert list(tmp_path.iterdir()) == []
    stdout = error("build", "--sequence", seq)["error"]
    assert stdout.startswith("write failed: atom ") and "read tmp failed" not in stdout
    cif = tmp_path / "long.cif"
    run("build", "--sequence", seq, "--output", cif)
    gemmi = pytest.importorskip("gemmi")
    table = gemmi.cif.read(str(cif)).sole_block().find("_atom_site.", ["label_seq_id", "Cartn_x"])
    assert int(table[len(table) - 1][0]) == 600


def test_clashes_reported_with_the_closest_contact(tmp_path):
    """The alpha preset's prolines and side chains mutated into villin (OpenMM's test.pdb) report
    their closest contact below 2.5 Å; regular chains report none."""
    assert json.loads(run("build", "--sequence", "ACDEGHKLMNQRSV", "--preset", "alpha", "--output",
                          tmp_path / "a.pdb"))["clashes"] == []
    helix = json.loads(run("build", "--sequence", "AAAAPAAAA", "--preset", "alpha", "--output", tmp_path / "p.pdb"))
    assert [(c["first"], c["second"]) for c in helix["clashes"]] == [("O ALA 1 (chain A)", "CD PRO 5 (chain A)")]
    assert helix["clashes"][0]["distance"] == pytest.approx(1.9, abs=0.02)
    app = pytest.importorskip("openmm.app")
    villin = tmp_path / "villin.pdb"
    mda.Universe(str(Path(app.__file__).parent / "data" / "test.pdb")).select_atoms("protein").write(str(villin))
    report = json.loads(run("mutate", "--input", villin, "--mutation", "F6F", "--mutation", "S2A",
                            "--output", tmp_path / "v.pdb"))
    clashes = {c["what"]: c for c in report["clashes"]}
    assert set(clashes) <= {"F6F", "S2A"} and "F6F" in clashes, report
    assert clashes["F6F"]["distance"] < 2.5 and "PHE 6" in clashes["F6F"]["first"] + clashes["F6F"]["second"]


def test_insertion_codes_keep_their_residues(tmp_path):
    """1A2C numbers residues with insertion codes (36, 36A, ...): the protein, written by MDAnalysis
    from PDB2PQR's file, comes back with every residue, each code in place, and mutation positions
    count them as residues."""
    u = mda.Universe(str(mda_file("1A2C.pqr")))
    protein = u.select_atoms("protein")
    path = tmp_path / "1a2c.pdb"
    protein.write(str(path))
    ref = universe(path)
    keys = [(r.resid, r.icode) for r in ref.residues]
    assert len(keys) == 298 and sum(bool(k[1]) for k in keys) > 10
    position = next(i for i, r in enumerate(ref.residues, 1) if r.icode)
    code = mda.lib.util.convert_aa_code(ref.residues[position - 1].resname)
    out = tmp_path / "mut.pdb"
    run("mutate", "--input", path, "--mutation", f"{code}{position}A", "--output", out)
    m = universe(out)
    assert [(r.resid, r.icode) for r in m.residues] == keys
    assert m.residues[position - 1].resname == "ALA" and ref.residues[position - 1].icode
    assert len(m.atoms) == len(ref.atoms) - len(ref.residues[position - 1].atoms) + 5 - (code == "G")


def test_mmcif_alternate_locations_are_read_once(tmp_path):
    """4E43 as gemmi's mmCIF (waters and ligands removed) holds 34 atoms in two conformers: the
    rebuilt structure has the atoms of the PDB, none twice."""
    gemmi = pytest.importorskip("gemmi")
    st = gemmi.read_structure(str(mda_file("4E43.pdb")))
    st.remove_ligands_and_waters()
    st.setup_entities()
    cif = tmp_path / "4e43.cif"
    st.make_mmcif_document().write_file(str(cif))
    pdb = tmp_path / "4e43.pdb"
    st.write_pdb(str(pdb))
    second = mda.lib.util.convert_aa_code(universe(pdb).residues[1].resname)
    outs = []
    for source in (pdb, cif):
        out = tmp_path / f"from_{source.suffix[1:]}.pdb"
        run("mutate", "--input", source, "--mutation", f"{second}2{second}", "--output", out)
        outs.append(universe(out))
    from_pdb, from_cif = outs
    names = [(a.chainID, a.resid, a.icode, a.name) for a in from_cif.atoms]
    assert len(names) == len(set(names)) == len(from_pdb.atoms)
    np.testing.assert_allclose(from_cif.atoms.positions, from_pdb.atoms.positions, atol=1e-3)


def neopetrosiamide_dimer(tmp_path):
    """Two copies of neopetrosiamide 30 Å apart, each numbered 1-28, as MD programs write them:
    blank chain letters and a TER record between the copies."""
    u, path = neopetrosiamide(tmp_path)
    # Its methionine sulfoxide (HETATM) is left out, so that pdb2gmx knows every residue.
    lines = [line for line in path.read_text().splitlines() if line.startswith("ATOM")]
    blank = [line[:21] + " " + line[22:] for line in lines]
    moved = []
    for line in blank:
        x = float(line[30:38]) + 30.0
        moved.append(f"{line[:30]}{x:8.3f}{line[38:]}")
    dimer = tmp_path / "dimer.pdb"
    dimer.write_text("\n".join(blank + ["TER"] + moved + ["END"]) + "\n")
    return u.select_atoms("not resid 24"), dimer


def test_chains_separated_only_by_ter_stay_apart(tmp_path):
    """Each copy keeps its own chain, its disulfides join its own cysteines, and `gmx pdb2gmx`
    takes the output as it takes the input. CHARMM CRD segments are kept apart the same way."""
    u, dimer = neopetrosiamide_dimer(tmp_path)
    out = tmp_path / "ss.pdb"
    run("mutate", "--input", dimer, "--mutation", "N15N", "--detect-ss", "--output", out)
    text = out.read_text()
    assert sum(line.startswith("TER") for line in text.splitlines()) == 2
    m = universe(out)
    half = len(u.atoms) - (len(u.residues[14].atoms) - 8)  # the rebuilt ASN 15 has no hydrogens
    assert len(m.residues) == 54 and len(m.atoms) == half + len(u.atoms)
    bonds = [[int(line[i:i + 5]) for i in range(6, len(line.rstrip()), 5)]
             for line in text.splitlines() if line.startswith("CONECT")]
    pairs = {tuple(sorted((b[0], p))) for b in bonds for p in b[1:]}
    assert len(pairs) == 6 and all((a <= half) == (b <= half) for a, b in pairs)

    crd = tmp_path / "dimer.crd"
    two = mda.Merge(u, u)
    two.add_TopologyAttr("segids", ["PROA", "PROB"])
    two.del_TopologyAttr("chainIDs")  # else MDAnalysis writes the chain letter as the segment
    two.atoms.write(str(crd))
    out_crd = tmp_path / "out.crd"
    run("mutate", "--input", crd, "--mutation", "N15N", "--output", out_crd)
    back = mda.Universe(str(out_crd))
    assert list(back.segments.segids) == ["PROA", "PROB"] and len(back.residues) == 54

    import shutil
    import subprocess

    if shutil.which("gmx") is None:
        pytest.skip("GROMACS is not installed")
    for source in (dimer, out):
        work = tmp_path / f"gmx_{source.stem}"
        work.mkdir()
        done = subprocess.run(["gmx", "-quiet", "pdb2gmx", "-f", str(source), "-o", "conf.gro", "-p", "topol.top",
                               "-ff", "amber99sb-ildn", "-water", "none", "-ignh"], cwd=work, capture_output=True,
                              text=True, input="1\n" * 8)
        assert done.returncode == 0, (source.name, done.stderr[-1500:])


def test_crd_output_has_one_segment_per_chain(tmp_path):
    """MDAnalysis reads a 20-residue peptide written as CHARMM CRD as one segment."""
    path = build(tmp_path / "p.crd", "--sequence", SEQ20, "--preset", "alpha")
    u = universe(path)
    assert len(u.residues) == 20 and len(u.segments) == 1


@pytest.mark.parametrize("args", [["--preset", "alpha"], ["--preset", "beta"], []])
def test_omega_is_used_with_presets_and_defaults(tmp_path, args):
    """A cis omega asked with a preset, or with the default backbone, is built as given (MDTraj's
    omega), not dropped for the trans default."""
    md = pytest.importorskip("mdtraj")
    path = build(tmp_path / "p.pdb", "--sequence", "AAAAA", *args, "--omega", "0,0,180,0")
    _, omega = md.compute_omega(md.load(path))
    off = (np.degrees(omega[0]) - [0, 0, 180, 0] + 180.0) % 360.0 - 180.0
    np.testing.assert_allclose(off, 0.0, atol=0.5)
