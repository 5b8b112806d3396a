"""Every writer writes a triclinic cell that its peers read back: a truncated octahedron (GROMACS's
form, v2 with an x component), a monoclinic cell (alpha 90, beta 105) and a cell whose six
parameters all differ, through each trajectory writer the module has (the formats its readers
name, less those it opens no writer for), through the structure writer's PDB and GRO, the
structure tools' writers and the coarse-grained backmapper's PDB, GRO, XTC and DCD. Peers:
MDAnalysis, gemmi, `gmx dump` and `gmx editconf`; our own readers read the same cell back.

Cells whose box vector b has no x component, or whose alpha equals beta, would let a writer swap
those terms unseen: every cell here has alpha and beta apart, and two have v2(x) far from v2(z)."""

from __future__ import annotations

import re
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import quor_py

mda = pytest.importorskip("MDAnalysis")

GMX = shutil.which("gmx")


def lower_triangular(a, b, c, alpha, beta, gamma):
    """Box vectors (rows) of cell parameters, a along x and b in the xy plane."""
    al, be, ga = np.radians([alpha, beta, gamma])
    v2 = [b * np.cos(ga), b * np.sin(ga), 0.0]
    x = c * np.cos(be)
    y = c * (np.cos(al) - np.cos(be) * np.cos(ga)) / np.sin(ga)
    return np.array([[a, 0.0, 0.0], v2, [x, y, np.sqrt(c * c - x * x - y * y)]])


def parameters(m):
    """(a, b, c, alpha, beta, gamma) of box vectors (rows), degrees."""
    a, b, c = (np.linalg.norm(v) for v in m)
    angle = lambda u, v: np.degrees(np.arccos(np.dot(u, v) / np.linalg.norm(u) / np.linalg.norm(v)))  # noqa: E731
    return np.array([a, b, c, angle(m[1], m[2]), angle(m[0], m[2]), angle(m[0], m[1])])


D = 50.0
CELLS = {
    "truncated_octahedron": np.array([[D, 0, 0], [D / 3, 2 * np.sqrt(2) * D / 3, 0],
                                      [-D / 3, np.sqrt(2) * D / 3, np.sqrt(6) * D / 3]]),
    "monoclinic": lower_triangular(40.0, 45.0, 50.0, 90.0, 105.0, 90.0),
    "general": lower_triangular(41.373, 47.218, 53.937, 75.0, 82.0, 67.0),
}


def test_cells_hold_the_terms_a_swap_would_change():
    for name, m in CELLS.items():
        p = parameters(m)
        assert abs(p[3] - p[4]) > 5.0, name  # alpha against beta
    # v2(x), which a GRO box line gives after v1(z), beside v2(z) = 0.
    assert abs(CELLS["truncated_octahedron"][1][0]) > 5.0 and abs(CELLS["general"][1][0]) > 5.0
    assert len(set(np.round(parameters(CELLS["general"]), 6))) == 6


def frame_atoms():
    rng = np.random.default_rng(7)
    return (rng.random((6, 3)) * 20.0).astype(np.float32)


def module_trajectory_writers(tmp_path):
    """The formats the module reads trajectories in, as `resolve_trajectory_format` names them,
    with the writer each opens (those with none are left out)."""
    with pytest.raises(ValueError) as err:
        quor_py.resolve_trajectory_format(str(tmp_path / "x.unknownformat"))
    formats = [f.strip() for f in str(err.value).split("expected one of:")[1].split(",")]
    writers = []
    for fmt in formats:
        try:
            quor_py.PyTrajectoryWriter.open(str(tmp_path / f"probe.{fmt}"), fmt, 6, 1)
        except ValueError as e:
            assert "unsupported trajectory writer format" in str(e)
            continue
        writers.append(fmt)
    return formats, writers


def universe(*paths, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(*map(str, paths), **kw)


def gro_topology(tmp_path, xyz):
    path = tmp_path / "top.gro"
    lines = ["atoms", f"{len(xyz)}"]
    lines += [f"{i + 1:5d}{'LIG':<5}{'C' + str(i + 1):>5}{i + 1:5d}{x / 10:8.3f}{y / 10:8.3f}{z / 10:8.3f}"
              for i, (x, y, z) in enumerate(xyz)]
    lines.append("   1.00000   1.00000   1.00000")
    path.write_text("\n".join(lines) + "\n")
    return path


def gmx_cpt_box(path):
    if GMX is None:
        pytest.skip("GROMACS (gmx) not installed")
    proc = subprocess.run([GMX, "dump", "-cp", str(path)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    rows = [[float(v) for v in m.group(1).split(",")]
            for m in re.finditer(r"^\s*box\[\s*\d+\]=\{(.*)\}", proc.stdout, re.M)]
    return np.array(rows[:3]) * 10.0


def gmx_g96_box(path, tmp_path):
    """The cell of a GROMOS96 file as `gmx editconf` carries it into a GRO (its box line, the
    title being GROMACS's own text)."""
    if GMX is None:
        pytest.skip("GROMACS (gmx) not installed")
    out = tmp_path / "editconf.gro"
    proc = subprocess.run([GMX, "-quiet", "editconf", "-f", str(path), "-o", str(out)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    g = [float(v) * 10.0 for v in out.read_bytes().decode("latin-1").splitlines()[-1].split()]
    return parameters(np.array([[g[0], g[3], g[4]], [g[5], g[1], g[6]], [g[7], g[8], g[2]]]))


def peer_dimensions(fmt, path, tmp_path, top):
    """The cell parameters a peer reads from a file the writer of `fmt` wrote."""
    if fmt in ("dcd", "xtc", "trr", "h5md", "tng"):
        if fmt == "tng":
            pytest.importorskip("pytng")
        if fmt == "h5md":
            pytest.importorskip("h5py")
        return universe(top, path).trajectory[0].dimensions
    if fmt == "gro":
        return universe(path).dimensions
    if fmt == "cpt":
        return parameters(gmx_cpt_box(path))
    if fmt == "g96":
        return gmx_g96_box(path, tmp_path)
    if fmt in ("netcdf", "nc", "ncdf"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return mda.Universe(str(top), str(path), format="NCDF").trajectory[0].dimensions
    raise AssertionError(f"no peer reads the {fmt} writer's output here: add one")


@pytest.mark.parametrize("cell", sorted(CELLS))
def test_every_trajectory_writer_writes_the_cell_its_peer_reads(cell, tmp_path):
    formats, writers = module_trajectory_writers(tmp_path)
    assert {"xtc", "dcd", "gro"} <= set(writers) and "pdb" in set(formats) - set(writers), (formats, writers)
    m = CELLS[cell]
    want = parameters(m)
    xyz = frame_atoms()
    top = gro_topology(tmp_path, xyz)
    system = quor_py.PySystem.from_file(str(top))
    for fmt in writers:
        path = tmp_path / f"{cell}.{fmt}"
        writer = quor_py.PyTrajectoryWriter.open(str(path), fmt, len(xyz), 1)
        writer.write_frame(xyz, box_matrix=m.astype(np.float32), step=0, time_ps=0.0)
        writer.flush()
        del writer
        np.testing.assert_allclose(peer_dimensions(fmt, path, tmp_path, top), want, atol=2e-3,
                                   err_msg=f"{fmt}: {cell}")
        chunk = quor_py.open_trajectory_auto(str(path), system, format=fmt).read_chunk(1)
        np.testing.assert_allclose(parameters(np.asarray(chunk["box_matrix"][0], dtype=float)), want, atol=2e-3,
                                   err_msg=f"{fmt} read back by us: {cell}")


@pytest.mark.parametrize("cell", sorted(CELLS))
def test_structure_writer_writes_the_cell_peers_read(cell, tmp_path):
    m = CELLS[cell]
    want = parameters(m)
    xyz = frame_atoms()
    top = gro_topology(tmp_path, xyz)
    writer = quor_py.PyStructureWriter.open(str(top), len(xyz))
    for ext in ("pdb", "gro"):
        path = tmp_path / f"{cell}.{ext}"
        writer.write_structure(str(path), xyz, box_matrix=m.astype(np.float32))
        np.testing.assert_allclose(universe(path).dimensions, want, atol=2e-3, err_msg=f"{ext}: {cell}")
        system = quor_py.PySystem.from_file(str(top))
        chunk = quor_py.open_trajectory_auto(str(path), system).read_chunk(1)
        np.testing.assert_allclose(parameters(np.asarray(chunk["box_matrix"][0], dtype=float)), want, atol=2e-3)
    gemmi = pytest.importorskip("gemmi")
    c = gemmi.read_structure(str(tmp_path / f"{cell}.pdb")).cell
    np.testing.assert_allclose([c.a, c.b, c.c, c.alpha, c.beta, c.gamma], want, atol=2e-3)


def tool_peer_dimensions(fmt, path, tmp_path):
    if fmt in ("pdb", "gro"):
        return universe(path).dimensions
    if fmt == "pqr":
        parmed = pytest.importorskip("parmed")
        return np.asarray(parmed.load_file(str(path)).box)
    if fmt == "lmp":
        return universe(path, format="DATA", atom_style="id resid type charge x y z").dimensions
    if fmt == "cif":
        gemmi = pytest.importorskip("gemmi")
        c = gemmi.make_structure_from_block(gemmi.cif.read(str(path))[0]).cell
        return np.array([c.a, c.b, c.c, c.alpha, c.beta, c.gamma])
    if fmt == "g96":
        return gmx_g96_box(path, tmp_path)
    if fmt == "netcdf":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return mda.Universe(str(top), str(path), format="NCDF").trajectory[0].dimensions
    raise AssertionError(fmt)


@pytest.mark.parametrize("cell", sorted(CELLS))
def test_structure_files_keep_the_cell_of_their_source(cell, tmp_path):
    """The structure writers that store a cell (PDB and PQR CRYST1, mmCIF `_cell`, GROMOS96 BOX,
    LAMMPS tilts, the GRO box line), each given a GRO with the cell, read back by gemmi, MDAnalysis,
    ParmEd or `gmx editconf`."""
    from structtool import run_raw

    xyz = frame_atoms()
    src = tmp_path / "src.gro"
    writer = quor_py.PyTrajectoryWriter.open(str(src), "gro", len(xyz), 1)
    writer.write_frame(xyz, box_matrix=CELLS[cell].astype(np.float32))
    writer.flush()
    del writer
    want = parameters(CELLS[cell])
    for fmt in ("pdb", "pqr", "cif", "g96", "lmp", "gro"):
        out = tmp_path / f"out.{fmt}"
        # PQR writes its CRYST1 record when asked to.
        proc = run_raw("write", src, out, *(["--add-box-sides"] if fmt == "pqr" else []))
        assert proc.returncode == 0, proc.stdout + proc.stderr
        np.testing.assert_allclose(tool_peer_dimensions(fmt, out, tmp_path), want, atol=2e-3, err_msg=f"{fmt}: {cell}")


def backmap_plan(xyz):
    """A backmap plan of one residue of the atoms `xyz`, one bead holding them all."""
    n = len(xyz)
    names = [f"C{i + 1}" for i in range(n)]
    template = {"name": "A:1:LIG", "atom_names": names, "elements": ["C"] * n, "residue_names": ["LIG"] * n,
                "residue_ids": [1] * n, "chains": ["A"] * n, "source_atom_indices": list(range(n)),
                "reference_coords": xyz.astype(float).tolist(),
                "bead_sites": [{"target_bead_index": 0, "atom_indices": list(range(n))}], "bonds": [], "chirality": []}
    return {"schema_version": "vorn-cg.backmap-plan.v1",
            "plan": {"templates": [template], "links": [], "fudge_factor": 1.0}}


@pytest.mark.parametrize("cell", sorted(CELLS))
def test_the_backmapper_writes_the_cell_peers_read(cell, tmp_path):
    """The coarse-grained backmapper's own PDB and GRO writers, and the trajectories it writes,
    read back by gemmi, MDAnalysis and `gmx editconf`."""
    import json

    gemmi = pytest.importorskip("gemmi")
    xyz = frame_atoms()
    want = parameters(CELLS[cell])
    request = {"schema_version": "vorn-cg.backmap.v1", "plan": backmap_plan(xyz),
               "frames": [[xyz.astype(float).mean(axis=0).tolist()]], "box_vectors": CELLS[cell].tolist(),
               "output": {"out_dir": str(tmp_path), "formats": ["pdb", "gro", "xtc", "dcd"]}}
    code, result = quor_py.cg_backmap_run(json.dumps(request))
    assert code == 0, result
    pdb, gro = tmp_path / "backmapped.pdb", tmp_path / "backmapped.gro"
    c = gemmi.read_structure(str(pdb)).cell
    np.testing.assert_allclose([c.a, c.b, c.c, c.alpha, c.beta, c.gamma], want, atol=2e-3, err_msg=f"pdb: {cell}")
    for path in (pdb, gro):
        np.testing.assert_allclose(universe(path).dimensions, want, atol=2e-3, err_msg=f"{path.name}: {cell}")
    for fmt in ("xtc", "dcd"):
        back = universe(gro, tmp_path / f"backmapped.{fmt}").trajectory[0].dimensions
        np.testing.assert_allclose(back, want, atol=2e-3, err_msg=f"{fmt}: {cell}")
    if GMX is not None:
        np.testing.assert_allclose(gmx_g96_box(gro, tmp_path), want, atol=2e-3, err_msg=f"gmx editconf: {cell}")


def test_structure_writers_write_the_cell_as_their_single_precision_gives_it(tmp_path):
    """The structure writers hold a cell in single precision and work out its lengths in it: c of
    this GRO box is 81.2394978 Å in double precision but 81.2395 in single, which the PDB and PQR
    CRYST1 and the mmCIF `_cell` write as 81.240 (as they always have). gemmi reads it back."""
    from structtool import run_raw

    gemmi = pytest.importorskip("gemmi")
    src = tmp_path / "src.gro"
    src.write_text("cell\n    1\n    1MOL     C1    1   1.250   1.794   1.551\n"
                   "   2.31509   4.02820   5.78387   0.00000   0.00000  -3.23150   0.00000   1.89505  -5.38091\n")
    for fmt in ("pdb", "pqr", "cif"):
        out = tmp_path / f"out.{fmt}"
        proc = run_raw("write", src, out, *(["--add-box-sides"] if fmt == "pqr" else []))
        assert proc.returncode == 0, proc.stdout + proc.stderr
        text = out.read_text()
        if fmt == "cif":
            assert "_cell.length_c 81.240\n" in text
            assert gemmi.make_structure_from_block(gemmi.cif.read(str(out))[0]).cell.c == 81.24
        else:
            assert text.startswith("CRYST1   23.151   51.642   81.240 131.50  76.51 128.74 P 1"), text[:80]
    assert gemmi.read_structure(str(tmp_path / "out.pdb")).cell.c == 81.24
