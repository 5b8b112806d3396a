// Bondi fractional free volume by random probe insertion.

#include "quor_engine/plans/solvent/bondi_ffv.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "plans/stats/pair_walk.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_core/unit_cell.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_engine/plans/solvent/surf.hpp"

namespace quor_engine::plans {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::System;
using quor_core::TrajError;

namespace {

// Serves twice: as the generator's step and as the factor that spreads frame numbers over the
// starting states in process_chunk.
constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ull;

// The SplitMix64 generator.
struct SplitMix64 {
    std::uint64_t state;
    // The state moves on by a fixed step modulo 2^64, and only the returned copy is mixed, so the
    // sequence depends on nothing but the starting state.
    std::uint64_t next() {
        std::uint64_t z = (state += kGamma);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // The top 53 bits fit a double exactly, so the result lies in [0, 1) and never rounds up to 1.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

}  // namespace

BondiFfvPlan BondiFfvPlan::with_ninsert_per_nm3(std::uint64_t count) && {
    // A count of zero is raised to one, so a plan set up through here passes the matching check in
    // init.
    ninsert_per_nm3_ = std::max<std::uint64_t>(count, 1);
    return std::move(*this);
}

void BondiFfvPlan::init(const System& system, const executor::Device&) {
    if (!std::isfinite(length_scale) || !(length_scale > 0.0))
        throw TrajError::mismatch("bondi_ffv requires a positive length_scale");
    if (!std::isfinite(bondi_scale) || !(bondi_scale > 0.0))
        throw TrajError::mismatch("bondi_ffv requires a positive bondi_scale");
    if (!std::isfinite(probe_radius) || probe_radius < 0.0)
        throw TrajError::mismatch("bondi_ffv requires a non-negative probe_radius");
    if (ninsert_per_nm3_ == 0) throw TrajError::mismatch("bondi_ffv requires ninsert_per_nm3 >= 1");
    for (const std::uint32_t a : selection_.view())
        if (a >= system.n_atoms()) throw TrajError::mismatch("bondi_ffv selection index out of bounds");
    // Clearing the rows and the frame counter lets one plan be run again from the start, with the
    // same random points for the same frame numbers.
    time_.clear();
    data_.clear();
    frames_before_ = 0;
    // process_chunk reads radii_[i] beside atoms[i], so this list has to stay in the order of the
    // selection.
    radii_ = surf::resolve_radii_with_offset(system, selection_.view(), std::nullopt, RadiiMode::Gb, 0.0);
    molar_mass_ = 0.0;
    const auto& masses = system.atoms().masses;
    // An atom without a mass entry adds nothing to the sum.
    for (const std::uint32_t a : selection_.view())
        if (a < masses.size()) molar_mass_ += static_cast<double>(masses[a]);
}

void BondiFfvPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    const auto atoms = selection_.view();
    std::vector<double> pos(3 * atoms.size());
    // Each point is tried against every atom until one holds it: a frame of a large cell takes
    // seconds, so polled within it, as if every point met every atom.
    quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        // Polled at each frame as well, since a frame with few points and atoms may not reach the
        // pair count of the inner poll.
        quor_core::poll_cancel();
        const FrameBox box = chunk.box_of(f);
        if (box.kind == FrameBox::Kind::None) throw TrajError::mismatch("bondi_ffv requires box metadata");
        const bool triclinic = box.kind == FrameBox::Kind::Triclinic;
        if (triclinic && quor_core::is_flat_box(box)) throw TrajError::mismatch("bondi_ffv requires box metadata");
        const double l[3] = {box.lengths[0] * length_scale, box.lengths[1] * length_scale,
                             box.lengths[2] * length_scale};
        const double scale3 = length_scale * length_scale * length_scale;
        // Edges are scaled one by one for the rectangular cell, while the triclinic volume comes
        // unscaled and needs the cube of the scale.
        const double volume = triclinic ? quor_core::box_volume(box) * scale3 : l[0] * l[1] * l[2];
        // At 100 insertions per nm^3 a volume of 64000 gives 6400 points.
        const double wanted = std::round(static_cast<double>(ninsert_per_nm3_) * volume / 1000.0);
        // The cap comes before the cast, because converting a double beyond the 64-bit range is
        // undefined. A NaN fails both comparisons and ends as one point, and the minimum of one
        // keeps the division in record defined.
        const std::uint64_t n_points =
            wanted >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                             : std::max<std::uint64_t>(wanted > 0.0 ? static_cast<std::uint64_t>(wanted) : 0, 1);
        const std::size_t g = frames_before_ + f;
        // The generator is seeded afresh from the frame's number in the whole run, so a frame gets
        // the same points however the trajectory is cut into chunks. Frame 0 starts from the seed
        // itself.
        SplitMix64 rng{(static_cast<std::uint64_t>(g) * kGamma) ^ seed};
        const auto rows = chunk.frame(f);
        if (triclinic) {
            // Points uniform in the cell's fractional coordinates, each atom seen at its image
            // nearest the point.
            const quor_core::MinimumImage image(box, length_scale);
            const quor_core::CellPair cell = quor_core::cell_and_inv_from_box(box);
            // An image within reach of a point has fractional components within reach times the
            // inverse's column lengths of zero; while that stays below a half, the one rounding
            // pass finds it, and the full search for the nearest image is not needed.
            quor_core::CellPair scaled = cell;
            double widest = 0.0, reach_max = 0.0;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) {
                    // The inverse is divided by what the cell is multiplied by, so the two remain
                    // inverses of each other in scaled lengths.
                    scaled.cell[i][j] *= length_scale;
                    scaled.inv[i][j] /= length_scale;
                }
            for (int j = 0; j < 3; ++j)
                widest = std::max(widest, std::sqrt(scaled.inv[0][j] * scaled.inv[0][j] + scaled.inv[1][j] * scaled.inv[1][j] +
                                                    scaled.inv[2][j] * scaled.inv[2][j]));
            for (const double r : radii_) reach_max = std::max(reach_max, r + probe_radius);
            // With perpendicular edges of 30, widest is 1/30, and a largest reach of 3 gives 0.1,
            // so one pass is enough. A reach of 15 gives 0.5 and takes the full search.
            const bool one_pass = reach_max * widest < 0.5;
            // Positions stay unwrapped here, because the image step reduces the difference between
            // atom and point, whichever cell the atom is in.
            for (std::size_t i = 0; i < atoms.size(); ++i)
                for (int k = 0; k < 3; ++k) pos[3 * i + k] = static_cast<double>(rows[atoms[i]][k]) * length_scale;
            std::uint64_t free = 0;
            for (std::uint64_t n = 0; n < n_points; ++n) {
                poll.tick(atoms.size());
                // Braced initialisers are evaluated left to right, so the three draws go to the
                // three cell vectors in a fixed order.
                const double u[3] = {rng.uniform(), rng.uniform(), rng.uniform()};
                quor_core::Vec3d p{};
                for (int k = 0; k < 3; ++k)
                    p[k] = (u[0] * cell.cell[0][k] + u[1] * cell.cell[1][k] + u[2] * cell.cell[2][k]) * length_scale;
                bool occupied = false;
                for (std::size_t i = 0; i < atoms.size() && !occupied; ++i) {
                    const quor_core::Vec3d raw{pos[3 * i] - p[0], pos[3 * i + 1] - p[1], pos[3 * i + 2] - p[2]};
                    const quor_core::Vec3d d = one_pass ? fractional_rounded_step(raw, scaled) : image(raw);
                    const double reach = radii_[i] + probe_radius;
                    // The comparison is strict, so a point exactly on the surface counts as free.
                    // The loop ends at the first atom that holds the point, and overlapping atoms
                    // are therefore not counted twice.
                    occupied = reach * reach > d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                }
                if (!occupied) ++free;
            }
            record(chunk, f, g, volume, free, n_points);
            continue;
        }
        // Positions wrapped into the cell: the distance rule below takes the nearer of d and l - d,
        // which holds only for two points of the same cell.
        for (std::size_t i = 0; i < atoms.size(); ++i)
            for (int k = 0; k < 3; ++k) {
                const double x = static_cast<double>(rows[atoms[i]][k]) * length_scale;
                // With an edge of 10, a position of -1 becomes 9 and one of 23 becomes 3. An edge
                // of zero would divide by zero, so the position is left as it is.
                double w = l[k] > 0.0 ? x - std::floor(x / l[k]) * l[k] : x;
                if (w >= l[k]) w = 0.0;  // rounding of a position just below a cell face
                pos[3 * i + k] = w;
            }
        std::uint64_t free = 0;
        for (std::uint64_t n = 0; n < n_points; ++n) {
            poll.tick(atoms.size());
            const double p[3] = {rng.uniform() * l[0], rng.uniform() * l[1], rng.uniform() * l[2]};
            bool occupied = false;
            for (std::size_t i = 0; i < atoms.size() && !occupied; ++i) {
                double d2 = 0.0;
                for (int k = 0; k < 3; ++k) {
                    const double d = std::fabs(pos[3 * i + k] - p[k]);
                    // With an edge of 10, an atom at 9.5 and a point at 0.5 have d = 9, and the
                    // shorter way across the face is 1.
                    const double dd = std::min(d, l[k] - d);
                    d2 += dd * dd;
                }
                const double reach = radii_[i] + probe_radius;
                occupied = reach * reach > d2;
            }
            if (!occupied) ++free;
        }
        record(chunk, f, g, volume, free, n_points);
    }
    // Moved on only after the whole chunk, because g already adds the frame's place within the
    // chunk.
    frames_before_ += chunk.n_frames;
}

void BondiFfvPlan::record(const FrameChunk& chunk, std::size_t f, std::size_t g, double volume, std::uint64_t free,
                          std::uint64_t n_points) {
    // The share of points that no atom held estimates the free share of the cell.
    const double frac = static_cast<double>(free) / static_cast<double>(n_points);
    const bool has_time = chunk.time_ps && f < chunk.time_ps->size();
    // Frames without a time are labelled with their number in the run.
    time_.push_back(has_time ? (*chunk.time_ps)[f] : static_cast<float>(g));
    // The six columns are cell volume, occupied volume, free volume, free fraction, fractional
    // free volume and mass density. With a free fraction of 0.4 and bondi_scale 1.3 the fifth is 1
    // - 1.3 * 0.6 = 0.22. The floor under the volume keeps the last division finite for an empty
    // cell.
    data_.insert(data_.end(), {static_cast<float>(volume), static_cast<float>(volume * (1.0 - frac)),
                               static_cast<float>(volume * frac), static_cast<float>(frac),
                               static_cast<float>(1.0 - bondi_scale * (1.0 - frac)),
                               static_cast<float>(molar_mass_ * 1.6605390666 / std::max(volume, 1e-12))});
}

executor::PlanOutput BondiFfvPlan::finalize() {
    executor::TimeSeries out;
    out.rows = time_.size();
    // Must match the number of values that record appends for each frame.
    out.cols = 6;
    // The exchange moves the rows out and leaves the members empty.
    out.time = std::exchange(time_, {});
    out.data = std::exchange(data_, {});
    return out;
}

}  // namespace quor_engine::plans
