// The plan classes of the matrix family: PyTrajectoryClusterPlan, PyMatrixPlan, PyPcaPlan and
// PyAnalyzeModesPlan. Each wraps one engine plan, converts its arguments strictly in signature
// order, and runs it through the plan runners. The shared pattern is plan_class.hpp.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "run/converters.hpp"
#include "run/options.hpp"
#include "run/plan_class.hpp"
#include "quor_engine/plans/stats/clustering.hpp"
#include "quor_engine/plans/stats/matrix.hpp"

namespace nb = nanobind;
namespace ex = quor_engine::executor;
namespace plans = quor_engine::plans;

namespace quor_py {

namespace {

using namespace plan_class;

// Output step handed to define_plan for the two plans that yield components. It holds no state:
// py_result gives the Python annotation as text, and the call operator turns the engine result
// into the Python object. The text and the object pca_to_py builds have to agree, since nothing
// here ties them together.
struct PcaOut {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    // The first argument is unnamed and its type is deduced, so this step accepts whatever the
    // runner passes there and takes its data from the plan output alone.
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        // The parameter o has a name and so counts as an lvalue; without std::move the output
        // would not be handed on as an rvalue.
        return pca_to_py(expect_output<ex::PcaOutput>(std::move(o)));
    }
};

// Counterpart of PcaOut for ex::ClusteringOutput. The dictionary it returns is described by the
// returns text at the PyTrajectoryClusterPlan registration, so a changed key or dtype has to be
// changed there too.
struct ClusteringOut {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        return clustering_to_py(expect_output<ex::ClusteringOutput>(std::move(o)));
    }
};

// PyPcaPlan and PyAnalyzeModesPlan: one constructor and run, two engine plan types.
template <ClassName Name, class EnginePlan>
void register_pca_like(nb::module_& m, const ClassDoc& doc) {
    // The third parameter of Arg is the Python default written as source text, which is why a
    // string default elsewhere carries its own escaped quotes. An Arg without it, such as
    // n_components, states no default.
    define_plan<Name, without_frames>(
        m, doc,
        [](Arg<"selection", Sel> selection, Arg<"n_components", Count> n_components,
           Arg<"mass_weighted", Flag, "False"> mass_weighted) {
            // EnginePlan must be constructible from these three values in this order. The
            // selection is the lambda's own by-value argument, so it can be moved out, but it must
            // not be read afterwards.
            return EnginePlan(std::move(selection.v), n_components.v, mass_weighted.v);
        },
        PcaOut{});
}

}  // namespace

void register_matrix_plans(nb::module_& m) {
    // Uses with_frames, unlike the other three plans; its labels have one entry per frame. The
    // returns text is JSON in raw strings with a ~ delimiter because shapes such as "(frames,)"
    // contain a parenthesis followed by a quote, which would end a plain raw string early. The
    // adjacent pieces join into one string.
    define_plan<"PyTrajectoryClusterPlan", with_frames>(
        m,
        {.what = "Clusters frames by coordinates (DBSCAN on the pairwise fitted RMSD, or k-means), as a "
                 "dictionary: \"labels\" (the cluster number of each frame, -1 for DBSCAN noise), "
                 "\"centroids\" (the index of each cluster's representative frame), \"sizes\" (frames per "
                 "cluster), \"method\" and \"n_frames\". DBSCAN numbers its clusters in the order of their "
                 "first core frame (cpptraj's `cluster ... dbscan` numbers the same clusters largest first) "
                 "and represents each by its member with the smallest sum of distances to the others. k-means "
                 "seeds its centroids with frames drawn by a seeded shuffle (`seed`), superposes every frame "
                 "once onto frame 0 and measures squared coordinate distances there, and moves every frame to "
                 "its nearest centroid before the centroids are recomputed as means; cpptraj's `cluster "
                 "kmeans` (without `randompoint`) seeds with frames of its own choosing, measures the RMSD "
                 "fitted to each centroid and moves one frame at a time with the centroids updated as it goes "
                 "(its log: \"Sequentially modify each point\"). Both cut the 98-frame transition of "
                 "MDAnalysisTests' adenylate kinase (written ten times over, 980 frames, CA, 8 clusters) into "
                 "runs of consecutive frames, at different cut points: sizes [260, 150, 140, 130, 100, 70, 70, "
                 "60] here, [160, 160, 130, 130, 120, 110, 100, 70] from cpptraj.",
         .options = {{"method", "\"dbscan\" or \"kmeans\""},
                     {"eps", "DBSCAN neighbourhood radius"},
                     {"min_samples", "DBSCAN core size"},
                     {"n_clusters", "k-means cluster count"},
                     {"max_iter", "k-means iterations"},
                     {"tol", "k-means tolerance"},
                     {"seed", "random seed"},
                     {"memory_budget_bytes", "memory cap for the distance matrix"}},
         .returns = R"~(["dict", {"labels": ["int32", "(frames,)"], "centroids": ["uint32", "(clusters,)"], )~"
                    R"~("sizes": ["uint32", "(clusters,)"], "method": ["str", null], "n_frames": ["int", )~"
                    R"~("frames"]}])~"},
        [](Arg<"selection", Sel> selection, Arg<"method", Text, "\"dbscan\""> method, Arg<"eps", Single, "2.0"> eps,
           Arg<"min_samples", Count, "5"> min_samples, Arg<"n_clusters", Count, "8"> n_clusters,
           Arg<"max_iter", Count, "100"> max_iter, Arg<"tol", Single, "1.0e-4"> tol, Arg<"seed", Count, "0"> seed,
           Arg<"memory_budget_bytes", OptCount, "None"> memory_budget_bytes) {
            const std::string word = trim_lower(method.v);
            plans::ClusterMethod chosen;
            // Only the chosen method's settings go into the variant: with the defaults, dbscan
            // carries eps 2.0 and min_samples 5, while kmeans carries 8 clusters and tol 1.0e-4.
            // The other method's options are ignored without an error. An unmatched word throws
            // before a plan is built, and nanobind raises it as RuntimeError.
            if (word == "dbscan")
                chosen = plans::Dbscan{eps.v, min_samples.v};
            else if (word == "kmeans")
                chosen = plans::KMeans{n_clusters.v, tol.v};
            else
                throw std::runtime_error("method must be 'dbscan' or 'kmeans'");
            // The iteration limit, seed and memory budget are passed whichever method was chosen.
            return plans::TrajectoryClusterPlan(std::move(selection.v), chosen, max_iter.v, seed.v,
                                                memory_budget_bytes.v);
        },
        ClusteringOut{});
    // The mode decides the shape: 10 atoms give 10 x 10 for dist and correl but 30 x 30 for covar
    // and mwcovar. There, counting from 0, axis k of atom a is row 3a + k, so y of the third atom
    // is row 7. The null condition in the returns text is the fallback for the remaining modes.
    define_plan<"PyMatrixPlan", without_frames>(
        m,
        {.what = "Matrix over the trajectory, by `mode`: \"dist\" the mean inter-atomic distances (atoms x "
                 "atoms, Å), \"correl\" the dynamic cross-correlation of the displacements (atoms x atoms, -1 "
                 "to 1), \"covar\" the covariance of the 3 x atoms coordinates (Å²) and \"mwcovar\" that of "
                 "the mass-weighted coordinates (amu Å²), both (3 x atoms) x (3 x atoms) with the coordinates "
                 "in the order x, y, z of the first atom, then of the second, and so on; every matrix is "
                 "symmetric, row i and column i for atom (or coordinate) i. Covariances are population "
                 "covariances, divided by the number of frames N (`np.cov(x, rowvar=False, bias=True)`); "
                 "`np.cov` and MDAnalysis's PCA divide by N - 1: multiply by N / (N - 1) for theirs.",
         .options = {{"mode", "which matrix"}},
         .returns = R"~(["when", [["mode in ('covar', 'mwcovar')", ["float32", "(3 * n(selection), 3 * )~"
                    R"~(n(selection))"]], [null, ["float32", "(n(selection), n(selection))"]]]])~"},
        [](Arg<"selection", Sel> selection, Arg<"mode", Text> mode, Arg<"pbc", Text, "\"none\""> pbc) {
            // The cast is unchecked, so the parser's values and the MatrixMode enumerators must
            // stay in step. Being a separate statement, it parses mode before pbc, which fixes
            // which of two bad words is reported first.
            const auto chosen = static_cast<plans::MatrixMode>(parse_matrix_mode(mode.v));
            return plans::MatrixPlan(std::move(selection.v), chosen, parse_pbc(pbc.v));
        },
        out::matrix);
    // Eigenvectors are stored by component, so with 2 components and 10 atoms the ravelled array
    // has 60 values and the second component starts at index 30.
    register_pca_like<"PyPcaPlan", plans::PcaPlan>(
        m,
        {.what = "Principal component analysis of the selection's coordinates (as read: make the frames whole "
                 "first where the cell cuts molecules, by the guide's recipe, Analyses on periodic frames, and "
                 "fit them if rotation should not count), as a dictionary: \"eigenvalues\" (Å², largest first, "
                 "population covariance) and \"eigenvectors\" (components x 3 atoms, unit rows, each row x, y, "
                 "z of the first atom, then of the second, and so on). Projections are not part of it: run "
                 "`PyProjectionPlan(selection, eigenvectors.ravel(), n_components, 3 * atoms)` (with the same "
                 "`mass_weighted`) over the same frames; without `mean` it centres on their average as the "
                 "analysis did.",
         .options = {{"n_components", "how many components to keep (at least 1, at most 3 x atoms)"},
                     {"mass_weighted", "weight coordinates by the square root of the atomic mass"}},
         .returns = R"~(["dict", {"eigenvalues": ["float32", "(n_components,)"], "eigenvectors": ["float32", )~"
                    R"~("(n_components, 3 * n(selection))"]}])~",
         .analysis = "pca"});
    // Shares the constructor and PcaOut with PyPcaPlan, so AnalyzeModesPlan must also yield
    // ex::PcaOutput, and a signature change in register_pca_like alters both classes. Mass
    // weighting scales a coordinate by the square root of its mass, hence a variance by the mass:
    // 2 Å² at 4 amu becomes 8 amu Å².
    register_pca_like<"PyAnalyzeModesPlan", plans::AnalyzeModesPlan>(
        m,
        {.what = "Normal-mode style analysis of the coordinate covariance, as a dictionary: \"eigenvalues\" "
                 "(Å², amu Å² with `mass_weighted`, largest first) and \"eigenvectors\" (modes x 3 atoms, unit "
                 "rows).",
         .options = {{"n_components", "how many modes to keep"}},
         .returns = R"~(["dict", {"eigenvalues": ["float32", "(n_components,)"], "eigenvectors": ["float32", )~"
                    R"~("(n_components, 3 * n(selection))"]}])~"});
}

}  // namespace quor_py
