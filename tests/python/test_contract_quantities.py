"""The guide's table "Catalog analyses and the plans that compute them" followed row by row on real
files: a request made from the catalog's template, normalised and validated, mapped onto its plan as
the row says, and the plan's answer turned into the catalog's output as the units paragraph says,
equals the catalog's quantity computed by MDAnalysis, MDTraj or numpy from the same frames."""

import numpy as np
import pytest

import quor_py as q

mda = pytest.importorskip("MDAnalysis")
pytest.importorskip("MDAnalysisTests")

from MDAnalysisTests.datafiles import GRO, PDB_xvf, TRR_xvf, XTC  # noqa: E402

from test_contract_plans import normalised  # noqa: E402

NM = 10.0  # catalog lengths in nm, plan lengths in Å
WATER_O = "resname SOL and name OW"


def run(plan, top, traj, **options):
    system = q.PySystem.from_file(top)
    return plan.run(q.open_trajectory_auto(traj, system), system, device="cpu", **options)


@pytest.fixture(scope="module")
def solvated():
    """A protein in water and ions in a cubic box (GROMACS, three frames)."""
    system = q.PySystem.from_file(PDB_xvf)
    return system, mda.Universe(PDB_xvf, TRR_xvf)


def test_density_row_gives_the_number_density_per_slice(solvated):
    system, u = solvated
    f = normalised("density", PDB_xvf, TRR_xvf, mask=WATER_O, direction="z", delta=2.0, density_type="number")
    # The box is rectangular: no cross-section area.
    plan = q.PyLinearDensityPlan(system.select(f["mask"]), axis=f["direction"], bin=f["delta"],
                                 weight=f["density_type"], norm="density")
    table = run(plan, PDB_xvf, TRR_xvf)
    water = u.select_atoms(WATER_O)
    box0 = u.trajectory[0].dimensions
    n = int(round(box0[2] / f["delta"]))
    assert table.shape == (n, 3)
    profiles = []
    for ts in u.trajectory:
        lx, ly, lz = ts.dimensions[:3].astype(np.float64)
        counts, _ = np.histogram(water.positions[:, 2] % lz, bins=n, range=(0.0, lz))
        profiles.append(counts / (lx * ly * lz / n))
    density = np.mean(profiles, axis=0)
    # 52.76 Å is no multiple of 2 Å: the plan's slices are L/n wide, its divisor `delta`, and the
    # row's factor n * delta / L0 turns its values into the density.
    factor = n * f["delta"] / box0[2]
    assert factor != pytest.approx(1.0, abs=1e-3)
    assert table[:, 1] * factor == pytest.approx(density, rel=2e-3, abs=1e-6)
    # Liquid water's oxygens: 0.033 per Å³, not the hundreds of atoms a slice holds.
    assert 0.025 < float(np.mean(table[:, 1] * factor)) < 0.04
    # `position` is in nm on the catalog's side: the slice centres ÷ 10 (the slices follow the
    # box, so a centre is its mean over the frames).
    mean_length = np.mean([ts.dimensions[2] for ts in u.trajectory])
    centres = (np.arange(n) + 0.5) * mean_length / n
    assert table[:, 0] / NM == pytest.approx(centres / NM, abs=1e-4)


def shell_counts(u, solute, solvent, cutoff, box):
    from MDAnalysis.lib.distances import capped_distance
    a, b = u.select_atoms(solute), u.select_atoms(solvent)
    out = []
    for ts in u.trajectory:
        pairs = capped_distance(a.positions, b.positions, cutoff, box=ts.dimensions if box else None,
                                return_distances=False)
        out.append(len(np.unique(pairs[:, 1])))
    return out


def test_watershell_row_counts_the_shell_across_the_box_edge(solvated):
    """The ions lie anywhere in the box, so their shells cross its faces: the row's
    pbc="orthorhombic" counts what MDAnalysis counts with the box, the plan's default does not."""
    system, u = solvated
    f = normalised("watershell", PDB_xvf, TRR_xvf, solute_mask="resname NA CL", solvent_mask=WATER_O, upper=0.5)
    counts = run(q.PyWatershellPlan(system.select(f["solute_mask"]), system.select(f["solvent_mask"]),
                                    cutoff=f["upper"] * NM, pbc="orthorhombic"), PDB_xvf, TRR_xvf)
    want = shell_counts(u, f["solute_mask"], f["solvent_mask"], f["upper"] * NM, box=True)
    assert np.asarray(counts).tolist() == want
    unimaged = run(q.PyWatershellPlan(system.select(f["solute_mask"]), system.select(f["solvent_mask"]),
                                      cutoff=f["upper"] * NM), PDB_xvf, TRR_xvf)
    assert np.asarray(unimaged).tolist() == shell_counts(u, f["solute_mask"], f["solvent_mask"], f["upper"] * NM, False)
    assert all(a < b for a, b in zip(np.asarray(unimaged).tolist(), want))


# The outputs the catalog names in nm, nm² and nm⁻¹. A case: the analysis, the fields it fills in,
# the plan made from the normalised fields, the catalog's values from the plan's answer, and the
# peer's values in the catalog's unit.

def peer_rg(u, f):
    atoms = u.select_atoms(f["selection"])  # MDAnalysis weighs by mass
    return [atoms.radius_of_gyration() / NM for _ in u.trajectory]


def peer_rmsd(u, f):
    from MDAnalysis.analysis.rms import RMSD
    return RMSD(u, select=f["selection"], ref_frame=0).run().results.rmsd[:, 2] / NM


def peer_end_to_end(u, f):
    atoms = u.select_atoms(f["selection"])
    return [np.linalg.norm(atoms.positions[-1] - atoms.positions[0]) / NM for _ in u.trajectory]


def peer_msd(u, f):
    from MDAnalysis.analysis.msd import EinsteinMSD
    from MDAnalysis.transformations import NoJump
    u.trajectory.add_transformations(NoJump())
    # The plan reports the lags from one frame on; the peer starts at lag 0.
    return EinsteinMSD(u, select=f["selection"], msd_type="xyz", fft=False).run().results.timeseries[1:] / NM**2


def peer_surface(u, f):
    md = pytest.importorskip("mdtraj")
    t = md.load(XTC, top=GRO)
    return md.shrake_rupley(t.atom_slice(t.topology.select(f["mask"])), probe_radius=f["probe_radius"]).sum(axis=1)


def peer_rdf_bins(u, f):
    from MDAnalysis.analysis.rdf import InterRDF
    water = u.select_atoms(f["sel_a"])
    # The bin centres depend on the bins and the range only: one frame gives them.
    return InterRDF(water, water, nbins=f["bins"], range=(0.0, f["r_max"] * NM)).run(stop=1).results.bins / NM


def peer_persistence_length(u, f):
    """MDAnalysis's bond autocorrelation, fitted as the plan fits it (ln C over the lags above noise:
    adk's CA chain the first lag only) with the bond length averaged over the frames."""
    from MDAnalysis.analysis.polymer import PersistenceLength
    atoms = u.select_atoms(f["selection"])
    correlation = PersistenceLength([atoms]).run().results.bond_autocorrelation
    lb = np.mean([np.linalg.norm(np.diff(atoms.positions, axis=0), axis=1).mean() for _ in u.trajectory])
    return [-lb / np.log(correlation[1]) / NM]


NM_OUTPUTS = [
    ("rg", "rg_nm", dict(selection="protein", mass_weighted=True),
     lambda f, s: q.PyRgPlan(s(f["selection"]), mass_weighted=f["mass_weighted"]),
     lambda out: np.asarray(out) / NM, peer_rg, dict(rel=1e-5)),
    ("rmsd", "rmsd_nm", dict(selection="protein and name CA"),
     lambda f, s: q.PyRmsdPlan(s(f["selection"]), reference="frame0", align=f["align"]),
     lambda out: np.asarray(out) / NM, peer_rmsd, dict(abs=1e-5)),
    ("end_to_end", "end_to_end_nm", dict(selection="protein and name CA"),
     lambda f, s: q.PyEndToEndPlan(s(f["selection"])),
     lambda out: np.asarray(out)[:, 0] / NM, peer_end_to_end, dict(abs=1e-5)),
    ("msd", "msd_nm2", dict(selection="resname NA+"),
     lambda f, s: q.PyMsdPlan(s(f["selection"]), group_by=f["group_by"], lag_mode=f["lag_mode"]),
     lambda out: np.asarray(out[1])[:, 6] / NM**2, peer_msd, dict(rel=5e-3, abs=1e-6)),
    ("surf", "surface_area_nm2", dict(mask="protein", probe_radius=0.14, algorithm="sasa"),
     lambda f, s: q.PySurfPlan(s(f["mask"]), solute_selection=s(f["mask"]), probe_radius=f["probe_radius"] * NM,
                               algorithm=f["algorithm"]),
     lambda out: np.asarray(out) / NM**2, peer_surface, dict(rel=0.05)),
    ("molsurf", "surface_area_nm2", dict(mask="protein", probe_radius=0.14),
     lambda f, s: q.PyMolSurfPlan(s(f["mask"]), probe_radius=f["probe_radius"] * NM),
     lambda out: np.asarray(out) / NM**2, peer_surface, dict(rel=0.05)),
    ("persistence_length", "persistence_length_nm", dict(selection="protein and name CA"),
     lambda f, s: q.PyPersistenceLengthPlan(s(f["selection"])),
     lambda out: np.asarray([out["lp"]]) / NM, peer_persistence_length, dict(rel=1e-4)),
    ("rdf", "r_nm", dict(sel_a=WATER_O, sel_b=WATER_O, bins=50, r_max=1.0, pbc=False),
     lambda f, s: q.PyRdfPlan(s(f["sel_a"]), s(f["sel_b"]), bins=f["bins"], r_max=f["r_max"] * NM,
                              pbc="orthorhombic" if f["pbc"] else "none"),
     lambda out: np.asarray(out[0]) / NM, peer_rdf_bins, dict(abs=1e-5)),
]


@pytest.mark.parametrize("analysis, output, fields, make, convert, peer, tolerance", NM_OUTPUTS,
                         ids=[f"{row[0]}:{row[1]}" for row in NM_OUTPUTS])
def test_outputs_in_nm_are_the_plans_values_converted(analysis, output, fields, make, convert, peer, tolerance):
    entry = q.vorn_md_agent_plan_schema(analysis)
    assert output in entry["outputs"][0]["fields"]
    f = normalised(analysis, GRO, XTC, **fields)
    system = q.PySystem.from_file(GRO)
    values = convert(run(make(f, system.select), GRO, XTC))
    want = np.asarray(peer(mda.Universe(GRO, XTC), f), dtype=np.float64)
    assert values.shape == want.shape
    assert values == pytest.approx(want, **tolerance)


def test_plot_axes_of_the_catalog_carry_the_units_of_its_outputs():
    """Every output field of the catalog named for a unit of length gets that unit on its plot axis;
    the inverse length of the structure factor an inverse unit."""
    units = {}
    for entry in q.vorn_md_agent_contract_catalog()["analyses"]:
        for output in q.vorn_md_agent_plan_schema(entry["name"]).get("outputs", []):
            for plot in output.get("plot_recommendations", []):
                for axis in (plot.get(k) for k in ("x", "y", "z")):
                    if axis:
                        units[axis["field"]] = axis.get("units")
    assert units["q_inv_nm"] == "nm^-1"
    for field in ("rg_nm", "rmsd_nm", "r_nm", "end_to_end_nm", "contour_nm", "distance_nm", "position"):
        assert units[field] == "nm", field
    for field in ("msd_nm2", "surface_area_nm2"):
        assert units[field] == "nm^2", field
    assert units["conductivity_S_per_cm"] == "S/cm"


def test_conductivity_row_gives_the_running_conductivity_in_s_per_cm(solvated):
    """The row's `conductivity_S_per_cm`, 1e-7 x the plan's value / lag in ps, is the running
    Einstein-Helfand conductivity e^2 <|dM(t)|^2> / (6 kB T <V> t), computed here in SI units from
    the ions' unwrapped positions (MDAnalysis frames, minimum-image steps)."""
    system, u = solvated
    ions = u.select_atoms("resname NA CL")
    charges = np.zeros(u.atoms.n_atoms)
    charges[u.select_atoms("resname NA").indices] = 1.0
    charges[u.select_atoms("resname CL").indices] = -1.0
    plan = q.PyConductivityPlan(system.select("resname NA CL"), list(charges), 300.0)
    lags, values = run(plan, PDB_xvf, TRR_xvf)
    positions, volumes, times = [], [], []
    for ts in u.trajectory:
        box = ts.dimensions[:3].astype(np.float64)
        now = ions.positions.astype(np.float64)
        if positions:
            step = now - positions[-1]
            now = positions[-1] + step - box * np.round(step / box)
        positions.append(now)
        volumes.append(np.prod(box))
        times.append(ts.time)
    dipole = np.array([(charges[ions.indices][:, None] * p).sum(axis=0) for p in positions])  # e Å
    e, kb, temperature = 1.602176634e-19, 1.380649e-23, 300.0
    volume = np.mean(volumes) * 1e-30
    for lag in (1, 2):
        msd = np.mean([np.sum((dipole[t + lag] - dipole[t]) ** 2) for t in range(len(dipole) - lag)]) * 1e-20
        t = (times[lag] - times[0]) * 1e-12
        sigma_s_per_cm = e ** 2 * msd / (6 * kb * temperature * volume * t) / 100.0
        at = list(np.ravel(lags)).index(times[lag] - times[0])
        row = 1e-7 * float(np.ravel(values)[at]) / float(np.ravel(lags)[at])
        assert row == pytest.approx(sigma_s_per_cm, rel=5e-3), lag
