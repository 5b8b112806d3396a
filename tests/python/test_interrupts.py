"""Ctrl-C in long calls: a SIGINT sent to a child process in the middle of an analysis run or a tool
ends the call within a couple of seconds with KeyboardInterrupt, and a tool leaves none of its
outputs behind. Also: the selection cache stays bounded in a long-lived process."""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from trajtool import mdanalysis_data

ROOT = Path(__file__).resolve().parents[2]

# The child runs the case's setup, says "ready", then the long call; KeyboardInterrupt is caught and
# reported with the time it arrived and whether NumPy had been imported before the module. The child
# sets the handler it tests: a suite started with SIGINT ignored (a background job of a script, or
# under nohup) passes that on, and a new interpreter then installs no KeyboardInterrupt handler.
CHILD = """
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
numpy_before = "numpy" in sys.modules
import quor_py
{setup}
print("ready", flush=True)
try:
    result = work()
    print("finished", repr(result)[:300], flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), numpy_before, flush=True)
"""

# An all-atom RDF of adenylate kinase (3,341 atoms, 98 frames) read as one chunk, without periodic
# images: every pair of every frame is walked inside one chunk (some ten seconds), so only the polls
# inside the pair walk can stop it. The script never imports NumPy itself.
RDF_ONE_CHUNK = """
system = quor_py.PySystem.from_arrays({{"name": ["CA"] * 3341}})
traj = quor_py.open_trajectory_auto({dcd!r}, system)
sel = system.select("all")
plan = quor_py.PyRdfPlan(sel, sel, 100, 200.0, pbc="none")
work = lambda: plan.run(traj, system, chunk_frames=98, device="cpu")
"""

# 3,000 waters in a 36 A periodic box: some twenty seconds of optimisation.
PACK_FROM_JSON = """
import json
cfg = {{"box": {{"size": [36.0] * 3}}, "pbc": True, "seed": 3,
        "structures": [{{"path": {water!r}, "count": 3000}}],
        "output": {{"path": "out/water.pdb", "format": "pdb"}}}}
work = lambda: quor_py.pack_from_json(json.dumps(cfg))
"""

# A glycine dipeptide solvated with TIP3P at 45 A padding (some 25,000 waters).
PACK_AGENT_RUN = """
import json, os
quor_py.pep_build(sequence="GG", output="gg.pdb")
req = {{"schema_version": "vorn-pack.agent.v1", "solute": {{"path": os.path.abspath("gg.pdb")}},
        "environment": {{"box": {{"mode": "padding", "padding_angstrom": 45.0, "shape": "cubic"}},
                        "solvent": {{"mode": "explicit", "model": "tip3p"}},
                        "morphology": {{"mode": "single_chain_solution"}}}},
        "outputs": {{"coordinates": "out/system.pdb", "manifest": "out/manifest.json"}}}}
work = lambda: quor_py.pack_agent_run(json.dumps(req))
"""

# A 30 x 30 nm POPC bilayer with water and salt: some ten seconds, mostly solvent placement.
CG_BUILD_RUN = """
import json
leaflet = lambda side: {{"name": side, "side": side, "apl_angstrom2": 64.0,
                        "composition": [{{"lipid": "POPC", "fraction": 1.0}}]}}
req = {{"system": {{"box_size_angstrom": [300.0, 300.0, 140.0]}},
        "membranes": [{{"name": "bilayer", "leaflets": [leaflet("upper"), leaflet("lower")]}}],
        "environment": {{"solvent": {{"enabled": True}}, "ions": {{"neutralize": True, "salt_molarity_mol_l": 0.15}}}},
        "outputs": {{"coordinates": "out/system.gro", "pdb": "out/system.pdb", "topology": "out/topol.top",
                    "log": "out/build.log", "manifest": "out/manifest.json"}}}}
work = lambda: quor_py.cg_build_run(json.dumps(req))
"""

# A 700-unit polyethylene grown as a random walk from the trimer the builder tests keep: growth,
# clean-up and minimisation take some fifteen seconds.
BUILD_AGENT_RUN = """
import json, shutil
shutil.copy({trimer!r}, "pe3.pdb")
junction = lambda atom: {{"attach_atom": {{"scope": "unit", "selector": f"name {{atom}}"}}, "bond_order": 1,
                         "leaving_atoms": [], "anchor_atoms": []}}
bundle = quor_py.build_agent_example_bundle()
bundle.update({{"bundle_id": "pe_trimer", "artifacts": {{"source_coordinates": "pe3.pdb"}},
               "junction_library": {{"head": junction("C1"), "tail": junction("C2")}},
               "unit_library": {{"H": {{"junctions": {{"tail": "tail"}}, "template_resname": "HEA"}},
                                "A": {{"junctions": {{"head": "head", "tail": "tail"}}, "template_resname": "REP"}},
                                "T": {{"junctions": {{"head": "head"}}, "template_resname": "TAI"}}}},
               "motif_library": {{}}}})
bundle["capabilities"]["sequence_token_support"] = {{
    "tokens": ["H", "A", "T"], "allowed_adjacencies": [["H", "A"], ["A", "A"], ["A", "T"]]}}
bundle["capabilities"]["charge_transfer_supported"] = False
open("pe.bundle.json", "w").write(json.dumps(bundle))
req = quor_py.build_agent_example("sequence", "pe.bundle.json")
req["target"] = {{"mode": "linear_sequence_polymer", "sequence": ["H"] + ["A"] * 698 + ["T"], "repeat_count": 1,
                 "termini": {{"head": "default", "tail": "default"}}, "stereochemistry": {{"mode": "inherit"}}}}
req["realization"] = {{"conformation_mode": "random_walk", "seed": 7, "qc_policy": "strict"}}
suffix = {{"build_manifest": ".build.json", "charge_manifest": ".charge.json", "coordinates": ".pdb",
          "inpcrd": ".inpcrd", "topology": ".prmtop", "topology_graph": ".topology.json"}}
req["artifacts"] = {{key: "out/pe" + s for key, s in suffix.items()}}
req.pop("conformer_policy", None)
work = lambda: quor_py.build_agent_run(json.dumps(req))
"""

# Bayesian tuning of adenylate kinase's three coarse-grained bonds (four residue beads) against its
# all-atom trajectory, 1,500 evaluations in process: some ten seconds, most of it in the tuning loop.
CG_AGENT_RUN = """
import json
from MDAnalysisTests import datafiles
resid = quor_py.PySystem.from_file(datafiles.GRO).atom_table()["resid"]
with open("beads.ndx", "w") as f:
    for r in (1, 2, 3, 4):
        f.write(f"[ r_{{r}} ]\\n" + " ".join(str(i + 1) for i, x in enumerate(resid) if x == r) + "\\n")
with open("cg.itp", "w") as f:
    f.write("[ moleculetype ]\\nCGADK 1\\n\\n[ atoms ]\\n"
            + "".join(f"{{i}} B{{i}} 1 CG B{{i}} {{i}} 0\\n" for i in (1, 2, 3, 4))
            + "\\n[ bonds ]\\n" + "".join(f"{{i}} {{i + 1}} 1 0.38 1250\\n" for i in (1, 2, 3)))
req = {{"name": "adk", "trajectory_source": {{"path": datafiles.XTC, "topology": datafiles.GRO}},
        "mapping": {{"mode": "ndx", "ndx": "beads.ndx"}},
        "reference_source": {{"bonded_terms": {{"path": "cg.itp", "molecule_type": "CGADK"}}}},
        "optimization": {{"enabled": True, "method": "bo", "max_evaluations": 1500, "seed": 3}},
        "output": {{"out_dir": "out"}}}}
work = lambda: quor_py.cg_agent_run(json.dumps(req))
"""
# Long single steps inside one chunk, on random coordinates held in memory: the eigen-solve of a
# 3,600 x 3,600 covariance (PCA of 1,200 atoms), k-means passes over 4,000 frames of 1,000 atoms,
# Shrake-Rupley areas of 20,000 atoms, 60 frames read as one chunk, and hydrogen bonds.
IN_MEMORY = """
import numpy as np
rng = np.random.default_rng(1)
coords = rng.normal(0.0, 5.0, ({frames}, {atoms}, 3)).astype(np.float32)
system = quor_py.PySystem.from_arrays({{"name": ["CA"] * {atoms}}})
sel = system.select("all")
plan = {plan}
work = lambda: plan.run(quor_py.PyTrajectory.from_numpy(coords), system, chunk_frames={frames}, device="cpu")
"""
PCA_EIGEN_SOLVE = IN_MEMORY.replace("{frames}", "30").replace("{atoms}", "1200").replace(
    "{plan}", "quor_py.PyPcaPlan(sel, 10)")
KMEANS = IN_MEMORY.replace("{frames}", "4000").replace("{atoms}", "1000").replace(
    "{plan}", "quor_py.PyTrajectoryClusterPlan(sel, method='kmeans', n_clusters=20, tol=0.0)")
# Hydrogen bonds of 20,000 atoms in a 30 A cube (every atom donor and acceptor), 100 frames in one chunk:
# the bonds are counted frame by frame once the run has read them all.
HBOND_ONE_CHUNK = IN_MEMORY.replace("rng.normal(0.0, 5.0,", "rng.uniform(0.0, 30.0,").replace(
    "{frames}", "100").replace("{atoms}", "20000").replace("{plan}", "quor_py.PyHbondPlan(sel, sel, dist_cutoff=3.5)")
SURF_ONE_CHUNK = IN_MEMORY.replace("{frames}", "60").replace("{atoms}", "20000").replace(
    "{plan}", "quor_py.PySurfPlan(sel, algorithm='sasa')")

# Psi4 (Debian's, a child process) on water at CCSD(T)/cc-pVQZ through `qm_cli run`: well over ten
# seconds of the child's own work, during which the tool only waits for it.
QM_CLI_PSI4 = """
import json
open("water.xyz", "w").write("3\\nwater\\nO 0 0 0.117\\nH 0 0.757 -0.467\\nH 0 -0.757 -0.467\\n")
req = {{"request_id": "r1", "engine": {{"name": "psi4", "settings": {{"input_text": {psi4_input!r}}}}},
        "molecule": {{"source": {{"kind": "file", "path": "water.xyz", "format": "xyz"}}, "charge": 0, "multiplicity": 1}},
        "task": {{"kind": "generic_run", "method": "ccsd(t)"}}, "runtime": {{"work_dir": "work/qm"}}}}
open("request.json", "w").write(json.dumps(req))
work = lambda: quor_py.qm_cli(["vorn-qm", "run", "request.json"])
"""
PSI4_INPUT = ("molecule {\n0 1\nO 0 0 0.117\nH 0 0.757 -0.467\nH 0 -0.757 -0.467\n}\n"
              "set basis cc-pvqz\nenergy('ccsd(t)')\n")

# A coarse-grained model of butanol tuned against an xTB reference: 400 ps of GFN-FF dynamics in the
# xTB child come first, over a minute of its work. The mapping, written before, stays as it does when
# the reference fails.
CG_AGENT_XTB = """
import json
req = {{"name": "butanol", "smiles": "CCCCO", "output": {{"out_dir": "out"}},
        "optimization": {{"enabled": True, "source": "xtb", "fitting_mode": "distribution_fit",
                         "max_evaluations": 4, "target_terms": ["bonds"]}},
        "reference_source": {{"kind": "xtb", "xtb": {{"gfn": "gfnff", "time_ps": 400.0, "dump_fs": 50.0}}}}}}
work = lambda: quor_py.cg_agent_run(json.dumps(req))
"""

# What the coarse-grained run writes before it tunes (a failed tuning keeps them as well).
CG_AGENT_BEFORE_TUNING = {"out/adk_cg.xtc", "out/adk_martini_mapping.json", "out/adk_reference_targets.json"}


def files_under(folder: Path) -> list[str]:
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if not p.is_dir())


# The builder keeps the grown chain beside its coordinates ("<stem>_built_solute.pdb") on every
# path, a failed build's included, as the copy to recover from: an interrupted one keeps it as well.
BUILDER_RECOVERY_COPY = "out/pe_built_solute.pdb"


@pytest.mark.parametrize("setup, delay, kept", [
    pytest.param(RDF_ONE_CHUNK, 1.0, set(), id="rdf-one-chunk-without-numpy"),
    pytest.param(PACK_FROM_JSON, 1.5, set(), id="pack_from_json"),
    pytest.param(PACK_AGENT_RUN, 2.0, set(), id="pack_agent_run"),
    pytest.param(CG_BUILD_RUN, 2.0, set(), id="cg_build_run"),
    pytest.param(BUILD_AGENT_RUN, 2.0, {BUILDER_RECOVERY_COPY}, id="build_agent_run"),
    pytest.param(CG_AGENT_RUN, 2.0, CG_AGENT_BEFORE_TUNING, id="cg_agent_run"),
    pytest.param(PCA_EIGEN_SOLVE, 1.5, set(), id="pca-eigen-solve"),
    pytest.param(KMEANS, 1.5, set(), id="trajectory-cluster-kmeans"),
    pytest.param(SURF_ONE_CHUNK, 1.5, set(), id="surf-one-chunk"),
    pytest.param(HBOND_ONE_CHUNK, 2.0, set(), id="hbond-one-chunk"),
    pytest.param(QM_CLI_PSI4, 3.0, set(), id="qm_cli-psi4-child",
                 marks=pytest.mark.skipif(shutil.which("psi4") is None, reason="psi4 is not installed")),
    pytest.param(CG_AGENT_XTB, 3.0, {"out/butanol_martini_mapping.json"}, id="cg_agent_run-xtb-child",
                 marks=pytest.mark.skipif(shutil.which("xtb") is None, reason="xtb is not installed")),
])
def test_sigint_ends_the_call_with_keyboard_interrupt_and_leaves_no_output(tmp_path, setup, delay, kept):
    # SIGINT `delay` seconds into the call (well before any of them ends): the child must report
    # KeyboardInterrupt within two seconds of the signal, and its working folder and temporary
    # folder must hold no file the call wrote, apart from what a failed call keeps too (`kept`).
    if setup is CG_AGENT_RUN:
        pytest.importorskip("MDAnalysisTests")
    values = {"dcd": str(mdanalysis_data("adk_dims.dcd")) if setup is RDF_ONE_CHUNK else "",
              "water": str(ROOT / "tests" / "data" / "pack" / "water.pdb"),
              "trimer": str(ROOT / "components" / "vorn-build" / "tests" / "data" / "polyethylene_trimer.pdb"),
              "psi4_input": PSI4_INPUT}
    script = CHILD.format(setup=textwrap.dedent(setup).format(**values))
    work, scratch = tmp_path / "work", tmp_path / "tmp"
    work.mkdir()
    scratch.mkdir()
    env = dict(os.environ, TMPDIR=str(scratch), PSI_SCRATCH=str(scratch))
    before = set(files_under(work))
    proc = subprocess.Popen([sys.executable, "-c", script], cwd=work, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline().strip()
        assert line == "ready", line + proc.stderr.read()
        before = set(files_under(work))  # the inputs the setup wrote
        time.sleep(delay)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    # A child process of the call (xTB) may write on the same standard output before the report.
    report = [line for line in out.splitlines() if line.startswith(("interrupted", "finished"))]
    assert report, out + err
    word, *rest = report[-1].split()
    assert word == "interrupted", out + err
    assert float(rest[0]) - sent < 2.0, (float(rest[0]) - sent, err)
    if setup is RDF_ONE_CHUNK:
        assert rest[1] == "False"
    assert set(files_under(work)) - before <= kept
    assert files_under(scratch) == []


CHILD_SELECTIONS = """
import json
import quor_py
n = 20000
system = quor_py.PySystem.from_arrays({"name": ["C"] * n, "resid": list(range(n))})

def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

samples = []
for i in range(20000):
    sel = system.select(f"resid {i}-{i + 3999}")
    del sel
    if i % 1000 == 999:
        samples.append(rss_kb())
print(json.dumps(samples))
"""


def test_twenty_thousand_distinct_selections_leave_the_resident_size_level():
    # Each text selects up to 4,000 atoms (16 kB of indices): a cache that kept every dropped text
    # would grow by some 160 MB over the second ten thousand. Sampled every thousand selections.
    out = subprocess.run([sys.executable, "-c", CHILD_SELECTIONS], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    samples = json.loads(out.stdout)
    first_half, second_half = samples[9] - samples[0], samples[-1] - samples[9]
    assert second_half < 16 * 1024, (first_half, second_half, samples)
