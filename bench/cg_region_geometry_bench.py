#!/usr/bin/env python3
"""Membrane leaflet region geometry: union-area speed.

1. Union area of 18 regions answered by an exact route (mean time per call inside the tool).
2. The grid fallback (coarse 1 Å plus fine 0.5 Å passes) over a 200 x 200 Å patch.
3. The polygon-union estimate of the same 18 regions (256 vertices per curve, Clipper).
4. Shapely's union of the same regions as 256-gons clipped to the patch, in this process; the
   ratio to item 1 is reported.
5. The protein boundary of 10,000 projected protein atoms (an annulus) as an alpha shape with the
   default alpha radius.
6. Confining 10,000 lipid points (1 in 10 stray) to a leaflet with a patch, three holes and a
   circular protein boundary, then checking them with the leaflet diagnostics.

Run from the repository root after building with the C++ tests:

    .venv/bin/python bench/cg_region_geometry_bench.py [--repeat R] [--json out.json]

The tool is found at $QUOR_BUILD_DIR/bin/vorn_membrane_geom_tool (default build/dev).
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))


def tool() -> Path:
    build = Path(os.environ.get("QUOR_BUILD_DIR", ROOT / "build" / "dev"))
    if not build.is_absolute():
        build = ROOT / build
    path = build / "bin" / "vorn_membrane_geom_tool"
    if not path.exists():
        sys.exit(f"{path} not found: build with -DQUOR_BUILD_TESTS=ON")
    return path


def run(request: dict) -> dict:
    proc = subprocess.run([str(tool())], input=json.dumps(request), capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)


def mixed_regions(seed: int = 7) -> list[dict]:
    """Nine circles and nine unrotated rectangles spread over the patch, overlapping in places."""
    from cggeomtool import circle, rectangle

    rng = random.Random(seed)
    regions = []
    for _ in range(9):
        regions.append(circle(rng.uniform(-80, 80), rng.uniform(-80, 80), rng.uniform(5, 20)))
        regions.append(rectangle(rng.uniform(-80, 80), rng.uniform(-80, 80), rng.uniform(5, 30), rng.uniform(5, 30)))
    return regions


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=200)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()

    patch = [-100.0, 100.0, -100.0, 100.0]
    regions = mixed_regions()
    method = run({"op": "union", "regions": regions, "patch": patch})["method"]
    exact = run({"op": "bench_union", "regions": regions, "patch": patch, "repeat": args.repeat})["microseconds"]
    grid = run({"op": "bench_grid", "regions": regions, "patch": patch, "repeat": max(args.repeat // 20, 3)})[
        "microseconds"]
    geo = run({"op": "bench_geo", "regions": regions, "patch": patch, "repeat": max(args.repeat // 10, 3)})[
        "microseconds"]

    from shapely.geometry import Polygon, box
    from shapely.ops import unary_union

    from cggeomtool import outline

    clip = box(patch[0], patch[2], patch[1], patch[3])
    best = float("inf")
    for _ in range(max(args.repeat // 20, 3)):
        t0 = time.perf_counter()
        parts = [Polygon(outline(r, 256)).intersection(clip) for r in regions]
        unary_union(parts).area
        best = min(best, time.perf_counter() - t0)
    shapely_us = best * 1e6

    import numpy as np

    rng = np.random.default_rng(3)
    phi = rng.uniform(0, 2 * np.pi, 10000)
    rad = np.sqrt(rng.uniform(30.0 ** 2, 60.0 ** 2, 10000))
    atoms = np.column_stack([rad * np.cos(phi), rad * np.sin(phi)]).astype(np.float32).tolist()
    shape = run({"op": "bench_boundary_shape", "geometry": "alpha_shape", "points": atoms,
                 "repeat": max(args.repeat // 40, 3)})

    from cggeomtool import circle as c_region, rectangle as r_region
    leaflet = [dict(r_region(0, 0, 180, 180), role="patch")] + [
        dict(c_region(x, y, 6), role="hole") for x, y in ((-40, 0), (30, 30), (20, -45))]
    lipid_xy = rng.uniform(-95, 95, (10000, 2))
    stray = rng.random(10000) < 0.1
    inside = np.hypot(lipid_xy[:, 0], lipid_xy[:, 1]) < 85
    keep = np.where(stray | inside)[0][:10000]
    lipids = [[float(lipid_xy[i, 0]), float(lipid_xy[i, 1]), 2.0] for i in keep]
    while len(lipids) < 10000:
        lipids.append([float(rng.uniform(-50, 50)), float(rng.uniform(-50, 50)), 2.0])
    confine = run({"op": "bench_confine", "regions": leaflet, "boundary_circle": [0, 0, 90],
                   "rect": [-100, 100, -100, 100], "points": lipids, "repeat": max(args.repeat // 40, 3)})

    result = {
        "regions": len(regions),
        "exact_route": method,
        "exact_union_us": round(exact, 2),
        "grid_fallback_ms": round(grid / 1000.0, 3),
        "polygon_union_us": round(geo, 2),
        "shapely_union_256gon_us": round(shapely_us, 2),
        "shapely_over_exact_ratio": round(shapely_us / exact, 1),
        "alpha_shape_10000_atoms_ms": round(shape["microseconds"] / 1000.0, 3),
        "alpha_shape_variant": shape["variant"],
        "confine_10000_lipids_ms": round(confine["microseconds"] / 1000.0, 3),
        "confine_moved": confine["moved"],
        "confine_remaining_violations": confine["violations"],
    }
    print(json.dumps(result, indent=2))
    if args.json:
        args.json.write_text(json.dumps(result, indent=2) + "\n")


if __name__ == "__main__":
    main()
