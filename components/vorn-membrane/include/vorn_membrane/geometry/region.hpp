#pragma once
// Plane geometry of membrane leaflets: region shapes, union areas of leaflet regions inside the
// membrane patch, polygon utilities, point tests and projections, and the boolean-polygon backend.
//
// Everything is single precision (ångström, Å²) unless a routine says otherwise; the slab sums,
// curve integrals and boolean operations run in double precision and hand back 32-bit floats.
// Minimum and maximum never let a NaN replace a number.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorn_membrane {

struct Point {
    float x = 0.0f;
    float y = 0.0f;
};

using Ring = std::vector<Point>;

// Axis-aligned rectangle, fields in the order min_x, max_x, min_y, max_y.
struct RegionBounds {
    float min_x = 0.0f;
    float max_x = 0.0f;
    float min_y = 0.0f;
    float max_y = 0.0f;
};

// The axis-aligned layout domain of a membrane has the same shape and is passed wherever the
// region services take a clip rectangle.
using LayoutRect = RegionBounds;

enum class RegionShape { Circle, Ellipse, Rectangle, Polygon };

// Shape of one leaflet region. Circles read radius[0]; ellipses the semi-axes radius[0], radius[1]
// along their own axes; rectangles the full size; polygons their points and optional scale.
struct RegionGeometry {
    RegionShape shape = RegionShape::Circle;
    Point center;
    float radius[2] = {0.0f, 0.0f};
    float size[2] = {0.0f, 0.0f};
    float rotate_degrees = 0.0f;
    std::vector<Point> points;
    std::optional<Point> scale_xy;

    static RegionGeometry circle(Point c, float r);
    static RegionGeometry ellipse(Point c, float rx, float ry, float rotate_degrees = 0.0f);
    static RegionGeometry rectangle(Point c, float w, float h, float rotate_degrees = 0.0f);
    static RegionGeometry polygon(std::vector<Point> pts, float rotate_degrees = 0.0f,
                                  std::optional<Point> scale = std::nullopt);
};

struct LeafletRegion {
    std::optional<std::string> name;
    std::string role;
    RegionGeometry geometry;
};

using RegionRefs = std::vector<const LeafletRegion*>;

struct RegionAreaEstimate {
    std::string method;
    std::optional<float> error_bound_angstrom2;
    float area_angstrom2 = 0.0f;
    bool exact = false;
};

// ---- small shared helpers -------------------------------------------------------------------
float fmin_num(float a, float b);  // NaN never replaces a number
float fmax_num(float a, float b);
float normalized_rotation(float degrees);  // fmod(d, 180), plus 180 when negative
bool is_unrotated(float degrees);          // |normalized| <= 1e-6
float shoelace_signed_area(const Ring& ring);
RegionBounds rect_ring_bounds(const Ring& ring);
Ring bounds_ring(const RegionBounds& b);  // counter-clockwise rectangle ring

// ---- region shapes and transforms ------------------------------------------------------------
Ring transformed_polygon_points(const LeafletRegion& region);
std::optional<RegionBounds> region_bounds(const LeafletRegion& region);
std::optional<Ring> convex_polygon_for_region(const LeafletRegion& region);
void ensure_ccw_polygon(Ring& points);
Ring convex_polygon_intersection(const Ring& subject, const Ring& clip);
RegionAreaEstimate region_area_estimate(const LeafletRegion& region);
std::optional<float> exact_single_region_area(const LeafletRegion& region, const RegionBounds& bounds);

// ---- polygon utilities -----------------------------------------------------------------------
float polygon_area(const Ring& ring);
float polygon_perimeter(const Ring& ring);
bool point_in_polygon_strict(Point q, const Ring& ring);  // even-odd test, rings of 3+ points
float min_edge_distance(Point q, const Ring& ring);
bool point_in_polygon_or_boundary(Point q, const Ring& ring);
bool polygon_boundary_contains_point(const Ring& ring, Point q, float buffer, float margin);
bool nested_polygon_forest_contains_point(const std::vector<Ring>& rings, Point q, float buffer,
                                          float margin);
float segment_segment_distance(Point p, Point q, Point r, Point s);
bool segments_properly_cross(Point p, Point q, Point r, Point s);
float polygon_distance(const Ring& a, const Ring& b);
std::optional<float> polygon_non_adjacent_edge_clearance(const Ring& ring);
std::optional<RegionBounds> axis_aligned_rectangle_polygon_bounds(const Ring& ring);
bool polygon_within_bounds(const Ring& ring, const RegionBounds& bounds);
std::optional<Ring> convex_polygon_inset_polygon(const Ring& ring, float d);
std::optional<float> exact_simple_polygon_inset_area_before_topology_event(const Ring& ring, float d);
std::vector<unsigned> ring_nesting_depths(const std::vector<Ring>& rings);

// ---- projection, clipping, inset -------------------------------------------------------------
Point nearest_point_on_polygon_boundary(Point q, const Ring& ring);
Point project_point_to_polygon(Point q, const Ring& ring);
Point project_point_to_polygon_with_margin(Point q, const Ring& ring, float margin);
Ring convex_polygon_clip_half_plane(const Ring& ring, Point a, Point b);
std::optional<float> exact_axis_aligned_rectangle_polygon_inset_area(const Ring& ring, float d);

// ---- point tests and periodic images ---------------------------------------------------------
// Parallelogram layout domain origin + s·a + t·b (0 <= s, t < 1) of a skewed periodic membrane;
// where a routine takes an optional basis, an absent one means the layout rectangle is used.
struct LayoutBasis {
    Point origin;
    Point a;
    Point b;
};

bool region_contains_point(const LeafletRegion& region, Point q);
float region_boundary_distance(const LeafletRegion& region, Point q);
float polygon_boundary_margin_violation_distance(const Ring& ring, Point q, float buffer, float margin);
std::vector<Point> periodic_region_point_images_basis(const LeafletRegion& region, Point q,
                                                      const RegionBounds& box, bool periodic_x,
                                                      bool periodic_y, const std::optional<LayoutBasis>& basis);
// The same images for a region with the given bounds (all shifts in reach when it has none).
std::vector<Point> periodic_point_images_near_bounds(const std::optional<RegionBounds>& bounds, Point q,
                                                     const RegionBounds& box, bool periodic_x, bool periodic_y,
                                                     const std::optional<LayoutBasis>& basis);
// Whether `test` holds for one of those images, taken in the same order; stops at the first.
bool any_periodic_image_near_bounds(const std::optional<RegionBounds>& bounds, Point q, const RegionBounds& box,
                                    bool periodic_x, bool periodic_y, const std::optional<LayoutBasis>& basis,
                                    bool (*test)(Point, void*), void* context);

// ---- exact polygon unions --------------------------------------------------------------------
struct PreparedPolygon {
    Ring ring;  // counter-clockwise
    RegionBounds clipped;
};

float exact_axis_aligned_rectangle_bounds_union_area(const std::vector<RegionBounds>& rects);
std::optional<float> exact_convex_polygon_region_union_area(const RegionRefs& regions, const RegionBounds& patch);
std::optional<float> exact_disjoint_simple_polygon_region_union_area(const RegionRefs& regions,
                                                                     const RegionBounds& patch);
std::optional<float> exact_simple_polygon_region_union_area(const RegionRefs& regions, const RegionBounds& patch);
std::optional<float> exact_rectangle_simple_polygon_region_union_area(const RegionRefs& regions,
                                                                      const RegionBounds& patch);
std::optional<float> exact_simple_polygon_union_area_from_polygons(const std::vector<Ring>& rings,
                                                                   const RegionBounds& patch);
float exact_simple_polygon_union_area_from_prepared(std::vector<PreparedPolygon> polys, const RegionBounds& patch);
float simple_polygon_union_height_at_x(const std::vector<PreparedPolygon>& polys, const RegionBounds& patch, float x);

// ---- circles ---------------------------------------------------------------------------------
struct Circle {
    float cx = 0.0f;
    float cy = 0.0f;
    float r = 0.0f;
};

enum class BoundaryKind { Line, UpperArc, LowerArc };
struct BoundarySegment {
    BoundaryKind kind = BoundaryKind::Line;
    float a = 0.0f;
    float b = 0.0f;
    float c = 0.0f;
};

double circle_boundary_integral(const BoundarySegment& seg, float x0, float x1);
std::optional<float> exact_circle_region_union_area(const RegionRefs& regions, const RegionBounds& clip);
float exact_clipped_circle_union_area(const std::vector<Circle>& circles, const RegionBounds& clip);
float exact_unclipped_circle_union_area(const std::vector<Circle>& circles);
float circle_polygon_intersection_area(const Circle& circle, const Ring& polygon);
float circle_rectangle_intersection_area(const Circle& circle, const RegionBounds& rect);

// ---- circles with convex polygons and rectangles ---------------------------------------------
std::optional<float> exact_convex_polygon_union_area_from_polygons(const std::vector<Ring>& pieces);
std::optional<float> circle_convex_polygon_union_intersection_area(const Circle& circle,
                                                                   const std::vector<Ring>& pieces);
std::optional<float> exact_circle_convex_polygon_region_union_area(const RegionRefs& regions, const RegionBounds& clip);
std::optional<float> exact_circle_convex_polygons_region_union_area(const RegionRefs& regions, const RegionBounds& clip);
std::optional<float> exact_circle_rotated_rectangle_region_union_area(const RegionRefs& regions,
                                                                      const RegionBounds& clip);
std::optional<float> exact_circle_axis_aligned_rectangle_region_union_area(const RegionRefs& regions,
                                                                           const RegionBounds& clip);
std::optional<float> exact_circle_axis_aligned_rectangles_region_union_area(const RegionRefs& regions,
                                                                            const RegionBounds& clip);
std::optional<float> exact_circles_axis_aligned_rectangle_region_union_area(const RegionRefs& regions,
                                                                            const RegionBounds& clip);
std::optional<float> exact_circles_axis_aligned_rectangles_region_union_area(const RegionRefs& regions,
                                                                             const RegionBounds& clip);

// ---- ellipses --------------------------------------------------------------------------------
float ellipse_rectangle_intersection_area(Point center, float a, float b, const RegionBounds& rect,
                                          float rotate_degrees);
std::optional<float> exact_similar_oriented_ellipse_region_union_area(const RegionRefs& regions,
                                                                      const RegionBounds& clip);
std::optional<float> exact_disjoint_ellipse_region_union_area(const RegionRefs& regions, const RegionBounds& clip);
float circle_axis_aligned_ellipse_intersection_area_clipped(const Circle& c, Point ellipse_center, float a, float b,
                                                            const RegionBounds& clip);
float axis_aligned_ellipse_pair_intersection_area_clipped(Point c1, float a1, float b1, Point c2, float a2, float b2,
                                                          const RegionBounds& clip);
float rotated_ellipse_pair_intersection_area_clipped(Point c1, float a1, float b1, Point c2, float a2, float b2,
                                                     float rotate1, float rotate2, const RegionBounds& clip);
float circle_axis_aligned_ellipse_intersection_area(const Circle& c, Point ellipse_center, float a, float b);

// ---- mixed-shape exact unions -------------------------------------------------------------------
#define VORN_CG_ROUTE(name) std::optional<float> name(const RegionRefs& regions, const RegionBounds& clip)
VORN_CG_ROUTE(exact_axis_aligned_ellipse_pair_region_union_area);
VORN_CG_ROUTE(exact_rotated_ellipse_pair_region_union_area);
VORN_CG_ROUTE(exact_axis_aligned_ellipse_axis_aligned_rectangle_region_union_area);
VORN_CG_ROUTE(exact_rotated_ellipse_axis_aligned_rectangle_region_union_area);
VORN_CG_ROUTE(exact_ellipse_axis_aligned_rectangles_region_union_area);
VORN_CG_ROUTE(exact_disjoint_ellipses_axis_aligned_rectangles_region_union_area);
VORN_CG_ROUTE(exact_oriented_ellipse_rotated_rectangle_region_union_area);
VORN_CG_ROUTE(exact_circle_oriented_ellipse_region_union_area);
VORN_CG_ROUTE(exact_clipped_circle_rotated_ellipse_region_union_area);
VORN_CG_ROUTE(exact_circle_simple_polygon_region_union_area);
VORN_CG_ROUTE(exact_ellipse_convex_polygon_region_union_area);
VORN_CG_ROUTE(exact_ellipse_simple_polygon_region_union_area);
VORN_CG_ROUTE(exact_ellipse_convex_polygons_region_union_area);
VORN_CG_ROUTE(exact_circle_simple_polygons_region_union_area);
VORN_CG_ROUTE(exact_ellipse_simple_polygons_region_union_area);
VORN_CG_ROUTE(exact_disjoint_circles_convex_polygons_region_union_area);
VORN_CG_ROUTE(exact_circle_convex_polygons_disjoint_ellipses_region_union_area);
VORN_CG_ROUTE(exact_ellipse_convex_polygons_disjoint_circles_region_union_area);
VORN_CG_ROUTE(exact_circle_disjoint_ellipses_region_union_area);
VORN_CG_ROUTE(exact_ellipse_disjoint_circles_region_union_area);
VORN_CG_ROUTE(exact_circle_disjoint_mixed_shapes_region_union_area);
VORN_CG_ROUTE(exact_ellipse_disjoint_mixed_shapes_region_union_area);
VORN_CG_ROUTE(exact_rectangle_disjoint_mixed_shapes_region_union_area);
VORN_CG_ROUTE(exact_convex_polygon_disjoint_mixed_shapes_region_union_area);
VORN_CG_ROUTE(exact_disjoint_mixed_region_union_area);
VORN_CG_ROUTE(exact_component_mixed_region_union_area);
#undef VORN_CG_ROUTE
std::optional<float> exact_curve_convex_polygons_disjoint_mixed_shapes_region_union_area(const RegionRefs& regions,
                                                                                         const RegionBounds& clip,
                                                                                         const std::string& curve_kind);
std::optional<Ring> simple_polygon_for_region_clipped_to_bounds(const LeafletRegion& region, const RegionBounds& clip);
bool bounds_overlap(const RegionBounds& a, const RegionBounds& b);
std::optional<RegionBounds> clipped_region_bounds(const LeafletRegion& region, const RegionBounds& clip);
std::optional<float> exact_pair_region_union_area_without_disjoint(const LeafletRegion& a, const LeafletRegion& b,
                                                                   const RegionBounds& clip);
bool regions_disjoint_by_area(const LeafletRegion& a, const LeafletRegion& b, const RegionBounds& clip);

// ---- boolean-polygon backend and union dispatcher --------------------------------------------
std::optional<float> geo_polygonized_region_union_area(const RegionRefs& regions, const RegionBounds& patch);
std::optional<float> geo_nested_polygon_inset_area(const Ring& outer, const std::vector<Ring>& holes, float d);

// Topology-preserving Visvalingam–Whyatt simplification of a closed ring (first point not
// repeated): drops vertices whose effective triangle area is below the tolerance unless the
// shortcut would cross another edge or leave fewer than three points.
std::vector<std::pair<double, double>> simplify_ring_visvalingam(std::vector<std::pair<double, double>> ring,
                                                                 double tolerance);

float grid_region_union_area(const RegionRefs& regions, const RegionBounds& bounds, float cell);
float conservative_grid_region_union_error_bound(const RegionRefs& regions, const RegionBounds& bounds, float cell);

struct ExactRoute {
    const char* method;
    std::optional<float> (*route)(const RegionRefs&, const RegionBounds&);
};
const std::vector<ExactRoute>& exact_region_union_routes();

RegionAreaEstimate region_union_area_angstrom2(const RegionRefs& regions, const RegionBounds& patch);

}  // namespace vorn_membrane

// ---- protein boundary --------------------------------------------------------------------------
namespace vorn_membrane {

struct BoundaryCircle {
    Point center;
    float radius = 0.0f;
};
struct BoundaryPolygon {
    Ring ring;
    float buffer = 0.0f;
};
struct BoundaryComponents {
    std::vector<Ring> components;
    float buffer = 0.0f;
};
struct BoundaryNestedPolygon {
    Ring outer;
    std::vector<Ring> holes;
    float buffer = 0.0f;
};
struct BoundaryNestedPolygonForest {
    std::vector<Ring> rings;
    float buffer = 0.0f;
};

// The plane shape of a membrane's protein boundary, variants in tag order.
using ProteinBoundaryGeometry = std::variant<BoundaryCircle, BoundaryPolygon, BoundaryComponents,
                                             BoundaryNestedPolygon, BoundaryNestedPolygonForest>;

struct BoundaryArea {
    bool exact = true;
    float area = 0.0f;
};

float grown_hole_area_sum(const std::vector<Ring>& holes, float b);
float grown_hole_rectangle_area_sum(const std::vector<RegionBounds>& rects, float b);
float inset_grid_estimate(const std::vector<Ring>& rings, float b);
BoundaryArea polygon_boundary_area_estimate(const Ring& ring, float b);
BoundaryArea area_estimate(const ProteinBoundaryGeometry& geometry);

bool contains_point_with_margin(const ProteinBoundaryGeometry& geometry, Point p, float margin);
Point project_point(const ProteinBoundaryGeometry& geometry, Point p, float margin);
RegionBounds bounds(const ProteinBoundaryGeometry& geometry);

// Boolean-backend helpers of the boundary area: union of rings clipped to a ring; union of rings
// offset by a signed distance (round joins, simplified). Absent when a ring is degenerate.
std::optional<float> geo_union_clipped_area(const std::vector<Ring>& rings, const Ring& clip);
std::optional<float> geo_union_offset_area(const std::vector<Ring>& rings, float delta);

// Hull ordering keys.
float turning_angle_key(Point anchor, float reference_angle, Point p);
std::vector<std::size_t> turning_angle_order(Point anchor, float reference_angle, const std::vector<Point>& points,
                                             std::vector<std::size_t> indices);
std::vector<Ring> forest_ring_order(std::vector<Ring> rings);
std::vector<Ring> component_ring_order(std::vector<Ring> rings);

// ---- hulls, alpha shapes and the boundary shape from projected protein points ---------------------
std::vector<Point> sorted_distinct_points(std::vector<Point> points);
Ring convex_hull(const std::vector<Point>& sorted_distinct);
bool hull_edge_intersects_existing(const Ring& hull, Point candidate, bool closing);
std::optional<Ring> ordered_concave_boundary(const std::vector<Point>& points);
Ring concave_hull(const std::vector<Point>& sorted_distinct);
float default_alpha_radius(const std::vector<Point>& points);
std::optional<std::vector<Ring>> alpha_shape_components(const std::vector<Point>& points, float alpha);
std::optional<Ring> alpha_shape(const std::vector<Point>& points, float alpha);
float convex_hull_area(const std::vector<Point>& points);
float buffered_convex_hull_area(const std::vector<Point>& points, float b);

bool polygon_components_are_disconnected(const std::vector<Ring>& components);
std::optional<std::pair<Ring, std::vector<Ring>>> nested_polygon_from_components(const std::vector<Ring>& components);
std::optional<std::vector<Ring>> nested_polygon_forest_from_components(const std::vector<Ring>& components);

// The fields of a membrane's protein_boundary request that shape the boundary.
struct BoundaryShapeRequest {
    std::string geometry = "circle";
    std::string radius_strategy = "outer";
    std::optional<float> radius_quantile;
    std::optional<Point> center_angstrom;
    std::optional<float> radius_angstrom;
    std::optional<float> alpha_radius_angstrom;
    float buffer_angstrom = 0.0f;
};

// The boundary shape from the projected protein points (in request order, then atom order).
// Callers handle the given-centre-and-radius circle and the no-point error before calling.
ProteinBoundaryGeometry boundary_geometry_from_points(const BoundaryShapeRequest& request,
                                                      const std::vector<Point>& points);


// ---- leaflet point constraints and geometry diagnostics ------------------------------------------
// The protein boundary is passed in built (null: the membrane has none); the caller builds it from
// the membrane request and passes its error on.
struct LayoutPoint {
    float x = 0.0f;
    float y = 0.0f;
    float radius = 0.0f;
};

struct LeafletGeometryConstraintDiagnostic {
    std::string name;
    std::string kind;
    std::string role;
    std::uint64_t violation_count = 0;
    float max_violation_angstrom = 0.0f;
};

struct LeafletGeometryDiagnostics {
    float tolerance_angstrom = 0.001f;
    std::uint64_t constraint_count = 0;
    std::uint64_t violation_count = 0;
    float max_violation_angstrom = 0.0f;
    std::vector<LeafletGeometryConstraintDiagnostic> constraints;
};

bool point_inside_layout_domain(const LayoutPoint& p, const RegionBounds& rect, bool periodic_x, bool periodic_y,
                                const std::optional<LayoutBasis>& basis);
bool leaflet_allows_point(const std::vector<LeafletRegion>& regions, Point p);
bool leaflet_allows_point_periodic_basis(const std::vector<LeafletRegion>& regions, Point p, const RegionBounds& rect,
                                         bool periodic_x, bool periodic_y, const std::optional<LayoutBasis>& basis);

// The regions of a leaflet binned by their bounds, so that a point is tested only against the
// regions whose bounds (or one of their periodic images) reach it. The bins are taken in the
// frame the periodic images are taken in: fractions of the period along a periodic axis (of the
// basis vectors for a skewed cell), where a region's bounds wrap round, and plain lengths along an
// open axis.
class RegionLookup {
public:
    RegionLookup(const std::vector<LeafletRegion>& regions, const RegionBounds& rect, bool periodic_x, bool periodic_y,
                 const std::optional<LayoutBasis>& basis);
    // The answer of leaflet_allows_point_periodic_basis.
    bool allows(Point p) const;
    // Whether a region with `role` holds p or one of its periodic images.
    bool any_holds(Point p, std::string_view role) const;

private:
    std::array<float, 2> frame(Point p) const;
    const std::vector<std::uint32_t>& candidates(Point p) const;
    bool holds(std::uint32_t region, Point p) const;

    std::vector<LeafletRegion> regions_;
    std::vector<std::optional<RegionBounds>> region_bounds_;
    std::vector<Ring> rings_;  // the transformed points of a polygon region
    RegionBounds rect_;
    bool px_, py_;
    std::optional<LayoutBasis> basis_;
    bool skewed_ = false;
    std::array<bool, 2> wraps_{};  // axis of the frame wraps round with period 1
    std::array<float, 2> origin_{}, extent_{};  // open axes: the bins' span
    std::size_t bins_ = 1;
    bool has_patch_ = false;
    std::vector<std::uint32_t> always_;                // regions without bounds
    std::vector<std::vector<std::uint32_t>> cells_;  // bins_ x bins_, always_ included
    std::vector<std::uint32_t> everything_;          // a point whose bin is not a number
};

bool membrane_allows_layout_point(const std::vector<LeafletRegion>& regions, const ProteinBoundaryGeometry* boundary,
                                  const LayoutPoint& p, const RegionBounds& rect, bool periodic_x, bool periodic_y,
                                  const std::optional<LayoutBasis>& basis);
void confine_points_to_protein_boundary(std::vector<LayoutPoint>& points, const ProteinBoundaryGeometry* boundary);
std::optional<LayoutPoint> project_to_region_legal_side_periodic(const LayoutPoint& p, const LeafletRegion& region,
                                                                 bool inside, const RegionBounds& rect,
                                                                 bool periodic_x, bool periodic_y,
                                                                 const std::optional<LayoutBasis>& basis);
std::optional<LayoutPoint> analytic_allowed_leaflet_projection_with_boundary(
    const LayoutPoint& p, const std::vector<LeafletRegion>& regions, const RegionBounds& rect, bool periodic_x,
    bool periodic_y, const std::optional<LayoutBasis>& basis, const ProteinBoundaryGeometry* boundary);
// Fails with "leaflet {} could not keep relaxed lipid point inside requested regions".
void confine_points_to_allowed_leaflet_regions(std::vector<LayoutPoint>& points, const std::string& leaflet_name,
                                               const std::vector<LeafletRegion>& regions,
                                               const ProteinBoundaryGeometry* boundary, const RegionBounds& rect,
                                               bool periodic_x, bool periodic_y, const std::optional<LayoutBasis>& basis);
LeafletGeometryDiagnostics leaflet_geometry_diagnostics(const std::vector<LeafletRegion>& regions,
                                                        const ProteinBoundaryGeometry* boundary,
                                                        const std::vector<LayoutPoint>& points,
                                                        const RegionBounds& rect, bool periodic_x, bool periodic_y,
                                                        const std::optional<LayoutBasis>& basis);

}  // namespace vorn_membrane

// ---- protein boundary from inserted proteins, footprints and leaflet exclusions ------------------

namespace vorn_membrane {

struct Vec3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

struct InsertedPlacementInput {
    std::string center_method = "cog";
    Vec3 center_angstrom;
    std::array<float, 3> rotate_degrees_xyz{};
};

struct ComponentFootprintInput {
    std::optional<Point> center_angstrom;
    std::optional<float> radius_angstrom;
    float buffer_angstrom = 5.0f;
};

// One inserted protein with its atoms as stored in its coordinate file (read by the caller; absent
// when the protein names no coordinate file).
struct InsertedProteinInput {
    std::string name;
    std::uint64_t count = 1;
    std::optional<std::vector<Vec3>> atoms;
    // The reader's message when the coordinate file could not be read (atoms then absent): the
    // steps that read the file report it, each at its own place in the build.
    std::optional<std::string> read_error;
    InsertedPlacementInput placement;
    std::optional<ComponentFootprintInput> footprint;
};

// The membrane's protein_boundary request.
struct ProteinBoundaryRequestInput : BoundaryShapeRequest {
    std::optional<std::string> protein;
    float bead_exclusion_radius_angstrom = 1.32f;
};

struct ExclusionZoneOut {
    std::string name;
    Point center_angstrom;
    float radius_angstrom = 0.0f;
};

// The fixed body rotation of an inserted component (applied to the offset from its reference point).
using BodyRotation = std::function<Vec3(Vec3 offset, const std::array<float, 3>& rotate_degrees_xyz)>;

// Placed atom positions of a protein: offset from the "cog" (or origin for "none") reference,
// rotated, moved to the placement centre. Fails with "protein {} placement center_method must be
// cog or none, got {}" for another method when the protein has atoms.
std::vector<Vec3> placed_protein_atoms(const InsertedProteinInput& protein, const BodyRotation& rotate);

// The membrane's protein boundary; nothing when `request` is null. Fails (std::runtime_error)
// with the messages of the boundary construction.
std::optional<ProteinBoundaryGeometry> protein_boundary_geometry(const std::string& membrane_name,
                                                                 const ProteinBoundaryRequestInput* request,
                                                                 const std::vector<InsertedProteinInput>& proteins,
                                                                 const BodyRotation& rotate);

bool atom_in_leaflet_window(const std::string& side, float center_z, float z);
// One disc per protein with a footprint, where the protein is placed (its first copy: placement
// centre and fixed rotation).
std::vector<ExclusionZoneOut> protein_component_exclusions(const std::vector<InsertedProteinInput>& proteins,
                                                           const BodyRotation& rotate);
std::vector<ExclusionZoneOut> boundary_protein_exclusions_for_leaflet(const ProteinBoundaryRequestInput* request,
                                                                      float center_z, const std::string& side,
                                                                      const std::vector<InsertedProteinInput>& proteins,
                                                                      const BodyRotation& rotate);
float protein_footprint_area_for_leaflet(const ProteinBoundaryRequestInput* request, float center_z,
                                         const std::string& side, const std::vector<LeafletRegion>& regions,
                                         const std::vector<InsertedProteinInput>& proteins, const BodyRotation& rotate);
float boundary_protein_exclusion_area_for_leaflet(const RegionBounds& rect, const std::string& membrane_name,
                                                  const ProteinBoundaryRequestInput* request, float center_z,
                                                  const std::string& side,
                                                  const std::vector<InsertedProteinInput>& proteins,
                                                  const BodyRotation& rotate);

}  // namespace vorn_membrane
