"""Atomistic trajectories mapped onto beads, checked against MDAnalysis on its own test files
(adenylate kinase, and the YiiP membrane-protein system whose lipids are cut by the box): bead
centres, bonded samples and their statistics, Rg, molecules made whole, the bead trajectory
written in six formats and read back by MDAnalysis; the Shrake–Rupley surface against freesasa and
MDTraj for the same radii, probe and point count."""

import gzip
import json
import shutil

import numpy as np
import pytest

import cgtool

mda = pytest.importorskip("MDAnalysis")
datafiles = pytest.importorskip("MDAnalysisTests.datafiles")
from MDAnalysis.lib.distances import calc_angles, calc_bonds, calc_dihedrals  # noqa: E402

N_ADK_RES = 40  # residues of adenylate kinase mapped (one bead each)


def _map(tmp_path, request, name="req.json"):
    path = tmp_path / name
    path.write_text(json.dumps(request))
    return cgtool.run("maptraj", path)


def _adk_request(tmp_path, **options):
    u = mda.Universe(datafiles.PSF, datafiles.DCD)
    residues = u.residues[:N_ADK_RES]
    n = len(residues)
    return u, residues, {
        "path": str(datafiles.DCD),
        "bead_names": [r.resname for r in residues],
        "atom_indices": [[int(i) for i in r.atoms.indices] for r in residues],
        "bonds": [[i, i + 1] for i in range(n - 1)],
        "angles": [[i, i + 1, i + 2] for i in range(n - 2)],
        "dihedrals": [[i, i + 1, i + 2, i + 3] for i in range(n - 3)],
        "options": {"topology": str(datafiles.PDB_small), **options},
    }


@pytest.mark.parametrize("mass_weighted", [False, True])
def test_adk_bead_centres_and_bonded_samples_equal_mdanalysis(tmp_path, mass_weighted):
    u, residues, req = _adk_request(tmp_path, mass_weighted=mass_weighted)
    req["output"] = str(tmp_path / "beads.dcd")
    result = _map(tmp_path, req)
    assert result["frames_read"] == u.trajectory.n_frames == result["frames_written"]

    # Masses as the PDB file's elements give them (the project's topology for the weights).
    ref = mda.Universe(datafiles.PDB_small, datafiles.DCD)
    beads = mda.Universe(str(tmp_path / "beads.dcd"))
    series = result["series"]
    n = len(residues)
    rg = []
    for ts, _ in zip(ref.trajectory, beads.trajectory):
        groups = ref.residues[:n]
        if mass_weighted:
            want = np.array([r.atoms.center_of_mass() for r in groups])
        else:
            want = np.array([r.atoms.center_of_geometry() for r in groups])
        got = beads.atoms.positions
        np.testing.assert_allclose(got, want, atol=2e-3)
        if mass_weighted:
            w = np.array([r.atoms.masses.sum() for r in groups])
        else:
            w = np.ones(n)
        c = (w[:, None] * got).sum(0) / w.sum()
        rg.append(np.sqrt((w * ((got - c) ** 2).sum(1)).sum() / w.sum()) * 0.1)
        f = ts.frame
        bonds = calc_bonds(got[:-1], got[1:])
        angles = np.degrees(calc_angles(got[:-2], got[1:-1], got[2:]))
        dihedrals = np.degrees(calc_dihedrals(got[:-3], got[1:-2], got[2:-1], got[3:]))
        np.testing.assert_allclose([s["values"][f] for s in series["bonds"]], bonds, atol=1e-4)
        np.testing.assert_allclose([s["values"][f] for s in series["angles"]], angles, atol=1e-3)
        d = np.array([s["values"][f] for s in series["dihedrals"]])
        np.testing.assert_allclose(((d - dihedrals) + 180) % 360 - 180, 0, atol=1e-3)

    # Statistics: population deviation, circular dihedral mean.
    stats = result["bonded_stats"]
    values = np.array(series["bonds"][0]["values"])
    assert stats["bonds"][0]["mean"] == pytest.approx(values.mean(), rel=1e-12)
    assert stats["bonds"][0]["std"] == pytest.approx(values.std(ddof=0), rel=1e-9)
    assert stats["bonds"][0]["samples"] == len(values)
    dih = np.radians(series["dihedrals"][0]["values"])
    assert stats["dihedrals"][0]["mean_deg"] == pytest.approx(
        np.degrees(np.arctan2(np.sin(dih).mean(), np.cos(dih).mean())), abs=1e-9)
    assert result["rg"]["mean"] == pytest.approx(np.mean(rg), rel=1e-5)
    assert result["rg"]["std"] == pytest.approx(np.std(rg), rel=1e-3, abs=1e-7)

    # Rg of the beads (all weights 1) as MDAnalysis computes it.
    if not mass_weighted:
        beads.trajectory[0]
        beads.add_TopologyAttr("masses", np.ones(n))
        assert result["rg"]["samples"] == len(rg)
        assert rg[0] == pytest.approx(beads.atoms.radius_of_gyration() * 0.1, rel=1e-6)


def _through_project_reader(tmp_path, path, n_beads, **options):
    """Frames of a bead trajectory as the project's reader gives them, passed on as DCD."""
    out = tmp_path / f"{path.name}.dcd"
    _map(tmp_path, {"path": str(path), "bead_names": ["B"] * n_beads, "atom_indices": [[i] for i in range(n_beads)],
                    "options": options, "output": str(out)}, f"{path.name}.json")
    return mda.Universe(str(out))


@pytest.mark.parametrize(
    "ext, atol",
    [("xtc", 6e-3), ("dcd", 1e-4), ("gro", 6e-3), ("g96", 1e-4), ("trr", 1e-4), ("h5md", 1e-4), ("cpt", 1e-4)],
)
def test_bead_trajectory_formats_read_back(tmp_path, ext, atol):
    _, residues, req = _adk_request(tmp_path)
    frames = 1 if ext == "cpt" else 5
    req["options"]["stop"] = frames
    result = _map(tmp_path, {**req, "output": str(tmp_path / f"beads.{ext}")}, "req.json")
    _map(tmp_path, {**req, "output": str(tmp_path / "ref.dcd")}, "ref.json")
    assert result["frames_written"] == frames
    path = tmp_path / f"beads.{ext}"
    ref = mda.Universe(str(tmp_path / "ref.dcd"))
    np.testing.assert_allclose(result["first_frame"], ref.atoms.positions, atol=1e-4)
    want = [ts.positions.copy() for ts in ref.trajectory]
    ours = [ts.positions.copy() for ts in _through_project_reader(tmp_path, path, len(residues)).trajectory]
    assert len(ours) == frames
    np.testing.assert_allclose(ours, want, atol=atol)
    if ext in ("g96", "cpt"):  # MDAnalysis has no GROMOS96 reader and reads no checkpoint
        return
    peer = [ts.positions.copy() for ts in mda.coordinates.core.reader(str(path), format=ext.upper())]
    # MDAnalysis reads the first frame of a GRO file only.
    assert len(peer) == (1 if ext == "gro" else frames)
    np.testing.assert_allclose(peer, want[: len(peer)], atol=atol)


def test_membrane_lipids_come_out_whole_like_mdanalysis_unwrap(tmp_path):
    gro = tmp_path / "memprot.gro"
    with gzip.open(datafiles.GRO_MEMPROT, "rb") as src, open(gro, "wb") as dst:
        shutil.copyfileobj(src, dst)
    u = mda.Universe(str(gro), datafiles.XTC_MEMPROT)
    # Lipids that wrapping atom by atom cuts in the first frame, and whole ones beside them.
    pope = u.select_atoms("resname POPE").residues
    cut_by_box = [r for r in pope if np.ptp(r.atoms.wrap(compound="atoms", inplace=False), axis=0).max() > 40]
    lipids = (cut_by_box[:6] + list(pope[:2]))
    sel = sum(r.atoms for r in sorted(lipids, key=lambda r: r.ix))
    # MDAnalysis cuts the lipids at the box faces (every atom wrapped on its own) and writes the
    # cut system with its bonds.
    part = mda.Merge(sel)
    part.dimensions = u.dimensions
    part.add_TopologyAttr("bonds", mda.topology.guessers.guess_bonds(part.atoms, part.atoms.positions, box=u.dimensions))
    wrapped = tmp_path / "cut.xtc"
    with mda.Writer(str(wrapped), part.atoms.n_atoms) as w:
        for _ in u.trajectory:
            part.atoms.positions = sel.positions
            part.dimensions = u.dimensions
            part.atoms.wrap(compound="atoms")
            w.write(part.atoms)
    topology = tmp_path / "cut.pdb"
    part.atoms.write(str(topology), bonds="conect")

    cut = mda.Universe(str(topology), str(wrapped))
    assert any(np.ptp(r.atoms.positions, axis=0).max() > 40 for r in cut.residues), "some lipid should be cut"
    req = {
        "path": str(wrapped),
        "bead_names": [r.resname for r in cut.residues],
        "atom_indices": [[int(i) for i in r.atoms.indices] for r in cut.residues],
        "options": {"topology": str(topology), "make_whole": True},
        "output": str(tmp_path / "whole.dcd"),
    }
    result = _map(tmp_path, req)
    assert result["frames_read"] == cut.trajectory.n_frames
    beads = mda.Universe(str(tmp_path / "whole.dcd"))
    for _, _ in zip(cut.trajectory, beads.trajectory):
        want = np.array([r.atoms.unwrap(compound="fragments", reference=None, inplace=False).mean(axis=0)
                         for r in cut.residues])
        np.testing.assert_allclose(beads.atoms.positions, want, atol=2e-3)


@pytest.fixture(scope="module")
def adk_ca_nm():
    u = mda.Universe(datafiles.PDB_small)
    return (u.select_atoms("name CA").positions * 0.1).astype(np.float32)


@pytest.mark.parametrize("probe, n_points", [(0.14, 100), (0.0, 500), (0.2, 960)])
def test_surface_agrees_with_freesasa_and_mdtraj(tmp_path, adk_ca_nm, probe, n_points):
    points = adk_ca_nm
    radii = np.full(len(points), 0.3)
    inp = tmp_path / "sasa.json"
    inp.write_text(json.dumps({"points": points.tolist(), "radii": radii.tolist(), "probe": probe, "n": n_points}))
    area = cgtool.run("sasa", inp)["area"]

    freesasa = pytest.importorskip("freesasa")
    # freesasa works in any length unit; give it ångström and convert back.
    params = freesasa.Parameters({"algorithm": freesasa.ShrakeRupley, "probe-radius": probe * 10, "n-points": n_points})
    fs = freesasa.calcCoord((points * 10).astype(float).ravel(), (radii * 10).tolist(), params).totalArea() / 100
    assert area == pytest.approx(fs, rel=0.01)

    md = pytest.importorskip("mdtraj")
    top = md.Topology()
    chain = top.add_chain()
    for _ in range(len(points)):
        top.add_atom("C", md.element.carbon, top.add_residue("BEA", chain))
    traj = md.Trajectory(points[None, :, :], top)
    mt = md.shrake_rupley(traj, probe_radius=probe, n_sphere_points=n_points, change_radii={"C": 0.3}).sum()
    assert area == pytest.approx(float(mt), rel=0.01)
