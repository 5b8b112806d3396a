// Rotatable-edge solver.

#include "vorn_build/polymer/solver.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <cmath>
#include <numbers>

#include "polymer/cell_groups.hpp"
#include "quor_core/cancel.hpp"
#include "vorn_common/json_text.hpp"
#include "vorn_pack/error.hpp"

namespace vorn_build::polymer {

namespace {

constexpr float kAcceptMargin = 0.0001f;

bool passes(const BuildQcReport& r) noexcept {
    return r.severe_nonbonded_clash_count == 0 && r.severe_bond_violations.empty();
}

template <class Writer>
void emit(Writer& w, const BuildSolverReport& r) {
    w.begin_object();
    w.key("enabled");
    w.boolean(r.enabled);
    w.key("mode");
    w.string(r.mode);
    w.key("seed");
    w.unsigned_integer(r.seed);
    w.key("passes_requested");
    w.unsigned_integer(r.passes_requested);
    w.key("passes_executed");
    w.unsigned_integer(r.passes_executed);
    w.key("rotatable_edge_count");
    w.unsigned_integer(r.rotatable_edge_count);
    w.key("candidate_evaluations");
    w.unsigned_integer(r.candidate_evaluations);
    w.key("accepted_moves");
    w.unsigned_integer(r.accepted_moves);
    w.key("termination_reason");
    w.string(r.termination_reason);
    w.key("best_score");
    if (std::isfinite(r.best_score))
        w.f32(r.best_score);
    else
        w.null();
    w.key("hard_fail_reason");
    if (r.hard_fail_reason)
        w.string(*r.hard_fail_reason);
    else
        w.null();
    w.end_object();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return (a > UINT64_MAX - b) ? UINT64_MAX : a + b;
}

}  // namespace

float build_solver_score(const vorn_structure::PackOutput& structure, const BuildQcReport& report) {
    float radial = 0.0f;
    for (const auto& a : structure.atoms) {
        const auto& p = a.position;
        radial += std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    }
    const float mean = radial / static_cast<float>(std::max<std::size_t>(structure.atoms.size(), 1));
    float deviation = 0.0f;
    for (const BondQcViolation& v : report.severe_bond_violations)
        deviation += std::fabs(v.measured_distance_angstrom - v.expected_distance_angstrom);
    float penalty = 0.0f;
    if (report.min_nonbonded_distance_angstrom && *report.min_nonbonded_distance_angstrom < 1.2f)
        penalty = 500.0f * (1.2f - *report.min_nonbonded_distance_angstrom);
    const float hard = 100000.0f * static_cast<float>(report.severe_nonbonded_clash_count) +
                       1000000.0f * static_cast<float>(report.severe_bond_violations.size());
    return ((hard + 1000.0f * deviation) + penalty) + 0.01f * mean;
}

std::vector<float> solver_candidate_angles_deg(const RotatableEdge& edge) {
    std::vector<float> c;
    const std::string& m = edge.torsion_mode;
    if (m == "cis") {
        c = {0, 30, -30, 60, -60, 180};
    } else if (m == "trans") {
        c = {0, 180, 120, -120, 60, -60};
    } else if (m == "fixed_deg") {
        const float x = edge.torsion_deg.value_or(0.0f);
        c = {0, x, x + 30, x - 30};
    } else if (m == "gauche_plus") {
        c = {0, 60, 90, 120, -60};
    } else if (m == "gauche_minus") {
        c = {0, -60, -90, -120, 60};
    } else if (m == "sample_window") {
        const auto [lo, hi] = edge.torsion_window_deg.value_or(std::pair<float, float>{-180.0f, 180.0f});
        const float w = hi - lo;
        if (std::fabs(w) <= 1e-6f)
            c = {0, lo};
        else
            c = {0, lo, lo + w / 6, lo + w / 3, lo + w / 2, lo + 2 * w / 3, lo + 5 * w / 6, lo + w};
    } else {
        c = {0, 180, 60, -60, 120, -120};
    }
    std::sort(c.begin(), c.end());
    std::vector<float> out;
    for (float v : c)
        if (out.empty() || std::fabs(v - out.back()) > 1e-4f) out.push_back(v);
    return out;
}

namespace {

// A turn about the bond axis from `o` towards `c`; `active` is false where rotate_edge would leave
// the coordinates as they are.
struct Turn {
    std::array<float, 3> o{};
    float kx = 0, ky = 0, kz = 0, cs = 1, sn = 0;
    bool active = false;
};

Turn make_turn(const std::array<float, 3>& o, const std::array<float, 3>& c, float delta_deg) noexcept {
    Turn t;
    t.o = o;
    const float ax = c[0] - o[0], ay = c[1] - o[1], az = c[2] - o[2];
    const float len = std::sqrt(ax * ax + ay * ay + az * az);
    if (!(len > 1e-6f)) return t;
    t.kx = ax / len, t.ky = ay / len, t.kz = az / len;
    const float rad = delta_deg * std::numbers::pi_v<float> / 180.0f;
    t.cs = std::cos(rad), t.sn = std::sin(rad);
    t.active = true;
    return t;
}

[[gnu::always_inline]] inline std::array<float, 3> turned(const Turn& t, float px, float py, float pz) noexcept {
    const auto& o = t.o;
    const float kx = t.kx, ky = t.ky, kz = t.kz, cs = t.cs, sn = t.sn;
    const float vx = px - o[0], vy = py - o[1], vz = pz - o[2];
    const float kv = kx * vx + ky * vy + kz * vz;
    const float cx = ky * vz - kz * vy, cy = kz * vx - kx * vz, cz = kx * vy - ky * vx;
    return {o[0] + vx * cs + cx * sn + kx * kv * (1 - cs), o[1] + vy * cs + cy * sn + ky * kv * (1 - cs),
            o[2] + vz * cs + cz * sn + kz * kv * (1 - cs)};
}

[[gnu::always_inline]] inline std::array<float, 3> turned(const Turn& t, const std::array<float, 3>& p) noexcept {
    return turned(t, p[0], p[1], p[2]);
}

// out[i] for i in [begin, end): the radial term of atom i turned by `t` where moving[i] is set,
// else radial[i]; in lanes, each term computed as turned() and radial_term() compute it.
void radial_terms(const Turn& t, std::size_t begin, std::size_t end, const float* __restrict x,
                  const float* __restrict y, const float* __restrict z, const std::uint8_t* __restrict moving,
                  const float* __restrict radial, float* __restrict out) noexcept {
    const float ox = t.o[0], oy = t.o[1], oz = t.o[2];
    const float kx = t.kx, ky = t.ky, kz = t.kz, cs = t.cs, sn = t.sn, cc = 1 - t.cs;
    for (std::size_t i = begin; i < end; ++i) {
        const float vx = x[i] - ox, vy = y[i] - oy, vz = z[i] - oz;
        const float kv = kx * vx + ky * vy + kz * vz;
        const float cx = ky * vz - kz * vy, cy = kz * vx - kx * vz, cz = kx * vy - ky * vx;
        const float px = ox + vx * cs + cx * sn + kx * kv * cc;
        const float py = oy + vy * cs + cy * sn + ky * kv * cc;
        const float pz = oz + vz * cs + cz * sn + kz * kv * cc;
        const float r = std::sqrt(px * px + py * py + pz * pz);
        const float kept = radial[i];
        out[i] = moving[i] != 0 ? r : kept;
    }
}

void check_attach_atoms(const RotatableEdge& edge, std::size_t n) {
    if (edge.parent_atom >= n) throw vorn_pack::PackError::invalid("solver parent attach atom index out of range");
    if (edge.child_atom >= n) throw vorn_pack::PackError::invalid("solver child attach atom index out of range");
}

float radial_term(const std::array<float, 3>& p) noexcept { return std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]); }

float distance(const std::array<float, 3>& a, const std::array<float, 3>& b) noexcept {
    const float dx = b[0] - a[0];
    const float dy = b[1] - a[1];
    const float dz = b[2] - a[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Pairs closer than this change the score.
constexpr float kScoreReach = 1.2f;
// Pairs within the moving set are kept when closer than this: a turn changes their distances by
// rounding only, far less than the gap to kScoreReach while coordinates stay within kFarthest.
constexpr float kCloseReach = 1.6f;
// Cell of the grid that lists the close pairs of a whole structure: every pair within
// kCloseReach lies in the same or neighbouring cells.
constexpr float kGridCell = 1.7f;
constexpr float kFarthest = 4096.0f;
// What one turn may change a distance by through rounding, per unit of the largest coordinate,
// and how much such change the cached pairs allow between rebuilds: a pair not cached was at
// least kCloseReach apart and must stay beyond kScoreReach + kSlack.
constexpr float kTurnDrift = 1024.0f * std::numeric_limits<float>::epsilon();
constexpr float kDriftBudget = 0.25f;
constexpr std::int64_t kMaxPlaneCells = std::int64_t{1} << 20;
// Atoms per block of the pair search.
constexpr std::size_t kBlock = 8;
// Moving blocks whose pairs are listed at a time.
constexpr std::size_t kBlocksPerListing = 8;
// Room for rounding in every test that only narrows the pairs or bounds a sum: far above the
// rounding of coordinates within kFarthest, far below the gaps the tests rely on.
constexpr float kSlack = 0.05f;
// Cached pairs closer than this are kept apart from the others: only they may score.
constexpr float kNearReach = kScoreReach + kSlack;
}  // namespace

namespace {

bool bond_violated(const BuildBondExpectation& e, float measured) noexcept {
    const float expected = e.expected_distance_angstrom;
    const float a = 1.8f * expected;
    const float b = expected + 2.0f;
    const float threshold = (a < b) ? b : a;
    return measured > threshold;
}

}  // namespace

void rotate_edge(std::vector<vorn_structure::AtomRecord>& atoms, const RotatableEdge& edge, float delta_deg) {
    if (std::fabs(delta_deg) <= 1e-6f) return;
    const std::size_t n = atoms.size();
    check_attach_atoms(edge, n);
    const Turn t = make_turn(atoms[edge.parent_atom].position, atoms[edge.child_atom].position, delta_deg);
    if (!t.active || edge.moving_atoms.empty()) return;
    for (std::size_t i : edge.moving_atoms) {
        if (i >= n) continue;
        atoms[i].position = turned(t, atoms[i].position);
    }
}

SolverScorer::SolverScorer(const vorn_structure::PackOutput& structure, const BuildQcContext& context)
    : context_(context), n_(structure.atoms.size()) {
    // The quality check's exclusions: bonded pairs and pairs sharing a bonded neighbour.
    neighbours_.resize(n_);
    for (const auto& [a, b] : structure.bonds) {
        if (a < n_) neighbours_[a].push_back(b);
        if (b < n_) neighbours_[b].push_back(a);
    }
    for (auto& list : neighbours_) std::sort(list.begin(), list.end());
    // The range of atom indices an atom may be excluded with; unbounded when it is bonded to an
    // atom beyond the structure.
    span_.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) {
        std::uint64_t lo = i, hi = i;
        for (std::uint64_t x : neighbours_[i]) {
            if (x >= n_) {
                lo = 0, hi = n_;
                break;
            }
            lo = std::min(lo, x), hi = std::max(hi, x);
            for (std::uint64_t y : neighbours_[x]) lo = std::min(lo, y), hi = std::max(hi, y);
        }
        span_[i] = {lo, hi};
    }
    // The excluded pairs themselves, each once; a bond end beyond the structure still joins the
    // atoms bonded to it as a shared neighbour.
    std::map<std::uint64_t, std::vector<std::uint64_t>> beyond;
    for (std::size_t x = 0; x < n_; ++x) {
        const auto& list = neighbours_[x];
        for (std::size_t a = 0; a < list.size(); ++a) {
            if (list[a] >= n_) {
                beyond[list[a]].push_back(x);
                continue;
            }
            if (x < list[a]) excluded_pairs_.emplace_back(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(list[a]));
            for (std::size_t b = a + 1; b < list.size(); ++b)
                if (list[b] < n_ && list[a] != list[b])
                    excluded_pairs_.emplace_back(static_cast<std::uint32_t>(std::min(list[a], list[b])),
                                                 static_cast<std::uint32_t>(std::max(list[a], list[b])));
        }
    }
    for (const auto& [x, list] : beyond)
        for (std::size_t a = 0; a < list.size(); ++a)
            for (std::size_t b = a + 1; b < list.size(); ++b)
                if (list[a] != list[b])
                    excluded_pairs_.emplace_back(static_cast<std::uint32_t>(std::min(list[a], list[b])),
                                                 static_cast<std::uint32_t>(std::max(list[a], list[b])));
    std::sort(excluded_pairs_.begin(), excluded_pairs_.end());
    excluded_pairs_.erase(std::unique(excluded_pairs_.begin(), excluded_pairs_.end()), excluded_pairs_.end());
    excluded_start_.assign(n_ + 1, 0);
    for (const auto& [i, j] : excluded_pairs_) ++excluded_start_[i + 1], ++excluded_start_[j + 1];
    for (std::size_t i = 0; i < n_; ++i) excluded_start_[i + 1] += excluded_start_[i];
    excluded_of_.resize(excluded_start_[n_]);
    {
        std::vector<std::size_t> fill(excluded_start_.begin(), excluded_start_.end() - 1);
        for (std::size_t k = 0; k < excluded_pairs_.size(); ++k) {
            excluded_of_[fill[excluded_pairs_[k].first]++] = static_cast<std::uint32_t>(k);
            excluded_of_[fill[excluded_pairs_[k].second]++] = static_cast<std::uint32_t>(k);
        }
    }
    moving_.assign(n_, 0);
    trial_.resize(n_);
    terms_.resize(n_);
    plane_h_.resize(n_);
    plane_r_.resize(n_);
    if (n_ > std::numeric_limits<std::uint32_t>::max() - 1) usable_ = false;
    reset(structure.atoms);
}

bool SolverScorer::excluded(std::size_t i, std::size_t j) const {
    if (j < span_[i].first || j > span_[i].second) return false;
    const auto& a = neighbours_[i];
    const auto& b = neighbours_[j];
    if (std::binary_search(a.begin(), a.end(), j)) return true;
    for (std::size_t x = 0, y = 0; x < a.size() && y < b.size();) {
        if (a[x] == b[y]) return true;
        if (a[x] < b[y])
            ++x;
        else
            ++y;
    }
    return false;
}

std::uint64_t SolverScorer::collapsed(const std::vector<std::array<float, 3>>& p) const {
    std::uint64_t count = 0;
    for (const auto& [i, j] : excluded_pairs_)
        if (distance(p[i], p[j]) < kSevereClashDistance) ++count;
    return count;
}

// Measures excluded pair k at pos_ again, keeping the collapsed count.
void SolverScorer::measure_excluded(std::uint32_t k) {
    if (excluded_d_[k] < kSevereClashDistance) --collapsed_;
    excluded_d_[k] = distance(pos_[excluded_pairs_[k].first], pos_[excluded_pairs_[k].second]);
    if (excluded_d_[k] < kSevereClashDistance) ++collapsed_;
}

void SolverScorer::forget_edge() {
    for (std::size_t i : moved_) moving_[i] = 0;
    moved_.clear();
    edge_ = nullptr;
}

void SolverScorer::reset(const std::vector<vorn_structure::AtomRecord>& atoms) {
    if (!usable_) return;
    forget_edge();
    pos_.resize(n_);
    pos_x_.resize(n_);
    pos_y_.resize(n_);
    pos_z_.resize(n_);
    radial_.resize(n_);
    prefix_.assign(n_ + 1, 0.0f);
    for (std::size_t i = 0; i < n_; ++i) {
        pos_[i] = atoms[i].position;
        pos_x_[i] = pos_[i][0], pos_y_[i] = pos_[i][1], pos_z_[i] = pos_[i][2];
        for (float x : pos_[i])
            if (!(std::fabs(x) <= kFarthest)) {
                usable_ = false;
                return;
            }
        radial_[i] = radial_term(pos_[i]);
        prefix_[i + 1] = prefix_[i] + radial_[i];
    }
    measured_.assign(context_.bonds.size(), 0.0f);
    for (std::size_t b = 0; b < context_.bonds.size(); ++b) {
        const BuildBondExpectation& e = context_.bonds[b];
        if (e.parent_atom_index >= n_ || e.child_atom_index >= n_) continue;
        measured_[b] = distance(pos_[e.parent_atom_index], pos_[e.child_atom_index]);
    }
    drift_ = 0.0f;
    largest_ = 0.0f;
    for (const auto& p : pos_)
        for (float x : p) largest_ = std::max(largest_, std::fabs(x));

    excluded_d_.assign(excluded_pairs_.size(), kFarthest);
    collapsed_ = 0;
    excluded_near_.clear();
    for (std::size_t k = 0; k < excluded_pairs_.size(); ++k) {
        measure_excluded(static_cast<std::uint32_t>(k));
        // Near the clash distance, rounding in a turn may carry a pair across it.
        if (std::fabs(excluded_d_[k] - kSevereClashDistance) < kSlack) excluded_near_.push_back(static_cast<std::uint32_t>(k));
    }
    near_.clear();
    far_.clear();
    for_each_close_pair(pos_, [&](std::size_t i, std::size_t j, float d) {
        (d < kNearReach ? near_ : far_).push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), d});
    });
    current_.reset();
}

// Every pair i < j within kCloseReach that the quality check does not exclude, through cubic
// cells of kGridCell held only where atoms are, so that a sparse chain costs no more than a
// compact one; pairs come in no particular order.
template <class Visit>
void SolverScorer::for_each_close_pair(const std::vector<std::array<float, 3>>& p, Visit&& visit) {
    const detail::CellGroups groups(n_, kGridCell, [&](std::size_t i) -> const std::array<float, 3>& { return p[i]; });
    // The squared distance from the grouped copies is the one distance() takes the root of: at or
    // beyond the square of a reach above kCloseReach, the pair is not within kCloseReach.
    constexpr float far2 = (kCloseReach + kSlack) * (kCloseReach + kSlack);
    groups.for_each_pair([&](std::size_t a, std::size_t b, int) {
        const float dx = groups.x[b] - groups.x[a], dy = groups.y[b] - groups.y[a], dz = groups.z[b] - groups.z[a];
        if (!(dx * dx + dy * dy + dz * dz < far2)) return;
        const std::size_t i = std::min(groups.point[a], groups.point[b]);
        const std::size_t j = std::max(groups.point[a], groups.point[b]);
        const float d = distance(p[i], p[j]);
        if (d < kCloseReach && !excluded(i, j)) visit(i, j, d);
    });
}

// The score of the structure at positions `p`, every term measured again.
SolverScorer::Trial SolverScorer::rescore(const std::vector<std::array<float, 3>>& p) {
    float deviation = 0.0f;
    std::uint64_t violations = 0;
    for (const BuildBondExpectation& e : context_.bonds) {
        if (e.parent_atom_index >= n_ || e.child_atom_index >= n_) continue;
        const float measured = distance(p[e.parent_atom_index], p[e.child_atom_index]);
        if (!bond_violated(e, measured)) continue;
        deviation += std::fabs(measured - e.expected_distance_angstrom);
        ++violations;
    }
    std::uint64_t clashes = 0;
    float minimum = std::numeric_limits<float>::infinity();
    const auto count = [&](std::size_t, std::size_t, float d) {
        if (!(d < kScoreReach)) return;
        if (d < kSevereClashDistance) ++clashes;
        minimum = std::min(minimum, d);
    };
    for_each_close_pair(p, count);
    clashes += collapsed(p);
    float radial = 0.0f;
    for (const auto& x : p) radial += radial_term(x);
    return finish(radial, deviation, violations, clashes, minimum);
}

// Marks the edge's moving atoms and lists the moving-fixed pairs that some turn about its axis
// may bring within kCloseReach. A turn keeps each atom's height h along the axis and its distance
// r from it, and two atoms are never closer than their distance in the (h, r) plane; nor are the
// atoms of two blocks closer than the blocks' boxes in that plane. False when the axis is
// degenerate.
bool SolverScorer::prepare(const RotatableEdge& edge) {
    forget_edge();
    if (edge.parent_atom >= n_ || edge.child_atom >= n_) return false;
    const std::array<float, 3> o = pos_[edge.parent_atom];
    const std::array<float, 3>& c = pos_[edge.child_atom];
    const float ax = c[0] - o[0], ay = c[1] - o[1], az = c[2] - o[2];
    const float len = std::sqrt(ax * ax + ay * ay + az * az);
    if (!(len > 1e-6f)) return false;
    const float kx = ax / len, ky = ay / len, kz = az / len;

    edge_ = &edge;
    edge_atoms_ = edge.moving_atoms.data();
    edge_size_ = edge.moving_atoms.size();
    edge_parent_ = edge.parent_atom;
    edge_child_ = edge.child_atom;
    first_ = n_;
    repeated_ = false;
    for (std::size_t i : edge.moving_atoms) {
        if (i >= n_) continue;
        if (moving_[i]) {
            repeated_ = true;
            continue;
        }
        moving_[i] = 1;
        moved_.push_back(i);
        first_ = std::min(first_, i);
    }
    score_pairs_.clear();
    close_pairs_.clear();
    listing_started_ = false;
    inner_pairs_.clear();
    bond_list_.clear();
    if (moved_.empty()) return true;

    {
        const float* __restrict x = pos_x_.data();
        const float* __restrict y = pos_y_.data();
        const float* __restrict z = pos_z_.data();
        float* __restrict plane_h = plane_h_.data();
        float* __restrict plane_r = plane_r_.data();
        const float ox = o[0], oy = o[1], oz = o[2];
        for (std::size_t i = 0; i < n_; ++i) {
            const float vx = x[i] - ox, vy = y[i] - oy, vz = z[i] - oz;
            const float h = kx * vx + ky * vy + kz * vz;
            const float wx = vx - h * kx, wy = vy - h * ky, wz = vz - h * kz;
            plane_h[i] = h;
            plane_r[i] = std::sqrt(wx * wx + wy * wy + wz * wz);
        }
    }

    // A lower bound of the radial sum over every turn: a moving atom stays on its circle about
    // the axis, never nearer the origin than the circle's centre distance less its radius. The
    // rounded sum grows with each term, so the bounds summed in the same order bound it.
    {
        const float* __restrict plane_h = plane_h_.data();
        const float* __restrict plane_r = plane_r_.data();
        const std::uint8_t* __restrict moving = moving_.data();
        const float* __restrict radial = radial_.data();
        float* __restrict terms = terms_.data();
        const float ox = o[0], oy = o[1], oz = o[2];
        for (std::size_t i = first_; i < n_; ++i) {
            const float h = plane_h[i], r = plane_r[i];
            const float cx = ox + h * kx, cy = oy + h * ky, cz = oz + h * kz;
            const float centre = std::sqrt(cx * cx + cy * cy + cz * cz);
            const float bound = std::max(0.0f, centre - r - (kSlack + 1e-4f * (centre + r)));
            const float kept = radial[i];
            terms[i] = moving[i] != 0 ? bound : kept;
        }
    }
    float low = prefix_[first_];
    for (std::size_t i = first_; i < n_; ++i) low += terms_[i];
    radial_low_ = low;

    // Cached close pairs: those within the fixed atoms count as they stand. Those within the
    // moving set change by rounding only: one clearly below or above the clash distance counts
    // or not whatever the turn, and only the ones near the clash distance or near the smallest
    // of them are measured again per turn. Pairs of a moving and a fixed atom are listed above.
    // The pairs beyond kNearReach neither count nor can come within kScoreReach, and the
    // smallest distance within the moving set, where it matters, is among the near ones.
    fixed_clashes_ = 0;
    fixed_minimum_ = std::numeric_limits<float>::infinity();
    float inner_minimum = std::numeric_limits<float>::infinity();
    for (const Pair& p : near_) {
        const bool a = moving_[p.i] != 0, b = moving_[p.j] != 0;
        if (a != b) continue;
        if (a) {
            inner_minimum = std::min(inner_minimum, p.d);
        } else if (p.d < kScoreReach) {
            if (p.d < kSevereClashDistance) ++fixed_clashes_;
            fixed_minimum_ = std::min(fixed_minimum_, p.d);
        }
    }
    for (const Pair& p : near_) {
        if (!moving_[p.i] || !moving_[p.j]) continue;
        if (std::fabs(p.d - kSevereClashDistance) < kSlack || p.d < inner_minimum + 2.0f * kSlack)
            inner_pairs_.push_back({p.i, p.j});
        else if (p.d < kSevereClashDistance)
            ++fixed_clashes_;
    }
    // Collapsed excluded pairs count as they stand on either side; across the axis, or within the
    // moving set near the clash distance, they are measured per turn.
    // Only the pairs of the moving atoms are looked at: those across the axis from their lists,
    // those within the moving set near the distance from the short list of such pairs.
    excluded_watch_.clear();
    std::uint64_t watched_collapsed = 0;
    const auto watch = [&](std::uint32_t k) {
        excluded_watch_.push_back(excluded_pairs_[k]);
        if (excluded_d_[k] < kSevereClashDistance) ++watched_collapsed;
    };
    for (std::size_t i : moved_)
        for (std::size_t x = excluded_start_[i]; x < excluded_start_[i + 1]; ++x) {
            const std::uint32_t k = excluded_of_[x];
            const auto [a, b] = excluded_pairs_[k];
            if (!moving_[a] || !moving_[b]) watch(k);
        }
    for (std::uint32_t k : excluded_near_)
        if (moving_[excluded_pairs_[k].first] && moving_[excluded_pairs_[k].second]) watch(k);
    fixed_clashes_ += collapsed_ - watched_collapsed;
    // Expected bonds a turn may change or that are violated, in list order: a bond across the
    // axis, one within the moving set near its limit (a turn moves it by rounding only), one
    // violated within the fixed atoms.
    for (std::size_t b = 0; b < context_.bonds.size(); ++b) {
        const BuildBondExpectation& e = context_.bonds[b];
        const std::size_t pa = e.parent_atom_index, ch = e.child_atom_index;
        if (pa >= n_ || ch >= n_) continue;
        const float expected = e.expected_distance_angstrom;
        const float threshold = (1.8f * expected < expected + 2.0f) ? expected + 2.0f : 1.8f * expected;
        const bool listed = moving_[pa] != moving_[ch] ? true
                            : moving_[pa]             ? measured_[b] > threshold - kSlack
                                                      : bond_violated(e, measured_[b]);
        if (listed) bond_list_.push_back(static_cast<std::uint32_t>(b));
    }
    return true;
}

// The prepared edge's moving-fixed pairs, listed a few moving blocks at a time as candidates ask
// for them: most candidates are ruled out before, or after the first few clashes they meet.
void SolverScorer::list_pairs() {
    while (list_more()) {
    }
}

// Boxes of the blocks and the grid of the fixed ones, before the first pairs are listed.
void SolverScorer::start_listing() {
    listing_started_ = true;
    next_block_ = 0;
    // Per block a box in the plane around its moving atoms and one around its fixed atoms.
    const std::size_t blocks = (n_ + kBlock - 1) / kBlock;
    boxes_.resize(2 * blocks);
    float half_h = 0.0f, half_r = 0.0f;
    float h_lo = std::numeric_limits<float>::infinity(), h_hi = -h_lo, r_hi = 0.0f;
    moving_blocks_.clear();
    fixed_blocks_.clear();
    for (std::size_t b = 0; b < blocks; ++b) {
        Box* box = &boxes_[2 * b];
        box[0] = box[1] = Box{};
        for (std::size_t i = b * kBlock; i < std::min(n_, (b + 1) * kBlock); ++i) {
            Box& x = box[moving_[i] ? 0 : 1];
            x.h0 = std::min(x.h0, plane_h_[i]), x.h1 = std::max(x.h1, plane_h_[i]);
            x.r0 = std::min(x.r0, plane_r_[i]), x.r1 = std::max(x.r1, plane_r_[i]);
        }
        for (int side = 0; side < 2; ++side) {
            Box& x = box[side];
            if (!(x.h0 <= x.h1)) continue;
            x.ch = 0.5f * (x.h0 + x.h1), x.cr = 0.5f * (x.r0 + x.r1);
            half_h = std::max(half_h, x.h1 - x.ch), half_r = std::max(half_r, x.r1 - x.cr);
            (side == 0 ? moving_blocks_ : fixed_blocks_).push_back(static_cast<std::uint32_t>(b));
            if (side == 1) h_lo = std::min(h_lo, x.ch), h_hi = std::max(h_hi, x.ch), r_hi = std::max(r_hi, x.cr);
        }
    }
    if (fixed_blocks_.empty()) {
        next_block_ = moving_blocks_.size();
        return;
    }
    // Fixed boxes by centre in a grid whose cells span the widest reach between two boxes, so
    // that every pair of boxes within reach lies in neighbouring cells.
    const float reach = kCloseReach + kSlack;
    float cell_h = reach + 2.0f * half_h + kSlack, cell_r = reach + 2.0f * half_r + kSlack;
    std::int64_t dh = 0, dr = 0;
    for (;;) {
        dh = static_cast<std::int64_t>(std::floor((h_hi - h_lo) / cell_h)) + 1;
        dr = static_cast<std::int64_t>(std::floor(r_hi / cell_r)) + 1;
        if (dh * dr <= kMaxPlaneCells) break;
        cell_h *= 2.0f, cell_r *= 2.0f;
    }
    grid_ = {h_lo, cell_h, cell_r, dh, dr};
    const std::size_t cells = static_cast<std::size_t>(dh * dr);
    cell_start_.assign(cells + 1, 0);
    block_cell_.resize(fixed_blocks_.size());
    for (std::size_t k = 0; k < fixed_blocks_.size(); ++k) {
        const Box& x = boxes_[2 * fixed_blocks_[k] + 1];
        block_cell_[k] = static_cast<std::uint32_t>(grid_.h(x.ch) * dr + grid_.r(x.cr));
        ++cell_start_[block_cell_[k] + 1];
    }
    for (std::size_t x = 0; x < cells; ++x) cell_start_[x + 1] += cell_start_[x];
    cell_items_.resize(fixed_blocks_.size());
    cell_fill_.assign(cell_start_.begin(), cell_start_.end() - 1);
    for (std::size_t k = 0; k < fixed_blocks_.size(); ++k) cell_items_[cell_fill_[block_cell_[k]]++] = fixed_blocks_[k];
}

// Lists the pairs of the next few moving blocks; false when every block was listed.
bool SolverScorer::list_more() {
    if (!listing_started_) start_listing();
    if (next_block_ == moving_blocks_.size()) return false;
    const std::size_t end = std::min(moving_blocks_.size(), next_block_ + kBlocksPerListing);
    const float reach = kCloseReach + kSlack;
    const float reach2 = reach * reach;
    const float score2 = (kScoreReach + kSlack) * (kScoreReach + kSlack);
    const std::int64_t dh = grid_.dh, dr = grid_.dr;
    for (; next_block_ < end; ++next_block_) {
        const std::uint32_t a = moving_blocks_[next_block_];
        const Box& xa = boxes_[2 * std::size_t{a}];
        const std::int64_t ch = grid_.h(xa.ch), cr = grid_.r(xa.cr);
        for (std::int64_t x = std::max<std::int64_t>(ch - 1, 0); x <= std::min<std::int64_t>(ch + 1, dh - 1); ++x) {
            const std::size_t row = static_cast<std::size_t>(x * dr);
            const std::size_t r0 = row + static_cast<std::size_t>(std::max<std::int64_t>(cr - 1, 0));
            const std::size_t r1 = row + static_cast<std::size_t>(std::min<std::int64_t>(cr + 1, dr - 1));
            for (std::uint32_t q = cell_start_[r0]; q < cell_start_[r1 + 1]; ++q) {
                const std::uint32_t b = cell_items_[q];
                const Box& xb = boxes_[2 * std::size_t{b} + 1];
                const float gh = std::max(0.0f, std::max(xa.h0 - xb.h1, xb.h0 - xa.h1));
                const float gr = std::max(0.0f, std::max(xa.r0 - xb.r1, xb.r0 - xa.r1));
                if (!(gh * gh + gr * gr < reach2)) continue;
                const std::size_t a0 = std::size_t{a} * kBlock, a1 = std::min(n_, a0 + kBlock);
                const std::size_t b0 = std::size_t{b} * kBlock, b1 = std::min(n_, b0 + kBlock);
                for (std::size_t i = a0; i < a1; ++i) {
                    if (!moving_[i]) continue;
                    // The atom against the fixed box first: rounding keeps the gap to a box
                    // no larger than the distance to any atom in it.
                    const float hi = plane_h_[i], ri = plane_r_[i];
                    const float ah = std::max(0.0f, std::max(hi - xb.h1, xb.h0 - hi));
                    const float ar = std::max(0.0f, std::max(ri - xb.r1, xb.r0 - ri));
                    if (!(ah * ah + ar * ar < reach2)) continue;
                    for (std::size_t j = b0; j < b1; ++j) {
                        if (moving_[j]) continue;
                        const float xh = hi - plane_h_[j], xr = ri - plane_r_[j];
                        const float d2 = xh * xh + xr * xr;
                        if (!(d2 < reach2) || excluded(i, j)) continue;
                        (d2 < score2 ? score_pairs_ : close_pairs_)
                            .push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
                    }
                }
            }
        }
    }
    return true;
}

void SolverScorer::accept(const RotatableEdge& edge, const std::vector<vorn_structure::AtomRecord>& atoms) {
    if (!usable_) return;
    // Pairs within the moving set that were not close are never measured again until the next
    // full rebuild: rebuild before the rounding they may have gathered could bring one within
    // the reach of the cached pairs.
    drift_ += kTurnDrift * largest_;
    if (drift_ > kDriftBudget) {
        reset(atoms);
        return;
    }
    // The edge's pairs come from the positions before the turn, which any turn about the same
    // axis leaves valid.
    const bool listed = edge_ == &edge && edge_atoms_ == edge.moving_atoms.data() &&
                        edge_size_ == edge.moving_atoms.size() && edge_parent_ == edge.parent_atom &&
                        edge_child_ == edge.child_atom;
    // An atom listed twice turns twice: the moving set is not rigid, and pairs within it that
    // were not cached may have come close.
    if ((!listed && !prepare(edge)) || repeated_) {
        reset(atoms);
        return;
    }
    list_pairs();
    for (std::size_t i : moved_) {
        pos_[i] = atoms[i].position;
        pos_x_[i] = pos_[i][0], pos_y_[i] = pos_[i][1], pos_z_[i] = pos_[i][2];
        radial_[i] = radial_term(pos_[i]);
        for (float x : pos_[i]) {
            if (!(std::fabs(x) <= kFarthest)) {
                reset(atoms);
                return;
            }
            largest_ = std::max(largest_, std::fabs(x));
        }
    }
    for (std::size_t i = first_; i < n_; ++i) prefix_[i + 1] = prefix_[i] + radial_[i];
    std::erase_if(excluded_near_, [&](std::uint32_t k) {
        return moving_[excluded_pairs_[k].first] || moving_[excluded_pairs_[k].second];
    });
    for (std::size_t i : moved_)
        for (std::size_t x = excluded_start_[i]; x < excluded_start_[i + 1]; ++x) {
            const std::uint32_t k = excluded_of_[x];
            // A pair of two moving atoms is met twice: measured at its first atom.
            if (moving_[excluded_pairs_[k].first] && excluded_pairs_[k].first != i) continue;
            measure_excluded(k);
            if (std::fabs(excluded_d_[k] - kSevereClashDistance) < kSlack) excluded_near_.push_back(k);
        }
    for (std::size_t b = 0; b < context_.bonds.size(); ++b) {
        const BuildBondExpectation& e = context_.bonds[b];
        const std::size_t pa = e.parent_atom_index, ch = e.child_atom_index;
        if (pa >= n_ || ch >= n_ || !(moving_[pa] || moving_[ch])) continue;
        measured_[b] = distance(pos_[pa], pos_[ch]);
    }
    // Pairs within the moving set measured again, pairs across the axis dropped and listed anew,
    // and the near and far ones sorted out again.
    const auto update = [&](Pair& p) {
        const bool a = moving_[p.i] != 0, b = moving_[p.j] != 0;
        if (a != b) return true;
        if (a) p.d = distance(pos_[p.i], pos_[p.j]);
        return !(p.d < kCloseReach);
    };
    std::erase_if(near_, update);
    std::erase_if(far_, update);
    for (const auto* list : {&score_pairs_, &close_pairs_})
        for (const auto& [i, j] : *list) {
            const float d = distance(pos_[i], pos_[j]);
            if (d < kCloseReach) (d < kNearReach ? near_ : far_).push_back({std::min(i, j), std::max(i, j), d});
        }
    const std::size_t near_count = near_.size();
    for (std::size_t k = 0; k < far_.size();) {
        if (far_[k].d < kNearReach) {
            near_.push_back(far_[k]);
            far_[k] = far_.back();
            far_.pop_back();
        } else {
            ++k;
        }
    }
    for (std::size_t k = 0; k < near_count;) {
        if (!(near_[k].d < kNearReach)) {
            far_.push_back(near_[k]);
            near_[k] = near_[near_.size() - 1];
            near_.pop_back();
        } else {
            ++k;
        }
    }
    current_.reset();
    forget_edge();
}

SolverScorer::Trial SolverScorer::finish(float radial, float deviation, std::uint64_t violations,
                                         std::uint64_t clashes, float minimum) const {
    Trial t;
    t.clash_count = clashes;
    t.bond_violation_count = violations;
    const float mean = radial / static_cast<float>(std::max<std::size_t>(n_, 1));
    const float penalty = minimum < kScoreReach ? 500.0f * (kScoreReach - minimum) : 0.0f;
    const float hard = 100000.0f * static_cast<float>(clashes) + 1000000.0f * static_cast<float>(violations);
    t.score = ((hard + 1000.0f * deviation) + penalty) + 0.01f * mean;
    return t;
}

SolverScorer::Trial SolverScorer::current() const {
    if (current_) return *current_;
    float deviation = 0.0f;
    std::uint64_t violations = 0;
    for (std::size_t b = 0; b < context_.bonds.size(); ++b) {
        const BuildBondExpectation& e = context_.bonds[b];
        if (e.parent_atom_index >= n_ || e.child_atom_index >= n_ || !bond_violated(e, measured_[b])) continue;
        deviation += std::fabs(measured_[b] - e.expected_distance_angstrom);
        ++violations;
    }
    std::uint64_t clashes = 0;
    float minimum = std::numeric_limits<float>::infinity();
    for (const Pair& p : near_) {
        if (p.d < kSevereClashDistance) ++clashes;
        minimum = std::min(minimum, p.d);
    }
    clashes += collapsed_;
    current_ = finish(prefix_[n_], deviation, violations, clashes, minimum);
    return *current_;
}

SolverScorer::Trial SolverScorer::evaluate(const RotatableEdge& edge, float delta_deg, float bound) {
    if (std::fabs(delta_deg) <= 1e-6f) return current();
    check_attach_atoms(edge, n_);
    const Turn t = make_turn(pos_[edge.parent_atom], pos_[edge.child_atom], delta_deg);
    if (!t.active) return current();
    const bool listed = edge_ == &edge && edge_atoms_ == edge.moving_atoms.data() &&
                        edge_size_ == edge.moving_atoms.size() && edge_parent_ == edge.parent_atom &&
                        edge_child_ == edge.child_atom;
    if (!listed) prepare(edge);
    if (moved_.empty()) return current();
    if (repeated_) {
        // An atom listed twice turns twice, in list order, as rotate_edge turns it; the moving
        // set is then not rigid and the trial is measured as a whole.
        trial_ = pos_;
        for (std::size_t i : edge.moving_atoms)
            if (i < n_) trial_[i] = turned(t, trial_[i]);
        return rescore(trial_);
    }
    const auto at = [&](std::size_t i) { return !moving_[i] ? pos_[i] : turned(t, pos_[i]); };

    float deviation = 0.0f;
    std::uint64_t violations = 0;
    for (std::uint32_t b : bond_list_) {
        const BuildBondExpectation& e = context_.bonds[b];
        const std::size_t pa = e.parent_atom_index, ch = e.child_atom_index;
        const float measured = (moving_[pa] || moving_[ch]) ? distance(at(pa), at(ch)) : measured_[b];
        if (!bond_violated(e, measured)) continue;
        deviation += std::fabs(measured - e.expected_distance_angstrom);
        ++violations;
    }

    std::uint64_t clashes = fixed_clashes_;
    float minimum = fixed_minimum_;
    const auto count = [&](float d) {
        if (d < kSevereClashDistance) ++clashes;
        minimum = std::min(minimum, d);
    };
    for (const auto& [i, j] : inner_pairs_) {
        const float d = distance(at(i), at(j));
        if (d < kScoreReach) count(d);
    }
    for (const auto& [i, j] : excluded_watch_)
        if (distance(at(i), at(j)) < kSevereClashDistance) ++clashes;
    // The score only grows with more clashes and closer contacts and with the radial sum: once
    // the terms found so far with the radial sum (its lower bound, then the exact sum) reach the
    // bound, the rest cannot bring it back. The exact sum comes before the pairs are walked: a
    // candidate that changes no clash is told apart by it alone.
    float radial = radial_low_;
    const auto lower = [&] { return finish(radial, deviation, violations, clashes, minimum); };
    const auto hopeless = [&] { return lower().score + kAcceptMargin >= bound; };
    bool rejected = hopeless();
    if (!rejected) {
        // The terms side by side first, then summed in index order as the full check sums them.
        radial_terms(t, first_, n_, pos_x_.data(), pos_y_.data(), pos_z_.data(), moving_.data(), radial_.data(),
                     terms_.data());
        radial = prefix_[first_];
        for (std::size_t i = first_; i < n_; ++i) radial += terms_[i];
        rejected = hopeless();
    }
    for (std::size_t k = 0; !rejected;) {
        if (k == score_pairs_.size()) {
            if (list_more()) continue;
            break;
        }
        const auto [i, j] = score_pairs_[k++];
        const float d = distance(turned(t, pos_[i]), pos_[j]);
        if (d < kScoreReach) {
            count(d);
            rejected = hopeless();
        }
    }
    if (rejected) {
        Trial out = lower();
        out.complete = false;
        return out;
    }
    return finish(radial, deviation, violations, clashes, minimum);
}

BuildSolverReport solve_rotatable_edges(vorn_structure::PackOutput& structure, const BuildQcContext& context,
                                        const std::vector<RotatableEdge>& edges, std::uint64_t seed) {
    BuildSolverReport report;
    report.seed = seed;
    report.rotatable_edge_count = edges.size();
    BuildQcReport current = recompute_build_qc_report(structure, context);
    float score = build_solver_score(structure, current);
    if (passes(current)) {
        report.termination_reason = "qc_already_passed";
        report.best_score = score;
        return report;
    }
    if (edges.empty()) {
        report.termination_reason = "no_improvement";
        report.passes_executed = 1;
        report.best_score = score;
        return report;
    }
    bool current_passes = false;
    vorn_structure::PackOutput trial;
    SolverScorer scorer(structure, context);
    for (std::uint64_t pass = 0;; ++pass) {
        if (pass == kSolverPassBudget) {
            report.termination_reason = "pass_budget_exhausted";
            break;
        }
        bool improved = false;
        for (const RotatableEdge& edge : edges) {
            float best_score = score;
            std::optional<float> best_delta;
            bool best_passes = false;
            quor_core::poll_cancel();
            const std::vector<float> candidates = solver_candidate_angles_deg(edge);
            report.candidate_evaluations = saturating_add(report.candidate_evaluations, candidates.size());
            for (float delta : candidates) {
                float s = 0.0f;
                bool ok = false;
                if (scorer.usable()) {
                    const SolverScorer::Trial t = scorer.evaluate(edge, delta, best_score);
                    s = t.score;
                    ok = t.clash_count == 0 && t.bond_violation_count == 0;
                } else {
                    trial.atoms = structure.atoms;
                    rotate_edge(trial.atoms, edge, delta);
                    const BuildQcReport r = recompute_build_qc_report(trial, context);
                    s = build_solver_score(trial, r);
                    ok = passes(r);
                }
                if (s + kAcceptMargin < best_score) {
                    best_score = s;
                    best_delta = delta;
                    best_passes = ok;
                }
            }
            if (best_delta && best_score + kAcceptMargin < score) {
                rotate_edge(structure.atoms, edge, *best_delta);
                scorer.accept(edge, structure.atoms);
                current_passes = best_passes;
                score = best_score;
                report.accepted_moves = saturating_add(report.accepted_moves, 1);
                improved = true;
            }
        }
        report.passes_executed = pass + 1;
        if (current_passes) {
            report.termination_reason = "qc_passed";
            break;
        }
        if (!improved) {
            report.termination_reason = "no_improvement";
            break;
        }
    }
    report.best_score = score;
    return report;
}

void write_build_solver_report(std::ostream& out, const BuildSolverReport& report) {
    std::string text;
    vorn_common::JsonTextWriter w(text, false, vorn_common::FloatText::PlainF32);
    emit(w, report);
    out << text;
}

nlohmann::json build_solver_report_to_json(const BuildSolverReport& report) {
    vorn_common::JsonTreeWriter w;
    emit(w, report);
    return w.take();
}

}  // namespace vorn_build::polymer
