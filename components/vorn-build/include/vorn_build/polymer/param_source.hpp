#pragma once
// The polymer param artefact: a training structure file, a JSON bundle that points at one, or a
// directory holding either, resolved to the path of the training structure.

#include <filesystem>
#include <string>

namespace vorn_build::polymer {

// Throws PackError: invalid config for a missing artefact, an unknown extension, a directory
// without candidates or an unsupported bundle version; I/O for an unreadable bundle; parse for a
// malformed one.
std::filesystem::path resolve_polymer_param_source(const std::string& artifact);

}  // namespace vorn_build::polymer
