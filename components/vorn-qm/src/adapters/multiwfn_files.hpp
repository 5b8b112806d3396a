#pragma once
// Work-directory helpers shared by the Multiwfn manifest writers.

#include "vorn_qm/adapters.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace vorn_qm::adapters::multiwfn {

// The first expected output with the extension `ext` (".cub", ".chg") that exists in `work_dir`.
std::optional<std::filesystem::path> first_output(const std::string& work_dir, const MultiwfnRecipe& recipe, const char* ext);

// Writes `text` to `work_dir`/`name`; its artifact (format "json", kind `kind`), or nothing when the
// write fails.
std::optional<contract::QmArtifact> write_manifest(const std::string& work_dir, const char* name, const std::string& text,
                                                   const char* kind);

}  // namespace vorn_qm::adapters::multiwfn
