#pragma once
// Value checks of a coarse-grained agent request, after the reader has settled its shape. Each
// check runs its rules in a fixed order and answers the first broken rule's message, which begins
// with the dotted path of the offending key from the request root; nothing is collected beyond it,
// nothing is read from disk and nothing is changed.

#include <optional>
#include <string>
#include <string_view>

#include <span>

#include "vorn_cg/agent/contract/request.hpp"
#include "vorn_common/agent/field_rules.hpp"
#include "vorn_cg/model/molecule.hpp"

namespace vorn_cg::agent {

// The request's fields that name files or are written into the GROMACS files the agent writes,
// with the rule each obeys; `request_validation_error` refuses a value that breaks its rule.
std::span<const vorn_common::agent::RuledField> ruled_fields();

// The most characters a `smiles` or `repeat_smiles` text may hold: RDKit's parse of a long chain
// grows with the cube of its length (about 0.2 s for 500 carbons). It also bounds the beads of a
// SMILES run (at most 500), so that its explicit exclusions stay far below their budget.
inline constexpr std::size_t kMaxSmilesLength = 500;

// The first broken rule of the whole request, or nothing when it is valid. The SMILES texts are
// parsed here; with `parsed`, the one the run maps (`smiles`, else `repeat_smiles`) is kept there
// for the run, which then does not parse it again.
std::optional<std::string> request_validation_error(const CgRequest& request,
                                                    std::optional<SmilesMolecule>* parsed = nullptr);

// The first fault of the request's files, before anything is read or written: an existing input
// that is not a readable regular file, an output that names an input (by any spelling or link),
// an output that cannot be written. Missing inputs are left to the report and the run.
std::optional<std::string> request_files_error(const CgRequest& request);

// The request unchanged when valid; otherwise throws CgError with the first broken rule's message.
CgRequest validate_request(CgRequest request);

// Section checks; `path` is the section's dotted path, which prefixes their messages.
std::optional<std::string> validate_xtb_request(const XtbRequest& xtb, std::string_view path);
std::optional<std::string> validate_sasa_request(const SasaRequest& sasa, std::string_view path);
std::optional<std::string> validate_candidate_trajectory_extraction(const CandidateTrajectoryExtractionRequest& section,
                                                                    std::string_view path);
std::optional<std::string> validate_tuning_request(const ParameterTuningRequest& tuning, const CgRequest& request);
std::optional<std::string> validate_bonded_classing(const BondedClassingRequest& classing);
std::optional<std::string> validate_bonded_term_source(const BondedTermSource& terms);
std::optional<std::string> validate_exclusion_emission(const ExclusionEmissionRequest& exclusions);
std::optional<std::string> validate_reference_transform(const ReferenceTransformRequest& transform);
std::optional<std::string> validate_precomputed_reference(const PrecomputedReferenceRequest& precomputed);
std::optional<std::string> validate_reference_metric_source(const ReferenceMetricSourceRequest& metric);

}  // namespace vorn_cg::agent
