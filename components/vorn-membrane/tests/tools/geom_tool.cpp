// Test-only command line over the membrane leaflet geometry, used by the Python peer-comparison
// tests and the benchmarks. Reads one JSON request on standard input and prints JSON.
//
//   {"op": "union", "regions": [...], "patch": [min_x, max_x, min_y, max_y]}
//   {"op": "single", "region": {...}}
//   {"op": "inset", "outer": [[x, y], ...], "holes": [[[x, y], ...]], "d": 1.0}
//   {"op": "boundary_area", "variant": "nested", "rings": [outer, hole, ...], "buffer": 1.0}
//   {"op": "hull", "kind": "convex"|"concave"|"alpha"|"alpha_components"|"default_alpha", "points": [...]}
//   {"op": "boundary_shape", "geometry": "alpha_shape", "points": [...], ...}  (bench_boundary_shape: timed)
//   {"op": "bench_confine", "regions": [...], "boundary_circle": [x, y, r], "rect": [...], "points": [[x, y, r]]}
//   {"op": "records"}                 the sample result, events and schema documents
//   {"op": "read_environment"|"read_outputs", "text": "..."}   the record read back, or its error
//   {"op": "grid", "regions": [...], "bounds": [...], "cell": 0.5}
//   {"op": "bench_union", "regions": [...], "patch": [...], "repeat": N}   mean microseconds per call
//   {"op": "bench_grid", "regions": [...], "patch": [...], "repeat": N}    same, grid fallback forced
// Regions use the request form: {"shape": "circle", "center_angstrom": [x, y], "radius_angstrom": r}, ...

#include <chrono>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "../contract/result_sample.hpp"
#include "vorn_membrane/geometry/region.hpp"
#include "vorn_membrane/contract/result.hpp"

namespace {
using namespace vorn_membrane;
using nlohmann::json;

Point point_of(const json& j) { return {j.at(0).get<float>(), j.at(1).get<float>()}; }

Ring ring_of(const json& j) {
    Ring r;
    for (const json& p : j) r.push_back(point_of(p));
    return r;
}

LeafletRegion region_of(const json& j) {
    LeafletRegion r;
    r.name = j.value("name", "r");
    r.role = j.value("role", "patch");
    const std::string shape = j.at("shape");
    const float rot = j.value("rotate_degrees", 0.0f);
    if (shape == "circle") {
        r.geometry = RegionGeometry::circle(point_of(j.at("center_angstrom")), j.at("radius_angstrom").get<float>());
    } else if (shape == "ellipse") {
        const json& rr = j.at("radius_angstrom");
        r.geometry = RegionGeometry::ellipse(point_of(j.at("center_angstrom")), rr.at(0), rr.at(1), rot);
    } else if (shape == "rectangle") {
        const json& s = j.at("size_angstrom");
        r.geometry = RegionGeometry::rectangle(point_of(j.at("center_angstrom")), s.at(0), s.at(1), rot);
    } else {
        std::optional<Point> scale;
        if (j.contains("scale_xy") && !j.at("scale_xy").is_null()) scale = point_of(j.at("scale_xy"));
        r.geometry = RegionGeometry::polygon(ring_of(j.at("points_angstrom")), rot, scale);
    }
    return r;
}

RegionBounds bounds_of(const json& j) { return {j.at(0), j.at(1), j.at(2), j.at(3)}; }

json estimate_json(const RegionAreaEstimate& e) {
    json out{{"method", e.method}, {"area_angstrom2", e.area_angstrom2}, {"exact", e.exact}};
    out["error_bound_angstrom2"] = e.error_bound_angstrom2 ? json(*e.error_bound_angstrom2) : json(nullptr);
    return out;
}
}  // namespace

int main() {
    try {
        const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        const json req = json::parse(text);
        const std::string op = req.at("op");
        std::vector<LeafletRegion> regions;
        if (req.contains("regions"))
            for (const json& r : req.at("regions")) regions.push_back(region_of(r));
        RegionRefs refs;
        for (const LeafletRegion& r : regions) refs.push_back(&r);
        json out;
        if (op == "union") {
            out = estimate_json(region_union_area_angstrom2(refs, bounds_of(req.at("patch"))));
        } else if (op == "single") {
            out = estimate_json(region_area_estimate(region_of(req.at("region"))));
        } else if (op == "inset") {
            std::vector<Ring> holes;
            for (const json& h : req.value("holes", json::array())) holes.push_back(ring_of(h));
            const auto a = geo_nested_polygon_inset_area(ring_of(req.at("outer")), holes, req.at("d").get<float>());
            out = {{"area", a ? json(*a) : json(nullptr)}};
        } else if (op == "boundary_area") {
            // {"variant": "polygon"|"components"|"nested"|"forest", "rings": [...], "buffer": b}
            std::vector<Ring> rings;
            for (const json& r : req.at("rings")) rings.push_back(ring_of(r));
            const float b = req.value("buffer", 0.0f);
            const std::string v = req.at("variant");
            ProteinBoundaryGeometry g = BoundaryPolygon{rings.empty() ? Ring{} : rings[0], b};
            if (v == "components") g = BoundaryComponents{rings, b};
            if (v == "nested") g = BoundaryNestedPolygon{rings.at(0), std::vector<Ring>(rings.begin() + 1, rings.end()), b};
            if (v == "forest") g = BoundaryNestedPolygonForest{rings, b};
            const BoundaryArea a = area_estimate(g);
            out = {{"exact", a.exact}, {"area", a.area}};
        } else if (op == "hull") {
            // {"kind": "convex"|"concave"|"alpha"|"alpha_components"|"default_alpha", "points": [...], "alpha": a}
            const Ring pts = ring_of(req.at("points"));
            const std::string kind = req.at("kind");
            auto ring_json = [](const Ring& r) {
                json a = json::array();
                for (const Point& p : r) a.push_back({p.x, p.y});
                return a;
            };
            if (kind == "convex") out = {{"ring", ring_json(convex_hull(sorted_distinct_points(pts)))}};
            if (kind == "concave") out = {{"ring", ring_json(concave_hull(sorted_distinct_points(pts)))}};
            if (kind == "default_alpha") out = {{"alpha", default_alpha_radius(pts)}};
            if (kind == "alpha") {
                const auto r = alpha_shape(pts, req.at("alpha").get<float>());
                out = {{"ring", r ? ring_json(*r) : json(nullptr)}};
            }
            if (kind == "alpha_components") {
                const auto c = alpha_shape_components(pts, req.at("alpha").get<float>());
                json rings = json::array();
                if (c)
                    for (const Ring& r : *c) rings.push_back(ring_json(r));
                out = {{"rings", rings}};
            }
        } else if (op == "boundary_shape" || op == "bench_boundary_shape") {
            BoundaryShapeRequest br;
            br.geometry = req.value("geometry", "circle");
            br.radius_strategy = req.value("radius_strategy", "outer");
            if (req.contains("radius_quantile")) br.radius_quantile = req.at("radius_quantile").get<float>();
            if (req.contains("alpha_radius_angstrom")) br.alpha_radius_angstrom = req.at("alpha_radius_angstrom").get<float>();
            br.buffer_angstrom = req.value("buffer_angstrom", 0.0f);
            const Ring pts = ring_of(req.at("points"));
            const int repeat = op == "bench_boundary_shape" ? req.value("repeat", 10) : 1;
            const auto t0 = std::chrono::steady_clock::now();
            ProteinBoundaryGeometry g;
            for (int i = 0; i < repeat; ++i) g = boundary_geometry_from_points(br, pts);
            const double us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / repeat;
            auto ring_json = [](const Ring& r) {
                json a = json::array();
                for (const Point& p : r) a.push_back({p.x, p.y});
                return a;
            };
            static const char* names[] = {"Circle", "Polygon", "Components", "NestedPolygon", "NestedPolygonForest"};
            out = {{"variant", names[g.index()]}, {"microseconds", us}};
            json rings = json::array();
            if (const auto* c = std::get_if<BoundaryCircle>(&g)) {
                out["center"] = {c->center.x, c->center.y};
                out["radius"] = c->radius;
            }
            if (const auto* p = std::get_if<BoundaryPolygon>(&g)) rings.push_back(ring_json(p->ring));
            if (const auto* c = std::get_if<BoundaryComponents>(&g))
                for (const Ring& r : c->components) rings.push_back(ring_json(r));
            if (const auto* n = std::get_if<BoundaryNestedPolygon>(&g)) {
                rings.push_back(ring_json(n->outer));
                for (const Ring& r : n->holes) rings.push_back(ring_json(r));
            }
            if (const auto* f = std::get_if<BoundaryNestedPolygonForest>(&g))
                for (const Ring& r : f->rings) rings.push_back(ring_json(r));
            out["rings"] = rings;
        } else if (op == "bench_confine") {
            // {"regions": [... with "role"], "boundary_circle": [cx, cy, r], "rect": [...], "points": [[x, y, r], ...]}
            const RegionBounds rect = bounds_of(req.at("rect"));
            const json& bc = req.at("boundary_circle");
            const ProteinBoundaryGeometry boundary = BoundaryCircle{{bc.at(0), bc.at(1)}, bc.at(2)};
            std::vector<LayoutPoint> original;
            for (const json& q : req.at("points")) original.push_back({q.at(0), q.at(1), q.at(2)});
            const int repeat = req.value("repeat", 10);
            double total = 0.0;
            std::vector<LayoutPoint> pts;
            for (int i = 0; i < repeat; ++i) {
                pts = original;
                const auto t0 = std::chrono::steady_clock::now();
                confine_points_to_protein_boundary(pts, &boundary);
                confine_points_to_allowed_leaflet_regions(pts, "bench", regions, &boundary, rect, false, false, {});
                total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            }
            std::size_t moved = 0;
            for (std::size_t i = 0; i < pts.size(); ++i) moved += (pts[i].x != original[i].x || pts[i].y != original[i].y);
            const auto diag = leaflet_geometry_diagnostics(regions, &boundary, pts, rect, false, false, {});
            out = {{"microseconds", total / repeat}, {"moved", moved}, {"violations", diag.violation_count}};
        } else if (op == "records") {
            // The hand-made result in both renderings, the three event lines and the schemas.
            const BuildResult r = samples::sample_build_result();
            out = {{"manifest_text", build_result_manifest_text(r)},
                   {"value", build_result_value(r)},
                   {"events", {build_event_line(BuildStarted{}), build_event_line(ChargeResolved{kBuildSchemaVersion, 0.1f}),
                               build_event_line(BuildComplete{})}},
                   {"result_schema", build_result_schema_document()},
                   {"event_schema", build_event_schema_document()},
                   {"environment_schema", build_environment_schema_document()},
                   {"outputs_schema", build_outputs_schema_document()}};
        } else if (op == "read_environment" || op == "read_outputs") {
            const std::string text = req.at("text");
            try {
                out = {{"value", op == "read_environment" ? build_environment_value(read_build_environment(text))
                                                          : build_outputs_value(read_build_outputs(text))}};
            } catch (const std::exception& e) {
                out = {{"read_error", e.what()}};
            }
        } else if (op == "grid") {
            const RegionBounds b = bounds_of(req.at("bounds"));
            const float cell = req.at("cell");
            out = {{"area", grid_region_union_area(refs, b, cell)},
                   {"bound", conservative_grid_region_union_error_bound(refs, b, cell)}};
        } else if (op == "bench_union" || op == "bench_grid" || op == "bench_geo") {
            const RegionBounds patch = bounds_of(req.at("patch"));
            const int repeat = req.value("repeat", 100);
            float sink = 0.0f;
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < repeat; ++i) {
                if (op == "bench_union") {
                    sink += region_union_area_angstrom2(refs, patch).area_angstrom2;
                } else if (op == "bench_geo") {
                    sink += geo_polygonized_region_union_area(refs, patch).value_or(0.0f);
                } else {
                    sink += grid_region_union_area(refs, patch, 1.0f) + grid_region_union_area(refs, patch, 0.5f);
                }
            }
            const double us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / repeat;
            out = {{"microseconds", us}, {"checksum", sink}};
        } else {
            throw std::runtime_error("unknown op " + op);
        }
        std::cout << out.dump() << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cout << json{{"error", e.what()}}.dump() << "\n";
        return 1;
    }
}
