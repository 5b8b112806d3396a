#pragma once
// Fuzzy self-tuning particle swarm: settings, particles and their controls, the swarm helpers
// (reboot, elites, population decrease), the fuzzy rules, resumable checkpoints and the run loop.
// Every random draw of a run comes from one seeded ChaCha12 generator, so a run is reproduced by
// its seed and resumed exactly from its checkpoint.

#include "quor_core/chacha.hpp"
#include "vorn_cg/fitting/checkpoint.hpp"
#include "vorn_cg/fitting/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn_cg::optimize::pso {

struct PsoConfig {
    std::optional<bool> fuzzy_self_tuning;
    std::optional<bool> fuzzy_adapt_inertia;
    std::optional<bool> fuzzy_adapt_cognitive;
    std::optional<bool> fuzzy_adapt_social;
    std::optional<bool> fuzzy_adapt_min_velocity;
    std::optional<bool> fuzzy_adapt_max_velocity;
    std::optional<bool> reboot_stalled_particles;
    std::optional<std::uint64_t> reboot_after_local_stall_iterations;
    std::optional<std::string> restart_strategy;
    std::optional<bool> linear_population_decrease;
    std::optional<std::uint64_t> max_iterations_without_global_best;
    std::optional<std::string> checkpoint_path;
    std::optional<std::uint64_t> checkpoint_interval_evaluations;
    std::optional<bool> resume_from_checkpoint;
    // Accepted and without effect: every parameter is continuous.
    std::optional<bool> discrete_probability_dilation;
    std::optional<double> discrete_probability_dilation_alpha;
};

struct ParticleControls {
    double inertia = 0.65;
    double cognitive = 1.4;
    double social = 1.4;
    double max_velocity_fraction = 1.0;
    double min_velocity_fraction = 0.0;

    bool operator==(const ParticleControls&) const = default;
};

struct PsoSettings {
    std::optional<std::string> checkpoint_path;
    ParticleControls initial_controls;
    std::uint64_t max_iterations_without_global_best = 6;
    std::uint64_t reboot_after_local_stall_iterations = 30;
    std::uint64_t checkpoint_interval_evaluations = 0;
    bool fuzzy_self_tuning = true;
    bool reboot_stalled_particles = false;
    bool restart_recombine = false;
    bool linear_population_decrease = false;
    bool resume_from_checkpoint = false;
    bool fuzzy_adapt_inertia = true;
    bool fuzzy_adapt_cognitive = true;
    bool fuzzy_adapt_social = true;
    bool fuzzy_adapt_min_velocity = true;
    bool fuzzy_adapt_max_velocity = true;

    static PsoSettings from_config(const PsoConfig* config);
};

struct Particle {
    std::vector<double> position;
    std::vector<double> velocity;
    std::vector<double> personal_best;
    double current_value = 0.0;
    double personal_value = 0.0;
    std::uint64_t local_stall_iterations = 0;
    ParticleControls controls;

    bool operator==(const Particle&) const = default;
};

void reboot_particle(Particle& particle, std::span<const ParameterBound> bounds, const std::vector<std::vector<double>>& elites,
                     quor_core::ChaChaRng& rng, const PsoSettings& settings);
std::vector<std::vector<double>> elite_personal_bests(const std::vector<Particle>& particles, std::size_t count);
void maybe_decrease_population(std::vector<Particle>& particles, std::size_t dimension, std::size_t max_evaluations,
                               std::size_t done, const PsoSettings& settings);

// ---------------------------------------------------------------------------------------------
// Fuzzy self-tuning

struct FuzzyMemberships {
    double better = 0, same = 0, worse = 0, near = 0, medium = 0, far = 0;
};
FuzzyMemberships fuzzy_memberships(double phi, double delta);
// The controls the six terms vote for; the initial controls when the total weight is ~0.
ParticleControls fuzzy_outputs(const FuzzyMemberships& m, const ParticleControls& initial);
// The particle's new controls after an evaluation (switches applied).
ParticleControls fuzzy_controls(double moved, double to_best, double value, double old_value, double worst_value,
                                double global_value, double diagonal, const PsoSettings& settings);

// ---------------------------------------------------------------------------------------------
// Checkpoints

inline constexpr const char* kPsoCheckpointSchema = "vorn-cg.pso-checkpoint.v1";

struct PsoCheckpoint {
    std::string schema_version = kPsoCheckpointSchema;
    std::uint64_t seed = 0;
    std::vector<BoundSignature> bound_signature;
    std::vector<Particle> particles;
    std::vector<double> global_best;
    double global_value = 0.0;
    double worst_value = 0.0;
    std::vector<EvaluationRecord> evaluations;
    std::uint64_t iterations_without_global_best = 0;
    RngState rng;
};

std::string write_checkpoint_json(const PsoCheckpoint& checkpoint);
void save_checkpoint(const std::filesystem::path& path, const PsoCheckpoint& checkpoint);
// The stored checkpoint when it reads, has this schema id and seed and the same bound signature.
std::optional<PsoCheckpoint> load_checkpoint(const std::filesystem::path& path, std::uint64_t seed,
                                             std::span<const ParameterBound> bounds);

vorn_common::RecordDescriber<ParticleControls> describe_record;
vorn_common::RecordDescriber<Particle> describe_record;
vorn_common::RecordDescriber<PsoCheckpoint> describe_record;

// ---------------------------------------------------------------------------------------------
// Run loop

class PsoOptimizer final : public Optimizer {
public:
    PsoOptimizer(std::optional<std::size_t> swarm_size, PsoSettings settings, std::uint64_t seed)
        : swarm_size_(swarm_size), settings_(std::move(settings)), seed_(seed) {}

    // Bounds must be usable (`invalid_bound_message` gives nothing); otherwise no draw is made
    // and the result is empty with value +inf.
    OptimizationResult optimize(std::span<const ParameterBound> bounds, ObjectiveEvaluator& evaluator,
                                std::span<const InitialGuess> initial_guesses, std::size_t max_evaluations) override;

private:
    std::optional<std::size_t> swarm_size_;
    PsoSettings settings_;
    std::uint64_t seed_;
};

}  // namespace vorn_cg::optimize::pso
