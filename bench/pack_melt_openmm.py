"""A polymer melt from the builder, packed by the pack agent and minimised by OpenMM.

The builder makes a polyethylene 12-mer (the training trimer of the builder's tests, extended or
random-walk conformation) with its prmtop, or one for each seed of a range, of which the bench takes
one, the most compact or all; the pack agent packs 20 copies in the periodic bulk box
its `target_density_g_cm3` sizes. A packing that the agent does not solve within its loops is still
written (the run reports it as not solved): the written coordinates are what OpenMM starts from.
ParmEd repeats the chain's prmtop 20 times, OpenMM (CPU, cutoff 9 A under the periodic box)
minimises, and the script prints per density the agent's time and status, the smallest distance
between chains before and after minimisation, and the energy before and after.

With --packmol, Packmol packs the same chains at each density (tolerance 2.0, without periodic
boundaries, in the box less 1 A at each face) and the script prints its time, whether it reports a
perfect packing and its closest chains.

    PYTHONPATH=build/dev/python .venv/bin/python bench/pack_melt_openmm.py [--densities 0.9,1.0] [--mode random_walk]
        [--conformers one|compact|distinct] [--packmol]
"""

import argparse
import json
import os
import shutil
import subprocess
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


def build_chain(folder: Path, mode: str, seed: int = 7) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    here = os.getcwd()
    os.chdir(folder)
    try:
        code, result = quor_py.build_agent_run(json.dumps(pe_request(pe_bundle(Path(".")), 12, mode=mode, seed=seed)))
    finally:
        os.chdir(here)
    assert code == 0, result
    return folder / "out"


def pack(folder: Path, chains: list, density: float):
    """Packs COPIES chains: COPIES copies of one build, or one copy of each of COPIES builds."""
    count = COPIES // len(chains)
    request = {"schema_version": "vorn-pack.agent.v1",
               "components": [{"name": f"pe{k}", "count": count, "source": {
                   "kind": "polymer_build", "polymer_build": {"build_manifest": str(chain / "pe.build.json")}}}
                   for k, chain in enumerate(chains)],
               "environment": {"box": {"mode": "fixed_size"}, "solvent": {"mode": "none"},
                               "morphology": {"mode": "amorphous_bulk", "target_density_g_cm3": density}},
               "outputs": {"coordinates": str(folder / f"melt{density}" / "melt.pdb"),
                           "manifest": str(folder / f"melt{density}" / "manifest.json")}}
    start = time.perf_counter()
    code, envelope = quor_py.pack_agent_run(json.dumps(request), False)
    return time.perf_counter() - start, code, envelope, Path(request["outputs"]["coordinates"])


def chain_positions(chain: Path):
    return np.array([[float(line[30:38]), float(line[38:46]), float(line[46:54])]
                     for line in open(chain / "pe.pdb") if line.startswith(("ATOM", "HETATM"))])


def gyration_radius(chain: Path) -> float:
    xyz = chain_positions(chain)
    return float(np.sqrt(((xyz - xyz.mean(0)) ** 2).sum(1).mean()))


def packmol(folder: Path, chains: list, box: float):
    """Packmol (no periodic boundaries here) on the same chains in the box less 1 A at each face,
    tolerance 2.0: seconds, whether it reports a perfect packing, the closest atoms of two chains."""
    exe = shutil.which("packmol")
    if exe is None:
        return None
    work = folder / f"packmol{box:.2f}"
    work.mkdir()
    lines = ["tolerance 2.0", "seed 1234567", "filetype pdb", "output packed.pdb", ""]
    for chain in chains:
        lines += [f"structure {chain / 'pe.pdb'}", f"  number {COPIES // len(chains)}",
                  f"  inside box 1. 1. 1. {box - 1:.3f} {box - 1:.3f} {box - 1:.3f}", "end structure", ""]
    (work / "packmol.inp").write_text("\n".join(lines))
    start = time.perf_counter()
    with open(work / "packmol.inp") as stdin:
        proc = subprocess.run([exe], stdin=stdin, cwd=work, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if not (work / "packed.pdb").exists():
        return seconds, False, float("nan")
    xyz = np.array([[float(line[30:38]), float(line[38:46]), float(line[46:54])]
                    for line in open(work / "packed.pdb") if line.startswith(("ATOM", "HETATM"))])
    perfect = "WITHOUT PERFECT PACKING" not in proc.stdout and "Success!" in proc.stdout
    return seconds, perfect, min_interchain(xyz, np.array([1e9, 1e9, 1e9]), len(chain_positions(chains[0])))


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
    parser.add_argument("--conformers", default="one", choices=["one", "compact", "distinct"],
                        help="copies of the seed-7 chain, copies of the most compact chain of seeds 1-24 "
                             "(smallest radius of gyration), or a chain of its own for each copy (seeds 1-20)")
    parser.add_argument("--packmol", action="store_true", help="also pack the same chains with Packmol")
    args = parser.parse_args()
    folder = Path(tempfile.mkdtemp(prefix="melt_"))
    if args.conformers == "one":
        chains = [build_chain(folder, args.mode)]
    elif args.conformers == "compact":
        built = [build_chain(folder / f"chain{seed}", args.mode, seed) for seed in range(1, 25)]
        chains = [min(built, key=gyration_radius)]
    else:
        chains = [build_chain(folder / f"chain{seed}", args.mode, seed) for seed in range(1, COPIES + 1)]
    chain = chains[0]
    print(f"load: {os.getloadavg()[0]:.1f}; {COPIES} PE 12-mers ({args.mode}, {args.conformers} conformers); folder {folder}")
    for density in [float(x) for x in args.densities.split(",")]:
        seconds, code, envelope, coordinates = pack(folder, chains, density)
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
        if args.packmol:
            found = packmol(folder, chains, float(box[0]))
            if found is None:
                print("  packmol: not installed")
            else:
                seconds, perfect, closest = found
                print(f"  packmol: {seconds:.1f} s, {'perfect packing' if perfect else 'WITHOUT PERFECT PACKING'}, "
                      f"closest chains {closest:.2f} A (box less 1 A at each face, no periodic images)")


if __name__ == "__main__":
    main()
