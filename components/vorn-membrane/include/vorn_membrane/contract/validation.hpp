#pragma once
// Validation of a membrane build request that has been read and whose stacks have been expanded:
// the rules run field by field in a fixed order and the first broken one ends the check with its
// message (a path such as "membranes[0].leaflets[1].side" leads every message).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_membrane/contract/request.hpp"

namespace vorn_membrane {

// Budgets of one build, far above real systems of a few million beads: a request past them is
// refused at validation instead of growing without bound in the build.
inline constexpr float kMaxBoxLengthAngstrom = 100000.0f;         // per box axis
inline constexpr std::uint64_t kMaxLeafletLipids = 10000000;       // lipids per leaflet
inline constexpr float kMinLipidAreaAngstrom2 = 10.0f;             // closest packing of lipids
inline constexpr std::uint64_t kMaxInsertedCopies = 10000000;      // copies per inserted component
inline constexpr std::uint64_t kMaxSolventMolecules = 100000000;   // solvent molecules per zone

// The message of the first broken rule, or nothing when the request may be built.
std::optional<std::string> validate_request(const BuildRequest& request);

std::optional<std::string> validate_outputs(const BuildOutputs& outputs);

// The first fault of the request's files, before anything is read or written: an existing input
// (coordinates, definitions, charge topologies) that is not a readable regular file, an output
// that names an input (by any spelling or link), an output that cannot be written, or one that
// exists while `outputs.overwrite` is false.
std::optional<std::string> request_files_error(const BuildRequest& request);
std::optional<std::string> validate_leaflet_region(std::size_t membrane, std::size_t leaflet, std::size_t index,
                                                   const LeafletRegion& region);
// `path` names the component, as "environment.solvent.species[2]".
std::optional<std::string> validate_solvent_component(const std::string& path, const SolventComponent& component);
// A name whose prefix is a generated-solvent family word must resolve through the tail-code library.
std::optional<std::string> validate_generated_solvent_name(const std::string& path, std::string_view name);

// Checks of one inserted component; `kind` is "proteins" or "solutes".
std::optional<std::string> validate_inserted_component_topology_fields(std::string_view kind, std::size_t index,
                                                                       const InsertedComponent& component);
std::optional<std::string> validate_inserted_component_beads(std::string_view kind, std::size_t index,
                                                             const InsertedComponent& component);
std::optional<std::string> validate_inserted_component_placement(std::string_view kind, std::size_t index,
                                                                 const InsertedComponent& component);
std::optional<std::string> validate_inserted_orientation_mode(std::string_view kind, std::size_t index,
                                                              const InsertedComponent& component, const BuildRequest& request);

// Composition entries that will be built as the one-bead fallback molecule (no beads of their own
// and no template of that name in the force field's library), one warning each, in request order:
// code "W_LIPID_FALLBACK", the entry's path, severity "warning".
struct RequestWarning {
    std::string code, path, message;
};
std::vector<RequestWarning> request_warnings(const BuildRequest& request);

// Molecule types of one copy: `molecule_types`, else [charge_molecule_type], else [name].
std::vector<std::string> inserted_molecule_types(const InsertedComponent& component);

}  // namespace vorn_membrane
