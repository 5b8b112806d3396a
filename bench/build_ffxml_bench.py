#!/usr/bin/env python3
"""The builder's ForceField XML topology route for a polyethylene chain of about 10,000 atoms, side
by side with OpenMM's `ForceField.createSystem` on the same XML and the same chain (no cutoff).

The XML is the one the route's peer tests use: ParmEd's OpenMMParameterSet written from the
synthetic topology of the polyethylene trimer (head HEA, repeat REP, tail TAI), with a zero-barrier
wildcard improper. Our time is the `topology_ms` the test tool reports (assignment and prmtop
write, best of its rounds); OpenMM's is `createSystem` alone, best of --repeat rounds. Goal: ours
under 1 s. Run from the repository root after building with the C++ tests:

    QUOR_BUILD_DIR=build/dev .venv/bin/python bench/build_ffxml_bench.py [--units N] [--repeat R]

The tool is found at $QUOR_BUILD_DIR/bin/vorn_build_tool (default build/dev).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import parmed
from openmm import app
from parmed.modeller import ResidueTemplateContainer
from parmed.openmm import OpenMMParameterSet

ROOT = Path(__file__).resolve().parents[1]
TOOL = Path(os.environ.get("QUOR_BUILD_DIR", ROOT / "build" / "dev")) / "bin" / "vorn_build_tool"
TRIMER = ROOT / "components" / "vorn-build" / "tests" / "data" / "polyethylene_trimer.pdb"
WILDCARD_IMPROPER = (
    '<PeriodicTorsionForce><Improper type1="" type2="" type3="" type4="" '
    'periodicity1="2" phase1="3.141592653589793" k1="0.0"/></PeriodicTorsionForce>'
)


def tool(*args) -> dict:
    proc = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--units", type=int, default=1667)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        d = Path(tmp)
        tool("polymer-topology", "synthetic", TRIMER, 3, d / "pe3")
        trimer = parmed.load_file(str(d / "pe3.prmtop"), str(d / "pe3.pdb"))
        params = OpenMMParameterSet.from_structure(trimer)
        params.residues.update(ResidueTemplateContainer.from_structure(trimer).to_library())
        params.write(str(d / "train.xml"))
        xml = d / "train.xml"
        xml.write_text(xml.read_text().replace("</ForceField>", WILDCARD_IMPROPER + "</ForceField>"))

        ours = tool("polymer-topology", "ffxml", TRIMER, args.units, d / "chain", xml)
        # The chain's topology (residues, atoms, bonds) as OpenMM reads it from the prmtop we wrote.
        topology = app.AmberPrmtopFile(str(d / "chain.prmtop")).topology
        forcefield = app.ForceField(str(xml))
        times = []
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            forcefield.createSystem(topology, nonbondedMethod=app.NoCutoff, constraints=None)
            times.append((time.perf_counter() - t0) * 1e3)
        theirs = min(times)
        print(f"ForceField XML route, {ours['atoms']} atoms: {ours['topology_ms']:.1f} ms (goal < 1000); "
              f"OpenMM createSystem on the same XML: {theirs:.1f} ms; ratio ours/OpenMM "
              f"{ours['topology_ms'] / theirs:.3f}")


if __name__ == "__main__":
    sys.exit(main())
