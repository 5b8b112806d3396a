// Rotatable-edge solver.

#include "vorn_build/polymer_solver.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <cmath>
#include <numbers>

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

std::array<float, 3> turned(const Turn& t, const std::array<float, 3>& p) noexcept {
    const auto& o = t.o;
    const float kx = t.kx, ky = t.ky, kz = t.kz, cs = t.cs, sn = t.sn;
    const float vx = p[0] - o[0], vy = p[1] - o[1], vz = p[2] - o[2];
    const float kv = kx * vx + ky * vy + kz * vz;
    const float cx = ky * vz - kz * vy, cy = kz * vx - kx * vz, cz = kx * vy - ky * vx;
    return {o[0] + vx * cs + cx * sn + kx * kv * (1 - cs), o[1] + vy * cs + cy * sn + ky * kv * (1 - cs),
            o[2] + vz * cs + cz * sn + kz * kv * (1 - cs)};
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

// Pairs closer than this change the score; a grid of kGridCell cells finds every one of them
// among the 27 cells around an atom.
constexpr float kScoreReach = 1.2f;
// Pairs within the moving set are kept when closer than this: a turn changes their distances by
// rounding only, far less than the gap to kScoreReach while coordinates stay within kFarthest.
constexpr float kCloseReach = 1.6f;
constexpr float kGridCell = 1.7f;
constexpr float kFarthest = 4096.0f;
constexpr std::size_t kRebuildEvery = 8;
// Room around the atoms so that most turns keep them inside the grid.
constexpr float kGridMargin = 8.0f;
constexpr std::int64_t kMaxGridCells = std::int64_t{1} << 24;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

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
    moving_.assign(n_, 0);
    trial_.resize(n_);
    if (n_ > std::numeric_limits<std::uint32_t>::max() - 1) usable_ = false;
    reset(structure.atoms);
}

bool SolverScorer::excluded(std::size_t i, std::size_t j) const {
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

void SolverScorer::reset(const std::vector<vorn_structure::AtomRecord>& atoms) {
    if (!usable_) return;
    pos_.resize(n_);
    radial_.resize(n_);
    prefix_.assign(n_ + 1, 0.0f);
    for (std::size_t i = 0; i < n_; ++i) {
        pos_[i] = atoms[i].position;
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
    build_grid();
    if (!usable_) return;
    close_.clear();
    for (std::size_t i = 0; i < n_; ++i) {
        for_each_near(pos_[i], [&](std::size_t j) {
            if (j <= i) return;
            const float d = distance(pos_[i], pos_[j]);
            if (d < kCloseReach && !excluded(i, j))
                close_.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), d});
        });
    }
}

void SolverScorer::build_grid() {
    if (n_ == 0) return;
    std::array<float, 3> lo = pos_[0], hi = pos_[0];
    for (const auto& p : pos_)
        for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
    std::int64_t cells = 1;
    for (int k = 0; k < 3; ++k) {
        origin_[k] = lo[k] - kGridMargin;
        dims_[k] = static_cast<std::int64_t>(std::floor((hi[k] + kGridMargin - origin_[k]) / kGridCell)) + 1;
        cells *= dims_[k];
        if (cells > kMaxGridCells) {
            usable_ = false;
            return;
        }
    }
    heads_.assign(static_cast<std::size_t>(cells), kNone);
    next_.assign(n_, kNone);
    prev_.assign(n_, kNone);
    cell_of_.assign(n_, kNone);
    for (std::size_t i = 0; i < n_; ++i) place(i);
}

// Links the atom into the list of its cell; false when it lies beyond the grid.
void SolverScorer::place(std::size_t atom) {
    std::int64_t c = 0;
    for (int k = 0; k < 3; ++k) c = c * dims_[k] + cell_coord(pos_[atom][k], k);
    const auto cell = static_cast<std::uint32_t>(c);
    cell_of_[atom] = cell;
    prev_[atom] = kNone;
    next_[atom] = heads_[cell];
    if (heads_[cell] != kNone) prev_[heads_[cell]] = static_cast<std::uint32_t>(atom);
    heads_[cell] = static_cast<std::uint32_t>(atom);
}

// Positions beyond the grid fall into its border cells: clamping keeps cells of atoms within
// reach of each other at most one apart, so no pair is missed.
std::int64_t SolverScorer::cell_coord(float x, int axis) const noexcept {
    const float c = std::floor((x - origin_[axis]) / kGridCell);
    if (!(c >= 0.0f)) return 0;
    if (c >= static_cast<float>(dims_[axis] - 1)) return dims_[axis] - 1;
    return static_cast<std::int64_t>(c);
}

void SolverScorer::unplace(std::size_t atom) {
    const std::uint32_t p = prev_[atom], x = next_[atom];
    if (p != kNone)
        next_[p] = x;
    else
        heads_[cell_of_[atom]] = x;
    if (x != kNone) prev_[x] = p;
}

template <class Visit>
void SolverScorer::for_each_near(const std::array<float, 3>& p, Visit&& visit) const {
    std::int64_t c[3];
    for (int k = 0; k < 3; ++k) c[k] = cell_coord(p[k], k);
    const std::int64_t z0 = std::max<std::int64_t>(c[2] - 1, 0), z1 = std::min<std::int64_t>(c[2] + 1, dims_[2] - 1);
    for (std::int64_t x = std::max<std::int64_t>(c[0] - 1, 0); x <= std::min<std::int64_t>(c[0] + 1, dims_[0] - 1); ++x)
        for (std::int64_t y = std::max<std::int64_t>(c[1] - 1, 0); y <= std::min<std::int64_t>(c[1] + 1, dims_[1] - 1);
             ++y) {
            const std::size_t row = static_cast<std::size_t>((x * dims_[1] + y) * dims_[2]);
            for (std::int64_t z = z0; z <= z1; ++z)
                for (std::uint32_t a = heads_[row + static_cast<std::size_t>(z)]; a != kNone; a = next_[a]) visit(a);
        }
}

void SolverScorer::accept(const RotatableEdge& edge, const std::vector<vorn_structure::AtomRecord>& atoms) {
    if (!usable_) return;
    // Pairs within the moving set that were not close are never measured again until the next
    // full rebuild; rebuilding every few turns bounds the rounding they may gather meanwhile.
    if (++accepted_ % kRebuildEvery == 0) {
        reset(atoms);
        return;
    }
    std::size_t first = n_;
    moved_.clear();
    for (std::size_t i : edge.moving_atoms) {
        if (i >= n_ || moving_[i]) continue;
        moving_[i] = 1;
        moved_.push_back(i);
        first = std::min(first, i);
    }
    const auto clear = [&] {
        for (std::size_t i : moved_) moving_[i] = 0;
    };
    for (std::size_t i : moved_) {
        pos_[i] = atoms[i].position;
        radial_[i] = radial_term(pos_[i]);
        bool inside = true;
        for (float x : pos_[i]) inside = inside && std::fabs(x) <= kFarthest;
        unplace(i);
        place(i);
        if (!inside) {
            clear();
            reset(atoms);
            return;
        }
    }
    for (std::size_t i = first; i < n_; ++i) prefix_[i + 1] = prefix_[i] + radial_[i];
    for (std::size_t b = 0; b < context_.bonds.size(); ++b) {
        const BuildBondExpectation& e = context_.bonds[b];
        const std::size_t pa = e.parent_atom_index, ch = e.child_atom_index;
        if (pa >= n_ || ch >= n_ || !(moving_[pa] || moving_[ch])) continue;
        measured_[b] = distance(pos_[pa], pos_[ch]);
    }
    std::erase_if(close_, [&](Pair& p) {
        const bool a = moving_[p.i] != 0, b = moving_[p.j] != 0;
        if (a != b) return true;
        if (a) p.d = distance(pos_[p.i], pos_[p.j]);
        return !(p.d < kCloseReach);
    });
    for (std::size_t i : moved_) {
        for_each_near(pos_[i], [&](std::size_t j) {
            if (moving_[j]) return;
            const float d = distance(pos_[i], pos_[j]);
            if (d < kCloseReach && !excluded(i, j))
                close_.push_back({static_cast<std::uint32_t>(std::min(i, j)), static_cast<std::uint32_t>(std::max(i, j)), d});
        });
    }
    clear();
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

namespace {

bool bond_violated(const BuildBondExpectation& e, float measured) noexcept {
    const float expected = e.expected_distance_angstrom;
    const float a = 1.8f * expected;
    const float b = expected + 2.0f;
    const float threshold = (a < b) ? b : a;
    return measured > threshold;
}

}  // namespace

SolverScorer::Trial SolverScorer::current() const {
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
    for (const Pair& p : close_) {
        if (p.d < kSevereClashDistance) ++clashes;
        minimum = std::min(minimum, p.d);
    }
    return finish(prefix_[n_], deviation, violations, clashes, minimum);
}

SolverScorer::Trial SolverScorer::evaluate(const RotatableEdge& edge, float delta_deg, float bound) {
    if (std::fabs(delta_deg) <= 1e-6f) return current();
    check_attach_atoms(edge, n_);
    const Turn t = make_turn(pos_[edge.parent_atom], pos_[edge.child_atom], delta_deg);
    if (!t.active) return current();
    std::size_t first = n_;
    bool repeated = false;
    moved_.clear();
    for (std::size_t i : edge.moving_atoms) {
        if (i >= n_) continue;
        if (moving_[i]) {
            repeated = true;
            continue;
        }
        moving_[i] = 1;
        moved_.push_back(i);
        first = std::min(first, i);
    }
    if (moved_.empty()) return current();
    if (repeated) {
        // An atom listed twice turns twice, in list order, as rotate_edge turns it.
        for (std::size_t i : moved_) trial_[i] = pos_[i];
        for (std::size_t i : edge.moving_atoms)
            if (i < n_) trial_[i] = turned(t, trial_[i]);
    }
    const auto at = [&](std::size_t i) { return !moving_[i] ? pos_[i] : repeated ? trial_[i] : turned(t, pos_[i]); };

    float deviation = 0.0f;
    std::uint64_t violations = 0;
    for (std::size_t b = 0; b < context_.bonds.size(); ++b) {
        const BuildBondExpectation& e = context_.bonds[b];
        const std::size_t pa = e.parent_atom_index, ch = e.child_atom_index;
        if (pa >= n_ || ch >= n_) continue;
        const float measured = (moving_[pa] || moving_[ch]) ? distance(at(pa), at(ch)) : measured_[b];
        if (!bond_violated(e, measured)) continue;
        deviation += std::fabs(measured - e.expected_distance_angstrom);
        ++violations;
    }

    std::uint64_t clashes = 0;
    float minimum = std::numeric_limits<float>::infinity();
    const auto count = [&](float d) {
        if (d < kSevereClashDistance) ++clashes;
        minimum = std::min(minimum, d);
    };
    for (const Pair& p : close_) {
        const bool a = moving_[p.i] != 0, b = moving_[p.j] != 0;
        if (a != b) continue;
        const float d = a ? distance(at(p.i), at(p.j)) : p.d;
        if (d < kScoreReach) count(d);
    }
    // The score only grows with more clashes and closer contacts, and the radial term is never
    // negative: once the terms found so far reach the bound, the rest cannot bring it back.
    const auto hopeless = [&] { return finish(0.0f, deviation, violations, clashes, minimum).score + kAcceptMargin >= bound; };
    bool rejected = hopeless();
    for (std::size_t k = 0; k < moved_.size() && !rejected; ++k) {
        const std::size_t i = moved_[k];
        if (!repeated) trial_[i] = turned(t, pos_[i]);
        const auto& p = trial_[i];
        bool found = false;
        for_each_near(p, [&](std::size_t j) {
            if (moving_[j]) return;
            const float d = distance(p, pos_[j]);
            if (d < kScoreReach && !excluded(i, j)) {
                count(d);
                found = true;
            }
        });
        if (found) rejected = hopeless();
    }
    if (rejected) {
        for (std::size_t i : moved_) moving_[i] = 0;
        Trial out = finish(0.0f, deviation, violations, clashes, minimum);
        out.complete = false;
        return out;
    }
    float radial = prefix_[first];
    for (std::size_t i = first; i < n_; ++i) radial += moving_[i] ? radial_term(trial_[i]) : radial_[i];
    for (std::size_t i : moved_) moving_[i] = 0;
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
