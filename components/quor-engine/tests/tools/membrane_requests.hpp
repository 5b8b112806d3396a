/*
 * Turns a named membrane, solvent or charge request into a configured plan, hands it to the
 * caller's `run`, and later flattens the result into JSON metadata plus a float array. `dispatch`
 * leaves index lists to the caller's `sel` and execution to `run`, so it needs neither an executor
 * nor a reader of its own. `describe` works on the finished output and lends out a pointer into
 * it, so that output has to stay alive until the values are written. An unmatched name or result
 * kind is reported by an empty optional or false, while malformed arguments surface as JSON
 * exceptions.
 */
#pragma once
// The membrane and solvent plans of quor_plan_tool: request "plan" names and their "args", and the
// output of their result records. Included by plan_tool.cpp only.
//
// Leaflet matrices travel as {"data": [...], "rows": R, "cols": C}; selections are atom index lists.
// Lipid results write {"kind": "LipidMatrix", "lipid_kind", "rows", "cols", "residue_ids"} and the
// values; flip-flop results write {"kind": "LipidFlipFlop", "rows", "events", "success",
// "residue_ids"} and no values.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quor_engine/executor/executor.hpp"
#include "quor_engine/plans/solvent/density_map.hpp"
#include "quor_engine/plans/membrane/lipid.hpp"
#include "quor_engine/plans/membrane/potential.hpp"
#include "quor_engine/plans/solvent/surf.hpp"

namespace membrane_tool {

using nlohmann::json;
namespace lp = quor_engine::plans::lipid;

// The braces evaluate left to right, so a missing "data" is reported before a missing "rows" or
// "cols". Values are narrowed to 8 bits on reading, which suits small leaflet labels only.
inline lp::LeafletMatrix leaflets_of(const json& v) {
    return {v.at("data").get<std::vector<std::int8_t>>(), v.at("rows").get<std::size_t>(),
            v.at("cols").get<std::size_t>()};
}

// The result of a membrane plan, or nothing when `name` is not one.
template <class Sel, class Run>
std::optional<quor_engine::executor::PlanOutput> dispatch(const std::string& name, const json& a, Sel sel, Run run) {
    // The type of the default decides the type read: with 1.0 a request holding 10 gives 10.0.
    // This is read before the name is compared, so a non-numeric length_scale throws whatever the
    // plan.
    const double scale = a.value("length_scale", 1.0);
    // Takes the plan by value, sets its public `length_scale` and moves it into `run`, so the
    // builder chains below need no scale argument. The density and potential branches carry the
    // scale in their options instead, and the flip-flop and surf branches run without it.
    auto scaled = [&](auto plan) {
        plan.length_scale = scale;
        return run(std::move(plan));
    };
    // The default is spelled as std::size_t because value() returns the type of its default; a
    // plain 1 would make it an int.
    const std::size_t bins = a.value("bins", std::size_t{1});
    if (name == "lipid_leaflets") {
        lp::LipidLeafletPlan plan(sel(a.at("selection")));
        // Test with contains() before indexing: `a` is const, and operator[] on a const object
        // requires the key to exist. "midplane_cutoff" is looked at only when a midplane selection
        // was sent.
        if (a.contains("midplane_selection"))
            plan = std::move(plan).with_midplane(sel(a["midplane_selection"]), a.value("midplane_cutoff", 0.0));
        return scaled(std::move(plan).with_bins(bins));
    }
    if (name == "lipid_curved_leaflets") {
        // The default cutoff here is 15.0, separate from the 10.0 that the neighbour plans at the
        // end share.
        lp::LipidCurvedLeafletPlan plan(sel(a.at("selection")), a.value("cutoff", 15.0));
        if (a.contains("midplane_selection"))
            plan = std::move(plan).with_midplane(sel(a["midplane_selection"]), a.value("midplane_cutoff", 0.0));
        return scaled(std::move(plan));
    }
    if (name == "lipid_scc") {
        lp::LipidSccPlan plan(sel(a.at("selection")));
        // Normals are a float matrix with the same three keys as the leaflets. Once "normals" is
        // present, all three keys are required.
        if (a.contains("normals"))
            plan = std::move(plan).with_normals(a["normals"].at("data").get<std::vector<float>>(),
                                                a["normals"].at("rows").get<std::size_t>(),
                                                a["normals"].at("cols").get<std::size_t>());
        return scaled(std::move(plan));
    }
    if (name == "lipid_msd") {
        lp::LipidMsdPlan plan(sel(a.at("selection")));
        if (a.contains("com_removal_selection"))
            plan = std::move(plan).with_com_removal(sel(a["com_removal_selection"]));
        return scaled(std::move(plan));
    }
    if (name == "lipid_flip_flop") {
        // Needs no atom selection: the plan works from the leaflet matrix alone, passed as data,
        // rows and cols. Residue ids default to an empty list and the frame cutoff to 1.
        const lp::LeafletMatrix m = leaflets_of(a.at("leaflets"));
        return run(lp::LipidFlipFlopPlan(m.data, m.rows, m.cols,
                                         a.value("residue_ids", std::vector<std::int32_t>{}),
                                         a.value("frame_cutoff", std::size_t{1})));
    }
    if (name == "lipid_z_positions")
        return scaled(lp::LipidZPositionPlan(sel(a.at("membrane_selection")), sel(a.at("height_selection")))
                          .with_bins(bins));
    if (name == "lipid_z_thickness") return scaled(lp::LipidZThicknessPlan(sel(a.at("selection"))));
    if (name == "lipid_z_angles")
        return scaled(lp::LipidZAnglePlan(sel(a.at("atom_a")), sel(a.at("atom_b")), a.value("degrees", true)));
    if (name == "lipid_membrane_thickness")
        return scaled(
            lp::LipidMembraneThicknessPlan(sel(a.at("selection")), leaflets_of(a.at("leaflets"))).with_bins(bins));
    // The upper and lower selections have the same type, so swapping them would compile unnoticed.
    if (name == "lipid_registration")
        return scaled(lp::LipidRegistrationPlan(sel(a.at("upper_selection")), sel(a.at("lower_selection")),
                                                leaflets_of(a.at("leaflets")), a.value("gaussian_sd", 0.0))
                          .with_bins(bins));
    if (name == "lipid_area")
        return scaled(lp::LipidAreaPlan(sel(a.at("selection")), leaflets_of(a.at("leaflets"))));
    if (name == "density_map") {
        quor_engine::plans::DensityMapOptions o;
        o.average = quor_engine::plans::parse_axis_text(a.value("average", std::string("z")));
        o.bin = a.value("bin", 0.25);
        // Grid sizes and limits are assigned only when sent; otherwise the option struct keeps its
        // own defaults. A key sent as null still counts as present and makes get() throw.
        if (a.contains("n1")) o.n1 = a["n1"].get<std::size_t>();
        if (a.contains("n2")) o.n2 = a["n2"].get<std::size_t>();
        if (a.contains("xmin")) o.xmin = a["xmin"].get<double>();
        if (a.contains("xmax")) o.xmax = a["xmax"].get<double>();
        o.unit = quor_engine::plans::parse_density_unit(a.value("unit", std::string("nm-3")));
        // Set in the options because this plan goes straight to `run` and not through `scaled`.
        o.length_scale = scale;
        return run(quor_engine::plans::DensityMapPlan(sel(a.at("selection")), o));
    }
    if (name == "linear_density") {
        quor_engine::plans::LinearDensityOptions o;
        o.axis = quor_engine::plans::parse_axis_text(a.value("axis", std::string("z")));
        o.bin = a.value("bin", 1.0);
        // Needs an array of at least two numbers, low index first: [-5, 5] becomes the pair (-5.0,
        // 5.0). Further elements are not read.
        if (a.contains("range")) o.range = std::pair{a["range"][0].get<double>(), a["range"][1].get<double>()};
        o.weight = quor_engine::plans::parse_density_weight(a.value("weight", std::string("number")));
        o.norm = quor_engine::plans::parse_density_norm(a.value("norm", std::string("count")));
        if (a.contains("cross_section_area")) o.cross_section_area = a["cross_section_area"].get<double>();
        o.length_scale = scale;
        quor_engine::plans::LinearDensityPlan plan(sel(a.at("selection")), o);
        // Charges are optional here and added after construction, whereas the potential plan below
        // takes them in its constructor and fails without them.
        if (a.contains("charges")) plan = std::move(plan).with_charges(a["charges"].get<std::vector<double>>());
        return run(std::move(plan));
    }
    if (name == "potential") {
        namespace qp = quor_engine::plans;
        qp::PotentialOptions o;
        o.axis = qp::parse_axis_text(a.value("axis", std::string("z")));
        o.bin = a.value("bin", 0.25);
        // `bin` is always set, so a request with "n_slices" hands both values to the plan.
        if (a.contains("n_slices")) o.n_slices = a["n_slices"].get<std::size_t>();
        o.symmetrize = a.value("symmetrize", false);
        o.correct = a.value("correct", false);
        o.length_scale = scale;
        qp::PotentialPlan plan(sel(a.at("selection")), a.at("charges").get<std::vector<double>>(), o);
        if (a.contains("center_selection")) plan = std::move(plan).with_center_selection(sel(a["center_selection"]));
        return run(std::move(plan));
    }
    if (name == "surf") {
        namespace qp = quor_engine::plans;
        qp::SurfOptions o;
        const std::string algo = a.value("algorithm", std::string("lcpo"));
        // Text other than "bbox" or "sasa" selects Lcpo without an error, so "bbox" gives Bbox but
        // "BBOX" gives Lcpo.
        o.algorithm = algo == "bbox" ? qp::SurfAlgorithm::Bbox : algo == "sasa" ? qp::SurfAlgorithm::Sasa
                                                                               : qp::SurfAlgorithm::Lcpo;
        o.probe_radius = a.value("probe_radius", 1.4f);
        o.n_sphere_points = a.value("n_sphere_points", std::size_t{64});
        if (a.contains("radii")) o.radii = a["radii"].get<std::vector<float>>();
        o.offset = a.value("offset", 0.0f);
        if (a.contains("solute_selection")) o.solute_selection = sel(a["solute_selection"]);
        o.atom_area = a.value("atom_area", false);
        o.volume = a.value("volume", false);
        o.residue_area = a.value("residue_area", false);
        return run(qp::SurfPlan(sel(a.at("selection")), o));
    }
    // Shared by the three neighbour plans below. It is read only after the other names have failed
    // to match, so their own "cutoff" handling is unaffected.
    const double cutoff = a.value("cutoff", 10.0);
    if (name == "lipid_neighbours") return scaled(lp::LipidNeighbourPlan(sel(a.at("selection")), cutoff));
    if (name == "lipid_neighbour_matrix") return scaled(lp::LipidNeighbourMatrixPlan(sel(a.at("selection")), cutoff));
    if (name == "lipid_largest_cluster") return scaled(lp::LipidLargestClusterPlan(sel(a.at("selection")), cutoff));
    // An empty optional means only that the name is not handled here, which lets the caller try
    // other plans; a recognised plan that fails throws instead.
    return std::nullopt;
}

// Fills `meta` and points `values` at the float values of a membrane result; false for another kind.
inline bool describe(const quor_engine::executor::PlanOutput& out, json& meta, const std::vector<float>*& values) {
    // get_if yields null unless the variant holds that type, so at most one block runs. Each block
    // that matches sets both `meta` and `values`.
    if (const auto* m = std::get_if<quor_engine::executor::LipidMatrixOutput>(&out)) {
        meta = {{"kind", "LipidMatrix"}, {"lipid_kind", m->kind}, {"rows", m->rows}, {"cols", m->cols},
                {"residue_ids", m->residue_ids}};
        // Borrowed, not copied: the pointer dangles once `out` is destroyed or assigned another
        // result.
        values = &m->values;
        return true;
    }
    if (const auto* s = std::get_if<quor_engine::executor::SurfaceOutput>(&out)) {
        meta = {{"kind", "Surface"}, {"rows", s->n_frames}, {"cols", s->n_atoms}, {"total", s->total_area},
                {"volume", s->volume}};
        // The array holds the per-atom areas; the total area and the volume travel in `meta`.
        values = &s->atom_area;
        return true;
    }
    if (const auto* d = std::get_if<quor_engine::executor::DensityMapOutput>(&out)) {
        meta = {{"kind", "DensityMap"}, {"rows", d->rows}, {"cols", d->cols}, {"axis1", d->axis1},
                {"axis2", d->axis2}, {"unit", d->unit}, {"bounds", d->bounds}, {"bin_width", d->bin_width},
                {"n_frames", d->n_frames}, {"used_box", d->used_box}};
        values = &d->matrix;
        return true;
    }
    if (const auto* p = std::get_if<quor_engine::executor::PotentialOutput>(&out)) {
        // The curves go entirely into `meta`, so `values` points at an empty vector. It is static
        // because the pointer is used after this function returns, and non-null so that callers
        // can read its size directly.
        static const std::vector<float> none;
        meta = {{"kind", "Potential"},         {"coordinate", p->coordinate}, {"charge_density", p->charge_density},
                {"field", p->field},           {"potential", p->potential},   {"bounds", p->bounds},
                {"slice_width", p->slice_width}, {"n_frames", p->n_frames},   {"used_box", p->used_box}};
        values = &none;
        return true;
    }
    if (const auto* f = std::get_if<quor_engine::executor::LipidFlipFlopOutput>(&out)) {
        static const std::vector<float> none;
        meta = {{"kind", "LipidFlipFlop"}, {"rows", f->rows}, {"events", f->events}, {"success", f->success},
                {"residue_ids", f->residue_ids}};
        values = &none;
        return true;
    }
    // Both output arguments are left as the caller passed them.
    return false;
}

}  // namespace membrane_tool
