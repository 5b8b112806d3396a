"""What a molecule is, for every plan that makes molecules whole or images by molecule, on files that
several writers left in pieces: a GROMACS GRO/XTC (no bonds), a PDB that `gmx trjconv -conect` wrote
(CONECT records for the protein only), a deposited entry (CONECT for the inhibitor only) and frames
that `gmx trjconv -pbc atom` wrapped atom by atom in a rhombic dodecahedron. The referees are the
bonds GROMACS's run input holds (or MDAnalysis's guess_bonds), MDAnalysis's unwrap and wrap by
fragments, `gmx trjconv -pbc mol -center -ur compact`, and a brute-force search of nearest images."""

from __future__ import annotations

import itertools
import shutil
import subprocess
import warnings

import numpy as np
import pytest

from test_py_periodic_images import centres, fragment_ids
from trajtool import mdanalysis_data

quor_py = pytest.importorskip("quor_py")
mda = pytest.importorskip("MDAnalysis")
pytestmark = pytest.mark.filterwarnings("ignore")

from MDAnalysis.lib import distances as mdadist  # noqa: E402

GMX = shutil.which("gmx")
needs_gmx = pytest.mark.skipif(GMX is None, reason="GROMACS (gmx) not installed")


def trjconv(tmp, out, *args, groups="0\n"):
    subprocess.run([GMX, "-quiet", "trjconv", "-s", str(mdanalysis_data("adk_oplsaa.tpr")), "-f",
                    str(mdanalysis_data("adk_oplsaa.xtc")), "-o", str(tmp / out), *args], input=groups, text=True,
                   check=True, capture_output=True)
    return tmp / out


def nearest(d, cell, reach=2):
    shifts = np.array(list(itertools.product(range(-reach, reach + 1), repeat=3)), dtype=np.float64) @ cell
    cand = d[:, None, :] + shifts[None]
    return cand[np.arange(len(d)), np.argmin((cand ** 2).sum(axis=2), axis=1)]


class Case:
    """A system as the module reads a file, its frames, and the referee's molecules: bonds, fragment
    of every atom, masses, the protein (the anchor) and the cell of every frame."""

    def __init__(self, system, path, referee):
        self.system, self.path = system, str(path)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self.bonds = referee.bonds.indices
            self.ids = fragment_ids(referee)
        # The centres the plans place are those of the system's own masses.
        self.masses = np.asarray(system.atom_table()["mass"], dtype=np.float64)
        self.protein = referee.select_atoms("protein").indices
        self.raw = np.stack([ts.positions.astype(np.float64) for ts in referee.trajectory])
        self.cells = [mdadist.triclinic_vectors(ts.dimensions).astype(np.float64) for ts in referee.trajectory]
        self.referee = referee

    def traj(self):
        return quor_py.open_trajectory_auto(self.path, self.system)


def guess_bonds_as_written(u):
    """MDAnalysis's guess_bonds on a structure whole as written, its cell set aside: plain distances,
    every pair compared (with the cell, its grid search misses pairs in a skewed cell such as 1hvr's
    hexagonal one; it finds the same 1,922 bonds there)."""
    cell = None if u.dimensions is None else np.array(u.dimensions)
    u.trajectory.ts.dimensions = None
    u.atoms.guess_bonds()
    u.trajectory.ts.dimensions = cell


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("images")
    tpr = str(mdanalysis_data("adk_oplsaa.tpr"))
    gro, xtc = mdanalysis_data("adk_oplsaa.gro"), mdanalysis_data("adk_oplsaa.xtc")
    out = {"gro_xtc": Case(quor_py.PySystem.from_file(str(gro)), xtc, mda.Universe(tpr, str(xtc)))}
    hvr = mda.Universe(str(mdanalysis_data("1hvr.pdb")))
    guess_bonds_as_written(hvr)
    out["deposited_1hvr"] = Case(quor_py.PySystem.from_file(str(mdanalysis_data("1hvr.pdb"))),
                                 mdanalysis_data("1hvr.pdb"), hvr)
    if GMX:
        pdb = trjconv(tmp, "conect.pdb", "-conect", "-e", "100")
        out["conect_protein_pdb"] = Case(quor_py.PySystem.from_file(str(pdb)), pdb, mda.Universe(tpr, str(pdb)))
        wrapped = trjconv(tmp, "atoms.xtc", "-pbc", "atom")
        out["atom_wrapped_dodecahedron"] = Case(quor_py.PySystem.from_file(str(gro)), wrapped,
                                                mda.Universe(tpr, str(wrapped)))
    return out


CASE_NAMES = ["gro_xtc", "deposited_1hvr", "conect_protein_pdb", "atom_wrapped_dodecahedron"]

PLANS = {
    "fix": lambda c: quor_py.PyFixImageBondsPlan(c.system.select("all")).run(c.traj(), c.system),
    "fix_trajectory": lambda c: quor_py.PyFixImageBondsTrajectoryPlan(c.system.select("all")).run(
        c.traj(), c.system)["coords"],
    "auto": lambda c: quor_py.PyAutoImagePlan(c.system.select_indices(c.protein.tolist())).run(c.traj(), c.system),
    "auto_trajectory": lambda c: quor_py.PyAutoImageTrajectoryPlan(c.system.select_indices(c.protein.tolist())).run(
        c.traj(), c.system)["coords"],
}


@pytest.mark.parametrize("plan", list(PLANS))
@pytest.mark.parametrize("name", CASE_NAMES)
def test_every_molecule_whole_and_at_its_image(cases, name, plan):
    if name not in cases:
        pytest.skip("needs gmx to write the frames")
    c = cases[name]
    out = np.asarray(PLANS[plan](c), dtype=np.float64).reshape(c.raw.shape)
    for f, cell in enumerate(c.cells):
        x = out[f]
        torn = np.linalg.norm(x[c.bonds[:, 0]] - x[c.bonds[:, 1]], axis=1) > 4.0
        assert torn.sum() == 0
        # Every atom moved by a lattice vector from where it was read (and the frame by one translation
        # when it is centred on the anchor).
        shift = (x - c.raw[f]) @ np.linalg.inv(cell)
        if plan.startswith("auto"):
            shift -= shift[c.protein[0]]
        np.testing.assert_allclose(shift, np.round(shift), atol=2e-3)
        middle = centres(x, c.masses, c.ids)
        if plan.startswith("fix"):
            frac = middle @ np.linalg.inv(cell)
            assert np.all(frac > -1e-4) and np.all(frac < 1 + 1e-4)
        else:
            anchor = centres(x[c.protein], c.masses[c.protein], np.zeros(len(c.protein), dtype=np.int64))[0]
            np.testing.assert_allclose(anchor, cell.sum(axis=0) / 2, atol=2e-3)
            d = middle - anchor
            np.testing.assert_allclose(np.linalg.norm(d, axis=1), np.linalg.norm(nearest(d, cell), axis=1),
                                       atol=2e-3)


def test_an_anchor_of_waters_is_gathered_and_centred_as_a_protein_is(cases):
    """Molecules of one shape are made whole a few at a time, and most are then written from the
    positions they were read at: four waters as the anchor are gathered and centred all the same,
    and every other molecule is whole at its image nearest them."""
    c = cases["gro_xtc"]
    waters = c.referee.select_atoms("resname SOL").residues[101:105].atoms.indices
    out = np.asarray(quor_py.PyAutoImagePlan(c.system.select_indices(waters.tolist())).run(c.traj(), c.system),
                     dtype=np.float64).reshape(c.raw.shape)
    for f, cell in enumerate(c.cells):
        x = out[f]
        assert (np.linalg.norm(x[c.bonds[:, 0]] - x[c.bonds[:, 1]], axis=1) > 4.0).sum() == 0
        anchor = centres(x[waters], c.masses[waters], np.zeros(len(waters), dtype=np.int64))[0]
        np.testing.assert_allclose(anchor, cell.sum(axis=0) / 2, atol=2e-3)
        d = centres(x, c.masses, c.ids) - anchor
        np.testing.assert_allclose(np.linalg.norm(d, axis=1), np.linalg.norm(nearest(d, cell), axis=1), atol=2e-3)


@pytest.mark.parametrize("name", CASE_NAMES)
def test_fix_image_bonds_equals_mdanalysis_unwrap_and_wrap_by_fragments(cases, name):
    if name not in cases:
        pytest.skip("needs gmx to write the frames")
    c = cases[name]
    out = np.asarray(PLANS["fix"](c), dtype=np.float64).reshape(c.raw.shape)
    u = c.referee
    # MDAnalysis cannot wrap by the centre of mass a fragment without mass (TIP4P's charge site is
    # one): there the bond vectors of its unwrap are the referee, elsewhere the positions of its wrap.
    massless = any(f.masses.sum() == 0 for f in u.atoms.fragments)
    for f, ts in enumerate(u.trajectory[:2]):
        u.atoms.unwrap(compound="fragments", reference=None)
        b = c.bonds
        np.testing.assert_allclose(out[f][b[:, 1]] - out[f][b[:, 0]],
                                   u.atoms.positions[b[:, 1]] - u.atoms.positions[b[:, 0]], atol=2e-3)
        if not massless:
            u.atoms.wrap(compound="fragments")
            np.testing.assert_allclose(out[f], u.atoms.positions, atol=2e-3)


@needs_gmx
def test_auto_image_makes_molecules_whole_as_trjconv_does(cases, tmp_path):
    # trjconv centres the bounding box of the group, this plan its centre of mass: the frames differ by
    # a translation and, near the faces of the compact cell, by the image some waters take; every
    # molecule is whole in the same way, its atoms at the same places relative to its first one.
    c = cases["gro_xtc"]
    compact = mda.Universe(str(mdanalysis_data("adk_oplsaa.tpr")),
                           str(trjconv(tmp_path, "compact.xtc", "-pbc", "mol", "-center", "-ur", "compact",
                                       groups="1\n0\n")))
    out = np.asarray(PLANS["auto"](c), dtype=np.float64).reshape(c.raw.shape)
    first = np.array([np.flatnonzero(c.ids == k)[0] for k in range(c.ids.max() + 1)])[c.ids]
    for f, ts in enumerate(compact.trajectory):
        theirs = ts.positions.astype(np.float64)
        # XTC keeps 0.001 nm.
        np.testing.assert_allclose(out[f] - out[f][first], theirs - theirs[first], atol=1.5e-2)


@needs_gmx
def test_group_centres_of_atom_wrapped_and_molecule_wrapped_frames_agree(tmp_path):
    # One run written twice by trjconv, wrapped atom by atom and molecule by molecule: every plan that
    # follows group centres over time reads the same motion from both.
    system = quor_py.PySystem.from_file(str(mdanalysis_data("adk_oplsaa.gro")))
    atoms = trjconv(tmp_path, "atoms.xtc", "-pbc", "atom")
    molecules = trjconv(tmp_path, "molecules.xtc", "-pbc", "mol")
    waters = system.select("resname SOL")
    chain = system.select("protein")

    def both(plan):
        return [plan().run(quor_py.open_trajectory_auto(str(p), system), system) for p in (atoms, molecules)]

    for run in (lambda: quor_py.PyMsdPlan(waters, group_by="resid"),
                lambda: quor_py.PyMsdPlan(chain, group_by="chain")):
        (lags_a, msd_a), (lags_m, msd_m) = both(run)
        np.testing.assert_array_equal(lags_a, lags_m)
        # Each file holds its own XTC rounding (0.01 Å) of the positions.
        np.testing.assert_allclose(msd_a, msd_m, rtol=2e-3, atol=1e-3)
    # The rotational dipoles of the waters (TIP4P charges on HW and MW), each water taken whole.
    names = system.atom_table()["name"]
    charges = [{"HW1": 0.52, "HW2": 0.52, "MW": -1.04}.get(n, 0.0) for n in names]
    # The two files round each atom on its own (0.005 Å), some 1 % of |M|^2 over 11,084 waters; a
    # single water left torn would add its 40 e·Å across the cell.
    rot = [r["rot_sq"] for r in both(lambda: quor_py.PyDielectricPlan(waters, charges))]
    np.testing.assert_allclose(rot[0], rot[1], rtol=3e-2)
    # The lateral MSD of residues, as the lipid plans take it, from 300 waters. The cell breathes
    # (NPT): a molecule that trjconv put back by one frame's cell vector and not by the next one's
    # follows a path that differs by the change of the cell (a few per cent for one residue at long
    # lags), so the average over residues is compared.
    some = system.select_indices(np.asarray(waters.indices)[:1200].tolist())
    lateral = [r["values"] for r in both(lambda: quor_py.PyLipidMsdPlan(some))]
    np.testing.assert_allclose(lateral[0].mean(axis=0), lateral[1].mean(axis=0), rtol=2e-3)


def test_a_group_of_several_molecules_joins_none_of_them():
    # Two ions of one chain, one at rest, one moving 0.2 Å per frame through half a box away from
    # it: each is a molecule of its own, so the group's centre moves 0.1 Å per frame, never by the
    # half box that joining them at their nearest image would add.
    system = quor_py.PySystem.from_arrays({"name": ["NA", "NA"], "resname": ["NA", "NA"], "resid": [1, 2],
                                           "chain": ["A", "A"], "mass": [23.0, 23.0]})
    x = np.zeros((4, 2, 3), dtype=np.float32)
    x[:, 0, 0] = 1.0
    x[:, 1, 0] = [5.8, 6.0, 6.2, 6.4]
    traj = quor_py.PyTrajectory.from_numpy(x, box=np.full(3, 10.0), time_ps=np.arange(4, dtype=np.float32))
    lags, msd = quor_py.PyMsdPlan(system.select("all"), group_by="chain").run(traj, system)
    np.testing.assert_allclose(msd[:, 0], (0.1 * lags) ** 2, atol=1e-5)
    assert lags.max() == 3.0


def openmm_cobrotoxin(tmp):
    """Cobrotoxin (MDAnalysisTests) without its waters and ions, written by OpenMM's PDBFile, which
    writes CONECT records for its four disulfides only."""
    app = pytest.importorskip("openmm.app")
    source = [line for line in open(mdanalysis_data("cobrotoxin.pdb")) if not line.startswith(("MODEL", "ENDMDL"))]
    (tmp / "in.pdb").write_text("".join(source))
    pdb = app.PDBFile(str(tmp / "in.pdb"))
    model = app.Modeller(pdb.topology, pdb.positions)
    model.delete([r for r in model.topology.residues() if r.name in ("HOH", "NA", "CL")])
    with open(tmp / "openmm.pdb", "w") as out:
        app.PDBFile.writeFile(model.topology, model.positions, out)
    return tmp / "openmm.pdb"


def atom_wrapped(path, corner=True):
    """The structure of `path` moved so that its centre lies on a corner of its cell and wrapped
    there atom by atom, as `trjconv -pbc atom` leaves a protein: the referee's bonds guessed on
    the structure as written, the wrapped positions and the cell."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(path))
        guess_bonds_as_written(u)
    cell = mdadist.triclinic_vectors(u.dimensions).astype(np.float64)
    x = u.atoms.positions.astype(np.float64)
    x -= x.mean(axis=0)
    frac = x @ np.linalg.inv(cell)
    x = (frac - np.floor(frac)) @ cell
    return u, x, cell


@pytest.fixture(scope="module")
def cut_proteins(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("cut_proteins")
    return {"openmm_disulfides": openmm_cobrotoxin(tmp), "deposited_modified_residue": mdanalysis_data("1hvr.pdb")}


@pytest.mark.parametrize("name", ["openmm_disulfides", "deposited_modified_residue"])
def test_bond_records_for_some_atoms_keep_the_chain_in_one_piece(cut_proteins, name, tmp_path):
    # OpenMM names the atoms of its disulfides in CONECT, 1hvr those of its inhibitor and of the
    # modified residue CSO 67: the residues around them stay joined along the backbone. The chain,
    # cut atom by atom at a corner of its cell, is made whole as MDAnalysis's unwrap makes it, and
    # the chain centre of a rigid motion of (3, 2, 1) Å per frame moves by exactly that motion.
    path = cut_proteins[name]
    system = quor_py.PySystem.from_file(str(path))
    u, x, cell = atom_wrapped(path)
    bonds = u.bonds.indices
    written = iter(range(100))

    def traj(frames):
        # A TRR keeps the positions in single precision, the cell and one frame per picosecond.
        path = str(tmp_path / f"frames{next(written)}.trr")
        writer = quor_py.PyTrajectoryWriter.open(path, "trr", frames.shape[1])
        for f, x_f in enumerate(frames.astype(np.float32)):
            writer.write_frame(np.ascontiguousarray(x_f), box_matrix=cell.astype(np.float32), time_ps=float(f), step=f)
        writer.flush()
        del writer
        return quor_py.open_trajectory_auto(path, system)

    for plan in (lambda: quor_py.PyFixImageBondsPlan(system.select("all")).run(traj(x[None]), system),
                 lambda: quor_py.PyFixImageBondsTrajectoryPlan(system.select("all")).run(traj(x[None]),
                                                                                        system)["coords"]):
        out = np.asarray(plan(), dtype=np.float64).reshape(x.shape)
        assert (np.linalg.norm(out[bonds[:, 0]] - out[bonds[:, 1]], axis=1) > 4.0).sum() == 0
        u.atoms.positions = x
        u.dimensions = u.dimensions
        u.atoms.unwrap(compound="fragments", reference=None)
        ref = u.atoms.positions.astype(np.float64)
        np.testing.assert_allclose(out[bonds[:, 1]] - out[bonds[:, 0]], ref[bonds[:, 1]] - ref[bonds[:, 0]], atol=2e-3)
    # The protein alone (1hvr's inhibitor and waters aside), moved rigidly and wrapped atom by atom.
    protein = system.select("protein")
    step = np.array([3.0, 2.0, 1.0])
    frames = np.stack([x + k * step for k in range(4)])
    frac = frames @ np.linalg.inv(cell)
    frames = (frac - np.floor(frac)) @ cell
    lags, msd = quor_py.PyMsdPlan(protein, group_by="chain").run(traj(frames), system)
    n_chains = len({c for c in np.asarray(system.atom_table()["chain"])[np.asarray(protein.indices)]})
    assert n_chains == (1 if name.startswith("openmm") else 2)
    np.testing.assert_allclose([msd[lags == k, 6][0] for k in (1, 2, 3)], [14.0, 56.0, 126.0], rtol=1e-4)


# Two residues of one chain with no bonds named, the backbone atoms that may join them (a protein's C
# and N, a nucleic acid's O3' and P, Martini's BB beads) `gap` Å apart across a face of a 20 Å cube;
# whether the frame joins them.
BACKBONE_JOINS = [
    (["N", "CA", "C"], ["N", "CA", "C"], 1.8, True),
    (["N", "CA", "C"], ["N", "CA", "C"], 2.1, False),  # a peptide bond is under 2 Å
    (["P", "C4'", "O3'"], ["P", "C4'", "O3'"], 2.1, True),
    (["P", "C4'", "O3'"], ["P", "C4'", "O3'"], 2.3, False),  # a phosphodiester bond is under 2.2 Å
    (["SC1", "BB"], ["BB", "SC1"], 4.8, True),
    (["SC1", "BB"], ["BB", "SC1"], 5.2, False),  # Martini's backbone beads lie under 5 Å apart
]


def _chain_across_a_face(residues, gaps, edge, chains=None):
    """Residues (lists of atom names) along x, of one chain unless `chains` names each one's, each
    residue's atoms 1.2 Å apart, the last atom of one `gaps[k]` Å from the first of the next; the
    first residue ends just inside the face at x = edge, the rest lie across it. The system and the
    frame."""
    names = [a for r in residues for a in r]
    chains = chains or ["A"] * len(residues)
    system = quor_py.PySystem.from_arrays({"name": names, "resname": ["RES"] * len(names),
                                           "resid": [k + 1 for k, r in enumerate(residues) for _ in r],
                                           "chain": [chains[k] for k, r in enumerate(residues) for _ in r],
                                           "mass": [12.0] * len(names)})
    x = np.full((1, len(names), 3), 5.0, np.float32)
    at = edge - 0.3 - 1.2 * (len(residues[0]) - 1)
    i = 0
    for k, r in enumerate(residues):
        if k > 0:
            at += gaps[k - 1] - 1.2
        for _ in r:
            x[0, i, 0] = at if at < edge else at - edge
            at += 1.2
            i += 1
    return system, x


def _join_measures(system, x, a, b, edge):
    """The distance of atoms a and b made whole by the imaging plans' links, the chain's dipole of
    +1 on a and -1 on b as groups are made whole, and whether the check of frames taken as read warns."""
    def traj():
        return quor_py.PyTrajectory.from_numpy(x, box=np.full(3, edge, np.float32))

    fixed = np.asarray(quor_py.PyFixImageBondsPlan(system.select("all")).run(traj(), system)).reshape(x.shape)
    q = np.zeros(x.shape[1])
    q[a], q[b] = 1.0, -1.0
    _, dipole = quor_py.PyDipoleMomentPlan(system.select("all"), list(q), group_by="chain").run(traj(), system)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        quor_py.PyRgPlan(system.select("all")).run(traj(), system)
    return (float(np.linalg.norm(fixed[0, a] - fixed[0, b])), np.asarray(dipole).ravel(),
            any("cuts a molecule" in str(w.message) for w in seen))


@pytest.mark.parametrize("first, second, gap, joined", BACKBONE_JOINS)
def test_consecutive_residues_are_one_molecule_where_their_backbone_atoms_meet(first, second, gap, joined):
    # Made whole (the imaging plans' links), as groups made whole (a chain's dipole) and in the
    # check of frames taken as read: joined, the two residues lie `gap` apart; apart, each is a
    # molecule of its own and stays where it was read, 20 - gap away.
    edge = 20.0
    system, x = _chain_across_a_face([first, second], [gap], edge)
    apart, dipole, warned = _join_measures(system, x, len(first) - 1, len(first), edge)
    assert apart == pytest.approx(gap if joined else edge - gap, abs=1e-4)
    np.testing.assert_allclose(dipole, [-gap if joined else edge - gap, 0.0, 0.0], atol=1e-4)
    # Without positions every join counts: the check warns where the frame cuts the chain at a step
    # shorter than a quarter of the cell.
    assert warned == (gap < edge / 4)


def test_a_chain_broken_before_its_last_join_is_two_molecules():
    # Three residues: the frame breaks the first join (C to N 2.1 Å) and keeps the second (1.5 Å).
    edge = 20.0
    residue = ["N", "CA", "C"]
    system, x = _chain_across_a_face([residue] * 3, [2.1, 1.5], edge)
    apart, dipole, _ = _join_measures(system, x, 2, 3, edge)
    assert apart == pytest.approx(edge - 2.1, abs=1e-4)
    np.testing.assert_allclose(dipole, [edge - 2.1, 0.0, 0.0], atol=1e-4)
    apart, dipole, _ = _join_measures(system, x, 5, 6, edge)
    assert apart == pytest.approx(1.5, abs=1e-4)
    np.testing.assert_allclose(dipole, [-1.5, 0.0, 0.0], atol=1e-4)


def test_a_molecule_longer_than_half_the_cell_is_made_whole_along_bonds_listed_in_any_order():
    # Three atoms in a 10 Å cell, the middle one listed last and bonded to both ends (3.5 Å each):
    # the molecule spans 7 Å, so an end placed at its nearest image from the other end would land
    # on the wrong side. A group's charges sum over the molecule as it lies, whole.
    system = quor_py.PySystem.from_arrays({"name": ["C1", "C3", "C2"], "resname": ["MOL"] * 3, "resid": [1] * 3,
                                           "mass": [12.0] * 3, "bonds": [[0, 2], [1, 2]]})
    x = np.array([[[1.0, 5.0, 5.0], [8.0, 5.0, 5.0], [4.5, 5.0, 5.0]]], np.float32)
    traj = quor_py.PyTrajectory.from_numpy(x, box=np.full(3, 10.0, np.float32))
    _, dipole = quor_py.PyDipoleMomentPlan(system.select("all"), [1.0, -1.0, 0.0]).run(traj, system)
    np.testing.assert_allclose(np.asarray(dipole).ravel(), [-7.0, 0.0, 0.0], atol=1e-5)


def test_residues_of_two_chains_whose_ends_meet_are_two_molecules():
    edge = 20.0
    system, x = _chain_across_a_face([["N", "CA", "C"]] * 2, [1.5], edge, chains=["A", "B"])
    apart, _, _ = _join_measures(system, x, 2, 3, edge)
    assert apart == pytest.approx(edge - 1.5, abs=1e-4)


def test_residues_apart_in_the_chain_are_not_joined_where_a_selection_leaves_out_those_between():
    # Residues 1 and 3 meet across the face (C to N 1.5 Å), residue 2 lies far from both: made
    # whole on residues 1 and 3 alone, they stay two molecules, where they were read.
    edge = 20.0
    system, x = _chain_across_a_face([["N", "CA", "C"]] * 3, [1.5, 1.5], edge)
    x[0, 3:6] = [[10.0, 12.0, 5.0], [10.0, 13.2, 5.0], [10.0, 14.4, 5.0]]
    x[0, 6:9, 0] = [1.2, 2.4, 3.6]  # its N 1.5 Å from the first residue's C across the face
    ends = [0, 1, 2, 6, 7, 8]
    traj = quor_py.PyTrajectory.from_numpy(x, box=np.full(3, edge, np.float32))
    fixed = np.asarray(quor_py.PyFixImageBondsPlan(system.select_indices(ends)).run(traj, system)).reshape(x.shape)
    np.testing.assert_allclose(fixed[0, ends], x[0, ends], atol=1e-5)


def test_atoms_of_one_residue_without_bonds_are_joined_by_the_bonds_the_frame_shows():
    # One residue holding two three-atom molecules and no bonds named: the frame's bond lengths
    # join each molecule, which is made whole across the face; the two stay apart.
    names = ["C1", "C2", "C3"] * 2
    system = quor_py.PySystem.from_arrays({"name": names, "resname": ["MOL"] * 6, "resid": [1] * 6,
                                           "element": ["C"] * 6, "mass": [12.0] * 6})
    x = np.array([[[9.0, 5.0, 5.0], [0.5, 5.0, 5.0], [2.0, 5.0, 5.0],
                   [5.0, 1.0, 5.0], [5.0, 2.5, 5.0], [5.0, 4.0, 5.0]]], np.float32)
    traj = quor_py.PyTrajectory.from_numpy(x, box=np.full(3, 10.0, np.float32))
    fixed = np.asarray(quor_py.PyFixImageBondsPlan(system.select("all")).run(traj, system)).reshape(x.shape)
    steps = np.linalg.norm(np.diff(fixed[0], axis=0), axis=1)
    np.testing.assert_allclose(steps[[0, 1, 3, 4]], 1.5, atol=1e-4)


def _chain_frame(steps, start, edge):
    """A chain of atoms `steps` (vectors) apart from `start`, wrapped into a cube of `edge` Å atom by
    atom: its system (bonded along the chain) and frame."""
    x = np.cumsum(np.vstack([start, steps]), axis=0)
    n = len(x)
    system = quor_py.PySystem.from_arrays({"name": [f"C{k}" for k in range(n)], "resname": ["MOL"] * n,
                                           "resid": [1] * n, "mass": [12.0] * n,
                                           "bonds": [[k, k + 1] for k in range(n - 1)]})
    return system, np.mod(x, edge)[None].astype(np.float32)


ZIGZAG = [[1.0, 0.8, 0.0], [1.0, -0.8, 0.0]] * 3  # seven atoms, their ends 6 Å apart


@pytest.mark.parametrize("plan, steps, start, atoms, warns", [
    ("PyRgPlan", [[1.5, 0.0, 0.0]], [19.0, 5.0, 5.0], None, True),     # a bond across the x face
    ("PyRgPlan", [[0.0, 0.0, 1.5]], [5.0, 5.0, 19.0], None, True),     # across the z face
    ("PyRgPlan", [[1.5, 0.0, 0.0]], [5.0, 5.0, 5.0], None, False),     # whole
    # Thirteen atoms cut in the middle, 6 Å from each end, the plan given the ends alone: the check
    # reads the whole molecule.
    ("PyEndToEndPlan", ZIGZAG * 2, [14.0, 5.0, 5.0], [0, 12], True),
    # The ends alone, their step over a quarter of the cell: not taken for a cut.
    ("PyRgPlan", ZIGZAG, [16.0, 5.0, 5.0], [0, 6], False),
])
def test_the_check_of_frames_taken_as_read_warns_of_each_bond_the_cell_cuts(plan, steps, start, atoms, warns):
    edge = 20.0
    system, x = _chain_frame(np.array(steps), np.array(start), edge)
    traj = quor_py.PyTrajectory.from_numpy(x, box=np.full(3, edge, np.float32))
    selection = system.select("all") if atoms is None else system.select_indices(atoms)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        getattr(quor_py, plan)(selection).run(traj, system)
    assert any("cuts a molecule" in str(w.message) for w in seen) == warns
