"""The first tasks of an AMBER user, run as the guide writes them (its recipe on cpptraj's FabI
complex: protein, NAD, triclosan in a truncated octahedron, prmtop and NetCDF): the CA RMSD after a
fit, the CA RMSF, the ligand's RMSD after a protein fit, and the RMSF over Dask frame blocks with the
same chain, each against cpptraj and MDAnalysis; and the refusal a prmtop's default topology
reference meets."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import quor_py
from amber_complex import fabi_files

GUIDE = Path(__file__).resolve().parents[2] / "docs" / "guide.md"


def amber_recipe() -> str:
    blocks = re.findall(r"```python\n(.*?)```", GUIDE.read_text(), re.S)
    found = [b for b in blocks if "complex.parm7" in b and "ligand_rmsd" in b]
    assert len(found) == 1
    return found[0]


@pytest.fixture(scope="module")
def recipe(tmp_path_factory):
    """The guide's recipe run where its files lie, and its results by name."""
    pytest.importorskip("distributed")
    parm, nc = fabi_files()
    tmp = tmp_path_factory.mktemp("amber")
    shutil.copy(parm, tmp / "complex.parm7")
    shutil.copy(nc, tmp / "run.nc")
    # Run as the script it is written as: its Dask part stands under `if __name__ == "__main__":`.
    ns = {"quor_py": quor_py, "__name__": "__main__"}
    cwd = Path.cwd()
    try:
        os.chdir(tmp)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            exec(compile(amber_recipe(), "guide AMBER recipe", "exec"), ns)
    finally:
        os.chdir(cwd)
    return tmp, ns


@pytest.fixture(scope="module")
def cpptraj(recipe):
    tmp, _ = recipe
    exe = shutil.which("cpptraj") or str(Path(sys.executable).parent / "cpptraj")
    if not Path(exe).exists():
        pytest.skip("cpptraj not installed")
    lines = ["parm complex.parm7", "trajin run.nc", "autoimage", "rms first @CA out ca.dat",
             "rms tcs first :TCS nofit out tcs.dat", "atomicfluct @CA out fluct.dat", "run"]
    (tmp / "in.cpptraj").write_text("\n".join(lines) + "\n")
    subprocess.run([exe, "-i", "in.cpptraj"], cwd=tmp, capture_output=True, text=True, check=True)
    return {k: np.loadtxt(tmp / f"{k}.dat", comments="#")[:, 1] for k in ("ca", "tcs", "fluct")}


@pytest.fixture(scope="module")
def mdanalysis(recipe):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.analysis import align, rms
    tmp, _ = recipe
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(tmp / "complex.parm7"), str(tmp / "run.nc"))
        r = rms.RMSD(u, select="name CA", groupselections=["resname TCS"]).run().results.rmsd
        align.AlignTraj(u, u, select="name CA", in_memory=True).run()
        fluct = rms.RMSF(u.select_atoms("name CA")).run().results.rmsf
    return {"ca": r[:, 2], "tcs": r[:, 3], "fluct": fluct}


# (the recipe's result, the peers' quantity)
TASKS = [("ca_rmsd", "ca"), ("ligand_rmsd", "tcs"), ("ca_rmsf", "fluct"), ("ca_rmsf_blocks", "fluct")]


@pytest.mark.parametrize("ours, theirs", TASKS, ids=[t[0] for t in TASKS])
def test_each_task_equals_cpptraj(recipe, cpptraj, ours, theirs):
    values = np.asarray(recipe[1][ours], dtype=float)
    assert values.shape == cpptraj[theirs].shape
    np.testing.assert_allclose(values, cpptraj[theirs], rtol=1e-5, atol=5e-5)  # 4 decimals, float32


@pytest.mark.parametrize("ours, theirs", TASKS, ids=[t[0] for t in TASKS])
def test_each_task_equals_mdanalysis(recipe, mdanalysis, ours, theirs):
    np.testing.assert_allclose(np.asarray(recipe[1][ours], dtype=float), mdanalysis[theirs], rtol=0, atol=5e-6)


def test_the_frame_blocks_give_the_serial_rmsf(recipe):
    ns = recipe[1]
    np.testing.assert_allclose(ns["ca_rmsf_blocks"], ns["ca_rmsf"], rtol=1e-6, atol=1e-6)


def test_whole_molecules_alone_carry_the_ligand_off(recipe, cpptraj):
    """Why the recipe images around the protein: molecules made whole each into the cell put the
    triclosan one cell vector from the protein in some frames, and its RMSD after the fit reads
    up to 0.235 Å off cpptraj's."""
    tmp, _ = recipe
    system = quor_py.PySystem.from_file(str(tmp / "complex.parm7"))
    traj = quor_py.open_trajectory_auto(str(tmp / "run.nc"), system)
    traj.add_transforms([quor_py.PyFixImageBondsTransform(system.select("all")),
                         quor_py.PySuperposeTransform(system.select("name CA"), reference="frame0")], system)
    off = np.asarray(quor_py.PyRmsdPlan(system.select("resname TCS"), reference="frame0", align=False)
                     .run(traj, system)) - cpptraj["tcs"]
    assert abs(np.abs(off).max() - 0.235) < 2e-3


def test_a_prmtop_refuses_the_topology_reference_naming_the_file_and_the_way(recipe):
    tmp, _ = recipe
    parm = str(tmp / "complex.parm7")
    system = quor_py.PySystem.from_file(parm)
    expected = (rf"^mismatch: no topology reference coords: the system read from {re.escape(parm)} holds no "
                r"coordinates .*reference=\"frame0\".*PDB or GRO.*positions0=")
    with pytest.raises(RuntimeError, match=expected):
        quor_py.PyRmsdPlan(system.select("name CA")).run(quor_py.open_trajectory_auto(str(tmp / "run.nc"), system),
                                                         system)
    traj = quor_py.open_trajectory_auto(str(tmp / "run.nc"), system)
    with pytest.raises(RuntimeError, match=expected):
        traj.add_transforms([quor_py.PySuperposeTransform(system.select("name CA"))], system)
    assert traj.transforms() == []
    # The restart's way: the first frame as the system's own coordinates gives reference="frame0"'s numbers.
    first = quor_py.open_trajectory_auto(str(tmp / "run.nc"), system).read_chunk(1)["coords"][0]
    with_coords = quor_py.PySystem.from_arrays(system.atom_table(), positions0=first)
    ca = with_coords.select("name CA")
    np.testing.assert_array_equal(
        quor_py.PyRmsdPlan(ca).run(quor_py.open_trajectory_auto(str(tmp / "run.nc"), with_coords), with_coords),
        quor_py.PyRmsdPlan(ca, reference="frame0").run(quor_py.open_trajectory_auto(str(tmp / "run.nc"), system),
                                                       system))
    # A system made from arrays names no file.
    bare = quor_py.PySystem.from_arrays(system.atom_table())
    with pytest.raises(RuntimeError, match=r"^mismatch: no topology reference coords: the system holds no"):
        quor_py.PyRmsdPlan(bare.select("name CA")).run(quor_py.open_trajectory_auto(str(tmp / "run.nc"), bare), bare)
