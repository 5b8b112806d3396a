"""Requests made from the catalog's own templates against the plan classes that compute them: what
normalisation fills in (the lag modes of msd, the option texts of lineardensity) is what the plan
takes, the three lag spellings agree with MDAnalysis's EinsteinMSD on the lags they share, and the
rows an MSD leaves empty (NaN) never reach a plot. Then every catalog analysis that runs from its
request alone: template, fields filled in, normalised and validated, mapped onto its plan as the
guide's table says, and run."""

import csv
import json
import math
from pathlib import Path

import numpy as np
import pytest

import quor_py as q

mda = pytest.importorskip("MDAnalysis")
pytest.importorskip("MDAnalysisTests")

from MDAnalysisTests.datafiles import GRO, XTC  # noqa: E402

from test_contract_plots import axis_titles, catalog_artifact, envelope, render, svg_root  # noqa: E402

IONS = "resname NA+"


def normalised(analysis, top=GRO, traj=XTC, **fields):
    """The catalog template of `analysis` with its defaults, the given fields set, normalised for
    the system `top` and trajectory `traj`; the request must validate."""
    template = q.vorn_md_agent_generate_template(analysis, True)
    template["analyses"][0].update(fields)
    template["system"], template["trajectory"] = {"path": top}, {"path": traj}
    request = q.vorn_md_agent_normalize_request(json.dumps(template))
    report = q.vorn_md_agent_validate_request(json.dumps(request))
    assert report["valid"], report
    return request["analyses"][0]


@pytest.fixture(scope="module")
def gro():
    return q.PySystem.from_file(GRO)


def run_msd(gro, **options):
    xtc = q.open_trajectory_auto(XTC, gro)
    return q.PyMsdPlan(gro.select(IONS), **options).run(xtc, gro, device="cpu")


@pytest.fixture(scope="module")
def einstein():
    from MDAnalysis.analysis.msd import EinsteinMSD
    from MDAnalysis.transformations import NoJump
    # The cell is a rhombic dodecahedron: the peer takes the ions' paths without their jumps
    # through it, as the plan does.
    u = mda.Universe(GRO, XTC)
    u.trajectory.add_transformations(NoJump())
    peer = EinsteinMSD(u, select=IONS, msd_type="xyz", fft=False).run()
    series = peer.results.timeseries
    return np.arange(len(series)) * u.trajectory.dt, series


def test_template_defaults_and_every_lag_choice_run_on_the_plan(gro, einstein):
    choices = q.vorn_md_agent_plan_schema("msd")["fields"]["lag_mode"]["choices"]
    assert choices == ["linear", "log", "ring"]
    assert normalised("msd", selection=IONS)["lag_mode"] == "linear"
    times, reference = einstein
    for choice in choices:
        fields = normalised("msd", selection=IONS, lag_mode=choice)
        options = {k: fields[k] for k in ("group_by", "lag_mode", "length_scale")}
        lags, data = run_msd(gro, **options)
        assert data.shape == (lags.shape[0], 8)
        rows = ~np.isnan(data[:, 6])
        assert rows.sum() >= 3, choice
        # Column 6 is the total; the lags of each engine are lags of the peer too.
        for lag, total in zip(lags[rows], data[rows, 6]):
            k = int(np.argmin(np.abs(times - lag)))
            # (NoJump's unwrapped paths drift from the exact ones by a few tenths of an ångström.)
            assert abs(times[k] - lag) < 1e-2 and total == pytest.approx(reference[k], rel=5e-3, abs=1e-4), (choice, lag)
    # "linear" is every lag of the whole series: nothing left empty.
    lags, data = run_msd(gro, lag_mode="linear")
    assert not np.isnan(data[lags > 0]).any()


def test_lineardensity_template_options_run_on_the_plan(gro):
    fields = normalised("lineardensity", selection=IONS)
    options = {k: fields[k] for k in ("axis", "bin", "weight", "norm", "length_scale")}
    assert options == {"axis": "z", "bin": 1.0, "weight": "number", "norm": "count", "length_scale": 1.0}
    xtc = q.open_trajectory_auto(XTC, gro)
    result = q.PyLinearDensityPlan(gro.select(IONS), **options).run(xtc, gro, device="cpu")
    assert result is not None


def test_msd_rows_past_the_run_never_reach_a_plot(gro, tmp_path):
    """A ring engine keeps more lags than ten frames reach: the CSV companion holds NaN rows, and the
    SVG leaves those points out."""
    lags, data = run_msd(gro, lag_mode="ring", max_lag=20)
    assert np.isnan(data[:, 6]).any() and not np.isnan(data[:, 6]).all()
    table = tmp_path / "msd.csv"
    with open(table, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["lag_time_ps", "msd_nm2"])
        for lag, total in zip(lags, data[:, 6] / 100.0):
            out.writerow([repr(float(lag)), "NaN" if math.isnan(total) else repr(float(total))])
    manifest = render(envelope(catalog_artifact("msd", str(table), str(tmp_path / "msd.npz"))), tmp_path / "plots")
    assert manifest["plot_count"] >= 1
    drawn = int((~np.isnan(data[:, 6])).sum())
    for artifact in manifest["artifacts"]:
        text = open(artifact["path"], encoding="utf-8").read()
        assert "NaN" not in text
        root = svg_root(artifact["path"])
        polyline = root.find("{http://www.w3.org/2000/svg}polyline")
        if polyline is not None:
            assert len(polyline.get("points").split()) == drawn


@pytest.mark.parametrize("analysis, units, want", [
    ("bond_angle_distribution", {}, "Angle (degree)"),
    ("bond_angle_distribution", {"angle": "radian", "count": "dimensionless"}, "Angle (radian)"),
])
def test_angle_plots_name_the_unit_the_artefact_gives(tmp_path, analysis, units, want):
    """With `degrees: false` the artefact's units say radian, and the plot's axis says it too; the
    catalog's "degree" stands only where the artefact gives no unit."""
    table = tmp_path / "angles.csv"
    table.write_text("angle,count\n0.5,3\n1.5,7\n2.5,1\n")
    artifact = catalog_artifact(analysis, str(table), str(tmp_path / "angles.npz"))
    if units:
        artifact["artifact"]["units"] = units
    manifest = render(envelope(artifact), tmp_path / "plots")
    x, _ = axis_titles(svg_root(manifest["artifacts"][0]["path"]))
    assert x == want


def test_equipartition_plot_reads_kilojoules_per_mole(tmp_path):
    table = tmp_path / "ke.csv"
    table.write_text("group,kinetic_energy_kJ_per_mol\nall,8041.58\n")
    manifest = render(envelope(catalog_artifact("equipartition", str(table), str(tmp_path / "ke.npz"))), tmp_path / "p")
    _, y = axis_titles(svg_root(manifest["artifacts"][0]["path"]))
    assert y.endswith("(kJ/mol)"), y


# Every catalog analysis that runs from its normalised request, mapped onto its plan as the guide's
# table "Catalog analyses and the plans that compute them" says. A case names the data it runs on,
# the fields it fills in, the fields the plan has no keyword for, the output it checks and that
# output's shape ("F" is the number of frames, None any positive length); the output's values must be
# finite.

NM = 10.0  # catalog lengths in nm, plan lengths in Å
ADK, ADK_TRR, MEMBRANE = "adk", "adk_trr", "membrane"
MEMBRANE_FRAMES = 4
CA = "protein and name CA"
PO4 = "resname DPPC and name PO4"
WATER_O = "resname SOL and name OW"
CASES = {}


def case(name, data, plan, out=None, shape=("F",), dropped=(), run=(), lags=False, check=None, **fields):
    def register(mapping):
        CASES[name] = dict(analysis=name.split(":")[0], data=data, plan=plan, out=out, shape=shape, lags=lags,
                           dropped=set(dropped), run=set(run), fields=fields, mapping=mapping, check=check)
        return mapping
    return register


def peer_frames(top, traj):
    """MDAnalysis's reading of a data set: the universe and each frame's positions (Å)."""
    u = mda.Universe(top, traj)
    return u, [ts.positions.copy() for ts in u.trajectory]


def hbond_pairs_within(values, fields, top, traj):
    """Distance mode counts ordered donor-acceptor pairs of different atoms, without images: with
    the same atoms on both sides, twice the pairs MDAnalysis finds within the cut-off."""
    from MDAnalysis.lib.distances import self_capped_distance
    u, frames = peer_frames(top, traj)
    oxygens = u.select_atoms(fields["donors"]).indices
    want = [2 * len(self_capped_distance(x[oxygens], fields["dist_cutoff"] * NM)[0]) for x in frames]
    assert values[:, 0].tolist() == want


def nematic_order_from_vectors(values, fields, top, traj):
    """Column 0 is the largest eigenvalue of the order tensor of the tail-to-head unit vectors, 1-3
    its director, 4-9 the tensor, 10 the mean P2 against the reference axis, 11 the vector count."""
    from MDAnalysis.lib.distances import minimize_vectors
    u, frames = peer_frames(top, traj)
    atoms = u.select_atoms(fields["selection"]).indices
    axis = np.asarray(fields["reference_axis"]) / np.linalg.norm(fields["reference_axis"])
    for row, x, ts in zip(values, frames, u.trajectory):
        v = (x[atoms[1::2]] - x[atoms[0::2]]).astype(np.float64)
        if fields["pbc"]:
            v = minimize_vectors(v, ts.dimensions)
        v /= np.linalg.norm(v, axis=1)[:, None]
        q = 1.5 * (v.T @ v) / len(v) - 0.5 * np.eye(3)
        w, vectors = np.linalg.eigh(q)
        assert row[0] == pytest.approx(w[-1], abs=1e-5)
        assert abs(np.dot(row[1:4], vectors[:, -1])) == pytest.approx(1.0, abs=1e-4)
        assert row[4:10] == pytest.approx([q[0, 0], q[1, 1], q[2, 2], q[0, 1], q[0, 2], q[1, 2]], abs=1e-5)
        assert row[10] == pytest.approx(np.mean(1.5 * (v @ axis) ** 2 - 0.5), abs=1e-5)
        assert row[11] == len(v)


def shrake_rupley_of_the_mask(values, fields, top, traj):
    """Only the masked atoms occlude: the area of the protein in water is that of the protein alone,
    as MDTraj's Shrake-Rupley computes it for those atoms (its own radii)."""
    md = pytest.importorskip("mdtraj")
    t = md.load(traj, top=top)
    protein = t.atom_slice(t.topology.select(fields["mask"]))
    reference = md.shrake_rupley(protein, probe_radius=fields["probe_radius"]).sum(axis=1) * 100.0
    # LCPO approximates the area from pair overlaps; on adk it reads some 12 % above the exact one.
    rel = 0.05 if fields["algorithm"] == "sasa" else 0.15
    assert values == pytest.approx(reference, rel=rel)


R_KJ = 0.0083144626  # gas constant, kJ/(mol K)


def kinetic_energy_of_the_velocities(values, fields, top, traj):
    """The plan's values are kelvin: f R T / 2 with f = 3 per atom (a GRO names no constraints)
    is the kinetic energy in kJ/mol, sum(m v^2) / 2 of MDAnalysis's velocities (1 amu Å²/ps² is
    0.01 kJ/mol)."""
    u, _ = peer_frames(top, traj)
    atoms = u.select_atoms(fields["selection"])
    want = [0.5 * np.sum(atoms.masses[:, None] * atoms.velocities.astype(np.float64) ** 2) * 0.01 for _ in u.trajectory]
    assert 1.5 * len(atoms) * R_KJ * values[:, -1] == pytest.approx(want, rel=1e-5)


def rdf_of_the_peer(values, fields, top, traj):
    """g(r) with the system's density (`volume=True`) is MDAnalysis's InterRDF on the same bins,
    each atom's pair with itself left out."""
    from MDAnalysis.analysis.rdf import InterRDF
    u, _ = peer_frames(top, traj)
    a, b = u.select_atoms(fields["sel_a"]), u.select_atoms(fields["sel_b"])
    peer = InterRDF(a, b, nbins=fields["bins"], range=(0.0, fields["r_max"] * NM), exclusion_block=(1, 1)).run()
    assert peer.results.rdf.max() > 2.0  # a peak of the bilayer's head groups, not a dilute gas
    assert values == pytest.approx(peer.results.rdf, abs=1e-4)


def fraction_of_native_pairs(values, fields, top, traj):
    """The share of the CA pairs within `distance` (and beyond `mindist`) in the first frame that
    are so in each frame, from MDAnalysis's distances: the plan's only value (`q_value`)."""
    from MDAnalysis.lib.distances import distance_array
    u, frames = peer_frames(top, traj)
    atoms = u.select_atoms(fields["mask"]).indices
    upper = np.triu_indices(len(atoms), 1)
    within = lambda x: (lambda d: (d <= fields["distance"] * NM) & (d >= fields["mindist"] * NM))(  # noqa: E731
        distance_array(x[atoms], x[atoms])[upper])
    native = within(frames[0])
    assert values == pytest.approx([np.mean(within(x)[native]) for x in frames], abs=1e-6)


def histogramdd_of_the_region(values, fields, top, traj):
    """The mean count per voxel is numpy's histogramdd of the waters on the voxel edges that cover
    the region from the protein's centre, x fastest."""
    u, frames = peer_frames(top, traj)
    water = u.select_atoms(fields["water_selection"]).indices
    centre = u.select_atoms(fields["center_selection"]).indices
    unit, region = np.asarray(fields["box_unit"]), np.asarray(fields["region_size"])
    n = np.ceil(region / unit).astype(int)
    edges = [np.arange(k + 1) * du for k, du in zip(n, unit)]
    grids = [np.histogramdd(x[water].astype(np.float64) - x[centre].astype(np.float64).mean(axis=0), bins=edges)[0]
             for x in frames]
    want = np.mean(grids, axis=0).transpose(2, 1, 0).ravel()
    assert values.shape == want.shape and values.sum() > 0
    assert values == pytest.approx(want, abs=1e-5)
    # Every layer of the grid holds waters, the last one along each axis too.
    mean = values.reshape(n[2], n[1], n[0])
    assert mean[:, :, -1].sum() > 0 and mean[:, -1, :].sum() > 0 and mean[-1, :, :].sum() > 0


def histogram_of_angles(values, fields, top, traj):
    """Without degrees the histogram spans 0 to pi: MDAnalysis's angles of consecutive CA atoms of
    each chain, in radians, on the same bins (counts over every frame)."""
    from MDAnalysis.lib.distances import calc_angles
    u, frames = peer_frames(top, traj)
    atoms = u.select_atoms(fields["selection"]).indices
    angles = np.concatenate([calc_angles(x[atoms[:-2]], x[atoms[1:-1]], x[atoms[2:]]) for x in frames])
    want, _ = np.histogram(angles, bins=fields["bins"], range=(0.0, np.pi))
    assert values == pytest.approx(want, abs=2)


def per_frame(measure):
    """A check of one value per frame against `measure(atoms)` of MDAnalysis, frame by frame."""
    def check(values, fields, top, traj):
        u, _ = peer_frames(top, traj)
        atoms = u.select_atoms(fields.get("selection") or fields["mask"])
        want = [measure(atoms, fields) for _ in u.trajectory]
        assert np.asarray(values).ravel() == pytest.approx(want, rel=1e-5, abs=1e-4)
    return check


def rg_of(atoms, fields):
    return atoms.radius_of_gyration() if fields.get("mass_weighted") else np.sqrt(
        np.mean(np.sum((atoms.positions - atoms.positions.mean(axis=0)) ** 2, axis=1)))


def rmsd_to_the_first_frame(values, fields, top, traj):
    from MDAnalysis.analysis import rms
    u, _ = peer_frames(top, traj)
    peer = rms.RMSD(u, select=fields["selection"], ref_frame=0).run()
    assert values == pytest.approx(peer.results.rmsd[:, 2], abs=1e-4)


def waters_within_the_shell(values, fields, top, traj):
    from MDAnalysis.lib.distances import capped_distance
    u, frames = peer_frames(top, traj)
    solute = u.select_atoms(fields["solute_mask"]).indices
    solvent = u.select_atoms(fields["solvent_mask"]).indices
    want = [len(np.unique(capped_distance(x[solute], x[solvent], fields["upper"] * NM)[0][:, 1])) for x in frames]
    assert values.ravel().tolist() == want


def rmsf_of_the_peer(values, fields, top, traj):
    from MDAnalysis.analysis.rms import RMSF
    u, _ = peer_frames(top, traj)
    assert values == pytest.approx(RMSF(u.select_atoms(fields["mask"])).run().results.rmsf, abs=1e-4)


def closest_pair_of_the_frames(values, fields, top, traj):
    from MDAnalysis.lib.distances import distance_array
    u, frames = peer_frames(top, traj)
    a, b = (u.select_atoms(fields[k]).indices for k in ("mask", "mask2"))
    want = [distance_array(frames[i][a], frames[i][b]).min() for i in fields["frame_indices"]]
    assert values == pytest.approx(want, abs=1e-4)


def histogram_of_pair_distances(values, fields, top, traj):
    """Every A-B distance of the frames asked for (no images: `image` false), on the bins from 0 to
    `maxdist` in steps of `delta`, as numpy's histogram counts them."""
    from MDAnalysis.lib.distances import distance_array
    u, frames = peer_frames(top, traj)
    a, b = (u.select_atoms(fields[k]).indices for k in ("mask", "mask2"))
    d = np.concatenate([distance_array(frames[i][a], frames[i][b]).ravel() for i in fields["frame_indices"]])
    want, _ = np.histogram(d, bins=len(values), range=(0.0, fields["maxdist"]))
    assert want.sum() > 0 and values.tolist() == want.tolist()


def pbc(flag):
    return "orthorhombic" if flag else "none"


@case("bond_angle_distribution", ADK, "PyBondAngleDistributionPlan", out=1, shape=(90,),
      selection="protein and resid 1:20", bins=90)
def _(f, s):
    return dict(selection=s(f["selection"]), bins=f["bins"], degrees=f["degrees"])


case("bond_angle_distribution:radians", ADK, "PyBondAngleDistributionPlan", out=1, shape=(60,), check=histogram_of_angles,
     selection=CA, bins=60, degrees=False)(
    lambda f, s: dict(selection=s(f["selection"]), bins=f["bins"], degrees=f["degrees"]))


@case("bond_length_distribution", ADK, "PyBondLengthDistributionPlan", out=1, shape=(50,),
      selection="protein and resid 1:20", bins=50, r_max=0.2)
def _(f, s):
    return dict(selection=s(f["selection"]), bins=f["bins"], r_max=f["r_max"] * NM)


@case("bondi_ffv", MEMBRANE, "PyBondiFfvPlan", out="fractional_free_volume", selection="resname DPPC",
      ninsert_per_nm3=50)
def _(f, s):
    keys = ("bondi_scale", "probe_radius", "seed", "ninsert_per_nm3", "length_scale")
    return dict(selection=s(f["selection"]), **{k: f[k] for k in keys})


for _name, _plan, _measure in (
        ("chain_rg", "PyChainRgPlan", rg_of),
        ("contour_length", "PyContourLengthPlan", lambda a, f: np.linalg.norm(np.diff(a.positions, axis=0), axis=1).sum()),
        ("end_to_end", "PyEndToEndPlan", lambda a, f: np.linalg.norm(a.positions[-1] - a.positions[0]))):
    case(_name, ADK, _plan, shape=("F", 1), check=per_frame(_measure), selection=CA)(
        lambda f, s: dict(selection=s(f["selection"])))
case("persistence_length", ADK, "PyPersistenceLengthPlan", out="bond_autocorrelation", shape=(213,),
     selection=CA)(lambda f, s: dict(selection=s(f["selection"])))


@case("density", ADK, "PyLinearDensityPlan", shape=(None, 3), mask=WATER_O, direction="z", delta=2.0,
      density_type="mass")
def _(f, s):
    # The cell is a dodecahedron: the slab's cross-section is |a x b| (a and b lie in the xy plane).
    from MDAnalysis.lib.mdamath import triclinic_vectors
    a, b, _ = triclinic_vectors(mda.Universe(GRO).dimensions).astype(np.float64)
    return dict(selection=s(f["mask"]), axis=f["direction"], bin=f["delta"], weight=f["density_type"], norm="density",
                cross_section_area=float(np.linalg.norm(np.cross(a, b))))


@case("diffusion", ADK, "PyMsdPlan", out=1, shape=(None, 8), dropped=("individual", "tstep"),
      mask="resname NA+", tstep=1.0)
def _(f, s):
    return dict(selection=s(f["mask"]), lag_mode="linear")


@case("docking", ADK, "PyDockingPlan", shape=(None, 6), receptor_mask="protein", ligand_mask="resname NA+",
      close_contact_cutoff=0.4, hydrophobic_cutoff=0.4, hydrogen_bond_cutoff=0.35, clash_cutoff=0.25)
def _(f, s):
    cutoffs = ("close_contact_cutoff", "hydrophobic_cutoff", "hydrogen_bond_cutoff", "clash_cutoff")
    return dict(receptor=s(f["receptor_mask"]), ligand=s(f["ligand_mask"]), **{k: f[k] * NM for k in cutoffs})


@case("dssp", ADK, "PyDsspPlan", out=1, shape=("F", 214), run=("simplified",), mask="protein", simplified=True)
def _(f, s):
    return dict(selection=s(f["mask"])), dict(simplified=f["simplified"])


@case("equipartition", ADK_TRR, "PyEquipartitionPlan", out=1, shape=("F", 2), check=kinetic_energy_of_the_velocities,
      selection="protein")
def _(f, s):
    # The whole selection's temperature: the kinetic energy is f R T / 2 of it.
    return dict(selection=s(f["selection"]), group_by="atom")


@case("free_volume", ADK, "PyFreeVolumePlan", out="mean", shape=(15 ** 3,), selection="protein",
      center_selection="protein", probe_radius=0.5, box_unit=[2.0, 2.0, 2.0], region_size=[30.0, 30.0, 30.0])
def _(f, s):
    return dict(selection=s(f["selection"]), center_selection=s(f["center_selection"]),
                box_unit=tuple(f["box_unit"]), region_size=tuple(f["region_size"]),
                probe_radius=f["probe_radius"], length_scale=f["length_scale"])


@case("hydrophobic_defects", MEMBRANE, "PyHydrophobicDefectPlan", out="mean", shape=(None,),
      lipid_selection="resname DPPC", reference_selection="resname DPPC and name GL1 GL2", leaflet="upper",
      voxel_size=2.0)
def _(f, s):
    keys = ("voxel_size", "probe_radius", "defect_radius", "length_scale", "grid_mode", "leaflet", "leaflet_bins")
    return dict(lipid_selection=s(f["lipid_selection"]), reference_selection=s(f["reference_selection"]),
                **{k: f[k] for k in keys})


@case("hbond", ADK, "PyHbondPlan", out=1, shape=("F", 1), check=hbond_pairs_within, donors=WATER_O,
      acceptors=WATER_O, dist_cutoff=0.3)
def _(f, s):
    return dict(donors=s(f["donors"]), acceptors=s(f["acceptors"]), dist_cutoff=f["dist_cutoff"] * NM)


@case("lineardensity", ADK, "PyLinearDensityPlan", shape=(None, 3), selection="resname NA+")
def _(f, s):
    return dict(selection=s(f["selection"]), **{k: f[k] for k in ("axis", "bin", "weight", "norm", "length_scale")})


@case("molsurf", ADK, "PyMolSurfPlan", mask="protein", probe_radius=0.14)
def _(f, s):
    return dict(selection=s(f["mask"]), probe_radius=f["probe_radius"] * NM)


@case("msd", ADK, "PyMsdPlan", out=1, shape=(None, 8), selection="resname NA+")
def _(f, s):
    return dict(selection=s(f["selection"]), **{k: f[k] for k in ("group_by", "lag_mode", "length_scale")})


@case("native_contacts", ADK, "PyNativeContactsPlan", dropped=("maxdist",), check=fraction_of_native_pairs, mask=CA,
      distance=0.7, mindist=0.1, maxdist=1.5)
def _(f, s):
    return dict(sel_a=s(f["mask"]), cutoff=f["distance"] * NM, min_cutoff=f["mindist"] * NM)


@case("nematic_order", ADK, "PyNematicOrderPlan", out=1, shape=("F", 12), check=nematic_order_from_vectors,
      selection="protein and name CA and resid 1:40", reference_axis=[0.0, 0.0, 1.0])
def _(f, s):
    atoms = np.asarray(s(f["selection"]).indices)
    return dict(tail_indices=atoms[0::2], head_indices=atoms[1::2], reference_axis=tuple(f["reference_axis"]),
                pbc=f["pbc"], length_scale=f["length_scale"])


@case("pca", ADK, "PyPcaPlan", out="eigenvectors", shape=(3, 3 * 214), dropped=("fit",), mask=CA, n_vecs=3)
def _(f, s):
    return dict(selection=s(f["mask"]), n_components=f["n_vecs"])


@case("projection", ADK, "PyProjectionPlan", shape=("F", 3), mask=CA, n_vecs=3, eigenvec="EIGENVECTORS")
def _(f, s):
    atoms = s(f["mask"])
    vectors = np.load(f["eigenvec"])[: f["n_vecs"]].ravel()
    return dict(selection=atoms, eigenvectors=vectors, n_components=f["n_vecs"], n_features=3 * len(atoms.indices))


@case("pairdist", ADK, "PyPairDistPlan", out=1, shape=(100,), run=("frame_indices",), check=histogram_of_pair_distances,
      mask=CA,
      mask2="protein and name CB", maxdist=10.0, delta=0.1, frame_indices=[0, 4, 9])
def _(f, s):
    plan = dict(sel_a=s(f["mask"]), sel_b=s(f["mask2"]), bins=int(round(f["maxdist"] / f["delta"])),
                r_max=f["maxdist"], pbc=pbc(f["image"]))
    assert f["mode"] == "hist"
    return plan, dict(frame_indices=f["frame_indices"])


@case("pairdist:min", ADK, "PyPairDistanceExtremaPlan", shape=(3,), dropped=("delta",), run=("frame_indices",),
      check=closest_pair_of_the_frames,
      mask=CA, mask2="resname NA+", mode="min", maxdist=80.0, frame_indices=[0, 4, 9])
def _(f, s):
    return (dict(sel_a=s(f["mask"]), sel_b=s(f["mask2"]), mode=f["mode"], cutoff=f["maxdist"], pbc=pbc(f["image"])),
            dict(frame_indices=f["frame_indices"]))


@case("rdf", MEMBRANE, "PyRdfPlan", out=1, shape=(100,), check=rdf_of_the_peer, sel_a=PO4, sel_b=PO4, bins=100,
      r_max=2.0)
def _(f, s):
    return dict(sel_a=s(f["sel_a"]), sel_b=s(f["sel_b"]), bins=f["bins"], r_max=f["r_max"] * NM, pbc=pbc(f["pbc"]),
                volume=True)


@case("rg", ADK, "PyRgPlan", check=per_frame(rg_of), selection="protein", mass_weighted=True)
def _(f, s):
    return dict(selection=s(f["selection"]), mass_weighted=f["mass_weighted"])


@case("rmsd", ADK, "PyRmsdPlan", check=rmsd_to_the_first_frame, selection=CA)
def _(f, s):
    assert f["reference"] == 0
    return dict(selection=s(f["selection"]), reference="frame0", align=f["align"])


@case("rmsf", ADK, "PyRmsfPlan", shape=(214,), dropped=("byres", "calcadp"), check=rmsf_of_the_peer, mask=CA)
def _(f, s):
    assert not f.get("byres") and not f.get("calcadp")
    return dict(selection=s(f["mask"]))


@case("rotacf", ADK, "PyRotAcfPlan", out=1, shape=(None, 4), lags=True, selection="resname SOL and resid 215:234",
      orientation=[0, 1, 2])
def _(f, s):
    return dict(selection=s(f["selection"]), orientation=[i + 1 for i in f["orientation"]],
                p2_legendre=f["p2_legendre"])


@case("structure_factor", MEMBRANE, "PyStructureFactorPlan", out=3, shape=(50,), selection=PO4, bins=100,
      r_max=2.0, q_bins=50, q_max=3.0)
def _(f, s):
    return dict(selection=s(f["selection"]), bins=f["bins"], r_max=f["r_max"] * NM, q_bins=f["q_bins"],
                q_max=f["q_max"], pbc=pbc(f["pbc"]))


def surf(f, s):
    return dict(selection=s(f["mask"]), solute_selection=s(f["mask"]), probe_radius=f["probe_radius"] * NM,
                algorithm=f["algorithm"])


for _algorithm in ("sasa", "lcpo"):
    case(f"surf:{_algorithm}", ADK, "PySurfPlan", check=shrake_rupley_of_the_mask, mask="protein", probe_radius=0.14,
         algorithm=_algorithm)(surf)


@case("drid", ADK, "PyDridPlan", shape=(3, 3 * 214), run=("frame_indices",), selection=CA, frame_indices=[0, 5, 9])
def _(f, s):
    return dict(selection=s(f["selection"]), exclude_bonds=f["exclude_bonds"]), dict(frame_indices=f["frame_indices"])


@case("shape_descriptors", ADK, "PyShapeDescriptorsPlan", shape=("F", 7), selection="protein", mass=True)
def _(f, s):
    return dict(selection=s(f["selection"]), mass_weighted=f["mass"])


@case("runningavg", ADK, "PyRunningAveragePlan", shape=("F", 3 * 214), selection=CA, window=3)
def _(f, s):
    return dict(selection=s(f["selection"]), window=f["window"])


@case("tordiff", ADK, "PyTorsionDiffusionPlan", shape=("F", None), dropped=("tstep",),
      mask="(resid 4 and name C) or (resid 5 and name N CA C)", tstep=1.0)
def _(f, s):
    return dict(selection=s(f["mask"]))


@case("water_count", ADK, "PyWaterCountPlan", out="mean", shape=(4 ** 3,), check=histogramdd_of_the_region,
      water_selection=WATER_O, center_selection="protein", box_unit=[5.0, 5.0, 5.0], region_size=[20.0, 20.0, 20.0])
def _(f, s):
    return dict(water_selection=s(f["water_selection"]), center_selection=s(f["center_selection"]),
                box_unit=tuple(f["box_unit"]), region_size=tuple(f["region_size"]))


@case("watershell", ADK, "PyWatershellPlan", check=waters_within_the_shell, solute_mask="protein", solvent_mask=WATER_O,
      upper=0.5)
def _(f, s):
    return dict(target=s(f["solute_mask"]), probe=s(f["solvent_mask"]), cutoff=f["upper"] * NM)


# Lipid analyses: per-lipid values (lipids x frames) unless said otherwise.
LIPIDS = 360


def lipid(name, plan, out="values", shape=(LIPIDS, "F"), **fields):
    return case(name, MEMBRANE, plan, out=out, shape=shape, **fields)


@lipid("lipid_leaflets", "PyLipidLeafletPlan", selection=PO4)
def _(f, s):
    return dict(selection=s(f["selection"]), bins=f["bins"], midplane_cutoff=f["midplane_cutoff"],
                length_scale=f["length_scale"])


@lipid("lipid_curved_leaflets", "PyLipidCurvedLeafletPlan", selection=PO4)
def _(f, s):
    return dict(selection=s(f["selection"]), cutoff=f["cutoff"], midplane_cutoff=f["midplane_cutoff"],
                length_scale=f["length_scale"])


@lipid("lipid_z_positions", "PyLipidZPositionPlan", membrane_selection=PO4, height_selection=PO4)
def _(f, s):
    return dict(membrane_selection=s(f["membrane_selection"]), height_selection=s(f["height_selection"]),
                bins=f["bins"], length_scale=f["length_scale"])


@lipid("lipid_z_thickness", "PyLipidZThicknessPlan", selection="resname DPPC and name C1A C2A C3A C4A")
def _(f, s):
    return dict(selection=s(f["selection"]), length_scale=f["length_scale"])


def z_angles_in_radians(values, fields, top, traj):
    """Without degrees, each pair's angle to z in radians: the atom_b-to-atom_a vector at its nearest
    image (MDAnalysis's minimize_vectors)."""
    from MDAnalysis.lib.distances import minimize_vectors
    u, frames = peer_frames(top, traj)
    a, b = (u.select_atoms(fields[k]).indices for k in ("atom_a", "atom_b"))
    for column, x, ts in zip(values.T, frames, u.trajectory):
        v = minimize_vectors(x[a] - x[b], ts.dimensions).astype(np.float64)
        assert column == pytest.approx(np.arccos(v[:, 2] / np.linalg.norm(v, axis=1)), abs=1e-4)


def z_angles(f, s):
    return dict(atom_a=s(f["atom_a"]), atom_b=s(f["atom_b"]), degrees=f["degrees"], length_scale=f["length_scale"])


lipid("lipid_z_angles", "PyLipidZAnglePlan", atom_a=PO4, atom_b="resname DPPC and name C4A")(z_angles)
lipid("lipid_z_angles:radians", "PyLipidZAnglePlan", check=z_angles_in_radians, atom_a=PO4,
      atom_b="resname DPPC and name C4A", degrees=False)(z_angles)


@lipid("lipid_area", "PyLipidAreaPlan", selection=PO4, leaflets="LEAFLETS")
def _(f, s):
    return dict(selection=s(f["selection"]), leaflets=np.load(f["leaflets"]), length_scale=f["length_scale"])


@lipid("lipid_flip_flop", "PyLipidFlipFlopPlan", out="events", shape=(0, 4), leaflets="LEAFLETS")
def _(f, s):
    return dict(leaflets=np.load(f["leaflets"]), frame_cutoff=f["frame_cutoff"])


for _name, _plan, _shape in (("lipid_neighbours", "PyLipidNeighbourPlan", (LIPIDS, "F")),
                             ("lipid_neighbour_matrix", "PyLipidNeighbourMatrixPlan", (LIPIDS * LIPIDS, "F")),
                             ("lipid_largest_cluster", "PyLipidLargestClusterPlan", (1, "F"))):
    lipid(_name, _plan, shape=_shape, selection=PO4)(
        lambda f, s: dict(selection=s(f["selection"]), cutoff=f["cutoff"], length_scale=f["length_scale"]))


@lipid("lipid_membrane_thickness", "PyLipidMembraneThicknessPlan", shape=(1, "F"), selection=PO4, leaflets="LEAFLETS")
def _(f, s):
    return dict(selection=s(f["selection"]), leaflets=np.load(f["leaflets"]), bins=f["bins"],
                length_scale=f["length_scale"])


@lipid("lipid_registration", "PyLipidRegistrationPlan", shape=(1, "F"),
       upper_selection="resname DPPC", lower_selection="resname DPPC", bins=4,
       leaflets="LEAFLETS")
def _(f, s):
    return dict(upper_selection=s(f["upper_selection"]), lower_selection=s(f["lower_selection"]),
                leaflets=np.load(f["leaflets"]), bins=f["bins"], gaussian_sd=f["gaussian_sd"],
                length_scale=f["length_scale"])


@lipid("lipid_msd", "PyLipidMsdPlan", selection=PO4)
def _(f, s):
    return dict(selection=s(f["selection"]), length_scale=f["length_scale"])


@lipid("lipid_scc", "PyLipidSccPlan", tail_selection="resname DPPC and name C1A C2A C3A C4A")
def _(f, s):
    return dict(selection=s(f["tail_selection"]), length_scale=f["length_scale"])


class Read(dict):
    """The normalised fields, remembering which ones a mapping reads."""

    def __init__(self, fields):
        super().__init__(fields)
        self.read = set()

    def __getitem__(self, key):
        self.read.add(key)
        return super().__getitem__(key)


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """The three data sets, and the files a request names: a leaflet assignment of the membrane and
    PCA eigenvectors of adk's CA atoms, each made by the plan that computes it."""
    from MDAnalysisTests.datafiles import TRR, Martini_membrane_gro
    folder = tmp_path_factory.mktemp("catalog")
    # The Martini bilayer is one frame: make a few by moving its beads (seeded) in the same box.
    u = mda.Universe(Martini_membrane_gro)
    start = u.atoms.positions.copy()
    rng = np.random.default_rng(7)
    frames = str(folder / "bilayer.xtc")
    with mda.Writer(frames, u.atoms.n_atoms) as out:
        for _ in range(MEMBRANE_FRAMES):
            u.atoms.positions = start + rng.normal(0.0, 0.5, start.shape)
            out.write(u.atoms)
    sets = {}
    for key, (top, traj) in {ADK: (GRO, XTC), ADK_TRR: (GRO, TRR), MEMBRANE: (Martini_membrane_gro, frames)}.items():
        system = q.PySystem.from_file(top)
        sets[key] = (top, traj, system)
    top, traj, system = sets[MEMBRANE]
    leaflets = q.PyLipidLeafletPlan(system.select(PO4)).run(q.open_trajectory_auto(traj, system), system, device="cpu")
    files = {"LEAFLETS": str(folder / "leaflets.npy"), "EIGENVECTORS": str(folder / "eigenvectors.npy")}
    np.save(files["LEAFLETS"], np.asarray(leaflets["values"], dtype=np.int8))
    top, traj, system = sets[ADK]
    pca = q.PyPcaPlan(system.select(CA), n_components=3).run(q.open_trajectory_auto(traj, system), system, device="cpu")
    np.save(files["EIGENVECTORS"], np.asarray(pca["eigenvectors"]))
    return sets, files


@pytest.mark.parametrize("name", sorted(CASES))
def test_catalog_request_runs_on_its_plan(name, data):
    spec = CASES[name]
    sets, files = data
    top, traj, system = sets[spec["data"]]
    fields = {k: files.get(v, v) if isinstance(v, str) else v for k, v in spec["fields"].items()}
    template = q.vorn_md_agent_generate_template(spec["analysis"], True)
    template["analyses"][0].update(fields)
    template["system"], template["trajectory"] = {"path": top}, {"path": traj}
    request = q.vorn_md_agent_normalize_request(json.dumps(template))
    report = q.vorn_md_agent_validate_request(json.dumps(request))
    assert report["valid"], report
    f = Read(request["analyses"][0])
    mapped = spec["mapping"](f, system.select)
    options, run_options = mapped if isinstance(mapped, tuple) else (mapped, {})
    # Every field the request carries reaches the plan, or is one the guide lists as having no keyword.
    assert set(f) - f.read - {"name"} == spec["dropped"]
    assert set(run_options) == spec["run"]
    plan = getattr(q, spec["plan"])(**options)
    result = plan.run(q.open_trajectory_auto(traj, system), system, device="cpu", **run_options)
    values = np.asarray(result if spec["out"] is None else result[spec["out"]])
    frames = len(run_options.get("frame_indices") or range({MEMBRANE: MEMBRANE_FRAMES}.get(spec["data"], 10)))
    assert values.ndim == len(spec["shape"]), values.shape
    for got, want in zip(values.shape, spec["shape"]):
        assert got > 0 if want is None else got == (frames if want == "F" else want), (values.shape, spec["shape"])
    if spec["lags"]:
        # Rows are lags, one a frame apart first; lags past the run read NaN.
        assert np.isfinite(values[:frames]).all()
        values = values[frames:][~np.isnan(values[frames:]).all(axis=1)]
    if spec["check"] is not None:
        spec["check"](values, dict(f), top, traj)
    else:
        assert np.isfinite(values).all()


def test_every_catalog_analysis_runs_here_or_the_guide_says_why_not():
    """A catalog analysis with no case above is one the guide's table lists as not runnable from the
    request, and the other way round."""
    names = {a["name"] for a in q.vorn_md_agent_contract_catalog()["analyses"]}
    guide = (Path(__file__).resolve().parents[2] / "docs" / "guide.md").read_text()
    table = guide.split("### Catalog analyses and the plans that compute them")[1].split("\n#")[0]
    listed = set()
    for row in table.splitlines():
        cells = row.split("|")
        if len(cells) > 4 and "not runnable" in cells[4]:
            listed |= {n.strip() for n in cells[1].split(",")}
    run_here = {c["analysis"] for c in CASES.values()}
    assert not run_here & listed
    assert names == run_here | listed
    # The contract marks the same analyses, so that an agent learns it before asking for a run.
    assert set(q.vorn_md_agent_capabilities()["not_runnable"]) == listed
