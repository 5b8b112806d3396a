/*
 * Maps a plan name and its JSON arguments to one engine plan, built in the matching branch and
 * handed to the caller's run callable, whose result is returned. The caller also supplies sel,
 * which turns JSON atom lists into selections. Options shared by several plans are read through
 * small lambdas, so a branch parses only the ones it uses. A name that matches no branch yields
 * nullopt without calling run or sel.
 */
#pragma once
// quor_plan_tool entries of the vector, velocity, dipole, dielectric, equipartition, bond-vector,
// wavelet, torsion-state and multi-pucker plans. Selections are atom index lists; "charges" is one
// value per atom; "group_by" is a group_by text; "pbc_text" is the plans' pbc option text.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quor_engine/plans/transport/dielectric.hpp"
#include "quor_engine/plans/transport/dipole.hpp"
#include "quor_engine/plans/transport/equipartition.hpp"
#include "quor_engine/plans/transport/nmr.hpp"
#include "quor_engine/plans/transport/torsion.hpp"
#include "quor_engine/plans/transport/wavelet.hpp"
#include "quor_engine/plans/geometry/vectors.hpp"

namespace quor_tool {

using nlohmann::json;
namespace qa = quor_engine::plans;
namespace qp = quor_engine::plans;

// Each branch passes run a different plan type, so run has to be a generic callable whose result
// converts to the optional PlanOutput. The arguments are const: a key read with a["..."] must be
// present, while those read through value() fall back to the default given there.
template <class Run, class Sel>
std::optional<quor_engine::executor::PlanOutput> run_series_plan(const std::string& name, const json& a, Run&& run,
                                                                 Sel&& sel) {
    const auto pbc = [&] { return qp::parse_vector_pbc(a.value("pbc_text", std::string("none"))); };
    // A missing key gives nullopt, but a present empty list gives an engaged, empty vector; the
    // plan configs receive that difference unchanged.
    const auto types = [&]() -> std::optional<std::vector<std::size_t>> {
        if (!a.contains("group_types")) return std::nullopt;
        return a["group_types"].get<std::vector<std::size_t>>();
    };
    const auto group_by = [&] { return qa::GroupBy::parse(a.value("group_by", std::string("resid"))); };
    const auto charges = [&] { return a.value("charges", std::vector<double>{}); };
    if (name == "vector")
        return run(qp::VectorPlan(sel(a["sel_a"]), sel(a["sel_b"]), a.value("mass_weighted", true), pbc()));
    if (name == "multi_vector") {
        std::vector<qp::MultiVectorCommand> commands;
        for (const auto& c : a["commands"]) {
            // A command is a five-element array whose last entry picks its kind. [[0, 1], [],
            // true, "none", true] becomes a center command from [0, 1] and true; entries 1 and 3
            // are then not read but still hold their places.
            if (c[4].get<bool>())
                commands.push_back(qp::MultiVectorCommand::center(sel(c[0]), c[2].get<bool>()));
            else
                commands.push_back(qp::MultiVectorCommand::vector(sel(c[0]), sel(c[1]), c[2].get<bool>(),
                                                                  qp::parse_vector_pbc(c[3].get<std::string>())));
        }
        return run(qp::MultiVectorPlan(std::move(commands)));
    }
    if (name == "get_velocity") return run(qp::GetVelocityPlan(sel(a["selection"])));
    if (name == "set_velocity")
        return run(qp::SetVelocityPlan(sel(a["selection"]), a.value("temperature", 298.0),
                                       a.value("seed", std::uint64_t{10})));
    if (name == "dipole_moment" || name == "dipole_alignment") {
        const qa::DipoleConfig c{sel(a["selection"]), charges(), group_by(), a.value("length_scale", 1.0), types()};
        if (name == "dipole_moment") return run(qa::DipoleMomentPlan(c));
        return run(qa::DipoleAlignmentPlan(c));
    }
    if (name == "dielectric") {
        qa::DielectricConfig c;
        c.selection = sel(a["selection"]);
        c.charges = charges();
        c.temperature = a.value("temperature", 300.0);
        c.group_by = group_by();
        c.length_scale = a.value("length_scale", 1.0);
        c.group_types = types();
        c.make_whole = a.value("make_whole", true);
        return run(qa::DielectricPlan(std::move(c)));
    }
    // The braced values are matched by position, so their order must follow the config's
    // declaration.
    if (name == "equipartition")
        return run(qa::EquipartitionPlan({sel(a["selection"]), group_by(), a.value("velocity_scale", 1.0),
                                          a.value("length_scale", 1.0), types(),
                                          a.value("frames_are_velocities", false)}));
    if (name == "nmr_ired") {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
        for (const auto& p : a["pairs"]) pairs.emplace_back(p[0].get<std::uint32_t>(), p[1].get<std::uint32_t>());
        // Unlike the other branches, length_scale defaults to 0.1 here, not 1.0.
        return run(qa::NmrIredPlan(std::move(pairs), a.value("length_scale", 0.1), pbc()));
    }
    // mass_weighted defaults to false here but to true for "vector".
    if (name == "wavelet")
        return run(qa::WaveletPlan(sel(a["sel_a"]), sel(a["sel_b"]), a.value("mass_weighted", false), pbc()));
    if (name == "torsion_diffusion") return run(qa::TorsionDiffusionPlan(sel(a["selection"])));
    if (name == "multipucker") {
        qa::MultiPuckerPlan plan(sel(a["selection"]), a.value("bins", std::size_t{10}));
        plan.histogram_mode = a.value("mode", std::string("legacy")) == "histogram";
        // Without the key the plan keeps its own initial range_max.
        if (a.contains("range_max")) plan.range_max = a["range_max"].get<float>();
        plan.normalize = a.value("normalize", true);
        return run(std::move(plan));
    }
    return std::nullopt;
}

}  // namespace quor_tool
