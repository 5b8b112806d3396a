"""Pack agent contract speed.

1. Reading and validating each of the four example requests (their files in place) with the agent's
   own loader, against jsonschema validating the same documents with the printed request schema.
   The hand-off example's topology graph is an empty graph; a second row repeats that example with
   a small peptide's graph in its place.
2. pack_resolve_chemistry for a 0.15 M NaCl question with neutralisation: calls per second after
   the first (the registry files are read on every call).

    QUOR_BUILD_DIR=build/dev PYTHONPATH=build/dev/python .venv/bin/python bench/pack_agent_bench.py [--repeats 2000]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import jsonschema

import quor_py

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import peptool  # noqa: E402
from test_py_pack_agent import write_example_files  # noqa: E402

BUILD = Path(os.environ.get("QUOR_BUILD_DIR", ROOT / "build" / "dev")).resolve()
TOOL = BUILD / "bin" / "vorn_pack_tool"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=2000)
    args = parser.parse_args()

    validator = jsonschema.Draft7Validator(quor_py.pack_agent_schema("request"))

    def compare(paths, folder, label=""):
        out = subprocess.run([str(TOOL), "--agent-load", str(args.repeats), *map(str, paths)], check=True,
                             capture_output=True, text=True, cwd=folder).stdout.splitlines()
        for path, line in zip(paths, out):
            ours = json.loads(line)
            assert ours["answer"] == "ok", ours
            document = json.loads(path.read_text())
            start = time.perf_counter()
            for _ in range(args.repeats):
                validator.validate(document)
            theirs = time.perf_counter() - start
            print(json.dumps({"case": path.stem + label, "repeats": args.repeats,
                              "ours_us": 1e6 * ours["seconds"] / args.repeats,
                              "jsonschema_us": 1e6 * theirs / args.repeats,
                              "speedup": theirs / ours["seconds"]}))

    with tempfile.TemporaryDirectory() as folder:
        # The hand-off example's topology graph: an empty graph of the current version.
        compare(write_example_files(Path(folder)), folder)
    with tempfile.TemporaryDirectory() as folder:
        # The same with a small peptide's graph (about 8 kB): reading it is part of validation.
        peptide = Path(folder) / "gg.pdb"
        quor_py.pep_build(sequence="GG", output=str(peptide))
        peptool.run("graph-from-peptide", peptide, Path(folder) / "gg.graph.json")
        files = Path(folder) / "files"
        files.mkdir()
        paths = write_example_files(files, Path(folder) / "gg.graph.json")
        compare([p for p in paths if p.stem == "polymer_build_handoff"], files, "+peptide_graph")

    question = json.dumps({"box_size_angstrom": 60, "salt": {"name": "nacl", "molar": 0.15}, "neutralize": True,
                           "solute_net_charge_e": -4})
    quor_py.pack_resolve_chemistry(question)
    calls = args.repeats
    start = time.perf_counter()
    for _ in range(calls):
        quor_py.pack_resolve_chemistry(question)
    seconds = time.perf_counter() - start
    print(json.dumps({"case": "pack_resolve_chemistry", "calls": calls, "calls_per_second": calls / seconds}))


if __name__ == "__main__":
    main()
