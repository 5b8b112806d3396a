"""Receptor-ligand events of PyDockingPlan against ProLIF's interaction fingerprint, used as a black box,
on ProLIF's own example complex: a ligand in a two-chain receptor with explicit hydrogens (PDB topology
and XTC trajectory shipped in the prolif wheel), compared per frame as sets of atom pairs and of receptor
residues per interaction kind."""

from __future__ import annotations

import warnings

import pytest

quor_py = pytest.importorskip("quor_py")
mda = pytest.importorskip("MDAnalysis")
plf = pytest.importorskip("prolif")
pytest.importorskip("rdkit")
from prolif.datafiles import TOP, TRAJ  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore")

FRAMES = [0, 60, 120, 180]
HYDROPHOBIC, HBOND, CLOSE, SALT, CATION_PI, PI_PI = 2, 1, 3, 5, 8, 9


@pytest.fixture(scope="module")
def peer():
    """ProLIF and our plan over the same frames, and the residue of every atom."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(TOP, TRAJ)
        ligand = u.select_atoms("resname LIG")
        # The binding-site residues of the first frame: every cut-off compared below is far shorter.
        receptor = u.select_atoms("protein and byres around 12.0 group ligand", ligand=ligand)
        # Our cut-offs where ProLIF takes parameters; its hydrogen-bond distance is donor-acceptor, as ours.
        fp = plf.Fingerprint(
            ["Hydrophobic", "HBDonor", "HBAcceptor", "Cationic", "Anionic", "PiStacking", "CationPi", "PiCation"],
            parameters={"Hydrophobic": {"distance": 4.0},
                        "HBAcceptor": {"distance": 3.5, "DHA_angle": (120, 180)},
                        "HBDonor": {"distance": 3.5, "DHA_angle": (120, 180)}})
        fp.run(u.trajectory[FRAMES], ligand, receptor, progress=False, n_jobs=1)
        # All carbons and every N, O, S: our own atom classes, to show where the definitions coincide.
        wide = plf.Fingerprint(
            ["Hydrophobic", "HBAcceptor"],
            parameters={"Hydrophobic": {"hydrophobic": "[#6]", "distance": 4.0},
                        "HBAcceptor": {"acceptor": "[#7,#8,#16]", "donor": "[#7,#8,#16]-[H]", "distance": 3.5,
                                       "DHA_angle": (120, 180)}}, count=True)
        wide.run(u.trajectory[FRAMES], ligand, receptor, progress=False, n_jobs=1)

    system = quor_py.PySystem.from_file(TOP)
    plan = quor_py.PyDockingPlan(system.select_indices(receptor.indices.tolist()), system.select("resname LIG"),
                                 clash_cutoff=0.0)
    events = plan.run(quor_py.open_trajectory_auto(TRAJ, system), system, frame_indices=FRAMES)
    residue = [(int(a.resid), str(a.chainID)) for a in u.atoms]
    return fp, wide, events, residue, (receptor.indices, ligand.indices)


def prolif_atom_pairs(fp, frame, kind, groups):
    """(receptor atom, ligand atom) of every interaction of one kind in one frame, as system indices; the
    first atom ProLIF lists on each side is the heavy one (a donor before its hydrogen)."""
    receptor, ligand = groups
    return {(int(receptor[m["parent_indices"]["protein"][0]]), int(ligand[m["parent_indices"]["ligand"][0]]))
            for found in fp.ifp[frame].values() for m in found.get(kind, ())}


def prolif_pairs(fp, frame, kinds):
    """(kind, receptor residue) pairs ProLIF reports in one frame for the given interaction names."""
    out = set()
    for (_, res), found in fp.ifp[frame].items():
        out |= {(kind, (res.number, res.chain)) for kind in kinds if kind in found}
    return out


def our_rows(events, step, code):
    return events[(events[:, 0] == step) & (events[:, 3] == code)]


def our_pairs(events, residue, step, code):
    return {residue[int(r)] for r in our_rows(events, step, code)[:, 1]}


def our_atom_pairs(events, step, code):
    return {(int(r), int(lig)) for r, lig in our_rows(events, step, code)[:, 1:3]}


def test_hydrophobic_and_hydrogen_bonds_agree_where_definitions_coincide(peer):
    fp, wide, events, residue, groups = peer
    for step, frame in enumerate(FRAMES):
        hydrophobic = our_pairs(events, residue, step, HYDROPHOBIC)
        hbond = our_pairs(events, residue, step, HBOND)
        # Ours: every carbon pair within 4 A (clashes off). With "[#6]" as its hydrophobic pattern ProLIF
        # finds the same atom pairs, and so the same residues.
        assert our_atom_pairs(events, step, HYDROPHOBIC) == prolif_atom_pairs(wide, frame, "Hydrophobic", groups)
        assert hydrophobic == {r for _, r in prolif_pairs(wide, frame, ["Hydrophobic"])}, frame
        # ProLIF's default pattern leaves out carbons bonded to N or O and adds uncharged divalent S
        # (MET SD, CYS SG): every residue it finds here still has a carbon-carbon contact.
        assert {r for _, r in prolif_pairs(fp, frame, ["Hydrophobic"])} <= hydrophobic, frame
        # Hydrogen bonds donated by the receptor (ProLIF's HBAcceptor, named from the ligand's side): with
        # every N, O and S as donor and acceptor, as ours, the two agree atom for atom. Those the ligand
        # donates (HBDonor) come from ProLIF's default run, which keeps one atom pair per residue pair
        # (ASP 129's second carboxylate oxygen is ours alone): ours hold every one of them, and the
        # residues are exactly the union.
        both = ["HBAcceptor", "HBDonor"]
        assert our_atom_pairs(events, step, HBOND) >= (prolif_atom_pairs(wide, frame, "HBAcceptor", groups)
                                                     | prolif_atom_pairs(fp, frame, "HBDonor", groups))
        assert hbond == ({r for _, r in prolif_pairs(wide, frame, ["HBAcceptor"])}
                         | {r for _, r in prolif_pairs(fp, frame, ["HBDonor"])}), frame
        # ProLIF's default donors and acceptors are a subset (no amide N, ester O, aromatic-bonded N, ...).
        assert {r for _, r in prolif_pairs(fp, frame, both)} <= hbond, frame


def test_documented_differences(peer):
    fp, _, events, residue, groups = peer
    seen_donor = seen_cation = seen_stack = False
    for step, frame in enumerate(FRAMES):
        ours = {code: our_pairs(events, residue, step, code) for code in (HBOND, CLOSE, SALT, CATION_PI, PI_PI)}
        # Bonds the ligand donates are hydrogen bonds for us too (the receptor atom is tried as donor
        # first, then the ligand atom).
        for pair in prolif_atom_pairs(fp, frame, "HBDonor", groups):
            seen_donor = True
            assert pair in our_atom_pairs(events, step, HBOND), (frame, pair)
        # Charges come from residue and atom names (LYS NZ, ARG NH, ASP OD, GLU OE, HIS ND/NE, OXT, or a
        # trailing +/-), rings from PHE/TYR/TRP/HIS atom names: the ligand LIG has neither, so it makes no
        # salt bridge, cation-pi or pi-stacking row, where ProLIF perceives its protonated amine (ionic
        # with ASP) and its aromatic rings (stacking with PHE) from the bonded structure.
        assert not ours[SALT] and not ours[CATION_PI] and not ours[PI_PI], frame
        seen_cation |= bool(prolif_pairs(fp, frame, ["Cationic"]))
        seen_stack |= bool(prolif_pairs(fp, frame, ["PiStacking"]))
    assert seen_donor and seen_cation and seen_stack
