#pragma once
// Discovery documents of the builder's agent contract: the capabilities document and the example
// source bundle. Both are fixed value trees (keys in byte order).

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace vorn_build::contract {

inline constexpr const char* kBuilderVersion = "0.1.0";

// What the builder's contract offers: document versions, accepted modes and policies with their
// defaults, artefact promises and contract flags.
nlohmann::json capabilities();

// A complete example source bundle ("example_polymer_bundle_v1").
nlohmann::json example_bundle();

// Writes the example bundle at `path` (pretty text and a line feed) and its four artefact files
// beside it: training.pdb, training.prmtop, training_charge.json and a placeholder training.ffxml.
// Returns the bundle document; throws std::runtime_error with the failing step's text.
nlohmann::json write_example_bundle(const std::string& path);

// Loads a source bundle file and checks it against its artefact files; the report lists what the
// bundle offers with every error and warning. Exit code 0 without errors, 2 otherwise.
std::pair<int, nlohmann::json> inspect_source_json(const std::string& path);

// A ready-to-edit example request of the chosen mode ("random_walk", "aligned", "extended",
// "ensemble", "sequence", "block", "random", "star", "branched", "graph" and the target mode
// names of the last five) for the bundle file at `bundle_path`; never fails.
nlohmann::json example_request_for_bundle(const std::string& mode, const std::string& bundle_path);

}  // namespace vorn_build::contract
