// Polymer param artefact resolution.

#include "vorn_build/polymer_param_source.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "vorn_pack/error.hpp"

namespace vorn_build::polymer {

namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 14> kDirectoryCandidates = {
    "polymer_param.json",    "polymer_source.json",  "training_oligomer.pdb", "training_oligomer.cif",
    "training_oligomer.mmcif", "training_oligomer.pdbx", "oligomer.pdb",       "oligomer.cif",
    "oligomer.mmcif",        "oligomer.pdbx",        "source.pdb",            "source.cif",
    "source.mmcif",          "source.pdbx"};

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The text after the last dot of the file name; nothing without a dot.
std::optional<std::string> extension_of(const fs::path& p) {
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    return name.substr(dot + 1);
}

std::string bundle_text_field(const nlohmann::json& value, const char* key, bool required) {
    if (!value.contains(key)) {
        if (required) throw vorn_pack::PackError::parse(std::string("missing field `") + key + "`");
        return {};
    }
    const auto& v = value.at(key);
    if (v.is_string()) return v.get<std::string>();
    if (!required && v.is_null()) return {};
    throw vorn_pack::PackError::parse(std::string("invalid type for `") + key + "`, expected a string" +
                                      (required ? "" : " or null"));
}

fs::path resolve_bundle(const fs::path& bundle) {
    std::ifstream in(bundle, std::ios::binary);
    if (!in) throw vorn_pack::PackError::io(std::strerror(errno));
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw vorn_pack::PackError::io(std::strerror(errno));
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(buf.str());
    } catch (const nlohmann::json::exception& e) {
        throw vorn_pack::PackError::parse(e.what());
    }
    std::string version, training;
    if (value.is_object()) {
        version = bundle_text_field(value, "version", true);
        training = bundle_text_field(value, "training_structure", true);
        bundle_text_field(value, "topology_ref", false);
        bundle_text_field(value, "charge_manifest", false);
    } else if (value.is_array()) {
        if (value.size() < 2 || value.size() > 4)
            throw vorn_pack::PackError::parse("invalid length " + std::to_string(value.size()) +
                                              ", expected struct PolymerParamBundle with 2 to 4 elements");
        const char* keys[] = {"version", "training_structure", "topology_ref", "charge_manifest"};
        nlohmann::json object = nlohmann::json::object();
        for (std::size_t i = 0; i < value.size(); ++i) object[keys[i]] = value[i];
        version = bundle_text_field(object, "version", true);
        training = bundle_text_field(object, "training_structure", true);
        bundle_text_field(object, "topology_ref", false);
        bundle_text_field(object, "charge_manifest", false);
    } else {
        throw vorn_pack::PackError::parse("invalid type, expected struct PolymerParamBundle");
    }
    if (version != "polymer-param-source.bundle.v1" && version != "vorn-pack.polymer-param.v1")
        throw vorn_pack::PackError::invalid("unsupported polymer param bundle version '" + version + "'");
    return bundle.parent_path() / fs::path(training);
}

}  // namespace

fs::path resolve_polymer_param_source(const std::string& artifact) {
    const fs::path path(artifact);
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        const auto ext = extension_of(path);
        const std::string lower = ext ? lower_ascii(*ext) : std::string();
        if (lower == "pdb" || lower == "cif" || lower == "mmcif" || lower == "pdbx") return path;
        if (lower == "json") return resolve_bundle(path);
        throw vorn_pack::PackError::invalid(
            "polymer param artifact must be a .json bundle or a .pdb/.cif/.mmcif/.pdbx training structure");
    }
    if (fs::is_directory(path, ec)) {
        for (const char* name : kDirectoryCandidates) {
            const fs::path candidate = path / name;
            std::error_code status_error;
            const auto st = fs::status(candidate, status_error);
            if (status_error || st.type() == fs::file_type::not_found) continue;
            return resolve_polymer_param_source(candidate.string());
        }
        throw vorn_pack::PackError::invalid("could not resolve polymer param artifact from directory '" + artifact + "'");
    }
    throw vorn_pack::PackError::invalid("polymer param artifact does not exist: " + artifact);
}

}  // namespace vorn_build::polymer
