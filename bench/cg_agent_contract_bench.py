#!/usr/bin/env python3
"""Coarse-grained agent discovery documents: the capabilities document and each JSON Schema
(request, result, event), built anew on every call (goal: each under 10 ms), timed through the
Python functions, conversion to Python objects included.

Run from the repository root after building:

    PYTHONPATH=build/dev/python .venv/bin/python bench/cg_agent_contract_bench.py [--repeat R] [--json out.json]
"""

from __future__ import annotations

import argparse
import json
import statistics
import time

import quor_py


def timed(call, repeat: int) -> dict:
    call()  # the first call pays for loading and static descriptions
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        samples.append((time.perf_counter() - start) * 1e3)
    return {"median_ms": statistics.median(samples), "max_ms": max(samples)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=200)
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()

    figures = {"cg_agent_capabilities": timed(quor_py.cg_agent_capabilities, args.repeat),
               "cg_agent_example": timed(quor_py.cg_agent_example, args.repeat)}
    for kind in ("request", "result", "event"):
        figures[f"cg_agent_schema({kind})"] = timed(lambda k=kind: quor_py.cg_agent_schema(k), args.repeat)
    for name, f in figures.items():
        print(f"{name:32s} median {f['median_ms']:7.3f} ms   max {f['max_ms']:7.3f} ms   (goal < 10 ms)")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(figures, out, indent=2)


if __name__ == "__main__":
    main()
