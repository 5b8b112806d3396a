// Artefact paths, digests, hand-off level, diagnostics, alignment and the force-field copy.

#include "vorn_build/run/artifacts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "quor_core/text_scan.hpp"
#include "quor_core/ascii_text.hpp"
#include "vorn_build/polymer/qc.hpp"
#include "vorn_build/validate.hpp"
#include "vorn_pack/error.hpp"
#include "vec3_ops.hpp"

namespace vorn_build::run {

namespace fs = std::filesystem;
using vorn_pack::agent::shared_contract::to_error;
using vorn_pack::agent::shared_contract::to_warning;

namespace {

// A path's text with bytes that are not UTF-8 replaced (the replacement character).
std::string path_text(const fs::path& p) {
    const std::string raw = p.string();
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        const auto c = static_cast<unsigned char>(raw[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= raw.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
        if (ok) {
            out.append(raw, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

bool valid_utf8(const std::string& s) { return path_text(fs::path(s)) == s; }

// Directory and stem of a member base path, with their fallbacks.
std::pair<fs::path, std::string> directory_and_stem(const std::string& base) {
    const fs::path p(base);
    // A path without a file name (empty, or only a root) has no usable parent either.
    const fs::path dir = p.has_filename() ? p.parent_path() : fs::path(".");
    std::string stem = p.has_filename() ? p.stem().string() : std::string();
    if (stem.empty() || !valid_utf8(stem)) stem = "polymer";
    return {dir, stem};
}

std::optional<std::string> digest_of(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    try {
        return contract::sha256_file(*path);
    } catch (...) {
        return std::nullopt;
    }
}

using Vec = std::array<float, 3>;
using vec3::cross, vec3::dot, vec3::norm, vec3::sub;

Vec axis_vector(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    text = quor_core::ascii_lower(text);
    if (text == "x" || text == "+x") return {1, 0, 0};
    if (text == "-x") return {-1, 0, 0};
    if (text == "y" || text == "+y") return {0, 1, 0};
    if (text == "-y") return {0, -1, 0};
    if (text == "-z") return {0, 0, -1};
    return {0, 0, 1};
}

}  // namespace

std::map<std::string, std::string> artifact_path_map(const ArtifactRequest& a) {
    std::map<std::string, std::string> map;
    const auto put = [&](const char* key, const std::optional<std::string>& path) {
        if (path) map.emplace(key, *path);
    };
    map.emplace("coordinates", a.coordinates);
    put("raw_coordinates", a.raw_coordinates);
    map.emplace("build_manifest", a.build_manifest);
    map.emplace("charge_manifest", a.charge_manifest);
    put("inpcrd", a.inpcrd);
    put("topology", a.topology);
    put("topology_graph", a.topology_graph);
    put("ensemble_manifest", a.ensemble_manifest);
    put("forcefield_ref", a.forcefield_ref);
    return map;
}

std::string derived_member_path(const std::string& base, std::size_t index) {
    const auto [dir, stem] = directory_and_stem(base);
    const fs::path p(base);
    std::string ext = p.has_filename() ? p.extension().string() : std::string();
    ext = ext.size() > 1 ? ext.substr(1) : std::string();
    if (ext.empty() || !valid_utf8(ext)) ext = "pdb";
    char number[32];
    std::snprintf(number, sizeof number, "%03zu", index + 1);
    return path_text(dir / (stem + ".member_" + number + "." + ext));
}

std::string default_ensemble_manifest_path(const std::string& base) {
    const auto [dir, stem] = directory_and_stem(base);
    return path_text(dir / (stem + ".ensemble.json"));
}

void replace_json_path_strings(nlohmann::json& value, const std::map<std::string, std::string>& map) {
    if (value.is_string()) {
        const auto it = map.find(value.get_ref<const std::string&>());
        if (it != map.end()) value = it->second;
    } else if (value.is_array() || value.is_object()) {
        for (auto& item : value) replace_json_path_strings(item, map);
    }
}

std::string member_path(std::size_t count, std::size_t index, const std::string& requested) {
    return count == 1 ? requested : derived_member_path(requested, index);
}

nlohmann::json artifact_digests_value(const ArtifactRequest& a) {
    nlohmann::json out = nlohmann::json::object();
    const auto put = [&](const char* key, const std::optional<std::string>& path) {
        const auto d = digest_of(path);
        out[key] = d ? nlohmann::json(*d) : nlohmann::json(nullptr);
    };
    put("coordinates", a.coordinates);
    put("raw_coordinates", a.raw_coordinates);
    put("charge_manifest", a.charge_manifest);
    put("inpcrd", a.inpcrd);
    put("topology", a.topology);
    put("topology_graph", a.topology_graph);
    put("ensemble_manifest", a.ensemble_manifest);
    put("forcefield_ref", a.forcefield_ref);
    return out;
}

void canonicalize_artifact_summary(nlohmann::json& value) {
    if (!value.is_object()) return;
    for (const char* key : {"coordinates", "raw_coordinates", "build_manifest", "charge_manifest", "inpcrd", "topology",
                            "topology_graph", "ensemble_manifest", "forcefield_ref"}) {
        const auto it = value.find(key);
        if (it != value.end() && !it->is_null()) *it = "<artifact:" + std::string(key) + ">";
    }
}

Handoff handoff_level_and_limitations(TopologyRoute route, bool forcefield_ref_requested, bool net_charge_known,
                                      bool salvaged, const std::string& quality, const std::string& conformation_mode,
                                      const std::string& target_mode, const polymer::BuildQcReport& qc,
                                      std::size_t straight_bond_angles, std::size_t bonds_through_rings) {
    contract::HandoffFacts facts;
    facts.acceptance_state = acceptance_state(salvaged);
    facts.topology_transfer_mode = route == TopologyRoute::transfer     ? "residue_filtered_with_bonds"
                                   : route == TopologyRoute::forcefield ? "forcefield_ref"
                                   : route == TopologyRoute::synthetic  ? "synthetic_uff_like"
                                                                        : "none";
    facts.training_source_quality = quality;
    facts.charge_source_found = net_charge_known;
    // A bonded angle of 180 degrees has no defined gradient: minimisers stall on it or return
    // coordinates that are not numbers, so such a structure is not handed off as minimisable.
    facts.minimizable = contract::structure_is_minimizable(qc, conformation_mode, target_mode) && straight_bond_angles == 0;
    facts.forcefield_ref_artifact = forcefield_ref_requested;
    Handoff out{contract::handoff_level(facts), contract::handoff_limitations(facts)};
    // A bond threaded through a ring is pulled back out by no minimiser, whatever the parameters:
    // on every route such a structure is handed off as a graph only, and says why.
    if (bonds_through_rings > 0) {
        out.level = "graph_bonded_only";
        out.limitations.emplace_back("bond_through_ring");
    }
    return out;
}

std::optional<ErrorDetail> ring_piercing_warning(const vorn_structure::PackOutput& structure,
                                                  const std::vector<polymer::RingPiercing>& found) {
    if (found.empty()) return std::nullopt;
    const auto atom = [&](std::size_t i) {
        const auto& a = structure.atoms[i];
        return std::to_string(i + 1) + " (" + std::string(quor_core::trim_white_space(a.name)) + " of residue " +
               std::to_string(a.resid) + ")";
    };
    const auto& first = found.front();
    std::string ring;
    for (std::size_t i : first.ring) ring += (ring.empty() ? "" : ", ") + std::to_string(i + 1);
    return to_warning("W_BOND_THROUGH_RING", "/realization/conformation_mode",
                      std::to_string(found.size()) + " bond(s) of the built structure pass through a ring, which no " +
                          "minimiser undoes; first the bond of atoms " + atom(first.a) + " and " + atom(first.b) +
                          " through the ring of atoms " + ring + " of residue " +
                          std::to_string(structure.atoms[first.ring.front()].resid) +
                          "; build again with another seed or conformation mode");
}

FailureDiagnostics failure_diagnostics(const std::string& phase, const polymer::BuildQcReport* qc,
                                       const AppliedJunctions& junctions, OverlapStatusSummary overlap,
                                       std::optional<std::string> debug_coordinates,
                                       std::optional<std::string> raw_coordinates) {
    FailureDiagnostics d;
    d.phase = phase;
    if (qc) d.qc = *qc;
    d.applied_junctions = junctions;
    d.overlap_status = std::move(overlap);
    d.debug_coordinates = std::move(debug_coordinates);
    d.raw_coordinates = std::move(raw_coordinates);
    return d;
}

std::vector<ErrorDetail> qc_failure_warnings(const std::string& staged_path, const std::optional<std::string>& raw_path) {
    std::vector<ErrorDetail> out;
    out.push_back(to_warning("W_DEBUG_ARTIFACT", "/artifacts/coordinates",
                             "staged debug coordinates retained at '" + path_text(fs::path(staged_path)) +
                                 "' for recovery/debugging; final build artifacts were not written"));
    if (raw_path)
        out.push_back(to_warning("W_DEBUG_ARTIFACT", "/artifacts/raw_coordinates",
                                 "raw debug coordinates retained at '" + *raw_path + "' for recovery/debugging"));
    return out;
}

ErrorDetail source_fallback_qc_warning(const std::string& parameter_source, const std::string& failure) {
    return to_warning("W_SOURCE_FALLBACK_QC", "/source_ref/bundle_path",
                      "training source fallback '" + parameter_source +
                          "' kept the build moving despite QC failure; downstream minimization is expected: " + failure);
}

ErrorDetail salvage_warning(const std::string& failure) {
    return to_warning("W_SALVAGED_BUILD", "/realization/qc_policy",
                      "QC failed under salvage mode; non-final outputs were written for recovery/minimization: " + failure);
}

void rotate_output_along_axis(std::vector<vorn_structure::AtomRecord>& atoms, const std::string& axis) {
    if (atoms.empty()) return;
    const Vec t = axis_vector(axis);
    Vec c{0, 0, 0};
    for (const auto& a : atoms)
        for (int k = 0; k < 3; ++k) c[k] += a.position[k];
    for (int k = 0; k < 3; ++k) c[k] /= static_cast<float>(atoms.size());
    Vec d = sub(atoms.back().position, atoms.front().position);
    if (norm(d) <= 1e-6f) d = {1, 0, 0};
    const float cos_theta = std::clamp(dot(d, t) / std::max(norm(d) * norm(t), 1e-6f), -1.0f, 1.0f);
    const float theta = std::acos(cos_theta);
    Vec k = cross(d, t);
    const float lk = norm(k);
    k = lk > 1e-6f ? Vec{k[0] / lk, k[1] / lk, k[2] / lk} : Vec{0, 0, 1};
    const float cs = std::cos(theta), sn = std::sin(theta);
    for (auto& a : atoms) {
        const Vec v = sub(a.position, c);
        const Vec kv = cross(k, v);
        const float kd = dot(k, v) * (1.0f - cs);
        for (int i = 0; i < 3; ++i) a.position[i] = c[i] + v[i] * cs + kv[i] * sn + k[i] * kd;
    }
}

std::optional<ErrorDetail> copy_forcefield_artifact(const std::string& source, const std::string& destination) {
    const fs::path dest(destination);
    const fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Each failure names the file or folder it met.
    if (ec)
        return to_error("E_OUTPUT_WRITE", "/artifacts/forcefield_ref",
                        vorn_pack::PackError::io(dir.string() + ": " + ec.message()).what());
    fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) return to_error("E_OUTPUT_WRITE", "/artifacts/forcefield_ref", destination + ": " + ec.message());
    return std::nullopt;
}

}  // namespace vorn_build::run
