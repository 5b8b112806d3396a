"""Reference targets from trajectories, and a fit scored by an outside program end to end.

The trajectory target extraction maps the MDAnalysisTests adenylate kinase trajectory (one bead
per residue) and writes "{name}_reference_targets.json"; its bond histograms equal NumPy's
histogram of MDAnalysis bond lengths between the residue centres. The outside evaluation runs an
OpenMM simulation of bead-spring dimers per candidate, the evaluator maps the DCD it writes and
scores it against a reference made the same way, and the fit ends near the parameters that made
the reference."""

import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import fittool

mda = pytest.importorskip("MDAnalysis")
datafiles = pytest.importorskip("MDAnalysisTests.datafiles")
from MDAnalysis.lib.distances import calc_bonds  # noqa: E402


def test_extraction_of_a_real_trajectory_matches_mdanalysis(tmp_path):
    u = mda.Universe(datafiles.PSF, datafiles.DCD)
    residues = u.residues[:40]
    beads = [[int(i) for i in r.atoms.indices] for r in residues]
    connections = [[k, k + 1] for k in range(len(beads) - 1)]
    out = fittool.call("extract", trajectory=datafiles.DCD, topology=datafiles.PSF, beads=beads,
                       connections=connections, out_dir=str(tmp_path), name="adk", mapped_trajectory_name="cg.xtc")
    assert [(a["kind"], a["path"]) for a in out["artifacts"]] == [
        ("coarse_grained_trajectory", str(tmp_path / "cg.xtc")),
        ("reference_targets_json", str(tmp_path / "adk_reference_targets.json"))]
    assert out["reads_back"] is True
    assert json.loads((tmp_path / "adk_reference_targets.json").read_text()) == out["target_set"]
    assert out["frames_read"] == len(u.trajectory)
    assert set(out["metrics"]) >= {"rg_mean_nm", "rg_std_nm", "rg_samples"}

    centres = np.array([[r.atoms.center_of_geometry() for r in residues] for _ in u.trajectory])
    targets = out["target_set"]
    assert len(targets["bonds"]) == len(connections) and targets["constraints"] == []
    assert len(targets["angles"]) == len(connections) - 1 and len(targets["dihedrals"]) == len(connections) - 2
    edges = np.arange(301) * 0.01
    for target, (i, j) in zip(targets["bonds"], connections):
        lengths_nm = calc_bonds(centres[:, i], centres[:, j]) / 10.0
        assert target["members"] == [[i, j]] and target["units"] == "nm"
        assert target["mean"] == pytest.approx(lengths_nm.mean(), abs=1e-6)
        assert target["std"] == pytest.approx(lengths_nm.std(), abs=1e-6)
        counts, _ = np.histogram(lengths_nm, bins=edges)
        # Single-precision centres can move a length across a bin edge; allow one sample.
        assert np.abs(np.array(target["probabilities"]) - counts / counts.sum()).sum() <= 2.0 / len(lengths_nm) + 1e-12
    for stats, (i, j) in zip(out["bonded_stats"]["bonds"], connections):
        # Without a transform the statistics stay in ångström.
        assert stats["mean"] == pytest.approx(calc_bonds(centres[:, i], centres[:, j]).mean(), rel=1e-5)


openmm = pytest.importorskip("openmm")

DIMERS = 40

# The outside evaluator: reads the candidate, simulates DIMERS independent harmonic dimers with
# its bond length and force constant in OpenMM (CPU), writes a DCD and the result document.
EVALUATOR = textwrap.dedent(f"""
    import json, os, sys
    import openmm
    from openmm import unit
    from openmm.app import DCDReporter, Simulation, Topology, element

    def simulate(r0, k, path, seed):
        system = openmm.System()
        topology = Topology()
        chain = topology.addChain()
        bonds = openmm.HarmonicBondForce()
        for d in range({DIMERS}):
            residue = topology.addResidue("D", chain)
            for _ in range(2):
                system.addParticle(72.0)
                topology.addAtom("B", element.carbon, residue)
            bonds.addBond(2 * d, 2 * d + 1, r0, k)
        system.addForce(bonds)
        integrator = openmm.LangevinMiddleIntegrator(300 * unit.kelvin, 5 / unit.picosecond, 0.01 * unit.picosecond)
        integrator.setRandomNumberSeed(seed)
        platform = openmm.Platform.getPlatformByName("CPU")
        sim = Simulation(topology, system, integrator, platform, {{"Threads": "1"}})
        sim.context.setPositions([openmm.Vec3(2.0 * (i // 2) + r0 * (i % 2), 0, 0) for i in range(2 * {DIMERS})])
        sim.context.setVelocitiesToTemperature(300 * unit.kelvin, seed)
        sim.step(200)
        sim.reporters.append(DCDReporter(path, 20))
        sim.step(2000)

    if len(sys.argv) > 1:  # the reference: python evaluator.py r0 k path
        simulate(float(sys.argv[1]), float(sys.argv[2]), sys.argv[3], 7)
        sys.exit(0)
    request = json.load(open(os.environ["VORN_CG_CANDIDATE_JSON"]))
    named = {{p["name"]: p["value"] for p in request["candidate"]["named_parameters"]}}
    simulate(named["BB_length_nm"], named["BB_force"], "candidate.dcd", 11 + request["id"])
    json.dump({{"schema_version": "vorn-cg.objective-result.v1", "status": "completed",
               "candidate_trajectory": {{"path": "candidate.dcd"}}}}, open(os.environ["VORN_CG_RESULT_JSON"], "w"))
""")


def test_outside_openmm_evaluation_moves_the_fit_toward_the_reference(tmp_path):
    script = tmp_path / "evaluator.py"
    script.write_text(EVALUATOR)
    subprocess.run([sys.executable, str(script), "0.47", "3000", str(tmp_path / "ref.dcd")], check=True)
    model = dict(format="dcd", beads=[[i] for i in range(2 * DIMERS)],
                 bonds=[{"label": "BB", "members": [[2 * d, 2 * d + 1] for d in range(DIMERS)]}])
    ref = fittool.call("extract", trajectory=str(tmp_path / "ref.dcd"), out_dir=str(tmp_path), name="ref", **model)
    (bond,) = ref["target_set"]["bonds"]
    assert bond["label"] == "BB" and bond["samples"] == 100 * DIMERS
    assert bond["mean"] == pytest.approx(0.47, abs=0.005)
    assert bond["std"] == pytest.approx((0.0083144626 * 300 / 3000) ** 0.5, rel=0.1)

    work = tmp_path / "work"
    report = fittool.call("external_fit", method="bo", budget=10, seed=3, work_dir=str(work),
                          reference=str(tmp_path / "ref_reference_targets.json"), program=sys.executable,
                          args=[str(script)], **model)
    records = report["evaluations"]
    assert [r["status"] for r in records] == [{"status": "completed"}] * 10
    assert sorted(p.name for p in work.iterdir()) == [f"evaluation_{k:06d}" for k in range(10)]
    first = json.loads((work / "evaluation_000000" / "candidate.json").read_text())
    assert first["schema_version"] == "vorn-cg.objective-request.v1" and first["id"] == 0
    assert first["reference_targets"]["bonds"][0]["members"] == bond["members"]
    assert (work / "evaluation_000000" / "candidate_reference_targets.json").exists()
    assert set(records[0]["metrics"]) >= {"objective", "bonds_emd", "candidate_trajectory.rg_mean_nm"}

    objectives = [r["objective"] for r in records]
    best = dict(report["best_parameters"])
    assert report["objective_value"] == min(objectives)
    assert report["objective_value"] < np.median(objectives)
    # The surrogate's proposals improve well on the start design and end near the generating length.
    start = [r["objective"] for r in records if r["phase"] == "startup_lhs"]
    guided = [r["objective"] for r in records if r["phase"] != "startup_lhs"]
    assert start and guided and min(guided) < 0.5 * min(start)
    assert abs(best["BB_length_nm"] - 0.47) < 0.01
