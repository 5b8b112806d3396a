// PyPersistenceLengthPlan: the persistence length of equal-length polymer chains, from Python.

#include <nanobind/nanobind.h>

#include "run/plan_class.hpp"
#include "run/py_arrays.hpp"
#include "quor_engine/plans/stats/polymer.hpp"

namespace nb = nanobind;

namespace quor_py {

namespace {

nb::dict persistence_to_py(quor_engine::executor::PersistenceOutput&& out) {
    nb::dict d;
    d["bond_autocorrelation"] = flat_array(std::move(out.bond_autocorrelation));
    d["lb"] = static_cast<double>(out.lb);
    d["lp"] = static_cast<double>(out.lp);
    d["fit"] = flat_array(std::move(out.fit));
    d["kuhn_length"] = static_cast<double>(out.kuhn_length);
    return d;
}

struct PersistenceOut {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, quor_engine::executor::PlanOutput&& o) const {
        return persistence_to_py(expect_output<quor_engine::executor::PersistenceOutput>(std::move(o)));
    }
};

}  // namespace

void register_persistence_length(nb::module_& m) {
    using namespace plan_class;
    define_plan<"PyPersistenceLengthPlan", without_frames>(
        m, "(selection)", [](Sel selection) { return quor_engine::plans::PersistenceLengthPlan(std::move(selection.v)); },
        PersistenceOut{});
}

}  // namespace quor_py
