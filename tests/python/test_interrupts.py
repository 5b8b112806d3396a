"""Ctrl-C in long calls: a SIGINT sent to a child process in the middle of an analysis run, a read
of a large file or a tool ends the call with KeyboardInterrupt within 0.5 s of the child's own CPU
time (a plan run or a read) or 2 s of it (a tool), so that a loaded machine cannot fail it; a tool
leaves none of its outputs behind, and the same call then run to its end in that process gives what
it gives in a fresh one. Every tool of the module has such a row or a stated reason it has no long
step. Also: the selection cache stays bounded in a long-lived process."""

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
# Once the test has looked at the folders it says "again": the same call then runs to its end in the
# same process and its result is reported, as a reference child started with "reference" reports
# its single run. A result is reported as the hash of each of its arrays and values, and of each
# file the call wrote, by place; paths of the child's own folders read as "<here>" and "<tmp>".
CHILD = """
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
numpy_before = "numpy" in sys.modules
import quor_py
{setup}
import hashlib, json, os, tempfile
here, tmp = os.getcwd(), tempfile.gettempdir()
inputs = {{os.path.join(d, f) for d, _, fs in os.walk(here) for f in fs}}

def plain(text):
    return text.replace(here, "<here>").replace(tmp, "<tmp>")

def settled(value):
    # What two runs of one call may differ in: the wall-clock figures a manifest or report carries.
    if isinstance(value, dict):
        return {{k: settled(v) for k, v in value.items() if not any(w in k for w in {volatile!r})}}
    if isinstance(value, list):
        return [settled(v) for v in value]
    return plain(value) if isinstance(value, str) else value

def text_form(text):
    try:
        return json.dumps(settled(json.loads(text)), sort_keys=True)
    except ValueError:
        return plain(text)

def summary(result):
    out = {{}}
    def walk(key, x):
        if hasattr(x, "dtype") and hasattr(x, "tobytes"):
            out[key] = f"{{x.dtype}} {{x.shape}} " + hashlib.sha1(x.tobytes()).hexdigest()
        elif isinstance(x, dict):
            for k, v in x.items():
                if not any(w in str(k) for w in {volatile!r}):
                    walk(f"{{key}}.{{k}}", v)
        elif isinstance(x, (list, tuple)) and not all(isinstance(v, (int, float, str)) for v in x):
            for i, v in enumerate(x):
                walk(f"{{key}}[{{i}}]", v)
        elif isinstance(x, str):
            out[key] = text_form(x)
        else:
            out[key] = repr(x)
    walk("result", result)
    for d, _, fs in os.walk(here):
        for f in fs:
            path = os.path.join(d, f)
            if path in inputs or any(f.endswith(e) for e in {unread!r}):
                continue
            data = open(path, "rb").read()
            try:
                data = text_form(data.decode()).encode()
            except UnicodeDecodeError:
                pass
            out[plain(path)] = hashlib.sha1(data).hexdigest()
    return out

if sys.argv[-1] == "reference":
    print("result", json.dumps(summary(work())), flush=True)
    sys.exit()
print("ready", flush=True)
try:
    result = work()
    print("finished", repr(result)[:300], flush=True)
except KeyboardInterrupt:
    # The CPU time of this, the calling thread, which runs the call: threads of other libraries
    # (a BLAS's spinning workers) are no part of it.
    fields = open(f"/proc/self/task/{{os.getpid()}}/stat").read().rsplit(")", 1)[1].split()
    print("interrupted", (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"), numpy_before, flush=True)
sys.stdin.readline()
print("result", json.dumps(summary(work())), flush=True)
"""

# Each case is sized to run for a few seconds, so that a signal half a second to a second in lands
# in the middle of the call and the run to its end stays short. Readers are opened inside `work`:
# a second call on a spent reader would read nothing.

# An all-atom RDF of adenylate kinase (3,341 atoms, 25 frames) read as one chunk, without periodic
# images: every pair of every frame is walked inside one chunk, so only the polls inside the pair
# walk can stop it. The script never imports NumPy itself.
RDF_ONE_CHUNK = """
system = quor_py.PySystem.from_arrays({{"name": ["CA"] * 3341}})
sel = system.select("all")
plan = quor_py.PyRdfPlan(sel, sel, 100, 200.0, pbc="none")
work = lambda: plan.run(quor_py.open_trajectory_auto({dcd!r}, system), system, chunk_frames=25, device="cpu",
                        frame_indices=list(range(25)))
"""

# A neighbour search among 20,000 atoms of a 60 A periodic box at a 15 A cut-off, 15 frames in one
# chunk: every atom looks up about 3,000 others through the cell list, so only the polls inside the
# search can stop it.
NEIGHBORS_ONE_CHUNK = """
import numpy as np
frames = np.random.default_rng(5).uniform(0.0, 60.0, (15, 20000, 3)).astype(np.float32)
boxes = np.full((15, 3), 60.0, np.float32)
system = quor_py.PySystem.from_arrays({{"name": ["OW"] * 20000}})
sel = system.select("all")
plan = quor_py.PySearchNeighborListPlan(sel, sel, 15.0, pbc="orthorhombic")
work = lambda: plan.run(quor_py.PyTrajectory.from_numpy(frames, boxes), system, chunk_frames=15, device="cpu")
"""

# 1,000 waters in a 25 A periodic box, from the JSON configuration and from a packmol-style input.
PACK_FROM_JSON = """
import json
cfg = {{"box": {{"size": [25.0] * 3}}, "pbc": True, "seed": 3,
        "structures": [{{"path": {water!r}, "count": 1000}}],
        "output": {{"path": "out/water.pdb", "format": "pdb"}}}}
work = lambda: quor_py.pack_from_json(json.dumps(cfg))
"""
PACK_FROM_INP = """
open("water.inp", "w").write("tolerance 2.0\\nseed 3\\nfiletype pdb\\noutput out/water.pdb\\npbc 25. 25. 25.\\n"
                             "structure {water}\\n  number 1000\\n  inside box 0. 0. 0. 25. 25. 25.\\nend structure\\n")
work = lambda: quor_py.pack_from_inp("water.inp")
"""

# A glycine dipeptide solvated with TIP3P at 50 A padding: about 1.2 s of packing and writing, so that the
# signal at 0.6 s lands inside the call, not after its last file is written.
PACK_AGENT_RUN = """
import json, os
quor_py.pep_build(sequence="GG", output="gg.pdb")
req = {{"schema_version": "vorn-pack.agent.v1", "solute": {{"path": os.path.abspath("gg.pdb")}},
        "environment": {{"box": {{"mode": "padding", "padding_angstrom": 50.0, "shape": "cubic"}},
                        "solvent": {{"mode": "explicit", "model": "tip3p"}},
                        "morphology": {{"mode": "single_chain_solution"}}}},
        "outputs": {{"coordinates": "out/system.pdb", "manifest": "out/manifest.json"}}}}
work = lambda: quor_py.pack_agent_run(json.dumps(req))
"""

# The membrane builder: a 30 x 30 nm POPC bilayer with water and salt, mostly solvent placement.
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

# A 200-unit polyethylene grown as a random walk from the trimer the builder tests keep: growth,
# clean-up and minimisation.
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
req["target"] = {{"mode": "linear_sequence_polymer", "sequence": ["H"] + ["A"] * {units} + ["T"], "repeat_count": 1,
                 "termini": {{"head": "default", "tail": "default"}}, "stereochemistry": {{"mode": "inherit"}}}}
req["realization"] = {{"conformation_mode": "random_walk", "seed": 7, "qc_policy": "strict"}}
suffix = {{"build_manifest": ".build.json", "charge_manifest": ".charge.json", "coordinates": ".pdb",
          "inpcrd": ".inpcrd", "topology": ".prmtop", "topology_graph": ".topology.json"}}
req["artifacts"] = {{key: "out/pe" + s for key, s in suffix.items()}}
req.pop("conformer_policy", None)
work = lambda: quor_py.build_agent_run(json.dumps(req))
"""

# Bayesian tuning of adenylate kinase's three coarse-grained bonds (four residue beads) against its
# all-atom trajectory, 2,000 evaluations in process (about 3 s alone, of which the tuning loop all
# but the first 0.03 s), so that the signal lands in the loop on a loaded machine too.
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
        "optimization": {{"enabled": True, "method": "bo", "max_evaluations": 2000, "seed": 3}},
        "output": {{"out_dir": "out"}}}}
work = lambda: quor_py.cg_agent_run(json.dumps(req))
"""

# Adenylate kinase mapped by the coarse-grained agent (before "ready"); the 10 mapped frames repeated
# 120 times are rebuilt to all atoms.
CG_BACKMAP_RUN = """
import json
from MDAnalysisTests import datafiles
code, doc = quor_py.cg_agent_run(json.dumps({{"name": "adk", "source": {{"kind": "structure", "coordinates": datafiles.GRO,
    "trajectory": datafiles.XTC, "selection": "protein"}}, "output": {{"out_dir": "cg"}}}}))
assert code == 0, doc
beads = quor_py.PySystem.from_file("cg/adk_cg.pdb")
frames = quor_py.open_trajectory_auto("cg/adk_cg.xtc", beads).read_chunk(100)
writer = quor_py.PyTrajectoryWriter.open("long_cg.xtc", "xtc", beads.n_atoms())
for _ in range(120):
    for f in range(len(frames["coords"])):
        writer.write_frame(frames["coords"][f])
del writer
req = {{"schema_version": "vorn-cg.backmap.v1", "plan_path": "cg/adk_backmap_plan.json",
        "trajectory_path": "long_cg.xtc", "quality": {{"on_violation": "warn"}},
        "output": {{"out_dir": "out", "formats": ["pdb"]}}}}
work = lambda: quor_py.cg_backmap_run(json.dumps(req))
"""

# One hundred point mutations of a 2,000-residue chain.
PEP_MUTATE = """
quor_py.pep_build(sequence="ACDEFGHIKLMNPQRSTVWY" * 100, output="chain.cif")
work = lambda: quor_py.pep_mutate(input_path="chain.cif", mutations=[f"A{{i}}G" for i in range(1, 2000, 20)],
                                  output="out/mutant.cif")
"""

# Long single steps inside one chunk, on random coordinates held in memory: the eigen-solve of a
# 2,100 x 2,100 covariance (PCA of 700 atoms), k-means passes over 2,000 frames of 600 atoms,
# Shrake-Rupley areas of 20,000 atoms (20 frames read as one chunk), hydrogen bonds, and the
# pairwise RMSD matrix of 1,500 frames.
IN_MEMORY = """
import numpy as np
rng = np.random.default_rng(1)
coords = rng.normal(0.0, 5.0, ({frames}, {atoms}, 3)).astype(np.float32)
system = quor_py.PySystem.from_arrays({{"name": ["CA"] * {atoms}}})
sel = system.select("all")
plan = {plan}
work = lambda: plan.run(quor_py.PyTrajectory.from_numpy(coords), system, chunk_frames={frames}, device="cpu")
"""


def in_memory(frames, atoms, plan, spread="rng.normal(0.0, 5.0,"):
    return IN_MEMORY.replace("rng.normal(0.0, 5.0,", spread).replace("{frames}", str(frames)).replace(
        "{atoms}", str(atoms)).replace("{plan}", plan)


PCA_EIGEN_SOLVE = in_memory(2400, 700, "quor_py.PyPcaPlan(sel, 10)")  # more frames than coordinates: the covariance
KMEANS = in_memory(4500, 800, "quor_py.PyTrajectoryClusterPlan(sel, method='kmeans', n_clusters=600, tol=0.0)")
# 20,000 atoms in a 30 A cube, every atom donor and acceptor: the bonds are counted frame by frame
# once the run has read them all.
HBOND_ONE_CHUNK = in_memory(120, 20000, "quor_py.PyHbondPlan(sel, sel, dist_cutoff=3.5)", "rng.uniform(0.0, 30.0,")
SURF_ONE_CHUNK = in_memory(10, 20000, "quor_py.PySurfPlan(sel, algorithm='sasa')", "rng.uniform(0.0, 60.0,")
PAIRWISE_RMSD = in_memory(3000, 300, "quor_py.PyPairwiseRmsdPlan(sel)")
DBSCAN = in_memory(3000, 300, "quor_py.PyTrajectoryClusterPlan(sel, eps=2.0)")

# Secondary structure of adenylate kinase (214 residues), its 98 frames read 120 times over.
DSSP = """
system = quor_py.PySystem.from_file({adk!r})
plan = quor_py.PyDsspPlan(system.select("protein"))
work = lambda: plan.run(quor_py.open_trajectory_auto({dcd!r}, system), system, device="cpu",
                        frame_indices=list(range(98)) * 200)
"""

# Direct solvation energies (GIST) of 1,500 TIP3P-like waters around one, 100 frames in one chunk.
GIST_DIRECT = """
import numpy as np
rng = np.random.default_rng(4)
n = 1500
oxygens = rng.uniform(0.0, 26.0, (100, n, 1, 3))
coords = (oxygens + np.array([[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]])).reshape(100, 3 * n, 3).astype(np.float32)
system = quor_py.PySystem.from_arrays({{"name": ["OW", "HW1", "HW2"] * n, "resid": [i // 3 for i in range(3 * n)]}})
plan = quor_py.PyGistDirectPlan(
    oxygen_indices=[3 * w for w in range(1, n)], hydrogen1_indices=[3 * w + 1 for w in range(1, n)],
    hydrogen2_indices=[3 * w + 2 for w in range(1, n)], orientation_valid=[True] * (n - 1),
    water_offsets=[3 * w for w in range(n)], water_atoms=list(range(3, 3 * n)), solute_indices=[0, 1, 2],
    charges=[-0.834, 0.417, 0.417] * n, sigmas=[0.315061, 0.0, 0.0] * n, epsilons=[0.636386, 0.0, 0.0] * n,
    exceptions=[], spacing=0.1, cutoff=0.9, periodic=False, padding=1.0, length_scale=0.1)
work = lambda: plan.run(quor_py.PyTrajectory.from_numpy(coords), system, chunk_frames=100, device="cpu")
"""

# Transport: 1,000 ions of charge +1 and -1 on a random walk of 12,000 frames, 1 ps apart.
TRANSPORT = """
import numpy as np
n = 1000
steps = np.float32(0.3) * np.random.default_rng(5).standard_normal((12000, n, 3), dtype=np.float32)
coords = np.cumsum(steps, axis=0, out=steps) + np.float32(20.0)
system = quor_py.PySystem.from_arrays({{"name": ["NA", "CL"] * (n // 2), "resid": list(range(n))}})
sel, charges = system.select("all"), [1.0, -1.0] * (n // 2)
plan = {plan}
work = lambda: plan.run(quor_py.PyTrajectory.from_numpy(coords, box=np.full(3, 400.0), time_ps=np.arange(12000.0)),
                        system, device="cpu")
"""
MSD = TRANSPORT.replace("{plan}", "quor_py.PyMsdPlan(sel)")
CONDUCTIVITY = TRANSPORT.replace("{plan}", "quor_py.PyConductivityPlan(sel, charges, 300.0, transference=True, group_types=[0, 1] * (n // 2), lag_mode='ring', max_lag=400)")
CURRENT = TRANSPORT.replace("{plan}", "quor_py.PyCurrentPlan(sel, charges)")

# Membranes: hydrophobic packing defects of the Martini DPPC/cholesterol bilayer, 150 jittered
# frames on a 1 A grid.
HYDROPHOBIC_DEFECTS = """
import numpy as np
from MDAnalysisTests.datafiles import Martini_membrane_gro
system = quor_py.PySystem.from_file(Martini_membrane_gro)
first = quor_py.open_trajectory_auto(Martini_membrane_gro, system).read_chunk(1)
base, box = first["coords"][0], first["box"][0]
coords = base[None] + np.random.default_rng(6).normal(0.0, 0.3, (60, *base.shape)).astype(np.float32)
plan = quor_py.PyHydrophobicDefectPlan(system.select("not name PO4 ROH"), system.select("name PO4 ROH"), voxel_size=1.0)
work = lambda: plan.run(quor_py.PyTrajectory.from_numpy(coords, box=box), system, device="cpu")
"""

# Readers on a large file (20,000 atoms, 300 frames, written here by the module's writer) in a long
# loop: every frame in a shuffled order through frame_indices (collected before the run), each
# frame's all-pairs RDF of 2,000 atoms.
READER = """
import numpy as np
n, frames = 20000, 300
base = np.random.default_rng(7).uniform(0.0, 60.0, (n, 3)).astype(np.float32)
writer = quor_py.PyTrajectoryWriter.open("big.{fmt}", "{fmt}", n)
for i in range(frames):
    writer.write_frame(base + np.float32(0.01 * i), box_lengths=np.full(3, 60.0, np.float32), step=i, time_ps=float(i))
del writer
system = quor_py.PySystem.from_arrays({{"name": ["C"] * n}})
order = [int(i) for i in np.random.default_rng(8).permutation(frames)]
some = system.select_indices(list(range(0, n, 10)))
plan = quor_py.PyRdfPlan(some, some, 100, 20.0, pbc="none")
work = lambda: plan.run(quor_py.open_trajectory_auto("big.{fmt}", system), system, device="cpu", frame_indices=order)
"""
READER_FORMATS = ["dcd", "xtc", "trr", "tng", "h5md", "nc"]
# The same run with transforms between the file and the plan; the unwrapping carries state, so the
# frame list reads every frame through them.
TRANSFORMED_READER = READER.replace("{fmt}", "dcd").replace(
    'work = lambda: plan.run(quor_py.open_trajectory_auto("big.dcd", system), system, device="cpu", frame_indices=order)',
    'def work():\n'
    '    traj = quor_py.open_trajectory_auto("big.dcd", system)\n'
    '    traj.add_transforms([quor_py.PyUnwrapTransform(system.select("all")),\n'
    '                         quor_py.PyImageTransform(system.select("all"))], system)\n'
    '    return plan.run(traj, system, device="cpu", frame_indices=order)')

# The frame editor copying a file of 20,000 atoms written here (a GRO topology beside it): a NetCDF
# file into TNG, whose frames take milliseconds each to compress; a DCD file into TNG read as one
# chunk; an mdcrd file of 600 frames (290 MB of text) read as one chunk into DCD, where only the
# reader's own polls between frames can stop the read.
FRAME_EDITOR = """
import numpy as np
n, frames = 20000, {frames}
with open("top.gro", "w") as f:
    f.write("copy\\n%d\\n" % n)
    f.write("".join("%5dSOL     OW%5d   0.000   0.000   0.000\\n" % (i % 99999 + 1, (i + 1) % 100000) for i in range(n)))
    f.write("   6.00000   6.00000   6.00000\\n")
base = np.random.default_rng(7).uniform(0.0, 60.0, (n, 3)).astype(np.float32)
if "{src}" == "mdcrd":
    values = base.ravel()
    frame = "\\n".join("".join("%8.3f" % x for x in values[k:k + 10]) for k in range(0, values.size, 10))
    with open("in.mdcrd", "w") as f:
        f.write("title\\n" + (frame + "\\n  60.000  60.000  60.000\\n") * frames)
else:
    writer = quor_py.PyTrajectoryWriter.open("in.{src}", "{src}", n)
    for i in range(frames):
        writer.write_frame(base + np.float32(0.01 * i), box_lengths=np.full(3, 60.0, np.float32), step=i, time_ps=float(i))
    del writer
work = lambda: quor_py.PyFrameEditor.run("top.gro", "in.{src}", "out.{dst}", chunk_frames={frames})
"""


def frame_editor(src, dst, frames, one_chunk):
    text = FRAME_EDITOR.replace("{src}", src).replace("{dst}", dst).replace("{frames}", str(frames))
    return text if one_chunk else text.replace(f"chunk_frames={frames}", "chunk_frames=None")


FRAME_EDITOR_NC_TNG = frame_editor("nc", "tng", 300, False)
FRAME_EDITOR_DCD_TNG = frame_editor("dcd", "tng", 300, True)
FRAME_EDITOR_MDCRD_DCD = frame_editor("mdcrd", "dcd", 600, True)

# Psi4 (Debian's, a child process) on water at CCSD(T)/aug-cc-pVTZ through `qm_cli run`, during which the
# tool only waits for the child: about 5 s on a quiet machine, so the signal at 2 s lands inside it
# (cc-pVTZ took 2.1 s in all and could finish first).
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
              "set basis aug-cc-pvtz\nenergy('ccsd(t)')\n")

# A coarse-grained model of butanol tuned against an xTB reference: GFN-FF dynamics in the xTB
# child come first (about 6 s of them here, so that the signal finds the child on a fast machine
# too). The mapping, written before, stays as it does when the reference fails.
CG_AGENT_XTB = """
import json
req = {{"name": "butanol", "smiles": "CCCCO", "output": {{"out_dir": "out"}},
        "optimization": {{"enabled": True, "source": "xtb", "fitting_mode": "distribution_fit",
                         "max_evaluations": 4, "target_terms": ["bonds"]}},
        "reference_source": {{"kind": "xtb", "xtb": {{"gfn": "gfnff", "time_ps": {xtb_ps}, "dump_fs": 50.0}}}}}}
work = lambda: quor_py.cg_agent_run(json.dumps(req))
"""

# What the coarse-grained run writes before it tunes (a failed tuning keeps them as well).
CG_AGENT_BEFORE_TUNING = {"out/adk_cg.xtc", "out/adk_martini_mapping.json", "out/adk_reference_targets.json"}
# The builder keeps the grown chain beside its coordinates ("<stem>_built_solute.pdb") on every
# path, a failed build's included, as the copy to recover from: an interrupted one keeps it as well.
BUILDER_RECOVERY_COPY = "out/pe_built_solute.pdb"

# Keys of a result or a written JSON file that two runs of one call may differ in (wall-clock
# figures), and written files that carry such figures in free text (a program's own log).
VOLATILE = ("elapsed", "wall", "duration", "timestamp", "started", "finished_at", "_seconds", "timings_ms", "run_id")
UNREAD = (".log", ".out", "timer.dat")

# xTB's dynamics start from random velocities: two fresh runs differ in every figure that follows
# them, so for that row the runs must give the same files and fields, not the same numbers.
# A TNG file stamps the time it was written in its header.
SAME_FORM_ONLY = (CG_AGENT_XTB, FRAME_EDITOR_NC_TNG, FRAME_EDITOR_DCD_TNG)

needs_psi4 = pytest.mark.skipif(shutil.which("psi4") is None, reason="psi4 is not installed")
needs_xtb = pytest.mark.skipif(shutil.which("xtb") is None, reason="xtb is not installed")
ROWS = [
    pytest.param(RDF_ONE_CHUNK, 0.4, set(), id="rdf-one-chunk-without-numpy"),
    pytest.param(NEIGHBORS_ONE_CHUNK, 0.4, set(), id="neighbor-search-one-chunk"),
    pytest.param(PCA_EIGEN_SOLVE, 0.4, set(), id="pca-eigen-solve"),
    pytest.param(KMEANS, 0.4, set(), id="trajectory-cluster-kmeans"),
    pytest.param(PAIRWISE_RMSD, 0.4, set(), id="pairwise-rmsd"),
    pytest.param(DBSCAN, 0.4, set(), id="trajectory-cluster-dbscan"),
    pytest.param(SURF_ONE_CHUNK, 0.4, set(), id="surf-one-chunk"),
    pytest.param(HBOND_ONE_CHUNK, 0.4, set(), id="hbond-one-chunk"),
    pytest.param(DSSP, 0.4, set(), id="dssp"),
    pytest.param(GIST_DIRECT, 0.4, set(), id="gist-direct"),
    pytest.param(MSD, 0.4, set(), id="msd"),
    pytest.param(CONDUCTIVITY, 0.4, set(), id="conductivity"),
    pytest.param(CURRENT, 0.4, set(), id="current"),
    pytest.param(HYDROPHOBIC_DEFECTS, 0.4, set(), id="hydrophobic-defects"),
    *(pytest.param(READER.replace("{fmt}", fmt), 0.4, set(), id=f"reader-{fmt}") for fmt in READER_FORMATS),
    pytest.param(TRANSFORMED_READER, 0.4, set(), id="reader-dcd-transforms"),
    pytest.param(FRAME_EDITOR_NC_TNG, 0.4, set(), id="frame-editor-nc-to-tng"),
    pytest.param(FRAME_EDITOR_DCD_TNG, 0.4, set(), id="frame-editor-dcd-to-tng-one-chunk"),
    pytest.param(FRAME_EDITOR_MDCRD_DCD, 0.4, set(), id="frame-editor-mdcrd-one-chunk"),
    pytest.param(PACK_FROM_JSON, 0.4, set(), id="pack_from_json"),
    pytest.param(PACK_FROM_INP, 0.4, set(), id="pack_from_inp"),
    pytest.param(PACK_AGENT_RUN, 0.6, set(), id="pack_agent_run"),
    pytest.param(CG_BUILD_RUN, 0.6, set(), id="cg_build_run"),
    pytest.param(BUILD_AGENT_RUN, 0.6, {BUILDER_RECOVERY_COPY}, id="build_agent_run"),
    pytest.param(CG_AGENT_RUN, 0.6, CG_AGENT_BEFORE_TUNING, id="cg_agent_run"),
    pytest.param(CG_BACKMAP_RUN, 0.4, set(), id="cg_backmap_run"),
    pytest.param(PEP_MUTATE, 0.4, set(), id="pep_mutate"),
    pytest.param(QM_CLI_PSI4, 2.0, set(), id="qm_cli-psi4-child", marks=needs_psi4),
    pytest.param(CG_AGENT_XTB, 2.0, {"out/butanol_martini_mapping.json"}, id="cg_agent_run-xtb-child", marks=needs_xtb),
]


def child_script(setup: str) -> str:
    values = {"dcd": str(mdanalysis_data("adk_dims.dcd")), "adk": str(mdanalysis_data("adk_open.pdb")),
              "water": str(ROOT / "tests" / "data" / "pack" / "water.pdb"),
              "trimer": str(ROOT / "components" / "vorn-build" / "tests" / "data" / "polyethylene_trimer.pdb"),
              "psi4_input": PSI4_INPUT, "units": 298, "xtb_ps": 100.0}
    return CHILD.format(setup=textwrap.dedent(setup).format(**values), volatile=VOLATILE, unread=UNREAD)


def files_under(folder: Path) -> list[str]:
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if not p.is_dir())


def start_child(script: str, folder: Path, *args: str) -> subprocess.Popen:
    work, scratch = folder / "work", folder / "tmp"
    work.mkdir(parents=True, exist_ok=True)
    scratch.mkdir(exist_ok=True)
    env = dict(os.environ, TMPDIR=str(scratch), PSI_SCRATCH=str(scratch))
    return subprocess.Popen([sys.executable, "-c", script, *args], cwd=work, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def cpu_seconds(pid: int) -> float:
    """The user and system CPU time so far of the main thread of process `pid`, which runs the call
    (the child reads the same clock when it reports)."""
    fields = Path(f"/proc/{pid}/task/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@needs_psi4
def test_a_stopped_psi4_run_removes_its_own_scratch_files_and_none_of_the_other_files_in_psi_scratch(tmp_path):
    # While Psi4 runs, another program writes two files into the caller's PSI_SCRATCH, named as
    # Psi4 names its own (with Psi4's process id between dots) and newer than the run's start.
    # SIGINT then stops the run: its scratch files go, the other program's stay.
    folder = tmp_path / "run"
    proc = start_child(child_script(QM_CLI_PSI4), folder)
    scratch, qm_work = folder / "tmp", folder / "work" / "work" / "qm"
    try:
        assert proc.stdout.readline().strip() == "ready"
        deadline = time.monotonic() + 60
        while not (listed := list(qm_work.glob("psi.*.clean"))):
            assert time.monotonic() < deadline and proc.poll() is None, proc.stderr.read() if proc.poll() is not None else ""
            time.sleep(0.05)
        pid = listed[0].name.split(".")[1]
        time.sleep(0.5)
        # Psi4 works in a folder of its own inside PSI_SCRATCH.
        own = [p for p in scratch.iterdir() if p.is_dir()]
        assert len(own) == 1, own
        planted = {f"psi.{pid}.35": b"another program's file", f"numpy.{pid}.array.npy": b"and another"}
        for name, data in planted.items():
            (scratch / name).write_bytes(data)
        proc.send_signal(signal.SIGINT)
        while not (line := proc.stdout.readline()).startswith(("interrupted", "finished")):
            assert line, proc.stderr.read()
        assert line.startswith("interrupted"), line
        assert {p.name: p.read_bytes() for p in scratch.iterdir()} == planted
    finally:
        proc.kill()
        proc.wait()


def reported(out: str, err: str) -> dict:
    lines = [line for line in out.splitlines() if line.startswith("result ")]
    assert lines, out + err
    return json.loads(lines[-1][len("result "):])


# The CPU time a call may take after the signal: a plan run or a read polls at least once a frame,
# a tool once per step of its own loops. A run stops in 0-50 ms of CPU time on a quiet machine; with
# every core shared (load 25 on 15 cores) the same steps have taken 0.22 s, so the bound for a run
# leaves room for that and still fails a run that polls only between chunks (seconds).
PLAN_CPU, TOOL_CPU = 0.5, 2.0


@pytest.mark.parametrize("setup, delay, kept", ROWS)
def test_sigint_ends_the_call_with_keyboard_interrupt_and_the_same_call_then_runs_as_in_a_fresh_process(
        tmp_path, setup, delay, kept):
    # SIGINT `delay` seconds into the call (well before it ends): the child must report
    # KeyboardInterrupt within PLAN_CPU (a plan run) or TOOL_CPU (a tool) seconds of its own CPU
    # time after the signal (read from /proc as the signal goes), and its working folder and temporary
    # folder must hold no file the call wrote, apart from what a failed call keeps too (`kept`).
    # The same call then runs to its end in that process and gives what a fresh process gives.
    if "MDAnalysisTests" in setup:
        pytest.importorskip("MDAnalysisTests")
    script = child_script(setup)
    folder = tmp_path / "run"
    proc, work = start_child(script, folder), folder / "work"
    reference = None

    def stopped() -> str:
        # What the child wrote on its error stream, once it is stopped (it may be waiting for "again").
        proc.kill()
        return proc.communicate()[1]

    try:
        line = proc.stdout.readline().strip()
        assert line == "ready", line + stopped()
        before = set(files_under(work))  # the inputs the setup wrote
        time.sleep(delay)
        proc.send_signal(signal.SIGINT)
        # Read as the signal has gone: a read before it would also count what the child computes
        # while this process, on a loaded machine, waits for its turn to send it.
        sent = cpu_seconds(proc.pid)
        # A child process of the call (xTB) may write on the same standard output before the report.
        while not (line := proc.stdout.readline()).startswith(("interrupted", "finished")):
            assert line, stopped()
        word, *rest = line.split()
        assert word == "interrupted", line + stopped()
        latency = float(rest[0]) - sent
        # A copy of the frame editor is a read and a write, held to a plan run's bound.
        assert latency < (PLAN_CPU if "Plan(" in setup or "PyFrameEditor" in setup else TOOL_CPU), (latency, stopped())
        if setup is RDF_ONE_CHUNK:
            assert rest[1] == "False"
        assert set(files_under(work)) - before <= kept
        assert files_under(folder / "tmp") == []
        out, err = proc.communicate("again\n", timeout=300)
        assert proc.returncode == 0, err
        again = reported(out, err)
        # The fresh process runs in new folders of the same names (outputs name their paths, and
        # hash them); the spent ones are moved aside, with anything a child of theirs still writes.
        folder.rename(tmp_path / "spent")
        reference = start_child(script, folder, "reference")
        out, err = reference.communicate(timeout=300)
        assert reference.returncode == 0, err
        fresh = reported(out, err)
    finally:
        for p in (proc, reference):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
    print(f"SIGINT -> KeyboardInterrupt {1000 * latency:.0f} ms of CPU time")
    assert sorted(again) == sorted(fresh), (sorted(set(again) - set(fresh)), sorted(set(fresh) - set(again)))
    differing = sorted(k for k in again if again[k] != fresh[k] and setup not in SAME_FORM_ONLY)
    assert differing == [], differing


# The tools of the module's surface that get no row above, and why none of them has a long step.
FIXED_DOCUMENT = "returns a fixed document (schema, example, capabilities, catalog): no input to grow"
READS_ITS_REQUEST = ("reads and checks one request or document, in time linear in its size, which the "
                     "contract's budgets bound: no loop that runs for a fraction of a second")
NO_LONG_STEP = {
    **{name: FIXED_DOCUMENT for name in (
        "build_agent_capabilities", "build_agent_example", "build_agent_example_bundle", "build_agent_schema",
        "build_agent_write_example_bundle", "cg_agent_capabilities", "cg_agent_example", "cg_agent_schema",
        "cg_backmap_capabilities", "cg_backmap_schema", "cg_build_capabilities", "cg_build_example",
        "cg_build_schema", "cg_simulate_capabilities", "cg_simulate_example", "cg_simulate_schema",
        "pack_agent_capabilities", "pack_agent_example", "pack_agent_schema", "vorn_md_agent_capabilities",
        "vorn_md_agent_contract_catalog", "vorn_md_agent_generate_template", "vorn_md_agent_plan_schema",
        "vorn_md_agent_schema")},
    **{name: READS_ITS_REQUEST for name in (
        "build_agent_validate", "build_agent_inspect_source", "cg_agent_validate", "cg_backmap_validate",
        "cg_build_validate", "cg_simulate_validate", "cg_simulate_status", "pack_agent_validate",
        "pack_config_from_inp", "pack_config_normalize_json", "pack_resolve_chemistry",
        "vorn_md_agent_lint_selection", "vorn_md_agent_normalize_request", "vorn_md_agent_suggest_analyses",
        "vorn_md_agent_validate_event", "vorn_md_agent_validate_request", "vorn_md_agent_validate_result")},
    "cg_simulate_plan": "writes the stage files of a simulation plan and starts no engine",
    "cg_forcefield_inspect": "reads the names of the force-field files the module carries",
    "cg_forcefield_install": "copies the few force-field files the module carries",
    "pack_write_output": "writes one packed system in one pass over its atoms",
    "pep_build": "lays out residues from fixed internal coordinates in one pass: 10,000 residues take 0.2 s",
    "vorn_md_agent_render_plots": "draws each plot of a result once, in one pass over its rows",
}
TOOL_PREFIXES = ("pack_", "pep_", "build_agent_", "cg_", "qm_", "vorn_md_agent_")


def test_every_tool_of_the_module_has_a_sigint_row_or_a_reason_it_has_no_long_step():
    quor_py = pytest.importorskip("quor_py")
    tools = {n for n in dir(quor_py) if n.startswith(TOOL_PREFIXES) and callable(getattr(quor_py, n))}
    with_rows = {p.id.split("-")[0] for p in ROWS} & tools
    assert not with_rows & set(NO_LONG_STEP)
    assert tools == with_rows | set(NO_LONG_STEP), (sorted(tools - with_rows - set(NO_LONG_STEP)),
                                                    sorted(set(NO_LONG_STEP) - tools))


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
