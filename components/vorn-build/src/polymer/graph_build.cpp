// The chain build: training residues copied along the graph, turned at each junction, checked.

#include "vorn_build/polymer/build.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <set>
#include <system_error>

#include "polymer/build_common.hpp"
#include "polymer/cell_groups.hpp"
#include "polymer/topology_common.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/elements.hpp"
#include "quor_core/spatial_hash.hpp"
#include "text.hpp"
#include "quor_core/vector_math.hpp"
#include "vec3_ops.hpp"
#include "vorn_build/polymer/chem.hpp"
#include "vorn_build/polymer/layout.hpp"
#include "vorn_build/polymer/param_source.hpp"
#include "vorn_pack/error.hpp"
#include "vorn_structure/dispatch.hpp"

namespace vorn_build::polymer {

namespace {

// Pre-order entry and exit positions of every node in the breadth-first tree: node i lies in the
// subtree of g exactly when entry[g] <= entry[i] < exit[g], which `is_descendant` answers by
// walking up the tree. `at` lists the nodes in pre-order, so a subtree is the run of it from entry
// to exit: a pass over one subtree costs its own size, not the node count.
struct SubtreeIndex {
    std::vector<std::size_t> entry, exit, at;
    template <class Visit>
    void for_each_in(std::size_t g, Visit&& visit) const {
        for (std::size_t k = entry[g]; k < exit[g]; ++k) visit(at[k]);
    }
};

SubtreeIndex subtree_index(const GraphTree& tree, std::size_t n) {
    std::vector<std::vector<std::size_t>> children(n);
    std::vector<std::size_t> roots;
    for (std::size_t i = 0; i < n; ++i) {
        if (tree.parent[i] && *tree.parent[i] < n) children[*tree.parent[i]].push_back(i);
        else roots.push_back(i);
    }
    SubtreeIndex index{std::vector<std::size_t>(n, 0), std::vector<std::size_t>(n, 0), std::vector<std::size_t>(n, 0)};
    std::size_t clock = 0;
    std::vector<std::pair<std::size_t, std::size_t>> stack;  // node, next child
    for (std::size_t r : roots) {
        stack.push_back({r, 0});
        index.at[clock] = r;
        index.entry[r] = clock++;
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            if (next < children[node].size()) {
                const std::size_t child = children[node][next++];
                index.at[clock] = child;
                index.entry[child] = clock++;
                stack.push_back({child, 0});
            } else {
                index.exit[node] = clock;
                stack.pop_back();
            }
        }
    }
    return index;
}

namespace fs = std::filesystem;

using vec3::add, vec3::cross, vec3::dot, vec3::norm, vec3::scale, vec3::sub;

// The turns of quor_core's rotate_from_to_vec3 and rotate_about_axis_vec3 with their axis and
// trigonometry worked out once: applying one gives the same coordinates as the call, so a turn of
// a whole branch costs a few products an atom.
class Turn {
public:
    static Turn about_axis(const Vec3& axis, float angle) {
        Turn t;
        if (std::fabs(angle) <= 1e-8f) return t;
        return about_axis_unit(unit(axis), angle);
    }
    static Turn from_to(const Vec3& from, const Vec3& to) {
        Turn t;
        const Vec3 f = unit(from), g = unit(to);
        const float c = std::clamp(dot(f, g), -1.0f, 1.0f);
        if (c > 0.999999f) return t;
        if (c < -0.999999f) {
            t.kind_ = Kind::half;
            t.k_ = unit(cross(f, std::fabs(f[0]) < 0.9f ? Vec3{1.0f, 0.0f, 0.0f} : Vec3{0.0f, 1.0f, 0.0f}));
            return t;
        }
        return about_axis_unit(unit(cross(f, g)), std::acos(c));
    }
    Vec3 operator()(const Vec3& v) const noexcept {
        switch (kind_) {
            case Kind::none:
                return v;
            case Kind::half: {
                const float kd = 2.0f * dot(k_, v);
                return {kd * k_[0] - v[0], kd * k_[1] - v[1], kd * k_[2] - v[2]};
            }
            case Kind::rotate:
                break;
        }
        const Vec3 kv = cross(k_, v);
        const float kd = dot(k_, v) * (1.0f - c_);
        return {v[0] * c_ + kv[0] * s_ + k_[0] * kd, v[1] * c_ + kv[1] * s_ + k_[1] * kd,
                v[2] * c_ + kv[2] * s_ + k_[2] * kd};
    }

private:
    enum class Kind { none, half, rotate };
    // As quor_core normalises: divided by the length, (1, 0, 0) for a (nearly) zero vector.
    static Vec3 unit(const Vec3& v) noexcept {
        const float len = std::sqrt(dot(v, v));
        if (!(len > 1e-12f)) return {1.0f, 0.0f, 0.0f};
        return {v[0] / len, v[1] / len, v[2] / len};
    }
    static Turn about_axis_unit(const Vec3& k, float angle) {
        Turn t;
        t.kind_ = Kind::rotate;
        t.k_ = k;
        t.s_ = std::sin(angle);
        t.c_ = std::cos(angle);
        return t;
    }
    Kind kind_ = Kind::none;
    Vec3 k_{};
    float s_ = 0.0f, c_ = 1.0f;
};

// Where the partner across a junction stands, seen from the attach atom, in a frame of the attach
// atom and the two atoms of its residue nearest to it: a rigid copy of the residue carries the
// same frame, so the direction follows the copy wherever it is turned.
struct JunctionDirection {
    std::size_t a = 0, b = 0;  // the frame's atoms (indices into the residue's atoms)
    Vec3 local{};              // unit direction in the frame (e1, e2, e3)
};

// The frame (e1, e2, e3) of an atom at `o` from atoms at `pa` and `pb`; false when they lie on a line.
bool local_frame(const Vec3& o, const Vec3& pa, const Vec3& pb, std::array<Vec3, 3>& e) {
    const Vec3 u = sub(pa, o);
    const float lu = norm(u);
    if (!(lu > 1e-4f)) return false;
    e[0] = scale(u, 1.0f / lu);
    const Vec3 w = sub(pb, o);
    const Vec3 v = sub(w, scale(e[0], dot(w, e[0])));
    const float lv = norm(v);
    if (!(lv > 1e-3f * std::max(norm(w), 1e-3f))) return false;
    e[1] = scale(v, 1.0f / lv);
    e[2] = cross(e[0], e[1]);
    return true;
}

// The unit direction `d` from atom `at` of residue `own`, in the frame of the two nearest atoms of
// the residue that are not on one line with it.
template <class Usable>
std::optional<JunctionDirection> frame_direction(const ResidueTemplate& own, std::size_t at, const Vec3& d, Usable usable) {
    const Vec3 o = own.atoms[at].position;
    std::vector<std::pair<float, std::size_t>> near;
    for (std::size_t j = 0; j < own.atoms.size(); ++j)
        if (j != at && usable(j)) near.push_back({norm(sub(own.atoms[j].position, o)), j});
    std::sort(near.begin(), near.end());
    for (std::size_t x = 0; x < near.size(); ++x)
        for (std::size_t y = x + 1; y < near.size() && y < x + 8; ++y) {
            std::array<Vec3, 3> e;
            if (!local_frame(o, own.atoms[near[x].second].position, own.atoms[near[y].second].position, e)) continue;
            return JunctionDirection{near[x].second, near[y].second, {dot(d, e[0]), dot(d, e[1]), dot(d, e[2])}};
        }
    return std::nullopt;
}

// The unit direction from atom `at` of residue `own` to its bonded partner in residue `other` of
// the training structure: the nearest atom there, when it lies within bonding distance.
std::optional<Vec3> training_partner_direction(const ResidueTemplate& own, std::size_t at, const ResidueTemplate& other) {
    const Vec3 o = own.atoms[at].position;
    std::optional<std::size_t> partner;
    float best = std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < other.atoms.size(); ++j) {
        const float d = norm(sub(other.atoms[j].position, o));
        if (d < best) best = d, partner = j;
    }
    if (!partner) return std::nullopt;
    const float reach = 1.3f * (covalent_radius_angstrom(own.atoms[at].element) +
                                covalent_radius_angstrom(other.atoms[*partner].element));
    if (!(best > 0.1f && best <= reach)) return std::nullopt;
    return scale(sub(other.atoms[*partner].position, o), 1.0f / best);
}

// Copies a run of one residue kind looks ahead over when it takes a turn: as many as follow in the
// branch, within these bounds (near a chain's end a copy or two say nothing of the screw).
constexpr std::size_t kRunLookahead = 32;
constexpr std::size_t kRunLookaheadLeast = 4;
// Distance within which a turned residue's atoms count as meeting the atoms placed before it.
constexpr float kTwistContact = 2.6f;
// About a residue of one backbone atom a turn is the chain's own torsion, whose ordinary contacts
// (gauche hydrogens, the methyls of a syn-pentane, 2.2-2.6 Å) the minimiser relaxes: only closer
// ones are avoided there.
constexpr float kTorsionContact = 2.2f;

// The rigid motion x -> m x + t that carries a residue copy's frame `parent` onto `child` and the
// atom at `from` onto `to`: the motion from one copy of a run to the next.
struct CopyMotion {
    std::array<std::array<float, 3>, 3> m{};
    Vec3 t{0, 0, 0};

    CopyMotion(const std::array<Vec3, 3>& child, const std::array<Vec3, 3>& parent, const Vec3& from, const Vec3& to) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k) m[i][j] += child[k][i] * parent[k][j];
        t = to;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) t[i] -= m[i][j] * from[j];
    }
    // Where `x` lands after `times` copies that each repeat the motion.
    Vec3 repeat(Vec3 x, std::size_t times) const {
        for (std::size_t k = 0; k < times; ++k) {
            Vec3 next = t;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) next[i] += m[i][j] * x[j];
            x = next;
        }
        return x;
    }
};

}  // namespace

namespace {

// The parameters of one chain build, as build_polymer_graph takes them.
struct GraphBuildRequest {
    const std::string& param_source;
    std::uint64_t nmer;
    const std::vector<GraphNodeSpec>& nodes;
    const std::vector<GraphEdgeSpec>& edges;
    std::size_t root;
    std::string_view mode;  // "extended" or "random_walk"
    std::string_view tacticity;
    std::uint64_t seed;
    bool enforce_qc;
    const std::string& output_path;
};

// The place of one junction being turned: the child `g` below its parent `up` across edge `e`, the
// bond's directions out of the parent (`dp`) and into the child (`dq`), the attach atoms' positions
// `p` and `q`, the point `target` one ideal bond out from `p`, and the turn `onto` that sends the
// child's bond direction back along `dp`.
struct JunctionPlace {
    std::size_t g = 0, e = 0, up = 0;
    std::optional<Vec3> dp, dq;
    Vec3 p{}, q{}, target{};
    Turn onto;
    // A child atom at `x`, turned about `q` onto the bond and relative to the target point.
    Vec3 turned(const Vec3& x) const { return onto(sub(x, q)); }
};

// Where a junction's child is to head about its bond, as the aim stage finds it.
struct JunctionAim {
    Vec3 have{}, want{}, course{}, arm_goal{}, heading{};
    bool mixed = false, one_backbone_atom = false, branch_start = false, run = false;
};

// One chain build in the making: the request, the training residues it copies, and the state the
// stages leave for one another. `run` calls the stages in order; each reads what those before it
// placed and resolved.
class GraphBuild {
public:
    explicit GraphBuild(const GraphBuildRequest& request)
        : req(request), nodes(request.nodes), edges(request.edges), root(request.root), mode(request.mode),
          tacticity(request.tacticity), seed(request.seed), enforce_qc(request.enforce_qc),
          output_path(request.output_path), n(request.nodes.size()) {}

    PolymerBuiltArtifact run() {
        read_training();
        lay_out();
        place_copies();
        slide_junctions();
        turn_junctions();
        join_and_set_stereo();
        list_rotatable_edges();
        gather_qc_context();
        refuse_overfull_attach_atoms();
        return finish();
    }

private:
    // Checks the request and reads the training structure: its residues as templates, the chain's
    // growth axis and the centroid step between residues.
    void read_training() {
        const std::uint64_t nmer = req.nmer;
        if (nmer < 3) throw vorn_pack::PackError::invalid("polymer param_source.nmer must be >= 3");
        if (nodes.empty()) throw vorn_pack::PackError::invalid("polymer graph must contain at least one residue");
        if (mode != "extended" && mode != "random_walk")
            throw vorn_pack::PackError::invalid("unsupported polymer conformation mode '" + std::string(mode) + "'");

        const fs::path training_path = resolve_polymer_param_source(req.param_source);
        training = group_residues(detail::read_training_molecule(training_path.string()));
        if (training.size() < nmer)
            throw vorn_pack::PackError::invalid("training structure has " + std::to_string(training.size()) +
                                                " residues but param_source.nmer=" + std::to_string(nmer));

        for (const ResidueTemplate& t : training) templates.insert_or_assign(t.name, t);
        n_t = training.size();
        fallback_template = &training[n_t / 2];

        const Vec3 d1 = sub(training[n_t / 2].centroid, training.front().centroid);
        const Vec3 d2 = sub(training.back().centroid, training[n_t / 2].centroid);
        const Vec3 v = scale(add(d1, d2), 0.5f);
        const float lv = norm(v);
        axis = lv > 1e-12f ? scale(v, 1.0f / lv) : Vec3{1, 0, 0};
        const float l1 = norm(d1), l2 = norm(d2);
        step = (l2 > l1) ? l2 : l1;
        if (!(step > 1.5f)) step = 1.5f;
    }

    // Checks the graph's budget and lays the residues' centroids out along the graph's tree.
    void lay_out() {
        const ResidueTemplate& fallback = *fallback_template;
        if (auto problem = graph_budget_problem(nodes, edges, root, templates, fallback))
            throw vorn_pack::PackError::invalid(*problem);
        tree = graph_tree(n, edges, root);
        std::vector<float> radii;
        radii.reserve(n);
        for (const GraphNodeSpec& node : nodes) radii.push_back(template_collision_radius(template_for_node(node, templates, fallback)));
        centroids = layout_graph_centroids(n, edges, root, mode, step, axis, req.seed, radii);

        neighbours.assign(n, {});
        outgoing.assign(n, {});
        incoming.assign(n, {});
        for (std::size_t e = 0; e < edges.size(); ++e) {
            const std::size_t p = edges[e].parent, c = edges[e].child;
            neighbours[p].push_back(c);
            neighbours[c].push_back(p);
            outgoing[p].push_back(e);
            incoming[c].push_back(e);
        }
        parent_attach.assign(edges.size(), std::nullopt);
        child_attach.assign(edges.size(), std::nullopt);
        node_atoms.assign(n, {});
        node_globals.assign(n, {});
        ideal = graph_edge_ideal_distances(edges, training, nodes, templates, fallback);
    }

    // Places a copy of each node's template at its centroid, turned towards its neighbours, and
    // finds the attach atoms of every junction.
    void place_copies() {
        const ResidueTemplate& fallback = *fallback_template;
        auto rng = quor_core::ChaChaRng::seed_from_u64(seed ^ kDriverSeedConstant);
        basis.assign(n, {});
        for (std::size_t w = 0; w < n; ++w) {
            const ResidueTemplate& t = template_for_node(nodes[w], templates, fallback);
            const auto names = name_map(t);
            std::set<std::string> leaving;
            for (std::size_t e : outgoing[w])
                for (const auto& name : edges[e].parent_leaving_atoms) leaving.insert(trim(name));
            for (std::size_t e : incoming[w])
                for (const auto& name : edges[e].child_leaving_atoms) leaving.insert(trim(name));
            Vec3 g{0, 0, 0};
            float magnitude = norm(centroids[w]);
            for (std::size_t other : neighbours[w]) {
                g = add(g, sub(centroids[other], centroids[w]));
                magnitude += norm(centroids[other]);
            }
            // Neighbours on opposite sides cancel only up to the rounding of their stored centroids,
            // which grows with the distance from the origin; a sum within that noise is no direction.
            const float cancelled = std::max(1e-6f, 16.0f * std::numeric_limits<float>::epsilon() * magnitude);
            // The template axis runs head to tail. At a chain end that has only parents it runs from
            // the head atom into the residue, so the residue must face away from its neighbours:
            // pointing it at them would fold the end residue back onto its parent.
            const bool chain_end = outgoing[w].empty() && !incoming[w].empty();
            const Vec3 dir = norm(g) > cancelled ? (chain_end ? scale(g, -1.0f) : g) : axis;
            std::vector<std::string> heads, tails;
            if (!incoming[w].empty()) heads.push_back(edges[incoming[w].front()].child_attach_atom);
            if (!outgoing[w].empty()) tails.push_back(edges[outgoing[w].front()].parent_attach_atom);
            const Vec3 template_axis = graph_template_axis(t, heads, tails, axis);
            const float phase = tacticity_phase(tacticity, w, rng);

            for (int k = 0; k < 3; ++k) {
                Vec3 unit_vector{0, 0, 0};
                unit_vector[k] = 1.0f;
                basis[w][k] = quor_core::rotate_about_axis_vec3(quor_core::rotate_from_to_vec3(unit_vector, template_axis, dir), dir, phase);
            }
            std::vector<std::optional<std::size_t>> global(t.atoms.size());
            for (std::size_t i = 0; i < t.atoms.size(); ++i) {
                const auto& atom = t.atoms[i];
                if (leaving.contains(trim(atom.name))) continue;
                const Vec3 r = sub(atom.position, t.centroid);
                const Vec3 r1 = quor_core::rotate_from_to_vec3(r, template_axis, dir);
                const Vec3 r2 = quor_core::rotate_about_axis_vec3(r1, dir, phase);
                vorn_structure::AtomRecord placed = atom;
                placed.position = add(centroids[w], r2);
                placed.chain = U'A';
                placed.resid = static_cast<std::int32_t>(w + 1);
                placed.resname = nodes[w].template_name;
                placed.mol_id = 1;
                global[i] = out.atoms.size();
                node_atoms[w].push_back(out.atoms.size());
                out.atoms.push_back(std::move(placed));
            }
            for (std::size_t k = 0; k < t.bonds.size(); ++k) {
                const auto [i, j] = t.bonds[k];
                if (!global[i] || !global[j] || *global[i] == *global[j]) continue;
                out.bonds.push_back({std::min(*global[i], *global[j]), std::max(*global[i], *global[j])});
                if (const std::uint8_t order = template_bond_order(t, k); order > 1) bond_orders[out.bonds.back()] = order;
            }
            for (std::size_t e : outgoing[w]) {
                const std::size_t local = names.at(trim(edges[e].parent_attach_atom));
                if (!global[local])
                    throw vorn_pack::PackError::invalid("parent attach atom '" + edges[e].parent_attach_atom +
                                                        "' was removed from template '" + nodes[w].template_name + "'");
                parent_attach[e] = *global[local];
            }
            for (std::size_t e : incoming[w]) {
                const std::size_t local = names.at(trim(edges[e].child_attach_atom));
                if (!global[local])
                    throw vorn_pack::PackError::invalid("child attach atom '" + edges[e].child_attach_atom +
                                                        "' was removed from template '" + nodes[w].template_name + "'");
                child_attach[e] = *global[local];
            }
            node_globals[w] = std::move(global);
        }
    }

    // Junctions: slide each subtree so that its joining bond gets the ideal length.
    void slide_junctions() {
        subtrees = subtree_index(tree, n);
        for (std::size_t k = 1; k < tree.order.size(); ++k) {
            const std::size_t g = tree.order[k];
            if (!tree.parent_edge[g] || !tree.parent[g]) continue;
            const std::size_t e = *tree.parent_edge[g];
            if (!parent_attach[e] || !child_attach[e]) continue;
            const Vec3 p = out.atoms[*parent_attach[e]].position;
            const Vec3 q = out.atoms[*child_attach[e]].position;
            const Vec3 u = sub(q, p);
            const float lu = norm(u);
            const Vec3 dir = lu > 1e-6f ? scale(u, 1.0f / lu) : unit_or_x(sub(centroids[g], centroids[*tree.parent[g]]));
            const Vec3 shift = sub(add(p, scale(dir, ideal[e])), q);
            if (norm(shift) <= 1e-6f) continue;
            subtrees.for_each_in(g, [&](std::size_t i) {
                for (std::size_t a : node_atoms[i]) out.atoms[a].position = add(out.atoms[a].position, shift);
            });
        }
    }

    // The attach atom of a junction on a node's side, and the atoms that leave there.
    std::pair<const std::string&, const std::vector<std::string>&> side_of(std::size_t node, std::size_t e) const {
        const bool parent_side = edges[e].parent == node;
        return std::pair<const std::string&, const std::vector<std::string>&>{
            parent_side ? edges[e].parent_attach_atom : edges[e].child_attach_atom,
            parent_side ? edges[e].parent_leaving_atoms : edges[e].child_leaving_atoms};
    }

    // The direction in which junction `e` leaves `node`: that of the bond across the junction in
    // the training structure. Where one atom of the node carries two or more junctions (a star's
    // core taking two arms on one carbon), that direction would send them all onto one point; a
    // junction there that removes an atom bonded to the attach atom takes the bond to that atom
    // instead, as a substitution does.
    std::optional<Vec3> world_direction(std::size_t node, std::size_t edge) const {
        const auto found = training_index.find(nodes[node].template_name);
        const std::size_t k = found == training_index.end() ? n_t / 2 : found->second;
        const ResidueTemplate& own = training[k];
        const auto names = name_map(own);
        const auto& [attach_name, leaving_names] = side_of(node, edge);
        const auto at = names.find(trim(attach_name));
        if (at == names.end()) return std::nullopt;
        const auto& globals = node_globals[node];
        const auto usable = [&](std::size_t j) { return j < globals.size() && globals[j].has_value(); };
        // A junction takes the bond to an atom it removes when that atom is bonded to the attach atom.
        const auto replaces_bond = [&](std::size_t other) {
            for (const std::string& name : side_of(node, other).second) {
                const auto gone = names.find(trim(name));
                if (gone == names.end()) continue;
                const IndexPair bond{std::min(at->second, gone->second), std::max(at->second, gone->second)};
                if (std::binary_search(own.bonds.begin(), own.bonds.end(), bond)) return true;
            }
            return false;
        };
        // The junctions on this atom, the incoming one first; `rank` counts those before this one
        // that take a bond of the training chain rather than one to an atom they remove.
        std::size_t sharing = 0, rank = 0;
        bool found_self = false;
        for (const auto* list : {&incoming[node], &outgoing[node]})
            for (std::size_t other : *list) {
                if (trim(side_of(node, other).first) != trim(attach_name)) continue;
                ++sharing;
                if (other == edge) found_self = true;
                else if (!found_self && !replaces_bond(other)) ++rank;
            }
        std::optional<Vec3> local;  // in the training residue's coordinates
        for (const std::string& name : sharing > 1 ? leaving_names : std::vector<std::string>{}) {
            const auto gone = names.find(trim(name));
            if (local || gone == names.end()) continue;
            const IndexPair bond{std::min(at->second, gone->second), std::max(at->second, gone->second)};
            if (!std::binary_search(own.bonds.begin(), own.bonds.end(), bond)) continue;
            const Vec3 d = sub(own.atoms[gone->second].position, own.atoms[at->second].position);
            if (norm(d) > 1e-4f) local = unit_or_x(d);
        }
        // The bond across the junction in the training structure: to the next residue there, or to
        // the one before. A junction whose attach atom is its own (a side chain's carbon) meets only
        // one of them within bonding distance. Where two junctions of a residue share one atom (a
        // repeat unit of one backbone atom, CH2 or CF2), both neighbours are bonded to it: the first
        // of them (the incoming one in a chain, the first arm of a star's core) takes the residue
        // before, the other the next one, so that a chain runs on instead of folding back onto itself
        // and two arms do not leave the core along one bond.
        const bool head_side = sharing > 1 && rank == 0;
        for (const std::size_t other : head_side ? std::array<std::size_t, 2>{k - 1, k + 1} : std::array<std::size_t, 2>{k + 1, k - 1})
            if (!local && other < n_t) local = training_partner_direction(own, at->second, training[other]);
        if (!local || !usable(at->second)) return std::nullopt;
        std::array<Vec3, 3> e;
        if (const auto jd = frame_direction(own, at->second, *local, usable);
            jd && local_frame(out.atoms[*globals[at->second]].position, out.atoms[*globals[jd->a]].position,
                              out.atoms[*globals[jd->b]].position, e))
            return unit_or_x(add(add(scale(e[0], jd->local[0]), scale(e[1], jd->local[1])), scale(e[2], jd->local[2])));
        // An attach atom left with fewer than two atoms of its residue to take a frame from (a star's
        // core carbon whose junctions replace all but one of its substituents, or all of them): the
        // turn the copy has taken carries the direction instead.
        const auto& r = basis[node];
        return unit_or_x(add(add(scale(r[0], (*local)[0]), scale(r[1], (*local)[1])), scale(r[2], (*local)[2])));
    }

    // Keeps the atoms of `node` in the cells of the atoms placed for good.
    void settle(std::size_t node) {
        for (std::size_t a : node_atoms[node]) {
            placed.insert(a, out.atoms[a].position);
            settled.push_back(a);
        }
    }

    // Where junction `e` of branch point `node` should send its child: the candidates are the
    // directions anti to each other bond of the attach atom at `p` (to its residue's atoms, and to
    // the node's other junctions there), across the bond direction `dp`; of them the one nearest
    // to the direction away from all the node's other junctions (the junction the node itself
    // hangs from counting twice, so that a backbone runs on anti to its own past), or, when those
    // cancel, nearest to the layout's `fallback`.
    Vec3 branch_course(std::size_t node, std::size_t e, const Vec3& p, const Vec3& dp, const Vec3& fallback, Vec3& away_out) const {
        const auto across = [&](const Vec3& v) { return sub(v, scale(dp, dot(v, dp))); };
        Vec3 away{0, 0, 0};
        float weight = 0.0f;
        std::vector<Vec3> others;
        for (const auto* list : {&incoming[node], &outgoing[node]})
            for (std::size_t other : *list) {
                if (other == e || !parent_attach[other] || !child_attach[other]) continue;
                const bool own_parent = tree.parent_edge[node] && *tree.parent_edge[node] == other;
                const std::size_t mine = edges[other].parent == node ? *parent_attach[other] : *child_attach[other];
                const std::size_t theirs = edges[other].parent == node ? *child_attach[other] : *parent_attach[other];
                Vec3 point = out.atoms[theirs].position;
                if (!own_parent)
                    if (const auto d = world_direction(node, other)) point = add(out.atoms[mine].position, scale(*d, ideal[other]));
                const Vec3 v = sub(point, p);
                if (!(norm(v) > 1e-4f)) continue;
                const float w = own_parent ? 2.0f : 1.0f;
                away = sub(away, scale(v, w / norm(v)));
                weight += w;
                if (mine == *parent_attach[e]) others.push_back(v);
                // A branch already turned has taken its course: away from where it goes on, too.
                const std::size_t sibling = edges[other].parent == node ? edges[other].child : edges[other].parent;
                if (own_parent || !course_taken[sibling]) continue;
                for (std::size_t c : tree_children[sibling]) {
                    const std::size_t ce = *tree.parent_edge[c];
                    if (!parent_attach[ce]) continue;
                    const auto d = world_direction(sibling, ce);
                    if (!d) continue;
                    const Vec3 ahead = sub(add(out.atoms[*parent_attach[ce]].position, scale(*d, ideal[ce])), p);
                    if (norm(ahead) > 1e-4f) away = sub(away, scale(ahead, 1.0f / norm(ahead))), weight += 1.0f;
                }
            }
        for (std::size_t b : bonded[*parent_attach[e]]) others.push_back(sub(out.atoms[b].position, p));
        away_out = norm(away) > 0.05f * weight ? away : Vec3{0, 0, 0};
        const Vec3 goal = norm(across(away)) > 0.05f * weight ? across(away) : fallback;
        Vec3 best = fallback;
        float best_cos = -2.0f;
        for (const Vec3& v : others) {
            const Vec3 anti = scale(across(v), -1.0f);
            const float l = norm(anti);
            if (!(l > 1e-3f) || !(norm(goal) > 1e-6f)) continue;
            const float c = dot(anti, goal) / (l * norm(goal));
            if (c > best_cos) best_cos = c, best = anti;
        }
        return best;
    }

    // Junction geometry: the copies are turned towards their neighbours' centroids, which leaves
    // the angles at each junction wherever that puts them (up to 70 degrees off), far beyond what
    // the clean-up can mend. Each subtree is therefore turned about its junction so that the bond
    // leaves the parent's attach atom, and enters the child's, the way it does in the training
    // structure; the turn is the smallest that does so, keeping the layout's course otherwise.
    void turn_junctions() {
        for (std::size_t k = 0; k < n_t; ++k) training_index[training[k].name] = k;
        // Nodes are turned in breadth-first order, and a turn moves only the node's subtree, whose nodes
        // all come later: every node before the current one stands where it will stay. Their atoms are
        // kept in cells, so that each turn is scored against everything placed, not only the branch up.
        tree_children.assign(n, {});
        for (std::size_t k = 1; k < tree.order.size(); ++k)
            if (const std::size_t g = tree.order[k]; tree.parent[g] && tree.parent_edge[g]) tree_children[*tree.parent[g]].push_back(g);
        placed = quor_core::SpatialHash::with_capacity(out.atoms.size(), kTwistContact);
        placed.next.assign(out.atoms.size(), quor_core::kSpatialNone);
        if (!tree.order.empty()) settle(tree.order.front());
        // An extended branched polymer: the layout lays every chain that has no branch point above it
        // along the growth axis, and so would lay a star's arms side by side. Each residue past a branch
        // point heads instead away from the attach atom its branch grows from (`arm_origin`), and the
        // first residue of each branch is turned anti to one of the branch atom's other bonds, the one
        // that points most nearly away from the branch point's other junctions.
        extended = mode == "extended";
        arm_origin.assign(n, std::nullopt);
        arm_root.assign(n, std::nullopt);
        arm_axis.assign(n, Vec3{0, 0, 0});
        course_taken.assign(n, false);
        height.assign(n, 0);
        for (std::size_t k = tree.order.size(); k-- > 1;)
            if (const std::size_t g = tree.order[k]; tree.parent[g] && *tree.parent[g] < n)
                height[*tree.parent[g]] = std::max(height[*tree.parent[g]], height[g] + 1);
        run_parent.assign(n, std::nullopt);
        bonded.assign(out.atoms.size(), {});
        if (extended)
            for (const auto& [i, j] : out.bonds) bonded[i].push_back(j), bonded[j].push_back(i);
        quor_core::CancelPoll poll(64);
        for (std::size_t k = 1; k < tree.order.size(); ++k) {
            poll.tick();
            turn_node(tree.order[k]);
        }
    }

    // The place of the junction node `g` hangs from, or nothing when it has none to turn about.
    std::optional<JunctionPlace> junction_place(std::size_t g) const {
        if (!tree.parent_edge[g] || !tree.parent[g]) return std::nullopt;
        JunctionPlace site;
        site.g = g;
        site.e = *tree.parent_edge[g];
        site.up = *tree.parent[g];
        const std::size_t e = site.e;
        if (!parent_attach[e] || !child_attach[e]) return std::nullopt;
        site.dp = world_direction(site.up, e);
        site.dq = world_direction(g, e);
        if (!site.dp || !site.dq) return std::nullopt;
        site.p = out.atoms[*parent_attach[e]].position;
        site.q = out.atoms[*child_attach[e]].position;
        site.target = add(site.p, scale(*site.dp, ideal[e]));
        const Vec3 back = scale(*site.dp, -1.0f);
        site.onto = Turn::from_to(*site.dq, back);
        return site;
    }

    // Turns node `g`'s subtree about its junction (see turn_junctions), then settles the node.
    void turn_node(std::size_t g) {
        const auto place = junction_place(g);
        if (!place) {
            settle(g);
            return;
        }
        const JunctionPlace& site = *place;
        const std::size_t e = site.e, up = site.up;
        const auto& dp = site.dp;
        const Vec3& target = site.target;
        const auto turned = [&](const Vec3& x) { return site.turned(x); };
        const JunctionAim aim = aim_junction(site);
        const bool one_backbone_atom = aim.one_backbone_atom, run = aim.run;
        Vec3 way{0, 0, 0};
        float twist = first_twist(*dp, aim);
        // Of twelve turns about the bond, starting there, the one whose residue meets the residues
        // placed so far least. A turn keeps each atom at its distance from the target point, so
        // the placed atoms any turn may meet lie within the farthest such distance plus the contact
        // distance of it; they are gathered once, from the cells around it (or from the list of
        // placed atoms, when that is shorter than the cells to look at).
        std::vector<Vec3> own;
        float reach = 0.0f;
        for (std::size_t a : node_atoms[g]) {
            own.push_back(turned(out.atoms[a].position));
            reach = std::max(reach, norm(own.back()));
        }
        reach += kTwistContact;
        const std::vector<Vec3> nearby = placed_near(target, reach, *parent_attach[e]);
        std::array<float, 13> taus{};
        const std::size_t candidates = candidate_twists(site, run, twist, taus);
        // A run's turns are scored by the advance of the run they start (see above), as a fraction
        // of the fastest of them; other turns by how far the child heads off its course.
        std::array<float, 13> advances{};
        std::array<Vec3, 13> ways{};
        float fastest = 0.0f;
        for (std::size_t step = 0; step < candidates && run; ++step) {
            advances[step] = run_advance(site, aim.heading, Turn::about_axis(*dp, taus[step]), way);
            ways[step] = way;
            fastest = std::max(fastest, std::fabs(advances[step]));
        }
        const bool by_advance = run && fastest > 1e-3f;
        std::array<float, 13> arm_advances{};
        float arm_fastest = 0.0f;
        // (Arms of one-atom residues run no screw: each copy heads where its children join it.)
        if (aim.branch_start && !one_backbone_atom && norm(aim.arm_goal) > 1e-3f)
            arm_fastest = score_arm_turns(site, aim.arm_goal, taus, candidates, arm_advances);
        const bool by_arm = arm_fastest > 1e-3f;
        // About a residue of one backbone atom the turn is the chain's own torsion, and in a run
        // every turn shapes the whole run: leaving the course there costs in proportion to the
        // residue's size, as its contacts do, so that the contacts of side groups (CH(CH3),
        // C(CH3)2), many more atom pairs than a CH2 has, do not curl the chain back onto itself one
        // junction after another.
        const float course_weight = one_backbone_atom || by_advance || by_arm ? static_cast<float>(std::max<std::size_t>(own.size(), 1)) : 1.0f;
        // In a run, too, the turn is a backbone torsion, and so are the contacts it meets.
        const float contact = one_backbone_atom || by_advance ? kTorsionContact : kTwistContact;
        std::array<float, 13> along{};
        for (std::size_t step = 0; step < candidates; ++step)
            along[step] = by_advance ? advances[step] / fastest
                          : by_arm   ? arm_advances[step] / arm_fastest
                                     : std::cos(taus[step] - twist);
        const auto [best_twist, best_step] = least_crowded_twist(site, own, nearby, taus, along, candidates, course_weight, contact, twist);
        twist = best_twist;
        if (by_advance && arm_root[g] && norm(ways[best_step]) > 1e-3f) arm_axis[*arm_root[g]] = ways[best_step];
        if (run) run_parent[g] = up;
        apply_twist(site, twist);
        settle(g);
    }

    // The turn about the bond that takes the child's heading `have` onto the wanted one, of the
    // two turns of that angle the one that lands nearer it; none when either is no direction.
    static float first_twist(const Vec3& dp, const JunctionAim& aim) {
        float twist = 0.0f;
        if (norm(aim.have) > 1e-3f && norm(aim.want) > 1e-3f) {
            const Vec3& have = aim.have;
            const Vec3& want = aim.want;
            const float angle = std::atan2(norm(cross(have, want)), dot(have, want));
            const Vec3 plus = quor_core::rotate_about_axis_vec3(have, dp, angle);
            const Vec3 minus = quor_core::rotate_about_axis_vec3(have, dp, -angle);
            twist = dot(plus, want) >= dot(minus, want) ? angle : -angle;
        }
        return twist;
    }

    // Twelve turns about the bond; in a run also the turn that repeats the parent's own motion
    // exactly: the child then stands to its parent as the parent stands to its own, and a run
    // that keeps taking it is one regular screw, where the twelve, each a little off it, would
    // drift from one screw to the next. Fills `taus` from `twist` on; returns how many it holds.
    std::size_t candidate_twists(const JunctionPlace& site, bool run, float twist, std::array<float, 13>& taus) const {
        const auto& dp = site.dp;
        const std::size_t g = site.g, up = site.up;
        const Turn& onto = site.onto;
        const auto across = [&](const Vec3& v) { return sub(v, scale(*dp, dot(v, *dp))); };
        std::size_t candidates = 12;
        for (std::size_t step = 0; step < 12; ++step) taus[step] = twist + static_cast<float>(step) * std::numbers::pi_v<float> / 6.0f;
        if (run && run_parent[up]) {
            // The child's pose R_up R_pp^T R_up, matched about the bond on its basis vector that
            // lies most across it.
            const auto& pp = basis[*run_parent[up]];
            Vec3 from{0, 0, 0}, to{0, 0, 0};
            for (int k = 0; k < 3; ++k) {
                const Vec3 u = across(onto(basis[g][k]));
                if (!(norm(u) > norm(from))) continue;
                Vec3 w{0, 0, 0};
                for (int j = 0; j < 3; ++j) w = add(w, scale(basis[up][j], dot(pp[j], basis[up][k])));
                from = u, to = across(w);
            }
            if (norm(from) > 1e-3f && norm(to) > 1e-3f) taus[candidates++] = std::atan2(dot(cross(from, to), *dp), dot(from, to));
        }
        return candidates;
    }

    // Of the candidate turns, the one whose residue (its atoms `own`, turned onto the bond) meets
    // the placed atoms `nearby` least, closer than `contact`, with `along` (1 on course) scoring its
    // heading at `course_weight`: the turn and its index; `twist` and 0 when none scores.
    std::pair<float, std::size_t> least_crowded_twist(const JunctionPlace& site, const std::vector<Vec3>& own, const std::vector<Vec3>& nearby,
                                                      const std::array<float, 13>& taus, const std::array<float, 13>& along,
                                                      std::size_t candidates, float course_weight, float contact, float twist) const {
        const auto& dp = site.dp;
        const Vec3& target = site.target;
        float best_score = std::numeric_limits<float>::infinity(), best_twist = twist;
        std::size_t best_step = 0;
        for (std::size_t step = 0; step < candidates; ++step) {
            const float tau = taus[step];
            float score = course_weight * 0.5f * (1.0f - along[step]);
            const Turn about = Turn::about_axis(*dp, tau);
            for (const Vec3& v : own) {
                const Vec3 x = add(target, about(v));
                for (const Vec3& y : nearby) {
                    const float gap = contact - norm(sub(x, y));
                    if (gap > 0.0f) score += gap * gap;
                }
            }
            if (score < best_score) best_score = score, best_twist = tau, best_step = step;
        }
        return {best_twist, best_step};
    }

    // Turns node `g`'s subtree about its junction by `twist`, and notes the course it has taken.
    void apply_twist(const JunctionPlace& site, float twist) {
        const std::size_t g = site.g;
        const auto& dp = site.dp;
        const Vec3& p = site.p;
        const Vec3& target = site.target;
        const Turn& onto = site.onto;
        const auto turned = [&](const Vec3& x) { return site.turned(x); };
        const Turn about = Turn::about_axis(*dp, twist);
        subtrees.for_each_in(g, [&](std::size_t i) {
            for (std::size_t a : node_atoms[i]) out.atoms[a].position = add(target, about(turned(out.atoms[a].position)));
            for (Vec3& v : basis[i]) v = about(onto(v));
        });
        course_taken[g] = true;
        // Until its run sets a screw, an arm runs the way its first residue leaves the branch point.
        if (arm_root[g] && *arm_root[g] == g) {
            Vec3 c{0, 0, 0};
            for (std::size_t a : node_atoms[g]) c = add(c, out.atoms[a].position);
            if (!node_atoms[g].empty()) c = sub(scale(c, 1.0f / static_cast<float>(node_atoms[g].size())), p);
            if (norm(c) > 1e-3f) arm_axis[g] = scale(c, 1.0f / norm(c));
        }
    }

    // About the bond itself, the child is turned so that it heads where the layout sends it
    // (from its parent's centroid towards its own), which keeps an extended chain extended.
    // Within a run of one residue kind, what heads there is the child's centroid: every copy
    // then sits alike, and the chain is a regular zigzag. Where the residue differs from its
    // parent or a child (a copolymer; caps at the chain ends aside), the centroid leaves the next junction wherever
    // that residue's shape puts it, and such junctions one after another curl the chain back
    // on itself; there what heads there is where the chain goes on: the points where the
    // child's own children will join it (each attach atom one ideal bond out along its
    // training direction). A chain end, with no child, heads its centroid there.
    JunctionAim aim_junction(const JunctionPlace& site) {
        const std::size_t g = site.g, e = site.e, up = site.up;
        const auto& dp = site.dp;
        const Vec3& p = site.p;
        const auto turned = [&](const Vec3& x) { return site.turned(x); };
        JunctionAim aim;
        Vec3 centre{0, 0, 0};
        std::size_t ahead = 0;
        // Chain ends (the root, leaves) are caps and do not count.
        bool& mixed = aim.mixed;
        mixed = tree.parent[up] && nodes[g].template_name != nodes[up].template_name;
        for (std::size_t c : tree_children[g])
            mixed = mixed || (!tree_children[c].empty() && nodes[c].template_name != nodes[g].template_name);
        // A residue of one backbone atom (CH2, CF2) has its centroid on the junction itself, which
        // says nothing of where the chain goes on: it heads where its children join it.
        bool& one_backbone_atom = aim.one_backbone_atom;
        for (std::size_t c : tree_children[g])
            one_backbone_atom = one_backbone_atom || trim(edges[*tree.parent_edge[c]].parent_attach_atom) == trim(edges[e].child_attach_atom);
        mixed = mixed || one_backbone_atom;
        for (std::size_t c : mixed ? tree_children[g] : std::vector<std::size_t>{}) {
            const std::size_t ce = *tree.parent_edge[c];
            if (!parent_attach[ce]) continue;
            const auto out_dir = world_direction(g, ce);
            if (!out_dir) continue;
            const Vec3 from = out.atoms[*parent_attach[ce]].position;
            centre = add(centre, turned(add(from, scale(*out_dir, ideal[ce]))));
            ++ahead;
        }
        if (ahead == 0)
            for (std::size_t a : node_atoms[g]) centre = add(centre, turned(out.atoms[a].position)), ++ahead;
        if (ahead > 0) centre = scale(centre, 1.0f / static_cast<float>(ahead));
        const auto across = [&](const Vec3& v) { return sub(v, scale(*dp, dot(v, *dp))); };
        aim.have = across(centre);
        Vec3& course = aim.course;
        course = sub(centroids[g], centroids[up]);
        Vec3& want = aim.want;
        want = across(course);
        const bool branch_start = aim.branch_start = extended && tree_children[up].size() > 1;
        if (branch_start) {
            arm_origin[g] = *parent_attach[e];
            arm_root[g] = g;
            want = branch_course(up, e, p, *dp, want, aim.arm_goal);
        } else if (extended && arm_origin[up]) {
            arm_origin[g] = arm_origin[up];
            arm_root[g] = arm_root[up];
            course = sub(p, out.atoms[*arm_origin[g]].position);
            want = across(course);
        }
        // Within a run of one residue kind, copy after copy repeats one motion, the one that takes
        // the parent onto the child: a screw, whose axis the run follows. Where the copy's own
        // junction angles differ (CH2 beside a C(CH3)2 or CCl2 opens to 125°, the substituted
        // carbon closes to 105°), the all-trans run is no straight zigzag but an arc that closes on
        // itself within twenty residues, and a turn that heads the child alone along the course
        // keeps to that arc: each turn is the best for its own residue, and together they circle.
        // In a run the turn is therefore scored by how far the copies after it get when each
        // repeats the motion it gives, which the straight zigzag of an even chain and the regular
        // helix of such an uneven one do best. The run's first turn sets the screw's axis, and it is
        // scored by how far they get along the course; later turns by how far they get at all, the
        // course only orienting them (a screw that runs back along it counts against, one across it
        // for half). Scored along the course throughout, a run favours whatever screw the parent's
        // pose happens to point that way, however wide and short (an arc that soon bends off), and
        // as it bends each turn steers it back a little, so that it zigzags about its course.
        const auto& in_up = tree.parent_edge[up];
        aim.run = extended && !mixed && !branch_start && in_up && child_attach[*in_up] &&
                  nodes[g].template_name == nodes[up].template_name &&
                  trim(edges[*in_up].child_attach_atom) == trim(edges[e].child_attach_atom) &&
                  norm(course) > 1e-3f;
        aim.heading = aim.run ? scale(course, 1.0f / norm(course)) : Vec3{0, 0, 0};
        return aim;
    }

    // The run's advance per copy when the child takes the turn `about`; `way` is left holding
    // the direction the run then takes.
    float run_advance(const JunctionPlace& site, const Vec3& heading, const Turn& about, Vec3& way) const {
        const std::size_t g = site.g, up = site.up;
        const auto& in_up = tree.parent_edge[up];
        const Vec3& target = site.target;
        const Turn& onto = site.onto;
        // The motion from parent to child: x -> m x + t, the image of a parent atom the child's.
        std::array<Vec3, 3> child_basis;
        for (int k = 0; k < 3; ++k) child_basis[k] = about(onto(basis[g][k]));
        const CopyMotion motion(child_basis, basis[up], out.atoms[*child_attach[*in_up]].position, target);
        // The copies that follow repeat it: how far they get, per copy, over as many of them
        // as follow in the branch (a few dozen at most). Over whole turns of a screw that is its
        // rise; over fewer copies a gentle bend costs little, as it does the chain.
        const std::size_t lookahead = std::clamp<std::size_t>(height[g], kRunLookaheadLeast, kRunLookahead);
        const Vec3 x = motion.repeat(target, lookahead);
        const Vec3 reach = scale(sub(x, target), 1.0f / static_cast<float>(lookahead));
        const float length = norm(reach);
        way = Vec3{0, 0, 0};
        if (!(length > 1e-6f)) return 0.0f;
        way = scale(reach, 1.0f / length);
        const float along = dot(reach, heading) / length;
        // The arms of a branch point keep apart: a screw that runs within a right angle of
        // another arm's way from the same point loses in proportion to how near it runs.
        float crowding = 0.0f;
        if (arm_root[g]) {
            const Vec3 u = scale(reach, 1.0f / length);
            const std::size_t point = *tree.parent[*arm_root[g]];
            for (std::size_t sibling : tree_children[point]) {
                if (sibling == *arm_root[g] || !arm_root[sibling]) continue;
                const Vec3& w = arm_axis[sibling];
                if (norm(w) > 1e-3f) crowding += std::max(0.0f, dot(u, w));
            }
            crowding *= length;
        }
        // The run's first turn sets the screw's axis: it goes along the course.
        if (!run_parent[up]) return dot(reach, heading) - crowding;
        return (along < 0.0f ? -1.0f : 1.0f) * length * 0.5f * (1.0f + std::fabs(along)) - crowding;
    }

    // The placed atoms within `reach` of `target`, but the atom `skip`: from the cells around it,
    // or from the list of placed atoms when that is shorter than the cells to look at.
    std::vector<Vec3> placed_near(const Vec3& target, float reach, std::size_t skip) const {
        std::vector<Vec3> nearby;
        const auto gather = [&](std::size_t b) {
            if (b != skip && norm(sub(out.atoms[b].position, target)) < reach) nearby.push_back(out.atoms[b].position);
        };
        const quor_core::CellKey lo = quor_core::spatial_cell_key(sub(target, Vec3{reach, reach, reach}), kTwistContact);
        const quor_core::CellKey hi = quor_core::spatial_cell_key(add(target, Vec3{reach, reach, reach}), kTwistContact);
        double cells = 1.0;
        for (int d = 0; d < 3; ++d) cells *= static_cast<double>(std::int64_t{hi[d]} - lo[d] + 1);
        if (!(cells <= static_cast<double>(settled.size()))) {
            for (std::size_t b : settled) gather(b);
        } else {
            for (std::int64_t cx = lo[0]; cx <= hi[0]; ++cx)
                for (std::int64_t cy = lo[1]; cy <= hi[1]; ++cy)
                    for (std::int64_t cz = lo[2]; cz <= hi[2]; ++cz) {
                        const quor_core::CellKey cell{static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy),
                                                      static_cast<std::int32_t>(cz)};
                        for (std::size_t b = placed.head(cell); b != quor_core::kSpatialNone; b = placed.next[b]) gather(b);
                    }
        }
        return nearby;
    }

    // The first residue of an arm that goes on as a run of copies: the screws that run can
    // take are set by how this residue is turned, and a turn that heads this residue well may
    // leave the run only screws that bend back towards the other arms. Each turn here is scored
    // by the best screw it leaves the next copy: how far it gets away from the branch point's
    // other junctions, less its crowding of the arms already laid (as a run's turns are).
    // Returns the largest magnitude of the scores it gives `arm_advances`. The subtree is put back
    // as it was found.
    float score_arm_turns(const JunctionPlace& site, const Vec3& arm_goal, const std::array<float, 13>& taus, std::size_t candidates,
                          std::array<float, 13>& arm_advances) {
        const std::size_t g = site.g, e = site.e, up = site.up;
        const auto& dp = site.dp;
        const Vec3& p = site.p;
        const Vec3& target = site.target;
        const Turn& onto = site.onto;
        const auto turned = [&](const Vec3& x) { return site.turned(x); };
        float arm_fastest = 0.0f;
        std::optional<std::size_t> next_copy;
        for (std::size_t c : tree_children[g])
            if (const std::size_t ce = *tree.parent_edge[c];
                !tree_children[c].empty() && parent_attach[ce] && child_attach[ce] &&
                nodes[c].template_name == nodes[g].template_name &&
                trim(edges[ce].child_attach_atom) == trim(edges[e].child_attach_atom))
                next_copy = c;
    if (next_copy) {
            const std::size_t c = *next_copy, ce = *tree.parent_edge[c];
            std::vector<std::size_t> moved;
            subtrees.for_each_in(g, [&](std::size_t i) { moved.push_back(i); });
            std::vector<Vec3> saved_atoms;
            std::vector<std::array<Vec3, 3>> saved_basis;
            for (std::size_t i : moved) {
                for (std::size_t a : node_atoms[i]) saved_atoms.push_back(out.atoms[a].position);
                saved_basis.push_back(basis[i]);
            }
            const auto restore = [&](bool trial, const Turn& about) {
                std::size_t at = 0;
                for (std::size_t k = 0; k < moved.size(); ++k) {
                    for (std::size_t a : node_atoms[moved[k]])
                        out.atoms[a].position = trial ? add(target, about(turned(saved_atoms[at++]))) : saved_atoms[at++];
                    basis[moved[k]] = saved_basis[k];
                    if (trial)
                        for (Vec3& v : basis[moved[k]]) v = about(onto(v));
                }
            };
            const Vec3 goal = scale(arm_goal, 1.0f / norm(arm_goal));
            const std::size_t lookahead = std::clamp<std::size_t>(height[c], kRunLookaheadLeast, kRunLookahead);
            for (std::size_t step = 0; step < candidates; ++step) {
                restore(true, Turn::about_axis(*dp, taus[step]));
                const auto dpc = world_direction(g, ce);
                const auto dqc = world_direction(c, ce);
                float best = -std::numeric_limits<float>::infinity();
                if (dpc && dqc) {
                    const Vec3 target_c = add(out.atoms[*parent_attach[ce]].position, scale(*dpc, ideal[ce]));
                    const Turn onto_c = Turn::from_to(*dqc, scale(*dpc, -1.0f));
                    const Vec3 from = out.atoms[*child_attach[e]].position;
                    for (std::size_t s2 = 0; s2 < 12; ++s2) {
                        const Turn about_c = Turn::about_axis(*dpc, static_cast<float>(s2) * std::numbers::pi_v<float> / 6.0f);
                        std::array<Vec3, 3> child_basis;
                        for (int k = 0; k < 3; ++k) child_basis[k] = about_c(onto_c(basis[c][k]));
                        const Vec3 x = CopyMotion(child_basis, basis[g], from, target_c).repeat(target_c, lookahead);
                        // From the branch point: this residue's step, then the copies' screw.
                        const Vec3 reach = scale(sub(x, p), 1.0f / static_cast<float>(lookahead + 1));
                        const float length = norm(reach);
                        if (!(length > 1e-6f)) continue;
                        float crowding = 0.0f;
                        for (std::size_t sibling : tree_children[up])
                            if (sibling != g && arm_root[sibling] && norm(arm_axis[sibling]) > 1e-3f)
                                crowding += std::max(0.0f, dot(reach, arm_axis[sibling]) / length);
                        best = std::max(best, dot(reach, goal) - length * crowding);
                    }
                }
                arm_advances[step] = std::isfinite(best) ? best : 0.0f;
                arm_fastest = std::max(arm_fastest, std::fabs(arm_advances[step]));
            }
            restore(false, Turn::about_axis(*dp, 0.0f));
        }
        return arm_fastest;
    }

    // The junctions' bonds, and the sense of every stereocentre: see below.
    void join_and_set_stereo() {
        for (std::size_t e = 0; e < edges.size(); ++e) {
            if (!parent_attach[e] || !child_attach[e] || *parent_attach[e] == *child_attach[e]) continue;
            out.bonds.push_back({std::min(*parent_attach[e], *child_attach[e]), std::max(*parent_attach[e], *child_attach[e])});
            if (edges[e].bond_order > 1) {
                auto& order = bond_orders[out.bonds.back()];
                order = std::max(order, edges[e].bond_order);
            }
        }
        std::sort(out.bonds.begin(), out.bonds.end());
        out.bonds.erase(std::unique(out.bonds.begin(), out.bonds.end()), out.bonds.end());
        // The bonds' orders, the training file's and the junctions', go with the structure (CONECT
        // multiplicity in the written PDB, the topology graph's bond orders).
        out.bond_types.clear();
        if (!bond_orders.empty())
            for (const auto& bond : out.bonds) {
                const auto found = bond_orders.find(bond);
                out.bond_types.push_back(std::to_string(found == bond_orders.end() ? 1 : found->second));
            }

        // Tacticity: the turn of each copy above cannot change the handedness of a centre, and where
        // a neighbour lands decides the sense of the centres at the junctions, so every backbone
        // stereocentre is given its sense here, before the solver turns whole branches (which keeps it).
        // Every other centre keeps the sense of the placed copy (the training residue's): taken before
        // the backbone centres are mirrored, which carries side-group centres along, and restored after.
        stereo = backbone_stereo_centres(out, node_atoms, edges, parent_attach, child_attach, &unset);
        std::vector<StereoCentre> held = held_stereo_centres(out, node_atoms, stereo);
        assign_tacticity(stereo, tacticity, seed);
        stereo.insert(stereo.end(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
        enforce_all_stereo_centres(out, stereo);
    }

    // Only the random-walk solver turns branches: an extended chain makes no lists of them.
    void list_rotatable_edges() {
        std::vector<std::size_t> below;
        for (std::size_t k = 1; k < tree.order.size() && mode == "random_walk"; ++k) {
            const std::size_t g = tree.order[k];
            if (!tree.parent_edge[g]) continue;
            const std::size_t e = *tree.parent_edge[g];
            if (!parent_attach[e] || !child_attach[e]) continue;
            RotatableEdge r;
            // The branch's nodes in ascending index order (pre-order mostly is already).
            below.clear();
            subtrees.for_each_in(g, [&](std::size_t i) { below.push_back(i); });
            if (!std::is_sorted(below.begin(), below.end())) std::sort(below.begin(), below.end());
            for (std::size_t i : below) r.moving_atoms.insert(r.moving_atoms.end(), node_atoms[i].begin(), node_atoms[i].end());
            if (r.moving_atoms.empty()) continue;
            r.parent_atom = *parent_attach[e];
            r.child_atom = *child_attach[e];
            r.torsion_mode = edges[e].torsion_mode;
            r.torsion_deg = edges[e].torsion_deg;
            r.torsion_window_deg = edges[e].torsion_window_deg;
            rotatable.push_back(std::move(r));
        }
    }

    // What the QC report checks the built chain against: the junctions' bonds and their lengths.
    void gather_qc_context() {
        for (std::size_t e = 0; e < edges.size(); ++e) {
            if (!parent_attach[e] || !child_attach[e]) continue;
            const std::size_t a = *parent_attach[e], b = *child_attach[e];
            if (a >= out.atoms.size() || b >= out.atoms.size()) continue;
            context.bonds.push_back({edges[e].edge_id, out.atoms[a].name, out.atoms[b].name, edges[e].parent + 1,
                                     edges[e].child + 1, a, b, ideal[e]});
        }
        context.inter_residue_bond_count = edges.size();
        context.terminal_connectivity_consistent = !edges.empty() || n == 1;
        context.sequence_token_template_consistent =
            std::all_of(nodes.begin(), nodes.end(), [](const GraphNodeSpec& s) { return !s.template_name.empty(); });
    }

    // A junction bond that takes an attach atom past the bonds its element can hold (a cap's CH3
    // carbon joined without a leaving atom) makes a molecule no reader or force field takes:
    // refused, naming the junction, before anything is written.
    void refuse_overfull_attach_atoms() const {
        // Valence counts bond orders: a carbonyl O joined with nothing leaving has three.
        std::vector<std::uint32_t> degree(out.atoms.size(), 0);
        for (std::size_t k = 0; k < out.bonds.size(); ++k) {
            const auto [a, b] = out.bonds[k];
            const std::uint32_t order = k < out.bond_types.size() ? vorn_structure::bond_type_order(out.bond_types[k]) : 1u;
            if (a < degree.size()) degree[a] += order;
            if (b < degree.size()) degree[b] += order;
        }
        for (std::size_t e = 0; e < edges.size(); ++e)
            for (const bool parent : {true, false}) {
                const auto& attach = parent ? parent_attach[e] : child_attach[e];
                if (!attach || *attach >= out.atoms.size()) continue;
                const auto& atom = out.atoms[*attach];
                const std::uint32_t most = element_max_valence(atom.element);
                if (degree[*attach] <= most) continue;
                const std::size_t node = parent ? edges[e].parent : edges[e].child;
                throw vorn_pack::PackError::invalid(
                    "junction '" + edges[e].edge_id + "' gives atom " + std::string(trim(atom.name)) + " of residue " +
                    std::to_string(node + 1) + " (" + nodes[node].template_name + ") " + std::to_string(degree[*attach]) +
                    " bonds, more than the " + std::to_string(most) + " its element " + element_symbol_or_raw(atom.element) +
                    " holds (a double bond counts two): name the atoms the new bond replaces in the junction's "
                    "leaving_atoms");
            }
    }

    // Solves the random walk's torsions, writes the staged structure, checks it and hands back
    // the artifact.
    PolymerBuiltArtifact finish() {
        PolymerBuiltArtifact artifact;
        if (mode == "random_walk") artifact.solver_report = solve_rotatable_edges(out, context, rotatable, seed);

        const fs::path staged = stage_polymer_output_path(fs::path(output_path));
        if (staged.has_parent_path()) {
            std::error_code ec;
            fs::create_directories(staged.parent_path(), ec);
            if (ec) throw vorn_pack::PackError::io(staged.parent_path().string() + ": " + ec.message());
        }
        const fs::path written = write_polymer_pdb(out, staged.string());
        artifact.qc_report = recompute_build_qc_report(out, context);
        if (enforce_qc && mode != "random_walk") ensure_build_qc_passes(artifact.qc_report);

        artifact.staged_structure_path = written;
        for (const GraphNodeSpec& node : nodes) {
            artifact.residue_tokens.push_back(node.token);
            artifact.residue_templates.push_back(node.template_name);
            artifact.residue_names.push_back(node.resname);
            artifact.residue_names_applied.push_back(node.resname_applied);
        }
        artifact.output = std::move(out);
        artifact.qc_context = std::move(context);
        artifact.centroid_step = step;
        artifact.stereo_centres = std::move(stereo);
        artifact.unset_stereo_centres = std::move(unset);
        return artifact;
    }

    const GraphBuildRequest req;
    const std::vector<GraphNodeSpec>& nodes;
    const std::vector<GraphEdgeSpec>& edges;
    const std::size_t root;
    const std::string_view mode;
    const std::string_view tacticity;
    const std::uint64_t seed;
    const bool enforce_qc;
    const std::string& output_path;
    const std::size_t n;  // nodes

    // The training structure's residues, by name, with the middle one standing in for a name it lacks.
    std::vector<ResidueTemplate> training;
    TemplateMap templates;
    std::size_t n_t = 0;
    const ResidueTemplate* fallback_template = nullptr;
    Vec3 axis{1, 0, 0};  // the training chain's growth direction
    float step = 1.5f;   // the centroid step between residues, at least 1.5 A

    GraphTree tree;
    std::vector<Vec3> centroids;
    std::vector<std::vector<std::size_t>> neighbours, outgoing, incoming;
    std::vector<float> ideal;  // per edge, the junction bond's length

    std::vector<std::optional<std::size_t>> parent_attach, child_attach;
    std::vector<std::vector<std::size_t>> node_atoms;
    std::vector<std::vector<std::optional<std::size_t>>> node_globals;
    vorn_structure::PackOutput out;
    // The turn each copy has taken from its template, as the images of the three unit vectors.
    std::vector<std::array<Vec3, 3>> basis;
    SubtreeIndex subtrees;

    // The junction turns' state (see turn_junctions).
    std::map<std::string, std::size_t> training_index;
    std::vector<std::vector<std::size_t>> tree_children;
    quor_core::SpatialHash placed;
    std::vector<std::size_t> settled;
    bool extended = false;
    std::vector<std::optional<std::size_t>> arm_origin;
    // Per node past a branch point, the first residue of its branch; per such first residue, the
    // way its arm runs from the branch point (the screw its run keeps to, once it has one).
    std::vector<std::optional<std::size_t>> arm_root;
    std::vector<Vec3> arm_axis;
    std::vector<bool> course_taken;
    std::vector<std::size_t> height;  // the longest descent below each node, in residues
    // For a copy placed as part of a run, the parent whose pose it repeats.
    std::vector<std::optional<std::size_t>> run_parent;
    std::vector<std::vector<std::size_t>> bonded;

    // Bonds of order 2 or 3 (the training residues' and the junctions'), until they join `out`.
    std::map<vorn_structure::BondPair, std::uint8_t> bond_orders;
    std::vector<std::size_t> unset;
    std::vector<StereoCentre> stereo;
    std::vector<RotatableEdge> rotatable;
    BuildQcContext context;
};

}  // namespace

PolymerBuiltArtifact build_polymer_graph(const std::string& param_source, std::uint64_t nmer,
                                         const std::vector<GraphNodeSpec>& nodes,
                                         const std::vector<GraphEdgeSpec>& edges, std::size_t root,
                                         std::string_view mode, std::string_view tacticity, std::uint64_t seed,
                                         bool enforce_qc, const std::string& output_path) {
    return GraphBuild({param_source, nmer, nodes, edges, root, mode, tacticity, seed, enforce_qc, output_path}).run();
}

}  // namespace vorn_build::polymer
