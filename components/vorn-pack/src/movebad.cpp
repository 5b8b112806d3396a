/*
 * Scores the molecules of a packing by how deep they overlap and how far they break their
 * constraints, and gives the worst of a structure a new pose. A pass works out a figure per atom,
 * reduces it to one per molecule, then ranks the molecules structure by structure: the head of the
 * ranking serves as guides, the tail is moved. The state belongs to the caller and is reached
 * through references, so positions, atom records, parameters, poses and grid have to stay in step.
 * The index must match the atoms, and the grid their current positions, before a pass starts.
 */
#include "movebad.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "gencan.hpp"
#include "periodic_pairs.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/constraint_penalty.hpp"
#include "spatial_hash.hpp"
#include "vorn_pack/error.hpp"

namespace vorn_pack {

// Molecule numbers are stored 1-based and ascending, atoms 0-based and ascending: mol_structures
// {0, 1, 0} gives structure 0 the list 1, 3 and structure 1 the list 2. The ascending atom order
// matters, because replace_molecule pairs the k-th listed atom with the k-th template atom.
MovebadIndex build_movebad_index(const std::vector<AtomRecord>& atoms, const std::vector<std::size_t>& mol_structures,
                                 std::size_t molecule_count, std::size_t structure_count) {
    MovebadIndex index;
    index.molecules_by_structure.resize(structure_count);
    for (std::size_t i = 0; i < mol_structures.size(); ++i) {
        if (mol_structures[i] < structure_count) {
            index.molecules_by_structure[mol_structures[i]].push_back(static_cast<std::int32_t>(i + 1));
        }
    }
    index.atoms_by_molecule.resize(molecule_count);
    for (std::size_t a = 0; a < atoms.size(); ++a) {
        // A mol_id of 0 or less is read as molecule 1, and an atom whose molecule lies beyond
        // molecule_count is left out of the index.
        const auto m = static_cast<std::size_t>(std::max(atoms[a].mol_id, 1) - 1);
        if (m < molecule_count) index.atoms_by_molecule[m].push_back(a);
    }
    return index;
}

// For count 3 the shift gives 3·2^62, so zone is 3·2^62 - 1 and a quarter of the words are drawn
// again; what remains splits evenly, 2^62 low words for each of the three results. count must be
// at least 1, since a shift by 64 bits is undefined; run_movebad_pass keeps to this by listing one
// guide or more.
std::uint64_t draw_index(quor_core::ChaChaRng& rng, std::uint64_t count) {
    const std::uint64_t zone = (count << std::countl_zero(count)) - 1;
    for (;;) {
        const unsigned __int128 m = static_cast<unsigned __int128>(rng.next_u64()) * count;
        if (static_cast<std::uint64_t>(m) <= zone) return static_cast<std::uint64_t>(m >> 64);
    }
}

namespace {

std::size_t mol_index(const AtomRecord& a) { return static_cast<std::size_t>(std::max(a.mol_id, 1) - 1); }

float movebad_nan_max(float acc, float v) { return std::isnan(v) ? acc : std::max(acc, v); }

// Negative and NaN penalties both fail the comparison and count as 0, so one constraint cannot
// offset another in the sum.
float constraint_sum(const Row3& p, const quor_core::ConstraintSpec& c) {
    const float v = quor_core::penalty_and_grad(p, c).value;
    return v > 0.0f ? v : 0.0f;
}

// Puts molecule i down again from the template of structure s, near a guide drawn at random or at
// a free place. It writes the new coordinates to positions, atom records, pose and grid together,
// then lets the optimiser pull the molecule into its constraints if it landed outside. guides must
// not be empty, and the atoms listed for i must be in template order.
void replace_molecule(MovebadState& st, std::size_t i, std::size_t s, const std::vector<std::size_t>& guides,
                      const std::array<Row3, 2>& region, bool overlapped) {
    const StructureSpec& S = st.config.structures[s];
    const TemplateEntry& T = st.templates[s];
    const std::vector<std::size_t>& atoms = st.index.atoms_by_molecule[i];
    std::vector<Row3> saved;
    saved.reserve(atoms.size());
    for (std::size_t a : atoms) saved.push_back(st.positions[a]);

    const std::size_t g = guides[draw_index(st.rng, guides.size())];
    const bool random_mode = g >= st.poses.size() || st.config.movebadrandom;
    if (atoms.size() != T.templ.atoms.size()) {
        throw PackError::placement("movebad atom mapping mismatch for target molecule");
    }
    // 30 percent of the diameter, so a diameter of 10 gives a range of 3; the floor keeps the
    // range open when the diameter is 0.
    const float delta = std::max(0.3f * T.templ.diameter, 0.001f);
    if (st.config.max_attempts.value_or(10000) == 0) throw PackError::placement("movebad failed to re-place");

    quor_core::Quaternion q;
    Row3 angles{0.0f, 0.0f, 0.0f};
    if (!S.rotate) {
        q = quor_core::Quaternion::identity();
    } else if (g == i && overlapped && !S.rot_bounds) {
        // Its own guide and overlapped: the overlaps are with its own periodic images, which no
        // move of the whole molecule changes, so it is turned as well.
        q = quor_core::Quaternion::random(st.rng);
        angles = quor_core::Quaternion::to_packmol_euler(q);
    } else if (g < st.poses.size()) {
        // The guide's orientation is taken over here even with movebadrandom set, where the centre
        // alone is drawn freely.
        angles = {st.poses[g][3], st.poses[g][4], st.poses[g][5]};
        q = quor_core::Quaternion::from_packmol_euler(angles[0], angles[1], angles[2]);
    } else if (!S.rot_bounds) {
        q = quor_core::Quaternion::random(st.rng);
        angles = quor_core::Quaternion::to_packmol_euler(q);
    } else {
        for (int k = 0; k < 3; ++k) angles[k] = st.rng.uniform_f32_inclusive((*S.rot_bounds)[k][0], (*S.rot_bounds)[k][1]);
        q = quor_core::Quaternion::from_packmol_euler(angles[0], angles[1], angles[2]);
    }
    Row3 center{};
    if (!random_mode && g == i) {
        // The molecule is its own guide (the one molecule of its structure): it moves within ±δ of
        // where it is. Laying it a diameter away, beside itself, would throw a solvated protein
        // into solvent already packed around it, and the next gradient run would start over.
        for (int k = 0; k < 3; ++k) center[k] = st.poses[g][k] + st.rng.uniform_f32(-delta, delta);
    } else if (!random_mode) {
        // The drawn offset gives the direction only: the molecule goes beside its guide, its
        // centre half a diameter plus one contact distance away. A copy laid over the guide in
        // the guide's own orientation leaves two near-coincident molecules, and rings pulled
        // apart from there can end up threaded through each other, a state no gradient step
        // leaves.
        Row3 offset{};
        for (int k = 0; k < 3; ++k) offset[k] = st.rng.uniform_f32(-delta, delta);
        // With a diameter of 10 and a largest radius of 1 the reach is 7; a drawn offset of length
        // 2 is stretched by 3.5 to that length. A zero offset has no direction, so the centre then
        // stays on the guide's.
        const float reach = 0.5f * T.templ.diameter + 2.0f * largest_radius(T.atom_params);
        const float length = std::sqrt((offset[0] * offset[0] + offset[1] * offset[1]) + offset[2] * offset[2]);
        for (int k = 0; k < 3; ++k) center[k] = st.poses[g][k] + (length > 0.0f ? offset[k] * (reach / length) : 0.0f);
    } else if (st.config.movebadrandom) {
        for (int k = 0; k < 3; ++k) center[k] = st.rng.uniform_f32(region[0][k], region[1][k]);
    } else {
        center = crosses_faces(S, st.pbc.has_value(), st.box_size, T.templ.radius) ? periodic_center(st.rng, st.box_size)
                                                      : random_center(st.rng, st.box_size, T.templ.radius);
        for (int k = 0; k < 3; ++k) center[k] += st.origin[k];
    }
    std::vector<Row3> fresh;
    transform_positions_into(T, q, center, fresh);
    const bool satisfied = satisfies_structure_constraints(fresh, S, st.pbc);
    // Coordinates live in both the position array and the atom record, so the two are written
    // together; the parameters are set back to those of the template.
    for (std::size_t k = 0; k < atoms.size(); ++k) {
        st.positions[atoms[k]] = fresh[k];
        st.atoms[atoms[k]].position = fresh[k];
        st.params[atoms[k]] = T.atom_params[k];
    }
    if (i < st.poses.size()) st.poses[i] = {center[0], center[1], center[2], angles[0], angles[1], angles[2]};
    for (std::size_t k = 0; k < atoms.size(); ++k) st.grid.update(atoms[k], saved[k], fresh[k]);

    if (satisfied || (S.constraints.empty() && S.atom_constraints.empty())) return;
    PackConfig short_run = st.config;
    // Held between 1 and 8 iterations: an unset value gives 8, 0 gives 1 and 50 gives 8. A
    // molecule this does not bring inside gets a second fit under the full configuration.
    short_run.gencan_maxit = std::min<std::size_t>(std::max<std::size_t>(st.config.gencan_maxit.value_or(8), 1), 8);
    // These fits tell nothing of their own, only the ticks of their evaluations.
    StreamEmitter quiet{};
    if (st.emitter) quiet.tick = st.emitter->tick;
    // Each fit moves the one molecule against its constraints alone.
    const auto fit = [&](const PackConfig& config) {
        optimize_gencan({.config = config, .params = st.params, .mol_structures = st.mol_structures,
                         .templates = st.templates, .pbc = st.pbc, .atoms = st.atoms, .positions = st.positions,
                         .poses = st.poses, .include_overlap = false, .active_spec = s, .active_mol = i},
                        quiet);
    };
    fit(short_run);
    std::vector<Row3> now;
    now.reserve(atoms.size());
    // Read again from the shared positions, since the fit moves the atoms there and fresh still
    // holds the landing place.
    for (std::size_t a : atoms) now.push_back(st.positions[a]);
    if (!satisfies_structure_constraints(now, S, st.pbc)) {
        fit(st.config);
    }
}

}  // namespace

// Scores come from one snapshot taken before anything moves, in squared length for overlaps and
// penalty units for constraints. With active_structure set, just that structure is scored against
// itself and moved; without include_overlap the overlap figures stay 0 and the constraints alone
// decide.
void run_movebad_pass(MovebadState& st, std::optional<std::size_t> active_structure, bool include_overlap) {
    quor_core::poll_cancel();
    const float movefrac = st.config.movefrac.value_or(0.05f);
    if (movefrac <= 0.0f) return;
    const float precision = st.config.precision.value_or(0.01f);
    const std::size_t natoms = st.positions.size();
    const std::size_t nmol = st.mol_structures.size();

    std::array<Row3, 2> region{};
    // The region bounds the centres drawn under movebadrandom: a cube of half-width sidemax about
    // the box centre, else the extent of the atoms plus a margin, else the box itself.
    if (st.config.sidemax) {
        for (int k = 0; k < 3; ++k) {
            const float c = st.origin[k] + 0.5f * st.box_size[k];
            region[0][k] = c - *st.config.sidemax;
            region[1][k] = c + *st.config.sidemax;
        }
    } else if (natoms > 0) {
        const float inf = std::numeric_limits<float>::infinity();
        region = {Row3{inf, inf, inf}, Row3{-inf, -inf, -inf}};
        for (std::size_t a = 0; a < natoms; ++a) {
            for (int k = 0; k < 3; ++k) {
                region[0][k] = std::fmin(region[0][k], st.positions[a][k]);
                region[1][k] = std::fmax(region[1][k], st.positions[a][k]);
            }
        }
        const float w = 1.1f * largest_radius(st.params);
        for (int k = 0; k < 3; ++k) {
            region[0][k] -= w;
            region[1][k] += w;
        }
    } else {
        for (int k = 0; k < 3; ++k) {
            region[0][k] = st.origin[k];
            region[1][k] = st.origin[k] + st.box_size[k];
        }
    }

    std::vector<float> depth(natoms, 0.0f);
    std::vector<float> violation(natoms, 0.0f);
    if (include_overlap) {
        auto pair = [&](std::size_t i, std::size_t j) {
            const float d2 = quor_core::squared_distance(st.positions[i], st.positions[j]);
            const float r = st.params[i].radius + st.params[j].radius;
            // Depth is the difference of squares: radii of 1 and 1 at a distance of 1.5 give 4 -
            // 2.25 = 1.75. precision is compared with this figure, not with a length.
            if (r * r > d2) {
                const float v = r * r - d2;
                depth[i] = movebad_nan_max(depth[i], v);
                depth[j] = movebad_nan_max(depth[j], v);
            }
        };
        if (st.pbc) {
            // Under the periodic box the pairs are found with their images, across the faces, and
            // a molecule meets its own images as the objective counts them.
            float cutoff = 0.0f;
            // Twice the largest radius is at least the sum of any two, so no overlapping pair lies
            // beyond the cutoff.
            for (const AtomParams& p : st.params) cutoff = movebad_nan_max(cutoff, p.radius + p.radius);
            std::vector<std::size_t> listed;
            for (std::size_t a = 0; a < natoms; ++a) {
                const std::size_t m = mol_index(st.atoms[a]);
                if (!active_structure || (m < nmol && st.mol_structures[m] == *active_structure)) listed.push_back(a);
            }
            for_each_periodic_pair(
                listed.size(), [&](std::size_t k) -> const Row3& { return st.positions[listed[k]]; }, cutoff, *st.pbc,
                [&](std::size_t ki, std::size_t kj, float d2, bool shifted) {
                    const std::size_t i = listed[ki], j = listed[kj];
                    if (st.atoms[i].mol_id == st.atoms[j].mol_id && !shifted) return true;
                    const float r = st.params[i].radius + st.params[j].radius;
                    if (r * r > d2) {
                        const float v = r * r - d2;
                        depth[i] = movebad_nan_max(depth[i], v);
                        depth[j] = movebad_nan_max(depth[j], v);
                    }
                    return true;
                });
        } else if (active_structure) {
            std::vector<std::uint8_t> marked(natoms, 0);
            std::vector<std::size_t> listed;
            for (std::size_t a = 0; a < natoms; ++a) {
                const std::size_t m = mol_index(st.atoms[a]);
                if (m < nmol && st.mol_structures[m] == *active_structure) {
                    marked[a] = 1;
                    listed.push_back(a);
                }
            }
            for (std::size_t i : listed) {
                for_each_neighbor(st.grid, st.positions[i], [&](std::size_t j) {
                    // j > i takes a pair once although both atoms find each other, and marked
                    // drops neighbours of other structures, which share the grid.
                    if (j > i && marked[j] && st.atoms[i].mol_id != st.atoms[j].mol_id) pair(i, j);
                    return true;
                });
            }
        } else {
            for (std::size_t i = 0; i < natoms; ++i) {
                for_each_neighbor(st.grid, st.positions[i], [&](std::size_t j) {
                    if (j > i && st.atoms[i].mol_id != st.atoms[j].mol_id) pair(i, j);
                    return true;
                });
            }
        }
    }
    for (std::size_t i = 0; i < nmol; ++i) {
        const std::size_t k = st.mol_structures[i];
        if (active_structure && k != *active_structure) continue;
        const StructureSpec& S = st.config.structures[k];
        if (S.constraints.empty() && S.atom_constraints.empty()) continue;
        if (i >= st.index.atoms_by_molecule.size()) continue;
        const auto& list = st.index.atoms_by_molecule[i];
        for (std::size_t q = 1; q <= list.size(); ++q) {
            const std::size_t a = list[q - 1];
            if (a >= natoms) continue;
            float sum = 0.0f;
            for (const auto& c : S.constraints) sum += constraint_sum(st.positions[a], c);
            for (const AtomConstraintSpec& ac : S.atom_constraints) {
                // q counts from 1 because the indices of an atom constraint are matched against
                // the atom's 1-based place in its molecule.
                if (std::find(ac.indices.begin(), ac.indices.end(), q) != ac.indices.end()) {
                    sum += constraint_sum(st.positions[a], ac.constraint);
                }
            }
            violation[a] = sum;
        }
    }
    std::vector<float> mol_overlap(nmol, 0.0f);
    std::vector<float> mol_violation(nmol, 0.0f);
    for (std::size_t a = 0; a < natoms; ++a) {
        const std::size_t m = mol_index(st.atoms[a]);
        if (m >= nmol) continue;
        // The worst atom stands for the molecule, so a large molecule does not score higher just
        // for having more atoms in contact.
        mol_overlap[m] = movebad_nan_max(mol_overlap[m], depth[a]);
        mol_violation[m] = movebad_nan_max(mol_violation[m], violation[a]);
    }

    for (std::size_t s = 0; s < st.index.molecules_by_structure.size(); ++s) {
        if (active_structure && *active_structure != s) continue;
        // A fixed molecule stays where it was put, however the others overlap it.
        if (s < st.config.structures.size() && st.config.structures[s].fixed) continue;
        const auto& ids = st.index.molecules_by_structure[s];
        if (ids.empty()) continue;
        struct Entry {
            std::size_t mol;
            float score;
        };
        std::vector<Entry> entries;
        entries.reserve(ids.size());
        std::size_t bad = 0;
        // The one molecule of its structure, overlapped by molecules of others in a pass over
        // them all (a solvated protein), stays: those molecules are moved instead. Moving it would
        // lay it over solvent packed elsewhere and undo the packing around it.
        const bool lone_among_others = ids.size() == 1 && !active_structure && nmol > 1;
        for (std::int32_t id : ids) {
            const auto i = static_cast<std::size_t>(std::max(id, 1) - 1);
            const float ov = i < nmol && !lone_among_others ? mol_overlap[i] : 0.0f;
            const float con = i < nmol ? mol_violation[i] : 0.0f;
            const bool is_bad = ov > precision || con > precision;
            if (is_bad) ++bad;
            // Molecules within the precision score 0, and the stable sort keeps them in molecule
            // order at the front.
            entries.push_back({i, is_bad ? ov + con : 0.0f});
        }
        if (bad == 0) continue;
        const std::size_t n = ids.size();
        // With 100 molecules, 20 of them bad and a movefrac of 0.05, the fraction is 0.05 and last
        // is 5; a maxmove of 3 then moves 3, with 5 guides. For 10 molecules the product 0.5
        // floors to 0 and is raised to 1.
        const float fraction = std::min(static_cast<float>(bad) / static_cast<float>(n), movefrac);
        const float lastf = std::max(1.0f, std::floor(fraction * static_cast<float>(n)));
        const auto last = static_cast<std::size_t>(lastf);
        const std::size_t to_move = std::min({std::max<std::size_t>(st.templates[s].maxmove, 1), last, n});
        const std::size_t nguides = std::min(last, n);
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.score < b.score; });
        std::vector<std::size_t> guides;
        for (std::size_t k = 0; k < nguides; ++k) guides.push_back(entries[k].mol);
        // The tail holds the worst scores. With a single molecule head and tail are the same
        // entry, which makes it its own guide.
        for (std::size_t k = n - to_move; k < n; ++k) {
            const std::size_t i = entries[k].mol;
            if (i >= st.index.atoms_by_molecule.size() || st.index.atoms_by_molecule[i].empty()) continue;
            if (st.emitter) st.emitter->report_tick();
            replace_molecule(st, i, s, guides, region, i < nmol && mol_overlap[i] > precision);
        }
    }
}

}  // namespace vorn_pack
