// CurrentPlan: one conductivity and one dielectric analysis driven side by side.
#include "quor_engine/plans/transport/current.hpp"

#include <cmath>

#include "quor_core/error.hpp"

namespace quor_engine::plans {

using quor_core::TrajError;

namespace {
// Runs a conductivity and a dielectric analysis over the same frames and merges their results into
// one output. Settings are split between the two at construction, and init and process_chunk
// forward their arguments to both in turn. finalize closes both, checks the kind of result each
// returned, and moves the arrays across.
ConductivityOptions conductivity_options(GroupBy group_by, const CurrentOptions& o) {
    ConductivityOptions c;
    c.group_by = group_by;
    c.length_scale = o.length_scale;
    c.frame_decimation = o.frame_decimation;
    c.dt_decimation = o.dt_decimation;
    c.time_binning = o.time_binning;
    c.lag_mode = o.lag_mode;
    c.lag = o.lag;
    return c;
}
}  // namespace

// conductivity_ copies the selection and charges while dielectric_ moves from the same parameters,
// so conductivity_ has to be initialised first. Members are initialised in the order the class
// declares them, not in the order written here.
CurrentPlan::CurrentPlan(Selection selection, GroupBy group_by, std::vector<double> charges, double temperature,
                         CurrentOptions options)
    : conductivity_(selection, charges, temperature, conductivity_options(group_by, options)),
      dielectric_(DielectricConfig{std::move(selection), std::move(charges), temperature, group_by,
                                   options.length_scale, std::nullopt, options.make_whole}) {
    conductivity_.selected_input_ = false;
}

CurrentPlan CurrentPlan::with_group_types(std::vector<std::size_t> types) && {
    // The first analysis gets a copy of the types, because the second one moves the vector away.
    conductivity_ = std::move(conductivity_).with_group_types(types);
    dielectric_ = std::move(dielectric_).with_group_types(std::move(types));
    return std::move(*this);
}
// The multi-tau settings shape the lags, which the conductivity alone has, so dielectric_ is left
// as it is.
CurrentPlan CurrentPlan::with_multi_tau_m(std::size_t m) && {
    conductivity_ = std::move(conductivity_).with_multi_tau_m(m);
    return std::move(*this);
}
CurrentPlan CurrentPlan::with_multi_tau_levels(std::size_t levels) && {
    conductivity_ = std::move(conductivity_).with_multi_tau_levels(levels);
    return std::move(*this);
}

void CurrentPlan::init(const System& system, const Device& device) {
    conductivity_.init(system, device);
    dielectric_.init(system, device);
}

void CurrentPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
    conductivity_.process_chunk(chunk, system, device);
    dielectric_.process_chunk(chunk, system, device);
}

PlanOutput CurrentPlan::finalize() {
    PlanOutput c = conductivity_.finalize();
    auto* cond = std::get_if<executor::TimeSeries>(&c);
    if (!cond) throw TrajError::mismatch("current expects conductivity timeseries output");
    PlanOutput d = dielectric_.finalize();
    auto* diel = std::get_if<executor::DielectricOutput>(&d);
    if (!diel) throw TrajError::mismatch("current expects dielectric output");
    executor::CurrentOutput out;
    out.conductivity_time = std::move(cond->time);
    // The table is moved out here, so the search below reads out.conductivity and not cond->data;
    // the row and column counts are plain numbers and stay valid in cond.
    out.conductivity = std::move(cond->data);
    out.conductivity_rows = cond->rows;
    out.conductivity_cols = cond->cols;
    // The static value is the total of the last lag that pairs of frames reached.
    for (std::size_t r = cond->rows; r-- > 0 && cond->cols > 0;) {
        // The total is the last column. With 3 rows of 5 columns the search reads index 14, then
        // 9, then 4, and stops at the first number. If there are no rows, or the totals are all
        // NaN, conductivity_static keeps its initial value.
        const float total = out.conductivity[r * cond->cols + cond->cols - 1];
        if (!std::isnan(total)) {
            out.conductivity_static = total;
            break;
        }
    }
    out.time = std::move(diel->time);
    out.md_sq = std::move(diel->rot_sq);
    out.mj_sq = std::move(diel->trans_sq);
    out.md_mj = std::move(diel->rot_trans);
    out.dielectric_rot = diel->dielectric_rot;
    out.dielectric_total = diel->dielectric_total;
    out.mu_avg = diel->mu_avg;
    return out;
}

}  // namespace quor_engine::plans
