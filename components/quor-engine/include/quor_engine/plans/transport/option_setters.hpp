#pragma once
// The option setters the correlation plans share, written once. Each takes the plan as an rvalue
// and hands it back, so that a plan is set up in one expression (MsdPlan(sel, o).with_group_types(t))
// or by reassignment (plan = std::move(plan).with_multi_tau_m(16)).
//
// A plan derives from CorrelationOptionSetters<Plan>, and makes it a friend where it keeps the
// settings private; it offers the setters whose setting it keeps:
// - with_group_types(types): the type of each group, in group order, kept in the plan's
//   `group_types_` or in the `group_types` of the configuration the plan derives from;
// - with_multi_tau_m(m) and with_multi_tau_levels(levels): the multi-tau engine's block length (at
//   least 2) and level count (at least 1), kept in the plan's `opt_.lag`.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace quor_engine::plans {

template <class Plan>
class CorrelationOptionSetters {
public:
    Plan with_group_types(std::vector<std::size_t> types) &&
        requires(requires(Plan& p) { p.group_types; } || requires(Plan& p) { p.group_types_; })
    {
        Plan& plan = self();
        if constexpr (requires { plan.group_types; })
            plan.group_types = std::move(types);
        else
            plan.group_types_ = std::move(types);
        return std::move(plan);
    }

    Plan with_multi_tau_m(std::size_t m) &&
        requires requires(Plan& p) { p.opt_.lag.multi_tau_m; }
    {
        Plan& plan = self();
        plan.opt_.lag.multi_tau_m = std::max<std::size_t>(m, 2);
        return std::move(plan);
    }

    Plan with_multi_tau_levels(std::size_t levels) &&
        requires requires(Plan& p) { p.opt_.lag.multi_tau_levels; }
    {
        Plan& plan = self();
        plan.opt_.lag.multi_tau_levels = std::max<std::size_t>(levels, 1);
        return std::move(plan);
    }

private:
    Plan& self() noexcept { return static_cast<Plan&>(*this); }
};

}  // namespace quor_engine::plans
