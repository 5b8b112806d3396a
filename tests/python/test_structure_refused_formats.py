"""The structure formats `PySystem.from_file` and `open_trajectory_auto` refuse, each with the way
round it that the guide gives, tested by taking it: mmCIF through gemmi's PDB, AMBER restart
coordinates through ParmEd's PDB beside the prmtop."""

from __future__ import annotations

import re
import warnings
from pathlib import Path

import numpy as np
import pytest

import quor_py
from structtool import mda_file

GUIDE = (Path(__file__).resolve().parents[2] / "docs" / "guide.md").read_text()
NOT_DONE = GUIDE.split("## What it does not do")[1]


def quiet(fn, *args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn(*args)


def refusals(path, system):
    """The texts of both refusals of a file."""
    texts = []
    with pytest.raises(RuntimeError) as err:
        quor_py.PySystem.from_file(str(path))
    texts.append(str(err.value))
    with pytest.raises(ValueError) as err:
        quor_py.open_trajectory_auto(str(path), system)
    texts.append(str(err.value))
    return texts


def test_mmcif_is_refused_and_read_through_gemmis_pdb(tmp_path):
    gemmi = pytest.importorskip("gemmi")
    src = mda_file("adk_open.pdb")
    st = gemmi.read_structure(str(src))
    st.setup_entities()
    cif = tmp_path / "adk.cif"
    st.make_mmcif_document().write_file(str(cif))
    system = quor_py.PySystem.from_file(str(src))
    by_file, by_traj = refusals(cif, system)
    assert "system.format must be pdb, pdbqt, gro, prmtop, top" in by_file and by_file.endswith("got 'cif'")
    assert by_traj.startswith("unsupported trajectory format 'cif'")
    assert "got 'cif'" in NOT_DONE and "unsupported\n  trajectory format 'cif'" in NOT_DONE
    # The guide's way: gemmi writes the PDB, which is read.
    assert 'gemmi.read_structure("x.cif").write_pdb("x.pdb")' in NOT_DONE
    pdb = tmp_path / "adk.pdb"
    gemmi.read_structure(str(cif)).write_pdb(str(pdb))
    converted = quor_py.PySystem.from_file(str(pdb))
    assert converted.n_atoms() == system.n_atoms() == st[0].count_atom_sites()
    np.testing.assert_allclose(converted.positions0(), system.positions0(), atol=1e-3)


@pytest.mark.parametrize("suffix", ["rst7", "inpcrd"])
def test_amber_coordinates_are_refused_and_read_through_parmeds_pdb(suffix, tmp_path):
    parmed = pytest.importorskip("parmed")
    top = mda_file("Amber/parmed_ala2_solv.parm7")
    restart = tmp_path / f"ala2.{suffix}"
    restart.write_bytes(mda_file("Amber/parmed_ala2_solv.rst7").read_bytes())
    system = quor_py.PySystem.from_file(str(top))
    by_file, by_traj = refusals(restart, system)
    assert by_file.endswith(f"got '{suffix}'") and by_traj.startswith(f"unsupported trajectory format '{suffix}'")
    assert re.search(r"AMBER coordinates \(`\.rst7`, `\.inpcrd`", NOT_DONE)
    # The guide's way: the prmtop as the system, ParmEd's PDB of the coordinates as the trajectory.
    assert 'parmed.load_file("x.prmtop", xyz="x.rst7").save("x.pdb")' in NOT_DONE
    structure = quiet(parmed.load_file, str(top), str(restart))
    pdb = tmp_path / "ala2.pdb"
    structure.save(str(pdb))
    chunk = quor_py.open_trajectory_auto(str(pdb), system).read_chunk(1)
    np.testing.assert_allclose(chunk["coords"][0], structure.coordinates, atol=1e-3)
    np.testing.assert_allclose(chunk["box"][0], structure.box[:3], atol=1e-3)
