"""The packer against Packmol on the same packmol-style inputs: both outputs are measured by one
independent script (packcheck: MDAnalysis to read, SciPy cKDTree for distances) for the requested
counts, the constraints and the smallest distance between atoms of different molecules."""

import shutil
import subprocess
from pathlib import Path

import pytest

from packcheck import measure
from structtool import ROOT, build_dir

TOOL = build_dir() / "bin" / "vorn_pack_tool"
PACKMOL = shutil.which("packmol")
DATA = ROOT / "tests" / "data" / "pack"
TOL = 2.0
PRECISION = 0.01
# Constraint penalties are squared distances, so a penalty within `precision` is a violation of
# at most its square root in ångström, plus the rounding of PDB coordinates to 0.001 Å.
PDB_ROUNDING = 0.0005
MAX_VIOLATION = PRECISION**0.5 + PDB_ROUNDING
# Closest atoms of different molecules: the tolerance less `precision`, less what rounding each
# of the two atoms' coordinates to 0.001 Å may take off their distance.
MIN_DISTANCE = TOL - PRECISION - 2 * 3**0.5 * PDB_ROUNDING
# Cylinder penalties carry a factor 0.01, in both programs: within `precision` an atom may stand up
# to 1 Å outside (Packmol leaves benzene atoms 0.95 Å outside its cylinder on success).
SHAPE_MAX_VIOLATION = {"cylinder": (PRECISION / 0.01) ** 0.5 + PDB_ROUNDING}

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason=f"{TOOL} not built")

W, U = "water.pdb", "urea.pdb"
# Written by Open Babel 3.1.1 (obabel -:SMILES --gen3d -h -opdb).
BNZ, ACE, ETH = "benzene.pdb", "acetone.pdb", "ethanol.pdb"

# name, input body, molecule blocks (count, atoms per molecule) in output order, checker
# constraints (block, shape, mode, numbers[, atoms]), periodic box for the measurement, whether
# Packmol accepts the input.
CASES = [
    (
        "box_seed_maxit_nloop_discale",
        "seed 11\nmaxit 25\nnloop 60\ndiscale 1.2\nprecision 0.01\n"
        f"structure {W}\n  number 150\n  inside box 0. 0. 0. 18. 18. 18.\nend structure\n",
        [(150, 3)],
        [(0, "box", "inside", [0, 0, 0, 18, 18, 18])],
        None,
        True,
    ),
    (
        "sphere_ellipsoid",
        f"structure {U}\n  number 6\n  inside ellipsoid 10 10 10 9 8 7 1.0\nend structure\n"
        f"structure {W}\n  number 60\n  inside sphere 10. 10. 10. 9.\nend structure\n",
        [(6, 8), (60, 3)],
        [(0, "ellipsoid", "inside", [10, 10, 10, 9, 8, 7]), (1, "sphere", "inside", [10, 10, 10, 9])],
        None,
        True,
    ),
    (
        "outside_cylinder",
        f"structure {U}\n  number 5\n  inside cylinder 2. 10. 10. 1. 0. 0. 6. 16.\nend structure\n"
        f"structure {W}\n  number 80\n  inside box 0. 0. 0. 20. 20. 20.\n  outside sphere 10. 10. 10. 5.\nend structure\n",
        [(5, 8), (80, 3)],
        [
            (0, "cylinder", "inside", [2, 10, 10, 1, 0, 0, 6, 16]),
            (1, "box", "inside", [0, 0, 0, 20, 20, 20]),
            (1, "sphere", "outside", [10, 10, 10, 5]),
        ],
        None,
        True,
    ),
    (
        # The point of a cube line is the cube's lowest corner, as in Packmol: [5, 25] on each axis
        # (the checker's cube is given by its centre).
        "cube_lowest_corner",
        f"structure {W}\n  number 80\n  inside cube 5. 5. 5. 20.\nend structure\n",
        [(80, 3)],
        [(0, "cube", "inside", [15, 15, 15, 20])],
        None,
        True,
    ),
    (
        # No pbc line: a closed box, as in Packmol (packed as a periodic one, this input did not
        # solve and left atoms outside the box).
        "closed_box_600_waters",
        f"structure {W}\n  number 600\n  inside box 0. 0. 0. 20. 20. 20.\nend structure\n",
        [(600, 3)],
        [(0, "box", "inside", [0, 0, 0, 20, 20, 20])],
        None,
        True,
    ),
    (
        # A closed region away from the origin, wholly at negative coordinates.
        "closed_sphere_off_origin",
        f"structure {W}\n  number 40\n  inside sphere -40. -30. -50. 8.\nend structure\n",
        [(40, 3)],
        [(0, "sphere", "inside", [-40, -30, -50, 8])],
        None,
        True,
    ),
    (
        "planes_and_xygauss",
        f"structure {W}\n  number 60\n  inside box 0. 0. 0. 20. 20. 20.\n  over plane 0. 0. 1. 4.\n"
        "  below plane 0. 0. 1. 17.\n  over xygauss 10. 10. 3. 3. 5. 4.\nend structure\n",
        [(60, 3)],
        [(0, "box", "inside", [0, 0, 0, 20, 20, 20]), (0, "plane", "over", [0, 0, 1, 4]),
         (0, "plane", "below", [0, 0, 1, 17])],
        None,
        True,
    ),
    (
        "atoms_block_radius_constraint",
        f"structure {U}\n  number 12\n  inside box 0. 0. 0. 18. 18. 18.\n"
        "  atoms 2\n    below plane 0. 0. 1. 9.\n  end atoms\n  atoms 3 4\n    radius 1.2\n  end atoms\nend structure\n",
        [(12, 8)],
        [(0, "box", "inside", [0, 0, 0, 18, 18, 18]), (0, "plane", "below", [0, 0, 1, 9], [2])],
        None,
        True,
    ),
    (
        "fixed_center_angles_and_free",
        f"structure {U}\n  number 1\n  center\n  fixed 10. 10. 10. 0.5 0.2 0.1\nend structure\n"
        f"structure {W}\n  number 100\n  inside box 0. 0. 0. 20. 20. 20.\nend structure\n",
        [(1, 8), (100, 3)],
        [(1, "box", "inside", [0, 0, 0, 20, 20, 20])],
        None,
        True,
    ),
    (
        "movebad_rotation_numbering_chains",
        "movebadrandom\nmovefrac 0.1\nnloop0 5\nadd_amber_ter\n"
        f"structure {U}\n  number 10\n  inside sphere 10. 10. 10. 11.\n  constrain_rotation x 0. 20.\n"
        "  resnumbers 2\n  chain B\n  maxmove 4\nend structure\n"
        f"structure {W}\n  number 40\n  inside sphere 10. 10. 10. 11.\n  changechains\n  resnumbers 3\nend structure\n",
        [(10, 8), (40, 3)],
        [(0, "sphere", "inside", [10, 10, 10, 11]), (1, "sphere", "inside", [10, 10, 10, 11])],
        None,
        True,
    ),
    (
        # Dense packings with a short loop budget: both need the optimiser to converge in few
        # loops, which it did not while its Hessian products were rounding noise.
        "benzene_cylinder_water_outside",
        "nloop 30\n"
        f"structure {BNZ}\n  number 28\n  inside cylinder 0. 12. 12. 1. 0. 0. 5.6 24.\nend structure\n"
        f"structure {W}\n  number 374\n  inside box 0. 0. 0. 24. 24. 24.\n"
        "  outside cylinder 0. 12. 12. 1. 0. 0. 5.6 24.\nend structure\n",
        [(28, 12), (374, 3)],
        [
            (0, "cylinder", "inside", [0, 12, 12, 1, 0, 0, 5.6, 24]),
            (1, "box", "inside", [0, 0, 0, 24, 24, 24]),
            (1, "cylinder", "outside", [0, 12, 12, 1, 0, 0, 5.6, 24]),
        ],
        None,
        True,
    ),
    (
        "three_component_mixture",
        "nloop 60\n"
        + "".join(f"structure {m}\n  number 40\n  inside box 0. 0. 0. 19.5 19.5 19.5\nend structure\n" for m in (BNZ, ACE, ETH)),
        [(40, 12), (40, 10), (40, 9)],
        [(b, "box", "inside", [0, 0, 0, 19.5, 19.5, 19.5]) for b in range(3)],
        None,
        True,
    ),
    (
        # As crowded as 347 of each in a 40 Å box. An optimiser that stalls a few tenths of an
        # ångström short of the walls needs some 250 loops here; a sound one about 20.
        "three_component_mixture_crowded",
        "nloop 60\n"
        + "".join(f"structure {m}\n  number 200\n  inside box 0. 0. 0. 33.3 33.3 33.3\nend structure\n" for m in (BNZ, ACE, ETH)),
        [(200, 12), (200, 10), (200, 9)],
        [(b, "box", "inside", [0, 0, 0, 33.3, 33.3, 33.3]) for b in range(3)],
        None,
        False,
    ),
    (
        # Packmol 20.14 does not know the pbc keyword.
        "periodic_box",
        f"pbc 0. 0. 0. 16. 16. 16.\nstructure {W}\n  number 120\nend structure\n",
        [(120, 3)],
        [],
        ([0, 0, 0], [16, 16, 16]),
        False,
    ),
    (
        # Packmol 20.14 does not know the disable_movebad keyword.
        "disable_movebad",
        f"disable_movebad\nstructure {W}\n  number 80\n  inside box 0. 0. 0. 16. 16. 16.\nend structure\n",
        [(80, 3)],
        [(0, "box", "inside", [0, 0, 0, 16, 16, 16])],
        None,
        False,
    ),
]


# Packmol reports success on the ellipsoid input with urea atoms up to about 3 Å outside the
# ellipsoid as measured along the ray from its centre (its penalty lives in the normalised
# ellipsoid metric); its ellipsoid constraint is therefore not held to the distance bound.
PEER_UNCHECKED_SHAPES = {"ellipsoid"}


def write_input(tmp: Path, body: str, output: Path) -> Path:
    text = f"tolerance {TOL}\noutput {output}\nfiletype pdb\n" + body
    path = tmp / f"{output.stem}.inp"
    path.write_text(text)
    for name in (W, U, BNZ, ACE, ETH):
        shutil.copy(DATA / name, tmp / name)
    return path


def check(path, blocks, box, constraints, label):
    plain = [c for c in constraints if c[1] not in SHAPE_MAX_VIOLATION]
    report = measure(str(path), blocks, box, plain)
    assert report["molecules"] == sum(c for c, _ in blocks), label
    assert report["min_distance"] >= MIN_DISTANCE, (label, report)
    assert report["max_violation"] <= MAX_VIOLATION, (label, report)
    for c in constraints:
        if c[1] in SHAPE_MAX_VIOLATION:
            violation = measure(str(path), blocks, box, [c])["max_violation"]
            assert violation <= SHAPE_MAX_VIOLATION[c[1]], (label, c, violation)


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_both_programs_pack_the_input(case, tmp_path):
    name, body, blocks, constraints, box, peer = case
    ours = tmp_path / "ours.pdb"
    inp = write_input(tmp_path, body, ours)
    proc = subprocess.run([str(TOOL), inp.name], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    check(ours, blocks, box, constraints, f"{name}: ours")
    if not peer:
        return
    if PACKMOL is None:
        pytest.skip("packmol not installed")
    theirs = tmp_path / "packmol.pdb"
    pinp = write_input(tmp_path, body, theirs)
    with open(pinp) as stdin:
        proc = subprocess.run([PACKMOL], stdin=stdin, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout[-2000:]
    peer_constraints = [c for c in constraints if c[1] not in PEER_UNCHECKED_SHAPES]
    check(theirs, blocks, box, peer_constraints, f"{name}: packmol")


def test_same_input_gives_identical_files_across_processes(tmp_path):
    body = (
        "seed 3\nrestart_to all.rst\n"
        f"structure {U}\n  number 4\n  inside sphere 8. 8. 8. 8.\nend structure\n"
        f"structure {W}\n  number 40\n  inside box 0. 0. 0. 16. 16. 16.\n  restart_to water.rst\nend structure\n"
    )
    runs = []
    for i in range(2):
        d = tmp_path / str(i)
        d.mkdir()
        inp = write_input(d, body, Path("out.pdb"))
        proc = subprocess.run([str(TOOL), "--events", inp.name], cwd=d, capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        events = [
            line for line in proc.stderr.splitlines() if '"elapsed_ms"' not in line
        ]  # timing fields aside
        runs.append(((d / "out.pdb").read_bytes(), (d / "all.rst").read_bytes(), (d / "water.rst").read_bytes(), events))
    assert runs[0] == runs[1]
    assert len(runs[0][1].splitlines()) == 44 and len(runs[0][2].splitlines()) == 40
    assert any('"event":"pack_started"' in line for line in runs[0][3])


# A fixed molecule's atoms against Packmol's on the same input: without `center` the file's own
# coordinates are turned about the origin and moved; with it the centroid is placed. The angles
# turn about z, then y, then x, as Packmol's fixed molecules do; the waters around it may overlap
# it or not (`avoid_overlap`), it stays where it was put.
FIXED_CASES = [
    ("file_coordinates", "fixed 0. 0. 0. 0. 0. 0.", ""),
    ("file_coordinates_turned", "fixed 3. -2. 1. 0.5 1.0 1.5", ""),
    ("centred_a", "fixed 15. 15. 15. 0.5 1.0 1.5", "center"),
    ("centred_b", "fixed 15. 15. 15. 2.0 -0.7 0.3", "center"),
    ("centred_c", "fixed 14. 16. 15. -1.2 2.5 -3.0", "centerofmass"),
]


@pytest.mark.skipif(PACKMOL is None, reason="packmol not installed")
@pytest.mark.parametrize("avoid", ["yes", "no"])
@pytest.mark.parametrize("case", FIXED_CASES, ids=[c[0] for c in FIXED_CASES])
def test_fixed_molecule_lands_where_packmol_puts_it(case, avoid, tmp_path):
    name, fixed, centre = case
    lines = (DATA / ETH).read_text().splitlines()
    # The ethanol of the data set, moved off the origin so that keeping its own coordinates shows.
    moved = [line[:30] + "".join(f"{float(line[30 + 8 * k:38 + 8 * k]) + d:8.3f}" for k, d in enumerate((12.0, 14.0, 16.0)))
             + line[54:] if line.startswith(("ATOM", "HETATM")) else line for line in lines]
    (tmp_path / "solute.pdb").write_text("\n".join(moved) + "\n")
    body = (f"seed 5\navoid_overlap {avoid}\nstructure solute.pdb\n  number 1\n  {fixed}\n  {centre}\nend structure\n"
            f"structure {W}\n  number 150\n  inside box 0. 0. 0. 30. 30. 30.\nend structure\n")
    outputs = {}
    for program in ("ours", "packmol"):
        out = tmp_path / f"{program}.pdb"
        inp = write_input(tmp_path, body, out)
        if program == "ours":
            proc = subprocess.run([str(TOOL), inp.name], cwd=tmp_path, capture_output=True, text=True, timeout=120)
        else:
            with open(inp) as stdin:
                proc = subprocess.run([PACKMOL], stdin=stdin, cwd=tmp_path, capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, (program, proc.stdout[-1500:], proc.stderr[-1500:])
        outputs[program] = [[float(line[30 + 8 * k:38 + 8 * k]) for k in range(3)]
                            for line in out.read_text().splitlines() if line.startswith(("ATOM", "HETATM"))][:9]
    for ours, theirs in zip(outputs["ours"], outputs["packmol"]):
        assert ours == pytest.approx(theirs, abs=0.0011), name
    if name == "file_coordinates":
        own = [[float(line[30 + 8 * k:38 + 8 * k]) for k in range(3)] for line in moved if line.startswith("HETATM")]
        for ours, file in zip(outputs["ours"], own):
            assert ours == pytest.approx(file, abs=0.0011)


def test_periodic_packing_writes_every_molecule_centred_in_the_box(tmp_path):
    """In a periodic box molecules may end across a face; each is written whole with its centroid
    in the box, so no atom stands further out than its molecule's own extent."""
    body = f"seed 7\npbc 0. 0. 0. 18. 18. 18.\nstructure {W}\n  number 190\nend structure\n"
    out = tmp_path / "ours.pdb"
    inp = write_input(tmp_path, body, out)
    proc = subprocess.run([str(TOOL), inp.name], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    xyz = [[float(line[30 + 8 * k:38 + 8 * k]) for k in range(3)]
           for line in out.read_text().splitlines() if line.startswith(("ATOM", "HETATM"))]
    assert len(xyz) == 570
    for m in range(190):
        centre = [sum(a[k] for a in xyz[3 * m:3 * m + 3]) / 3 for k in range(3)]
        assert all(-0.0011 <= c < 18.0011 for c in centre), (m, centre)
        assert all(-1.0 < a[k] < 19.0 for a in xyz[3 * m:3 * m + 3] for k in range(3))
