"""Chains as the analyses see them, on files no one here wrote:

- Ramachandran angles of a residue subset take their neighbours from the chain, and a C-N pair
  that is no peptide bond (a gap, the start of another chain in a GRO file) gives no angle;
- polymer chains are bonded molecules, else chain ids, else the residues of a file whose residues
  are its molecules, and a branched selection is refused by the plans that walk a chain;
- massless beads have a centre (their geometric one) in every plan that takes a group's centre.
"""

from __future__ import annotations

import numpy as np
import pytest

quor_py = pytest.importorskip("quor_py")
mda = pytest.importorskip("MDAnalysis")
datafiles = pytest.importorskip("MDAnalysisTests.datafiles")
pytestmark = pytest.mark.filterwarnings("ignore")


def rama(system, traj, text):
    traj.reset()
    return quor_py.PyRamaPlan(system.select(text)).run(traj, system)


@pytest.fixture(scope="module")
def adk():
    system = quor_py.PySystem.from_file(datafiles.GRO)
    traj = quor_py.open_trajectory_auto(datafiles.XTC, system)
    return system, traj, rama(system, traj, "protein")


def columns(full, labels):
    at = [full["labels"].index(label) for label in labels]
    return full["phi"][:, at], full["psi"][:, at]


@pytest.mark.parametrize("text", ["resid 5:10", "resname GLY", "resname PRO and resid 80:200", "name CA and resid 100"])
def test_rama_of_a_residue_subset_equals_the_whole_chain(adk, text):
    system, traj, full = adk
    sub = rama(system, traj, text)
    phi, psi = columns(full, sub["labels"])
    np.testing.assert_array_equal(sub["phi"], phi)
    np.testing.assert_array_equal(sub["psi"], psi)
    # Only the chain's own ends lack an angle.
    assert np.isfinite(sub["phi"][:, [label != "MET:1" for label in sub["labels"]]]).all()


def test_rama_gap_in_the_chain_gives_no_angle(adk, tmp_path):
    """Residues 50-52 removed (MDAnalysis writes the rest as a GRO): no phi for 53, no psi for 49."""
    system, traj, full = adk
    u = mda.Universe(datafiles.GRO, datafiles.XTC)
    kept = u.select_atoms("protein and not resid 50:52")
    path = tmp_path / "gap.gro"
    kept.write(str(path))
    gapped = quor_py.PySystem.from_file(str(path))
    out = rama(gapped, quor_py.open_trajectory_auto(str(path), gapped), "all")
    label49 = next(label for label in out["labels"] if label.endswith(":49"))
    label53 = next(label for label in out["labels"] if label.endswith(":53"))
    i49, i53 = out["labels"].index(label49), out["labels"].index(label53)
    assert np.isnan(out["phi"][0, i53]) and np.isnan(out["psi"][0, i49])
    # Every angle away from the gap is the whole chain's.
    phi, psi = columns(full, out["labels"])
    keep = [k for k in range(len(out["labels"])) if k not in (i49, i53)]
    # (the GRO file keeps coordinates to 0.01 Å)
    np.testing.assert_allclose(out["phi"][0, keep], phi[0, keep], atol=0.05)
    np.testing.assert_allclose(out["psi"][0, keep], psi[0, keep], atol=0.05)


def test_rama_chains_of_a_gro_file_are_not_joined(tmp_path):
    """4E43's three chains written as a GRO, which has no chain ids: the first residue of each
    chain has no phi (the C before it belongs to another chain, tens of Å away)."""
    u = mda.Universe(datafiles.PDB_full)
    protein = u.select_atoms("protein")
    starts = [seg.atoms.select_atoms("protein").residues[0].resid for seg in u.segments
              if len(seg.atoms.select_atoms("protein"))]
    path = tmp_path / "4e43.gro"
    protein.write(str(path))
    system = quor_py.PySystem.from_file(str(path))
    out = rama(system, quor_py.open_trajectory_auto(str(path), system), "all")
    assert len(set(system.atom_table()["chain"])) == 1 and len(starts) == 3
    # Without chain ids the angles are those of the PDB with its chains: a chain's first residue
    # has no phi, its last no psi.
    pdb = quor_py.PySystem.from_file(datafiles.PDB_full)
    with_chains = rama(pdb, quor_py.PyTrajectory.open_pdb(datafiles.PDB_full, pdb), "protein")
    assert out["labels"] == with_chains["labels"]
    for key in ("phi", "psi"):
        ours, theirs = out[key], with_chains[key]
        np.testing.assert_array_equal(np.isnan(ours), np.isnan(theirs))
        turn = np.abs((np.nan_to_num(ours - theirs) + 180.0) % 360.0 - 180.0)
        # The GRO file keeps coordinates to 0.01 Å and both positions of the PDB's alternate atoms.
        assert np.median(turn) < 0.5
    assert np.isnan(out["phi"][0]).sum() >= 3


# ---- polymer chains -------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def plength():
    system = quor_py.PySystem.from_file(datafiles.Plength)
    names = sorted({n for n in system.atom_table()["name"] if n.upper().startswith(("C", "N"))})
    return system, system.select("name " + " ".join(names)), lambda: quor_py.open_trajectory_auto(datafiles.Plength,
                                                                                                   system)


def test_polymer_chains_of_a_gro_melt_are_its_residues(plength):
    """plength.gro: 24 molecules, each one residue, no bonds and one chain id."""
    system, sel, traj = plength
    u = mda.Universe(datafiles.Plength)
    ends = np.asarray(quor_py.PyEndToEndPlan(sel).run(traj(), system))
    assert ends.shape == (1, 24)
    want = [np.linalg.norm(np.diff(r.atoms.select_atoms("name C* N*").positions[[0, -1]], axis=0))
            for r in u.residues]
    np.testing.assert_allclose(ends[0], want, rtol=1e-5)
    centres, counts = quor_py.PyBondLengthDistributionPlan(sel, 40, 8.0).run(traj(), system)
    assert counts.sum() == 24 * 280 and centres[counts > 0].max() < 2.0


def test_polymer_residue_rule_leaves_protein_traces_whole(adk):
    """A CA trace of a protein in a GRO file (one CA per residue) stays one chain."""
    system, traj, _ = adk
    traj.reset()
    ends = np.asarray(quor_py.PyEndToEndPlan(system.select("name CA and protein")).run(traj, system))
    assert ends.shape[1] == 1
    traj.reset()
    backbone = np.asarray(quor_py.PyEndToEndPlan(system.select("backbone and not name O OXT")).run(traj, system))
    assert backbone.shape[1] == 1


def test_polymer_residue_rule_leaves_nucleic_backbones_whole(tmp_path):
    """1K5I's RNA (CHARMM names ADE ... URA) written as a GRO: its P and C4' atoms, two per residue,
    stay one chain rather than a chain per nucleotide."""
    u = mda.Universe(datafiles.RNA_PDB)
    rna = u.select_atoms("resname ADE CYT GUA URA")
    path = tmp_path / "rna.gro"
    rna.write(str(path))
    system = quor_py.PySystem.from_file(str(path))
    sel = system.select("name P C4'")
    traj = quor_py.open_trajectory_auto(str(path), system)
    ends = np.asarray(quor_py.PyEndToEndPlan(sel).run(traj, system))
    assert ends.shape == (1, 1)


@pytest.fixture(scope="module")
def eicosane(tmp_path_factory):
    """Eicosane with its hydrogens, embedded by RDKit and written as a PDB with CONECT records."""
    Chem = pytest.importorskip("rdkit.Chem")
    from rdkit.Chem import AllChem
    mol = Chem.AddHs(Chem.MolFromSmiles("C" * 20))
    AllChem.EmbedMolecule(mol, randomSeed=7)
    path = tmp_path_factory.mktemp("eicosane") / "eicosane.pdb"
    Chem.MolToPDBFile(mol, str(path))
    system = quor_py.PySystem.from_file(str(path))
    return system, (lambda: quor_py.PyTrajectory.open_pdb(str(path), system)), mol


@pytest.mark.parametrize("make", [quor_py.PyPersistenceLengthPlan, quor_py.PyEndToEndPlan,
                                  quor_py.PyContourLengthPlan], ids=lambda c: c.__name__)
def test_branched_selection_is_refused_naming_it(eicosane, make):
    system, traj, _ = eicosane
    with pytest.raises(RuntimeError, match="no unbranched chain: the molecule of atom 0"):
        make(system.select("all")).run(traj(), system)


def test_carbon_backbone_of_the_same_molecule_is_a_path(eicosane):
    system, traj, mol = eicosane
    carbons = [a.GetIdx() for a in mol.GetAtoms() if a.GetSymbol() == "C"]
    x = mol.GetConformer().GetPositions()[carbons]
    out = quor_py.PyPersistenceLengthPlan(system.select("element C")).run(traj(), system)
    assert len(out["bond_autocorrelation"]) == 19
    np.testing.assert_allclose(out["lb"], np.linalg.norm(np.diff(x, axis=0), axis=1).mean(), rtol=1e-3)
    contour = quor_py.PyContourLengthPlan(system.select("element C")).run(traj(), system)
    np.testing.assert_allclose(np.ravel(contour)[0], np.linalg.norm(np.diff(x, axis=0), axis=1).sum(), rtol=1e-3)


# ---- massless beads ----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def random_walk():
    u = mda.Universe(datafiles.RANDOM_WALK_TOPO, datafiles.RANDOM_WALK)
    system = quor_py.PySystem.from_file(datafiles.RANDOM_WALK_TOPO)
    assert not np.any(np.asarray(system.atom_table()["mass"]))
    x = np.array([u.atoms.positions.astype(np.float64) for _ in u.trajectory[:10]])
    return system, (lambda: quor_py.open_trajectory_auto(datafiles.RANDOM_WALK, system)), x


def test_distance_between_massless_groups_is_between_geometric_centres(random_walk):
    system, traj, x = random_walk
    a, b = system.select_indices(list(range(5))), system.select_indices(list(range(5, 10)))
    got = np.ravel(quor_py.PyDistancePlan(a, b).run(traj(), system, frame_indices=range(10)))
    want = np.linalg.norm(x[:, 0:5].mean(1) - x[:, 5:10].mean(1), axis=1)
    assert np.all(want > 0.1)
    np.testing.assert_allclose(got, want, rtol=1e-5)


def test_msd_of_massless_residues_moves(random_walk):
    system, traj, x = random_walk
    lags, msd = quor_py.PyMsdPlan(system.select("all"), lag_mode="ring", max_lag=5).run(traj(), system,
                                                                                         frame_indices=range(10))
    assert np.all(msd[:, 6] > 0)
