// PyPersistenceLengthPlan: the persistence length of equal-length polymer chains, from Python.

#include <nanobind/nanobind.h>

#include "run/plan_class.hpp"
#include "run/py_arrays.hpp"
#include "quor_engine/plans/stats/polymer.hpp"

namespace nb = nanobind;

namespace quor_py {

namespace {

// Takes the engine's output by rvalue so that flat_array can be handed both curves' buffers
// instead of copies; `out` is spent afterwards. The three scalars are widened to Python floats and
// no value is recomputed. The keys form the Python interface and must agree with the dictionary
// that `.returns` and `.what` describe in register_persistence_length.
nb::dict persistence_to_py(quor_engine::executor::PersistenceOutput&& out) {
    nb::dict d;
    d["bond_autocorrelation"] = flat_array(std::move(out.bond_autocorrelation));
    d["lb"] = static_cast<double>(out.lb);
    // A value of 0 is the documented sign that no fit was made. It is passed on unchanged, so a
    // caller has to test for it before using lp as a length.
    d["lp"] = static_cast<double>(out.lp);
    d["fit"] = flat_array(std::move(out.fit));
    // The engine supplies this number; it is not derived from `lp` here. By the documented
    // relation, an lp of 7.211 Å goes with a Kuhn length of 14.422 Å.
    d["kuhn_length"] = static_cast<double>(out.kuhn_length);
    return d;
}

// The converter that define_plan receives for the run result. It holds no state, so a temporary is
// enough.
struct PersistenceOut {
    // The Python type text of the result. It has to be changed together with persistence_to_py,
    // since nothing ties the two at compile time.
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, quor_engine::executor::PlanOutput&& o) const {
        // expect_output takes the PersistenceOutput out of the general PlanOutput. The type named
        // here must be the one PersistenceLengthPlan produces.
        return persistence_to_py(expect_output<quor_engine::executor::PersistenceOutput>(std::move(o)));
    }
};

}  // namespace

void register_persistence_length(nb::module_& m) {
    using namespace plan_class;
    // Ties three parts together: the documentation record, the function that builds the engine
    // plan from Python arguments, and PersistenceOut, which turns the plan's output into the
    // dictionary.
    define_plan<"PyPersistenceLengthPlan", without_frames>(
        m,
        {.what = "Polymer persistence length from bond-vector correlations. A chain is the selected atoms of "
                 "one bonded molecule where the system knows bonds (PDB CONECT, MOL2, prmtop, GROMACS "
                 "topology); without bonds, the selected atoms of one chain identifier; and without bonds and "
                 "with a single chain identifier among the selected atoms (a GRO file), each residue holding "
                 "several selected atoms that is no amino-acid or nucleotide residue is a molecule of its own, "
                 "as in a file whose residues are its molecules (plength.gro: 24 chains). Along a chain, atoms "
                 "follow their bonds, else residue number and atom index. Chains come in the order they first "
                 "appear in the selection. Every chain must be an unbranched path of equal length: a selection "
                 "whose atoms branch (all atoms of an alkane with its hydrogens) is refused, naming the "
                 "molecule; select the backbone atoms. The result is a dictionary: \"bond_autocorrelation\" "
                 "(the mean cosine between bonds s apart, s = 0, 1, ...), \"fit\" (exp(-s lb / lp) at the same "
                 "s), \"lb\" (mean bond length, Å), \"lp\" (persistence length, Å) and \"kuhn_length\" (2 lp, "
                 "Å). lp comes from ln C(s) = -s / lp fitted as a line through the origin, each separation "
                 "weighted by C^2, from s = 1 bond up to the last separation before C first falls to 2 / "
                 "sqrt(3 n), n the bond pairs averaged there (the noise of a mean of uncorrelated unit-vector "
                 "products): the decay, not the noisy tail. MDAnalysis's PersistenceLength fits an exponential "
                 "to every separation instead; on MDAnalysisTests' plength.gro this gives 7.211 Å where it "
                 "gives 6.504 Å, and a free-intercept line through every positive C gives no decay at all. "
                 "Where no lag stands above the noise (chains of one or two bonds in few frames) or C(s) does "
                 "not fall (a rigid straight chain), no fit is made: \"lp\", \"kuhn_length\" and \"fit\" are "
                 "then 0, which reads as no fit, not as a length.",
         .returns = R"~(["dict", {"bond_autocorrelation": ["float32", "(separations,)"], "fit": ["float32", )~"
                    R"~("(separations,)"], "lb": ["float", null], "lp": ["float", null], "kuhn_length": )~"
                    R"~(["float", null]}])~",
         .analysis = "persistence_length"},
        [](Arg<"selection", Sel> selection) {
            // The selection is moved into the plan, which then owns it. It is the sole setting;
            // the fit window and the weighting cannot be chosen from Python.
            return quor_engine::plans::PersistenceLengthPlan(std::move(selection.v));
        },
        PersistenceOut{});
}

}  // namespace quor_py
