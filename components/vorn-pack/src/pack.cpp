/*
 * Packs copies of template molecules into a box: it places the fixed ones, drops in the free ones
 * by scored random trials, then lowers overlaps and constraint violations in optimiser loops with
 * re-placements in between. One Run object carries the state through these steps. Its atom arrays
 * share one index and its molecule arrays another, molecule number minus 1, so a step that adds or
 * reorders must treat them together. One generator serves placement and re-placement, which makes
 * the order of draws part of the result for a seed. The functions at the end measure the finished
 * atoms independently of the optimiser.
 */
#include "vorn_pack/pack.hpp"

#include <vorn_common/work_count.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <type_traits>
#include <variant>

#include "gencan.hpp"
#include "movebad.hpp"
#include "pack_ops.hpp"
#include "periodic_pairs.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/spatial_hash_grid.hpp"
#include "relax.hpp"
#include "spatial_hash.hpp"
#include "vorn_pack/error.hpp"
#include "vorn_pack/restart.hpp"
#include "quor_core/math.hpp"

namespace vorn_pack {

namespace {

using quor_core::PbcBox;
using quor_core::Quaternion;
using quor_core::SpatialHashGrid;

// Whole milliseconds, cut down: 1.9 ms gives 1. A negative span is returned as 0, because the cast
// to unsigned would turn it into a huge number.
std::uint64_t elapsed_ms(Clock::time_point since) {
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

// Gives no box when the configuration is not periodic. pbc_min and pbc_max have to be set as a
// pair, since the second is read on the strength of the first. Errors of the box type are turned
// into PackError, so callers meet a single error type.
std::optional<PbcBox> periodic_box(const PackConfig& c) {
    if (!c.pbc) return std::nullopt;
    try {
        if (c.pbc_min) return PbcBox::from_bounds(*c.pbc_min, *c.pbc_max);
        return PbcBox::from_size(c.box.size);
    } catch (const quor_core::TrajError& e) {
        throw PackError::from(e);
    }
}

// Poses read from restart files, looked up by structure and 0-based copy. offsets holds, for each
// structure, the number of molecules of the structures listed before it.
struct RestartInputs {
    std::optional<std::vector<RestartEntry>> global;
    std::vector<std::optional<std::vector<RestartEntry>>> per_structure;
    std::vector<std::size_t> offsets;

    // A structure's own file takes precedence, and the global one is not consulted for it even
    // past its end. For counts 3 and 2 the offsets are 0 and 3, so copy 1 of structure 1 is global
    // entry 4.
    std::optional<RestartEntry> entry(std::size_t s, std::size_t i) const {
        if (per_structure[s]) {
            if (i < per_structure[s]->size()) return (*per_structure[s])[i];
            return std::nullopt;
        }
        if (global && offsets[s] + i < global->size()) return (*global)[offsets[s] + i];
        return std::nullopt;
    }
};

// Reads the global file and those of the structures, then holds their lengths against the counts.
// After it returns, a file that was given has an entry for each molecule it covers, so entry()
// comes back empty just where no file applies.
RestartInputs load_restart_inputs(const PackConfig& c, std::size_t total) {
    RestartInputs r;
    if (c.restart_from) r.global = read_restart(*c.restart_from);
    std::size_t offset = 0;
    for (const StructureSpec& s : c.structures) {
        r.offsets.push_back(offset);
        offset += s.count;
        r.per_structure.push_back(s.restart_from ? std::optional(read_restart(*s.restart_from)) : std::nullopt);
    }
    if (r.global && r.global->size() != total) {
        throw PackError::invalid("restart_from entry count does not match total molecule count");
    }
    for (std::size_t s = 0; s < c.structures.size(); ++s) {
        if (r.per_structure[s] && r.per_structure[s]->size() != c.structures[s].count) {
            throw PackError::invalid("restart_from entry count does not match count for structure " + c.structures[s].path);
        }
    }
    return r;
}

// The box itself is checked with the configuration; an inside region may lie anywhere, and in a
// closed system the molecules go there.
void refuse_regions_out_of_reach(std::span<const StructureSpec> structures) {
    for (std::size_t s = 0; s < structures.size(); ++s) {
        const auto& constraints = structures[s].constraints;
        for (std::size_t j = 0; j < constraints.size(); ++j) {
            // An outside region or a surface gives molecules no place to go to, so its coordinates
            // are not tested here; the same goes for a shape without bounds.
            if (constraints[j].mode != quor_core::ConstraintMode::Inside) continue;
            const auto r = shape_bounds(constraints[j]);
            if (!r) continue;
            const std::string what =
                "the inside region of structures[" + std::to_string(s) + "].constraints[" + std::to_string(j) + "] reaching";
            for (int k = 0; k < 3; ++k) {
                // The end farther from zero is tested with its sign kept, so that the message
                // shows the real coordinate: for -900 to 200 it is -900.
                const float far = std::fabs(r->lo[k]) > std::fabs(r->hi[k]) ? r->lo[k] : r->hi[k];
                if (auto problem = coordinate_reach_problem(what, far)) throw PackError::invalid(*problem);
            }
        }
    }
}

// One packing job, good for a single execute(), which moves the atoms, bonds and chain ends out of
// the object. The configuration is held by reference and has to outlive it, and summary() has its
// figures after execute() has returned.
class Run {
public:
    // The grid is built here with a dummy extent, because its cell size depends on the atom radii;
    // load_templates replaces it before anything is inserted.
    Run(const PackConfig& config, std::uint64_t seed, StreamEmitter emitter)
        : cfg_(config), emitter_(emitter), rng_(quor_core::ChaChaRng::seed_from_u64(seed)),
          grid_(Row3{0, 0, 0}, Row3{1, 1, 1}, 1.0f) {}

    vorn_structure::PackOutput execute();
    const PackSummary& summary() const { return summary_; }

private:
    void load_templates();
    void place_fixed();
    void wrap_into_box();
    void place_free();
    void write_in_blocks();
    void optimise();
    void append_molecule(std::size_t s, const Row3& center, const Row3& angles, const Quaternion& q, std::uint32_t number, std::size_t copy,
                         bool insert_into_grid);
    void rebuild_grid();
    void check_grid_extent(float cell) const;
    void refuse_beyond_capacity() const;
    // Lends references to the members instead of copies, so a pass changes this object directly
    // and draws from the same generator as the placement.
    MovebadState movebad_state() {
        return MovebadState{cfg_,   templates_, atoms_, positions_, params_, grid_, poses_, box_size_,
                            origin_, pbc_,      rng_,   mol_structures_, index_, &emitter_};
    }
    // Judges the current state at the real radii in params_, with overlaps included, for one
    // structure or, with no value, for the whole system. The optimiser may run on inflated radii,
    // so its own figures do not replace this one.
    Evaluation evaluate(std::optional<std::size_t> active) {
        ObjectiveBuffer buffer;
        return evaluate_state(cfg_, atoms_, positions_, params_, mol_structures_, templates_, pbc_, cfg_.use_short_tol,
                              true, active, std::nullopt, buffer);
    }
    SystemView view() const { return SystemView{atoms_, bonds_, ter_, box_size_}; }

    const PackConfig& cfg_;
    StreamEmitter emitter_;
    quor_core::ChaChaRng rng_;
    std::optional<PbcBox> pbc_;
    Row3 origin_{0, 0, 0};
    Row3 box_size_{};
    std::vector<TemplateEntry> templates_;
    // atoms_, positions_ and params_ run in parallel, one entry per atom. The coordinates are held
    // twice, in the record and in positions_, and code that moves atoms has to write both.
    std::vector<AtomRecord> atoms_;
    std::vector<Row3> positions_;
    std::vector<AtomParams> params_;
    std::vector<vorn_structure::BondPair> bonds_;
    // Indices of atoms that end a chain section. Entries may repeat or be out of order until
    // execute() sorts them and drops duplicates.
    std::vector<std::uint64_t> ter_;
    std::vector<Pose> poses_;
    std::vector<bool> placed_;
    std::vector<std::size_t> mol_structures_;
    // Per molecule, in molecule order: its copy number and the residue counter it was numbered from.
    std::vector<std::size_t> mol_copies_;
    std::vector<std::int32_t> mol_resid_base_;
    // The free molecules in the order they are written: by radius, structures of equal radius in
    // input order, whatever order a shuffle placed them in.
    std::vector<std::pair<std::size_t, std::size_t>> written_order_;
    // During placement this holds the atoms that new molecules are scored against; the optimiser
    // moves atoms without it, hence rebuild_grid.
    SpatialHashGrid grid_;
    // The extent of the atoms in the grid, and the largest atom radius: which periodic images of
    // a trial molecule can reach them.
    Row3 gridded_lo_{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                     std::numeric_limits<float>::infinity()};
    Row3 gridded_hi_{-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                     -std::numeric_limits<float>::infinity()};
    float largest_radius_ = 0.0f;
    std::vector<Row3> image_trial_;
    // A trial molecule's own atoms, for its overlaps with its own periodic images.
    SpatialHashGrid self_grid_{Row3{0, 0, 0}, Row3{1, 1, 1}, 1.0f};
    // Set by load_templates when short tolerances are in use anywhere. From then on an infinite
    // penalty rules a trial out, and the search does not settle for an imperfect trial once the
    // budget is reached.
    bool short_active_ = false;
    // The number the next molecule gets, from 1. place_fixed raises it by a structure's whole
    // count at a time, place_free by one per molecule.
    std::uint32_t mol_counter_ = 1;
    // The residue number the next molecule would start from in continuous numbering.
    std::int32_t resid_counter_ = 1;
    Clock::time_point snapshot_clock_ = Clock::now();
    std::optional<PackProfile> profile_;
    std::size_t total_ = 0;
    RestartInputs restart_;
    MovebadIndex index_;
    std::vector<Row3> trial_;
    PackSummary summary_;
};

// Adds one molecule to the state: rotated and shifted template atoms, chain and residue numbers,
// bonds, chain ends, parameters and pose. Molecules must be added in the order of their numbers,
// because the per-molecule vectors grow at the end while the pose goes to slot number - 1.
// insert_into_grid decides whether later trials can see the atoms.
void Run::append_molecule(std::size_t s, const Row3& center, const Row3& angles, const Quaternion& q, std::uint32_t number, std::size_t copy,
                          bool insert_into_grid) {
    const TemplateEntry& e = templates_[s];
    const std::size_t base = atoms_.size();
    const std::size_t n = e.templ.atoms.size();
    for (std::size_t j = 0; j < n; ++j) {
        AtomRecord a = e.templ.atoms[j];
        const Row3 r = rotate(q, a.position);
        a.position = {center[0] + r[0], center[1] + r[1], center[2] + r[2]};
        a.mol_id = static_cast<std::int32_t>(number);
        atoms_.push_back(std::move(a));
    }
    const std::span<AtomRecord> fresh(atoms_.data() + base, n);
    apply_chain(fresh, cfg_.structures[s], number);
    mol_copies_.push_back(copy);
    // Stored before the counter moves on, because write_in_blocks subtracts this base when it
    // renumbers.
    mol_resid_base_.push_back(resid_counter_);
    // 0 numbers by copy, 2 continues across molecules, 3 uses the molecule number, and other
    // values keep the template's residues. For 2, a template with residues 5 to 7 and a counter at
    // 11 gets 5 + (11 - 5) = 11 up to 13.
    switch (e.resnumbers) {
        case 0:
            for (AtomRecord& a : fresh) a.resid = static_cast<std::int32_t>(copy);
            break;
        case 2:
            for (AtomRecord& a : fresh) a.resid += resid_counter_ - e.templ.min_resid;
            break;
        case 3:
            for (AtomRecord& a : fresh) a.resid = static_cast<std::int32_t>(number);
            break;
        default: break;
    }
    // Raised in every mode, so a structure numbered continuously starts after the residues of the
    // molecules before it even if those were numbered in another way.
    resid_counter_ += e.templ.resid_count;
    if (e.connect) {
        // Template bonds count from the molecule's first atom: with base 30 the bond (0, 1)
        // becomes (30, 31).
        for (const auto& [i, j] : e.templ.bonds) bonds_.emplace_back(base + i, base + j);
    }
    if (cfg_.amber_ter_preserve) {
        for (std::uint64_t t : e.templ.ter_after) ter_.push_back(base + t);
    }
    for (std::size_t j = 0; j < n; ++j) {
        positions_.push_back(atoms_[base + j].position);
        params_.push_back(e.atom_params[j]);
        if (insert_into_grid) {
            grid_.insert(base + j, atoms_[base + j].position);
            // The extent grows along with the grid, since penalty_of uses it to skip periodic
            // images that cannot reach a placed atom.
            for (int k = 0; k < 3; ++k) {
                gridded_lo_[k] = std::fmin(gridded_lo_[k], atoms_[base + j].position[k]);
                gridded_hi_[k] = std::fmax(gridded_hi_[k], atoms_[base + j].position[k]);
            }
        }
    }
    if (cfg_.add_amber_ter && !atoms_.empty()) ter_.push_back(atoms_.size() - 1);
    poses_[number - 1] = {center[0], center[1], center[2], angles[0], angles[1], angles[2]};
    placed_[number - 1] = true;
    mol_structures_.push_back(s);
}

// Builds the templates in structure order, so a structure's index is also its template's. origin_
// and box_size_ must be final by now, because the neighbour grid is laid over them here.
void Run::load_templates() {
    emitter_.emit_phase_started(total_, std::nullopt, PackPhase::TemplateLoad);
    const auto start = Clock::now();
    float largest = 0.0f;
    for (const StructureSpec& s : cfg_.structures) {
        templates_.push_back(build_template_entry(cfg_, s));
        for (const AtomParams& p : templates_.back().atom_params) {
            // A NaN radius is left out, or it could spoil the cell size of the whole grid.
            if (!std::isnan(p.radius)) largest = std::max(largest, p.radius);
            if (p.use_short) short_active_ = true;
        }
    }
    if (cfg_.use_short_tol) short_active_ = true;
    if (profile_) profile_->templates += Clock::now() - start;
    emitter_.emit_phase_complete(std::nullopt, std::nullopt, elapsed_ms(start), PackPhase::TemplateLoad);
    largest_radius_ = largest;
    // With the default factor and a largest radius of 1 a cell is about 3.46 wide. The floor keeps
    // the width above zero when no atom has a radius.
    const float cell = std::max(cfg_.fbins.value_or(1.7320508f) * 2.0f * largest, 1e-6f);
    check_grid_extent(cell);
    grid_ = SpatialHashGrid(origin_, Row3{origin_[0] + box_size_[0], origin_[1] + box_size_[1], origin_[2] + box_size_[2]},
                            cell);
}

namespace {

// The room of an inside-region for atom balls of radius `reach` (the shape grown by it), with how
// messages name the region; nothing for a region that bounds nothing (a plane, a surface).
std::optional<std::pair<double, std::string>> region_room(const quor_core::ConstraintSpec& c, float reach) {
    if (c.mode != quor_core::ConstraintMode::Inside) return std::nullopt;
    // %g gives the short form of a number, so that messages read 10 and not 10.000000.
    const auto g = [](double x) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", x);
        return std::string(text);
    };
    // Volumes are worked out in double, as the product of three lengths soon uses up the digits of
    // a float.
    const double r = reach;
    return std::visit(
        [&](const auto& s) -> std::optional<std::pair<double, std::string>> {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, quor_core::shape::Box>) {
                double v = 1.0;
                // A side grows by the reach at both ends: a cube-shaped box of side 10 with a
                // reach of 1 has room 12 · 12 · 12 = 1728. An inverted box counts as side 0 plus
                // the growth, not as a negative volume.
                for (int k = 0; k < 3; ++k) v *= std::max(0.0, static_cast<double>(s.max[k]) - s.min[k]) + 2.0 * r;
                return std::pair{v, "box " + g(s.min[0]) + " " + g(s.min[1]) + " " + g(s.min[2]) + " " + g(s.max[0]) + " " +
                                        g(s.max[1]) + " " + g(s.max[2])};
            } else if constexpr (std::is_same_v<S, quor_core::shape::Cube>) {
                const double e = std::max(0.0, static_cast<double>(s.side)) + 2.0 * r;
                return std::pair{e * e * e, "cube " + g(s.center[0]) + " " + g(s.center[1]) + " " + g(s.center[2]) + " " + g(s.side)};
            } else if constexpr (std::is_same_v<S, quor_core::shape::Sphere>) {
                const double e = std::max(0.0, static_cast<double>(s.radius)) + r;
                return std::pair{4.0 / 3.0 * quor_core::kPi<double> * e * e * e,
                                 "sphere " + g(s.center[0]) + " " + g(s.center[1]) + " " + g(s.center[2]) + " " + g(s.radius)};
            } else if constexpr (std::is_same_v<S, quor_core::shape::Ellipsoid>) {
                double v = 4.0 / 3.0 * quor_core::kPi<double>;
                for (int k = 0; k < 3; ++k) v *= std::max(0.0, static_cast<double>(s.radii[k])) + r;
                return std::pair{v, "ellipsoid " + g(s.center[0]) + " " + g(s.center[1]) + " " + g(s.center[2]) + " " +
                                        g(s.radii[0]) + " " + g(s.radii[1]) + " " + g(s.radii[2])};
            } else if constexpr (std::is_same_v<S, quor_core::shape::Cylinder>) {
                const double e = std::max(0.0, static_cast<double>(s.radius)) + r;
                // The radius grows by the reach once and the height twice, at the two caps.
                return std::pair{quor_core::kPi<double> * e * e * (std::max(0.0, static_cast<double>(s.height)) + 2.0 * r),
                                 "cylinder " + g(s.base[0]) + " " + g(s.base[1]) + " " + g(s.base[2]) + " " + g(s.axis[0]) + " " +
                                     g(s.axis[1]) + " " + g(s.axis[2]) + " " + g(s.radius) + " " + g(s.height)};
            } else {
                return std::nullopt;
            }
        },
        c.shape);
}

}  // namespace

// Refuses inputs that cannot fit, before any time is spent on placement: first a tolerance longer
// than the box, then the volume of the whole box, then the volume of single regions. It reads the
// templates, so load_templates must have run.
void Run::refuse_beyond_capacity() const {
    // Every two molecules end at least the tolerance apart, and no two points of the box lie further
    // apart than its diagonal: a tolerance beyond it is named before the volumes are weighed.
    std::uint64_t molecules = 0;
    // Two copies are enough to answer whether there is a pair, and the cap keeps the sum small for
    // huge counts.
    for (const StructureSpec& s : cfg_.structures) molecules += std::min<std::uint64_t>(s.count, 2);
    const double tolerance = cfg_.min_distance.value_or(2.0f);
    const double diagonal = std::hypot(static_cast<double>(box_size_[0]), static_cast<double>(box_size_[1]),
                                       static_cast<double>(box_size_[2]));
    if (molecules >= 2 && tolerance > diagonal) {
        char text[320];
        std::snprintf(text, sizeof text,
                      "tolerance %g A is longer than any two molecules can be apart in the box of %g x %g x %g A (%.4g A, its diagonal)",
                      tolerance, static_cast<double>(box_size_[0]), static_cast<double>(box_size_[1]),
                      static_cast<double>(box_size_[2]), diagonal);
        throw PackError::invalid(text);
    }
    // Overlaps within the precision count as solved, so each radius may give up half of it.
    const float give = 0.5f * cfg_.precision.value_or(0.01f);
    // A lone molecule keeps no tolerance from anything: its body is its atoms at 1 A, however long
    // the tolerance.
    std::uint64_t packed = 0;
    for (const StructureSpec& s : cfg_.structures)
        if (!s.fixed) packed += std::min<std::uint64_t>(s.count, 2);
    // Fixed molecules are not counted in packed, so one free molecule beside fixed ones is capped
    // too. Otherwise the limit is infinity and the radii pass unchanged.
    const float lone_cap = packed == 1 ? 1.0f : std::numeric_limits<float>::infinity();
    std::vector<PackedMolecules> kinds;
    float reach = 0.0f;
    std::vector<Row3> positions;
    std::vector<float> radii;
    for (std::size_t s = 0; s < templates_.size(); ++s) {
        const TemplateEntry& e = templates_[s];
        positions.clear();
        radii.clear();
        for (std::size_t j = 0; j < e.templ.atoms.size() && j < e.atom_params.size(); ++j) {
            positions.push_back(e.templ.atoms[j].position);
            // With a precision of 0.01 a radius of 1 is weighed as 0.995. Radii smaller than the
            // allowance become 0, so they cannot go negative.
            radii.push_back(std::min(std::max(e.atom_params[j].radius - give, 0.0f), lone_cap));
            // Non-finite radii are kept out of reach, which would otherwise make the rooms
            // infinite and the region check empty.
            if (std::isfinite(radii.back())) reach = std::max(reach, radii.back());
        }
        // Fixed molecules stand where they are given, not in the room the others are packed into.
        kinds.push_back(measure_molecules("copies of structures[" + std::to_string(s) + "] (" + cfg_.structures[s].path + ")",
                                          cfg_.structures[s].fixed ? 0 : cfg_.structures[s].count, positions, radii));
    }
    if (auto shortfall = capacity_shortfall(kinds, box_size_, pbc_.has_value(), reach)) throw PackError::invalid(shortfall->message);

    // Molecules held inside a region need its room, whatever the box around it: each structure's
    // smallest inside-region, with every other structure held in that same region.
    struct Region {
        quor_core::ConstraintSpec constraint;
        double room;
        std::string text;
        std::vector<std::size_t> members;
    };
    std::vector<Region> regions;
    for (std::size_t s = 0; s < cfg_.structures.size(); ++s) {
        if (cfg_.structures[s].fixed) continue;
        // Inside-regions all have to hold at once, so the smallest one already limits the
        // structure and the others need no check of their own.
        std::optional<Region> smallest;
        for (const quor_core::ConstraintSpec& c : cfg_.structures[s].constraints)
            if (const auto room = region_room(c, reach); room && (!smallest || room->first < smallest->room))
                smallest = Region{c, room->first, room->second, {}};
        if (!smallest) continue;
        // Structures share a region when their constraints compare equal. Their molecules then
        // compete for one room, so they are weighed together; regions that merely overlap stay
        // separate.
        const auto same = std::find_if(regions.begin(), regions.end(), [&](const Region& r) { return r.constraint == smallest->constraint; });
        if (same != regions.end()) {
            same->members.push_back(s);
            continue;
        }
        smallest->members.push_back(s);
        regions.push_back(std::move(*smallest));
    }
    for (const Region& r : regions) {
        std::string holders;
        // Builds the list for the message, such as "structures[0], structures[2]".
        for (const std::size_t s : r.members) holders += (holders.empty() ? "structures[" : ", structures[") + std::to_string(s) + "]";
        if (auto shortfall = region_shortfall(kinds, r.members, r.room, "the region inside " + r.text + " of " + holders))
            throw PackError::invalid(shortfall->message);
    }
}

// Must run before the grid is constructed with the same cell size, as the grid numbers its cells
// from these coordinates.
void Run::check_grid_extent(float cell) const {
    // Cells are numbered with 32-bit keys: a box reaching further from the origin than that many
    // cells cannot be searched, and its coordinates are far beyond anything worth packing.
    constexpr float kMaxCells = 1073741824.0f;
    for (int k = 0; k < 3; ++k) {
        const float far = std::fmax(std::fabs(origin_[k]), std::fabs(origin_[k] + box_size_[k]));
        // The test is written as a negated <= so that a NaN quotient is refused as well; far /
        // cell > kMaxCells would let it through.
        if (!std::isfinite(box_size_[k]) || !(far / cell <= kMaxCells)) {
            char text[160];
            std::snprintf(text, sizeof text, "box extends too far for the neighbour grid (%g A from the origin in cells of %g A)",
                          static_cast<double>(far), static_cast<double>(cell));
            throw PackError::invalid(text);
        }
    }
}

// In a periodic box the optimiser moves molecules freely across the faces: each free molecule of
// a structure without constraints is moved by whole box lengths so that its centroid lies in the
// box. Distances under the periodic box are the same; fixed molecules and those held in regions
// stay where they are.
void Run::wrap_into_box() {
    // Atoms are gathered per molecule from their mol_id, so the centroid below covers the whole
    // molecule and its atoms move together, even if the molecule sticks out through a face.
    std::vector<std::vector<std::size_t>> members(total_);
    for (std::size_t a = 0; a < atoms_.size(); ++a) {
        const auto m = static_cast<std::size_t>(std::max(atoms_[a].mol_id, 1) - 1);
        if (m < total_) members[m].push_back(a);
    }
    for (std::size_t m = 0; m < total_ && m < mol_structures_.size(); ++m) {
        const StructureSpec& spec = cfg_.structures[mol_structures_[m]];
        if (spec.fixed || !spec.constraints.empty() || !spec.atom_constraints.empty() || members[m].empty()) continue;
        Row3 shift{0.0f, 0.0f, 0.0f};
        bool moved = false;
        for (int k = 0; k < 3; ++k) {
            double sum = 0.0;
            for (const std::size_t a : members[m]) sum += atoms_[a].position[k];
            const double centre = sum / static_cast<double>(members[m].size());
            // Whole box lengths between the centroid and the box: with a minimum of 0 and a length
            // of 50, a centroid at 112 gives 2 and a shift of -100, to 12; one at -3 gives -1 and
            // a shift of +50, to 47.
            const double cells = std::floor((centre - pbc_->min[k]) / pbc_->length[k]);
            if (cells != 0.0) {
                shift[k] = static_cast<float>(-cells * pbc_->length[k]);
                moved = true;
            }
        }
        if (!moved) continue;
        for (const std::size_t a : members[m]) {
            for (int k = 0; k < 3; ++k) atoms_[a].position[k] += shift[k];
            positions_[a] = atoms_[a].position;
        }
        // The pose follows the atoms, or the restart file would describe another place than the
        // output.
        for (int k = 0; k < 3; ++k) poses_[m][k] += shift[k];
    }
}

// Puts the fixed copies in first, so they take the lowest molecule numbers and the free molecules
// are laid around them. A copy that breaks a constraint ends the run, as does an overlap when
// avoid_overlap is set; a fixed pose is not searched for.
void Run::place_fixed() {
    for (std::size_t s = 0; s < cfg_.structures.size(); ++s) {
        const StructureSpec& spec = cfg_.structures[s];
        if (!spec.fixed) continue;
        // A fixed copy's angles turn it as packmol turns its fixed molecules (about z, then y, then
        // x); a restart entry holds a pose, whose angles are the packer's own convention.
        struct Copy {
            Row3 centre, angles;  // the pose: the angles in the packer's convention
            Quaternion q;
        };
        std::vector<Copy> copies;
        for (std::size_t i = 0; i < spec.count; ++i) {
            if (spec.positions) {
                // A list shorter than the count is filled up with zeros: a missing position means
                // the point 0, 0, 0 and missing angles mean no turn.
                const Row3 c = i < spec.positions->size() ? (*spec.positions)[i] : Row3{0, 0, 0};
                const Row3 a = spec.fixed_eulers && i < spec.fixed_eulers->size() ? (*spec.fixed_eulers)[i] : Row3{0, 0, 0};
                const Quaternion q = Quaternion::from_fixed_angles(a[0], a[1], a[2]);
                // The quaternion is translated into the packer's own angles, so that poses_ holds
                // one convention and can go to a restart file or the optimiser without a note of
                // its source.
                const auto pose_angles = Quaternion::to_packmol_euler(q);
                copies.push_back({c, Row3{pose_angles[0], pose_angles[1], pose_angles[2]}, q});
            } else if (auto entry = restart_.entry(s, i)) {
                const Pose& p = *entry;
                copies.push_back({Row3{p[0], p[1], p[2]}, Row3{p[3], p[4], p[5]}, Quaternion::from_packmol_euler(p[3], p[4], p[5])});
            } else {
                throw PackError::invalid("fixed structure missing positions and restart_from");
            }
        }
        for (std::size_t i = 0; i < spec.count; ++i) {
            const auto& [centre, angles, q] = copies[i];
            transform_positions_into(templates_[s], q, centre, trial_);
            // The place is checked with the configuration; the molecule's own extent (a template
            // kept off centre, a restart entry) may still carry an atom out of reach.
            for (std::size_t a = 0; a < trial_.size(); ++a)
                for (int k = 0; k < 3; ++k) {
                    if (std::fabs(trial_[a][k]) <= kMaxCoordinateAngstrom) continue;
                    const std::string what =
                        "structures[" + std::to_string(s) + "]" +
                        (spec.positions ? ".positions[" + std::to_string(i) + "]" : " restart_from entry " + std::to_string(i + 1)) +
                        " puts atom " + std::to_string(a + 1) + " at " + "xyz"[k] + " =";
                    if (auto problem = coordinate_reach_problem(what, trial_[a][k])) throw PackError::invalid(*problem);
                }
            if (!satisfies_structure_constraints(trial_, spec, pbc_)) {
                throw PackError::placement("fixed placement violates constraints");
            }
            // The grid holds the fixed molecules appended so far, earlier copies of this structure
            // included, so a copy is tested against those before it. Without avoid_overlap nothing
            // fixed is inserted and the test is skipped.
            if (cfg_.avoid_overlap && overlaps_params(grid_, trial_, templates_[s].atom_params, positions_, params_)) {
                throw PackError::placement("fixed placement overlaps");
            }
            append_molecule(s, centre, angles, q, mol_counter_ + static_cast<std::uint32_t>(i), i + 1, cfg_.avoid_overlap);
        }
        maybe_write_snapshot(cfg_, view(), snapshot_clock_);
        // Raised after the loop, because the copies above take their numbers as mol_counter_ + i.
        mol_counter_ += static_cast<std::uint32_t>(spec.count);
    }
}

// Lays the free molecules one after another. For each it scores random poses against what is
// already placed, keeps the lowest penalty, and stops at a perfect pose or when its trial budget
// is used. Overlaps that remain are left for optimise().
void Run::place_free() {
    struct Item {
        std::size_t s;
        std::size_t k;
    };
    std::vector<Item> order;
    for (std::size_t s = 0; s < cfg_.structures.size(); ++s) {
        if (cfg_.structures[s].fixed) continue;
        for (std::size_t k = 1; k <= cfg_.structures[s].count; ++k) order.push_back({s, k});
    }
    // Large molecules go first, while there is still room for them; the stable sort leaves
    // structures of equal radius in input order.
    std::stable_sort(order.begin(), order.end(), [&](const Item& a, const Item& b) {
        return templates_[a.s].templ.radius > templates_[b.s].templ.radius;
    });
    // Recorded ahead of the shuffles, since write_in_blocks uses it to restore this order.
    for (const Item& item : order) written_order_.emplace_back(item.s, item.k);
    // With both options set the list is shuffled twice. Each shuffle takes draws from the shared
    // generator, so dropping one would change every later pose for the same seed.
    if (cfg_.packall) rng_.shuffle(std::span<Item>(order));
    if (cfg_.randominitialpoint) rng_.shuffle(std::span<Item>(order));

    emitter_.emit_phase_started(total_, std::nullopt, PackPhase::CorePlacement);
    const auto phase_start = Clock::now();
    const std::size_t max_attempts = cfg_.max_attempts.value_or(100000);
    std::uint64_t placed_count = 0;
    // Trials between two polls of the cancellation check (each scores one molecule's atoms).
    quor_core::CancelPoll poll(256);
    for (const Item& item : order) {
        poll.tick(256);
        const auto mol_start = Clock::now();
        const StructureSpec& spec = cfg_.structures[item.s];
        const TemplateEntry& e = templates_[item.s];
        const float r = e.templ.radius;
        const std::uint32_t m = mol_counter_;
        const float f = std::min(1.0f, static_cast<float>(m - 1) / static_cast<float>(std::max<std::size_t>(total_, 1)));
        // The budget falls as the box fills: f is 0 for the first molecule, giving 32 + 224 = 256
        // trials, 0.5 halfway, giving 32 + 56 = 88, and near the end it approaches 32.
        // max_attempts caps it.
        const float budget_f = std::round(32.0f + 224.0f * (1.0f - f) * (1.0f - f));
        const std::size_t budget = std::min<std::size_t>(static_cast<std::size_t>(std::max(budget_f, 0.0f)), max_attempts);

        struct Candidate {
            Row3 center;
            Row3 angles;
            float penalty;
        };
        std::optional<Candidate> best;
        bool accepted = false;
        // A trial is kept only when its penalty is below the best one's, so the overlap sum may
        // stop at the best penalty: a sum that reached it is not kept whatever the rest adds.
        // In a periodic box the trial also meets the placed molecules through the faces: each image
        // of it that comes within reach of them adds its own overlaps.
        auto one_penalty = [&](const std::vector<Row3>& pos, float sum) -> float {
            // The short-tolerance score takes no limit to stop at, and it may come back infinite,
            // which the callers treat as a refusal.
            if (short_active_) return overlaps_short_tol_params(grid_, pos, e.atom_params, positions_, params_);
            return overlap_penalty_params(grid_, pos, e.atom_params, positions_, params_,
                                          best ? best->penalty - sum : std::numeric_limits<float>::infinity());
        };
        // A molecule about as wide as the box meets its own images: those overlaps count too (each
        // pair once, from the half of the shifts that come first), or a protein wider than the box
        // is laid in an orientation that no later move of it as a whole can mend.
        auto self_image_penalty = [&](const std::vector<Row3>& pos, const Row3& lo, const Row3& hi, float reach, float sum) -> float {
            bool gridded = false;
            for (int a = -1; a <= 1; ++a)
                for (int b = -1; b <= 1; ++b)
                    for (int c = -1; c <= 1; ++c) {
                        const int n[3] = {a, b, c};
                        // The sign of the first nonzero component picks one of each pair of
                        // opposite shifts: (0, 1, -1) is used and (0, -1, 1) skipped, which leaves
                        // 13 of the 26.
                        const int first = a != 0 ? a : b != 0 ? b : c;
                        if (first <= 0) continue;
                        if ((best && sum >= best->penalty) || std::isinf(sum)) return sum;
                        Row3 shift{};
                        bool near = true;
                        for (int k = 0; k < 3 && near; ++k) {
                            shift[k] = static_cast<float>(n[k]) * pbc_->length[k];
                            // Compares the bounding box of the shifted copy with that of the
                            // original, widened by the reach. Failing on one axis is enough to
                            // rule the image out.
                            near = lo[k] + shift[k] < hi[k] + reach && hi[k] + shift[k] > lo[k] - reach;
                        }
                        if (!near) continue;
                        // The molecule's own grid is built when the first image comes near, so
                        // small molecules in a large box do not pay for it.
                        if (!gridded) {
                            const float cell = std::max(cfg_.fbins.value_or(1.7320508f) * 2.0f * largest_radius_, 1e-6f);
                            self_grid_ = SpatialHashGrid(lo, hi, cell);
                            for (std::size_t i = 0; i < pos.size(); ++i) self_grid_.insert(i, pos[i]);
                            gridded = true;
                        }
                        image_trial_.resize(pos.size());
                        for (std::size_t i = 0; i < pos.size(); ++i)
                            for (int k = 0; k < 3; ++k) image_trial_[i][k] = pos[i][k] + shift[k];
                        if (short_active_) {
                            sum += overlaps_short_tol_params(self_grid_, image_trial_, e.atom_params, pos, e.atom_params);
                        } else {
                            sum += overlap_penalty_params(self_grid_, image_trial_, e.atom_params, pos, e.atom_params,
                                                          best ? best->penalty - sum : std::numeric_limits<float>::infinity());
                        }
                    }
            return sum;
        };
        auto penalty_of = [&](const std::vector<Row3>& pos) -> float {
            // The direct overlaps come first because they are often enough to reach the best
            // penalty, and the image loops then end at once.
            float sum = one_penalty(pos, 0.0f);
            if (!pbc_ || pos.empty()) return sum;
            // No two atoms overlap beyond twice the largest radius, so images farther away than
            // this add nothing.
            const float reach = 2.0f * largest_radius_;
            Row3 lo = pos[0], hi = pos[0];
            for (const Row3& p : pos)
                for (int k = 0; k < 3; ++k) {
                    lo[k] = std::fmin(lo[k], p[k]);
                    hi[k] = std::fmax(hi[k], p[k]);
                }
            sum = self_image_penalty(pos, lo, hi, reach, sum);
            for (int a = -1; a <= 1; ++a)
                for (int b = -1; b <= 1; ++b)
                    for (int c = -1; c <= 1; ++c) {
                        if (a == 0 && b == 0 && c == 0) continue;
                        if ((best && sum >= best->penalty) || std::isinf(sum)) return sum;
                        const int n[3] = {a, b, c};
                        Row3 shift{};
                        bool near = true;
                        for (int k = 0; k < 3 && near; ++k) {
                            shift[k] = static_cast<float>(n[k]) * pbc_->length[k];
                            // While the grid is empty its extent is still inverted infinity, so no
                            // image counts as near and the first molecule is scored against its
                            // own images alone.
                            near = lo[k] + shift[k] < gridded_hi_[k] + reach && hi[k] + shift[k] > gridded_lo_[k] - reach;
                        }
                        if (!near) continue;
                        image_trial_.resize(pos.size());
                        for (std::size_t i = 0; i < pos.size(); ++i)
                            for (int k = 0; k < 3; ++k) image_trial_[i][k] = pos[i][k] + shift[k];
                        // The sum so far is passed on, so the limit for this image is just what is
                        // left below the best penalty.
                        sum += one_penalty(image_trial_, sum);
                    }
            return sum;
        };
        // A restart pose is tried before any random one. With a penalty of 0 it is taken without a
        // draw; otherwise it stands as the pose the random trials have to beat. One that breaks
        // the constraints is ignored.
        if (auto entry = restart_.entry(item.s, item.k - 1)) {
            const Row3 c{(*entry)[0], (*entry)[1], (*entry)[2]};
            const Row3 a{(*entry)[3], (*entry)[4], (*entry)[5]};
            transform_positions_into(e, Quaternion::from_packmol_euler(a[0], a[1], a[2]), c, trial_);
            if (satisfies_structure_constraints(trial_, spec, pbc_)) {
                const float pen = penalty_of(trial_);
                if (!std::isinf(pen) || !short_active_) {
                    best = Candidate{c, a, pen};
                    if (pen == 0.0f) accepted = true;
                }
            }
        }
        // Centre range when every constraint is an inside box.
        bool box_range = !spec.constraints.empty();
        Row3 lo{}, hi{};
        if (box_range) {
            for (int k = 0; k < 3; ++k) {
                // For an origin of 0, a size of 50 and a radius of 5 the centres lie between 5 and
                // 45; an inside box from 0 to 20 narrows this to 5 to 20. Drawing from the common
                // range wastes fewer trials than drawing from the whole box.
                lo[k] = origin_[k] + r;
                hi[k] = origin_[k] + box_size_[k] - r;
            }
            for (const auto& c : spec.constraints) {
                const auto* b = std::get_if<quor_core::shape::Box>(&c.shape);
                if (c.mode != quor_core::ConstraintMode::Inside || !b) {
                    box_range = false;
                    break;
                }
                for (int k = 0; k < 3; ++k) {
                    lo[k] = std::max(lo[k], b->min[k]);
                    hi[k] = std::min(hi[k], b->max[k]);
                }
            }
            for (int k = 0; k < 3 && box_range; ++k) {
                // An empty or NaN range cannot be drawn from, so the general draw below takes
                // over.
                if (!(lo[k] < hi[k])) box_range = false;
            }
        }
        // Attempts count whether or not they meet the constraints, so max_attempts bounds the loop
        // even for a region that is hardly ever hit.
        for (std::size_t t = 1; !accepted && t <= max_attempts; ++t) {
            poll.tick();
            Quaternion q;
            Row3 angles{0, 0, 0};
            if (!spec.rotate) {
                q = Quaternion::identity();
            } else if (spec.rot_bounds) {
                for (int k = 0; k < 3; ++k) angles[k] = rng_.uniform_f32_inclusive((*spec.rot_bounds)[k][0], (*spec.rot_bounds)[k][1]);
                q = Quaternion::from_packmol_euler(angles[0], angles[1], angles[2]);
            } else {
                q = Quaternion::random(rng_);
                angles = Quaternion::to_packmol_euler(q);
            }
            Row3 center;
            if (box_range) {
                for (int k = 0; k < 3; ++k) center[k] = rng_.uniform_f32(lo[k], hi[k]);
            } else {
                center = crosses_faces(spec, pbc_.has_value(), box_size_, r) ? periodic_center(rng_, box_size_) : random_center(rng_, box_size_, r);
                for (int k = 0; k < 3; ++k) center[k] += origin_[k];
            }
            transform_positions_into(e, q, center, trial_);
            // Leaves before the budget test further down, so the search cannot end on the budget
            // without a pose that meets the constraints.
            if (!satisfies_structure_constraints(trial_, spec, pbc_)) continue;
            const float pen = penalty_of(trial_);
            if (short_active_ && std::isinf(pen)) continue;
            if (!best || pen < best->penalty) best = Candidate{center, angles, pen};
            // A penalty of exactly 0 ends the search. Past the budget the best pose so far is
            // accepted too, unless short tolerances are active; then the search goes on until a
            // perfect pose or the last attempt.
            if (pen == 0.0f) {
                best = Candidate{center, angles, pen};
                accepted = true;
            } else if (!short_active_ && t >= budget) {
                accepted = true;
            }
        }
        // Reached when no attempt met the constraints, or when short tolerances refused those that
        // did. A pose with overlaps is no failure here.
        if (!best) {
            if (cfg_.writebad) write_bad_snapshot(cfg_, view());
            throw PackError::placement("failed to place structure " + spec.path);
        }
        // The rotation is rebuilt from the stored angles, not kept from the trial, so the atoms
        // agree with the pose that a restart file or the optimiser will start from.
        append_molecule(item.s, best->center, best->angles, Quaternion::from_packmol_euler(best->angles[0], best->angles[1], best->angles[2]), m,
                        item.k, true);
        ++placed_count;
        emitter_.report_tick();
        emitter_.emit_molecule_placed(spec.path, placed_count, total_, true);
        // Integer division makes this change 20 times at most, so with 100 molecules progress is
        // told after every fifth. order cannot be empty inside this loop, so the division is
        // sound.
        if (placed_count * 20 / order.size() != (placed_count - 1) * 20 / order.size())
            emitter_.report_progress(PackPhase::CorePlacement, static_cast<double>(placed_count) / static_cast<double>(order.size()));
        maybe_write_snapshot(cfg_, view(), snapshot_clock_);
        if (profile_) profile_->place_core += Clock::now() - mol_start;
        ++mol_counter_;
    }
    emitter_.emit_phase_complete(std::nullopt, std::nullopt, elapsed_ms(phase_start), PackPhase::CorePlacement);
}

// A shuffle orders the placement only: the molecules are written as the unshuffled order lists them,
// each structure's copies together, and numbered (molecule, residue and chain) in that order.
void Run::write_in_blocks() {
    const std::size_t total = mol_structures_.size();
    // first[m] to first[m + 1] is the atom range of molecule m: two molecules of 3 atoms give 0,
    // 3, 6. This relies on atoms being stored molecule by molecule in number order, as
    // append_molecule leaves them.
    std::vector<std::size_t> first(total + 1, 0);
    for (std::size_t m = 0, a = 0; m < total; ++m) {
        first[m] = a;
        while (a < atoms_.size() && atoms_[a].mol_id == static_cast<std::int32_t>(m + 1)) ++a;
        first[m + 1] = a;
    }
    // If the ranges do not cover the atoms, the layout is not the expected one and the order is
    // left as it is.
    if (first[total] != atoms_.size()) return;
    std::vector<std::size_t> rank(total, 0);
    {
        std::vector<std::vector<std::size_t>> slot(cfg_.structures.size());
        for (std::size_t r = 0; r < written_order_.size(); ++r) {
            const auto& [s, k] = written_order_[r];
            if (slot[s].size() < k) slot[s].resize(k, 0);
            // Maps a structure and its 1-based copy to its place in the unshuffled order.
            slot[s][k - 1] = r;
        }
        for (std::size_t m = 0; m < total; ++m) {
            const std::size_t s = mol_structures_[m];
            // Fixed molecules keep ranks below total and free ones start at total, so the fixed
            // ones stay in front in their own order.
            rank[m] = cfg_.structures[s].fixed ? m : total + slot[s][mol_copies_[m] - 1];
        }
    }
    std::vector<std::size_t> order(total);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rank[a] < rank[b]; });
    bool same = true;
    for (std::size_t i = 0; i < total && same; ++i) same = order[i] == i;
    // Without a shuffle the order already matches, and the numbers given at placement stand.
    if (same) return;

    std::vector<std::size_t> new_index(atoms_.size());
    std::vector<AtomRecord> atoms;
    std::vector<Row3> positions;
    std::vector<AtomParams> params;
    std::vector<Pose> poses;
    std::vector<std::size_t> structures, copies;
    atoms.reserve(atoms_.size());
    positions.reserve(atoms_.size());
    params.reserve(atoms_.size());
    std::int32_t counter = 1;
    for (std::size_t i = 0; i < total; ++i) {
        const std::size_t m = order[i];
        const std::size_t s = mol_structures_[m];
        const TemplateEntry& e = templates_[s];
        const auto number = static_cast<std::uint32_t>(i + 1);
        const std::size_t base = atoms.size();
        for (std::size_t a = first[m]; a < first[m + 1]; ++a) {
            new_index[a] = atoms.size();
            AtomRecord r = std::move(atoms_[a]);
            r.mol_id = static_cast<std::int32_t>(number);
            // Takes off the old starting residue and adds the new one: residue 12 from base 11
            // becomes 5 when the counter is at 4. Numbering by copy needs no change, as the copy
            // number travels with the molecule.
            if (e.resnumbers == 2) r.resid += counter - mol_resid_base_[m];
            if (e.resnumbers == 3) r.resid = static_cast<std::int32_t>(number);
            atoms.push_back(std::move(r));
            positions.push_back(positions_[a]);
            params.push_back(params_[a]);
        }
        // Chains are assigned again when they change from molecule to molecule and no fixed chain
        // is given, because they then depend on the new number.
        if (cfg_.structures[s].changechains && !cfg_.structures[s].chain)
            apply_chain(std::span<AtomRecord>(atoms.data() + base, atoms.size() - base), cfg_.structures[s], number);
        counter += e.templ.resid_count;
        poses.push_back(poses_[m]);
        structures.push_back(s);
        copies.push_back(mol_copies_[m]);
    }
    // Bonds and chain ends hold atom indices, so they have to be translated with the same table
    // that moved the atoms.
    for (auto& [i, j] : bonds_) {
        i = new_index[i];
        j = new_index[j];
    }
    // Sorted by the lower atom of the bond, so the list follows the new atom order; bonds with the
    // same lower atom keep their sequence.
    std::stable_sort(bonds_.begin(), bonds_.end(), [](const auto& a, const auto& b) { return std::min(a.first, a.second) < std::min(b.first, b.second); });
    for (std::uint64_t& t : ter_) t = new_index[t];
    atoms_ = std::move(atoms);
    positions_ = std::move(positions);
    params_ = std::move(params);
    // The grid, the movebad index, placed_ and the residue bases still follow the old numbering;
    // execute() reads none of them after this call.
    poses_ = std::move(poses);
    mol_structures_ = std::move(structures);
    mol_copies_ = std::move(copies);
}

// Refills the grid from positions_ but keeps its extent and cell size. It has to run before a
// movebad pass, because the optimiser moves atoms without updating cells.
void Run::rebuild_grid() {
    grid_.clear();
    for (std::size_t i = 0; i < positions_.size(); ++i) grid_.insert(i, positions_[i]);
}

// Works in two stages: each structure alone until it meets its constraints, then overlaps and
// constraints together, per structure and at last for the whole system. Radii start inflated and
// shrink to their real size, and re-placements step in when progress stalls.
void Run::optimise() {
    const float precision = cfg_.precision.value_or(0.01f);
    const bool trace = env_switch("VORN_PACK_TRACE_OUTER");
    const Evaluation initial = evaluate(std::nullopt);
    if (initial.max_overlap <= precision && initial.max_constraint <= precision) {
        if (trace) std::fprintf(stderr, "initial approximation is a solution. nothing to do.\n");
        return;
    }
    const auto phase_start = Clock::now();
    std::optional<std::uint64_t> maxit;
    if (cfg_.maxit) maxit = *cfg_.maxit;
    emitter_.emit_phase_started(total_, maxit, PackPhase::Gencan);
    Clock::time_point snapshot_clock = Clock::now();
    const bool snapshots = cfg_.writebad || cfg_.writeout.has_value();
    float best = snapshots ? initial.value : std::numeric_limits<float>::infinity();
    // The scale never starts below 1, so a discale of 0.8 gives 1; without one the radii start 10
    // percent too large.
    const float start_scale = cfg_.discale ? std::max(*cfg_.discale, 1.0f) : 1.1f;
    auto gencan = [&](float scale, bool include_overlap, std::optional<std::size_t> active) {
        // A scaled copy is optimised and params_ stays at the real radii, which evaluate() depends
        // on.
        const std::vector<AtomParams> scaled = scale_atom_params(params_, scale);
        return optimize_gencan({.config = cfg_, .params = scaled, .mol_structures = mol_structures_,
                                .templates = templates_, .pbc = pbc_, .atoms = atoms_, .positions = positions_,
                                .poses = poses_, .include_overlap = include_overlap, .active_spec = active,
                                .active_mol = std::nullopt},
                               emitter_);
    };
    auto movebad = [&](std::optional<std::size_t> active) {
        const auto t0 = Clock::now();
        rebuild_grid();
        MovebadState st = movebad_state();
        run_movebad_pass(st, active, true);
        if (profile_) profile_->movebad += Clock::now() - t0;
        return elapsed_ms(t0);
    };
    auto finish = [&] {
        if (profile_) profile_->gencan = Clock::now() - phase_start;
        emitter_.emit_phase_complete(std::nullopt, std::nullopt, elapsed_ms(phase_start), PackPhase::Gencan);
    };

    // Each structure alone against its constraints.
    for (std::size_t s = 0; s < cfg_.structures.size(); ++s) {
        const std::size_t loops = cfg_.structures[s].nloop0 ? *cfg_.structures[s].nloop0 : cfg_.nloop0.value_or(20);
        // A structure without violations is skipped, so its molecules keep their places until
        // overlaps are treated.
        if (evaluate(s).max_constraint <= precision) continue;
        float scale = start_scale;
        for (std::size_t l = 0; l < loops; ++l) {
            float max_constraint = gencan(scale, false, s).max_constraint;
            if (!cfg_.disable_movebad && max_constraint > precision) {
                // Re-placement changes the state after the optimiser has reported, so the
                // violation is measured anew before deciding whether to stop.
                movebad(s);
                max_constraint = evaluate(s).max_constraint;
            }
            if (max_constraint <= precision) break;
            // From the default 1.1 one step gives 0.99, which is raised to 1; from 1.5 the scale
            // goes 1.35, 1.215, 1.0935 and then 1.
            if (scale > 1.0f) scale = std::max(0.9f * scale, 1.0f);
        }
    }

    // Groups: each structure, then all molecules together (only the latter with packall).
    std::vector<std::optional<std::size_t>> groups;
    // With packall the list is just the group without a value, which stands for all molecules.
    if (!cfg_.packall) {
        for (std::size_t s = 0; s < cfg_.structures.size(); ++s) groups.emplace_back(s);
    }
    groups.emplace_back(std::nullopt);
    // Progress: the loops run against those run plus those the run may still take (the rest of
    // this group's and every later group's), told after every loop; it never falls, and a group
    // that ends early moves it on by the loops it leaves.
    const auto loops_of = [&](const std::optional<std::size_t>& group) {
        return group && cfg_.structures[*group].nloop ? *cfg_.structures[*group].nloop : cfg_.nloop.value_or(200);
    };
    std::size_t later = 0, used = 0;
    for (const auto& group : groups) later += loops_of(group);
    for (const auto& group : groups) {
        const std::size_t loops = loops_of(group);
        later -= loops;
        float scale = start_scale;
        // Starts high so that the first loop does not begin with a re-placement, even if the scale
        // is already 1.
        float fimp = 99.99f;
        const Evaluation start = evaluate(group);
        if (start.max_overlap <= precision && start.max_constraint <= precision) {
            // For the group of all molecules this means the packing is solved. For a single
            // structure it says nothing about the others, so the next group follows.
            if (!group) break;
            continue;
        }
        float previous = start.value;
        // The lowest objective reached at unit radii, and the positions that gave it: a group
        // that runs out of loops hands on this state, not whatever the last re-placement left.
        struct Kept {
            float value = std::numeric_limits<float>::infinity();
            std::vector<Row3> positions;
            std::vector<Pose> poses;
            std::vector<AtomParams> params;
        } kept;
        bool solved = false;
        for (std::size_t i = 0; i < loops; ++i) {
            // Re-placement waits until the radii are real and the last loop gained 10 percent or
            // less; before that the optimiser is still getting somewhere by itself.
            if (scale <= 1.000001f && !cfg_.disable_movebad && fimp <= 10.0f) {
                emitter_.emit_phase_started(total_, std::nullopt, PackPhase::Movebad);
                const std::uint64_t ms = movebad(group);
                emitter_.emit_phase_complete(std::nullopt, std::nullopt, ms, PackPhase::Movebad);
                // The moved molecules changed the objective, and the gain of the coming optimiser
                // run must be measured from this new value.
                previous = evaluate(group).value;
            }
            gencan(scale, true, group);
            const Evaluation e = evaluate(group);
            ++used;
            emitter_.report_progress(PackPhase::Gencan, static_cast<double>(used) / static_cast<double>(used + (loops - i - 1) + later));
            if (previous > 0.0f) {
                // The gain in percent: from 200 down to 150 gives 25, and a rise from 200 to 220
                // gives -10. A previous value of 0 cannot be divided by, and is given 100 instead.
                fimp = std::clamp(-100.0f * (e.value - previous) / previous, -99.99f, 99.99f);
            } else {
                fimp = 100.0f;
            }
            previous = e.value;
            // Loops on inflated radii are passed over, as the optimiser was then aiming at larger
            // spheres than the ones judged here.
            if (scale <= 1.000001f && e.value < kept.value) {
                kept.value = e.value;
                kept.positions = positions_;
                kept.poses = poses_;
                kept.params = params_;
            }
            if (trace) {
                if (group) {
                    std::fprintf(stderr, "outer spec=%zu loop=%zu f=%.6f overlap=%.6f constraint=%.6f fimp=%.3f radscale=%.3f\n",
                                 *group, i, static_cast<double>(e.value), static_cast<double>(e.max_overlap),
                                 static_cast<double>(e.max_constraint), static_cast<double>(fimp), static_cast<double>(scale));
                } else {
                    std::fprintf(stderr, "outer spec=all loop=%zu f=%.6f overlap=%.6f constraint=%.6f fimp=%.3f radscale=%.3f\n",
                                 i, static_cast<double>(e.value), static_cast<double>(e.max_overlap),
                                 static_cast<double>(e.max_constraint), static_cast<double>(fimp), static_cast<double>(scale));
                }
            }
            if (snapshots) {
                // A snapshot is judged on the whole system, while e covers just the group, so a
                // single structure needs one more evaluation.
                const float value = group ? evaluate(std::nullopt).value : e.value;
                maybe_write_gencan_snapshot(cfg_, view(), value, snapshot_clock, best);
            }
            if (e.max_overlap <= precision && e.max_constraint <= precision) {
                solved = true;
                break;
            }
            // The radii shrink when overlaps are gone and the gain is below 10 percent, or when
            // the gain falls below 2 percent whatever the overlaps. With a larger gain the
            // inflated radii are kept for another loop.
            if (scale > 1.0f && ((e.max_overlap <= precision && fimp < 10.0f) || fimp < 2.0f)) {
                scale = std::max(0.9f * scale, 1.0f);
            }
        }
        // previous holds the value of the last loop, so the kept state comes back only if it was
        // better. The atom records are then copied from positions_ to keep both in step.
        if (!solved && kept.value < previous) {
            positions_ = std::move(kept.positions);
            poses_ = std::move(kept.poses);
            params_ = std::move(kept.params);
            for (std::size_t a = 0; a < atoms_.size(); ++a) atoms_[a].position = positions_[a];
        }
        if (solved && !group) break;
    }
    finish();
}

// Runs the whole job. The order matters: box and origin before the templates, templates before the
// capacity checks, placement before the movebad index, and the wrap, final numbering and last
// evaluation after the last move.
vorn_structure::PackOutput Run::execute() {
    if (env_switch("VORN_PACK_PROFILE")) profile_.emplace();
    pbc_ = periodic_box(cfg_);
    if (cfg_.pbc_min) origin_ = *cfg_.pbc_min;
    box_size_ = cfg_.box.size;
    if (!pbc_) {
        // A closed system: molecules go where their inside regions are, so the placement box
        // grows from [0, size] to take in every such region.
        if (const auto r = inside_region_bounds(cfg_.structures)) {
            for (int k = 0; k < 3; ++k) {
                // With a size of 50 and a region from -10 to 20 the box runs from -10 to 50, so
                // the origin becomes -10 and the size 60.
                const float lo = std::fmin(origin_[k], r->lo[k]);
                const float hi = std::fmax(origin_[k] + box_size_[k], r->hi[k]);
                origin_[k] = lo;
                box_size_[k] = hi - lo;
            }
        }
        refuse_regions_out_of_reach(cfg_.structures);
    }
    // Every molecule holds at least one atom: a count beyond the atom budget is refused before
    // anything is allocated for it, the atoms themselves once the templates are read.
    // The field named is the structure's own when it alone is beyond the budget.
    const auto refuse_beyond_budget = [&](auto count_of, const char* what) {
        vorn_common::WorkCount total;
        std::string field = "structures[].number";
        for (std::size_t s = 0; s < cfg_.structures.size(); ++s) {
            const vorn_common::WorkCount one = count_of(s);
            // A single structure over the limit is named by its index; if just the sum is too
            // large, the general field name stays.
            if (one > vorn_common::WorkCount(kMaxPackedAtoms)) field = "structures[" + std::to_string(s) + "].number";
            total += one;
        }
        if (auto message = vorn_common::over_budget(total, kMaxPackedAtoms, field, what)) throw PackError::invalid(*message);
    };
    // Comes before the counts are added into total_ and before the vectors are sized by it.
    refuse_beyond_budget([&](std::size_t s) { return vorn_common::WorkCount(cfg_.structures[s].count); }, "molecules");
    for (const StructureSpec& s : cfg_.structures) total_ += s.count;
    std::optional<std::string> output_path;
    if (cfg_.output) output_path = cfg_.output->path;
    emitter_.emit_pack_started(output_path, total_, box_size_, origin_);
    restart_ = load_restart_inputs(cfg_, total_);
    poses_.assign(total_, Pose{});
    placed_.assign(total_, false);
    mol_structures_.reserve(total_);
    load_templates();
    refuse_beyond_budget(
        [&](std::size_t s) {
            return vorn_common::WorkCount(cfg_.structures[s].count) * vorn_common::WorkCount(templates_[s].atom_params.size());
        },
        "atoms");
    refuse_beyond_capacity();
    // Diameters serve the re-placement step alone in this part of the code, so they are measured
    // after the inputs have passed the capacity checks.
    for (TemplateEntry& e : templates_) measure_diameter(e.templ);
    place_fixed();
    place_free();
    if (std::find(placed_.begin(), placed_.end(), false) != placed_.end()) {
        throw PackError::placement("internal error: missing placement records");
    }
    if (mol_structures_.size() != total_) throw PackError::placement("internal error: molecule mapping mismatch");
    // Built once, after the last append. Molecule numbers and atom indices stay fixed through
    // optimise(), which makes one index enough for all of its passes.
    index_ = build_movebad_index(atoms_, mol_structures_, total_, templates_.size());
    optimise();
    if (cfg_.relax_steps && *cfg_.relax_steps > 0) {
        emitter_.emit_phase_started(total_, *cfg_.relax_steps, PackPhase::Relax);
        const auto t0 = Clock::now();
        RelaxState st{cfg_, atoms_, positions_, params_, poses_, 1.0f, total_, mol_structures_, templates_,
                      origin_, box_size_, pbc_};
        relax_overlaps(st);
        if (profile_) profile_->relax += Clock::now() - t0;
        emitter_.emit_phase_complete(*cfg_.relax_steps, std::nullopt, elapsed_ms(t0), PackPhase::Relax);
    }
    if (pbc_) wrap_into_box();
    write_in_blocks();
    {
        // Evaluated on the state that is returned, so the summary covers relaxing and wrapping as
        // well. An unsolved packing is reported in the summary and does not throw here.
        const Evaluation last = evaluate(std::nullopt);
        summary_.precision = cfg_.precision.value_or(0.01f);
        summary_.max_overlap = last.max_overlap;
        summary_.max_constraint = last.max_constraint;
        summary_.solved = last.max_overlap <= summary_.precision && last.max_constraint <= summary_.precision;
        summary_.molecule_structures = mol_structures_;
    }
    if (cfg_.restart_to) write_restart(*cfg_.restart_to, poses_);
    for (std::size_t s = 0; s < cfg_.structures.size(); ++s) {
        if (!cfg_.structures[s].restart_to) continue;
        std::vector<RestartEntry> mine;
        for (std::size_t i = 0; i < mol_structures_.size(); ++i) {
            // Poses are taken in the final molecule order, so a structure's entries follow the
            // order in which its copies are written.
            if (mol_structures_[i] == s) mine.push_back(poses_[i]);
        }
        write_restart(*cfg_.structures[s].restart_to, mine);
    }
    // The two options for chain ends can name the same atom, and reordering can leave the list
    // unsorted.
    std::sort(ter_.begin(), ter_.end());
    ter_.erase(std::unique(ter_.begin(), ter_.end()), ter_.end());
    if (profile_) profile_->report();
    vorn_structure::PackOutput out;
    out.atoms = std::move(atoms_);
    out.bonds = std::move(bonds_);
    out.ter_after = std::move(ter_);
    out.box_lengths = box_size_;
    return out;
}

}  // namespace

namespace {

// Visits the pairs of atoms of different molecules closer than `cutoff` (with the minimum image
// when a periodic box is given, where two atoms of one molecule count through a shifted image) with
// their squared distance, each pair once, until `visit` returns false. Returns false when it was
// stopped.
template <class Visit>
bool for_each_close_pair(std::span<const AtomRecord> atoms, float cutoff, const std::optional<PbcBox>& pbc,
                         Visit&& visit) {
    const float t = cutoff;
    // The margin gives the grid a real extent even when there is one atom or the atoms lie in a
    // plane.
    const float pad = std::max(t, 1e-6f);
    if (atoms.empty()) return true;
    if (!pbc) {
        const float inf = std::numeric_limits<float>::infinity();
        Row3 lo{inf, inf, inf}, hi{-inf, -inf, -inf};
        for (const AtomRecord& a : atoms) {
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::fmin(lo[k], a.position[k]);
                hi[k] = std::fmax(hi[k], a.position[k]);
            }
        }
        for (int k = 0; k < 3; ++k) {
            lo[k] -= pad;
            hi[k] += pad;
        }
        SpatialHashGrid grid(lo, hi, t);
        for (std::size_t i = 0; i < atoms.size(); ++i) {
            bool stopped = false;
            for_each_neighbor(grid, atoms[i].position, [&](std::size_t j) {
                if (atoms[j].mol_id == atoms[i].mol_id) return true;
                const float d2 = quor_core::squared_distance(atoms[i].position, atoms[j].position);
                // The limit is strict, so a pair exactly at the cutoff does not count; a NaN
                // distance fails the comparison too.
                if (t * t > d2 && !visit(d2)) {
                    stopped = true;
                    return false;
                }
                return true;
            });
            if (stopped) return false;
            // An atom goes into the grid after its own search, so it meets just the atoms before
            // it and a pair turns up once.
            grid.insert(i, atoms[i].position);
        }
        return true;
    }
    // Periodic box: cells wrap around its faces and distances use the minimum image, so overlaps
    // across the faces are found too.
    return for_each_periodic_pair(
        atoms.size(), [&](std::size_t i) -> const Row3& { return atoms[i].position; }, t, *pbc,
        [&](std::size_t i, std::size_t j, float d2, bool shifted) {
            // Returning true without a visit passes over a direct pair within one molecule and
            // lets the search go on.
            return (atoms[i].mol_id == atoms[j].mol_id && !shifted) || visit(d2);
        });
}

}  // namespace

// The visitor refuses the first pair it is shown, which stops the search; a stopped search
// therefore means that an overlap exists.
bool has_overlaps(std::span<const AtomRecord> atoms, float tolerance, const std::optional<PbcBox>& pbc) {
    return !for_each_close_pair(atoms, tolerance, pbc, [](float) { return false; });
}

// Gives infinity when no pair lies within the cutoff, so the result says nothing about distances
// beyond it. The minimum is taken on squares and the root drawn once at the end.
float smallest_distance(std::span<const AtomRecord> atoms, float cutoff, const std::optional<PbcBox>& pbc) {
    float best = std::numeric_limits<float>::infinity();
    for_each_close_pair(atoms, cutoff, pbc, [&](float d2) {
        best = std::fmin(best, d2);
        return true;
    });
    return std::sqrt(best);
}

std::string PackSummary::describe() const {
    char text[320];
    // An infinite minimum distance also lands in the second message, which names the tolerance as
    // a lower bound instead of printing infinity.
    if (min_distance < tolerance) {
        std::snprintf(text, sizeof text,
                      "packing not solved: minimum distance between molecules %.4g A (tolerance %.4g A), largest "
                      "constraint violation %.4g (precision %.4g)",
                      static_cast<double>(min_distance), static_cast<double>(tolerance), static_cast<double>(max_constraint),
                      static_cast<double>(precision));
    } else {
        std::snprintf(text, sizeof text,
                      "packing not solved: minimum distance between molecules at least the tolerance %.4g A, largest "
                      "constraint violation %.4g (precision %.4g)",
                      static_cast<double>(tolerance), static_cast<double>(max_constraint), static_cast<double>(precision));
    }
    return text;
}

std::string PackProfile::line() const {
    // Whole seconds and the remainder are converted apart: 1.5 s is 1 plus 500000000 / 1e9.
    auto secs = [](std::chrono::nanoseconds d) {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
        return static_cast<double>(s.count()) + static_cast<double>((d - s).count()) / 1e9;
    };
    const auto total = templates + place_core + movebad + gencan + relax;
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "vorn-pack profile (s): total=%.3f templates=%.3f place_core=%.3f movebad=%.3f gencan=%.3f relax=%.3f",
                  secs(total), secs(templates), secs(place_core), secs(movebad), secs(gencan), secs(relax));
    return buf;
}

void PackProfile::report() const { std::fprintf(stderr, "%s\n", line().c_str()); }

vorn_structure::PackOutput run(const PackConfig& config) { return run_with_stream(config, StreamEmitter{}); }

// Normalises and checks the configuration, runs the job and, on request, fills the summary and
// tests the result. normalized must stay alive until execute() is done, because Run keeps a
// reference to it.
vorn_structure::PackOutput run_with_stream(const PackConfig& config, StreamEmitter emitter, PackSummary* summary) {
    const PackConfig normalized = config.normalized();
    check_pack_files(normalized);
    const std::uint64_t seed = normalized.seed.value_or(1234567);
    Run run(normalized, seed, emitter);
    vorn_structure::PackOutput out = run.execute();
    if (summary) {
        *summary = run.summary();
        // Added here because Run does not measure distances; the tolerance is also the cutoff, so
        // a larger spacing shows up as infinity.
        summary->tolerance = normalized.min_distance.value_or(2.0f);
        summary->min_distance = smallest_distance(out.atoms, summary->tolerance, periodic_box(normalized));
    }
    if (normalized.check) {
        // This test uses the plain tolerance, without the allowance that the precision gives the
        // optimiser, so a packing that counts as solved can still fail it by a small margin.
        if (has_overlaps(out.atoms, normalized.min_distance.value_or(2.0f), periodic_box(normalized))) {
            throw PackError::placement("check failed: overlaps detected");
        }
    }
    return out;
}

}  // namespace vorn_pack
