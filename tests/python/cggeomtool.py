"""Helpers for the membrane leaflet geometry peer tests: runs the test-only command-line tool
`vorn_membrane_geom_tool` (built with the C++ tests) and builds high-resolution Shapely references."""

import json
import math
import subprocess

import numpy as np
import pytest

from structtool import build_dir

TOOL = build_dir() / "bin" / "vorn_membrane_geom_tool"

DEG = np.float32(0.017453292)


def run(request: dict) -> dict:
    if not TOOL.exists():
        pytest.skip(f"{TOOL} not built")
    proc = subprocess.run([str(TOOL)], input=json.dumps(request), capture_output=True, text=True)
    assert proc.returncode == 0, f"{request}: {proc.stdout}{proc.stderr}"
    return json.loads(proc.stdout)


def union(regions, patch) -> dict:
    return run({"op": "union", "regions": regions, "patch": list(patch)})


def circle(x, y, r):
    return {"shape": "circle", "center_angstrom": [x, y], "radius_angstrom": r}


def ellipse(x, y, a, b, rot=0.0):
    return {"shape": "ellipse", "center_angstrom": [x, y], "radius_angstrom": [a, b], "rotate_degrees": rot}


def rectangle(x, y, w, h, rot=0.0):
    return {"shape": "rectangle", "center_angstrom": [x, y], "size_angstrom": [w, h], "rotate_degrees": rot}


def polygon(points, rot=0.0, scale=None):
    return {"shape": "polygon", "points_angstrom": [list(p) for p in points], "rotate_degrees": rot,
            "scale_xy": scale}


def _rotation(deg):
    theta = np.float32(deg) * DEG
    return float(np.sin(np.float32(theta))), float(np.cos(np.float32(theta)))


def outline(region, curve_vertices=65536):
    """The region's outline as a list of points; curves sampled with `curve_vertices` vertices."""
    shape = region["shape"]
    if shape in ("circle", "ellipse"):
        cx, cy = region["center_angstrom"]
        if shape == "circle":
            a = b = region["radius_angstrom"]
            s, c = 0.0, 1.0
        else:
            a, b = region["radius_angstrom"]
            s, c = _rotation(region["rotate_degrees"])
        phi = np.linspace(0.0, 2.0 * math.pi, curve_vertices, endpoint=False)
        lx, ly = a * np.cos(phi), b * np.sin(phi)
        return list(zip(cx + lx * c - ly * s, cy + lx * s + ly * c))
    if shape == "rectangle":
        cx, cy = region["center_angstrom"]
        w, h = region["size_angstrom"]
        s, c = _rotation(region["rotate_degrees"])
        corners = [(-w / 2, -h / 2), (w / 2, -h / 2), (w / 2, h / 2), (-w / 2, h / 2)]
        return [(cx + dx * c - dy * s, cy + dx * s + dy * c) for dx, dy in corners]
    pts = np.asarray(region["points_angstrom"], dtype=float)
    scale = region.get("scale_xy") or (1.0, 1.0)
    centre = (pts.min(axis=0) + pts.max(axis=0)) / 2
    s, c = _rotation(region["rotate_degrees"])
    d = (pts - centre) * np.asarray(scale)
    return list(zip(centre[0] + d[:, 0] * c - d[:, 1] * s, centre[1] + d[:, 0] * s + d[:, 1] * c))


def reference_union_area(regions, patch, curve_vertices=65536) -> float:
    """Area of the union of the regions inside the patch, by Shapely on fine polygons."""
    from shapely.geometry import Polygon, box
    from shapely.ops import unary_union

    clip = box(patch[0], patch[2], patch[1], patch[3])
    parts = []
    for r in regions:
        poly = Polygon(outline(r, curve_vertices))
        if not poly.is_valid:
            poly = poly.buffer(0)
        parts.append(poly.intersection(clip))
    return unary_union(parts).area
