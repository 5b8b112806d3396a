"""Non-finite and out-of-range values are refused, naming the file and the field, on every route
that reads them: CRYST1 edges of NaN, infinity or past single precision (from_file,
open_trajectory_auto and the structure template reader), NaN coordinates (from_file as
open_trajectory_auto), PQR and MOL2 charges, a prmtop pair index past its tables (ParmEd refuses
the file too), and surface probes of no size and surfaces of no sphere points."""
import math
import re

import numpy as np
import pytest

import quor_py

from MDAnalysisTests.datafiles import DCD, PDB_small, PQR, PRM, mol2_molecule

ATOM = "ATOM      1  N   ALA A   1      11.104   6.134  -6.504  1.00  0.00           N\n"


def one_atom(tmp_path):
    path = tmp_path / "one.pdb"
    path.write_text(ATOM + "END\n")
    return quor_py.PySystem.from_file(str(path))


# Every route that reads a PDB file: (name, read(path, system)).
ROUTES = [
    ("from_file", lambda path, system: quor_py.PySystem.from_file(str(path))),
    ("open_trajectory_auto", lambda path, system: quor_py.open_trajectory_auto(str(path), system).read_chunk(1)),
    ("structure template", lambda path, system: quor_py.PyStructureWriter.open(str(path), 1)),
]


@pytest.mark.parametrize("value", ["nan", "inf", "-inf", "1e39", "1e400"])
@pytest.mark.parametrize("field", ["a", "c"])
def test_a_cryst1_edge_that_is_no_number_is_refused_on_every_route(tmp_path, value, field):
    edges = {"a": "30.000", "b": "30.000", "c": "30.000"}
    edges[field] = value
    path = tmp_path / "cell.pdb"
    path.write_text(f"CRYST1{edges['a']:>9}{edges['b']:>9}{edges['c']:>9}  90.00  90.00  90.00 P 1           1\n"
                    + ATOM + "END\n")
    system = one_atom(tmp_path)
    for name, read in ROUTES:
        with pytest.raises(RuntimeError, match=f"{re.escape(str(path))} line 1: {field} '{re.escape(value)}' "
                                               "is not a finite number"):
            read(path, system)


def test_a_nan_coordinate_is_refused_by_every_route(tmp_path):
    path = tmp_path / "nan.pdb"
    path.write_text(ATOM.replace("  11.104", "     nan") + "END\n")
    system = one_atom(tmp_path)
    for name, read in ROUTES:
        with pytest.raises(RuntimeError, match=f"{re.escape(str(path))} line 1: x 'nan' is not a finite number"):
            read(path, system)


@pytest.mark.parametrize("value", ["nan", "inf", "-inf"])
def test_pqr_and_mol2_charges_that_are_no_number_are_refused(tmp_path, value):
    lines = open(PQR).read().splitlines(True)
    at = next(k for k, line in enumerate(lines) if line.startswith("ATOM"))
    lines[at] = lines[at].replace("-0.3000", f"{value:>7}")
    pqr = tmp_path / "q.pqr"
    pqr.write_text("".join(lines))
    with pytest.raises(RuntimeError, match=f"{re.escape(str(pqr))} line {at + 1}: charge '{value}' is not a finite"):
        quor_py.PyStructureWriter.open(str(pqr), 3341)

    lines = open(mol2_molecule).read().splitlines(True)
    at = next(k for k, line in enumerate(lines) if line.startswith("@<TRIPOS>ATOM")) + 1
    fields = lines[at].split()
    lines[at] = lines[at].replace(fields[8], value)
    mol2 = tmp_path / "q.mol2"
    mol2.write_text("".join(lines))
    with pytest.raises(RuntimeError, match=f"{re.escape(str(mol2))} line {at + 1}: charge '{value}' is not a finite"):
        quor_py.PyStructureWriter.open(str(mol2), 49)


def test_a_pair_index_past_the_lennard_jones_table_is_refused_as_parmed_refuses_it(tmp_path):
    text = open(PRM).read()
    head, rest = text.split("%FLAG NONBONDED_PARM_INDEX", 1)
    fmt, body = rest.split("\n", 2)[1], rest.split("\n", 2)[2]
    first = body[:8]
    bad = tmp_path / "bad.prmtop"
    bad.write_text(head + "%FLAG NONBONDED_PARM_INDEX" + rest.split("\n", 2)[0] + "\n" + fmt + "\n" +
                   f"{9999:8d}" + body[8:])
    assert first.strip().isdigit()
    with pytest.raises(RuntimeError, match=f"{re.escape(str(bad))}: amber prmtop NONBONDED_PARM_INDEX entry 1 is 9999, outside"):
        quor_py.PySystem.from_file(str(bad))
    parmed = pytest.importorskip("parmed")
    with pytest.raises(Exception):
        parmed.load_file(str(bad)).atoms[0].rmin


@pytest.mark.parametrize("plan", ["PySurfPlan", "PyMolSurfPlan"])
def test_a_surface_needs_a_probe_and_sphere_points(plan):
    system = quor_py.PySystem.from_file(PDB_small)
    sel = system.select("resid 1:10")
    cls = getattr(quor_py, plan)
    for probe in (-1.4, 0.0, math.nan, math.inf):
        with pytest.raises(ValueError, match="probe_radius must be a positive number"):
            cls(sel, algorithm="sasa", probe_radius=probe)
    with pytest.raises(ValueError, match="n_sphere_points must be at least 1, got 0"):
        cls(sel, algorithm="sasa", n_sphere_points=0)
    area = cls(sel, algorithm="sasa", probe_radius=1.4).run(quor_py.open_trajectory_auto(DCD, system), system)
    assert np.all(np.asarray(area[0] if isinstance(area, tuple) else area) > 0)
