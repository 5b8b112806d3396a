"""Membrane leaflet geometry against independent peers: union areas against Shapely on polygons of
65,536 vertices per curve, insets against Shapely buffers and pyclipper offsets."""

import math
import random

import pytest

from cggeomtool import (circle, ellipse, polygon, rectangle, reference_union_area, run, union)

shapely = pytest.importorskip("shapely")
pyclipper = pytest.importorskip("pyclipper")

PATCH = (-50.0, 50.0, -50.0, 50.0)
L_SHAPE = [(0, 0), (8, 0), (8, 4), (4, 4), (4, 8), (0, 8)]
TRIANGLE = [(-30, -30), (-20, -30), (-25, -22)]
TRI_A = [(6, -3), (14, 0), (6, 3)]
TRI_B = [(-6, -3), (-6, 3), (-14, 0)]
HEXAGON = [(10 * math.cos(k * math.pi / 3), 10 * math.sin(k * math.pi / 3)) for k in range(6)]

# Every exact route of the dispatcher, with the Parts' own examples where they give one.
EXACT_CASES = [
    ([rectangle(0, 0, 10, 10), rectangle(5, 0, 10, 10)], "exact_axis_aligned_rectangle_union"),
    ([rectangle(0, 0, 10, 10), rectangle(5, 0, 10, 10, 180)], "exact_axis_aligned_rectangle_union"),
    ([rectangle(0, 0, 10, 10), rectangle(5, 0, 10, 10, 90)], "exact_convex_polygon_union"),
    ([polygon([(0, 0), (10, 0), (10, 10), (0, 10)]), polygon([(5, 5), (15, 5), (15, 15)], 20)],
     "exact_convex_polygon_union"),
    ([polygon(L_SHAPE), polygon(TRIANGLE)], "exact_disjoint_simple_polygon_union"),
    ([polygon(L_SHAPE, 15, [2, 1.5]), polygon([(2, 2), (12, 2), (12, 6), (2, 6)], 10)], "exact_simple_polygon_union"),
    ([polygon(L_SHAPE, 0, [8, 8]), polygon([(20, 20), (60, 20), (40, 60)])], "exact_simple_polygon_union"),
    ([polygon(L_SHAPE), rectangle(6, 6, 8, 3, 30)], "exact_rectangle_simple_polygon_union"),
    ([circle(0, 0, 10), circle(8, 3, 6), circle(-5, 2, 4)], "exact_circle_union"),
    ([circle(45, 0, 10), circle(38, 44, 9)], "exact_circle_union"),
    ([ellipse(0, 0, 12, 6, 35), ellipse(8, 4, 8, 4, 215), ellipse(-5, -3, 4, 2, 35)],
     "exact_similar_oriented_ellipse_union"),
    ([ellipse(-20, 0, 8, 3, 25), ellipse(20, 0, 5, 9), ellipse(45, 40, 9, 5, 60)], "exact_disjoint_ellipse_union"),
    ([circle(0, 0, 10), rectangle(8, 5, 12, 6)], "exact_circle_axis_aligned_rectangle_union"),
    ([circle(0, 0, 10), circle(12, 0, 5), rectangle(45, 5, 12, 6)], "exact_circles_axis_aligned_rectangle_union"),
    ([circle(0, 0, 10), rectangle(8, 5, 12, 6), rectangle(-8, -8, 6, 12)],
     "exact_circle_axis_aligned_rectangles_union"),
    ([circle(0, 0, 10), circle(30, 0, 8), rectangle(8, 5, 12, 6), rectangle(30, 8, 4, 12)],
     "exact_circles_axis_aligned_rectangles_union"),
    ([circle(0, 0, 10), rectangle(8, 5, 12, 6, 30)], "exact_circle_rotated_rectangle_union"),
    ([circle(0, 0, 10), polygon([(5, 0), (20, 2), (12, 15)])], "exact_circle_convex_polygon_union"),
    ([circle(0, 0, 10), polygon([(5, 0), (20, 2), (12, 15)]), rectangle(-6, 6, 10, 4, 20)],
     "exact_circle_convex_polygons_union"),
    ([ellipse(0, 0, 10, 5), ellipse(6, 3, 4, 7)], "exact_axis_aligned_ellipse_pair_union"),
    ([ellipse(0, 0, 10, 5, 30), ellipse(6, 3, 4, 7, 60)], "exact_rotated_ellipse_pair_union"),
    ([ellipse(45, 0, 10, 5, 30), ellipse(40, 6, 4, 7, 60)], "exact_rotated_ellipse_pair_union"),
    ([circle(0, 0, 8), circle(25, 0, 6), rectangle(5, 5, 10, 6, 20), polygon(TRI_B)],
     "exact_disjoint_circles_convex_polygons_union"),
    ([circle(0, 0, 10), polygon(L_SHAPE), polygon(TRIANGLE)], "exact_circle_simple_polygons_union"),
    ([circle(0, 0, 10), polygon(L_SHAPE)], "exact_circle_simple_polygon_union"),
    ([circle(45, 0, 10), polygon(L_SHAPE, 0, [3, 3])], "exact_circle_simple_polygon_union"),
    ([ellipse(0, 0, 10, 5, 30), polygon(TRI_A)], "exact_ellipse_convex_polygon_union"),
    ([ellipse(0, 0, 10, 5, 30), polygon(L_SHAPE), polygon(TRIANGLE)], "exact_ellipse_simple_polygons_union"),
    ([ellipse(0, 0, 10, 5, 30), polygon(L_SHAPE)], "exact_ellipse_simple_polygon_union"),
    ([ellipse(0, 0, 10, 5), rectangle(8, 3, 10, 6)], "exact_axis_aligned_ellipse_axis_aligned_rectangle_union"),
    ([ellipse(0, 0, 10, 5, 30), rectangle(8, 3, 10, 6)], "exact_rotated_ellipse_axis_aligned_rectangle_union"),
    ([ellipse(0, 0, 10, 5, 30), rectangle(8, 3, 10, 6), rectangle(-8, -3, 6, 6)],
     "exact_ellipse_axis_aligned_rectangles_union"),
    ([ellipse(0, 0, 10, 5, 30), ellipse(30, 0, 5, 8), rectangle(8, 3, 10, 6), rectangle(30, 8, 6, 6)],
     "exact_disjoint_ellipses_axis_aligned_rectangles_union"),
    ([ellipse(0, 0, 10, 5, 30), polygon(TRI_A), rectangle(8, 3, 10, 6, 20)], "exact_ellipse_convex_polygons_union"),
    ([ellipse(0, 0, 10, 5, 30), rectangle(8, 3, 10, 6, 20)], "exact_oriented_ellipse_rotated_rectangle_union"),
    ([circle(0, 0, 8), ellipse(6, 2, 10, 5)], "exact_circle_oriented_ellipse_union"),
    ([circle(0, 0, 8), ellipse(6, 2, 10, 5, 35)], "exact_circle_oriented_ellipse_union"),
    ([circle(40, 0, 8), ellipse(45, 0, 10, 5, 30)], "exact_clipped_circle_rotated_ellipse_union"),
    ([circle(0, 0, 10), ellipse(10, 0, 5, 3, 30), ellipse(-10, 0, 5, 3)], "exact_circle_disjoint_ellipses_union"),
    ([ellipse(0, 0, 12, 6, 30), circle(10, 5, 4), circle(-10, -5, 4)], "exact_ellipse_disjoint_circles_union"),
    ([circle(0, 0, 10), polygon(TRI_A), polygon(TRI_B), ellipse(0, 12, 6, 3, 20), rectangle(0, -12, 8, 4)],
     "exact_circle_convex_polygons_disjoint_mixed_shapes_union"),
    ([ellipse(0, 0, 12, 6, 30), polygon(TRI_A), polygon(TRI_B), circle(0, 14, 4), rectangle(0, -14, 8, 4)],
     "exact_ellipse_convex_polygons_disjoint_mixed_shapes_union"),
    ([circle(0, 0, 10), polygon(TRI_A), polygon(TRI_B), ellipse(0, 12, 6, 3, 20)],
     "exact_circle_convex_polygons_disjoint_ellipses_union"),
    ([ellipse(0, 0, 12, 6, 30), polygon(TRI_A), polygon(TRI_B), circle(0, 14, 4)],
     "exact_ellipse_convex_polygons_disjoint_circles_union"),
    ([circle(-30, -30, 5), ellipse(20, 20, 6, 3, 30), polygon(L_SHAPE), rectangle(30, -30, 5, 5, 10)],
     "exact_disjoint_mixed_region_union"),
    ([circle(0, 0, 10), ellipse(8, 0, 6, 3, 30), polygon([(x + 25, y + 25) for x, y in L_SHAPE]),
      rectangle(-30, 30, 5, 5, 10)],
     "exact_component_mixed_region_union"),
    ([circle(0, 0, 10), ellipse(10, 0, 5, 3, 30), rectangle(-10, 0, 6, 4, 15)],
     "exact_circle_disjoint_mixed_shapes_union"),
    ([ellipse(0, 0, 12, 6, 30), circle(10, 5, 4), rectangle(-10, -5, 6, 4, 15)],
     "exact_ellipse_disjoint_mixed_shapes_union"),
    ([rectangle(0, 0, 20, 10, 15), circle(10, 0, 4), ellipse(-10, 0, 5, 3, 30)],
     "exact_rectangle_disjoint_mixed_shapes_union"),
    ([polygon(HEXAGON), circle(10, 0, 4), ellipse(-10, 0, 5, 3, 30)],
     "exact_convex_polygon_disjoint_mixed_shapes_union"),
]


@pytest.mark.parametrize("regions,method", EXACT_CASES, ids=[m for _, m in EXACT_CASES])
def test_exact_routes_match_fine_polygon_reference(regions, method):
    got = union(regions, PATCH)
    ref = reference_union_area(regions, PATCH)
    assert got["method"] == method
    assert got["exact"] is True and got["error_bound_angstrom2"] == 0.0
    assert got["area_angstrom2"] == pytest.approx(ref, rel=2e-6, abs=1e-4)


def random_region(rng: random.Random):
    kind = rng.choice(["circle", "ellipse", "rectangle", "polygon"])
    x, y = rng.uniform(-60, 60), rng.uniform(-60, 60)
    rot = rng.choice([0.0, 90.0, rng.uniform(-180, 180)])
    if kind == "circle":
        return circle(x, y, rng.uniform(1, 15))
    if kind == "ellipse":
        return ellipse(x, y, rng.uniform(1, 15), rng.uniform(1, 15), rot)
    if kind == "rectangle":
        return rectangle(x, y, rng.uniform(1, 25), rng.uniform(1, 25), rot)
    # Star-shaped about its centre (angular gaps below π): simple by construction.
    n = rng.randint(3, 9)
    angles = [(k + rng.uniform(-0.3, 0.3)) * 2 * math.pi / n for k in range(n)]
    pts = [(x + r * math.cos(a), y + r * math.sin(a)) for a, r in ((a, rng.uniform(3, 15)) for a in angles)]
    return polygon(pts, rot, [rng.uniform(0.5, 1.5), rng.uniform(0.5, 1.5)])


@pytest.mark.parametrize("seed", range(40))
def test_random_region_sets_agree_or_stay_within_bound(seed):
    rng = random.Random(seed)
    regions = [random_region(rng) for _ in range(rng.randint(2, 18))]
    # A few seeds draw one kind only, so that exact routes answer for random input too.
    if seed % 4 == 0:
        regions = [circle(rng.uniform(-60, 60), rng.uniform(-60, 60), rng.uniform(1, 20)) for _ in regions]
    elif seed % 4 == 1:
        regions = [r for r in regions if r["shape"] in ("rectangle", "polygon")] or [rectangle(0, 0, 5, 5, 30)]
        regions = regions[:12] + [rectangle(0, 0, 5, 5, 30)]
    elif seed % 4 == 3 and seed % 8 == 7:
        # A zero-radius circle makes the polygon union decline: the grid answers.
        regions.append(circle(0, 0, 0))
    got = union(regions, PATCH)
    ref = reference_union_area(regions, PATCH)
    if got["exact"]:
        assert got["area_angstrom2"] == pytest.approx(ref, rel=1e-5, abs=2e-3), got["method"]
    else:
        assert abs(got["area_angstrom2"] - ref) <= got["error_bound_angstrom2"], got


def test_single_circle_and_polygon_union_numbers():
    assert run({"op": "single", "region": circle(0, 0, 10)})["area_angstrom2"] == pytest.approx(313.65485, abs=1e-4)
    # In the boolean union the circle is a 256-gon: a circle, a rotated ellipse and an L-shape that
    # all overlap one another have no exact route.
    got = union([circle(0, 0, 10), ellipse(5, 0, 8, 3, 20), polygon(L_SHAPE)], PATCH)
    assert got["method"] == "geo_polygonized_boolean_region_union"
    from shapely.geometry import Polygon
    gon = Polygon([(10 * math.cos(i * 2 * math.pi / 256), 10 * math.sin(i * 2 * math.pi / 256)) for i in range(256)])
    assert gon.area == pytest.approx(314.128, abs=1e-3)


SQUARE10 = [(0, 0), (10, 0), (10, 10), (0, 10)]
HOLE2 = [(4, 4), (6, 4), (6, 6), (4, 6)]


def shapely_inset(outer, holes, d, join):
    from shapely.geometry import Polygon
    from shapely.ops import unary_union
    inner = Polygon(outer).buffer(-d, join_style=join, quad_segs=8)
    if holes:
        grown = unary_union([Polygon(h) for h in holes]).buffer(d, join_style=join, quad_segs=8)
        inner = inner.difference(grown)
    return inner.area


def pyclipper_inset(outer, holes, d):
    scale = 2 ** 20
    step = 0.2

    def offset(paths, delta):
        arc_tol = abs(delta * scale) * (1 - math.cos(step / 2))
        pco = pyclipper.PyclipperOffset(2.0, arc_tol)
        pco.AddPaths(pyclipper.scale_to_clipper(paths, scale), pyclipper.JT_ROUND, pyclipper.ET_CLOSEDPOLYGON)
        return pco.Execute(delta * scale)

    shrunk = offset([outer], -d)
    grown = offset(holes, d) if holes else []
    pc = pyclipper.Pyclipper()
    pc.AddPaths(shrunk, pyclipper.PT_SUBJECT, True)
    if grown:
        pc.AddPaths(grown, pyclipper.PT_CLIP, True)
    res = pc.Execute(pyclipper.CT_DIFFERENCE, pyclipper.PFT_NONZERO, pyclipper.PFT_NONZERO)
    return sum(pyclipper.Area(p) for p in res) / scale ** 2


@pytest.mark.parametrize("outer,holes,d,expected", [
    (SQUARE10, [], 1.0, 64.0),
    (SQUARE10, [], 0.0, 100.0),
    (SQUARE10, [HOLE2], 1.0, 64.0 - 15.14),
])
def test_nested_inset_against_shapely_and_pyclipper(outer, holes, d, expected):
    got = run({"op": "inset", "outer": outer, "holes": holes, "d": d})["area"]
    assert got == pytest.approx(expected, abs=0.02)
    # pyclipper with the same round-join step agrees to rounding.
    assert got == pytest.approx(pyclipper_inset(outer, holes, d), abs=1e-4)
    # Shapely's mitred buffer keeps the corners sharp, its round buffer rounds the grown hole.
    mitre = shapely_inset(outer, holes, d, "mitre")
    rounded = shapely_inset(outer, holes, d, "round")
    if not holes:
        assert got == pytest.approx(mitre, abs=1e-4)
    else:
        # The grown hole lies between Shapely's mitred and rounded buffers (arcs drawn as chords).
        assert mitre - 1e-4 <= got
        assert got == pytest.approx(rounded, abs=0.03)


def test_inset_refuses_degenerate_hole():
    assert run({"op": "inset", "outer": SQUARE10, "holes": [[(4, 4), (6, 6)]], "d": 1.0})["area"] is None


def box(x0, x1, y0, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


@pytest.mark.parametrize("variant,rings,b,expected", [
    ("components", [box(0, 10, 0, 10), box(20, 30, 0, 10)], 1.0, 128.0),
    ("components", [box(0, 10, 0, 10), box(5, 15, 0, 10)], 1.0, 104.0),
    ("nested", [box(0, 20, 0, 20), box(9, 11, 9, 11)], 1.0, 308.8584),
    ("forest", [box(0, 10, 0, 10), box(4, 6, 4, 6)], 1.0, 48.858406),
    ("forest", [box(0, 10, 0, 10), box(3, 7, 3, 7), box(4.5, 5.5, 4.5, 5.5)], 0.0, 85.0),
])
def test_boundary_areas_against_shapely_buffers(variant, rings, b, expected):
    from shapely.geometry import Polygon
    from shapely.ops import unary_union
    got = run({"op": "boundary_area", "variant": variant, "rings": rings, "buffer": b})
    assert got["exact"] is True
    assert got["area"] == pytest.approx(expected, abs=1e-4)
    # Outer outlines shrink with mitred corners, holes grow with round ones (fine arcs).
    if variant == "components":
        ref = unary_union([Polygon(r).buffer(-b, join_style="mitre") for r in rings]).area
    elif b == 0.0:
        ref = Polygon(rings[0]).difference(Polygon(rings[1])).union(Polygon(rings[2])).area
    else:
        ref = Polygon(rings[0]).buffer(-b, join_style="mitre").difference(
            unary_union([Polygon(h).buffer(b, quad_segs=4096) for h in rings[1:]])).area
    assert got["area"] == pytest.approx(ref, abs=1e-4)
