#pragma once
// The Martini 3 force-field files carried inside the module: their SHA-256 manifest, writing them
// out, checking a user's force-field directory, and materialising the `forcefield` section of a
// coarse-grained request for one run (with the include paths its topology uses).
//
// The set has ten names. This build carries those of them that a pinned source provides byte for
// byte (`carried_forcefield_files`); operations on the carried set (inspect, install, bundled
// materialising) cover the carried files, while a user's directory must hold all ten.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn_cg {

inline constexpr std::array<const char*, 10> kMartini3Files = {
    "LICENSE",
    "NOTICE.md",
    "martini_v3.0.0.itp",
    "martini_v3.0.0_ions_v1.itp",
    "martini_v3.0.0_nucleobases_v1.itp",
    "martini_v3.0.0_phospholipids_v1.itp",
    "martini_v3.0.0_small_molecules_v1.itp",
    "martini_v3.0.0_solvents_v1.itp",
    "martini_v3.0.0_sugars_v1.itp",
    "martini_v3.0_sterols_v1.0.itp",
};
inline constexpr const char* kMartini3Kind = "martini3";
inline constexpr const char* kMartini3Version = "3.0.0";
inline constexpr const char* kMartini3DefaultInclude = "martini_v3.0.0.itp";
inline constexpr const char* kMartini3DefaultDest = "forcefields/martini3";
inline constexpr const char* kForcefieldManifestName = "vorn_cg_forcefield_manifest.json";
inline constexpr const char* kForcefieldManifestSchema = "vorn-cg.forcefield-manifest.v1";
inline constexpr const char* kBundledForcefieldRoot = "embedded:vorn-cg/assets/forcefields/martini3";

// The `forcefield` section of a coarse-grained request, defaults filled in.
struct ForcefieldRequest {
    std::string kind = "martini3";
    std::string source = "bundled";  // "bundled" or "path"
    std::optional<std::string> version;
    std::optional<std::string> path;
    std::optional<std::string> dest;  // relative to the output directory
    std::vector<std::string> include_files;
    std::string materialize = "copy";  // "copy" or "none"
    std::optional<bool> overwrite;     // absent counts as true
};

struct MaterializedForcefield {
    std::filesystem::path root;
    std::filesystem::path manifest_path;
    std::vector<std::string> include_paths;
};

// Names of the set carried by this build, in set order, and the bytes of one of them.
std::vector<std::string> carried_forcefield_files();
std::optional<std::string_view> carried_forcefield_file(std::string_view name);

std::string sha256_hex(std::string_view bytes);
// {"bytes", "path" (the bare name), "sha256"} of the file `name` under `root`. Throws CgError.
nlohmann::json file_manifest(const std::filesystem::path& root, const std::string& name);
std::vector<std::string> include_files(const ForcefieldRequest& request);

// The manifest of the files under `root`: all ten for source "path", the carried ones otherwise.
nlohmann::json manifest_json(const std::string& kind, const std::string& version, const std::string& source,
                             const std::string& root, const std::string& default_include);
// The manifest of the carried set itself, hashed in memory.
nlohmann::json bundled_manifest_json(const std::string& kind);

void ensure_martini3_files(const std::filesystem::path& directory);
void ensure_include_files(const std::filesystem::path& root, const std::vector<std::string>& includes);
std::filesystem::path source_root(const ForcefieldRequest& request);
bool forcefield_path_exists(const ForcefieldRequest& request);
void validate_request_forcefield(const ForcefieldRequest& request);

void copy_embedded_forcefield_files(const std::filesystem::path& directory, bool overwrite);
nlohmann::json install_bundled_forcefield(const std::string& kind, const std::filesystem::path& directory, bool overwrite);
MaterializedForcefield materialize_request_forcefield(const ForcefieldRequest& request,
                                                      const std::filesystem::path& out_dir);
// The files `materialize_request_forcefield` writes for `request` under `out_dir`: the copies
// and the manifest, in that order. Nothing for a destination that is not relative (refused).
std::vector<std::filesystem::path> materialized_forcefield_files(const ForcefieldRequest& request,
                                                                 const std::filesystem::path& out_dir);

}  // namespace vorn_cg
