"""Protein boundary shapes from projected protein points: hulls against SciPy, concave hulls and
alpha shapes checked for containment, components, nesting and run-to-run stability."""

import math

import numpy as np
import pytest

from cggeomtool import run

scipy_spatial = pytest.importorskip("scipy.spatial")


def ring_points(cx, cy, r_in, r_out, n, seed):
    """Points of an annulus (a protein ring seen from above)."""
    rng = np.random.default_rng(seed)
    phi = rng.uniform(0, 2 * math.pi, n)
    rad = np.sqrt(rng.uniform(r_in ** 2, r_out ** 2, n))
    return np.column_stack([cx + rad * np.cos(phi), cy + rad * np.sin(phi)]).astype(np.float32)


def disc_points(cx, cy, r, n, seed):
    return ring_points(cx, cy, 0.0, r, n, seed)


def inside_or_on(p, ring, tol=1e-3):
    from shapely.geometry import Point, Polygon
    return Polygon(ring).buffer(tol).contains(Point(*p))


@pytest.mark.parametrize("seed", range(5))
def test_convex_hull_equals_scipy(seed):
    pts = disc_points(0, 0, 20, 200, seed)
    ring = run({"op": "hull", "kind": "convex", "points": pts.tolist()})["ring"]
    hull = scipy_spatial.ConvexHull(pts.astype(np.float64))
    got = {int(np.argmin(((pts - np.asarray(p, dtype=np.float32)) ** 2).sum(axis=1))) for p in ring}
    assert got == set(hull.vertices.tolist()) and len(ring) == len(hull.vertices)
    # Counter-clockwise, starting at the lowest-x point.
    xs, ys = zip(*ring)
    assert sum(xs[i] * ys[(i + 1) % len(ring)] - xs[(i + 1) % len(ring)] * ys[i] for i in range(len(ring))) > 0


@pytest.mark.parametrize("seed", range(4))
def test_concave_hull_leaves_no_point_outside(seed):
    pts = np.concatenate([disc_points(0, 0, 10, 60, seed), disc_points(14, 0, 6, 30, seed + 10)])
    ring = run({"op": "hull", "kind": "concave", "points": pts.tolist()})["ring"]
    assert len(ring) >= 3
    outside = [p for p in pts.tolist() if not inside_or_on(p, ring)]
    assert not outside


def boundary(points, **request):
    return run({"op": "boundary_shape", "points": np.asarray(points).tolist(), **request})


def test_two_far_clusters_give_two_components_largest_first():
    pts = np.concatenate([disc_points(0, 0, 6, 150, 1), disc_points(60, 0, 10, 400, 2)])
    got = boundary(pts, geometry="alpha_shape", alpha_radius_angstrom=3.0)
    assert got["variant"] == "Components"
    from shapely.geometry import Polygon
    areas = [Polygon(r).area for r in got["rings"]]
    assert len(areas) == 2 and areas[0] > areas[1]
    assert Polygon(got["rings"][0]).centroid.x > 30


def test_pore_gives_nested_polygon_and_deeper_nesting_a_forest():
    annulus = ring_points(0, 0, 12, 20, 2500, 3)
    got = boundary(annulus, geometry="alpha_shape", alpha_radius_angstrom=2.5)
    assert got["variant"] == "NestedPolygon"
    from shapely.geometry import Polygon
    outer, hole = (Polygon(r) for r in got["rings"])
    assert outer.area > hole.area and outer.contains(hole)
    island = disc_points(0, 0, 5, 400, 4)
    got = boundary(np.concatenate([annulus, island]), geometry="alpha_shape", alpha_radius_angstrom=2.5)
    assert got["variant"] == "NestedPolygonForest"
    areas = [Polygon(r).area for r in got["rings"]]
    assert areas == sorted(areas, reverse=True) and len(areas) == 3


def test_alpha_shape_is_stable_between_runs():
    pts = ring_points(0, 0, 8, 16, 1500, 5)
    first = boundary(pts, geometry="alpha_shape")
    for _ in range(2):
        assert boundary(pts, geometry="alpha_shape")["rings"] == first["rings"]


def test_circle_strategies():
    pts = [[0, 0], [4, 0], [0, 4], [4, 4], [2, 2]]
    outer = boundary(pts)
    assert outer["variant"] == "Circle" and outer["center"] == [2, 2]
    assert outer["radius"] == pytest.approx(math.sqrt(8), rel=1e-6)
    q = boundary([[0, 0], [1, 0], [3, 0], [6, 0]], radius_strategy="radial_quantile", radius_quantile=0.5)
    # Centre 3; distances 0, 2, 3, 3 -> index round(1.5) = 2.
    assert q["radius"] == pytest.approx(3.0)
    assert boundary([[0, 0], [1, 0], [3, 0], [6, 0]], radius_strategy="radial_quantile",
                    radius_quantile=7)["radius"] == pytest.approx(3.0)
    # Two distinct positions under a polygon geometry fall back to the circle.
    assert boundary([[0, 0], [0, 0], [2, 0]], geometry="convex_hull")["variant"] == "Circle"
