"""The order of the molecules in a packed file: whatever order a shuffle (`packall`,
`randominitialpoint`) places them in, each structure's copies are written together, so a topology's
`[ molecules ]` describes the file in every format the packer writes, and grompp accepts it."""

import shutil
import subprocess
import warnings
from pathlib import Path

import numpy as np
import pytest

import quor_py

DATA = Path(__file__).resolve().parents[2] / "tests" / "data" / "pack"
GMX = shutil.which("gmx")


def pack(tmp_path, flag):
    # Water from a hand-written PDB, ethanol as Open Babel writes it.
    for name in ("water.pdb", "ethanol.pdb"):
        shutil.copy(DATA / name, tmp_path / name)
    inp = tmp_path / "mix.inp"
    inp.write_text(
        f"tolerance 2.0\nseed 4\noutput out.pdb\nfiletype pdb\n{flag}\n"
        f"structure {tmp_path / 'water.pdb'}\n  number 40\n  inside box 0. 0. 0. 14. 14. 14.\nend structure\n"
        f"structure {tmp_path / 'ethanol.pdb'}\n  number 6\n  inside box 0. 0. 0. 14. 14. 14.\nend structure\n")
    return quor_py.pack_from_inp(str(inp))


def runs(d):
    """The file's molecules as (residue name, count) runs, one molecule per `mol_id`."""
    out = []
    last = None
    for resname, mol in zip(d["resname"], d["mol_id"]):
        if mol == last:
            continue
        last = mol
        if out and out[-1][0] == resname:
            out[-1][1] += 1
        else:
            out.append([resname, 1])
    return [tuple(r) for r in out]


@pytest.mark.parametrize("flags", ["packall", "randominitialpoint", "packall\nrandominitialpoint", ""])
def test_shuffled_placements_are_written_in_blocks(tmp_path, flags):
    d = pack(tmp_path, flags)
    # Larger molecules first: the ethanols, then the waters, numbered in the written order.
    assert runs(d) == [("UNL", 6), ("HOH", 40)]
    mol = np.asarray(d["mol_id"])
    assert mol[0] == 1 and np.all(np.diff(mol) >= 0) and mol[-1] == 46
    # Copies keep their own residue numbers; bonds stay inside their molecules.
    assert [d["resid"][i] for i in range(0, 54, 9)] == [1, 2, 3, 4, 5, 6]
    assert all(d["mol_id"][i] == d["mol_id"][j] for i, j in d["bonds"])
    assert len(d["bonds"]) == 6 * 8


GROMPP_FORMATS = {"pdb", "gro", "g96"}
MDA_FORMAT = {"pdb": "PDB", "pdb-strict": "PDB", "brk": "PDB", "ent": "PDB", "pqr": "PQR", "xyz": "XYZ", "gro": "GRO",
              "mol2": "MOL2", "crd": "CRD", "inpcrd": "INPCRD", "rst": "INPCRD", "rst7": "INPCRD", "lammps": "DATA",
              "lammps-data": "DATA", "lmp": "DATA"}
GEMMI_FORMAT = {"pdbx", "cif", "mmcif"}

TOPOLOGY = """[ defaults ]
1 2 yes 0.5 0.8333
[ atomtypes ]
X 12.0 0.0 A 0.1 0.1
[ moleculetype ]
UNL 1
[ atoms ]
1 X 1 UNL C 1 0 12
2 X 1 UNL C 2 0 12
3 X 1 UNL O 3 0 16
4 X 1 UNL H 4 0 1
5 X 1 UNL H 5 0 1
6 X 1 UNL H 6 0 1
7 X 1 UNL H 7 0 1
8 X 1 UNL H 8 0 1
9 X 1 UNL H 9 0 1
[ moleculetype ]
HOH 1
[ atoms ]
1 X 1 HOH OW 1 0 16
2 X 1 HOH HW1 2 0 1
3 X 1 HOH HW2 3 0 1
[ system ]
packed
[ molecules ]
"""
MDP = "integrator = steep\nnsteps = 0\ncutoff-scheme = Verlet\npbc = xyz\nrcoulomb = 0.6\nrvdw = 0.6\n"


def read_back(path, fmt):
    """Positions of the written file in file order (angstrom), by a reader that is not ours."""
    if fmt in GEMMI_FORMAT:
        gemmi = pytest.importorskip("gemmi")
        st = gemmi.read_structure(str(path), format=gemmi.CoorFormat.Mmcif)
        return np.array([[a.pos.x, a.pos.y, a.pos.z] for ch in st[0] for r in ch for a in r])
    if fmt in ("g96", "gromos96"):
        if GMX is None:
            pytest.skip("gmx not installed")
        gro = path.with_suffix(".conv.gro")
        g96 = path.with_suffix(".g96")
        if g96 != path:
            shutil.copy(path, g96)
        proc = subprocess.run([GMX, "-quiet", "editconf", "-f", g96.name, "-o", gro.name],
                              cwd=path.parent, capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr
        path, fmt = gro, "gro"
    if MDA_FORMAT[fmt] == "INPCRD":  # read with a minimal topology, which MDAnalysis infers from the suffix
        if path.suffix != ".inpcrd":
            shutil.copy(path, path.with_suffix(".inpcrd"))
        path = path.with_suffix(".inpcrd")
        fmt = "inpcrd"
    mda = pytest.importorskip("MDAnalysis")
    kwargs = {"atom_style": "id resid type charge x y z"} if MDA_FORMAT[fmt] == "DATA" else {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(path), **kwargs) if fmt == "inpcrd" else mda.Universe(str(path), format=MDA_FORMAT[fmt], **kwargs)
    return u.atoms.positions


def grompp(tmp_path, coords_path, molecules):
    (tmp_path / "topol.top").write_text(TOPOLOGY + "".join(f"{name} {n}\n" for name, n in molecules))
    (tmp_path / "em.mdp").write_text(MDP)
    proc = subprocess.run([GMX, "-quiet", "grompp", "-f", "em.mdp", "-c", coords_path.name, "-p", "topol.top",
                           "-o", "em.tpr", "-maxwarn", "0"], cwd=tmp_path, capture_output=True, text=True)
    return proc.returncode, proc.stdout + proc.stderr


@pytest.mark.parametrize("fmt", quor_py.pack_agent_capabilities()["supported_output_formats"])
def test_every_output_format_holds_the_molecules_in_blocks(tmp_path, fmt):
    d = pack(tmp_path, "packall")
    molecules = runs(d)
    assert len(molecules) == 2
    scale = 0.1 if fmt in ("gro", "g96", "gromos96") else 1.0
    res = quor_py.pack_write_output(d, fmt, str(tmp_path / f"packed.{fmt}"), scale, True, 0.0, False, False)
    path = Path(res["path"])
    atol = 0.006 if fmt in ("gro", "g96", "gromos96") else 0.002
    np.testing.assert_allclose(read_back(path, fmt), d["coords"], atol=atol)
    if fmt in GROMPP_FORMATS and GMX is not None:
        rc, log = grompp(tmp_path, path, molecules)
        assert rc == 0, log


@pytest.mark.skipif(GMX is None, reason="gmx not installed")
def test_grompp_refuses_a_topology_in_request_order(tmp_path):
    # The check has teeth: the request's order (waters first) does not describe the file.
    d = pack(tmp_path, "packall")
    res = quor_py.pack_write_output(d, "gro", str(tmp_path / "packed.gro"), 0.1, True, 0.0, False, False)
    rc, log = grompp(tmp_path, Path(res["path"]), [("HOH", 40), ("UNL", 6)])
    assert rc != 0 and "names" in log.lower()
