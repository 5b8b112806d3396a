// Angles and dihedrals of many definitions per frame, and the dihedral RMS against a reference.

#include <cmath>
#include <numbers>
#include <string>
#include <unordered_map>
#include <utility>

#include "quor_core/growth.hpp"
#include "quor_core/centers.hpp"
#include "quor_core/error.hpp"
#include "quor_core/geometry.hpp"
#include "quor_core/geometry_math.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_core/math.hpp"
#include "quor_engine/plans/geometry/angle.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_engine/plans/geometry/set_dihedral.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;

// Evaluates angles and dihedrals between selection centres, and turns atoms about a dihedral's
// axis. The MultiSitePlan family writes a list of definitions per frame into a matrix, from whole
// frames or from a compact read prepared in init. DihedralRmsPlan reduces its definitions to one
// number per frame, the RMS deviation from reference angles of the topology or the first frame.
// DihedralTurnPlan outputs coordinates, with a masked group turned about the line through the
// second and third centre, by a fixed amount or to a target. Results gather in values_ over
// successive chunks until finalize moves them out.
MultiSitePlan::MultiSitePlan(std::vector<std::vector<quor_core::Selection>> defs, bool mass_weighted, bool pbc,
                             bool degrees, bool range360)
    : defs_(std::move(defs)), mass_weighted_(mass_weighted), pbc_(pbc), degrees_(degrees), range360_(range360) {}

// The base tells the kind of a definition from its number of sites, so three selections make an
// angle; range360 is fixed to false because the angle branch of measure does not read it.
MultiAnglePlan::MultiAnglePlan(const std::vector<AngleDef>& defs, bool mass_weighted, bool pbc, bool degrees)
    : MultiSitePlan(
          [&] {
              std::vector<std::vector<quor_core::Selection>> out;
              for (const AngleDef& d : defs) out.push_back({d.sel_a, d.sel_b, d.sel_c});
              return out;
          }(),
          mass_weighted, pbc, degrees, false) {}

MultiDihedralPlan::MultiDihedralPlan(const std::vector<DihedralDef>& defs, bool mass_weighted, bool pbc, bool degrees,
                                     bool range360)
    : MultiSitePlan(
          [&] {
              std::vector<std::vector<quor_core::Selection>> out;
              for (const DihedralDef& d : defs) out.push_back({d.sel_a, d.sel_b, d.sel_c, d.sel_d});
              return out;
          }(),
          mass_weighted, pbc, degrees, range360) {}

void MultiSitePlan::init(const System& system, const executor::Device&) {
    values_.clear();
    n_frames_ = 0;
    local_defs_.clear();
    preferred_atoms_.clear();
    preferred_masses_.clear();
    const std::vector<float>& masses = system.atoms().masses;
    // Checked up front because masses[a] is read below without a bounds test. The check applies
    // without mass weighting as well, so a system with too few masses is refused either way. The
    // number of selections picks the name in the message.
    for (const auto& def : defs_)
        for (const quor_core::Selection& s : def)
            for (const std::uint32_t a : s.view())
                if (a >= system.n_atoms() || a >= masses.size())
                    throw TrajError::mismatch(std::string(def.size() == 3 ? "multi_angle" : "multi_dihedral") +
                                              " atom index " + std::to_string(a) + " out of range");
    // local_defs_ mirrors the shape of defs_ but holds positions in the one list shared by the
    // definitions, and preferred_masses_ follows the order of that list. take comes after the last
    // add, when the list is complete.
    AtomUnion atoms;
    for (const auto& def : defs_) {
        std::vector<std::vector<std::uint32_t>> local;
        for (const quor_core::Selection& s : def) local.push_back(atoms.add(s.view()));
        local_defs_.push_back(std::move(local));
    }
    preferred_atoms_ = atoms.take();
    for (const std::uint32_t a : preferred_atoms_) preferred_masses_.push_back(masses[a]);
    layout_ready_ = true;
}

std::optional<std::span<const std::uint32_t>> MultiSitePlan::io_selection() const {
    if (!layout_ready_ || preferred_atoms_.empty()) return std::nullopt;
    return std::span<const std::uint32_t>(preferred_atoms_);
}

void MultiSitePlan::measure(const FrameChunk& chunk, bool selected, const System& system) {
    if (defs_.empty()) {
        // Frames are counted even without definitions, so that finalize returns a matrix with the
        // right number of rows and zero columns.
        n_frames_ += chunk.n_frames;
        return;
    }
    // Index lists and masses have to switch together: whole frames pair defs_ with the system's
    // masses, selected reads pair local_defs_ with preferred_masses_. Mixing them would weigh
    // atoms by the mass of another.
    const std::span<const float> masses = selected ? std::span<const float>(preferred_masses_)
                                                   : std::span<const float>(system.atoms().masses);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const quor_core::MinimumImage image = frame_minimum_image(chunk, f, pbc_);
        // This loop order is the row layout that finalize declares: with 3 definitions, the value
        // of definition 1 in frame 2 sits at index 2 * 3 + 1 = 7.
        for (std::size_t d = 0; d < defs_.size(); ++d) {
            const std::size_t n = defs_[d].size();
            // Sized for the larger case; a definition must have three or four sites, as the two
            // derived constructors supply.
            std::array<Vec3d, 4> site{};
            for (std::size_t k = 0; k < n; ++k) {
                const std::span<const std::uint32_t> list =
                    selected ? std::span<const std::uint32_t>(local_defs_[d][k]) : defs_[d][k].view();
                site[k] = quor_core::center_of_selection(chunk, f, list, masses, mass_weighted_);
            }
            if (n == 3) {
                const Vec3d u = image.delta(site[1], site[0]);
                const Vec3d v = image.delta(site[1], site[2]);
                values_.push_back(quor_core::angle_from_vectors(u, v, degrees_));
            } else {
                // The argument order is part of the angle's definition: the first two vectors pair
                // the second site with its neighbours, the last pairs the third with the fourth.
                // Swapping one pair would change the result. DihedralTurnPlan uses the same order
                // on its device path.
                const Vec3d b0 = image.delta(site[1], site[0]);
                const Vec3d b1 = image.delta(site[1], site[2]);
                const Vec3d b2 = image.delta(site[2], site[3]);
                values_.push_back(quor_core::dihedral_from_vectors(b0, b1, b2, degrees_, range360_));
            }
        }
    }
    n_frames_ += chunk.n_frames;
}

void MultiSitePlan::process_chunk(const FrameChunk& chunk, const System& system, const executor::Device&) {
    measure(chunk, false, system);
}

void MultiSitePlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>,
                                           const System& system, const executor::Device&) {
    measure(chunk, true, system);
}

executor::PlanOutput MultiSitePlan::finalize() {
    return executor::Matrix{std::exchange(values_, {}), n_frames_, defs_.size()};
}

float DihedralRmsPlan::dihedral_at(const DihedralDef& d, const FrameChunk& chunk, std::size_t f,
                                   const System& system) const {
    const std::vector<float>& m = system.atoms().masses;
    auto site = [&](const quor_core::Selection& s) {
        return quor_core::center_of_selection(chunk, f, s.view(), m, mass_weighted_);
    };
    return dihedral_value(site(d.sel_a), site(d.sel_b), site(d.sel_c), site(d.sel_d), pbc_, &chunk, f, degrees_,
                          range360_);
}

void DihedralRmsPlan::init(const System& system, const executor::Device&) {
    values_.clear();
    reference_values_.reset();
    // The optional stays empty for a frame-0 reference, which is the cue for process_chunk to fill
    // it.
    if (reference_frame0_) return;
    const auto& ref = system.positions0();
    if (!ref) throw TrajError::mismatch("no topology reference coords");
    const std::vector<float>& m = system.atoms().masses;
    std::vector<float> out;
    for (const DihedralDef& d : defs_) {
        auto site = [&](const quor_core::Selection& s) {
            return quor_core::center_of_coords(*ref, s.view(), m, mass_weighted_);
        };
        out.push_back(dihedral_value(site(d.sel_a), site(d.sel_b), site(d.sel_c), site(d.sel_d), pbc_, nullptr, 0,
                                     degrees_, range360_));
    }
    reference_values_ = std::move(out);
}

void DihedralRmsPlan::process_chunk(const FrameChunk& chunk, const System& system, const executor::Device&) {
    if (defs_.empty()) {
        values_.insert(values_.end(), chunk.n_frames, 0.0f);
        return;
    }
    if (!reference_values_ && reference_frame0_) {
        // The reference waits for the first chunk that has a frame. That frame is then also
        // compared with itself, which gives 0 as long as its angles are defined.
        if (chunk.n_frames == 0) return;
        std::vector<float> ref;
        for (const DihedralDef& d : defs_) ref.push_back(dihedral_at(d, chunk, 0, system));
        reference_values_ = std::move(ref);
    }
    if (!reference_values_) throw TrajError::mismatch("reference not initialized");
    const double period = degrees_ ? 360.0 : (2.0 * quor_core::kPi<double>);
    const double half = period * 0.5;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        double sum = 0.0;
        for (std::size_t j = 0; j < defs_.size(); ++j) {
            const double phi = dihedral_at(defs_[j], chunk, f, system);
            // Wraps the difference into [-half, half), so that angles on both sides of the cut
            // count as close: 170 against -170 gives 340 + 180 = 520, then 160 from fmod, then -20
            // after subtracting half. fmod keeps the sign of its first argument, hence the added
            // period for negative results. Whole periods drop out, so the deviation is the same
            // for either range of phi.
            double delta = std::fmod(phi - static_cast<double>((*reference_values_)[j]) + half, period);
            if (delta < 0.0) delta += period;
            delta -= half;
            sum += delta * delta;
        }
        values_.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(defs_.size()))));
    }
}

executor::PlanOutput DihedralRmsPlan::finalize() { return executor::Series{std::exchange(values_, {})}; }

}  // namespace quor_engine::plans

// ---- Dihedral setting -------------------------------------------------------------------------------

namespace quor_engine::plans {

// The site groups come in the order that process_chunk unpacks, and mask has one entry per atom of
// the system, 1 for atoms that turn.
struct DihedralTurnGpuState {
    SiteGroups sites;
    quor_gpu::DeviceBuffer<std::uint32_t> mask;
};

DihedralTurnPlan::DihedralTurnPlan(std::array<quor_core::Selection, 4> sels, quor_core::Selection rotate_selection,
                                   double value, bool set, bool mass_weighted, bool pbc, bool degrees, bool range360)
    : sels_(std::move(sels)),
      rotate_selection_(std::move(rotate_selection)),
      value_(value),
      set_(set),
      mass_weighted_(mass_weighted),
      pbc_(pbc),
      degrees_(degrees),
      range360_(range360) {}
DihedralTurnPlan::~DihedralTurnPlan() = default;
DihedralTurnPlan::DihedralTurnPlan(DihedralTurnPlan&&) noexcept = default;

// Returns radians whatever the unit of value_. Without set_, value_ is the turn itself and phi is
// ignored. With set_, the shorter way round is taken: from 350 to 60 degrees the steps give -110,
// then 250, then 70, about 1.222 radians.
double DihedralTurnPlan::turn_for(double phi) const {
    if (!set_) return degrees_ ? value_ * std::numbers::pi / 180.0 : value_;
    // A current dihedral that is undefined (coincident or collinear sites) counts as 0, so the
    // turn is the target itself and the coordinates stay finite.
    if (std::isnan(phi)) phi = 0.0;
    const double period = degrees_ ? 360.0 : 2.0 * std::numbers::pi;
    double delta = std::fmod(value_ - phi + period / 2.0, period);
    if (delta < 0.0) delta += period;
    delta -= period / 2.0;
    return degrees_ ? delta * std::numbers::pi / 180.0 : delta;
}

void DihedralTurnPlan::init(const System& system, const executor::Device& device) {
    values_.clear();
    gpu_state_.reset();
    const quor_gpu::GpuContext* gpu = device.gpu();
    if (!gpu) return;
    std::vector<std::span<const std::uint32_t>> lists;
    // A fixed turn needs just the two axis sites, so two groups are uploaded instead of four; per
    // in process_chunk has to match this count, or the centres would be read from the wrong frame.
    if (set_) lists = {sels_[0].view(), sels_[1].view(), sels_[2].view(), sels_[3].view()};
    else lists = {sels_[1].view(), sels_[2].view()};
    std::vector<std::uint32_t> mask(system.n_atoms(), 0);
    // Atoms outside the system are passed over, and a repeated atom just sets its flag again, so
    // it is still turned once.
    for (const std::uint32_t a : rotate_selection_.view())
        if (a < mask.size()) mask[a] = 1;
    auto state = std::make_unique<DihedralTurnGpuState>();
    state->sites = upload_site_groups(*gpu, system, lists, mass_weighted_);
    state->mask = gpu->upload_u32(mask);
    gpu_state_ = std::move(state);
}

void DihedralTurnPlan::process_chunk(const FrameChunk& chunk, const System& system, const executor::Device& device) {
    const std::size_t n = chunk.n_atoms;
    if (n == 0) return;
    // The rotation call gets no box: the periodic image is applied here on the host, when phi is
    // measured from the returned centres.
    if (gpu_state_ && device.gpu()) {
        const quor_gpu::GpuContext& gpu = *device.gpu();
        const std::vector<quor_gpu::Float4> coords = chunk_float4(chunk);
        const std::vector<quor_gpu::Float4> c = site_centres(gpu, gpu_state_->sites, coords, chunk);
        const std::size_t per = set_ ? 4 : 2;
        std::vector<quor_gpu::Float4> pivots, axes;
        std::vector<float> angles;
        for (std::size_t f = 0; f < chunk.n_frames; ++f) {
            // Centres are laid out frame by frame: with four sites, frame 2 starts at c[8]. The
            // axis then runs from s[1] to s[2], and with two sites from s[0] to s[1].
            const quor_gpu::Float4* s = &c[f * per];
            const quor_gpu::Float4& b = set_ ? s[1] : s[0];
            const quor_gpu::Float4& cc = set_ ? s[2] : s[1];
            double phi = 0.0;
            if (set_) {
                const quor_core::MinimumImage image = frame_minimum_image(chunk, f, pbc_);
                const Vec3d u = image.delta(to_vec3d(s[1]), to_vec3d(s[0]));
                const Vec3d w = image.delta(to_vec3d(s[1]), to_vec3d(s[2]));
                const Vec3d t = image.delta(to_vec3d(s[2]), to_vec3d(s[3]));
                phi = quor_core::dihedral_from_vectors(u, w, t, degrees_, range360_);
            }
            pivots.push_back(b);
            axes.push_back({cc.x - b.x, cc.y - b.y, cc.z - b.z, 0.0f});
            angles.push_back(static_cast<float>(turn_for(phi)));
        }
        const std::vector<float> out =
            gpu.rotate_dihedral(coords, n, chunk.n_frames, gpu_state_->mask, pivots, axes, angles);
        values_.insert(values_.end(), out.begin(), out.end());
        return;
    }

    std::vector<std::uint8_t> mask(n, 0);
    for (const std::uint32_t a : rotate_selection_.view())
        if (a < n) mask[a] = 1;
    const std::vector<float>& masses = system.atoms().masses;
    auto centre = [&](std::size_t k, std::size_t f) {
        return quor_core::center_of_selection(chunk, f, sels_[k].view(), masses, mass_weighted_);
    };
    quor_core::reserve_more_of(values_, chunk.n_frames * n * 3);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const Vec3d b = centre(1, f), c = centre(2, f);
        double theta;
        if (set_) {
            const float phi = dihedral_value(centre(0, f), b, c, centre(3, f), pbc_, &chunk, f, degrees_, range360_);
            theta = turn_for(phi);
        } else {
            theta = turn_for(0.0);
        }
        const Vec3d axis = quor_core::sub(c, b);
        const double len2 = quor_core::dot(axis, axis);
        const double cs = std::cos(theta), sn = std::sin(theta);
        // Coinciding centres define no axis; k then stays zero instead of dividing by zero, and
        // the test in the atom loop copies the whole frame unchanged.
        const Vec3d k = len2 == 0.0 ? Vec3d{} : Vec3d{axis[0] / std::sqrt(len2), axis[1] / std::sqrt(len2), axis[2] / std::sqrt(len2)};
        const std::span<const Row4> rows = chunk.frame(f);
        for (std::size_t j = 0; j < n; ++j) {
            // Unmasked atoms are copied as stored, without going through the rotation arithmetic,
            // so no rounding creeps in.
            if (len2 == 0.0 || !mask[j]) {
                values_.insert(values_.end(), rows[j].begin(), rows[j].begin() + 3);
                continue;
            }
            const Vec3d v = quor_core::sub(chunk_point(chunk, f, j), b);
            const Vec3d kv = quor_core::cross(k, v);
            const double kdv = quor_core::dot(k, v);
            // Rodrigues' rotation about the unit axis k through b: the part along the axis stays
            // and the rest turns by theta. With b at the origin, k = (0, 0, 1), v = (1, 0, 0) and
            // a quarter turn, kv is (0, 1, 0) and kdv is 0, so the atom lands at (0, 1, 0).
            for (int x = 0; x < 3; ++x)
                values_.push_back(static_cast<float>(b[x] + v[x] * cs + kv[x] * sn + k[x] * kdv * (1.0 - cs)));
        }
    }
}

// The series is flat: on the host path a frame of 2 atoms adds 6 numbers, x, y and z of one atom
// after the other.
executor::PlanOutput DihedralTurnPlan::finalize() { return executor::Series{std::exchange(values_, {})}; }

}  // namespace quor_engine::plans
