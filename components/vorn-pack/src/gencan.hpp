#pragma once
// GENCAN: box-constrained minimisation of the packing objective over the poses of the molecules
// being placed. Truncated Newton inside the current face (conjugate gradients with finite-
// difference Hessian-vector products), spectral projected gradient to leave it.

#include <cstddef>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "gencan_objective.hpp"
#include "vorn_pack/streaming.hpp"

namespace vorn_pack {

// Throws PackError (Placement) "missing template entry" or "molecule atom count does not match
// template".
std::vector<MolInfo> build_mol_info(const std::vector<StructureSpec>& structures, std::span<const AtomRecord> atoms,
                                    const std::vector<std::size_t>& mol_structures,
                                    const std::vector<TemplateEntry>& templates, std::optional<std::size_t> active_spec,
                                    std::optional<std::size_t> active_mol);

// One GENCAN call: the packing state it moves (atoms, positions and poses are updated) and which
// molecules move: every one, those of structure `active_spec`, or molecule `active_mol`.
struct GencanProblem {
    // What the call reads.
    const PackConfig& config;
    const std::vector<AtomParams>& params;
    const std::vector<std::size_t>& mol_structures;
    const std::vector<TemplateEntry>& templates;
    const std::optional<quor_core::PbcBox>& pbc;
    // What it moves.
    std::vector<AtomRecord>& atoms;
    std::vector<Row3>& positions;
    std::vector<Pose>& poses;
    // Which molecules move.
    bool include_overlap;
    std::optional<std::size_t> active_spec;
    std::optional<std::size_t> active_mol;
};

Evaluation optimize_gencan(const GencanProblem& problem, const StreamEmitter& emitter);

Evaluation evaluate_state(const PackConfig& config, const std::vector<AtomRecord>& atoms,
                          const std::vector<Row3>& positions, const std::vector<AtomParams>& params,
                          const std::vector<std::size_t>& mol_structures, const std::vector<TemplateEntry>& templates,
                          const std::optional<quor_core::PbcBox>& pbc, bool use_short_tol, bool include_overlap,
                          std::optional<std::size_t> active_spec, std::optional<std::size_t> active_mol,
                          ObjectiveBuffer& buffer);

// The largest relative error |fd - g_i| / max(|fd|, |g_i|) between the gradient `g` and central
// differences fd of `f` over the first `count` variables of `x`, with steps of 1e-4 scaled by
// max(1, |x_i|). The objective is summed in single precision, so a difference of f(x + h) and
// f(x - h) resolves the slope only to some units in the last place of f divided by the step: a
// component whose error stays within that resolution is not counted (neither a small true slope
// nor its rounding noise can be told apart there).
float gradient_check_error(std::span<const float> x, std::span<const float> g, std::size_t count,
                           const std::function<float(std::span<const float>)>& f);

// The largest atom radius, from 0; NaN radii are passed over.
float largest_radius(std::span<const AtomParams> params);

// "{:.3e}" in the exponent form the packer prints: 2.500e-2.
std::string format_exp3(float v);
// Whether the environment variable is set to valid text (the empty text included).
bool env_switch(const char* name);

}  // namespace vorn_pack
