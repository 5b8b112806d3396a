"""A polymer melt from the builder, packed by the pack agent and minimised by OpenMM.

The builder makes a polyethylene 12-mer (the training trimer of the builder's tests, extended or
random-walk conformation) with its prmtop; the pack agent packs 20 copies in the periodic bulk box
its `target_density_g_cm3` sizes. A packing that the agent does not solve within its loops is still
written (the run reports it as not solved): the written coordinates are what OpenMM starts from.
ParmEd repeats the chain's prmtop 20 times, OpenMM (CPU, cutoff 9 A under the periodic box)
minimises, and the script prints per density the agent's time and status, the smallest distance
between chains before and after minimisation, and the energy before and after.

    PYTHONPATH=build/dev/python .venv/bin/python bench/pack_melt_openmm.py [--densities 0.9,1.0] [--mode random_walk]
"""

import argparse
import json
import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

import quor_py

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from test_build_run import pe_bundle, pe_request  # noqa: E402

COPIES = 20


def build_chain(folder: Path, mode: str) -> Path:
    here = os.getcwd()
    os.chdir(folder)
    try:
        code, result = quor_py.build_agent_run(json.dumps(pe_request(pe_bundle(Path(".")), 12, mode=mode)))
    finally:
        os.chdir(here)
    assert code == 0, result
    return folder / "out"


def pack(folder: Path, chain: Path, density: float):
    request = {"schema_version": "vorn-pack.agent.v1",
               "components": [{"name": "pe", "count": COPIES, "source": {
                   "kind": "polymer_build", "polymer_build": {"build_manifest": str(chain / "pe.build.json")}}}],
               "environment": {"box": {"mode": "fixed_size"}, "solvent": {"mode": "none"},
                               "morphology": {"mode": "amorphous_bulk", "target_density_g_cm3": density}},
               "outputs": {"coordinates": str(folder / f"melt{density}" / "melt.pdb"),
                           "manifest": str(folder / f"melt{density}" / "manifest.json")}}
    start = time.perf_counter()
    code, envelope = quor_py.pack_agent_run(json.dumps(request), False)
    return time.perf_counter() - start, code, envelope, Path(request["outputs"]["coordinates"])


def min_interchain(positions, box, per_chain):
    chain = np.repeat(np.arange(len(positions) // per_chain), per_chain)
    best = np.inf
    for i in range(len(positions)):
        d = positions[i + 1:] - positions[i]
        d -= np.round(d / box) * box
        r = np.sqrt((d * d).sum(1))
        r = r[chain[i + 1:] != chain[i]]
        if len(r):
            best = min(best, r.min())
    return best


def minimise(chain: Path, coordinates: Path):
    import parmed
    import MDAnalysis as mda
    import openmm as mm
    from openmm import app, unit

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(coordinates))
    box = u.dimensions[:3].copy()
    one = parmed.load_file(str(chain / "pe.prmtop"), xyz=str(chain / "pe.inpcrd"))
    melt = one * COPIES
    melt.coordinates = u.atoms.positions
    melt.box = [*box, 90.0, 90.0, 90.0]
    system = melt.createSystem(nonbondedMethod=app.CutoffPeriodic, nonbondedCutoff=9.0 * unit.angstrom)
    context = mm.Context(system, mm.VerletIntegrator(0.001), mm.Platform.getPlatformByName("CPU"))
    context.setPositions(melt.positions)
    energy = lambda: context.getState(getEnergy=True).getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole)
    before = energy()
    mm.LocalEnergyMinimizer.minimize(context, 10.0, 2000)
    after = energy()
    positions = context.getState(getPositions=True).getPositions(asNumpy=True).value_in_unit(unit.angstrom)
    mass = sum(a.mass for a in melt.atoms)
    density = mass / 0.602214076 / float(np.prod(box))
    return before, after, np.asarray(positions), box, len(one.atoms), density


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--densities", default="0.9,1.0")
    parser.add_argument("--mode", default="random_walk")
    args = parser.parse_args()
    folder = Path(tempfile.mkdtemp(prefix="melt_"))
    chain = build_chain(folder, args.mode)
    print(f"load: {os.getloadavg()[0]:.1f}; {COPIES} PE 12-mers ({args.mode}); folder {folder}")
    for density in [float(x) for x in args.densities.split(",")]:
        seconds, code, envelope, coordinates = pack(folder, chain, density)
        status = "solved" if code == 0 else envelope["error"]["message"].split(";")[0]
        if not coordinates.exists():
            print(f"{density:.2f} g/cm3: agent {seconds:.1f} s, {status}, nothing written")
            continue
        before, after, positions, box, per_chain, achieved = minimise(chain, coordinates)
        import MDAnalysis as mda
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            start = mda.Universe(str(coordinates)).atoms.positions
        print(f"{density:.2f} g/cm3 (box {box[0]:.2f} A, {achieved:.3f} g/cm3): agent {seconds:.1f} s, {status}; "
              f"closest chains {min_interchain(start, box, per_chain):.2f} -> {min_interchain(positions, box, per_chain):.2f} A; "
              f"OpenMM energy {before:.4g} -> {after:.4g} kJ/mol")


if __name__ == "__main__":
    main()
