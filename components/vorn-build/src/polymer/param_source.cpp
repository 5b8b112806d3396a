// Polymer param artefact resolution.

#include "vorn_build/polymer/param_source.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <type_traits>

#include "vorn_common/record.hpp"
#include "vorn_common/record_policies.hpp"
#include "vorn_pack/error.hpp"
#include "quor_core/ascii_text.hpp"

namespace vorn_build::polymer {

namespace {

namespace fs = std::filesystem;

// Turns an artifact path into the path of a training structure. A structure file is returned as it
// stands, a .json bundle is read and leads to the structure it names, and a directory is searched
// for the names in this table, whose order is the priority, with the first hit resolved by the
// same rules. Paths that fit none of these, and bundles that cannot be read or carry another
// version, end in a PackError.
constexpr std::array<const char*, 14> kDirectoryCandidates = {
    "polymer_param.json",    "polymer_source.json",  "training_oligomer.pdb", "training_oligomer.cif",
    "training_oligomer.mmcif", "training_oligomer.pdbx", "oligomer.pdb",       "oligomer.cif",
    "oligomer.mmcif",        "oligomer.pdbx",        "source.pdb",            "source.cif",
    "source.mmcif",          "source.pdbx"};


// The text after the last dot of the file name; nothing without a dot.
std::optional<std::string> extension_of(const fs::path& p) {
    const std::string name = p.filename().string();
    // Unlike fs::path::extension, a name that is only a dot and a suffix counts: .cif gives cif.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    return name.substr(dot + 1);
}

// A param bundle: the training structure beside it, and the optional references a bundle may
// carry (read for their types only). Also read in array form, trailing references left out.
struct PolymerParamBundle {
    std::string version;
    std::string training_structure;
    std::optional<std::string> topology_ref;
    std::optional<std::string> charge_manifest;
};

VORN_RECORD_DESCRIPTION(vorn_common::array_record, PolymerParamBundle, vorn_common::required_field("version", &R::version),
                        vorn_common::required_field("training_structure", &R::training_structure),
                        vorn_common::optional_field("topology_ref", &R::topology_ref),
                        vorn_common::optional_field("charge_manifest", &R::charge_manifest))

fs::path resolve_bundle(const fs::path& bundle) {
    std::ifstream in(bundle, std::ios::binary);
    if (!in) throw vorn_pack::PackError::io(std::strerror(errno));
    std::ostringstream buf;
    buf << in.rdbuf();
    // Only bad() is tested, so an empty file is passed on to the JSON reader as empty text.
    if (in.bad()) throw vorn_pack::PackError::io(std::strerror(errno));
    PolymerParamBundle value;
    try {
        value = vorn_common::read_json_document<PolymerParamBundle>(buf.str(), vorn_common::kValueFaultsNamePath);
    } catch (const vorn_common::RecordReadError& e) {
        throw vorn_pack::PackError::parse(e.what());
    }
    if (value.version != "polymer-param-source.bundle.v1" && value.version != "vorn-pack.polymer-param.v1")
        throw vorn_pack::PackError::invalid("unsupported polymer param bundle version '" + value.version + "'");
    // A relative name is taken from the bundle's directory: /data/a/polymer_param.json naming
    // train.cif gives /data/a/train.cif. An absolute name replaces the directory, as operator/
    // does.
    return bundle.parent_path() / fs::path(value.training_structure);
}

}  // namespace

fs::path resolve_polymer_param_source(const std::string& artifact) {
    const fs::path path(artifact);
    std::error_code ec;
    // The error_code overloads return false on failure instead of throwing, so a path whose status
    // cannot be read falls through to the last error.
    if (fs::is_regular_file(path, ec)) {
        const auto ext = extension_of(path);
        // A missing extension becomes an empty string, which matches no branch.
        const std::string lower = ext ? quor_core::ascii_lower(*ext) : std::string();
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
            // The first entry found decides: if its bundle is broken, that error ends the search
            // rather than the next name being tried. A directory under such a name is searched in
            // turn.
            return resolve_polymer_param_source(candidate.string());
        }
        throw vorn_pack::PackError::invalid("could not resolve polymer param artifact from directory '" + artifact + "'");
    }
    throw vorn_pack::PackError::invalid("polymer param artifact does not exist: " + artifact);
}

}  // namespace vorn_build::polymer
