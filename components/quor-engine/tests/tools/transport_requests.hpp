/*
 * Builds the transport plans named "msd", "conductivity", "rotacf" and "vacf" from JSON arguments
 * and passes each to the including file's run, together with the executor, reader and request. Two
 * helpers translate the lag settings, which all four plans share, into engine types. The code
 * relies on sel, run, json and the executor namespace being declared before the include. An
 * unmatched name returns nullopt, so the caller can tell it from a finished run.
 */
#pragma once
// The transport plans of quor_plan_tool, included by plan_tool.cpp inside its anonymous namespace
// (after `sel` and `run`). Arguments, besides the selection:
//   "group_by" (text, "resid"), "lag_mode" ("auto", "multi_tau", "ring", "fft"), "max_lag",
//   "multi_tau_m", "multi_tau_levels", "group_types", "axis" [x, y, z] (msd), "charges" and
//   "temperature" (conductivity), "transference", "length_scale"; rotacf: "vector_selections"
//   [A, B] or "indices" [i, j] / [i, j, k], and "p2_legendre"; vacf: "normalize", "include_zero".

// plan_tool.cpp includes the plans' headers (quor_engine/plans/analysis/) at file scope.

namespace analysis = quor_engine::plans;

// The text must match exactly; an unknown mode throws instead of falling back to Auto, which
// applies when the key is absent.
inline analysis::LagMode lag_mode_of(const json& a) {
    const std::string m = a.value("lag_mode", std::string("auto"));
    if (m == "auto") return analysis::LagMode::Auto;
    if (m == "multi_tau") return analysis::LagMode::MultiTau;
    if (m == "ring") return analysis::LagMode::Ring;
    if (m == "fft") return analysis::LagMode::Fft;
    throw std::runtime_error("unknown lag_mode: " + m);
}

// Each fallback is the default-constructed config's own value, so an omitted key keeps the
// engine's default and no number is repeated here.
inline analysis::LagConfig lag_config_of(const json& a) {
    analysis::LagConfig c;
    c.max_lag = a.value("max_lag", c.max_lag);
    c.multi_tau_m = a.value("multi_tau_m", c.multi_tau_m);
    c.multi_tau_levels = a.value("multi_tau_levels", c.multi_tau_levels);
    return c;
}

inline std::optional<executor::PlanOutput> dispatch_transport(const std::string& name, const json& a,
                                                              const executor::Executor& ex,
                                                              quor_io::TrajReader& reader, const json& req) {
    // Both values are converted before the name is compared, so a group_types entry of the wrong
    // type throws whichever plan was asked for.
    const auto group_by = analysis::GroupBy::parse(a.value("group_by", std::string("resid")));
    const auto types = a.value("group_types", std::vector<std::size_t>{});
    if (name == "msd") {
        analysis::MsdOptions o;
        o.group_by = group_by;
        o.lag_mode = lag_mode_of(a);
        o.lag = lag_config_of(a);
        o.length_scale = a.value("length_scale", 1.0);
        if (a.contains("axis")) o.axis = a["axis"].get<std::array<double, 3>>();
        analysis::MsdPlan plan(sel(a["selection"]), o);
        // An empty list counts the same as a missing key. with_group_types is called on the moved
        // plan and its result assigned back.
        if (!types.empty()) plan = std::move(plan).with_group_types(types);
        return run(std::move(plan), ex, reader, req);
    }
    if (name == "conductivity") {
        analysis::ConductivityOptions o;
        o.group_by = group_by;
        o.lag_mode = lag_mode_of(a);
        o.lag = lag_config_of(a);
        o.transference = a.value("transference", false);
        o.length_scale = a.value("length_scale", 1.0);
        analysis::ConductivityPlan plan(sel(a["selection"]), a["charges"].get<std::vector<double>>(),
                                        a.value("temperature", 300.0), o);
        if (!types.empty()) plan = std::move(plan).with_group_types(types);
        return run(std::move(plan), ex, reader, req);
    }
    if (name == "rotacf") {
        analysis::RotAcfOptions o;
        o.lag_mode = lag_mode_of(a);
        o.lag = lag_config_of(a);
        o.p2_legendre = a.value("p2_legendre", true);
        // This default holds only when neither key is given; vector_selections takes precedence
        // over indices.
        analysis::OrientationSpec spec = analysis::VectorIndices{1, 2};
        if (a.contains("vector_selections")) {
            spec = analysis::VectorSelections{sel(a["vector_selections"][0]), sel(a["vector_selections"][1])};
        } else if (a.contains("indices")) {
            const auto idx = a["indices"].get<std::vector<std::size_t>>();
            // The length selects the kind: [0, 1, 2] gives a plane, [0, 1] a vector. With fewer
            // than two entries at() throws.
            if (idx.size() == 3) spec = analysis::PlaneIndices{idx[0], idx[1], idx[2]};
            else spec = analysis::VectorIndices{idx.at(0), idx.at(1)};
        }
        analysis::RotAcfPlan plan(sel(a["selection"]), group_by, spec, o);
        if (!types.empty()) plan = std::move(plan).with_group_types(types);
        return run(std::move(plan), ex, reader, req);
    }
    if (name == "vacf") {
        // This plan takes neither group_by nor group_types.
        analysis::SeriesCorrelationOptions o{lag_mode_of(a), lag_config_of(a)};
        return run(analysis::VelocityAutoCorrPlan(sel(a["selection"]), a.value("normalize", false),
                                                  a.value("include_zero", false), o),
                   ex, reader, req);
    }
    return std::nullopt;
}
