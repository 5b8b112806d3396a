#pragma once
// Charge tools of the QM side: tiling a deployable charge set over polymer repeats, conversion
// into the builder charge manifest "vorn-build.charge-manifest.v1", and inference of charge
// projection settings from capped MOL2 fragments. Each answers with an exit code and a document.

#include "vorn_qm/contract.hpp"

#include "vorn_structure/records.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn_qm::charge {

// Reads a QM charge manifest ("vorn-qm.charge-manifest.v1") from JSON text; throws
// vorn_common::RecordReadError.
contract::ChargeManifest read_charge_manifest(std::string_view text);

contract::VornBuildChargeManifest vorn_build_manifest(std::vector<double> charges, const std::string& source_path,
                                                      const std::string& source_model, std::optional<std::string> repeat_set,
                                                      std::optional<std::uint64_t> repeat_count,
                                                      std::optional<std::string> terminal_policy);

CodedDocument project_polymer_charges_json(const std::string& path, std::uint64_t repeat_count, const std::string& repeat_set,
                                           const std::string& terminal_policy);
CodedDocument project_charges_json(const std::string& path, std::uint64_t repeat_count, const std::string& repeat_set,
                                   const std::string& terminal_policy, const std::string& target);
CodedDocument convert_manifest_json(const std::string& path, const std::string& target, std::optional<std::uint64_t> repeat_count,
                                    std::optional<std::string> repeat_set, std::optional<std::string> terminal_policy);

// The answer of project_charges_json or convert_manifest_json before it is rendered. A builder
// manifest keeps its atom list, which may hold millions of entries, as records beside the rest of
// its document until it is written.
struct ChargeAnswer {
    std::int32_t code = 0;
    nlohmann::json document;  // without "atom_charges" while `atoms` holds them
    std::optional<std::vector<contract::VornBuildChargeAtom>> atoms;

    // The whole generic document.
    CodedDocument into_document() &&;
    // Pretty JSON text of the whole document, without a trailing line feed.
    std::string json_text() const;
};

ChargeAnswer project_charges(const std::string& path, std::uint64_t repeat_count, const std::string& repeat_set,
                             const std::string& terminal_policy, const std::string& target);
ChargeAnswer convert_manifest(const std::string& path, const std::string& target, std::optional<std::uint64_t> repeat_count,
                              std::optional<std::string> repeat_set, std::optional<std::string> terminal_policy);

// A failure of projection inference; the message is the whole report.
class ProjectionInferenceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How many complete fragment-to-training maps the fragment matching may score before it gives up.
inline constexpr std::uint64_t kMappingLimit = 200000;

// The ascending training positions that the fragment covers, found as an induced subgraph by
// element and connectivity, atom names breaking ties. Throws on failure (see infer_projection_json).
std::vector<std::uint64_t> deployable_indices_by_graph_context(const vorn_structure::MoleculeData& fragment,
                                                                const vorn_structure::MoleculeData& training,
                                                                const std::string& label, std::uint64_t limit);

CodedDocument infer_projection_json(const std::string& training_mol2, const std::string& middle_mol2,
                                    const std::optional<std::string>& start_mol2, const std::optional<std::string>& end_mol2,
                                    const std::string& policy);

}  // namespace vorn_qm::charge
