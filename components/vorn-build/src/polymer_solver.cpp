// Rotatable-edge solver.

#include "vorn_build/polymer_solver.hpp"

#include <algorithm>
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

void rotate_edge(std::vector<vorn_structure::AtomRecord>& atoms, const RotatableEdge& edge, float delta_deg) {
    if (std::fabs(delta_deg) <= 1e-6f) return;
    const std::size_t n = atoms.size();
    if (edge.parent_atom >= n) throw vorn_pack::PackError::invalid("solver parent attach atom index out of range");
    if (edge.child_atom >= n) throw vorn_pack::PackError::invalid("solver child attach atom index out of range");
    const auto o = atoms[edge.parent_atom].position;
    const auto c = atoms[edge.child_atom].position;
    const float ax = c[0] - o[0], ay = c[1] - o[1], az = c[2] - o[2];
    const float len = std::sqrt(ax * ax + ay * ay + az * az);
    if (!(len > 1e-6f) || edge.moving_atoms.empty()) return;
    const float kx = ax / len, ky = ay / len, kz = az / len;
    const float rad = delta_deg * std::numbers::pi_v<float> / 180.0f;
    const float cs = std::cos(rad), sn = std::sin(rad);
    for (std::size_t i : edge.moving_atoms) {
        if (i >= n) continue;
        auto& p = atoms[i].position;
        const float vx = p[0] - o[0], vy = p[1] - o[1], vz = p[2] - o[2];
        const float kv = kx * vx + ky * vy + kz * vz;
        const float cx = ky * vz - kz * vy, cy = kz * vx - kx * vz, cz = kx * vy - ky * vx;
        p[0] = o[0] + vx * cs + cx * sn + kx * kv * (1 - cs);
        p[1] = o[1] + vy * cs + cy * sn + ky * kv * (1 - cs);
        p[2] = o[2] + vz * cs + cz * sn + kz * kv * (1 - cs);
    }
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
    vorn_structure::PackOutput trial = structure;
    for (std::uint64_t pass = 0;; ++pass) {
        if (pass == kSolverPassBudget) {
            report.termination_reason = "pass_budget_exhausted";
            break;
        }
        bool improved = false;
        for (const RotatableEdge& edge : edges) {
            const std::vector<vorn_structure::AtomRecord> base = structure.atoms;
            std::vector<vorn_structure::AtomRecord> best_atoms = base;
            BuildQcReport best_report = current;
            float best_score = score;
            const std::vector<float> candidates = solver_candidate_angles_deg(edge);
            report.candidate_evaluations = saturating_add(report.candidate_evaluations, candidates.size());
            for (float delta : candidates) {
                trial.atoms = base;
                rotate_edge(trial.atoms, edge, delta);
                BuildQcReport r = recompute_build_qc_report(trial, context);
                const float s = build_solver_score(trial, r);
                if (s + kAcceptMargin < best_score) {
                    best_score = s;
                    best_report = std::move(r);
                    best_atoms = trial.atoms;
                }
            }
            if (best_score + kAcceptMargin < score) {
                structure.atoms = std::move(best_atoms);
                current = std::move(best_report);
                score = best_score;
                report.accepted_moves = saturating_add(report.accepted_moves, 1);
                improved = true;
            }
        }
        report.passes_executed = pass + 1;
        if (passes(current)) {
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
