/*
 * Proposes parameter vectors from a surrogate model fitted to past evaluations, and stores enough
 * of a run to resume it. An optional BoConfig is resolved into BoSettings, which the startup,
 * selection and penalty helpers and the optimiser all take. Selected evaluation records supply the
 * rows for GaussianProcess::fit, and the mean and sigma it predicts for a point feed
 * acquisition_score. BoCheckpoint keeps the evaluations together with the generator state, since a
 * continued run depends on both.
 */
#pragma once
// Bayesian optimiser: settings, Latin-hypercube start design, a Matérn 5/2 Gaussian-process
// surrogate on normalised coordinates, expected improvement and its logarithm, the training-set
// policy with failure handling, resumable checkpoints and the run loop.

#include "quor_core/chacha.hpp"
#include "vorn_cg/fitting/checkpoint.hpp"
#include "vorn_cg/fitting/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn_cg::optimize::bo {

enum class AcquisitionKind { ExpectedImprovement, LogExpectedImprovement };
enum class BoAlgorithm { GpExpectedImprovement };
enum class FailureKind { Penalize, ExcludeFromGp, ModelAsConstraint };

struct FailureHandling {
    FailureKind kind = FailureKind::Penalize;
    std::optional<double> penalty;  // Penalize only
};

// The three keep counts add up to the cap by default: 32 + 48 + 48 = 128. Raising one of them
// alone makes the sum exceed max_points.
struct TrainingSetPolicy {
    std::uint64_t max_points = 128;
    std::uint64_t keep_best = 32;
    std::uint64_t keep_recent = 48;
    std::uint64_t keep_diverse = 48;
};

// Fields are optional so that a value left out can be told apart from one given explicitly, even
// when the two would be equal.
struct BoConfig {
    std::optional<std::uint64_t> n_startup_trials;
    std::optional<std::uint64_t> n_candidates;
    std::optional<double> noise_variance;
    std::optional<TrainingSetPolicy> training_set_policy;
    std::optional<std::uint64_t> checkpoint_interval_evaluations;
    std::optional<FailureHandling> failure_handling;
    std::optional<std::string> algorithm;  // not consulted
    std::optional<std::string> acquisition;
    std::optional<std::string> checkpoint_path;
    std::optional<bool> resume_from_checkpoint;
    std::optional<std::string> evaluator_signature;
};

// The training-set numbers repeat the defaults of TrainingSetPolicy as separate literals, so a
// change to one set must be made in the other as well.
struct BoSettings {
    // Stays optional after resolution because the settings do not hold the number of parameters;
    // startup_count receives it separately as dimension.
    std::optional<std::uint64_t> n_startup_trials;
    std::optional<std::uint64_t> n_candidates;
    // This is a variance, not a deviation: 1e-6 corresponds to a standard deviation of 0.001.
    double noise_variance = 1e-6;
    std::uint64_t max_points = 128;
    std::uint64_t keep_best = 32;
    std::uint64_t keep_recent = 48;
    std::uint64_t keep_diverse = 48;
    std::uint64_t checkpoint_interval_evaluations = 1;
    AcquisitionKind acquisition = AcquisitionKind::LogExpectedImprovement;
    FailureKind failure_handling = FailureKind::Penalize;
    std::optional<double> failure_penalty;
    std::optional<std::string> checkpoint_path;
    bool resume_from_checkpoint = false;
    std::optional<std::string> evaluator_signature;

    static BoSettings from_config(const BoConfig* config);
};

std::size_t startup_count(const BoSettings& settings, std::size_t dimension);
// The generator is passed by mutable reference, so the order of calls affects which numbers each
// point receives and must stay fixed for a seed to reproduce a run.
std::vector<double> latin_hypercube_point(std::span<const ParameterBound> bounds, std::size_t k, std::size_t n,
                                          quor_core::ChaChaRng& rng);
// The result holds positions in records, the form min_distance takes as selected. Reordering or
// erasing records makes those positions stale.
std::vector<std::size_t> select_training_indices(const std::vector<EvaluationRecord>& records, const BoSettings& settings);
double training_penalty(const std::vector<EvaluationRecord>& records, const BoSettings& settings);
double min_distance(std::span<const double> point, const std::vector<EvaluationRecord>& records,
                    const std::vector<std::size_t>& selected);

// Forward substitution with a lower-triangular n x n matrix stored row-major.
std::vector<double> solve_lower(const std::vector<double>& lower, std::size_t n, std::span<const double> rhs);

struct Prediction {
    double mean = 0.0;
    double sigma = 0.0;
};

class GaussianProcess {
public:
    // Nothing for fewer than two rows or a failed factorisation.
    static std::optional<GaussianProcess> fit(const std::vector<std::vector<double>>& inputs, std::span<const double> targets,
                                              double noise_variance);
    Prediction predict(std::span<const double> point) const;

    const std::vector<double>& length_scales() const noexcept { return length_scales_; }
    double y_mean() const noexcept { return y_mean_; }
    double y_std() const noexcept { return y_std_; }

private:
    double kernel(std::span<const double> a, std::span<const double> b) const;

    std::vector<std::vector<double>> train_inputs_;
    std::vector<double> alpha_;
    // Entry (i, j) sits at i * m_ + j, so with m_ = 3 row 2, column 1 is element 7.
    std::vector<double> cholesky_;  // m x m, row-major, zeros above the diagonal
    std::size_t m_ = 0;
    std::vector<double> length_scales_;
    std::vector<double> inverse_scales_;
    double y_mean_ = 0.0;
    double y_std_ = 1.0;
};

double normal_pdf(double z);
// Abramowitz-Stegun 26.2.17; 0 below -8 and 1 above 8.
double normal_cdf(double z);
// The two kinds score on different scales: an expected improvement of 0.01 has a natural logarithm
// of about -4.6. Compare scores only within one kind, and do not read a negative logarithmic score
// as a bad candidate.
double acquisition_score(AcquisitionKind kind, double best, double mean, double sigma);

// ---------------------------------------------------------------------------------------------
// Checkpoints

inline constexpr const char* kBoCheckpointSchema = "vorn-cg.bo-checkpoint.v1";

struct BoCheckpoint {
    std::string schema_version = kBoCheckpointSchema;
    BoAlgorithm algorithm = BoAlgorithm::GpExpectedImprovement;
    AcquisitionKind acquisition = AcquisitionKind::LogExpectedImprovement;
    std::uint64_t seed = 0;
    // Compared by position and with exact limits, so reordering the bounds or changing a limit
    // from 0.5 to 0.5001 gives a different signature.
    std::vector<BoundSignature> bound_signature;
    std::string objective_signature;
    std::optional<std::string> evaluator_signature;
    std::vector<EvaluationRecord> evaluations;
    std::vector<double> best_parameters;
    double best_value = 0.0;
    // Holds the stream and next word position besides the key, so a restored generator continues
    // the sequence instead of repeating draws already used.
    RngState rng;
};

vorn_common::EnumDescriber<AcquisitionKind> describe_enum;
vorn_common::EnumDescriber<BoAlgorithm> describe_enum;
vorn_common::RecordDescriber<BoCheckpoint> describe_record;

std::string write_checkpoint_json(const BoCheckpoint& checkpoint);
void save_checkpoint(const std::filesystem::path& path, const BoCheckpoint& checkpoint);
std::optional<BoCheckpoint> load_checkpoint(const std::filesystem::path& path, AcquisitionKind acquisition, std::uint64_t seed,
                                            std::span<const ParameterBound> bounds, const std::string& objective_signature,
                                            const std::optional<std::string>& evaluator_signature);

// ---------------------------------------------------------------------------------------------
// Run loop

class BayesianOptimizer final : public Optimizer {
public:
    // Settings and signature are taken by value and moved into members, so the caller's objects
    // need not outlive the optimiser.
    BayesianOptimizer(BoSettings settings, std::string objective_signature, std::uint64_t seed)
        : settings_(std::move(settings)), objective_signature_(std::move(objective_signature)), seed_(seed) {}

    OptimizationResult optimize(std::span<const ParameterBound> bounds, ObjectiveEvaluator& evaluator,
                                std::span<const InitialGuess> initial_guesses, std::size_t max_evaluations) override;

private:
    BoSettings settings_;
    std::string objective_signature_;
    std::uint64_t seed_;
};

}  // namespace vorn_cg::optimize::bo
