#include "vorn_build/validate.hpp"

#include "vorn_build/contract_json.hpp"
#include "vorn_common/agent/field_rules.hpp"
#include "vorn_common/files.hpp"
#include "vorn_common/record.hpp"
#include "vorn_common/json_text.hpp"
#include "quor_core/text_scan.hpp"
#include "quor_core/ascii_text.hpp"
#include "vorn_pack/error.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace vorn_build::contract {

using vorn_pack::agent::shared_contract::to_error;

namespace {

// The whole regular file, or the reason it could not be read: the system's error text, or one
// naming the file (not a regular file, beyond the budget); with `name_file`, always one naming it.
std::optional<std::string> read_file(const std::string& path, std::string& reason,
                                     std::uint64_t budget = vorn_common::json_document_budget, bool name_file = false) {
    try {
        return vorn_common::read_input_file(path, budget);
    } catch (const vorn_common::FileError& e) {
        reason = name_file ? e.what() : e.reason();
        return std::nullopt;
    }
}

bool is_directory(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

ErrorDetail reading_error(const RecordReadError& e) {
    const std::string path = e.path_text();
    return to_error("E_CONFIG_VALIDATION", path == "." ? std::nullopt : std::optional<std::string>(path), e.what());
}

using vorn_common::agent::FieldRule;

constexpr vorn_common::agent::RuledField kRuledFields[] = {
    {"/source_ref/bundle_path", FieldRule::Path},
    {"/artifacts/coordinates", FieldRule::Path},
    {"/artifacts/raw_coordinates", FieldRule::Path},
    {"/artifacts/build_manifest", FieldRule::Path},
    {"/artifacts/charge_manifest", FieldRule::Path},
    {"/artifacts/inpcrd", FieldRule::Path},
    {"/artifacts/topology", FieldRule::Path},
    {"/artifacts/topology_graph", FieldRule::Path},
    {"/artifacts/ensemble_manifest", FieldRule::Path},
    {"/artifacts/forcefield_ref", FieldRule::Path},
    {"/validation/cache_dir", FieldRule::Path},
    // A residue name the request gives is written into the coordinate and topology files.
    {"/target/graph_nodes/*/applied_resname", FieldRule::StructureName, 3},
    // Text the builder reads or records: modes, and the names of the bundle's tokens, ports and
    // junctions and of the request's own nodes and edges.
    {"/schema_version", FieldRule::Text},
    {"/request_id", FieldRule::Text},
    {"/source_ref/bundle_id", FieldRule::Text},
    {"/source_ref/bundle_digest", FieldRule::Text},
    {"/target/mode", FieldRule::Text},
    {"/target/repeat_unit", FieldRule::Text},
    {"/target/sequence/*", FieldRule::Text},
    {"/target/arm_sequence/*", FieldRule::Text},
    {"/target/blocks/*/token", FieldRule::Text},
    {"/target/core_token", FieldRule::Text},
    {"/target/core_junctions/*", FieldRule::Text},
    {"/target/branch_tree/token", FieldRule::Text},
    {"/target/branch_tree/children/*/parent_junction", FieldRule::Text},
    {"/target/branch_tree/children/*/child_junction", FieldRule::Text},
    {"/target/branch_tree/children/*/sequence/*", FieldRule::Text},
    {"/target/graph_root", FieldRule::Text},
    {"/target/graph_nodes/*/id", FieldRule::Text},
    {"/target/graph_nodes/*/token", FieldRule::Text},
    {"/target/graph_edges/*/id", FieldRule::Text},
    {"/target/graph_edges/*/from", FieldRule::Text},
    {"/target/graph_edges/*/from_junction", FieldRule::Text},
    {"/target/graph_edges/*/to", FieldRule::Text},
    {"/target/graph_edges/*/to_junction", FieldRule::Text},
    {"/target/termini/head", FieldRule::Text},
    {"/target/termini/tail", FieldRule::Text},
    {"/target/stereochemistry/mode", FieldRule::Text},
    {"/port_cap_overrides/*/node_id", FieldRule::Text},
    {"/port_cap_overrides/*/port", FieldRule::Text},
    {"/port_cap_overrides/*/cap/token", FieldRule::Text},
    {"/port_cap_overrides/*/cap/port", FieldRule::Text},
    {"/port_cap_overrides/*/cap/junction", FieldRule::Text},
    {"/realization/conformation_mode", FieldRule::Text},
    {"/realization/alignment_axis", FieldRule::Text},
    {"/realization/qc_policy", FieldRule::Text},
    {"/realization/relax/mode", FieldRule::Text},
    {"/conformer_policy/layout_mode", FieldRule::Text},
    {"/conformer_policy/ring_mode", FieldRule::Text},
    {"/conformer_policy/default_torsion", FieldRule::Text},
    {"/conformer_policy/branch_spread", FieldRule::Text},
    {"/conformer_policy/edge_overrides/*/edge_id", FieldRule::Text},
    {"/conformer_policy/edge_overrides/*/ring_mode", FieldRule::Text},
    {"/conformer_policy/edge_overrides/*/torsion_mode", FieldRule::Text},
    {"/validation/depth", FieldRule::Text},
    {"/validation/cache_mode", FieldRule::Text},
};

}  // namespace

std::span<const vorn_common::agent::RuledField> ruled_fields() { return kRuledFields; }

std::vector<ErrorDetail> unknown_key_warnings(std::string_view text) {
    return vorn_pack::agent::shared_contract::unknown_key_warnings<BuildRequest>(text);
}

Outcome<BuildRequest> parse_json(std::string_view text) {
    // A request is a few kilobytes; a document far beyond that is refused before it is parsed.
    if (text.size() > kMaxRequestBytes)
        return to_error("E_CONFIG_VALIDATION", std::nullopt,
                        "request document has " + std::to_string(text.size()) + " bytes; at most " +
                            std::to_string(kMaxRequestBytes) + " are read");
    BuildRequest request;
    try {
        request = read_build_request(text);
    } catch (const RecordReadError& e) {
        return reading_error(e);
    }
    // Before any file is read: a path cut at a NUL would name another file.
    if (const auto faults = vorn_common::agent::ruled_field_problems(vorn_common::write_generic(request), kRuledFields);
        !faults.empty())
        return to_error("E_CONFIG_VALIDATION", faults.front().pointer, faults.front().message);
    // The build names a residue by letters and digits only: a mark the column would hold is still
    // one the residue name would lose.
    if (request.target.graph_nodes) {
        for (std::size_t i = 0; i < request.target.graph_nodes->size(); ++i) {
            const auto& name = (*request.target.graph_nodes)[i].applied_resname;
            if (!name) continue;
            const auto mark = std::find_if(name->begin(), name->end(), [](char c) { return c != ' ' && !std::isalnum(static_cast<unsigned char>(c)); });
            if (mark == name->end()) continue;
            const std::string field = "target.graph_nodes[" + std::to_string(i) + "].applied_resname";
            return to_error("E_CONFIG_VALIDATION", "/target/graph_nodes/" + std::to_string(i) + "/applied_resname",
                            field + " holds \"" + std::string(1, *mark) + "\" (" + vorn_common::agent::shown_value(*name) +
                                "); a residue name of the build holds letters and digits only");
        }
    }
    return request;
}

Outcome<SourceBundle> load_bundle(const std::string& path) {
    std::string reason;
    // The error has no path of its own, so its text names the file.
    const auto text = read_file(path, reason, vorn_common::json_document_budget, true);
    if (!text) return to_error("E_SOURCE_LOAD", std::nullopt, "bundle read error: " + reason);
    if (!vorn_common::is_valid_utf8(*text))
        return to_error("E_SOURCE_LOAD", std::nullopt, "bundle read error: " + path + ": stream did not contain valid UTF-8");
    SourceBundle bundle;
    try {
        bundle = read_source_bundle(*text);
    } catch (const RecordReadError& e) {
        // The fault lies in the bundle, not in the request: name the file.
        ErrorDetail detail = reading_error(e);
        detail.message = path + ": " + detail.message;
        return detail;
    }
    if (bundle.schema_version != kSourceBundleSchema)
        return to_error("E_SOURCE_SCHEMA", "schema_version",
                        "unsupported source bundle schema '" + bundle.schema_version + "'; expected " + kSourceBundleSchema);
    return bundle;
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string sha256_file(const std::string& path) {
    std::string reason;
    if (is_directory(path)) throw vorn_pack::PackError::io(std::error_code(EISDIR, std::generic_category()).message());
    const auto bytes = read_file(path, reason, UINT64_MAX);
    if (!bytes) throw vorn_pack::PackError::io(reason);
    return "sha256:" + sha256_hex(*bytes);
}

Outcome<std::pair<std::uint64_t, std::string>> resolve_seed(const BuildRequest& request) {
    const Realization& r = request.realization;
    if (r.seed) return std::make_pair(*r.seed, std::string("explicit"));
    if (r.conformation_mode == "random_walk" || r.conformation_mode == "ensemble")
        return to_error("E_MISSING_SEED", "/realization/seed", r.conformation_mode + " realization requires explicit seed");
    nlohmann::json tree;
    try {
        // The value tree built in one pass; the same as `write_tree` for every value it accepts.
        tree = vorn_common::write_json_tree(request, vorn_common::FloatText::Plain);
    } catch (const std::exception&) {
        try {
            tree = write_tree(request);
        } catch (const std::exception&) {
            tree = nlohmann::json::object();
        }
    }
    tree.erase("artifacts");
    tree.erase("validation");
    std::string text;
    try {
        text = tree_compact_text(tree);
    } catch (const std::exception&) {
        text.clear();
    }
    const std::string digest = sha256_hex(text);
    return std::make_pair(static_cast<std::uint64_t>(std::stoull(digest.substr(0, 16), nullptr, 16)),
                          std::string("deterministic_default"));
}

Outcome<std::string> validation_depth(const std::string& depth) {
    if (depth == "deep" || depth == "shallow") return depth;
    return to_error("E_INVALID_REQUEST", "/validation/depth",
                    "unsupported validation depth '" + depth + "'; expected 'shallow' or 'deep'");
}

Outcome<std::string> validation_cache_mode(const std::string& mode) {
    if (mode == "off" || mode == "record" || mode == "prefer" || mode == "require") return mode;
    return to_error("E_INVALID_REQUEST", "/validation/cache_mode",
                    "unsupported validation cache_mode '" + mode + "'; expected 'off', 'record', 'prefer', or 'require'");
}

Outcome<std::string> qc_policy(const std::string& policy) {
    if (policy == "strict" || policy == "salvage") return policy;
    return to_error("E_INVALID_REQUEST", "/realization/qc_policy",
                    "unsupported qc_policy '" + policy + "'; expected 'strict' or 'salvage'");
}

Outcome<std::string> base_conformation_mode(const std::string& mode) {
    if (mode == "extended" || mode == "aligned") return std::string("extended");
    if (mode == "random_walk" || mode == "ensemble") return std::string("random_walk");
    return to_error("E_UNSUPPORTED_REALIZATION", "/realization/conformation_mode", "unsupported conformation mode '" + mode + "'");
}

std::optional<std::string> forcefield_ref_placeholder_reason(const std::string& path) {
    std::string reason;
    const auto text = read_file(path, reason);
    if (!text || !vorn_common::is_valid_utf8(*text)) return std::nullopt;
    std::string squeezed;
    for (std::size_t i = 0; i < text->size();) {
        if (const std::size_t w = quor_core::white_space_length(*text, i); w > 0) {
            i += w;
            continue;
        }
        squeezed += static_cast<char>(std::tolower(static_cast<unsigned char>((*text)[i++])));
    }
    if (squeezed == "<forcefield/>" || squeezed == "<forcefield></forcefield>") return "forcefield_ref is an empty <ForceField/> placeholder";
    for (const char* marker : {"<AtomTypes", "<Type ", "<Residues", "<Residue ", "<NonbondedForce", "<Atom "})
        if (text->find(marker) == std::string::npos)
            return "forcefield_ref does not contain AtomTypes, Residues, and NonbondedForce parameters";
    return std::nullopt;
}

}  // namespace vorn_build::contract

namespace vorn_build::contract {

bool topology_transfer_supported(const SourceBundle& bundle) {
    const auto& ref = bundle.artifacts.source_topology_ref;
    if (!ref) return false;
    const std::string name = std::filesystem::path(*ref).filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = quor_core::ascii_lower(name.substr(dot + 1));
    return ext == "prmtop";
}

vorn_common::ChargeManifest load_charge_manifest(const std::string& path) {
    std::string reason;
    if (is_directory(path)) throw vorn_pack::PackError::io(std::error_code(EISDIR, std::generic_category()).message());
    const auto text = read_file(path, reason);
    if (!text) throw vorn_pack::PackError::io(reason);
    if (!vorn_common::is_valid_utf8(*text)) throw vorn_pack::PackError::io("stream did not contain valid UTF-8");
    vorn_common::ChargeManifest manifest;
    try {
        manifest = vorn_common::charge_manifest_from_json_text(*text);
    } catch (const std::exception& e) {
        throw vorn_pack::PackError::parse(e.what());
    }
    if (manifest.schema_version != "vorn-build.charge-manifest.v1" && manifest.schema_version != "vorn-pack.charge-manifest.v1")
        throw vorn_pack::PackError::invalid("unsupported charge manifest version '" + manifest.schema_version + "'");
    return manifest;
}

}  // namespace vorn_build::contract
