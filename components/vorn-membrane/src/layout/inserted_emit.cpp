// Emission of inserted proteins and solutes: the bead source of a component, its copy centres
// (single copy, seeded random sampling, or a shrinking grid flood with seeded kicks) and the
// oriented, numbered beads of every copy.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "vorn_common/files.hpp"
#include "vorn_membrane/layout/inserted.hpp"
#include "vorn_membrane/geometry/math3d.hpp"
#include "vorn_membrane/streams.hpp"
#include "vorn_structure/coordinate_columns.hpp"
#include "vorn_structure/dispatch.hpp"
#include "quor_core/math.hpp"
#include "quor_core/ascii_text.hpp"

namespace vorn_membrane {

namespace {

float inserted_emit_norm(const Triple& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
Triple add(const Triple& a, const Triple& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// Points kept in bins of at least the clearance, wrapped on the periodic axes of an axis-aligned
// box; a cell with vectors is searched point by point. Distances are the system's minimum-image ones.
class ClearanceSet {
public:
    ClearanceSet(const BuildSystem& system, float cutoff) : distance_(system), cutoff2_(cutoff * cutoff) {
        // Binning relies on an axis-aligned box and a finite positive cutoff; anything else, NaN
        // included, falls back to comparing with each stored point.
        brute_ = distance_box_vectors(system).has_value() || !(cutoff > 0.0f) || !std::isfinite(cutoff);
        box_ = placement_box_size_angstrom(system);
        periodic_ = pbc_axes(system.pbc);
        for (int k = 0; k < 3; ++k) {
            // Rounding down keeps bins at least one cutoff wide, so a conflicting point can only
            // be in the same or an adjacent bin. A box edge of 100 with cutoff 12 gives 8 bins of
            // 12.5. The upper clamp only makes bins wider, and an edge shorter than the cutoff
            // becomes a single bin.
            const float n = std::floor(box_[k] / cutoff);
            dims_[k] = static_cast<std::int64_t>(std::clamp(n, 1.0f, 1024.0f));
        }
    }
    void insert(const Triple& p) {
        points_.push_back(p);
        // Bins store indices into points_, which stay valid when that vector reallocates. The
        // point must be pushed first for size() - 1 to name it.
        if (!brute_) bins_[key(index_of(p))].push_back(points_.size() - 1);
    }
    // True when no stored point is closer than the cutoff; a point at exactly the cutoff does not
    // conflict. The binned path looks at the up to 27 bins around p and then measures real
    // distances, so binning affects speed and not the intended answer.
    bool clear(const Triple& p) const {
        if (brute_) {
            for (const auto& q : points_)
                if (distance_.squared(p, q) < cutoff2_) return false;
            return true;
        }
        const auto c = index_of(p);
        std::array<std::int64_t, 3> lo{}, hi{};
        for (int k = 0; k < 3; ++k) lo[k] = c[k] - 1, hi[k] = c[k] + 1;
        // On a periodic axis with fewer than three bins, wrapping maps different neighbours to one
        // bin: with 2 bins, indices -1, 0 and 1 become 1, 0 and 1. Remembering the keys avoids
        // scanning that bin again.
        std::vector<std::uint64_t> seen;
        for (std::int64_t x = lo[0]; x <= hi[0]; ++x)
            for (std::int64_t y = lo[1]; y <= hi[1]; ++y)
                for (std::int64_t z = lo[2]; z <= hi[2]; ++z) {
                    std::array<std::int64_t, 3> b{x, y, z};
                    bool skip = false;
                    for (int k = 0; k < 3; ++k) {
                        // The remainder of a negative number is negative in C++, hence the second
                        // step: with 8 bins, -1 becomes -1 + 8 = 7. Off a non-periodic axis there
                        // is no neighbour, so that bin is skipped.
                        if (periodic_[k]) b[k] = ((b[k] % dims_[k]) + dims_[k]) % dims_[k];
                        else if (b[k] < 0 || b[k] >= dims_[k]) skip = true;
                    }
                    if (skip) continue;
                    const auto k = key(b);
                    if (std::find(seen.begin(), seen.end(), k) != seen.end()) continue;
                    seen.push_back(k);
                    const auto it = bins_.find(k);
                    if (it == bins_.end()) continue;
                    for (const auto i : it->second)
                        if (distance_.squared(p, points_[i]) < cutoff2_) return false;
                }
        return true;
    }

private:
    std::array<std::int64_t, 3> index_of(const Triple& p) const {
        std::array<std::int64_t, 3> out{};
        for (int k = 0; k < 3; ++k) {
            // The box is centred on the origin, so -box/2 maps to 0 and +box/2 maps to 1.
            const float f = (p[k] + 0.5f * box_[k]) / box_[k];
            float w = periodic_[k] ? f - std::floor(f) : f;
            if (!std::isfinite(w)) w = 0.0f;
            // The clamp catches a fraction of exactly 1, which would give bin 8 of 8 and becomes
            // 7. On non-periodic axes it also puts points outside the box into the border bins;
            // since clamping never moves two indices further apart, the adjacent-bin search still
            // covers them.
            out[k] = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(w * static_cast<float>(dims_[k]))), 0, dims_[k] - 1);
        }
        return out;
    }
    // Distinct for each bin as long as every index is already within 0..dims-1, so callers wrap or
    // clamp first. With at most 1024 bins per axis the value stays below 2^30.
    std::uint64_t key(const std::array<std::int64_t, 3>& b) const {
        return static_cast<std::uint64_t>((b[0] * dims_[1] + b[1]) * dims_[2] + b[2]);
    }

    SystemDistance distance_;
    float cutoff2_;
    bool brute_ = true;
    Triple box_{};
    std::array<bool, 3> periodic_{};
    std::array<std::int64_t, 3> dims_{1, 1, 1};
    std::vector<Triple> points_;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> bins_;
};

// Asks whether a whole sphere of radius r around p fits in the box, on periodic axes as well. For
// an edge of 100 and r = 10 the centre must lie in -40..40. The negated form also rejects a NaN
// coordinate.
bool inside_box(const Triple& p, const BuildSystem& system, float r) {
    if (const auto cell = distance_box_vectors(system)) return point_inside_vector_cell(p, {0, 0, 0}, *cell, r);
    const Triple b = placement_box_size_angstrom(system);
    for (int k = 0; k < 3; ++k)
        if (!(r - b[k] / 2 <= p[k] && p[k] <= b[k] / 2 - r)) return false;
    return true;
}

// Lays a grid of step s over the region where a sphere of radius r fits, once for each phase. A
// phase is a shift given as a fraction of the step. Points come out phase by phase with x varying
// fastest, an order the caller then shuffles or sorts.
std::vector<Triple> grid_candidates(const BuildSystem& system, const std::vector<Triple>& phases, float r, float s) {
    if (const auto cell = distance_box_vectors(system)) return cell_center_candidates({0, 0, 0}, *cell, phases, r, s);
    const Triple b = placement_box_size_angstrom(system);
    Triple lo{}, hi{};
    std::array<std::uint64_t, 3> steps{};
    for (int k = 0; k < 3; ++k) {
        lo[k] = r - b[k] / 2;
        hi[k] = b[k] / 2 - r;
        // The box is narrower than 2r on this axis, so no centre can fit.
        if (lo[k] > hi[k]) return {};
        // Counts both ends of the range. An edge of 100 with r = 10 and s = 25.28 leaves 80, and
        // floor(3.16) + 1 = 4 points: -40, -14.72, 10.56 and 35.84.
        steps[k] = static_cast<std::uint64_t>(std::floor((hi[k] - lo[k]) / s)) + 1;
    }
    std::vector<Triple> out;
    for (const auto& f : phases)
        for (std::uint64_t j = 0; j < steps[2]; ++j)
            for (std::uint64_t k = 0; k < steps[1]; ++k)
                for (std::uint64_t l = 0; l < steps[0]; ++l) {
                    const Triple p{lo[0] + static_cast<float>(l) * s + f[0] * s, lo[1] + static_cast<float>(k) * s + f[1] * s,
                                   lo[2] + static_cast<float>(j) * s + f[2] * s};
                    // A shifted phase can carry the last point past the upper limit: 35.84 plus
                    // half a step is 48.48, beyond 40, and is dropped. The phases used here are
                    // not negative, so the lower limit needs no test.
                    if (p[0] <= hi[0] && p[1] <= hi[1] && p[2] <= hi[2]) out.push_back(p);
                }
    return out;
}

// Shifts for the passes after the first: the plain grid, the midpoints of the cell's edges and
// faces, its centre and one quarter point. They offer positions between the nodes that the first
// pass tried.
const std::vector<Triple>& later_phases() {
    static const std::vector<Triple> p{{0, 0, 0},     {0.5f, 0, 0},     {0, 0.5f, 0},     {0, 0, 0.5f},         {0.5f, 0.5f, 0},
                                       {0.5f, 0, 0.5f}, {0, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {0.25f, 0.25f, 0.25f}};
    return p;
}

// Number and name together identify a residue, so a number reused under another name counts as a
// separate one.
struct ResidueKey {
    std::int32_t number;
    std::string name;
    bool operator==(const ResidueKey&) const = default;
};

}  // namespace

// Finds one centre for each requested copy, or throws; a partial set is never returned. Copies are
// treated as spheres of radius r around their centre, so the result holds for whatever orientation
// a copy is given later. Random sampling, when chosen, is tried first, and the grid flood follows
// if it falls short.
InsertedCopyReport inserted_copy_centers(const InsertedComponent& c, const BuildRequest& request, const std::vector<EmittedBead>& beads,
                                         const std::vector<Triple>& offsets, bool is_protein) {
    InsertedCopyReport report;
    report.target_count = c.count;
    const Triple& centre = c.placement.center_angstrom;
    // Fewer than two copies, or a component without beads, go straight to the requested centre
    // with no clearance test against existing beads. A count of 0 yields an empty list.
    if (c.count < 2 || offsets.empty()) {
        report.centers.assign(c.count, centre);
        return report;
    }
    const auto& system = request.system;
    const auto& options = system.placement;
    float r = 1.0f;
    // Radius of the sphere around the copy's origin that holds all its bead positions, at least 1.
    // Rotation does not change an offset's length, so the value need not be recomputed for each
    // orientation.
    for (const auto& o : offsets) r = std::max(r, inserted_emit_norm(o));
    const float bead_clearance = r + kReferenceBeadRadiusAngstrom;
    // Holds only beads that existed before this component. Copies of the component itself are kept
    // apart through the separate `taken` sets.
    ClearanceSet occupied(system, bead_clearance);
    for (const auto& b : beads) occupied.insert(b.position_angstrom);
    // Without both the mode and a seed, the grid is ordered by distance and no kicks are made, so
    // that path uses no random numbers.
    const bool seeded = options.mode == "seeded" && options.random_seed.has_value();
    const std::uint64_t seed = options.random_seed.value_or(0);

    if (options.mode == "seeded" && options.candidate_source == "random") {
        SeededStream stream(seed, "inserted_component_random_candidates", c.name, c.count);
        // 512 tries per copy, held between 4096 and 250000: 2 copies get 4096, 10 get 5120 and
        // 1000 get 250000. The cap bounds the work when the box is too crowded.
        const std::uint64_t budget = std::min<std::uint64_t>(std::max<std::uint64_t>(512 * c.count, 4096), 250000);
        const auto cell = distance_box_vectors(system);
        const Triple b = placement_box_size_angstrom(system);
        ClearanceSet taken(system, 2 * r);
        std::vector<Triple> centers;
        std::uint64_t attempts = 0;
        while (attempts < budget && centers.size() < c.count) {
            ++attempts;
            Triple p{};
            if (cell) {
                p = random_cell_center({0, 0, 0}, *cell, stream, r);
            } else {
                for (int k = 0; k < 3; ++k) {
                    // If the box is narrower than 2r, lo exceeds hi and inside_box rejects
                    // whatever is drawn, so the loop runs out its budget and the flood takes over.
                    const double lo = r - b[k] / 2, hi = b[k] / 2 - r;
                    p[k] = static_cast<float>(lo + stream.unit() * (hi - lo));
                }
            }
            // Rejected draws still count as attempts, which is what guarantees that the loop ends.
            if (!inside_box(p, system, r) || !occupied.clear(p) || !taken.clear(p)) continue;
            centers.push_back(p);
            taken.insert(p);
        }
        // Only a complete set is accepted. Otherwise the centres found so far are dropped and the
        // flood starts afresh, with just the number of attempts carried over into the candidate
        // count.
        if (centers.size() == c.count) {
            report.centers = std::move(centers);
            report.min_spacing_angstrom = 2 * r + 5.28f;
            report.initial_candidate_count = report.final_candidate_count = attempts;
            return report;
        }
        report.final_candidate_count = attempts;
    }

    float s = 2 * r + 5.28f;
    // Up to ten passes, the step shrinking by a tenth after each, so the last uses 0.9^9, about
    // 0.39, of the first step. A finer grid offers more positions but never relaxes the
    // clearances, which stay tied to r.
    for (std::uint64_t pass = 0; pass < 10; ++pass) {
        auto candidates = grid_candidates(system, pass == 0 ? std::vector<Triple>{{0, 0, 0}} : later_phases(), r, s);
        // Adds up over all passes, on top of any random attempts, whereas initial_candidate_count
        // records the first pass alone.
        report.final_candidate_count += candidates.size();
        if (pass == 0) {
            report.initial_candidate_count = candidates.size();
        } else {
            ++report.grid_squeeze_pass_count;
            report.squeezed_candidate_count += candidates.size();
        }
        report.min_spacing_angstrom = s;
        if (seeded) {
            // The greedy selection below takes candidates in list order, so shuffling spreads the
            // copies over the box instead of filling it from one corner.
            chained_shuffle(candidates, stream_seed(seed, "inserted_component", c.name, c.count));
        } else {
            const auto d2 = [&](const Triple& p) {
                const float dx = p[0] - centre[0], dy = p[1] - centre[1], dz = p[2] - centre[2];
                return dx * dx + dy * dy + dz * dz;
            };
            // Nearest to the requested centre first, so copies cluster around it. Grid points are
            // often equally far away; comparing z, then y, then x settles those ties by position
            // and makes the order independent of how the grid was generated.
            std::stable_sort(candidates.begin(), candidates.end(), [&](const Triple& a, const Triple& b) {
                const float da = d2(a), db = d2(b);
                if (da != db) return da < db;
                if (a[2] != b[2]) return a[2] < b[2];
                if (a[1] != b[1]) return a[1] < b[1];
                return a[0] < b[0];
            });
        }
        // Starts empty on each pass, because a pass chooses all its centres anew. A separation of
        // 2r keeps the bounding spheres of two copies from overlapping.
        ClearanceSet taken(system, 2 * r);
        std::vector<Triple> centers;
        for (const auto& p : candidates) {
            if (centers.size() == c.count) break;
            if (!occupied.clear(p) || !taken.clear(p)) continue;
            centers.push_back(p);
            taken.insert(p);
        }
        // Kicks try to complete a seeded pass that fell short, before the grid is squeezed: new
        // centres are thrown at random around existing ones, reaching gaps that lie off the grid.
        if (centers.size() < c.count && !candidates.empty() && seeded) {
            // When not one candidate was accepted, the rejected candidates themselves serve as
            // starting points.
            std::vector<Triple> anchors = centers.empty() ? candidates : centers;
            SeededStream stream(seed, "inserted_component_kick", c.name, pass);
            // Scales with the anchors or the shortfall, whichever asks for more, up to 100000.
            // With 3 of 10 copies placed this is max(24, 448) = 448.
            const std::uint64_t budget =
                std::min<std::uint64_t>(std::max<std::uint64_t>(8 * anchors.size(), 64 * (c.count - centers.size())), 100000);
            for (std::uint64_t a = 0; a < budget && centers.size() < c.count; ++a) {
                ++report.kick_attempt_count;
                const Triple anchor = anchors[stream.next() % anchors.size()];
                // Separate declarators are evaluated left to right, so the draws keep a fixed
                // order. Placing the calls directly in a function's argument list would leave that
                // order to the compiler and could change seeded layouts.
                const double u1 = stream.unit(), u2 = stream.unit(), u3 = stream.unit();
                // As u1 goes from 0 to 1 the distance runs from 2.05r to 3.55r, starting just
                // beyond the 2r that copies must keep from the anchor. For r = 10 that is 20.5 to
                // 35.5.
                const float radial = (static_cast<float>(u1) * 1.5f + 2.05f) * r;
                const float phi = static_cast<float>(u2) * (2.0f * quor_core::kPi<float>);
                // A cosine drawn evenly from -1 to 1, with an even azimuth, spreads directions
                // uniformly over the sphere; drawing the polar angle evenly would crowd them at
                // the poles.
                const float cz = 2 * static_cast<float>(u3) - 1;
                const float q = std::sqrt(std::max(0.0f, 1 - cz * cz)) * radial;
                const Triple p{anchor[0] + q * std::cos(phi), anchor[1] + q * std::sin(phi), anchor[2] + cz * radial};
                if (!inside_box(p, system, r) || !occupied.clear(p) || !taken.clear(p)) continue;
                centers.push_back(p);
                taken.insert(p);
                // The new copy can be an anchor for later kicks, so placement can grow outwards
                // into free space.
                anchors.push_back(p);
                ++report.kicked_inserted_count;
            }
        }
        if (centers.size() == c.count) {
            report.centers = std::move(centers);
            return report;
        }
        s *= 0.9f;
    }
    // Reached only after all ten passes fell short. Proteins and other components differ in the
    // wording alone.
    throw std::runtime_error(is_protein ? "inserted protein component " + c.name + " could not place " + std::to_string(c.count) +
                                              " non-overlapping copies in the system box"
                                        : "inserted component " + c.name + " could not flood-place " + std::to_string(c.count) +
                                              " non-overlapping copies in the system box");
}

// Folds one component's report into the running summary. Counts are summed, and the ratios are
// then worked out again from the totals rather than averaged, so the order in which components are
// added does not affect them.
void add_inserted_copy_report(InsertedFloodPlacementSummary& s, const InsertedCopyReport& r) {
    s.density.target_count += r.target_count;
    s.density.placed_count += r.centers.size();
    s.density.initial_candidate_count += r.initial_candidate_count;
    s.density.final_candidate_count += r.final_candidate_count;
    s.candidate_count += r.final_candidate_count;
    s.grid_squeeze_pass_count += r.grid_squeeze_pass_count;
    s.squeezed_candidate_count += r.squeezed_candidate_count;
    s.kick_attempt_count += r.kick_attempt_count;
    s.kicked_inserted_count += r.kicked_inserted_count;
    // Keeps the tightest spacing of any component. Components placed directly at their centre
    // report none and leave the value alone.
    if (r.min_spacing_angstrom)
        s.min_spacing_angstrom = s.min_spacing_angstrom ? std::min(*s.min_spacing_angstrom, *r.min_spacing_angstrom) : *r.min_spacing_angstrom;
    // Cleared first so that a zero denominator leaves the ratio empty. With 10 targets, 40
    // candidates and 10 placed, the ratio is 4 and the fill fraction 0.25.
    s.density.candidate_to_target_ratio.reset();
    s.density.placement_fill_fraction.reset();
    if (s.density.target_count != 0)
        s.density.candidate_to_target_ratio =
            static_cast<float>(s.density.final_candidate_count) / static_cast<float>(s.density.target_count);
    if (s.density.final_candidate_count != 0)
        s.density.placement_fill_fraction =
            static_cast<float>(s.density.placed_count) / static_cast<float>(s.density.final_candidate_count);
    s.density.grid_squeeze_required = s.grid_squeeze_pass_count != 0;
}

// Gives zero angles unless the component asks for seeded_random orientation and the request has
// both seeded mode and a seed. The stream is built from the copy's index, so a copy's angles do
// not depend on how many draws other copies made.
Triple seeded_inserted_orientation_degrees(const PlacementOptions& p, const InsertedComponent& c, std::uint64_t index) {
    if (c.placement.orientation != "seeded_random" || p.mode != "seeded" || !p.random_seed) return {0, 0, 0};
    SeededStream stream(*p.random_seed, "inserted_orientation", c.name, index);
    Triple out{};
    for (auto& a : out) a = static_cast<float>(stream.unit() * 360.0);
    return out;
}

// Builds the beads of all copies from the first source present: the coordinate file, then the
// definition, then explicit beads, then, for solutes only, the two libraries. The caller's summary
// and next_residue are advanced along the way, so components must be emitted one after another
// with the same counter.
std::vector<EmittedBead> emit_inserted_component(const InsertedComponent& c, bool is_solute, const BuildRequest& request,
                                                 const std::vector<EmittedBead>& beads_so_far, InsertedFloodPlacementSummary& summary,
                                                 std::uint32_t& next_residue) {
    const float scale = is_solute ? kSoluteExclusionScale : kProteinExclusionScale;
    // The fixed rotation is applied to the offsets once, before centres are sought; the seeded
    // rotation of each copy comes on top of it during emission.
    const Triple& fixed = c.placement.rotate_degrees_xyz;
    std::vector<EmittedBead> out;

    if (c.coordinates) {
        std::optional<std::string> format;
        if (c.format) {
            format = *c.format;
            *format = quor_core::ascii_lower(*format);
        }
        vorn_structure::MoleculeData molecule;
        try {
            molecule = vorn_structure::read_molecule(*c.coordinates, format, true, false, std::nullopt);
        } catch (const std::exception& e) {
            throw std::runtime_error(e.what());
        }
        const auto& atoms = molecule.atoms;
        if (atoms.empty()) throw std::runtime_error("inserted component " + c.name + " coordinate file contains no atoms");
        // The placed beads keep the shape of the file's atoms: a coordinate no GRO line can hold
        // is refused before any bead is placed, naming where it stands.
        if (auto fault = vorn_structure::coordinate_beyond_columns(*c.coordinates, format, molecule, vorn_structure::kGroColumns))
            throw std::runtime_error(fault->message(vorn_common::shown_path(*c.coordinates)));
        // With "cog" the unweighted mean of the atom positions lands on the copy centre; with
        // "none" the file's own origin does. In that case atoms far from the origin inflate the
        // radius used for spacing: an atom at (50, 50, 50) alone makes it about 87.
        Triple reference{0, 0, 0};
        if (c.placement.center_method == "cog") {
            for (const auto& a : atoms) reference = add(reference, a.position);
            const float inv = 1.0f / static_cast<float>(atoms.size());
            for (auto& v : reference) v *= inv;
        } else if (c.placement.center_method != "none") {
            throw std::runtime_error("inserted component " + c.name + " placement center_method must be cog or none, got " +
                                     c.placement.center_method);
        }
        // Distinct residues in order of first appearance, with template_of mapping each atom to
        // its entry. Atoms of residues 5, 5, 6 map to 0, 0, 1.
        std::vector<ResidueKey> templates;
        std::vector<std::size_t> template_of;
        std::vector<Triple> offsets;
        for (const auto& a : atoms) {
            const ResidueKey key{a.resid, a.resname};
            auto it = std::find(templates.begin(), templates.end(), key);
            if (it == templates.end()) it = templates.insert(templates.end(), key);
            template_of.push_back(static_cast<std::size_t>(it - templates.begin()));
            offsets.push_back(rotate_xyz_reference_order(
                {a.position[0] - reference[0], a.position[1] - reference[1], a.position[2] - reference[2]}, fixed));
        }
        const auto report = inserted_copy_centers(c, request, beads_so_far, offsets, !is_solute);
        add_inserted_copy_report(summary, report);
        out.reserve(atoms.size() * report.centers.size());
        for (std::size_t copy = 0; copy < report.centers.size(); ++copy) {
            std::vector<std::uint32_t> numbers;
            // Each copy takes a fresh run of numbers, one for each distinct residue. With two
            // residues and next_residue at 40, the first copy gets 40 and 41 and the second 42 and
            // 43.
            for (std::size_t t = 0; t < templates.size(); ++t) numbers.push_back(next_residue++);
            const Triple angles = seeded_inserted_orientation_degrees(request.system.placement, c, copy);
            for (std::size_t i = 0; i < atoms.size(); ++i)
                out.push_back({atoms[i].resname, atoms[i].name, numbers[template_of[i]], atoms[i].charge,
                               add(report.centers[copy], rotate_xyz_reference_order(offsets[i], angles)), scale});
        }
        return out;
    }

    // The component's name serves as residue name unless the definition or a library entry
    // supplies its own.
    std::string residue = c.name;
    std::vector<BuildBeadTemplate> template_beads;
    bool found = true;
    if (c.definition) {
        const auto definition = load_molecule_definition(*c.definition);
        template_beads = molecule_definition_beads(definition);
        if (definition.name) residue = *definition.name;
    } else if (!c.beads.empty()) {
        template_beads = c.beads;
    } else if (!is_solute) {
        // A protein is not looked up in the libraries, so without a file, a definition or beads it
        // has nothing to emit.
        found = false;
    } else if (const auto row = lookup_molecule_template(c.name)) {
        residue = std::string(row->name);
        for (const auto& b : row->beads) template_beads.push_back({b.name, b.offset_angstrom, b.charge_e});
    } else if (const auto entry = lookup_solvent_library(c.name)) {
        residue = entry->name;
        for (const auto& b : entry->beads) template_beads.push_back({b.name, b.offset_angstrom, b.charge_e});
    } else {
        found = false;
    }
    // Leaves before any placement, with the summary and the residue counter untouched.
    if (!found) return out;
    std::vector<Triple> offsets;
    for (const auto& b : template_beads) offsets.push_back(rotate_xyz_reference_order(b.offset_angstrom, fixed));
    const auto report = inserted_copy_centers(c, request, beads_so_far, offsets, !is_solute);
    add_inserted_copy_report(summary, report);
    out.reserve(template_beads.size() * report.centers.size());
    for (std::size_t copy = 0; copy < report.centers.size(); ++copy) {
        // A bead template counts as one residue, so a copy uses a single number however many beads
        // it has, unlike the coordinate path above.
        const std::uint32_t number = next_residue++;
        const Triple angles = seeded_inserted_orientation_degrees(request.system.placement, c, copy);
        for (std::size_t i = 0; i < template_beads.size(); ++i)
            out.push_back({residue, template_beads[i].name, number, template_beads[i].charge_e,
                           add(report.centers[copy], rotate_xyz_reference_order(offsets[i], angles)), scale});
    }
    return out;
}

}  // namespace vorn_membrane
