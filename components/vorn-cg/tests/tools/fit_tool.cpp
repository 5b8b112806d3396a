// Test-only command line over bonded-parameter fitting, used by the Python peer-comparison tests
// and the benchmarks. Reads one JSON request on standard input and prints one JSON answer; a
// failure prints {"error": text} and exits with status 1.
//
//   {"command": "emd", "reference": [..], "candidate": [..], "edges": [..], "periodic": bool}
//   {"command": "gp", "x": [[..]], "y": [..], "noise": v, "points": [[..]]}
//   {"command": "acquisition", "kind": "ei"|"log_ei", "cases": [[best, mean, sigma], ..]}
//   {"command": "cdf", "z": [..]}
//   {"command": "bond_objective", "points": [[length, force], ..]}   the sampled-bond objective
//   {"command": "fit", "method": "pso"|"bo", "budget": n, "seed": s}  fit of the sampled bond
//   {"command": "bench"}                                               timings of the hot paths
//   {"command": "extract", "trajectory": path, "format": f?, "topology": path?, "beads": [[atom, ..], ..],
//    "bonds": [{"label": l, "members": [[i, j], ..]}, ..]?, "connections": [[i, j], ..]?, "out_dir": d,
//    "name": n, "mapped_trajectory_name": m?}                         trajectory target extraction
//   {"command": "external_fit", "method": m, "budget": n, "seed": s, "reference": targets path,
//    "work_dir": d, "program": p, "args": [..], "format": f, "beads": .., "bonds": ..}
//                                     fit scored by an outside command that writes a candidate trajectory

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_cg/fitting/bo.hpp"
#include "vorn_cg/fitting/bounds.hpp"
#include "vorn_cg/fitting/entry.hpp"
#include "vorn_cg/fitting/evaluators.hpp"
#include "vorn_cg/fitting/external.hpp"
#include "vorn_cg/fitting/pso.hpp"

namespace {

using namespace vorn_cg::optimize;
using namespace vorn_cg::reference;
using nlohmann::json;

// A harmonic bond (r0 0.47 nm, k 6000 kJ/mol/nm^2) sampled at 300 K by Box-Muller draws.
ReferenceTargetSet sampled_bond() {
    // A harmonic well at temperature T samples a Gaussian of variance RT over k. Here 0.0083144626
    // times 300 is about 2.494, divided by 6000 gives 4.16e-4, so sigma is about 0.0204 nm.
    const double sigma = std::sqrt(0.0083144626 * 300.0 / 6000.0);
    // The fixed seed makes each call return the same samples, which lets a command build the set
    // twice and still talk about one target.
    auto rng = quor_core::ChaChaRng::seed_from_u64(2024);
    std::vector<double> samples;
    for (int i = 0; i < 4000; ++i) {
        // Taking the first draw from 1 turns a draw of 0 into 1, so the logarithm gives 0 instead
        // of minus infinity. Only the cosine half of each pair is kept, so one sample costs two
        // draws and their order matters for repeatability.
        const double u1 = 1.0 - rng.unit_f64(), u2 = rng.unit_f64();
        samples.push_back(0.47 + sigma * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2));
    }
    ReferenceTargetSet set;
    // The histogram runs from 0 to 3 nm in steps of 0.01, which is 300 bins, and sigma spans about
    // two of them. A distance does not wrap, hence the final false.
    set.bonds = {ReferenceDistributionTarget::from_samples(ReferenceTermKind::Bond, std::nullopt, {0, 1}, {{0, 1}}, samples, 0.0,
                                                           3.0, 0.01, "nm", false)};
    return set;
}

std::string read_file(const std::string& path) {
    // Binary mode keeps the bytes as stored on every platform. A file that cannot be opened
    // throws, and main turns that into the error answer.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The steady clock never runs backwards, so a change of system time cannot distort a measured
// span.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A closed-form objective that costs almost nothing, so an optimiser timed with it shows its own
// bookkeeping. The coordinates contribute independently, and an empty vector scores 0.
struct Instant final : ObjectiveEvaluator {
    ObjectiveEvaluation evaluate(std::span<const double> x) override {
        double s = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) s += std::sin(3.0 * x[i]) + x[i] * x[i];
        return ObjectiveEvaluation::completed(s);
    }
};

// Every block prepares its inputs before starting its clock and reports an average per repetition
// or evaluation. Where a loop only computes numbers, their sum goes into the answer as a checksum,
// which keeps the work observable so that it cannot be optimised away.
json bench() {
    json out;
    // One BO proposal with 128 training points, 10 parameters and the default candidate count:
    // the run's surrogate step (training set, fit, 1,280 candidates scored) on 128 records.
    {
        std::vector<ParameterBound> bounds;
        for (int i = 0; i < 10; ++i) bounds.push_back({"p" + std::to_string(i), -1, 1});
        Instant f;
        bo::BoSettings s;
        // The copy raises the startup count to the whole budget of 128, so the records come from
        // startup trials without surrogate fits. The untouched settings s serve the timed part.
        bo::BoSettings lhs = s;
        lhs.n_startup_trials = 128;
        const auto records = bo::BayesianOptimizer(lhs, "bench", 1).optimize(bounds, f, {}, 128).evaluations;
        auto rng = quor_core::ChaChaRng::seed_from_u64(5);
        const int reps = 20;
        double sink = 0.0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) {
            const auto idx = bo::select_training_indices(records, s);
            std::vector<std::vector<double>> xs;
            std::vector<double> ys;
            for (const auto i : idx) {
                // Training points use the normalised form because the candidates below are drawn
                // from the unit cube; raw values between -1 and 1 would be on another scale.
                xs.push_back(records[i].normalized_parameters);
                // Instant completes each evaluation, so the objective is present in these records.
                ys.push_back(*records[i].objective);
            }
            const auto gp = bo::GaussianProcess::fit(xs, ys, s.noise_variance);
            // A logarithmic score can be negative, so the running maximum starts far below zero;
            // starting at 0 could hide all the candidates.
            double best = -1e300;
            // One buffer is refilled for each candidate, which keeps allocation out of the inner
            // loop.
            std::vector<double> u(10);
            for (int c = 0; c < 1280; ++c) {
                for (auto& v : u) v = rng.unit_f64();
                const auto p = gp->predict(u);
                // The incumbent is a constant 0.0 and not the best of the records, because this
                // measures the cost of scoring and makes no real proposal.
                best = std::max(best, bo::acquisition_score(s.acquisition, 0.0, p.mean, p.sigma));
            }
            sink += best;
        }
        out["bo_proposal_128_points_10_params_ms"] = seconds_since(t0) / reps * 1e3;
        out["bo_checksum"] = sink;
    }
    // PSO bookkeeping per evaluation.
    {
        std::vector<ParameterBound> bounds;
        for (int i = 0; i < 10; ++i) bounds.push_back({"p" + std::to_string(i), -1, 1});
        Instant f;
        pso::PsoSettings s;
        // The stagnation limit of 2^30, about 1.07 billion, lies far above the 20,000 evaluations.
        // An early stop would make the division by n below report too small a time.
        s.max_iterations_without_global_best = 1u << 30;
        pso::PsoOptimizer opt(std::nullopt, s, 1);
        const std::size_t n = 20000;
        const auto t0 = std::chrono::steady_clock::now();
        opt.optimize(bounds, f, {}, n);
        // Seconds over n times 1e6 gives microseconds: a run of 0.1 s over 20,000 evaluations
        // reports 5.
        out["pso_per_evaluation_us"] = seconds_since(t0) / static_cast<double>(n) * 1e6;
    }
    // Checkpoint of 1,000 records written.
    {
        // The checkpoint is filled by hand, so this block times writing alone and needs no
        // optimiser run.
        bo::BoCheckpoint cp;
        std::vector<ParameterBound> bounds;
        for (int i = 0; i < 10; ++i) bounds.push_back({"p" + std::to_string(i), -1, 1});
        cp.bound_signature = bound_signature(bounds);
        for (std::size_t i = 0; i < 1000; ++i)
            cp.evaluations.push_back(EvaluationRecord::completed(i, std::vector<double>(10, 0.123456789 * double(i)), bounds, 1,
                                                                 1.0 / double(i + 1), "gp_log_ei"));
        cp.best_parameters.assign(10, 0.1);
        cp.best_value = 0.5;
        const auto t0 = std::chrono::steady_clock::now();
        const int reps = 20;
        // Each repetition writes to the same path, so the block needs a writable /tmp and leaves
        // one file behind.
        for (int r = 0; r < reps; ++r) bo::save_checkpoint("/tmp/vorn_cg_bench_checkpoint.json", cp);
        out["checkpoint_1000_records_ms"] = seconds_since(t0) / reps * 1e3;
    }
    // Scoring 200 targets of 300 bins.
    {
        ReferenceTargetSet ref, cand;
        auto rng = quor_core::ChaChaRng::seed_from_u64(3);
        // Target i joins beads i and i + 1, which gives 200 different bonds, and both sets list
        // them in the same order.
        for (std::uint64_t i = 0; i < 200; ++i) {
            std::vector<double> a(500), b(500);
            // Reference values fill 1.0 to 1.3 and candidate values 1.05 to 1.35. The shift of
            // five bins keeps the two distributions overlapping but different, so the comparison
            // has a real distance to compute.
            for (auto& v : a) v = 1.0 + 0.3 * rng.unit_f64();
            for (auto& v : b) v = 1.05 + 0.3 * rng.unit_f64();
            ref.bonds.push_back(ReferenceDistributionTarget::from_samples(ReferenceTermKind::Bond, std::nullopt, {i, i + 1},
                                                                          {{i, i + 1}}, a, 0, 3, 0.01, "nm", false));
            cand.bonds.push_back(ReferenceDistributionTarget::from_samples(ReferenceTermKind::Bond, std::nullopt, {i, i + 1},
                                                                           {{i, i + 1}}, b, 0, 3, 0.01, "nm", false));
        }
        const int reps = 200;
        double sink = 0.0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) sink += ref.compare_with_config(cand, {}).total;
        out["score_200_targets_300_bins_ms"] = seconds_since(t0) / reps * 1e3;
        out["score_checksum"] = sink;
    }
    // One in-process evaluation: 100 angle and 20 dihedral classes of 10,000 samples each, their
    // candidate distributions synthesised and scored.
    {
        ReferenceTargetSet ref;
        auto rng = quor_core::ChaChaRng::seed_from_u64(5);
        std::vector<double> x;
        for (std::uint64_t i = 0; i < 120; ++i) {
            // Indices 0 to 99 become angles and 100 to 119 dihedrals.
            const bool dihedral = i >= 100;
            std::vector<double> v(10000);
            // Dihedrals cover the full circle from -180 to 180, while angles stay between 100 and
            // 140.
            for (auto& a : v) a = dihedral ? 360.0 * rng.unit_f64() - 180.0 : 100.0 + 40.0 * rng.unit_f64();
            auto& list = dihedral ? ref.dihedrals : ref.angles;
            list.push_back(ReferenceDistributionTarget::from_samples(dihedral ? ReferenceTermKind::Dihedral : ReferenceTermKind::Angle,
                                                                     std::nullopt, {i, i + 1, i + 2, i + 3}, {{i, i + 1, i + 2, i + 3}}, v,
                                                                     dihedral ? -180 : 0, 180, 1.0, "deg", dihedral));
            // Two parameters are appended per target in the order the targets are made, so 120
            // targets give 240 values with all angles first. Changing the loop order would pair
            // values with the wrong targets.
            x.push_back(dihedral ? 60.0 : 120.0);
            x.push_back(dihedral ? 5.0 : 50.0);
        }
        ReferenceTargetEvaluator evaluator(ref);
        const int reps = 20;
        double sink = 0.0;
        const auto t0 = std::chrono::steady_clock::now();
        // An evaluation without an objective adds 0 and does not stop the timing; the checksum
        // would then come out lower.
        for (int r = 0; r < reps; ++r) sink += evaluator.evaluate(x).objective.value_or(0.0);
        out["evaluate_120_classes_10000_samples_ms"] = seconds_since(t0) / reps * 1e3;
        out["evaluate_checksum"] = sink;
    }
    return out;
}

// Beads are named by their position, "0", "1" and so on, since the request carries only atom
// lists. A request without "beads" throws.
vorn_cg::BeadMapping bead_mapping(const json& req) {
    vorn_cg::BeadMapping m;
    m.atom_indices = req.at("beads").get<std::vector<std::vector<std::size_t>>>();
    for (std::size_t b = 0; b < m.atom_indices.size(); ++b) m.bead_names.push_back(std::to_string(b));
    return m;
}

// A missing "bonds" field yields no value, while an empty list yields an empty term set, so the
// extractor can tell the two apart.
std::optional<vorn_cg::BondedTermSet> bond_groups(const json& req) {
    if (!req.contains("bonds")) return std::nullopt;
    vorn_cg::BondedTermSet terms;
    for (const auto& g : req.at("bonds"))
        terms.bonds.push_back({g.at("label").get<std::string>(), g.at("members").get<std::vector<std::array<std::size_t, 2>>>()});
    return terms;
}

// Fields left out of the request keep the defaults of the options type.
vorn_cg::NativeTrajectoryOptions native_options(const json& req) {
    vorn_cg::NativeTrajectoryOptions o;
    if (req.contains("format")) o.format = req.at("format").get<std::string>();
    if (req.contains("topology")) o.topology = req.at("topology").get<std::string>();
    return o;
}

// Runs one command and returns its answer. Required fields are read with at, which throws when a
// key is absent, so an incomplete request ends in the error answer of main and not in a default.
json run(const json& req) {
    const std::string cmd = req.at("command");
    if (cmd == "emd") {
        // Only the fields needed for the distance are filled. The edges and the periodic flag are
        // set on the reference alone, so the call must be made on p with q as its argument.
        ReferenceDistributionTarget p, q;
        p.probabilities = req.at("reference").get<std::vector<double>>();
        q.probabilities = req.at("candidate").get<std::vector<double>>();
        p.bin_edges = req.at("edges").get<std::vector<double>>();
        p.periodic = req.value("periodic", false);
        return {{"distance", p.earth_mover_distance(q)}};
    }
    if (cmd == "gp") {
        const auto x = req.at("x").get<std::vector<std::vector<double>>>();
        const auto y = req.at("y").get<std::vector<double>>();
        const auto gp = bo::GaussianProcess::fit(x, y, req.at("noise").get<double>());
        // The fit returns an empty value when it fails, and this turns it into a readable error
        // before the model is used.
        if (!gp) throw std::runtime_error("factorisation failed");
        json mean = json::array(), sigma = json::array();
        for (const auto& pt : req.at("points").get<std::vector<std::vector<double>>>()) {
            const auto p = gp->predict(pt);
            mean.push_back(p.mean);
            sigma.push_back(p.sigma);
        }
        return {{"mean", mean}, {"sigma", sigma}, {"length_scales", gp->length_scales()}, {"y_mean", gp->y_mean()},
                {"y_std", gp->y_std()}};
    }
    if (cmd == "acquisition") {
        // Any kind other than "ei" selects the logarithmic form, including a misspelt one.
        const auto kind = req.at("kind") == "ei" ? bo::AcquisitionKind::ExpectedImprovement : bo::AcquisitionKind::LogExpectedImprovement;
        json out = json::array();
        for (const auto& c : req.at("cases")) out.push_back(bo::acquisition_score(kind, c[0], c[1], c[2]));
        return {{"scores", out}};
    }
    if (cmd == "cdf") {
        json out = json::array();
        for (const double z : req.at("z").get<std::vector<double>>()) out.push_back(bo::normal_cdf(z));
        return {{"cdf", out}};
    }
    if (cmd == "bond_objective") {
        ReferenceTargetEvaluator ev(sampled_bond());
        json out = json::array();
        for (const auto& pt : req.at("points").get<std::vector<std::vector<double>>>()) out.push_back(*ev.evaluate(pt).objective);
        // The library writes the bounds as text, and parsing that text nests them in the answer as
        // JSON where a plain string would arrive quoted.
        return {{"values", out}, {"bounds", json::parse(vorn_common::write_json_text(reference_target_bounds(sampled_bond()), false,
                                                                                       vorn_common::FloatText::Shortest))}};
    }
    if (cmd == "fit") {
        OptimizationConfig c;
        c.method = req.at("method");
        c.objective = "distribution_fit";
        c.max_evaluations = req.at("budget");
        c.seed = req.value("seed", 42);
        return json::parse(optimization_report_json(optimize_reference_targets(sampled_bond(), c)));
    }
    if (cmd == "bench") return bench();
    if (cmd == "extract") {
        const auto mapping = bead_mapping(req);
        const auto terms = bond_groups(req);
        const auto connections = req.value("connections", BeadConnections{});
        const std::string name = req.at("name");
        const std::filesystem::path out_dir = req.at("out_dir").get<std::string>();
        std::optional<std::string> mapped;
        if (req.contains("mapped_trajectory_name")) mapped = req.at("mapped_trajectory_name").get<std::string>();
        // Left empty on purpose of the call below: extraction here runs without a transform.
        const std::optional<ReferenceTransformConfig> transform;
        const TrajectoryTargetExtractor extractor(native_options(req), req.at("trajectory").get<std::string>());
        const auto x = extractor.extract_targets({name, out_dir, mapping, connections, mapped, terms, transform});
        json artifacts = json::array();
        for (const auto& a : x.artifacts) artifacts.push_back({{"path", a.path.string()}, {"kind", a.kind}});
        // Reads the target file back from disk and compares it with the set in memory, so it must
        // follow the extraction that writes the file. The file name is the request's name plus a
        // fixed ending.
        const bool reads_back = read_target_set_json(read_file((out_dir / (name + "_reference_targets.json")).string())) ==
                                x.target_set;
        return {{"artifacts", artifacts}, {"metrics", x.metrics}, {"frames_read", x.metadata.frames_read},
                {"reads_back", reads_back},
                {"bonded_stats", json::parse(vorn_common::write_json_text(x.bonded_stats, false, vorn_common::FloatText::Shortest))},
                {"target_set", json::parse(write_target_set_json(x.target_set))}};
    }
    if (cmd == "external_fit") {
        CandidateTrajectoryExtractionConfig extraction;
        extraction.native_options = native_options(req);
        extraction.mapping = bead_mapping(req);
        extraction.bonded_terms = bond_groups(req);
        JsonFileEvaluatorConfig config;
        // The extraction settings are moved into the extractor, so they have to be complete before
        // this line.
        config.candidate_extraction = std::make_shared<TrajectoryCandidateExtractor>(std::move(extraction));
        config.work_dir = req.at("work_dir").get<std::string>();
        config.command = JsonFileEvaluatorCommand{req.at("program"), req.value("args", std::vector<std::string>{})};
        config.reference_targets = read_target_set_json(read_file(req.at("reference").get<std::string>()));
        // Both flags are set so that the score comes from the candidate trajectory, whatever
        // number the outside command reports.
        config.ignore_reported_objective = config.simulation_backed_scoring = true;
        // The configuration is passed without a move because its reference targets are read again
        // for the optimiser call below.
        JsonFileObjectiveEvaluator evaluator(config);
        OptimizationConfig c;
        c.method = req.at("method");
        c.objective = "distribution_fit";
        c.max_evaluations = req.at("budget");
        c.seed = req.value("seed", 42);
        const auto report = optimize_reference_targets_with_named_evaluator(*config.reference_targets, evaluator, c, {});
        return json::parse(optimization_report_json(report));
    }
    throw std::runtime_error("unknown command: " + cmd);
}

}  // namespace

int main() {
    try {
        // Reads until end of input, so the caller has to close the pipe before an answer can
        // appear.
        const std::string text(std::istreambuf_iterator<char>(std::cin), {});
        // The whole answer is built before anything is printed, so a failure inside run leaves
        // standard output holding just the error object.
        std::cout << run(json::parse(text)).dump() << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cout << json{{"error", e.what()}}.dump() << "\n";
        return 1;
    }
}
