"""Requests made from the catalog's own templates against the plan classes that compute them: what
normalisation fills in (the lag modes of msd, the option texts of lineardensity) is what the plan
takes, the three lag spellings agree with MDAnalysis's EinsteinMSD on the lags they share, and the
rows an MSD leaves empty (NaN) never reach a plot. Then every catalog analysis that runs from its
request alone: template, fields filled in, normalised and validated, mapped onto its plan as the
guide's table says, run, and its numbers compared with a peer's (MDAnalysis, MDTraj, lipyphilic, or
numpy where the definition is all there is); UNCHECKED names the rows no peer computes, with why."""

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
ADK, ADK_TRR, MEMBRANE, ACHE = "adk", "adk_trr", "membrane", "ache"
MEMBRANE_FRAMES = 4
CA = "protein and name CA"
PO4 = "resname DPPC and name PO4"
WATER_O = "resname SOL and name OW"
CASES = {}


def case(name, data, plan, out=None, shape=("F",), dropped=(), run=(), lags=False, check=None, whole=False, **fields):
    def register(mapping):
        CASES[name] = dict(analysis=name.split(":")[0], data=data, plan=plan, out=out, shape=shape, lags=lags,
                           dropped=set(dropped), run=set(run), fields=fields, mapping=mapping, check=check,
                           whole=whole)
        return mapping
    return register


def peer_frames(top, traj):
    """MDAnalysis's reading of a data set: the universe and each frame's positions (Å)."""
    u = mda.Universe(top, traj)
    return u, [ts.positions.copy() for ts in u.trajectory]


def hbond_pairs_within(values, fields, top, traj):
    """Distance mode counts ordered donor-acceptor pairs of different atoms, each at its shortest
    image in the frame's cell (GROMACS's rhombic dodecahedron here): with the same atoms on both
    sides, twice the pairs within the cut-off at the shortest of their images in double precision,
    every image searched. MDAnalysis's grid search with the box (self_capped_distance) misses pairs
    in this skewed cell, three in frame 0; as a note, the count stays within 20 of its."""
    from MDAnalysis.lib.distances import self_capped_distance

    from cellsearch import self_pair_distances
    u, frames = peer_frames(top, traj)
    oxygens = u.select_atoms(fields["donors"]).indices
    cut = fields["dist_cutoff"] * NM
    for got, x, ts in zip(values[:, 0], frames, u.trajectory):
        assert got == 2 * len(self_pair_distances(x[oxygens], cut, ts.dimensions)[0])
        assert abs(got - 2 * len(self_capped_distance(x[oxygens], cut, box=ts.dimensions)[0])) < 20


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



def counts_of_bond_lengths(values, fields, top, traj):
    """The file's bonds within the selection (the PDB's CONECT records, as MDAnalysis reads them),
    their lengths over every frame binned by numpy from 0 to `r_max`."""
    from MDAnalysis.lib.distances import calc_bonds
    u, frames = peer_frames(top, traj)
    atoms = set(u.select_atoms(fields["selection"]).indices)
    pairs = np.array([b.indices for b in u.bonds if set(b.indices) <= atoms])
    assert len(pairs) > 0
    d = np.concatenate([calc_bonds(x[pairs[:, 0]], x[pairs[:, 1]]) for x in frames])
    want, _ = np.histogram(d, bins=fields["bins"], range=(0.0, fields["r_max"] * NM))
    assert want.sum() == len(d) and values.tolist() == want.tolist()


def volume_and_density_of_the_box(values, fields, top, traj):
    """The columns a box and the selection's masses fix: the cell's volume (MDAnalysis), the
    density of the selection's mass in it in g/cm³, and the fraction free of Bondi's scaled van der
    Waals volume, 1 - scale * vdw / total."""
    u, _ = peer_frames(top, traj)
    mass = float(values["molar_mass_dalton"])
    volumes = np.array([ts.volume for ts in u.trajectory])
    assert values["total_volume_a3"] == pytest.approx(volumes, rel=1e-5)
    assert values["density_g_cm3"] == pytest.approx(mass / 6.02214076e23 / (volumes * 1e-24), rel=1e-5)
    assert values["fractional_free_volume"] == pytest.approx(
        1.0 - fields["bondi_scale"] * values["vdw_volume_a3"] / volumes, rel=1e-5)
    assert 0.0 < values["vdw_volume_a3"].min() and values["vdw_volume_a3"].max() < volumes.min()


def slab_profile(u, frames, fields, selection, axis, width, weights, per_volume):
    """numpy's histogram of the wrapped positions along `axis` on n = round(L_0 / `width`) slices of each
    frame's cell height L_f from 0, divided by the slice's volume (|a x b| L_f / n) when
    `per_volume`; mean over the frames, and the slice centres on the mean height."""
    from MDAnalysis.lib.mdamath import triclinic_vectors
    k = "xyz".index(axis)
    atoms = u.select_atoms(selection).indices
    cells = [triclinic_vectors(ts.dimensions).astype(np.float64) for ts in u.trajectory]
    n = int(round(cells[0][k, k] / width))
    out = []
    for x, cell in zip(frames, cells):
        length = cell[k, k]
        # The cell repeats along the axis every L_f: a position beyond it is its image within it.
        counts = np.histogram(x[atoms, k] % length, bins=n, range=(0.0, length), weights=weights[atoms])[0]
        out.append(counts / (abs(np.linalg.det(cell)) / n) if per_volume else counts)
    return (np.arange(n) + 0.5) * np.mean([c[k, k] for c in cells]) / n, np.mean(out, axis=0)


def slab_range(u, axis):
    """The extent of the first frame's cell along the axis, from 0: where the plan's slices lie."""
    from MDAnalysis.lib.mdamath import triclinic_vectors
    k = "xyz".index(axis)
    return (0.0, float(triclinic_vectors(u.dimensions)[k, k]))


def mass_density_per_slice(values, fields, top, traj):
    u, frames = peer_frames(top, traj)
    masses = u.atoms.masses if fields["density_type"] == "mass" else np.ones(u.atoms.n_atoms)
    centres, want = slab_profile(u, frames, fields, fields["mask"], fields["direction"], fields["delta"], masses, True)
    assert values[:, 0] == pytest.approx(centres, abs=1e-3)
    # The plan divides by `delta` slices that are L / n wide: the row's factor n * delta / L.
    factor = len(centres) * fields["delta"] / slab_range(u, fields["direction"])[1]
    assert factor != pytest.approx(1.0, abs=1e-3)
    assert values[:, 1] * factor == pytest.approx(want, rel=1e-4, abs=1e-6)
    # Liquid water: some 0.6 amu of oxygen per Å³ (1 g/cm³ is 0.602 amu/Å³) in the slices of bulk.
    assert 0.4 < float(np.median(values[:, 1] * factor)) < 0.7


def count_per_slice(values, fields, top, traj):
    """The ions per slice of the cell's height, every ion counted in every frame (the dodecahedron
    repeats along z as slabs: the ions of the first frame's extent and beyond it alike)."""
    u, frames = peer_frames(top, traj)
    centres, want = slab_profile(u, frames, fields, fields["selection"], fields["axis"], fields["bin"],
                                 np.ones(u.atoms.n_atoms), False)
    assert values[:, 0] == pytest.approx(centres, abs=1e-3)
    assert values[:, 1].sum() == pytest.approx(len(u.select_atoms(fields["selection"])), abs=1e-4)
    assert values[:, 1] == pytest.approx(want, abs=1e-6)


def triclinic(u):
    from MDAnalysis.lib.mdamath import triclinic_vectors
    return triclinic_vectors(u.dimensions).astype(np.float64)


def einstein_msd_of_the_mask(values, fields, top, traj):
    """The MSD the diffusion coefficient is fitted to: MDAnalysis's EinsteinMSD of the unwrapped
    ions (the plan's column 6 is the total, from the lag of one frame on)."""
    from MDAnalysis.analysis.msd import EinsteinMSD
    from MDAnalysis.transformations import NoJump
    u = mda.Universe(top, traj)
    u.trajectory.add_transformations(NoJump())
    want = EinsteinMSD(u, select=fields.get("mask") or fields["selection"], msd_type="xyz", fft=False).run().results.timeseries[1:]
    assert values[:, 6] == pytest.approx(want, rel=5e-3, abs=1e-4)


def events_at_their_distances(values, fields, top, traj):
    """Each event's distance is MDAnalysis's distance of its two atoms in its frame (a salt bridge's:
    of the ion to the centre of the carboxylate's oxygens), its strength 1 - distance / the cut-off
    of its kind, and the clashes are every receptor-ligand pair closer than `clash_cutoff`
    (MDAnalysis's capped_distance)."""
    from MDAnalysis.lib.distances import capped_distance
    u, frames = peer_frames(top, traj)
    cutoffs = {1: fields["hydrogen_bond_cutoff"] * NM, 2: fields["hydrophobic_cutoff"] * NM,
               3: fields["close_contact_cutoff"] * NM, 4: fields["clash_cutoff"] * NM, 5: 5.5}
    frame, receptor, ligand, code = (values[:, k].astype(int) for k in range(4))
    carboxylate = "name OE1 OE2 OD1 OD2"
    for row, f, r, lig, c in zip(values, frame, receptor, ligand, code):
        site = frames[f][u.atoms[r].residue.atoms.select_atoms(carboxylate).indices].mean(axis=0) if c == 5 else frames[f][r]
        d = np.linalg.norm(site.astype(np.float64) - frames[f][lig])
        assert row[4] == pytest.approx(d, abs=1e-3)
        assert row[5] == pytest.approx(1.0 - d / cutoffs[c], abs=1e-4)
    rec, lig = (u.select_atoms(fields[k]).indices for k in ("receptor_mask", "ligand_mask"))
    clashes = {(f, rec[a], lig[b]) for f, x in enumerate(frames)
               for a, b in capped_distance(x[rec], x[lig], fields["clash_cutoff"] * NM, return_distances=False)}
    assert set(code) == {3, 4, 5}
    assert clashes and {(f, r, g) for f, r, g, c in zip(frame, receptor, ligand, code) if c == 4} == clashes


def dssp_of_the_peer(values, fields, top, traj):
    """MDAnalysis's DSSP (H, E and - for the rest) of every residue and frame; the two assign the
    hydrogen-bond energies each its own way, so a few residues at the ends of elements differ."""
    from MDAnalysis.analysis.dssp import DSSP
    u, _ = peer_frames(top, traj)
    peer = DSSP(u.select_atoms(fields["mask"])).run().results.dssp
    peer = np.where(peer == "-", "C", peer)
    codes = values.reshape(peer.shape)
    assert np.mean(codes == peer) > 0.93
    # Both find adk's helices and sheets in the same place: the share of each agrees to 3 %.
    for code in "HE":
        assert np.mean(codes == code) == pytest.approx(np.mean(peer == code), abs=0.03)



def principal_components_of_the_peer(values, fields, top, traj):
    """MDAnalysis's PCA of the same coordinates as read (`fit` has no keyword: align=False):
    the variances and, up to sign, the components. The plan's covariance is the population one
    (divided by the frames), MDAnalysis's the sample one (by the frames less one)."""
    from MDAnalysis.analysis.pca import PCA
    u, frames = peer_frames(top, traj)
    peer = PCA(u, select=fields["mask"], align=False, n_components=fields["n_vecs"]).run()
    population = peer.results.variance[: fields["n_vecs"]] * (len(frames) - 1) / len(frames)
    assert values["eigenvalues"] == pytest.approx(population, rel=1e-4)
    for row, column in zip(values["eigenvectors"], peer.results.p_components.T):
        assert abs(np.dot(row, column)) == pytest.approx(1.0, abs=1e-4)


def projections_on_the_components(values, fields, top, traj):
    """MDAnalysis's PCA.transform: the coordinates less their mean over the frames, on each
    eigenvector of the file."""
    u, frames = peer_frames(top, traj)
    atoms = u.select_atoms(fields["mask"]).indices
    x = np.array([f[atoms].ravel() for f in frames], dtype=np.float64)
    vectors = np.load(fields["eigenvec"])[: fields["n_vecs"]]
    assert values == pytest.approx((x - x.mean(axis=0)) @ vectors.T, abs=2e-3)


def persistence_of_the_peer(values, fields, top, traj):
    """MDAnalysis's PersistenceLength: the bond autocorrelation. Its `lb` is the bond length of the
    frame its reader stands on after the run (the first), the plan's the mean over the frames; its
    `lp` fits exp(-x/lp) to every lag, the plan's fits ln C over the lags above noise (here the first
    only, where adk's CA chain turns): 0.30 nm against MDAnalysis's 0.28."""
    from MDAnalysis.analysis.polymer import PersistenceLength
    u, frames = peer_frames(top, traj)
    atoms = u.select_atoms(fields["selection"])
    peer = PersistenceLength([atoms]).run()
    assert values["bond_autocorrelation"] == pytest.approx(peer.results.bond_autocorrelation, abs=1e-5)
    lengths = [np.linalg.norm(np.diff(x[atoms.indices], axis=0), axis=1).mean() for x in frames]
    assert peer.results.lb == pytest.approx(lengths[0], rel=1e-5)
    assert float(values["lb"]) == pytest.approx(np.mean(lengths), rel=1e-5)
    c1 = peer.results.bond_autocorrelation[1]
    assert float(values["lp"]) == pytest.approx(-np.mean(lengths) / np.log(c1), rel=1e-4)
    assert float(values["lp"]) / NM == pytest.approx(peer.results.lp / NM, rel=0.1)


def correlation_of_plane_normals(values, fields, top, traj):
    """The normal of the plane of each water's atoms 0, 1, 2 (the catalog's positions), its first
    and second Legendre correlations over every pair of frames (numpy), columns 1 and 3."""
    u, frames = peer_frames(top, traj)
    atoms = u.select_atoms(fields["selection"])
    size = len(atoms) // len(atoms.residues)
    units = []
    for x in frames:
        w = x[atoms.indices].reshape(-1, size, 3).astype(np.float64)[:, fields["orientation"]]
        n = np.cross(w[:, 1] - w[:, 0], w[:, 2] - w[:, 0])
        units.append(n / np.linalg.norm(n, axis=1)[:, None])
    units = np.array(units)
    cos = [np.concatenate([np.sum(units[i] * units[i + k], axis=1) for i in range(len(units) - k)])
           for k in range(len(units))]
    assert values[:, 1] == pytest.approx([c.mean() for c in cos], abs=1e-5)
    assert values[:, 3] == pytest.approx([np.mean(1.5 * c ** 2 - 0.5) for c in cos], abs=1e-5)


def sine_transform_of_the_peers_rdf(values, fields, top, traj):
    """S(q) = 1 + 4 pi rho sum (g(r) - 1) r^2 sin(qr) / (qr) dr over MDAnalysis's InterRDF of the
    beads on the same bins (each bead's pair with itself left out), rho the beads per Å³ of each
    frame's box; the q axis from 0 to `q_max` (Å⁻¹), the catalog's `q_inv_nm` x 10 of it."""
    from MDAnalysis.analysis.rdf import InterRDF
    u, _ = peer_frames(top, traj)
    beads = u.select_atoms(fields["selection"])
    peer = InterRDF(beads, beads, nbins=fields["bins"], range=(0.0, fields["r_max"] * NM), exclusion_block=(1, 1)).run()
    r, g = peer.results.bins, peer.results.rdf
    rho = len(beads) / np.mean([ts.volume for ts in u.trajectory])
    q_axis = np.linspace(0.0, fields["q_max"], fields["q_bins"])
    dr = r[1] - r[0]
    qr = np.outer(q_axis, r)
    want = 1.0 + 4.0 * np.pi * rho * np.sum((g - 1.0) * r ** 2 * np.sinc(qr / np.pi) * dr, axis=1)
    assert values == pytest.approx(want, abs=2e-3 * np.abs(want).max())


def drid_of_mdtraj(values, fields, top, traj):
    """MDTraj's compute_drid (1/nm) of the same atoms: the plan's values (1/Å) are a tenth of it."""
    md = pytest.importorskip("mdtraj")
    t = md.load(traj, top=top)[fields["frame_indices"]]
    u, _ = peer_frames(top, traj)
    assert values == pytest.approx(md.compute_drid(t, atom_indices=u.select_atoms(fields["selection"]).indices) / NM,
                                   rel=1e-4, abs=1e-7)


def gyration_tensor_shape(values, fields, top, traj):
    """The eigenvalues of the mass-weighted gyration tensor (numpy), Rg as MDAnalysis's
    radius_of_gyration and the relative shape anisotropy as its asphericity()."""
    u, _ = peer_frames(top, traj)
    atoms = u.select_atoms(fields["selection"])
    for row, _ts in zip(values, u.trajectory):
        m, x = atoms.masses, atoms.positions.astype(np.float64)
        y = x - (m[:, None] * x).sum(axis=0) / m.sum()
        w = np.linalg.eigvalsh(np.einsum("i,ij,ik->jk", m, y, y) / m.sum())
        assert row[0] == pytest.approx(atoms.radius_of_gyration(), rel=1e-5)
        assert row[1:6] == pytest.approx([*w, w[2] - (w[0] + w[1]) / 2, w[1] - w[0]], rel=1e-4)
        assert row[6] == pytest.approx(atoms.asphericity(), rel=1e-4)


def trailing_window_mean(values, fields, top, traj):
    """Each frame's coordinates averaged with the window - 1 frames before it, fewer at the start
    (numpy over MDAnalysis's frames)."""
    u, frames = peer_frames(top, traj)
    atoms = u.select_atoms(fields["selection"]).indices
    x = np.array([f[atoms].ravel() for f in frames], dtype=np.float64)
    k = fields["window"]
    assert values == pytest.approx(np.array([x[max(0, i - k + 1): i + 1].mean(axis=0) for i in range(len(x))]), abs=1e-3)


def torsion_states(values, fields, top, traj):
    """The atoms four at a time, their dihedral by MDAnalysis, binned trans (|phi| > 150),
    cis (< 30), gauche+ (30 to 150) and gauche- (-150 to -30)."""
    from MDAnalysis.lib.distances import calc_dihedrals
    u, frames = peer_frames(top, traj)
    atoms = u.select_atoms(fields["mask"]).indices
    atoms = atoms[: len(atoms) // 4 * 4].reshape(-1, 4)
    for row, x in zip(values, frames):
        phi = np.degrees(calc_dihedrals(*(x[atoms[:, k]] for k in range(4))))
        states = np.where(np.abs(phi) > 150, 0, np.where(np.abs(phi) < 30, 1, np.where(phi > 0, 2, 3)))
        assert row == pytest.approx(np.bincount(states, minlength=4) / len(phi), abs=1e-6)
    assert len(atoms) > 3


def free_voxel_centres(values, fields, top, traj):
    """A voxel is free in a frame when no atom lies within `probe_radius` of its centre (MDAnalysis's
    capped_distance); the region is centred on the centre atoms' mean, x fastest."""
    from MDAnalysis.lib.distances import capped_distance
    u, frames = peer_frames(top, traj)
    atoms = u.select_atoms(fields["selection"]).indices
    centre = u.select_atoms(fields["center_selection"]).indices
    unit, region = np.asarray(fields["box_unit"]), np.asarray(fields["region_size"])
    n = np.ceil(region / unit).astype(int)
    ijk = np.indices(n[::-1]).reshape(3, -1).T[:, ::-1]
    free = []
    for x in frames:
        centres = x[centre].astype(np.float64).mean(axis=0) - region / 2 + (ijk + 0.5) * unit
        hit = capped_distance(centres, x[atoms].astype(np.float64), fields["probe_radius"], return_distances=False)
        occupied = np.zeros(len(ijk), bool)
        occupied[hit[:, 0]] = True
        free.append(~occupied)
    want = np.mean(free, axis=0)
    assert 0.0 < want.mean() < 1.0
    assert values == pytest.approx(want, abs=1e-6)


def sasa_of_mdtraj(values, fields, top, traj):
    """The catalog names a molecular surface, the class computes the solvent-accessible one: MDTraj's
    Shrake-Rupley of the masked atoms (its own radii), in nm² as the catalog's `surface_area_nm2`."""
    md = pytest.importorskip("mdtraj")
    t = md.load(traj, top=top)
    want = md.shrake_rupley(t.atom_slice(t.topology.select(fields["mask"])),
                            probe_radius=fields["probe_radius"]).sum(axis=1)
    assert values / NM ** 2 == pytest.approx(want, rel=0.05)


def pbc(flag):
    return "orthorhombic" if flag else "none"


@case("bond_angle_distribution", ADK, "PyBondAngleDistributionPlan", out=1, shape=(90,),
      selection="protein and resid 1:20", bins=90)
def _(f, s):
    return dict(selection=s(f["selection"]), bins=f["bins"], degrees=f["degrees"])


case("bond_angle_distribution:radians", ADK, "PyBondAngleDistributionPlan", out=1, shape=(60,), check=histogram_of_angles,
     selection=CA, bins=60, degrees=False)(
    lambda f, s: dict(selection=s(f["selection"]), bins=f["bins"], degrees=f["degrees"]))


@case("bond_length_distribution", ACHE, "PyBondLengthDistributionPlan", out=1, shape=(50,),
      check=counts_of_bond_lengths, selection="all", bins=50, r_max=0.2)
def _(f, s):
    return dict(selection=s(f["selection"]), bins=f["bins"], r_max=f["r_max"] * NM)


@case("bondi_ffv", MEMBRANE, "PyBondiFfvPlan", out="fractional_free_volume", check=volume_and_density_of_the_box,
      whole=True, selection="resname DPPC",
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
     check=persistence_of_the_peer, whole=True, selection=CA)(lambda f, s: dict(selection=s(f["selection"])))


@case("density", ADK, "PyLinearDensityPlan", shape=(None, 3), check=mass_density_per_slice, mask=WATER_O, direction="z",
      delta=2.0, density_type="mass")
def _(f, s):
    # The cell is a dodecahedron whose a and b lie in the xy plane: it repeats along z as slabs of
    # its height c_z and cross-section |a x b|, which the plan takes from the cell.
    return dict(selection=s(f["mask"]), axis=f["direction"], bin=f["delta"], weight=f["density_type"], norm="density")


@case("diffusion", ADK, "PyMsdPlan", out=1, shape=(None, 8), dropped=("individual", "tstep"), check=einstein_msd_of_the_mask,
      mask="resname NA+", tstep=1.0)
def _(f, s):
    return dict(selection=s(f["mask"]), lag_mode="linear")


@case("docking", ADK, "PyDockingPlan", shape=(None, 6), check=events_at_their_distances, receptor_mask="protein", ligand_mask="resname NA+",
      close_contact_cutoff=0.4, hydrophobic_cutoff=0.4, hydrogen_bond_cutoff=0.35, clash_cutoff=0.25)
def _(f, s):
    cutoffs = ("close_contact_cutoff", "hydrophobic_cutoff", "hydrogen_bond_cutoff", "clash_cutoff")
    return dict(receptor=s(f["receptor_mask"]), ligand=s(f["ligand_mask"]), **{k: f[k] * NM for k in cutoffs})


@case("dssp", ADK, "PyDsspPlan", out=2, shape=(10 * 214,), run=("simplified",), check=dssp_of_the_peer, mask="protein", simplified=True)
def _(f, s):
    return dict(selection=s(f["mask"])), dict(simplified=f["simplified"])


@case("equipartition", ADK_TRR, "PyEquipartitionPlan", out=1, shape=("F", 2), check=kinetic_energy_of_the_velocities,
      selection="protein")
def _(f, s):
    # The whole selection's temperature: the kinetic energy is f R T / 2 of it.
    return dict(selection=s(f["selection"]), group_by="atom")


@case("free_volume", ADK, "PyFreeVolumePlan", out="mean", shape=(15 ** 3,), check=free_voxel_centres,
      selection="protein", center_selection="protein", probe_radius=1.5, box_unit=[2.0, 2.0, 2.0], region_size=[30.0, 30.0, 30.0])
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


@case("lineardensity", ADK, "PyLinearDensityPlan", shape=(None, 3), check=count_per_slice, selection="resname NA+")
def _(f, s):
    return dict(selection=s(f["selection"]), **{k: f[k] for k in ("axis", "bin", "weight", "norm", "length_scale")})


@case("molsurf", ADK, "PyMolSurfPlan", check=sasa_of_mdtraj, mask="protein", probe_radius=0.14)
def _(f, s):
    return dict(selection=s(f["mask"]), probe_radius=f["probe_radius"] * NM)


@case("msd", ADK, "PyMsdPlan", out=1, shape=(None, 8), check=einstein_msd_of_the_mask, selection="resname NA+")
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


@case("pca", ADK, "PyPcaPlan", out="eigenvectors", shape=(3, 3 * 214), dropped=("fit",), check=principal_components_of_the_peer,
      whole=True, mask=CA, n_vecs=3)
def _(f, s):
    return dict(selection=s(f["mask"]), n_components=f["n_vecs"])


@case("projection", ADK, "PyProjectionPlan", shape=("F", 3), check=projections_on_the_components, mask=CA, n_vecs=3, eigenvec="EIGENVECTORS")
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


@case("rotacf", ADK, "PyRotAcfPlan", out=1, shape=(None, 4), lags=True, check=correlation_of_plane_normals, selection="resname SOL and resid 215:234",
      orientation=[0, 1, 2])
def _(f, s):
    return dict(selection=s(f["selection"]), orientation=[i + 1 for i in f["orientation"]],
                p2_legendre=f["p2_legendre"])


@case("structure_factor", MEMBRANE, "PyStructureFactorPlan", out=3, shape=(50,), check=sine_transform_of_the_peers_rdf,
      selection=PO4, bins=100,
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


@case("drid", ADK, "PyDridPlan", shape=(3, 3 * 214), run=("frame_indices",), check=drid_of_mdtraj, selection=CA, frame_indices=[0, 5, 9])
def _(f, s):
    return dict(selection=s(f["selection"]), exclude_bonds=f["exclude_bonds"]), dict(frame_indices=f["frame_indices"])


@case("shape_descriptors", ADK, "PyShapeDescriptorsPlan", shape=("F", 7), check=gyration_tensor_shape, selection="protein",
      mass=True)
def _(f, s):
    return dict(selection=s(f["selection"]), mass_weighted=f["mass"])


@case("runningavg", ADK, "PyRunningAveragePlan", shape=("F", 3 * 214), check=trailing_window_mean, selection=CA, window=3)
def _(f, s):
    return dict(selection=s(f["selection"]), window=f["window"])


@case("tordiff", ADK, "PyTorsionDiffusionPlan", shape=("F", None), dropped=("tstep",), check=torsion_states,
      mask="protein and resid 5:12 and name N CA C", tstep=1.0)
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


# Lipid analyses: per-lipid values (lipids x frames) unless said otherwise, against lipyphilic's
# classes (and MDAnalysis's distances) on the same bilayer frames.
LIPIDS = 360


def lipyphilic_peer(name, *args, **kwargs):
    """A lipyphilic class run over the data's frames."""
    pytest.importorskip("lipyphilic")
    import importlib
    module, cls = name.rsplit(".", 1)
    peer = getattr(importlib.import_module(module), cls)(*args, **kwargs)
    peer.run()
    return peer


def lipyphilic_equal(name, attribute, arguments, scale=1.0, tolerance=1e-4):
    """The plan's values equal `scale` x the peer's `attribute`; `arguments(fields, u)` gives the
    class's keywords."""
    def check(values, fields, top, traj):
        u, _ = peer_frames(top, traj)
        want = np.asarray(getattr(lipyphilic_peer(name, u, **arguments(fields, u)), attribute), dtype=np.float64)
        if want.ndim == 1:  # one value a frame: the plan's single row
            want = want[None, :]
        assert values.shape == want.shape
        assert values == pytest.approx(scale * want, abs=tolerance)
    return check


def leaflets_of(fields):
    return np.load(fields["leaflets"])


def neighbour_counts(values, fields, top, traj):
    """Each lipid's neighbours: the other head beads within `cutoff` at their nearest image
    (MDAnalysis's self_capped_distance), as lipyphilic's Neighbours counts them."""
    from MDAnalysis.lib.distances import self_capped_distance
    u, frames = peer_frames(top, traj)
    heads = u.select_atoms(fields["selection"])
    want = np.array([np.bincount(self_capped_distance(x[heads.indices], fields["cutoff"], box=ts.dimensions,
                                                      return_distances=False).ravel(), minlength=len(heads))
                     for x, ts in zip(frames, u.trajectory)]).T
    assert values.tolist() == want.tolist()


def neighbour_matrix_of_the_peer(values, fields, top, traj):
    """lipyphilic's Neighbours matrix of each frame, row-major, in the frame's column."""
    u, _ = peer_frames(top, traj)
    peer = lipyphilic_peer("lipyphilic.analysis.Neighbours", u, lipid_sel=fields["selection"], cutoff=fields["cutoff"])
    for column, matrix in zip(values.T, peer.neighbours):
        assert column.tolist() == np.asarray(matrix.todense()).ravel().astype(float).tolist()


def largest_cluster_of_the_peer(values, fields, top, traj):
    u, _ = peer_frames(top, traj)
    peer = lipyphilic_peer("lipyphilic.analysis.Neighbours", u, lipid_sel=fields["selection"], cutoff=fields["cutoff"])
    assert values.ravel().tolist() == np.asarray(peer.largest_cluster()).tolist()


def flip_flops_of_the_peer(values, fields, top, traj):
    """lipyphilic's FlipFlop of the same leaflet file: each event (residue, first frame, last frame,
    leaflet moved to) and its success."""
    u, _ = peer_frames(top, traj)
    peer = lipyphilic_peer("lipyphilic.analysis.FlipFlop", u, lipid_sel=PO4, leaflets=leaflets_of(fields),
                           frame_cutoff=fields["frame_cutoff"])
    assert len(peer.flip_flops) > 0
    assert np.asarray(values["events"]).tolist() == np.asarray(peer.flip_flops).tolist()
    assert list(values["success"]) == list(peer.flip_flop_success)


def pearson_of_the_leaflet_grids(values, fields, top, traj):
    """Without smoothing, registration is the Pearson correlation of the two leaflets' head-bead
    counts on a bins x bins grid of the box (numpy's histogram2d and corrcoef). lipyphilic's
    Registration with `gaussian_sd=0` reads otherwise on the same beads (0, 0.24, 0.30, -0.17 where
    these are -0.12, -0.08, 0.26, -0.11): it is the peer of the smoothed maps only, which
    test_conformance_lipyphilic.py checks on lipyphilic's own lattices."""
    u, frames = peer_frames(top, traj)
    leaflets = leaflets_of(fields)
    assert fields["upper_selection"] == fields["lower_selection"] and fields["gaussian_sd"] == 0.0
    heads = u.select_atoms(fields["upper_selection"])
    assert len(heads) == len(heads.residues)
    n = fields["bins"]
    for value, x, ts, side in zip(values.ravel(), frames, u.trajectory, leaflets.T):
        lx, ly = ts.dimensions[:2]
        grid = [np.histogram2d(x[heads.indices[side == k], 0] % lx, x[heads.indices[side == k], 1] % ly, bins=n,
                               range=[[0, lx], [0, ly]])[0].ravel() for k in (1, -1)]
        assert value == pytest.approx(np.corrcoef(*grid)[0, 1], abs=1e-5)


LIPID_PEERS = {
    "lipid_registration": pearson_of_the_leaflet_grids,
    "lipid_curved_leaflets": lipyphilic_equal(
        "lipyphilic.leaflets.assign_leaflets.AssignCurvedLeaflets", "leaflets",
        lambda f, u: dict(lipid_sel=f["selection"], lf_cutoff=f["cutoff"], midplane_cutoff=f["midplane_cutoff"] or None)),
    "lipid_largest_cluster": largest_cluster_of_the_peer,
    "lipid_flip_flop": flip_flops_of_the_peer,
    "lipid_leaflets": lipyphilic_equal(
        "lipyphilic.leaflets.assign_leaflets.AssignLeaflets", "leaflets",
        lambda f, u: dict(lipid_sel=f["selection"], n_bins=f["bins"], midplane_cutoff=f["midplane_cutoff"] or None)),
    "lipid_z_positions": lipyphilic_equal(
        "lipyphilic.analysis.ZPositions", "z_positions",
        lambda f, u: dict(lipid_sel=f["membrane_selection"], height_sel=f["height_selection"], n_bins=f["bins"])),
    "lipid_z_thickness": lipyphilic_equal("lipyphilic.analysis.ZThickness", "z_thickness",
                                          lambda f, u: dict(lipid_sel=f["selection"])),
    "lipid_z_angles": lipyphilic_equal("lipyphilic.analysis.ZAngles", "z_angles",
                                       lambda f, u: dict(atom_A_sel=f["atom_a"], atom_B_sel=f["atom_b"])),
    "lipid_area": lipyphilic_equal("lipyphilic.analysis.AreaPerLipid", "areas",
                                   lambda f, u: dict(lipid_sel=f["selection"], leaflets=leaflets_of(f))),
    "lipid_membrane_thickness": lipyphilic_equal(
        "lipyphilic.analysis.MembThickness", "memb_thickness",
        lambda f, u: dict(lipid_sel=f["selection"], leaflets=leaflets_of(f), n_bins=f["bins"])),
    # lipyphilic's MSD is in nm², the catalog's `values` in Å².
    "lipid_msd": lipyphilic_equal("lipyphilic.analysis.MSD", "msd", lambda f, u: dict(lipid_sel=f["selection"]),
                                  scale=100.0, tolerance=1e-3),
    "lipid_scc": lipyphilic_equal("lipyphilic.analysis.SCC", "SCC", lambda f, u: dict(tail_sel=f["tail_selection"])),
    "lipid_neighbours": neighbour_counts,
    "lipid_neighbour_matrix": neighbour_matrix_of_the_peer,
}


def lipid(name, plan, out="values", shape=(LIPIDS, "F"), **fields):
    fields.setdefault("check", LIPID_PEERS.get(name))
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


@lipid("lipid_flip_flop", "PyLipidFlipFlopPlan", out="events", shape=(3, 4), whole=True, leaflets="FLIPPED")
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
       upper_selection=PO4, lower_selection=PO4, bins=4,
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
    # AMBER's acetylcholinesterase fragment, bonds from its prmtop; its frames as a DCD.
    from MDAnalysisTests.datafiles import PRM, TRJ
    amber = mda.Universe(PRM, TRJ)
    ache = str(folder / "ache.dcd")
    with mda.Writer(ache, amber.atoms.n_atoms) as out:
        for _ in amber.trajectory:
            out.write(amber.atoms)
    sets = {}
    for key, (top, traj) in {ADK: (GRO, XTC), ADK_TRR: (GRO, TRR), MEMBRANE: (Martini_membrane_gro, frames),
                             ACHE: (PRM, ache)}.items():
        system = q.PySystem.from_file(top)
        sets[key] = (top, traj, system)
    top, traj, system = sets[MEMBRANE]
    leaflets = q.PyLipidLeafletPlan(system.select(PO4)).run(q.open_trajectory_auto(traj, system), system, device="cpu")
    files = {"LEAFLETS": str(folder / "leaflets.npy"), "EIGENVECTORS": str(folder / "eigenvectors.npy")}
    np.save(files["LEAFLETS"], np.asarray(leaflets["values"], dtype=np.int8))
    # The same with three leaflet changes: lipid 0 moves for good at frame 2, lipid 1 for frame 1 only.
    flipped = np.asarray(leaflets["values"], dtype=np.int8).copy()
    flipped[0, 2:] = -flipped[0, 0]
    flipped[1, 1] = -flipped[1, 0]
    files["FLIPPED"] = str(folder / "flipped.npy")
    np.save(files["FLIPPED"], flipped)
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
        beyond = values[frames:][~np.isnan(values[frames:]).all(axis=1)]
        values = values[:frames] if spec["check"] is not None else beyond
    if spec["check"] is not None:
        spec["check"](result if spec["whole"] else values, dict(f), top, traj)
    else:
        assert np.isfinite(values).all()


# Catalog analyses that run here with no peer check of their numbers, and why.
UNCHECKED = {
    "hydrophobic_defects": "packing defects are this class's own voxel definition (probe and defect radii, a leaflet "
                           "cut at the reference atoms); no installed peer computes them (PackMem, the program that "
                           "defines them, is not a Python package here)",
}


def test_every_catalog_analysis_that_runs_is_checked_against_a_peer():
    """A catalog analysis that runs from its request has a case whose numbers a peer (MDAnalysis,
    MDTraj, lipyphilic, or numpy's statement of the definition) checks, or a reason above."""
    names = {a["name"] for a in q.vorn_md_agent_contract_catalog()["analyses"]}
    checked = {c["analysis"] for c in CASES.values() if c["check"] is not None}
    run_here = {c["analysis"] for c in CASES.values()}
    assert set(UNCHECKED) <= names and not checked & set(UNCHECKED)
    assert run_here - checked == set(UNCHECKED)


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


# Catalog analyses with no class of their own, run by the class of another analysis (the guide's
# table gives the conversion).
BORROWED = {"density": "lineardensity", "diffusion": "msd"}


def test_the_class_a_case_runs_declares_the_analysis_it_computes():
    """The catalog and the classes say one thing: every case runs the class whose declaration names
    the case's analysis, and every analysis a class declares is one of the catalog's."""
    names = {a["name"] for a in q.vorn_md_agent_contract_catalog()["analyses"]}
    for c in CASES.values():
        declared = getattr(q, c["plan"])._declaration["analysis"]
        assert declared == BORROWED.get(c["analysis"], c["analysis"]), (c["analysis"], c["plan"], declared)
    declared = {getattr(q, n)._declaration["analysis"] for n in q.__all__ if hasattr(getattr(q, n), "_declaration")}
    assert declared - {None} <= names
