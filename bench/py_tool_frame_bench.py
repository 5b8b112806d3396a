#!/usr/bin/env python3
"""The tool functions' frame: call overhead, document conversion, registration cost.

- Call overhead of a document-form function: the test module's probe rows go through the same
  templates as the real rows; `probe_document` over an empty stored document measures argument
  binding, the call and the conversion of `{}`; `probe_example` (three arguments bound from
  defaults, a 12-key document built by the operation) adds a small operation. A bare nanobind
  function with no arguments is the floor of any call.
- Converting a 10 MB result document (atom records: texts, ints, floats, nested lists): the
  document-form call that returns the stored document (compact write into a growing buffer, one
  str, json.loads) against json.loads on the same compact text.
- Registration: adding the six probe rows to a fresh module, per row, times 47; and `import
  quor_py` in fresh interpreters for context.

Run from the repository root after a build (needs the test module, built with the tests):

    PYTHONPATH=build/dev/python .venv/bin/python bench/py_tool_frame_bench.py [--mb 10] [--repeat 7]
"""

from __future__ import annotations

import argparse
import json
import random
import subprocess
import sys
import time
import types

import quor_py
import quor_py_test_hooks as hooks


def best(repeat: int, fn, number: int = 1) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - t0) / number)
    return min(times)


def result_document(megabytes: float) -> dict:
    rng = random.Random(7)
    atoms = []
    doc = {"schema_version": "vorn-cg.build.v1", "status": "ok", "atoms": atoms,
           "summary": {"seed": 2 ** 64 - 59, "charge_e": -2.0, "box": [120.5, 120.5, 98.25]}}
    size = 0
    i = 0
    while size < megabytes * 1e6:
        rec = {"index": i, "name": rng.choice(["PO4", "GL1", "C1A", "NC3", "W"]), "resname": "POPC",
               "resid": i // 12 + 1, "charge_e": rng.choice([0.0, 1.0, -1.0]),
               "position": [rng.uniform(0, 120) for _ in range(3)], "leaflet": rng.choice(["upper", "lower"]),
               "flags": [True, False, None]}
        atoms.append(rec)
        size += len(json.dumps(rec, separators=(",", ":")))
        i += 1
    return doc


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=10.0)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()

    hooks.set_probe_document("{}")
    floor = best(args.repeat, quor_py.gpu_support.__bool__, 200000)
    bare = best(args.repeat, hooks.probe_document, 200000)
    example = best(args.repeat, hooks.probe_example, 100000)
    loads_empty = best(args.repeat, lambda: json.loads("{}"), 200000)
    print(f"call, document form, empty document:        {bare * 1e6:7.2f} us "
          f"(json.loads('{{}}') alone {loads_empty * 1e6:.2f} us)")
    print(f"call, document form, 12-key example:        {example * 1e6:7.2f} us")
    print(f"(a Python method call, for scale:           {floor * 1e6:7.2f} us)")

    text = json.dumps(result_document(args.mb), separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    hooks.set_probe_document(text)
    assert hooks.probe_document() == json.loads(text)
    loads = best(args.repeat, lambda: json.loads(text))
    convert = best(args.repeat, hooks.probe_document)
    mb = len(text.encode()) / 1e6
    print(f"{mb:.1f} MB document: json.loads {loads * 1e3:.1f} ms, conversion {convert * 1e3:.1f} ms "
          f"= {convert / loads:.3f} x json.loads; write + str at {mb / max(convert - loads, 1e-9):.0f} MB/s")

    def register():
        hooks.add_probe_rows(types.ModuleType("fresh"))
    per_row = best(args.repeat, register, 50) / 6
    print(f"registration: {per_row * 1e6:.1f} us per row, x47 = {per_row * 47 * 1e3:.2f} ms")

    imports = []
    for _ in range(args.repeat):
        out = subprocess.run([sys.executable, "-c", "import time; t=time.perf_counter(); import quor_py; "
                              "print(time.perf_counter()-t)"], capture_output=True, text=True, check=True)
        imports.append(float(out.stdout))
    print(f"import quor_py (fresh interpreter, best of {args.repeat}): {min(imports) * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
