// Ring pucker.

#include "quor_engine/plans/geometry/pucker.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <unordered_map>
#include <utility>

#include "quor_core/error.hpp"
#include "quor_core/ascii_text.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"

namespace quor_engine::plans {

using quor_core::FrameChunk;
using quor_core::System;
using quor_core::TrajError;

struct PuckerGpuState {
    SiteGroups group;
    quor_gpu::GpuSelection selection;
};

PuckerPlan::PuckerPlan(quor_core::Selection selection, Metric metric, bool return_phase)
    : selection_(std::move(selection)), metric_(metric), return_phase_(return_phase) {}
PuckerPlan::~PuckerPlan() = default;
PuckerPlan::PuckerPlan(PuckerPlan&&) noexcept = default;

PuckerPlan::Metric PuckerPlan::metric_from_text(std::string_view text) {
    std::string m = quor_core::ascii_lower(text);
    if (m == "max_radius") return Metric::MaxRadius;
    if (m == "amplitude") return Metric::Amplitude;
    throw TrajError::invalid("metric must be 'max_radius' or 'amplitude'");
}

namespace {

// The selection positions that fewer than two distinct listed links name.
std::vector<std::size_t> partly_linked(const std::vector<std::pair<std::size_t, std::size_t>>& links, std::size_t n) {
    std::vector<std::vector<std::size_t>> partners(n);
    for (const auto& [a, b] : links) {
        if (std::find(partners[a].begin(), partners[a].end(), b) == partners[a].end()) partners[a].push_back(b);
        if (std::find(partners[b].begin(), partners[b].end(), a) == partners[b].end()) partners[b].push_back(a);
    }
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i)
        if (partners[i].size() < 2) out.push_back(i);
    return out;
}

}  // namespace

void PuckerPlan::order_ring(const std::vector<std::pair<std::size_t, std::size_t>>& links) {
    const std::size_t n = selection_.size();
    std::vector<std::vector<std::size_t>> next(n);
    for (const auto& [a, b] : links) {
        if (a == b) continue;
        if (std::find(next[a].begin(), next[a].end(), b) == next[a].end()) {
            next[a].push_back(b);
            next[b].push_back(a);
        }
    }
    const auto linked = [&](std::size_t a, std::size_t b) {
        return std::find(next[a].begin(), next[a].end(), b) != next[a].end();
    };
    ring_.resize(n);
    bool in_order = true;
    for (std::size_t i = 0; i < n && in_order; ++i) in_order = linked(i, (i + 1) % n);
    if (in_order) {
        for (std::size_t i = 0; i < n; ++i) ring_[i] = i;
        ring_ready_ = true;
        return;
    }
    bool ring = true;
    for (const auto& nb : next) ring = ring && nb.size() == 2;
    if (ring) {
        std::vector<bool> seen(n, false);
        std::size_t prev = 0, at = std::min(next[0][0], next[0][1]);
        ring_[0] = 0;
        seen[0] = true;
        for (std::size_t k = 1; k < n && ring; ++k) {
            if (seen[at]) {
                ring = false;
                break;
            }
            ring_[k] = at;
            seen[at] = true;
            const std::size_t step = next[at][0] == prev ? next[at][1] : next[at][0];
            prev = at;
            at = step;
        }
        ring = ring && at == 0;
    }
    if (!ring)
        throw TrajError::invalid("pucker phase needs the atoms of one ring: the " + std::to_string(n) +
                                 " selected atoms form no single ring through their bonds (without bonds, through "
                                 "each atom's two nearest selected atoms in the first frame); select exactly the "
                                 "ring's atoms");
    ring_ready_ = true;
}

void PuckerPlan::init(const System& system, const executor::Device& device) {
    values_.clear();
    phases_.clear();
    gpu_state_.reset();
    ring_.clear();
    ring_ready_ = false;
    listed_links_.clear();
    if (return_phase_ && selection_.size() >= 4) {
        const std::span<const std::uint32_t> sel = selection_.view();
        std::unordered_map<std::uint32_t, std::size_t> position;
        for (std::size_t i = 0; i < sel.size(); ++i) position.emplace(sel[i], i);
        for (const auto& [a, b] : system.bonds()) {
            const auto pa = position.find(a), pb = position.find(b);
            if (pa != position.end() && pb != position.end() && pa->second != pb->second)
                listed_links_.emplace_back(pa->second, pb->second);
        }
        // A bond list that links every ring atom to two others orders the ring now; one that names
        // only some of its bonds (a CONECT record or two) is completed by distances in the first frame.
        if (!listed_links_.empty() && partly_linked(listed_links_, sel.size()).empty()) order_ring(listed_links_);
    }
    own_.clear();
    const quor_gpu::GpuContext* gpu = device.gpu();
    if (!gpu) {
        // Off a CUDA device the ring's atoms are read alone, each once, where they lie in the system.
        own_.build(selection_.view(), system.n_atoms());
        return;
    }
    if (selection_.size() == 0) return;
    const std::span<const std::uint32_t> lists[] = {selection_.view()};
    auto state = std::make_unique<PuckerGpuState>();
    state->group = upload_site_groups(*gpu, system, lists, false);
    state->selection = gpu->selection(selection_.view());
    gpu_state_ = std::move(state);
}

void PuckerPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device& device) {
    if (metric_ == Metric::MaxRadius && !return_phase_ && gpu_state_ && device.gpu()) {
        const quor_gpu::GpuContext& gpu = *device.gpu();
        const std::vector<quor_gpu::Float4> coords = chunk_float4(chunk);
        const std::vector<quor_gpu::Float4> centres = site_centres(gpu, gpu_state_->group, coords, chunk);
        const std::vector<float> r = gpu.max_dist_points(coords, chunk.n_atoms, chunk.n_frames, gpu_state_->selection, centres);
        values_.insert(values_.end(), r.begin(), r.end());
        return;
    }
    process_rows(chunk, selection_.view());
}

std::optional<std::span<const std::uint32_t>> PuckerPlan::io_selection() const { return own_.io_selection(); }

void PuckerPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>, const System&,
                                        const executor::Device&) {
    // The chunk holds own_.atoms: ring atom i is its row own_.rows[i].
    process_rows(chunk, own_.rows);
}

void PuckerPlan::process_rows(const FrameChunk& chunk, std::span<const std::uint32_t> sel) {
    const std::size_t n = sel.size();
    std::vector<Vec3d> d(n);
    if (return_phase_ && n >= 4 && !ring_ready_ && chunk.n_frames > 0) {
        // An atom the bond list does not link to two ring atoms is linked to its two nearest ring
        // atoms in the first frame: in a ring those are its bonded neighbours, whatever the length
        // unit or bead size. The bonds the list gives stand beside them.
        std::vector<std::pair<std::size_t, std::size_t>> links = listed_links_;
        for (const std::size_t i : partly_linked(listed_links_, n)) {
            std::size_t first = n, second = n;
            double d1 = std::numeric_limits<double>::infinity(), d2 = d1;
            for (std::size_t j = 0; j < n; ++j) {
                if (j == i) continue;
                const double dist = norm(quor_core::sub(chunk_point(chunk, 0, sel[i]), chunk_point(chunk, 0, sel[j])));
                if (dist < d1) {
                    second = first;
                    d2 = d1;
                    first = j;
                    d1 = dist;
                } else if (dist < d2) {
                    second = j;
                    d2 = dist;
                }
            }
            if (first < n) links.emplace_back(i, first);  // none where the coordinates are not finite
            if (second < n) links.emplace_back(i, second);
        }
        order_ring(links);
    }
    // The harmonics' sines and cosines at each ring position, once a chunk rather than each frame.
    std::vector<double> sin1, cos1, sin2, cos2;
    if (return_phase_ && n >= 4) {
        for (std::size_t j = 0; j < n; ++j) {
            const double angle = 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n);
            sin1.push_back(std::sin(angle));
            cos1.push_back(std::cos(angle));
            const double twice = 4.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n);
            sin2.push_back(std::sin(twice));
            cos2.push_back(std::cos(twice));
        }
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        if (n == 0) {
            values_.push_back(0.0f);
            if (return_phase_) phases_.push_back(0.0f);
            continue;
        }
        Vec3d c{};
        for (const std::uint32_t a : sel) {
            const Vec3d p = chunk_point(chunk, f, a);
            for (int k = 0; k < 3; ++k) c[k] += p[k];
        }
        for (double& v : c) v /= static_cast<double>(n);
        double max_r = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            d[i] = quor_core::sub(chunk_point(chunk, f, sel[i]), c);
            max_r = std::max(max_r, norm(d[i]));
        }
        if (metric_ == Metric::MaxRadius && !return_phase_) {
            values_.push_back(static_cast<float>(max_r));
            continue;
        }
        Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
        for (const Vec3d& v : d)
            for (int r = 0; r < 3; ++r)
                for (int k = 0; k < 3; ++k) m(r, k) += v[r] * v[k];
        m /= static_cast<double>(n);
        // The amplitude needs the smallest eigenvalue only: the closed form of the 3 x 3
        // characteristic polynomial, within a few units in the last place of the largest eigenvalue
        // of the iterative solve's value (far below the single-precision result's).
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> direct;
        direct.computeDirect(m, Eigen::EigenvaluesOnly);
        const Eigen::Vector3d lambda = direct.eigenvalues();
        const double smallest = std::min({lambda(0), lambda(1), lambda(2)});
        if (!return_phase_) {
            values_.push_back(static_cast<float>(std::sqrt(std::max(smallest, 0.0))));
            continue;
        }
        values_.push_back(static_cast<float>(metric_ == Metric::Amplitude ? std::sqrt(std::max(smallest, 0.0)) : max_r));
        if (n < 4) {
            phases_.push_back(0.0f);
            continue;
        }
        // Cremer-Pople phase of the m = 2 harmonic, atoms numbered j = 0 .. n-1 in ring order:
        // the mean-plane normal is R' x R'' with R' = sum d_j sin(2 pi j / n) and
        // R'' = sum d_j cos(2 pi j / n), z_j = d_j . normal, and
        //   q2 cos(phi2) =  sqrt(2/n) sum z_j cos(4 pi j / n),
        //   q2 sin(phi2) = -sqrt(2/n) sum z_j sin(4 pi j / n).
        // The first harmonic vanishes for displacements from that plane, so the phase comes from
        // the second. phi2 = 0 puts the largest displacement pattern cos(4 pi j / n) on atom 0.
        Eigen::Vector3d r1 = Eigen::Vector3d::Zero(), r2 = Eigen::Vector3d::Zero();
        for (std::size_t j = 0; j < n; ++j) {
            const Vec3d& dr = d[ring_[j]];
            const Eigen::Vector3d dj(dr[0], dr[1], dr[2]);
            r1 += dj * sin1[j];
            r2 += dj * cos1[j];
        }
        Eigen::Vector3d normal = r1.cross(r2);
        if (!(normal.norm() > 0.0) || !std::isfinite(normal.norm())) {
            // No mean plane from the harmonics: the normal is the eigenvector of the smallest
            // eigenvalue, both from the iterative solve.
            const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(m);
            const Eigen::Vector3d mu = eig.eigenvalues();
            const int k = mu(2) < std::min(mu(0), mu(1)) ? 2 : (mu(0) > mu(1) ? 1 : 0);
            normal = eig.eigenvectors().col(k);
        } else {
            normal.normalize();
        }
        double cs = 0.0, sn = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            const Vec3d& dr = d[ring_[j]];
            const double z = dr[0] * normal(0) + dr[1] * normal(1) + dr[2] * normal(2);
            cs += z * cos2[j];
            sn -= z * sin2[j];
        }
        double phase = std::atan2(sn, cs) * 180.0 / std::numbers::pi;
        if (phase < 0.0) phase += 360.0;
        phases_.push_back(static_cast<float>(phase));
    }
}

executor::PlanOutput PuckerPlan::finalize() {
    if (!return_phase_) return executor::Series{std::exchange(values_, {})};
    if (values_.size() != phases_.size()) throw TrajError::invalid("pucker phase buffer length mismatch");
    executor::Matrix out{{}, values_.size(), 2};
    out.data.reserve(2 * values_.size());
    for (std::size_t i = 0; i < values_.size(); ++i) out.data.insert(out.data.end(), {values_[i], phases_[i]});
    values_.clear();
    phases_.clear();
    return out;
}

PuckerRingsPlan::PuckerRingsPlan(std::vector<quor_core::Selection> rings, PuckerPlan::Metric metric,
                                 bool return_phase)
    : return_phase_(return_phase) {
    rings_.reserve(rings.size());
    for (quor_core::Selection& ring : rings) rings_.emplace_back(std::move(ring), metric, return_phase);
}

void PuckerRingsPlan::init(const System& system, const executor::Device& device) {
    AtomUnion atoms;
    local_.clear();
    for (PuckerPlan& ring : rings_) {
        ring.init(system, device);
        local_.push_back(atoms.add(ring.selection()));
    }
    atoms_ = atoms.take();
}

std::optional<std::span<const std::uint32_t>> PuckerRingsPlan::io_selection() const {
    if (atoms_.empty()) return std::nullopt;
    return std::span<const std::uint32_t>(atoms_);
}

void PuckerRingsPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const std::uint32_t>,
                                             const System&, const executor::Device&) {
    // The chunk holds the rings' atoms only: each ring reads its rows by their place in that list.
    for (std::size_t r = 0; r < rings_.size(); ++r) rings_[r].process_rows(chunk, local_[r]);
}

void PuckerRingsPlan::process_chunk(const FrameChunk& chunk, const System& system, const executor::Device& device) {
    for (PuckerPlan& ring : rings_) ring.process_chunk(chunk, system, device);
}

executor::PlanOutput PuckerRingsPlan::finalize() {
    const std::size_t n = rings_.size();
    const std::size_t cols = return_phase_ ? 2 * n : n;
    executor::Matrix out{{}, 0, cols};
    for (std::size_t r = 0; r < n; ++r) {
        executor::PlanOutput one = rings_[r].finalize();
        const std::vector<float>* values = nullptr;
        std::size_t stride = 1;
        if (auto* series = std::get_if<executor::Series>(&one)) {
            values = &series->values;
        } else {
            const auto& m = std::get<executor::Matrix>(one);
            values = &m.data;
            stride = 2;
        }
        const std::size_t frames = values->size() / stride;
        if (r == 0) {
            out.rows = frames;
            out.data.assign(frames * cols, 0.0f);
        } else if (frames != out.rows) {
            throw TrajError::invalid("pucker phase buffer length mismatch");
        }
        for (std::size_t f = 0; f < frames; ++f) {
            out.data[f * cols + r] = (*values)[f * stride];
            if (return_phase_) out.data[f * cols + n + r] = (*values)[f * stride + 1];
        }
    }
    return out;
}

}  // namespace quor_engine::plans
