// Relaxation entry, report merging, overlap summary and cleanup stages.

#include "vorn_build/polymer/relax.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

#include "vorn_build/minimize/schedule.hpp"
#include "vorn_build/polymer/overlap.hpp"
#include "vorn_build/polymer/steric.hpp"
#include "vorn_build/polymer/topology.hpp"
#include "vorn_pack/error.hpp"
#include "vorn_structure/prmtop_writer.hpp"

namespace {

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

namespace vorn_build::contract {

RelaxReport merge_relax_report_with_followup_stage(RelaxReport base, RelaxReport follow,
                                                   const std::vector<std::array<float, 3>>& initial,
                                                   const std::vector<std::array<float, 3>>& final_positions) {
    RelaxReport m;
    m.mode = std::move(base.mode);
    m.steps_requested = add_sat(base.steps_requested, follow.steps_requested);
    m.steps_executed = add_sat(base.steps_executed, follow.steps_executed);
    m.initial_max_clash = base.initial_max_clash;
    m.initial_overlap_pairs = base.initial_overlap_pairs;
    m.final_max_clash = follow.final_max_clash;
    m.final_overlap_pairs = follow.final_overlap_pairs;
    const std::size_t count = std::min(initial.size(), final_positions.size());
    float sum = 0.0f, worst = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        const float dx = final_positions[i][0] - initial[i][0], dy = final_positions[i][1] - initial[i][1],
                    dz = final_positions[i][2] - initial[i][2];
        const float d2 = dx * dx + dy * dy + dz * dz;
        sum += d2;
        worst = std::max(worst, std::sqrt(d2));
    }
    m.rms_displacement = std::sqrt(sum / static_cast<float>(std::max<std::size_t>(final_positions.size(), 1)));
    m.max_atom_displacement_angstrom = worst;
    m.movable_atom_count = follow.movable_atom_count ? follow.movable_atom_count : base.movable_atom_count;
    m.fallback_mode = follow.mode;
    m.fallback_steps_requested = follow.steps_requested;
    m.fallback_steps_executed = follow.steps_executed;
    m.pre_fallback_max_clash = base.final_max_clash;
    m.pre_fallback_overlap_pairs = base.final_overlap_pairs;
    m.initial_energy_kcal_mol = base.initial_energy_kcal_mol;
    m.initial_max_force = base.initial_max_force;
    m.final_energy_kcal_mol = follow.final_energy_kcal_mol ? follow.final_energy_kcal_mol : base.final_energy_kcal_mol;
    m.final_max_force = follow.final_max_force ? follow.final_max_force : base.final_max_force;
    m.accepted_line_search_steps =
        follow.accepted_line_search_steps ? follow.accepted_line_search_steps : base.accepted_line_search_steps;
    m.rejected_line_search_steps =
        follow.rejected_line_search_steps ? follow.rejected_line_search_steps : base.rejected_line_search_steps;
    m.termination_reason = follow.termination_reason ? std::move(follow.termination_reason)
                                                     : std::move(base.termination_reason);
    m.raw_coordinates = base.raw_coordinates ? std::move(base.raw_coordinates) : std::move(follow.raw_coordinates);
    return m;
}

OverlapStatusSummary overlap_status_summary(const vorn_structure::PackOutput* structure,
                                            const std::optional<RelaxReport>& solver_cleanup,
                                            const std::optional<RelaxReport>& relax) {
    OverlapStatusSummary s;
    std::uint64_t count = 0;
    float worst = 0.0f;
    if (relax) {
        s.report_source = "relax";
        count = relax->final_overlap_pairs;
        worst = relax->final_max_clash;
    } else if (solver_cleanup) {
        s.report_source = "solver_cleanup";
        count = solver_cleanup->final_overlap_pairs;
        worst = solver_cleanup->final_max_clash;
    } else if (structure) {
        s.report_source = "final_structure";
        const auto ctx = polymer::build_relax_topology_context(structure->atoms.size(), structure->bonds);
        std::vector<std::array<float, 3>> pos;
        pos.reserve(structure->atoms.size());
        for (const auto& a : structure->atoms) pos.push_back(a.position);
        const auto stats = polymer::collect_overlap_stats(structure->atoms, pos, ctx, 0.9f, false);
        count = stats.overlap_pairs;
        worst = stats.max_overlap_angstrom;
    } else {
        return s;
    }
    s.status = count > 0 ? "remaining" : "clear";
    s.may_report_no_overlaps = count == 0;
    s.overlap_pairs = count;
    s.max_overlap_angstrom = worst;
    return s;
}

}  // namespace vorn_build::contract

namespace vorn_build::polymer {


namespace {

// Cosine beyond which a bonded angle counts as straight.
constexpr double kStraightCosine = -0.99985;  // about 179 degrees

double angle_cosine(const Vec3& a, const Vec3& j, const Vec3& b) {
    const double ux = a[0] - j[0], uy = a[1] - j[1], uz = a[2] - j[2];
    const double vx = b[0] - j[0], vy = b[1] - j[1], vz = b[2] - j[2];
    const double l = std::sqrt((ux * ux + uy * uy + uz * uz) * (vx * vx + vy * vy + vz * vz));
    return l > 0.0 ? (ux * vx + uy * vy + uz * vz) / l : 1.0;
}

// Each atom's bonded neighbours in the order the bonds list them.
std::vector<std::vector<std::size_t>> bonded_neighbours(const vorn_structure::PackOutput& output) {
    const std::size_t n = output.atoms.size();
    std::vector<std::vector<std::size_t>> adjacency(n);
    for (const auto& [a, b] : output.bonds)
        if (a < n && b < n && a != b) {
            adjacency[a].push_back(b);
            adjacency[b].push_back(a);
        }
    return adjacency;
}

}  // namespace

std::size_t count_straight_bond_angles(const vorn_structure::PackOutput& output) {
    const std::size_t n = output.atoms.size();
    const auto adjacency = bonded_neighbours(output);
    std::size_t count = 0;
    for (std::size_t j = 0; j < n; ++j) {
        if (is_linear_by_bonds(output.atoms, adjacency, j)) continue;
        for (std::size_t x = 0; x < adjacency[j].size(); ++x)
            for (std::size_t y = x + 1; y < adjacency[j].size(); ++y)
                if (!(angle_cosine(output.atoms[adjacency[j][x]].position, output.atoms[j].position,
                                   output.atoms[adjacency[j][y]].position) > kStraightCosine))
                    ++count;
    }
    return count;
}

std::size_t bend_straight_bond_angles(vorn_structure::PackOutput& output, float amplitude) {
    const std::size_t n = output.atoms.size();
    const auto adjacency = bonded_neighbours(output);
    // Every straight angle is found on the geometry as given, then all are bent together: bending
    // one first would hide its neighbours' and turn a zigzag into a bow.
    std::vector<std::pair<std::size_t, std::array<float, 3>>> moves;
    for (std::size_t j = 0; j < n; ++j) {
        // A straight group (nitrile, alkyne, allene, azide) is meant to be straight: its angle term
        // has its minimum there, and bending it would only cost energy the clean-up must undo.
        if (is_linear_by_bonds(output.atoms, adjacency, j)) continue;
        const auto& list = adjacency[j];
        std::optional<std::pair<std::size_t, std::size_t>> straight;
        for (std::size_t x = 0; x < list.size() && !straight; ++x)
            for (std::size_t y = x + 1; y < list.size() && !straight; ++y)
                if (!(angle_cosine(output.atoms[list[x]].position, output.atoms[j].position,
                                   output.atoms[list[y]].position) > kStraightCosine))
                    straight = std::pair{list[x], list[y]};
        if (!straight) continue;
        // Push the middle atom off the line, alternately to either side along the chain, so a
        // straight run becomes a planar zigzag that the angle terms can then open to their value.
        const Vec3& a = output.atoms[straight->first].position;
        const Vec3& b = output.atoms[straight->second].position;
        const double lx = b[0] - a[0], ly = b[1] - a[1], lz = b[2] - a[2];
        const double ax = std::abs(lx), ay = std::abs(ly), az = std::abs(lz);
        const std::array<double, 3> e = ax <= ay && ax <= az ? std::array<double, 3>{1, 0, 0}
                                        : ay <= az            ? std::array<double, 3>{0, 1, 0}
                                                              : std::array<double, 3>{0, 0, 1};
        double px = ly * e[2] - lz * e[1], py = lz * e[0] - lx * e[2], pz = lx * e[1] - ly * e[0];
        const double pl = std::sqrt(px * px + py * py + pz * pz);
        if (!(pl > 0.0)) continue;
        const double s = (j % 2 == 0 ? 1.0 : -1.0) * amplitude / pl;
        const auto& p = output.atoms[j].position;
        moves.push_back({j, {static_cast<float>(p[0] + s * px), static_cast<float>(p[1] + s * py),
                             static_cast<float>(p[2] + s * pz)}});
    }
    for (const auto& [j, p] : moves) output.atoms[j].position = p;
    return moves.size();
}

namespace {

using Clock = std::chrono::steady_clock;

// After the synthetic clean-up every bonded angle is meant to lie within 25 degrees of its
// equilibrium; its closing rounds aim a little inside that, sixteen at most.
constexpr double kAngleSettled = 20.0 * std::numbers::pi / 180.0;
constexpr int kAngleRounds = 16;

// The largest |theta - theta0| over the topology's angles, in radians.
double worst_angle_deviation(const vorn_structure::PackOutput& output, const vorn_structure::AmberTopology& topology) {
    const std::size_t n = output.atoms.size();
    double worst = 0.0;
    for (std::size_t a = 0; a < topology.angles.size() && a < topology.angle_type_indices.size(); ++a) {
        const auto& [i, j, k] = topology.angles[a];
        const std::uint64_t type = topology.angle_type_indices[a];
        if (i >= n || j >= n || k >= n || type == 0 || type > topology.angle_equil_values.size()) continue;
        const double c = std::clamp(angle_cosine(output.atoms[i].position, output.atoms[j].position, output.atoms[k].position), -1.0, 1.0);
        worst = std::max(worst, std::abs(std::acos(c) - static_cast<double>(topology.angle_equil_values[type - 1])));
    }
    return worst;
}

std::uint64_t elapsed_ms_since(Clock::time_point start) {
    const auto d = Clock::now() - start;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    const std::uint64_t s = static_cast<std::uint64_t>(secs.count());
    if (s > std::numeric_limits<std::uint64_t>::max() / 1000) return std::numeric_limits<std::uint64_t>::max();
    return s * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

std::vector<std::array<float, 3>> positions_of(const vorn_structure::PackOutput& out) {
    std::vector<std::array<float, 3>> p;
    p.reserve(out.atoms.size());
    for (const auto& a : out.atoms) p.push_back(a.position);
    return p;
}

}  // namespace

GraphSpringPlan graph_spring_plan(const std::vector<GraphEdgeSpec>& edges, std::size_t root, std::size_t node_count) {
    return {edges, root, edges.size() >= node_count && node_count > 0};
}

contract::RelaxReport relax_built_output(vorn_structure::PackOutput& output, const GraphSpringPlan& plan,
                                         const contract::RelaxSpec& spec,
                                         const std::optional<std::string>& raw_coordinates, float centroid_step) {
    if (spec.mode == "targeted_steric" || spec.mode == "targeted_stearic")
        return relax_targeted_steric(output, spec, raw_coordinates);
    const auto p0 = positions_of(output);
    contract::RelaxReport report = relax_graph_springs(output, plan, spec, raw_coordinates, centroid_step);
    if (report.final_overlap_pairs == 0) return report;
    contract::RelaxReport follow = relax_targeted_steric(output, graph_spring_followup_spec(spec), raw_coordinates);
    return contract::merge_relax_report_with_followup_stage(std::move(report), std::move(follow), p0,
                                                            positions_of(output));
}

SolverCleanupOutcome run_internal_cleanup_pipeline(PolymerBuiltArtifact& artifact, const GraphSpringPlan& plan,
                                                   const std::string& conformation_mode) {
    if (conformation_mode != "random_walk" && conformation_mode != "ensemble") return {};
    contract::RelaxSpec spec{"graph_spring", 64, 0.25f, 0.9f};
    const auto start = Clock::now();
    SolverCleanupOutcome out;
    out.report = relax_built_output(artifact.output, plan, spec, std::nullopt, artifact.centroid_step);
    out.elapsed_ms = elapsed_ms_since(start);
    artifact.qc_report = recompute_build_qc_report(artifact.output, artifact.qc_context);
    restore_stereo_centres(artifact);
    return out;
}

SyntheticCleanupOutcome run_synthetic_topology_cleanup_stage(PolymerBuiltArtifact& artifact,
                                                            const std::string& training_path,
                                                            const std::optional<std::string>& charge_manifest) {
    SyntheticCleanupOutcome out;
    vorn_structure::AmberTopology topology;
    try {
        topology = build_polymer_synthetic_uff_topology(artifact, training_path, charge_manifest);
        // The synthetic record leaves its exclusions to the prmtop writer; the minimiser must see the
        // same 1-2 and 1-3 exclusions, or every bonded pair is pushed apart as a clash.
        topology.excluded_atoms = vorn_structure::written_excluded_atoms(topology);
    } catch (const vorn_pack::PackError& e) {
        out.skip_warning =
            std::string("synthetic bonded cleanup skipped because synthetic topology could not be built: ") + e.what();
        return out;
    }
    auto& output = artifact.output;
    const auto p0 = positions_of(output);
    const auto start = Clock::now();
    const auto ctx = build_relax_topology_context(output.atoms.size(), output.bonds);
    const auto initial = collect_overlap_stats(output.atoms, p0, ctx, 0.9f, false);
    const std::uint64_t budget = output.atoms.size() < 513 ? 720 : 420;

    contract::RelaxReport r;
    r.mode = "synthetic_bonded";
    r.steps_requested = budget;
    r.initial_max_clash = initial.max_overlap_angstrom;
    r.initial_overlap_pairs = initial.overlap_pairs;
    if (output.atoms.size() >= 4) {
        // At exactly 180 degrees an angle term has no gradient, so a straight chain would stay
        // straight (and other minimisers read it as not a number).
        bend_straight_bond_angles(output, 0.25f);
        auto m = minimize::minimize_synthetic_topology(output.atoms, topology, budget, 0.45f);
        // The minimiser knows nothing of handedness: a centre it pushed through its plane is
        // mirrored back and the neighbourhood relaxed again, a few rounds at most.
        for (int round = 0; round < 3 && restore_stereo_centres(artifact) > 0; ++round) {
            const auto again = minimize::minimize_synthetic_topology(output.atoms, topology, budget / 4, 0.45f);
            m.steps_executed += again.steps_executed;
            m.accepted_line_search_steps += again.accepted_line_search_steps;
            m.rejected_line_search_steps += again.rejected_line_search_steps;
            m.final_energy_kcal_mol = again.final_energy_kcal_mol;
            m.final_max_force = again.final_max_force;
            m.termination_reason = again.termination_reason;
        }
        // The minimiser may stop far from convergence, its clashes and bond projections pulling
        // against the angle terms: a straight group is put back on its line before the overlaps
        // are counted (the follow-up below keeps it there).
        straighten_output_linear_groups(output);
        const auto now = positions_of(output);
        const auto fin = collect_overlap_stats(output.atoms, now, ctx, 0.9f, false);
        r.steps_executed = m.steps_executed;
        r.movable_atom_count = m.movable_atom_count;
        r.accepted_line_search_steps = m.accepted_line_search_steps;
        r.rejected_line_search_steps = m.rejected_line_search_steps;
        r.initial_energy_kcal_mol = m.initial_energy_kcal_mol;
        r.final_energy_kcal_mol = m.final_energy_kcal_mol;
        r.initial_max_force = m.initial_max_force;
        r.final_max_force = m.final_max_force;
        r.termination_reason = m.termination_reason;
        r.final_max_clash = fin.max_overlap_angstrom;
        r.final_overlap_pairs = fin.overlap_pairs;
        const std::size_t count = std::min(p0.size(), now.size());
        float sum = 0.0f, worst = 0.0f;
        for (std::size_t i = 0; i < count; ++i) {
            const float dx = now[i][0] - p0[i][0], dy = now[i][1] - p0[i][1], dz = now[i][2] - p0[i][2];
            const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
            sum += d * d;
            worst = std::max(worst, d);
        }
        r.rms_displacement = std::sqrt(sum / static_cast<float>(std::max<std::size_t>(now.size(), 1)));
        r.max_atom_displacement_angstrom = worst;
    } else {
        r.final_max_clash = r.initial_max_clash;
        r.final_overlap_pairs = r.initial_overlap_pairs;
        r.termination_reason = "not_needed";
    }
    restore_stereo_centres(artifact);
    artifact.qc_report = recompute_build_qc_report(output, artifact.qc_context);
    const contract::RelaxSpec follow_spec{"targeted_steric", 96, 0.35f, 0.9f};
    bool follow_up = artifact.qc_report.severe_nonbonded_clash_count > 0 || r.final_overlap_pairs > 0;
    const bool pushed = follow_up && output.atoms.size() >= 4;
    for (int round = 0; round < 3 && follow_up; ++round) {
        contract::RelaxReport follow = relax_targeted_steric(output, follow_spec, std::nullopt);
        r = contract::merge_relax_report_with_followup_stage(std::move(r), std::move(follow), p0, positions_of(output));
        artifact.qc_report = recompute_build_qc_report(output, artifact.qc_context);
        follow_up = restore_stereo_centres(artifact) > 0 && artifact.qc_report.severe_nonbonded_clash_count > 0;
    }
    // The pushes have no angle terms and bend the angles near every clash they clear; and the
    // minimiser, its angle terms half as stiff as the written topology's, may stop with an angle
    // well away from its equilibrium where clashes pull against it. Rounds of the minimiser with
    // the angle terms at the topology's strength follow, after pushes and while any angle stays
    // more than kAngleSettled from its equilibrium; each is kept only when it opens no clash that
    // the stages before had cleared, and the first one not kept ends them.
    bool ran = false;
    for (int round = 0; round < kAngleRounds && output.atoms.size() >= 4; ++round) {
        if (!(pushed && round == 0) && worst_angle_deviation(output, topology) <= kAngleSettled) break;
        const auto kept = positions_of(output);
        const BuildQcReport before = artifact.qc_report;
        const float floor = std::min(before.min_nonbonded_distance_angstrom.value_or(1.2f), 1.2f);
        const auto again = minimize::minimize_synthetic_topology_angles(output.atoms, topology, budget, 0.45f);
        straighten_output_linear_groups(output);
        restore_stereo_centres(artifact);
        artifact.qc_report = recompute_build_qc_report(output, artifact.qc_context);
        const BuildQcReport& now = artifact.qc_report;
        if (now.severe_nonbonded_clash_count > before.severe_nonbonded_clash_count ||
            now.severe_bond_violations.size() > before.severe_bond_violations.size() ||
            now.min_nonbonded_distance_angstrom.value_or(floor) < floor) {
            // Without it, the straight groups the pushes bent are put back on their lines.
            for (std::size_t i = 0; i < kept.size(); ++i) output.atoms[i].position = kept[i];
            straighten_output_linear_groups(output);
            restore_stereo_centres(artifact);
            artifact.qc_report = recompute_build_qc_report(output, artifact.qc_context);
            ran = true;
            break;
        }
        r.steps_executed = add_sat(r.steps_executed, again.steps_executed);
        r.final_energy_kcal_mol = again.final_energy_kcal_mol;
        r.final_max_force = again.final_max_force;
        ran = true;
    }
    if (ran) {
        const auto fin = collect_overlap_stats(output.atoms, positions_of(output), ctx, 0.9f, false);
        r.final_max_clash = fin.max_overlap_angstrom;
        r.final_overlap_pairs = fin.overlap_pairs;
    }
    out.elapsed_ms = elapsed_ms_since(start);
    out.report = std::move(r);
    return out;
}

}  // namespace vorn_build::polymer
