#pragma once
// The backmap tool's JSON contract: request and result records, request validation, the schema
// and capabilities documents, and the run.

#include "vorn_cg/backmap/reconstruct.hpp"

#include <nlohmann/json.hpp>

#include "vorn_common/agent/field_rules.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_common {
class StagedOutputs;
}

namespace quor_io {
class TrajReader;
}

namespace vorn_cg::backmap_contract {

using backmap::BackmapArtifact;
using backmap::Frame;
using backmap::Vec3;

inline constexpr std::string_view kRequestSchemaVersion = "vorn-cg.backmap.v1";
inline constexpr std::string_view kResultSchemaVersion = "vorn-cg.backmap-result.v1";
inline constexpr std::string_view kHandoffSchemaVersion = "vorn-cg.backmap-minimization-handoff.v1";

std::string default_violation_policy();

// Per-frame quality gates.
struct BackmapQuality {
    // Above the rounding of every CG writer of the system: PDB keeps 0.001 Å, GRO and XTC 0.001 nm
    // per coordinate, so a bead read back from any of them is off by at most 0.0087 Å.
    double max_bead_error = 0.01;
    double max_link_bond_error = 0.25;
    double max_internal_bond_error = 1e-6;
    std::uint64_t max_chirality_inversions = 0;
    std::uint64_t max_steric_clashes = 0;
    std::string on_violation = default_violation_policy();

    bool operator==(const BackmapQuality&) const = default;
};

struct BackmapOutput {
    std::optional<std::string> out_dir;
    std::optional<std::string> prefix;
    std::vector<std::string> formats;
    bool minimization_handoff = false;

    bool operator==(const BackmapOutput&) const = default;
};

struct BackmapRequest {
    std::string schema_version;
    std::optional<std::string> plan_path;
    std::optional<BackmapArtifact> plan;
    std::vector<Frame> frames;
    std::optional<std::string> trajectory_path;
    std::optional<std::string> trajectory_format;
    std::optional<std::uint64_t> chunk_frames;
    bool include_coordinates = false;
    std::optional<std::array<Vec3, 3>> box_vectors;
    bool make_whole = false;
    BackmapQuality quality;
    BackmapOutput output;
};

struct BackmapArtifactRecord {
    std::string kind;
    std::string path;

    bool operator==(const BackmapArtifactRecord&) const = default;
};

struct BackmapResult {
    std::string schema_version{kResultSchemaVersion};
    std::string status = "completed";
    std::uint64_t frame_count = 0;
    std::uint64_t atom_count = 0;
    std::vector<backmap::BackmapAtomMetadata> atom_metadata;
    std::vector<backmap::BackmapDiagnostics> diagnostics;
    std::vector<std::vector<Vec3>> coordinates;
    std::vector<BackmapArtifactRecord> artifacts;
    std::vector<std::string> warnings;
};

// Reads request text (form only); throws vorn_common::RecordReadError.
BackmapRequest read_request(std::string_view text);

// The request's fields that name files, with the rule each obeys (`validate_request` refuses a
// value that breaks its rule).
std::span<const vorn_common::agent::RuledField> ruled_fields();

// The first broken rule of a request, as its message; throws CgError.
void validate_request(const BackmapRequest& request);

// The first fault of the request's files, before anything is read or written: an existing input
// (the plan file, the trajectory) that is not a readable regular file, an output that names an input (by any
// spelling or link), an output that cannot be written.
std::optional<std::string> request_files_error(const BackmapRequest& request);

// The plan of a request: the plan file read and parsed (errors name the file), or the inline
// plan, whose schema identifier must be the plan's; throws CgError.
backmap::BackmapPlan load_request_plan(const BackmapRequest& request);

// The beads a frame must hold for `plan`: one more than its largest target bead index.
std::size_t plan_bead_count(const backmap::BackmapPlan& plan);

// The first fault of the plan against the request: a plan without residue templates or an inline
// frame whose bead count is not the plan's; throws CgError. The trajectory is checked by
// `open_request_trajectory`.
void check_plan_for_request(const BackmapRequest& request, const backmap::BackmapPlan& plan);

// The request's trajectory file, open at its first frame, once its bead count has been found to
// be the plan's; throws CgError naming the file.
std::unique_ptr<quor_io::TrajReader> open_request_trajectory(const BackmapRequest& request, const backmap::BackmapPlan& plan);

// "trajectory_path: <file>: frame <f> bead <b> is not a finite number".
std::string non_finite_bead_message(const BackmapRequest& request, std::size_t frame, std::size_t bead);

// Reads the request's whole trajectory (`open_request_trajectory`), refusing the first bead that
// is not a finite number (`non_finite_bead_message`) or a frame that cannot be read, naming the
// file; throws CgError.
void check_trajectory_beads(const BackmapRequest& request, const backmap::BackmapPlan& plan);

// Reads and validates request text, its files included; throws CgError "parse backmap request: " and
// the reader's own message (field, line, column) for text that is not a request, or the first broken
// rule's message. Validation refuses impossible boxes, plan files that cannot be read, and plans
// that cannot serve the request (see `check_plan_for_request`); `validate_request_json` also reads
// the trajectory (`check_trajectory_beads`), which the run reads as it rebuilds. With `plan`, the plan that validation loaded
// is kept there for the run, which then does not read it again.
BackmapRequest read_valid_request(std::string_view text, std::optional<backmap::BackmapPlan>* plan = nullptr);

// (0, valid report) or (2, invalid report with code "vorn_cg.backmap_invalid_request").
std::pair<int, nlohmann::json> validate_request_json(std::string_view text);

// The JSON Schema of "request" or "result", pretty-printed; throws CgError for another kind.
std::string schema_json(std::string_view kind);
nlohmann::json request_schema();
nlohmann::json result_schema();

nlohmann::json capabilities();

// Applies the quality gates to one frame: under "error" a failed gate throws CgError with the
// frame's quality message, under "warn" the message is appended to `warnings`.
void enforce_quality(const BackmapRequest& request, std::size_t frame, const backmap::BackmapDiagnostics& diagnostics,
                     std::vector<std::string>& warnings);

// Makes the bead molecules whole in the box by walking them along their bonds: beads are joined
// where a template bond or a link joins their atoms, directly or through atoms of no bead; each
// molecule keeps its lowest-numbered bead in place. Throws CgError.
Frame make_whole_cg(const Frame& positions, const backmap::BackmapPlan& plan, const std::optional<std::array<Vec3, 3>>& box);

// Runs a validated request: the plan, frames inline or streamed from the trajectory, the quality
// gates, the output files and the hand-off. Throws CgError (or the writers' and readers' errors).
BackmapResult run_request(BackmapRequest request);

// Rebuilds the first frame as the run does and refuses it, naming the file and the atom, when
// a requested PDB or GRO file's columns cannot hold one of its atoms. Throws CgError.
void check_structure_columns(const BackmapRequest& request, const backmap::BackmapPlan& plan);

// (0, result) or (1, failure object with code "vorn_cg.backmap_failed"); never throws.
std::pair<int, nlohmann::json> run_request_json(std::string_view text);

// With `enabled`, stages "<stem>_minimization_handoff.json" in `dir` among the run's outputs:
// minimisation required, the first PDB or GRO artefact as starting coordinates, and every frame's
// diagnostics; then appends its artefact record. Throws CgError.
void append_minimization_handoff(bool enabled, const std::filesystem::path& dir, const std::string& stem,
                                 const std::vector<backmap::BackmapDiagnostics>& diagnostics,
                                 std::vector<BackmapArtifactRecord>& artifacts, vorn_common::StagedOutputs& outputs);

// A double in its shortest round-trip text without an exponent ("1", "0.00001", "NaN").
std::string plain_number(double value);

// The result as a generic JSON value (keys in byte order, non-finite numbers as null).
nlohmann::json result_json(const BackmapResult& result);

}  // namespace vorn_cg::backmap_contract

namespace vorn_common {
template <class R>
struct RecordDescription;
}

namespace vorn_cg::backmap_contract {
vorn_common::RecordDescriber<BackmapQuality> describe_record;
vorn_common::RecordDescriber<BackmapOutput> describe_record;
vorn_common::RecordDescriber<BackmapRequest> describe_record;
vorn_common::RecordDescriber<BackmapArtifactRecord> describe_record;
vorn_common::RecordDescriber<BackmapResult> describe_record;
}  // namespace vorn_cg::backmap_contract
