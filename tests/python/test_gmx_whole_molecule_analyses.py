"""Structural analyses and residue-centre RDFs on frames as GROMACS writes them, molecules cut by the
cell: a protein run in a truncated octahedron written atom by atom (`trjconv -pbc atom`), and a
methanol/water box wrapped the same way. The referees are GROMACS's own tools, which make molecules
whole from the run input: `gmx gyrate`, `gmx rms`, `gmx traj -com`, `gmx principal` and
`gmx rdf -seltype res_com` (the selections' own positions; `-selrpos` sets only the reference positions
of selection keywords, and leaves `-ref`/`-sel` at their atoms)."""

from __future__ import annotations

import os
import re
import shutil
from pathlib import Path

import numpy as np
import pytest

from structtool import GMX, gmx

from trajtool import mdanalysis_data

quor_py = pytest.importorskip("quor_py")
GUIDE = Path(__file__).resolve().parents[2] / "docs" / "guide.md"
pytestmark = [pytest.mark.skipif(GMX is None, reason="GROMACS (gmx) not installed"),
              pytest.mark.filterwarnings("ignore")]


def xvg(path):
    return np.array([[float(v) for v in line.split()] for line in open(path) if line[0] not in "#@"])


MD = """integrator = md
nsteps = 40
dt = 0.001
nstxout-compressed = 10
cutoff-scheme = Verlet
coulombtype = cut-off
rcoulomb = 1.0
rvdw = 1.0
pbc = xyz
tcoupl = no
"""


@pytest.fixture(scope="module")
def octahedron(tmp_path_factory):
    """Cobrotoxin (its waters and ions removed) in vacuum in a truncated octahedron, 40 steps, the XTC
    then wrapped atom by atom after a shift that puts the protein across the cell's faces."""
    tmp = tmp_path_factory.mktemp("octahedron")
    lines = [line for line in open(mdanalysis_data("cobrotoxin.pdb"))
             if line.startswith(("ATOM", "HETATM")) and line[17:20] not in ("HOH", "SOL", " NA", " CL")]
    (tmp / "in.pdb").write_text("".join(lines) + "END\n")
    gmx(tmp, "pdb2gmx", "-f", "in.pdb", "-o", "prot.gro", "-p", "topol.top", "-ff", "amber99sb-ildn", "-water",
        "none", "-ignh")
    gmx(tmp, "editconf", "-f", "prot.gro", "-o", "conf.gro", "-bt", "octahedron", "-d", "0.6", "-c")
    (tmp / "md.mdp").write_text(MD)
    gmx(tmp, "grompp", "-f", "md.mdp", "-c", "conf.gro", "-p", "topol.top", "-o", "run.tpr", "-maxwarn", "2")
    gmx(tmp, "mdrun", "-deffnm", "md", "-s", "run.tpr", "-nt", "1")
    gmx(tmp, "trjconv", "-s", "run.tpr", "-f", "md.xtc", "-o", "run.xtc", "-pbc", "atom", "-ur", "tric", "-trans",
        "2.8", "2.6", "2.3", stdin="0\n")
    return tmp


def whole_frames(system, path):
    """The guide's recipe: the module's own whole-molecule transform, its frames read on."""
    traj = quor_py.open_trajectory_auto(str(path), system)
    fixed = quor_py.PyFixImageBondsTrajectoryPlan(system.select("all")).run(traj, system)
    return quor_py.PyTrajectory.from_numpy(fixed["coords"], time_ps=fixed["time_ps"]), fixed


def test_structural_analyses_of_a_cut_protein_equal_gromacs_after_the_whole_molecule_transform(octahedron):
    tmp = octahedron
    system = quor_py.PySystem.from_file(str(tmp / "conf.gro"))
    protein, ca = system.select("protein"), system.select("name CA")
    raw = lambda: quor_py.open_trajectory_auto(str(tmp / "run.xtc"), system)
    whole = lambda: whole_frames(system, tmp / "run.xtc")[0]

    gmx(tmp, "gyrate", "-s", "run.tpr", "-f", "run.xtc", "-o", "gyrate.xvg", stdin="1\n")
    gyrate = xvg(tmp / "gyrate.xvg")[:, 1] * 10.0
    # The frames as written cut the protein: its radius of gyration reads far too large.
    assert np.all(quor_py.PyRgPlan(protein, mass_weighted=True).run(raw(), system) > 1.5 * gyrate)
    # The guide's recipe as printed, on the run's own conf.gro and run.xtc (XTC keeps 0.01 Å).
    recipe = next(b for b in re.findall(r"^```python\n(.*?)^```", GUIDE.read_text(), re.S | re.M)
                  if "PyFixImageBondsTransform" in b)
    ns = {"quor_py": quor_py, "np": np}
    cwd = os.getcwd()
    try:
        os.chdir(tmp)
        exec(recipe, ns)
    finally:
        os.chdir(cwd)
    np.testing.assert_allclose(ns["rg"], gyrate, atol=2e-3)

    gmx(tmp, "rms", "-s", "run.tpr", "-f", "run.xtc", "-o", "rms.xvg", "-mw", "no", stdin="3\n3\n")
    rms = xvg(tmp / "rms.xvg")[:, 1] * 10.0
    ours = quor_py.PyRmsdPlan(ca, reference="topology").run(whole(), system)
    np.testing.assert_allclose(ours, rms, atol=5e-3)

    # Centres of mass: equal up to a lattice vector of the cell (each tool places the whole protein
    # at an image of its own).
    gmx(tmp, "traj", "-s", "run.tpr", "-f", "run.xtc", "-com", "-ox", "com.xvg", stdin="1\n")
    com = xvg(tmp / "com.xvg")[:, 1:4] * 10.0
    cells = whole_frames(system, tmp / "run.xtc")[1]["box_matrix"]
    ours = np.asarray(quor_py.PyCenterOfMassPlan(protein).run(whole(), system), dtype=np.float64).reshape(-1, 3)
    for f, cell in enumerate(np.asarray(cells, dtype=np.float64)):
        shift = (ours[f] - com[f]) @ np.linalg.inv(cell)
        np.testing.assert_allclose(shift, np.round(shift), atol=1e-3)

    # Principal moments (the inertia tensor's eigenvalues), gmx's in amu nm².
    gmx(tmp, "principal", "-s", "run.tpr", "-f", "run.xtc", "-om", "moments.xvg", stdin="1\n")
    moments = np.sort(xvg(tmp / "moments.xvg")[:, 1:4], axis=1) * 100.0
    axes, ours = quor_py.PyPrincipalAxesPlan(protein).run(whole(), system)
    np.testing.assert_allclose(np.sort(ours, axis=1), moments, rtol=2e-4)

    # Distance RMSD and the PCA of whole frames against numpy on the frames GROMACS made whole.
    gmx(tmp, "trjconv", "-s", "run.tpr", "-f", "run.xtc", "-o", "whole.xtc", "-pbc", "mol", stdin="0\n")
    ref_frames = quor_py.PyFixImageBondsTrajectoryPlan(system.select("all")).run(
        quor_py.open_trajectory_auto(str(tmp / "whole.xtc"), system), system)["coords"]
    ref = np.asarray(ref_frames, dtype=np.float64)[:, np.asarray(ca.indices)]
    d = np.linalg.norm(ref[:, :, None] - ref[:, None], axis=3)
    iu = np.triu_indices(ref.shape[1], 1)
    drmsd = np.sqrt(((d[:, iu[0], iu[1]] - d[0, iu[0], iu[1]]) ** 2).mean(axis=1))
    np.testing.assert_allclose(quor_py.PyDistanceRmsdPlan(ca, reference="frame0").run(whole(), system), drmsd,
                               atol=2e-3)
    flat = ref.reshape(len(ref), -1)
    eig = np.sort(np.linalg.eigvalsh(np.cov(flat.T, bias=True)))[::-1][:2]
    pca = quor_py.PyPcaPlan(ca, 2).run(whole(), system)["eigenvalues"]
    np.testing.assert_allclose(pca, eig, rtol=2e-2, atol=1e-4)


@pytest.fixture(scope="module")
def methanol_water(tmp_path_factory):
    """60 united-atom methanols in SPC water, a 2.6 nm box, wrapped atom by atom: five methanols cut."""
    tmp = tmp_path_factory.mktemp("methanol")
    (tmp / "moh.gro").write_text("methanol\n    3\n    1MOH     C1    1   0.000   0.000   0.000\n"
                                 "    1MOH     O1    2   0.143   0.000   0.000\n"
                                 "    1MOH     H1    3   0.175   0.095   0.000\n   1.00000   1.00000   1.00000\n")
    gmx(tmp, "insert-molecules", "-ci", "moh.gro", "-nmol", "60", "-box", "2.6", "2.6", "2.6", "-o", "moh_box.gro",
        "-seed", "7")
    gmx(tmp, "solvate", "-cp", "moh_box.gro", "-cs", "spc216.gro", "-o", "mix.gro")
    text = (tmp / "mix.gro").read_text()
    n_moh, n_sol = text.count("MOH     C1"), text.count("SOL     OW")
    (tmp / "topol.top").write_text(
        "[ defaults ]\n1 2 no 1.0 1.0\n\n[ atomtypes ]\nCH3 15.035 0.0 A 0.375 0.8661\nOA 15.999 0.0 A 0.307 0.7113\n"
        "HO 1.008 0.0 A 0.0 0.0\nOW 15.999 0.0 A 0.3166 0.6502\nHW 1.008 0.0 A 0.0 0.0\n\n"
        "[ moleculetype ]\nMOH 3\n\n[ atoms ]\n1 CH3 1 MOH C1 1 0.265 15.035\n2 OA 1 MOH O1 1 -0.700 15.999\n"
        "3 HO 1 MOH H1 1 0.435 1.008\n\n[ bonds ]\n1 2 1 0.143 300000\n2 3 1 0.100 300000\n\n"
        "[ moleculetype ]\nSOL 2\n\n[ atoms ]\n1 OW 1 SOL OW 1 -0.82 15.999\n2 HW 1 SOL HW1 1 0.41 1.008\n"
        "3 HW 1 SOL HW2 1 0.41 1.008\n\n[ bonds ]\n1 2 1 0.1 300000\n1 3 1 0.1 300000\n\n"
        f"[ system ]\nmethanol water\n\n[ molecules ]\nMOH {n_moh}\nSOL {n_sol}\n")
    (tmp / "em.mdp").write_text("integrator = steep\nnsteps = 0\ncutoff-scheme = Verlet\ncoulombtype = cut-off\n")
    gmx(tmp, "grompp", "-f", "em.mdp", "-c", "mix.gro", "-p", "topol.top", "-o", "mix.tpr", "-maxwarn", "3")
    gmx(tmp, "trjconv", "-s", "mix.tpr", "-f", "mix.gro", "-o", "atoms.gro", "-pbc", "atom", stdin="0\n")
    gmx(tmp, "rdf", "-s", "mix.tpr", "-f", "atoms.gro", "-ref", "resname MOH", "-sel", "resname MOH",
        "-seltype", "res_com", "-bin", "0.02", "-rmax", "1.2", "-o", "rdf.xvg", "-cn", "cn.xvg")
    return tmp, n_moh


@pytest.mark.parametrize("grouping", ["byres", "bymol"])
@pytest.mark.parametrize("topology", ["topol.top", "atoms.gro"])
def test_residue_centre_rdf_of_cut_methanols_equals_gmx_rdf(methanol_water, grouping, topology):
    tmp, n_moh = methanol_water
    x = np.loadtxt(tmp / "atoms.gro", skiprows=2, max_rows=3 * n_moh, usecols=(3, 4, 5)).reshape(-1, 3, 3)
    assert ((x.max(axis=1) - x.min(axis=1)) > 0.5).any(axis=1).sum() >= 3  # the frame cuts methanols
    # The topology's masses (CH3 15.035 u) are gmx's; the GRO's are those of the guessed elements.
    system = quor_py.PySystem.from_file(str(tmp / topology))
    moh = system.select("resname MOH")
    flags = {f"{grouping}1": True, f"{grouping}2": True}
    r, g, counts = quor_py.PyRdfPlan(moh, moh, bins=60, r_max=12.0, volume=True, **flags).run(
        quor_py.open_trajectory_auto(str(tmp / "atoms.gro"), system), system)[:3]
    assert counts[r < 1.5].sum() == 0  # a cut methanol's centre lies within 1 Å of a neighbour's
    # gmx's coordination number: pairs closer than each bin's upper edge, per methanol.
    cn = xvg(tmp / "cn.xvg")
    np.testing.assert_allclose(cn[:, 0] * 10.0, r + 0.1, atol=1e-4)
    tol = 5e-4 if topology == "topol.top" else 0.25
    np.testing.assert_allclose(np.cumsum(counts) / n_moh, cn[:, 1], atol=tol)


def test_a_dodecahedron_run_and_its_cut_structure_file(tmp_path):
    # MDAnalysisTests' adenylate kinase in a rhombic dodecahedron, no bonds in its GRO, which cuts the
    # protein itself (80 Å across y): the recipe's frames give gmx's Rg, and the RMSD against the first
    # whole frame gmx's against the run input; the GRO's own coordinates are no reference.
    tpr, xtc = mdanalysis_data("adk_oplsaa.tpr"), mdanalysis_data("adk_oplsaa.xtc")
    shutil.copy(mdanalysis_data("adk_oplsaa.gro"), tmp_path / "conf.gro")
    gmx(tmp_path, "trjconv", "-s", str(tpr), "-f", str(xtc), "-o", "run.xtc", "-pbc", "atom", "-trans", "3", "3", "3",
        stdin="0\n")
    gmx(tmp_path, "gyrate", "-s", str(tpr), "-f", "run.xtc", "-o", "gyrate.xvg", stdin="1\n")
    gmx(tmp_path, "rms", "-s", str(tpr), "-f", "run.xtc", "-o", "rms.xvg", "-mw", "no", stdin="3\n3\n")
    system = quor_py.PySystem.from_file(str(tmp_path / "conf.gro"))
    whole, _ = whole_frames(system, tmp_path / "run.xtc")
    rg = quor_py.PyRgPlan(system.select("protein"), mass_weighted=True).run(whole, system)
    np.testing.assert_allclose(rg, xvg(tmp_path / "gyrate.xvg")[:, 1] * 10.0, atol=2e-3)
    ca = system.select("name CA")
    rms = xvg(tmp_path / "rms.xvg")[:, 1] * 10.0
    whole.reset()
    np.testing.assert_allclose(quor_py.PyRmsdPlan(ca, reference="frame0").run(whole, system), rms, atol=1e-2)
    whole.reset()
    assert quor_py.PyRmsdPlan(ca, reference="topology").run(whole, system)[0] > 10.0
