#include "vorn_pack/agent/pipeline.hpp"

#include <quor_core/disjoint_sets.hpp>
#include <quor_core/inertia.hpp>
#include <quor_core/quaternion.hpp>

#include "../pack_ops.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace vorn_pack::agent {

using Vec3f = std::array<float, 3>;

namespace {

// The mean position of a non-empty list, in double precision.
std::array<double, 3> centroid_of(const std::vector<Vec3f>& pos) {
    std::array<double, 3> c{0.0, 0.0, 0.0};
    for (const auto& p : pos)
        for (int k = 0; k < 3; ++k) c[k] += p[k];
    for (double& v : c) v /= static_cast<double>(pos.size());
    return c;
}

}  // namespace

float centroid_radius(const std::vector<Vec3f>& pos) {
    if (pos.empty()) return 0.0f;
    const auto c = centroid_of(pos);
    double r2 = 0.0;
    for (const auto& p : pos) {
        const double dx = p[0] - c[0], dy = p[1] - c[1], dz = p[2] - c[2];
        r2 = std::max(r2, dx * dx + dy * dy + dz * dz);
    }
    return static_cast<float>(std::sqrt(r2));
}

namespace {

// Branches and rings of a chain of residues, read from the bonds between residues: a residue bonded
// to three or more others is a branch point, and a cycle among residues is a ring. Atom-level branch
// points and rings (a carbon with three neighbours, a phenyl side group) do not make a chain branched
// or cyclic.
std::pair<bool, bool> residue_level_shape(const vorn_topology::TopologyGraph& graph) {
    std::map<std::int64_t, std::set<std::int64_t>> neighbours;
    for (const auto& r : graph.residues) neighbours[static_cast<std::int64_t>(r.resid)];
    // Every distinct atom pair bonded across residues counts: two residues joined by two bonds (a
    // ring of two) close a ring as surely as three joined in a triangle.
    std::set<std::pair<std::uint64_t, std::uint64_t>> bonds;
    for (const auto& b : graph.inter_residue_bonds) {
        if (b.resid_a == b.resid_b) continue;
        neighbours[b.resid_a].insert(b.resid_b);
        neighbours[b.resid_b].insert(b.resid_a);
        bonds.insert(std::minmax(b.a, b.b));
    }
    bool branched = false;
    for (const auto& [_, next] : neighbours) branched = branched || next.size() >= 3;
    const std::size_t edges = bonds.size();
    // Connected parts: a forest of v residues in p parts has v - p bonds; more close a ring.
    // Residues are numbered in id order; a part is counted once, at its smallest residue.
    std::map<std::int64_t, std::uint32_t> number;
    for (const auto& [id, _] : neighbours) number.emplace(id, static_cast<std::uint32_t>(number.size()));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
    for (const auto& [id, next] : neighbours)
        for (const std::int64_t other : next) links.emplace_back(number.at(id), number.at(other));
    const auto smallest = quor_core::smallest_of_parts(neighbours.size(), links);
    std::size_t parts = 0;
    for (std::uint32_t r = 0; r < smallest.size(); ++r) parts += smallest[r] == r ? 1 : 0;
    return {branched, edges > neighbours.size() - parts};
}

}  // namespace

std::string graph_architecture(const vorn_topology::TopologyGraph& graph) {
    bool branched = !graph.branch_points.empty();
    bool cyclic = !graph.cycle_basis.empty();
    // A chain of residues is classed by how its residues connect; a single residue by its atoms.
    if (graph.residues.size() > 1) std::tie(branched, cyclic) = residue_level_shape(graph);
    if (branched && cyclic) return "branched_cyclic";
    if (branched) return "branched";
    if (cyclic) return "cyclic";
    return "linear";
}

namespace {

// The margin frame shared by the three region shapes.
Region frame(const Vec3f& box, float margin) {
    Region r;
    for (int k = 0; k < 3; ++k) {
        r.lo[k] = margin * box[k];
        r.hi[k] = std::max(box[k] - margin * box[k], margin * box[k] + 2.0f);
    }
    return r;
}

// Part `slot` of `parts` along axis k of the frame; the last part keeps the frame's upper bound.
void cut(Region& r, int k, std::uint64_t slot, std::uint64_t parts) {
    const float span = std::max(r.hi[k] - r.lo[k], 2.0f);
    const float width = span / static_cast<float>(parts);
    const float lower = r.lo[k];
    r.lo[k] = lower + static_cast<float>(slot) * width;
    if (slot + 1 < parts) r.hi[k] = lower + static_cast<float>(slot + 1) * width;
}

int dominant_axis(const Vec3f& v) {
    const float x = std::fabs(v[0]), y = std::fabs(v[1]), z = std::fabs(v[2]);
    if (x >= y && x >= z) return 0;
    return y >= z ? 1 : 2;
}

Vec3f unit_or_z(Vec3f v) {
    const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (!(len > 1e-6f)) return {0.0f, 0.0f, 1.0f};
    return {v[0] / len, v[1] / len, v[2] / len};
}

// Room left between a confined molecule and its region's faces.
constexpr float kRegionSlackAngstrom = 1.0f;

// Extents of a set of points along its principal axes, longest first.
Vec3f principal_extents(const std::vector<Vec3f>& pos) {
    if (pos.empty()) return {0.0f, 0.0f, 0.0f};
    const auto c = centroid_of(pos);
    const auto axes = quor_core::principal_axes_of_points(pos, c);
    Vec3f out{};
    for (int a = 0; a < 3; ++a) {
        const auto& u = axes.axes[a];
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (const auto& p : pos) {
            const double t = (p[0] - c[0]) * u[0] + (p[1] - c[1]) * u[1] + (p[2] - c[2]) * u[2];
            lo = std::min(lo, t);
            hi = std::max(hi, t);
        }
        out[a] = std::isfinite(hi - lo) ? static_cast<float>(hi - lo) : 0.0f;
    }
    // A degenerate tensor gives no axes: the bounding box's edges stand in.
    if (out == Vec3f{0.0f, 0.0f, 0.0f}) {
        for (int k = 0; k < 3; ++k) {
            float lo = pos[0][k], hi = pos[0][k];
            for (const auto& p : pos) {
                lo = std::min(lo, p[k]);
                hi = std::max(hi, p[k]);
            }
            out[k] = hi - lo;
        }
    }
    std::sort(out.begin(), out.end(), std::greater<>());
    return out;
}

nlohmann::json triple(const Vec3f& v) {
    return nlohmann::json::array({static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2])});
}

}  // namespace

float principal_width(const std::vector<Vec3f>& positions) { return principal_extents(positions)[1]; }

Region clamp_region_bounds(Region r, const Vec3f& box) {
    for (int k = 0; k < 3; ++k) {
        const float length = box[k];
        const float lo = std::clamp(r.lo[k], 0.0f, std::max(length, 0.0f));
        const float hi = std::clamp(r.hi[k], 0.0f, std::max(length, 0.0f));
        const float thickness = std::max(hi - lo, std::max(std::min(0.12f * length, 8.0f), 2.0f));
        float lo2 = std::min(lo, length - thickness);
        float hi2 = std::min(lo2 + thickness, length);
        if (!(lo2 < hi2)) {
            lo2 = 0.0f;
            hi2 = length;
        }
        r.lo[k] = lo2;
        r.hi[k] = hi2;
    }
    return r;
}

Region slab_region_for_instance(const Vec3f& box, int axis, std::uint64_t i, std::uint64_t n, float margin) {
    Region r = frame(box, margin);
    cut(r, axis, i, std::max<std::uint64_t>(n, 1));
    return clamp_region_bounds(r, box);
}

Region outer_shell_region_for_instance(const Vec3f& box, int axis, std::uint64_t i, std::uint64_t n, float shell, float margin) {
    Region r = frame(box, margin);
    const float thickness = std::max(std::max(r.hi[axis] - r.lo[axis], 2.0f) * shell, 2.0f);
    if (i % 2 == 0) r.hi[axis] = r.lo[axis] + thickness;
    else r.lo[axis] = r.hi[axis] - thickness;
    const std::uint64_t slots = (std::max<std::uint64_t>(n, 1) + 1) / 2;
    cut(r, (axis + 1) % 3, std::min(slots - 1, i / 2), slots);
    return clamp_region_bounds(r, box);
}

Region central_grid_region_for_instance(const Vec3f& box, std::uint64_t i, std::uint64_t n, float margin) {
    Region r = frame(box, margin);
    const auto g = std::max<std::uint64_t>(
        static_cast<std::uint64_t>(std::ceil(std::cbrt(static_cast<float>(std::max<std::uint64_t>(n, 1))))), 1);
    const std::uint64_t cell[3] = {i % g, (i / g) % g, (i / (g * g)) % g};
    for (int k = 0; k < 3; ++k) cut(r, k, cell[k], g);
    return clamp_region_bounds(r, box);
}

std::uint64_t ArchitectureCohort::distinct_architecture_count() const {
    return static_cast<std::uint64_t>(linear_instances > 0) + (branched_instances > 0) + (cyclic_instances > 0) +
           (branched_cyclic_instances > 0);
}

nlohmann::json ArchitectureCohort::value() const {
    return {{"typed_component_count", typed_component_count},
            {"typed_instance_count", typed_instance_count},
            {"linear_instances", linear_instances},
            {"branched_instances", branched_instances},
            {"cyclic_instances", cyclic_instances},
            {"branched_cyclic_instances", branched_cyclic_instances},
            {"distinct_architecture_count", distinct_architecture_count()}};
}

ArchitectureCohort architecture_cohort(const std::vector<ResolvedComponent>& components) {
    ArchitectureCohort c;
    for (const auto& component : components) {
        if (!component.graph) continue;
        ++c.typed_component_count;
        c.typed_instance_count += component.count;
        const std::string arch = graph_architecture(*component.graph);
        (arch == "linear"     ? c.linear_instances
         : arch == "branched" ? c.branched_instances
         : arch == "cyclic"   ? c.cyclic_instances
                              : c.branched_cyclic_instances) += component.count;
    }
    return c;
}

std::optional<Vec3f> graph_alignment_axis(const ResolvedComponent& c) {
    if (!c.graph || c.graph->alignment_paths.empty()) return std::nullopt;
    const auto& ids = c.graph->alignment_paths.front().residue_ids;
    if (ids.empty() || ids.front() == ids.back()) return std::nullopt;
    auto centroid = [&](std::uint64_t id) -> std::optional<Vec3f> {
        double s[3] = {0, 0, 0};
        std::size_t n = 0;
        for (const auto& atom : c.graph->atoms) {
            if (atom.resid < 0 || static_cast<std::uint64_t>(atom.resid) != id) continue;
            for (int k = 0; k < 3; ++k) s[k] += atom.position[k];
            ++n;
        }
        if (n == 0) return std::nullopt;
        return Vec3f{static_cast<float>(s[0] / n), static_cast<float>(s[1] / n), static_cast<float>(s[2] / n)};
    };
    const auto a = centroid(ids.front());
    const auto b = centroid(ids.back());
    if (!a || !b) return std::nullopt;
    return unit_or_z({(*b)[0] - (*a)[0], (*b)[1] - (*a)[1], (*b)[2] - (*a)[2]});
}

std::optional<std::pair<std::vector<quor_core::ConstraintSpec>, nlohmann::json>> graph_packing_helper(
    const ResolvedComponent& component, const ArchitectureCohort& cohort, std::string_view mode, const Vec3f& box,
    const std::optional<Vec3f>& axis, std::uint64_t i, std::uint64_t n, const std::optional<Vec3f>& orientation) {
    if (!component.graph) return std::nullopt;
    if (mode != "amorphous_bulk" && mode != "backbone_aligned_bulk") return std::nullopt;
    const auto& graph = *component.graph;
    const std::string arch = graph_architecture(graph);
    const std::vector<std::string> classes = graph_port_classes(graph);
    const bool has_classes = !classes.empty();
    const std::uint64_t distinct = cohort.distinct_architecture_count();
    const bool open_ports = !graph.open_ports.empty();
    const char* cap_state = open_ports ? "open_ports_present" : !graph.applied_caps.empty() ? "capped_ports_only" : "neutral";
    const Vec3f reference = axis ? *axis : component_principal_axis(component);
    const int dominant = dominant_axis(reference);
    int selector = dominant;
    if (has_classes) {
        std::uint64_t h = 0;
        for (const auto& name : classes)
            for (unsigned char byte : name) h = h * 33 + byte;
        selector = static_cast<int>(h % 3);
    }
    auto pc = [&](const char* without, const char* with) { return has_classes ? with : without; };

    Region region;
    std::string region_policy;
    std::string port_policy = "none";
    if (mode == "amorphous_bulk") {
        if (open_ports) {
            if (arch == "linear") {
                region = outer_shell_region_for_instance(box, selector, i, n, 0.24f, 0.06f);
                region_policy = pc("open_port_shell_faces", "port_class_shell_faces");
                port_policy = pc("free_end_distribution", "port_class_edge_exposure");
            } else {
                const float margin = arch == "branched" ? 0.12f : arch == "cyclic" ? 0.18f : 0.16f;
                region = slab_region_for_instance(box, selector, i, n, margin);
                region_policy = arch == "branched" ? pc("open_port_access_bands", "port_class_access_bands")
                                : arch == "cyclic" ? pc("open_port_ring_bands", "port_class_ring_bands")
                                                   : pc("open_port_branched_ring_bands", "port_class_branched_ring_bands");
                port_policy = pc("free_port_preserved", "port_class_access_preserved");
            }
        } else if (distinct > 1) {
            if (arch == "linear") {
                region = outer_shell_region_for_instance(box, dominant, i, n, 0.2f, 0.08f);
                region_policy = "mixed_outer_shell_faces";
            } else {
                const float margin = arch == "branched" ? 0.18f : arch == "cyclic" ? 0.24f : 0.22f;
                region = central_grid_region_for_instance(box, i, n, margin);
                region_policy = arch == "branched" ? "mixed_central_core_grid" : arch == "cyclic" ? "mixed_ring_core_grid"
                                                                                                  : "mixed_branched_ring_core_grid";
            }
        } else {
            if (arch == "linear") {
                region = slab_region_for_instance(box, dominant, i, n, 0.08f);
                region_policy = "dominant_axis_slabs";
            } else {
                const float margin = arch == "branched" ? 0.16f : arch == "cyclic" ? 0.22f : 0.2f;
                region = central_grid_region_for_instance(box, i, n, margin);
                region_policy = arch == "branched" ? "central_core_grid" : arch == "cyclic" ? "ring_core_grid" : "branched_ring_core_grid";
            }
        }
    } else {
        const int aligned = axis ? dominant_axis(*axis) : 2;
        if (open_ports) {
            region = outer_shell_region_for_instance(box, aligned, i, n, 0.2f, 0.06f);
            region_policy = "aligned_outer_shell_faces";
            port_policy = pc("alignment_path_exposed", "alignment_path.port_class_exposed");
        } else {
            region = slab_region_for_instance(box, aligned, i, n, 0.06f);
            region_policy = "alignment_axis_slabs";
        }
    }

    // The region must hold the copy it confines, in the orientations the packer tries: a freely
    // rotated copy needs the diameter of its bounding sphere (about its centroid, as the packer
    // centres it) on every edge; an aligned copy needs its length along the alignment axis and its
    // width across. A shorter edge is widened about its centre, within the box; a box that cannot
    // hold the molecule drops the region.
    const Vec3f extents = principal_extents(component.solute.positions);
    Vec3f needed{};
    // Where the copy stands about its centroid along each box axis, once its orientation is known.
    std::optional<std::pair<Vec3f, Vec3f>> span;
    if (mode == "amorphous_bulk") {
        const float diameter = 2.0f * centroid_radius(component.solute.positions);
        needed = {diameter, diameter, diameter};
    } else if (orientation && !component.solute.positions.empty()) {
        // The copy's bounding box in the orientation it is placed with, about its centroid: the
        // alignment turns the chain's own axis (its alignment path, which need not be a principal
        // axis) onto the box axis and spins each copy about it, so its principal extents can fall
        // short of what it spans along the box's edges.
        const auto& pos = component.solute.positions;
        const auto q = quor_core::Quaternion::from_packmol_euler((*orientation)[0], (*orientation)[1], (*orientation)[2]);
        const auto c = centroid_of(pos);
        Vec3f lo{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                 std::numeric_limits<float>::infinity()};
        Vec3f hi{-lo[0], -lo[1], -lo[2]};
        for (const auto& p : pos) {
            const Vec3f r = vorn_pack::rotate(q, {static_cast<float>(p[0] - c[0]), static_cast<float>(p[1] - c[1]),
                                          static_cast<float>(p[2] - c[2])});
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], r[k]);
                hi[k] = std::max(hi[k], r[k]);
            }
        }
        for (int k = 0; k < 3; ++k) needed[k] = hi[k] - lo[k];
        span = std::pair{lo, hi};
    } else {
        const int aligned = axis ? dominant_axis(*axis) : 2;
        for (int k = 0; k < 3; ++k) needed[k] = k == aligned ? extents[0] : extents[1];
    }
    bool widened = false, dropped = false;
    for (int k = 0; k < 3; ++k) {
        const float want = needed[k] + kRegionSlackAngstrom;
        if (region.hi[k] - region.lo[k] >= want) continue;
        widened = true;
        if (want > box[k]) {
            dropped = true;
            break;
        }
        const float centre = 0.5f * (region.lo[k] + region.hi[k]);
        const float lo = std::clamp(centre - 0.5f * want, 0.0f, box[k] - want);
        region.lo[k] = lo;
        region.hi[k] = lo + want;
    }
    // The packer keeps a copy's centroid its bounding radius away from the box's faces, whatever
    // the orientation. A region against a face must reach far enough into the box for a centroid
    // that far in to hold the copy: it is widened towards the box's middle where it does not.
    if (span && !dropped) {
        const float radius = centroid_radius(component.solute.positions);
        for (int k = 0; k < 3; ++k) {
            const float reach_hi = radius + span->second[k] + kRegionSlackAngstrom;
            if (region.hi[k] < reach_hi) {
                region.hi[k] = std::min(box[k], reach_hi);
                widened = true;
            }
            const float reach_lo = box[k] - radius + span->first[k] - kRegionSlackAngstrom;
            if (region.lo[k] > reach_lo) {
                region.lo[k] = std::max(0.0f, reach_lo);
                widened = true;
            }
        }
    }

    quor_core::ConstraintSpec constraint;
    constraint.mode = quor_core::ConstraintMode::Inside;
    constraint.shape = quor_core::shape::Box{{region.lo[0], region.lo[1], region.lo[2]}, {region.hi[0], region.hi[1], region.hi[2]}};
    nlohmann::json hint{
        {"component", component.name},
        {"instance_index", i + 1},
        {"instance_total", n},
        {"morphology_mode", mode},
        {"architecture", arch},
        {"cohort_policy", distinct > 1 ? "mixed_architecture_partitioned" : "single_architecture"},
        {"cohort_summary", cohort.value()},
        {"alignment_source", graph_alignment_axis(component) ? "topology_graph.alignment_path" : "principal_axis_fallback"},
        {"region_policy", region_policy},
        {"open_port_policy", port_policy},
        {"port_class_policy", has_classes ? "class_axis_partitioned" : "none"},
        {"port_classes", classes},
        {"cap_state", cap_state},
        {"applied_cap_count", graph.applied_caps.size()},
        {"constraint_shape", "inside_box"},
        {"region_box_angstrom", {{"min", triple(region.lo)}, {"max", triple(region.hi)}}},
        {"graph_summary",
         {{"build_mode", std::string(graph.build_plan.target_mode.text())},
          {"cycle_count", graph.cycle_basis.size()},
          {"branch_point_count", graph.branch_points.size()},
          {"open_port_count", graph.open_ports.size()},
          {"motif_count", graph.motif_instances.size()}}},
    };
    if (widened) {
        hint["region_relaxed"] = dropped ? "dropped: the box cannot hold the molecule" : "widened to hold the molecule";
        hint["molecule_extent_angstrom"] = triple(extents);
    }
    if (dropped) {
        hint["constraint_shape"] = "none";
        hint.erase("region_box_angstrom");
        return std::pair{std::vector<quor_core::ConstraintSpec>{}, std::move(hint)};
    }
    return std::pair{std::vector<quor_core::ConstraintSpec>{constraint}, std::move(hint)};
}

}  // namespace vorn_pack::agent
