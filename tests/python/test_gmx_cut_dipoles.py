"""Group dipoles and their alignment on frames whose molecules the cell cuts, as GROMACS writes them:
an SPC water box from `gmx solvate` run with `gmx mdrun` and wrapped atom by atom (`trjconv -pbc atom`),
and MDAnalysisTests' adenylate kinase in a rhombic dodecahedron, its XTC as mdrun wrote it. The referee
is MDAnalysis's `dipole_vector(compound="residues")` on the same frames made whole (`trjconv -pbc mol`,
or MDAnalysis's own unwrap along the run input's bonds)."""

from __future__ import annotations

import subprocess
import warnings

import numpy as np
import pytest

from structtool import GMX, gmx
from trajtool import mdanalysis_data

quor_py = pytest.importorskip("quor_py")
mda = pytest.importorskip("MDAnalysis")
from MDAnalysis.transformations import unwrap  # noqa: E402
# The plans make their groups whole themselves: they run on cut frames without a warning.
pytestmark = [pytest.mark.skipif(GMX is None, reason="GROMACS (gmx) not installed"),
              pytest.mark.filterwarnings("error::RuntimeWarning"), pytest.mark.filterwarnings("ignore::UserWarning")]

# SPC: O-H 1 Å, H-O-H 109.47°, hydrogens +0.41 e: 0.82 cos(109.47° / 2) e·Å (2.27 D).
SPC_DIPOLE = 0.82 * np.cos(np.radians(109.47 / 2))

MDP = """cutoff-scheme = Verlet
coulombtype = reaction-field
rcoulomb = 1.0
rvdw = 1.0
"""


def universe(*paths):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(*map(str, paths))


def alignment(dipoles):
    """Mean unit dipole and mean squared unit components over the groups, per frame."""
    unit = dipoles / np.linalg.norm(dipoles, axis=-1, keepdims=True)
    return np.concatenate([unit.mean(axis=1), (unit ** 2).mean(axis=1)], axis=1)


@pytest.fixture(scope="module")
def spc_box(tmp_path_factory, shim):
    """578 SPC waters in a 2.6 nm box, minimised, 0.8 ps of dynamics, a frame every 0.08 ps to 0.001 Å; written
    atom by atom (cut.xtc: some 50-60 waters cut per frame, some only in later frames) and molecule by
    molecule (whole.xtc)."""
    tmp = tmp_path_factory.mktemp("spc")
    gmx(tmp, "solvate", "-cs", "spc216.gro", "-box", "2.6", "2.6", "2.6", "-o", "box.gro")
    n = (tmp / "box.gro").read_text().count("SOL     OW")
    (tmp / "topol.top").write_text('#include "oplsaa.ff/forcefield.itp"\n#include "oplsaa.ff/spc.itp"\n'
                                   f"[ system ]\nspc\n[ molecules ]\nSOL {n}\n")
    (tmp / "em.mdp").write_text("integrator = steep\nnsteps = 200\n" + MDP)
    (tmp / "md.mdp").write_text(
        "integrator = md\nnsteps = 400\ndt = 0.002\nnstxout-compressed = 40\ncompressed-x-precision = 10000\n"
        "tcoupl = v-rescale\n"
        "tc-grps = System\ntau-t = 0.1\nref-t = 300\ngen-vel = yes\ngen-temp = 300\ngen-seed = 11\n" + MDP)
    env = {"LD_PRELOAD": str(shim), "PATH": "/usr/bin:/bin", "OMP_NUM_THREADS": "1"}
    for step, conf in (("em", "box.gro"), ("md", "em.gro")):
        gmx(tmp, "grompp", "-f", f"{step}.mdp", "-c", conf, "-p", "topol.top", "-o", f"{step}.tpr", "-maxwarn", "2")
        done = subprocess.run([GMX, "-quiet", "mdrun", "-nt", "1", "-pin", "off", "-deffnm", step], cwd=tmp,
                              env=env, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr[-2000:]
    for pbc, out in (("atom", "cut.xtc"), ("mol", "whole.xtc")):
        gmx(tmp, "trjconv", "-s", "md.tpr", "-f", "md.xtc", "-o", out, "-pbc", pbc, stdin="0\n")
    return tmp


@pytest.mark.parametrize("topology", ["topol.top", "em.gro"])
def test_spc_water_dipoles_on_cut_frames_equal_mdanalysis_on_whole_ones(spc_box, topology):
    tmp = spc_box
    whole = universe(tmp / "md.tpr", tmp / "whole.xtc")
    q = whole.atoms.charges.astype(np.float64)
    expect = np.array([whole.atoms.dipole_vector(compound="residues") for _ in whole.trajectory])
    np.testing.assert_allclose(np.linalg.norm(expect, axis=-1), SPC_DIPOLE, atol=2e-3)
    cut = universe(tmp / "md.tpr", tmp / "cut.xtc")
    spans = np.array([np.ptp(cut.atoms.positions.reshape(-1, 3, 3), axis=1).max(axis=1) for _ in cut.trajectory])
    split = spans > 5.0
    assert split.sum(axis=1).min() > 20 and (split[1:] & ~split[0]).any()  # waters cut, some first later on

    system = quor_py.PySystem.from_file(str(tmp / topology))
    waters = system.select("all")
    for name in ("cut.xtc", "whole.xtc"):
        traj = lambda: quor_py.open_trajectory_auto(str(tmp / name), system)
        _, got = quor_py.PyDipoleMomentPlan(waters, list(q)).run(traj(), system)
        np.testing.assert_allclose(got.reshape(expect.shape), expect, atol=1e-5, err_msg=name)
        _, align = quor_py.PyDipoleAlignmentPlan(waters, list(q)).run(traj(), system, chunk_frames=4)
        np.testing.assert_allclose(align[:, [0, 1, 2, 6, 7, 8]], alignment(expect), atol=1e-5, err_msg=name)


def test_adk_residue_dipoles_on_the_xtc_mdrun_wrote_equal_mdanalysis_unwrapped():
    # mdrun's XTC keeps atoms in the dodecahedron: a few neutral residues of frames 5-8 are cut.
    tpr, xtc = mdanalysis_data("adk_oplsaa.tpr"), mdanalysis_data("adk_oplsaa.xtc")
    u = universe(tpr, xtc)
    q = u.atoms.charges.astype(np.float64)
    neutral = np.abs(u.residues.charges) < 1e-4
    raw = np.array([u.atoms.dipole_vector(compound="residues") for _ in u.trajectory])
    u.trajectory.add_transformations(unwrap(u.atoms))
    expect = np.array([u.atoms.dipole_vector(compound="residues") for _ in u.trajectory])
    cut = (np.abs(raw - expect).max(axis=-1) > 1e-2)[:, neutral]
    assert not cut[:5].any() and cut[5:9].any(axis=1).all()

    system = quor_py.PySystem.from_file(str(mdanalysis_data("adk_oplsaa.gro")))
    traj = lambda: quor_py.open_trajectory_auto(str(xtc), system)
    _, got = quor_py.PyDipoleMomentPlan(system.select("all"), list(q)).run(traj(), system)
    got = got.reshape(expect.shape)
    np.testing.assert_allclose(got[:, neutral], expect[:, neutral], atol=1e-4)
    # A run that starts at a cut frame makes its groups whole as well.
    _, later = quor_py.PyDipoleMomentPlan(system.select("all"), list(q)).run(traj(), system, frame_indices=[7, 8])
    np.testing.assert_allclose(later.reshape(2, -1, 3)[:, neutral], expect[7:9, neutral], atol=1e-4)

    sol = np.flatnonzero(np.array([r.resname == "SOL" for r in u.residues]))
    _, align = quor_py.PyDipoleAlignmentPlan(system.select("resname SOL"), list(q)).run(traj(), system)
    np.testing.assert_allclose(align[:, [0, 1, 2, 6, 7, 8]], alignment(expect[:, sol]), atol=1e-5)
