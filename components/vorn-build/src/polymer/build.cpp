// Chain build driver.

#include "vorn_build/polymer/build.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <set>

#include "polymer/build_common.hpp"
#include "polymer/topology_common.hpp"
#include "quor_core/elements.hpp"
#include "text.hpp"
#include "quor_core/vector_math.hpp"
#include "vec3_ops.hpp"
#include "vorn_build/polymer/layout.hpp"
#include "vorn_build/polymer/param_source.hpp"
#include "vorn_pack/error.hpp"
#include "vorn_structure/coordinate_columns.hpp"
#include "vorn_structure/dispatch.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_build::polymer {

namespace {

namespace fs = std::filesystem;

using vec3::norm, vec3::scale, vec3::sub;

}  // namespace

// Phase in radians for one node: syndiotactic nodes 0, 1, 2, 3 get 0, pi, 0, pi. Only "atactic"
// draws from rng, so the other modes leave the random sequence of later draws unchanged.
float tacticity_phase(std::string_view tacticity, std::size_t node, quor_core::ChaChaRng& rng) {
    if (tacticity == "default" || tacticity == "training" || tacticity == "isotactic") return 0.0f;
    if (tacticity == "syndiotactic") return (node % 2 == 1) ? std::numbers::pi_v<float> : 0.0f;
    if (tacticity == "atactic") return rng.uniform_f32(0.0f, 2.0f * std::numbers::pi_v<float>);
    throw vorn_pack::PackError::invalid("unsupported polymer tacticity mode '" + std::string(tacticity) + "'");
}

// Unit direction from head to tail, using only the first name of each list. If one end is missing
// or not found, the centroid stands in for it; if both are, the fallback gives the direction.
Vec3 graph_template_axis(const ResidueTemplate& t, const std::vector<std::string>& heads,
                         const std::vector<std::string>& tails, const Vec3& fallback) {
    const auto names = name_map(t);
    std::optional<Vec3> head;
    if (!heads.empty())
        if (const auto it = names.find(trim(heads.front())); it != names.end()) head = t.atoms[it->second].position;
    Vec3 v;
    const auto tail = tails.empty() ? names.end() : names.find(trim(tails.front()));
    if (tail != names.end())
        v = sub(t.atoms[tail->second].position, head ? *head : t.centroid);
    else if (head)
        v = sub(t.centroid, *head);
    else
        v = fallback;
    // Too short a vector has no usable direction, for example when head and tail are the same
    // atom. The fallback then applies, and x if that is near zero as well.
    const float l = norm(v);
    if (l > 1e-6f) return scale(v, 1.0f / l);
    return unit_or_x(fallback);
}

// Distance from the centroid to the farthest atom that is not hydrogen, held between 0.65 and 4.0:
// 0.3 becomes 0.65 and 5.2 becomes 4.0. A template without atoms, or with hydrogens only, gets
// 0.65.
float template_collision_radius(const ResidueTemplate& t) {
    if (t.atoms.empty()) return 0.65f;
    float m = 0.0f;
    for (const auto& a : t.atoms) {
        const auto element = quor_core::normalize_element(a.element);
        if (element && *element == "H") continue;
        const float d = norm(sub(a.position, t.centroid));
        if (d > m) m = d;
    }
    return std::min(std::max(m, 0.65f), 4.0f);
}

// "out/chain.cif" gives "out/chain_built_solute.pdb". A path with no file name, such as "out/",
// gives "out/system_built_solute.pdb".
fs::path stage_polymer_output_path(const fs::path& path) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string stem = path.stem().string();
    if (stem.empty()) stem = "system";
    // Without a directory part the staged file sits beside the output with no "./" in front.
    const fs::path name = stem + "_built_solute.pdb";
    return path.has_parent_path() ? parent / name : name;
}

// Shifts all atoms by the same amount along an axis, so distances within the structure keep their
// values apart from rounding. Each axis is handled on its own.
void place_within_pdb_columns(vorn_structure::PackOutput& out) {
    // The PDB columns, less a little so that the written (rounded) figures stay inside them.
    constexpr float kLow = vorn_structure::kPdbColumns.low + 0.999f, kHigh = vorn_structure::kPdbColumns.high - 0.999f;
    for (int k = 0; k < 3; ++k) {
        float lo = std::numeric_limits<float>::infinity(), hi = -lo;
        for (const auto& a : out.atoms) {
            if (!std::isfinite(a.position[k])) continue;
            lo = std::min(lo, a.position[k]);
            hi = std::max(hi, a.position[k]);
        }
        // An axis is left alone if it has no finite coordinate (lo is still above hi), if it
        // already fits, or if the structure is wider than the columns, where no shift could help.
        if (!(lo <= hi) || (lo >= kLow && hi <= kHigh) || hi - lo > kHigh - kLow) continue;
        // The least move that brings both ends inside.
        const float shift = lo < kLow ? kLow - lo : kHigh - hi;
        // The width was checked above, so bringing one end in does not push the other out. If the
        // lowest atom is 3 below kLow, every atom moves by +3.
        for (auto& a : out.atoms) a.position[k] += shift;
    }
}

// Residue numbers start at 1 and the name lists at 0, so resid 3 reads entry 2; numbers below 1
// are treated as 1. Atoms whose residue is beyond either list, or not marked as applied, keep
// their name.
void apply_residue_names(PolymerBuiltArtifact& artifact) {
    const auto& names = artifact.residue_names;
    const auto& applied = artifact.residue_names_applied;
    for (auto& a : artifact.output.atoms) {
        const std::size_t r = static_cast<std::size_t>(std::max(a.resid, 1) - 1);
        if (r < names.size() && r < applied.size() && applied[r]) a.resname = names[r];
    }
}

// The shift is made in out itself, so the caller's coordinates afterwards match the written file.
// Writer errors are rethrown as PackError, the error type this builder raises.
std::string write_polymer_pdb(vorn_structure::PackOutput& out, const std::string& path) {
    place_within_pdb_columns(out);
    try {
        return vorn_structure::write_output(out, {path, "pdb", 1.0f}, false, !out.bonds.empty(), false, 0.0f).path;
    } catch (const vorn_structure::StructureError& e) {
        throw vorn_pack::PackError::from(e);
    }
}

// Returns a message if the graph would exceed the atom or rotatable-entry limit, and nothing if it
// fits. Both figures are counted from the templates, without placing an atom.
std::optional<std::string> graph_budget_problem(const std::vector<GraphNodeSpec>& nodes,
                                                const std::vector<GraphEdgeSpec>& edges, std::size_t root,
                                                const TemplateMap& templates, const ResidueTemplate& fallback) {
    const std::size_t n = nodes.size();
    std::uint64_t atom_total = 0;
    for (const GraphNodeSpec& node : nodes) {
        atom_total += template_for_node(node, templates, fallback).atoms.size();
        if (atom_total > kMaxBuiltAtoms)
            return "polymer graph would place more than " + std::to_string(kMaxBuiltAtoms) +
                   " atoms; the builder places at most " + std::to_string(kMaxBuiltAtoms) + " atoms per structure";
    }
    // Each rotatable edge lists every atom of the branch it turns, so a chain's lists grow with the
    // square of its length: they are counted before any is made. A node places its template's
    // atoms but the leaving atoms of its junctions.
    std::vector<std::set<std::string>> leaving(n);
    // Names are collected in sets because several edges may remove the same atom of a node, which
    // must be subtracted once. Edge ends outside the node list are ignored.
    for (const GraphEdgeSpec& e : edges) {
        if (e.parent < n)
            for (const auto& name : e.parent_leaving_atoms) leaving[e.parent].insert(trim(name));
        if (e.child < n)
            for (const auto& name : e.child_leaving_atoms) leaving[e.child].insert(trim(name));
    }
    std::vector<std::uint64_t> below(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        for (const auto& atom : template_for_node(nodes[i], templates, fallback).atoms)
            if (!leaving[i].contains(trim(atom.name))) ++below[i];
    const GraphTree tree = graph_tree(n, edges, root);
    std::uint64_t entries = 0;
    // Walks the tree order backwards so that a branch is complete before it is added to its
    // parent; position 0, the root, is not visited. A chain of four nodes with 10 atoms each adds
    // 10, 20 and 30, so its three edges hold 60 entries.
    for (std::size_t k = tree.order.size(); k-- > 1;) {
        const std::size_t g = tree.order[k];
        if (!tree.parent[g] || *tree.parent[g] >= n) continue;
        below[*tree.parent[g]] += below[g];
        if (tree.parent_edge[g]) entries += below[g];
    }
    if (entries > kMaxRotatableEntries)
        return "polymer graph is too large to build: its rotatable branches hold " + std::to_string(entries) +
               " atom entries; at most " + std::to_string(kMaxRotatableEntries) + " are kept";
    return std::nullopt;
}

// Runs the same budget check straight from a parameter source. The middle training residue serves
// as fallback, index 1 of three, and the last residue of a repeated name wins. An empty graph or a
// source without residues reports no problem here.
std::optional<std::string> polymer_graph_budget_problem(const std::string& param_source, const std::vector<GraphNodeSpec>& nodes,
                                                        const std::vector<GraphEdgeSpec>& edges, std::size_t root) {
    if (nodes.empty()) return std::nullopt;
    const std::vector<ResidueTemplate> training =
        group_residues(detail::read_training_molecule(resolve_polymer_param_source(param_source).string()));
    if (training.empty()) return std::nullopt;
    TemplateMap templates;
    for (const ResidueTemplate& t : training) templates.insert_or_assign(t.name, t);
    return graph_budget_problem(nodes, edges, root, templates, training[training.size() / 2]);
}

// Moving atoms makes the stored QC report stale, so it is recomputed, but only if something moved.
std::size_t restore_stereo_centres(PolymerBuiltArtifact& artifact) {
    const std::size_t moved = enforce_all_stereo_centres(artifact.output, artifact.stereo_centres);
    if (moved > 0) artifact.qc_report = recompute_build_qc_report(artifact.output, artifact.qc_context);
    return moved;
}

// Tries to restore the centres first, and throws only if one is still off afterwards. The message
// counts all such centres but names just the first, with its atom number starting at 1.
void ensure_stereo_centres_hold(PolymerBuiltArtifact& artifact) {
    restore_stereo_centres(artifact);
    const auto& out = artifact.output;
    const auto& centres = artifact.stereo_centres;
    const auto first = std::find_if(centres.begin(), centres.end(),
                                    [&](const StereoCentre& c) { return stereo_centre_off_sense(out, c); });
    if (first == centres.end()) return;
    const auto& a = out.atoms[first->centre];
    throw vorn_pack::PackError::invalid("build QC failed: " + std::to_string(stereo_centres_off_sense(out, centres)) +
                                        " stereocentre(s) lost the sense the build gave them; first atom " +
                                        std::to_string(first->centre + 1) + " (" + a.name + " of residue " +
                                        std::to_string(a.resid) + ")");
}

}  // namespace vorn_build::polymer
