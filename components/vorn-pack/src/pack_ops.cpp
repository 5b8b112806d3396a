/*
 * Turns structure specifications into molecule templates and supplies the operations that place,
 * constrain and save copies of them. A template is read, shifted and measured once. Each placement
 * then rotates its atoms about the template origin and adds a centre, and the resulting positions,
 * still in template order, can be tested against the structure's constraints. The diameter needs a
 * separate call after the template is built. No mutable state is kept here: the random generator,
 * output buffer, snapshot clock and best value all belong to the caller. Structure reader and
 * writer errors leave as PackError.
 */
#include "pack_ops.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>
#include <set>
#include <string>

#include "vorn_pack/error.hpp"
#include "vorn_structure/dispatch.hpp"
#include "vorn_structure/error.hpp"
#include "quor_core/math.hpp"

namespace vorn_pack {

// The order of steps matters: centring comes first, then the translation, then the radius, which
// must describe the final coordinates. Per-structure settings take precedence over those of the
// whole configuration.
TemplateEntry build_template_entry(const PackConfig& config, const StructureSpec& s) {
    std::optional<std::string> format = s.format ? s.format : config.filetype;
    std::optional<std::filesystem::path> topology;
    if (s.topology) topology = *s.topology;
    vorn_structure::MoleculeData molecule;
    try {
        molecule = vorn_structure::read_molecule(s.path, format, config.ignore_conect, config.non_standard_conect, topology);
    } catch (const vorn_structure::StructureError& e) {
        // The reader names the file for some faults only (a missing one); every refusal does here.
        const PackError error = PackError::from(e);
        if (error.message().find(s.path) != std::string::npos) throw error;
        throw PackError(error.kind(), s.path + ": " + error.message());
    }
    TemplateEntry entry;
    MoleculeTemplate& t = entry.templ;
    t.atoms = std::move(molecule.atoms);
    t.bonds = std::move(molecule.bonds);
    t.ter_after = std::move(molecule.ter_after);
    const std::size_t n = t.atoms.size();
    // One chain byte replaces the chain of every atom. Going through unsigned char keeps bytes
    // above 127 from turning negative and widening into a huge char32_t.
    if (s.chain) {
        const char32_t c = static_cast<unsigned char>(s.chain->front());
        for (AtomRecord& a : t.atoms) a.chain = c;
    }
    if (s.segid) {
        for (AtomRecord& a : t.atoms) a.segid = *s.segid;
    }
    // Moves the unweighted mean of the positions to the origin; masses play no part. Atoms at x =
    // 1 and x = 3 sum to 4, the mean is 2, and they end at -1 and 1. The test on n avoids dividing
    // by zero for an empty molecule.
    if (s.center && n > 0) {
        Row3 sum{0.0f, 0.0f, 0.0f};
        for (const AtomRecord& a : t.atoms) {
            for (int k = 0; k < 3; ++k) sum[k] += a.position[k];
        }
        const float inv = 1.0f / static_cast<float>(n);
        for (AtomRecord& a : t.atoms) {
            for (int k = 0; k < 3; ++k) a.position[k] -= sum[k] * inv;
        }
    }
    // Applied after centring, so with both options set the mean ends at the translation vector
    // instead of being cancelled.
    if (s.translate) {
        for (AtomRecord& a : t.atoms) {
            for (int k = 0; k < 3; ++k) a.position[k] += (*s.translate)[k];
        }
    }
    // The radius is taken from the origin, not from the molecule's middle, because poses rotate
    // about the origin. A single atom centred and then translated by (3, 4, 0) therefore has
    // radius 5.
    float radius = 0.0f;
    std::set<std::int32_t> resids;
    for (std::size_t i = 0; i < n; ++i) {
        const Row3& p = t.atoms[i].position;
        radius = std::fmax(radius, std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
        resids.insert(t.atoms[i].resid);
    }
    t.radius = radius;
    // The set is ordered and holds distinct values, so its first element is the minimum and gaps
    // are not counted: residues 5, 5, 7 give a minimum of 5 and a count of 2. An empty molecule
    // keeps the defaults of 1.
    if (n > 0) {
        t.min_resid = *resids.begin();
        t.resid_count = static_cast<std::int32_t>(resids.size());
    }
    // Atom indices are 1-based, so 0 is rejected as well as anything above n. Failing here reports
    // a bad index before any placement is tried.
    for (const AtomConstraintSpec& ac : s.atom_constraints) {
        for (std::size_t index : ac.indices) {
            if (index == 0 || index > n) {
                throw PackError::invalid("atom constraint index " + std::to_string(index) + " out of range for structure " +
                                         s.path + " (" + std::to_string(n) + " atoms)");
            }
        }
    }
    entry.atom_params = build_atom_params(config, s, n);
    // The structure's own limit wins, then the global one, then the copy count, raised to 1 when
    // the count is 0.
    entry.maxmove = s.maxmove ? *s.maxmove : config.maxmove ? *config.maxmove : std::max<std::size_t>(s.count, 1);
    entry.resnumbers = s.resnumbers ? *s.resnumbers : (s.count > 1 ? 2 : 1);
    entry.connect = s.connect && !config.ignore_conect;
    return entry;
}

// The largest distance between two atoms, exactly as the plain double loop over every pair finds
// it (the largest of the pairs' float squared distances, then its square root), without visiting
// every pair: two atoms at distances r1 and r2 from the centre of the bounding box are at most
// r1 + r2 apart, so once the longest pair found so far beats that bound the pair, and every pair
// of atoms nearer the centre, can be passed over. The search starts from a long pair (the atom
// farthest from the centre and the atom farthest from it) and takes the atoms far from the centre
// first, so that on a large molecule only its outer shell is compared pair by pair. Coordinates
// that are not finite take the plain loop.
void measure_diameter(MoleculeTemplate& t) {
    const std::size_t n = t.atoms.size();
    float best = 0.0f;  // largest squared distance found so far
    // A NaN would break the strict ordering the sort relies on and make the distance bounds
    // meaningless, so one such coordinate rules out the fast search.
    const bool finite = std::all_of(t.atoms.begin(), t.atoms.end(), [](const AtomRecord& a) {
        return std::isfinite(a.position[0]) && std::isfinite(a.position[1]) && std::isfinite(a.position[2]);
    });
    if (!finite) {
        // fmax discards a NaN operand, so pairs whose distance is NaN are passed over while the
        // others still count.
        float diameter = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                diameter = std::fmax(diameter, std::sqrt(quor_core::squared_distance(t.atoms[i].position, t.atoms[j].position)));
            }
        }
        t.diameter = diameter == 0.0f ? 1.0f : diameter;
        return;
    }
    if (n > 1) {
        Row3 lo = t.atoms[0].position, hi = lo;
        for (const AtomRecord& a : t.atoms) {
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], a.position[k]);
                hi[k] = std::max(hi[k], a.position[k]);
            }
        }
        double centre[3];
        for (int k = 0; k < 3; ++k) centre[k] = 0.5 * (static_cast<double>(lo[k]) + static_cast<double>(hi[k]));
        std::vector<std::pair<double, std::size_t>> by_reach(n);  // (distance from the centre, atom)
        for (std::size_t i = 0; i < n; ++i) {
            double r2 = 0.0;
            for (int k = 0; k < 3; ++k) {
                const double d = static_cast<double>(t.atoms[i].position[k]) - centre[k];
                r2 += d * d;
            }
            by_reach[i] = {std::sqrt(r2), i};
        }
        // Equal distances are ordered by atom index, which makes the visiting order fully
        // determined.
        std::sort(by_reach.begin(), by_reach.end(),
                  [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
        // Starting with a long pair lets the bound cut off early. The atom's comparison with
        // itself adds 0 and does no harm.
        const Row3& far = t.atoms[by_reach.front().second].position;
        for (const AtomRecord& a : t.atoms) best = std::max(best, quor_core::squared_distance(far, a.position));
        // Whether two atoms at r1 and r2 from the centre may still be farther apart than the best
        // pair: the bound is widened by a relative 1e-5 against the rounding of the float squares.
        const auto may_beat = [&](double r1, double r2) {
            const double bound = r1 + r2;
            return bound * bound * (1.0 + 1e-5) >= static_cast<double>(best);
        };
        // Distances fall along the list, so the next atom is the best partner left; if even that
        // pair cannot win, no later pair can. With best = 100 and distances 4.9 and 4.8, the bound
        // is 9.7, its square about 94.1, and the search ends. The inner loop stops for the same
        // reason, and a rising best tightens both tests.
        for (std::size_t a = 0; a + 1 < n && may_beat(by_reach[a].first, by_reach[a + 1].first); ++a) {
            const Row3& p = t.atoms[by_reach[a].second].position;
            for (std::size_t b = a + 1; b < n && may_beat(by_reach[a].first, by_reach[b].first); ++b) {
                best = std::max(best, quor_core::squared_distance(p, t.atoms[by_reach[b].second].position));
            }
        }
    }
    const float diameter = std::sqrt(best);
    t.diameter = diameter == 0.0f ? 1.0f : diameter;
}

// An explicit chain wins over changechains; with neither, the atoms keep the chains they have.
// Molecule numbers start at 1: 1 gives A, 26 gives Z, 27 gives 1, 36 gives 0, and both 0 and 37
// give #.
void apply_chain(std::span<AtomRecord> atoms, const StructureSpec& s, std::uint32_t molecule_number) {
    static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
    char32_t c;
    if (s.chain) {
        c = static_cast<unsigned char>(s.chain->front());
    } else if (s.changechains) {
        c = molecule_number >= 1 && molecule_number <= kLetters.size() ? kLetters[molecule_number - 1] : U'#';
    } else {
        return;
    }
    for (AtomRecord& a : atoms) a.chain = c;
}

// All three axes are checked before the first draw, so a refusal leaves the generator untouched.
// An exact fit is refused too, since its range is empty: with r = 3 a side of 10 draws from 3 to
// 7, while a side of 6 throws.
Row3 random_center(quor_core::ChaChaRng& rng, const Row3& box_size, float r) {
    for (int k = 0; k < 3; ++k) {
        if (box_size[k] <= 2.0f * r) throw PackError::invalid("structure radius exceeds box size");
    }
    Row3 c{};
    for (int k = 0; k < 3; ++k) c[k] = rng.uniform_f32(r, box_size[k] - r);
    return c;
}

Row3 periodic_center(quor_core::ChaChaRng& rng, const Row3& box_size) {
    Row3 c{};
    for (int k = 0; k < 3; ++k) c[k] = rng.uniform_f32(0.0f, box_size[k]);
    return c;
}

// Entry i of the result is atom i of the template, which the indexed atom constraints depend on.
// Clearing keeps the vector's capacity, so a buffer reused between trials need not allocate again.
void transform_positions_into(const TemplateEntry& entry, const quor_core::Quaternion& q, const Row3& center,
                              std::vector<Row3>& out) {
    out.clear();
    for (const AtomRecord& a : entry.templ.atoms) {
        const Row3 r = rotate(q, a.position);
        out.push_back({center[0] + r[0], center[1] + r[1], center[2] + r[2]});
    }
}

// Gives the axis-aligned box around one shape regardless of its inside or outside mode, which the
// caller must check. Cylinders are bounded too; shapes not handled here give nullopt.
std::optional<RegionBounds> shape_bounds(const quor_core::ConstraintSpec& c) {
    namespace sh = quor_core::shape;
    RegionBounds r{};
    if (const auto* b = std::get_if<sh::Box>(&c.shape)) {
        r = {b->min, b->max};
    } else if (const auto* q = std::get_if<sh::Cube>(&c.shape)) {
        for (int k = 0; k < 3; ++k) {
            r.lo[k] = q->center[k] - q->side * 0.5f;
            r.hi[k] = q->center[k] + q->side * 0.5f;
        }
    } else if (const auto* s = std::get_if<sh::Sphere>(&c.shape)) {
        for (int k = 0; k < 3; ++k) {
            r.lo[k] = s->center[k] - s->radius;
            r.hi[k] = s->center[k] + s->radius;
        }
    } else if (const auto* e = std::get_if<sh::Ellipsoid>(&c.shape)) {
        for (int k = 0; k < 3; ++k) {
            r.lo[k] = e->center[k] - e->radii[k];
            r.hi[k] = e->center[k] + e->radii[k];
        }
    } else if (const auto* cy = std::get_if<sh::Cylinder>(&c.shape)) {
        // The axis from the base over the height, and around it the rim, which reaches
        // radius * sqrt(1 - u_k^2) along axis k for the unit axis u.
        const float n = std::sqrt(cy->axis[0] * cy->axis[0] + cy->axis[1] * cy->axis[1] + cy->axis[2] * cy->axis[2]);
        // Written as a negation so that a NaN length is refused along with a zero one, before the
        // division below.
        if (!(n > 0.0f)) return std::nullopt;
        for (int k = 0; k < 3; ++k) {
            const float u = cy->axis[k] / n;
            const float along = cy->height * u;
            // Rounding can push u * u just above 1, and the clamp keeps the square root from
            // returning NaN.
            const float rim = cy->radius * std::sqrt(std::fmax(0.0f, 1.0f - u * u));
            // The fmin and fmax cover an axis pointing either way. With base 0, axis (0, 0, -2),
            // height 10 and radius 3, z runs from -10 to 0 and x and y from -3 to 3.
            r.lo[k] = cy->base[k] + std::fmin(0.0f, along) - rim;
            r.hi[k] = cy->base[k] + std::fmax(0.0f, along) + rim;
        }
    } else {
        return std::nullopt;
    }
    return r;
}

// The result is the union of the boxes, not their intersection: x ranges 0 to 4 and 10 to 12 give
// 0 to 12. Per-atom constraints and shapes without bounds are left out, so an inside region may
// extend beyond the result.
std::optional<RegionBounds> inside_region_bounds(std::span<const StructureSpec> structures) {
    std::optional<RegionBounds> all;
    for (const StructureSpec& s : structures) {
        for (const auto& c : s.constraints) {
            if (c.mode != quor_core::ConstraintMode::Inside) continue;
            const auto r = shape_bounds(c);
            if (!r) continue;
            if (!all) {
                all = r;
                continue;
            }
            for (int k = 0; k < 3; ++k) {
                all->lo[k] = std::fmin(all->lo[k], r->lo[k]);
                all->hi[k] = std::fmax(all->hi[k], r->hi[k]);
            }
        }
    }
    return all;
}

bool satisfies_structure_constraints(std::span<const Row3> positions, const StructureSpec& s,
                                     const std::optional<quor_core::PbcBox>& pbc) {
    if (s.constraints.empty() && s.atom_constraints.empty()) return true;
    if (!s.constraints.empty() && !quor_core::satisfies_constraints(positions, s.constraints, pbc)) return false;
    for (const AtomConstraintSpec& ac : s.atom_constraints) {
        for (std::size_t index : ac.indices) {
            // The positions come from the caller and may be fewer than the template's atoms, so
            // the range is tested again; an index outside it counts as a failed constraint.
            if (index == 0 || index > positions.size()) return false;
            const Row3 p = positions[index - 1];
            // Spans of length one test this atom against this constraint alone.
            if (!quor_core::satisfies_constraints(std::span<const Row3>(&p, 1), std::span(&ac.constraint, 1), pbc)) {
                return false;
            }
        }
    }
    return true;
}

namespace {

// Requires config.output to be set, since it is dereferenced unchecked; the callers test it first.
void write_snapshot(const PackConfig& config, const SystemView& system) {
    vorn_structure::PackOutput out;
    out.atoms = system.atoms;
    out.bonds = system.bonds;
    out.ter_after = system.ter;
    out.box_lengths = system.box_size;
    try {
        vorn_structure::write_output(out, *config.output, config.pbc || config.add_box_sides, !config.ignore_conect,
                                     config.hexadecimal_indices, config.add_box_sides_fix.value_or(0.0f));
    } catch (const vorn_structure::StructureError& e) {
        throw PackError::from(e);
    }
}

float seconds_since(Clock::time_point t) {
    return std::chrono::duration<float>(Clock::now() - t).count();
}

}  // namespace

// A missing or non-positive interval turns periodic snapshots off. The clock restarts after the
// write, so writing time does not count towards the next interval, and a write that throws leaves
// it unchanged.
void maybe_write_snapshot(const PackConfig& config, const SystemView& system, Clock::time_point& clock) {
    if (!config.writeout || *config.writeout <= 0.0f || !config.output) return;
    if (seconds_since(clock) < *config.writeout) return;
    write_snapshot(config, system);
    clock = Clock::now();
}

// Ignores the interval and writes whenever an output path is set.
void write_bad_snapshot(const PackConfig& config, const SystemView& system) {
    if (config.output) write_snapshot(config, system);
}

void maybe_write_gencan_snapshot(const PackConfig& config, const SystemView& system, float value,
                                 Clock::time_point& clock, float& best) {
    if (!config.writeout || *config.writeout <= 0.0f || !config.output) return;
    if (seconds_since(clock) < *config.writeout) return;
    // With writebad a worse state is written too, but best still moves only downwards: best 5 and
    // value 7 writes the file and leaves best at 5.
    if (value < best || config.writebad) {
        write_snapshot(config, system);
        if (value < best) best = value;
    }
    // The clock restarts even when nothing was written, so after a rejected value an improvement
    // must wait out a full interval before it can be saved.
    clock = Clock::now();
}

}  // namespace vorn_pack
