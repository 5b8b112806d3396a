#pragma once
// Validation of a membrane build request that has been read and whose stacks have been expanded:
// the rules run field by field in a fixed order and the first broken one ends the check with its
// message (a path such as "membranes[0].leaflets[1].side" leads every message).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorn_common/agent/field_rules.hpp"
#include "vorn_common/files.hpp"
#include "vorn_membrane/contract/request.hpp"

namespace vorn_membrane {

// Budgets of one build, far above real systems of a few million beads: a request past them is
// refused at validation instead of growing without bound in the build.
inline constexpr float kMaxBoxLengthAngstrom = 100000.0f;         // per box axis
inline constexpr std::uint64_t kMaxLeafletLipids = 10000000;       // lipids per leaflet
inline constexpr float kMinLipidAreaAngstrom2 = 10.0f;             // closest packing of lipids
inline constexpr std::uint64_t kMaxInsertedCopies = 10000000;      // copies per inserted component
inline constexpr std::uint64_t kMaxSolventMolecules = 100000000;   // solvent molecules per zone
inline constexpr std::uint64_t kMaxSolventGridPoints = 100000000;  // lattice points of one solvent zone
// Box volume per bead of the inserted proteins and solutes (A^3): an all-atom protein fills
// about 9 A^3 per atom, so a box may hold that much and no more.
inline constexpr double kMinBoxVolumePerInsertedBead = 5.0;

// Ranges of the request's numbers beyond the contract's own rules, each far wider than a real
// system needs. Lengths and coordinates stay within the box budget above.
inline constexpr std::uint64_t kMaxRelaxationSteps = 10000;       // system.placement.max_steps
inline constexpr std::uint64_t kMaxRelaxationMoves = 1000000000;  // max_steps x lipids of one leaflet
inline constexpr double kMinPushToleranceAngstrom = 1e-5;         // below single-precision resolution
inline constexpr double kMaxPushMultiplier = 10.0;                // lipid and edge push multipliers
inline constexpr double kMaxLipidAreaAngstrom2 = 1000.0;          // apl_angstrom2 (from kMinLipidAreaAngstrom2)
inline constexpr double kMaxLipidFraction = 1e6;                  // relative weight of a lipid
inline constexpr double kMaxLipidRadiusAngstrom = 100.0;          // a lipid's layout radius
inline constexpr double kMaxChargeE = 1000.0;                     // a molecule's or bead's charge
inline constexpr double kMaxIonChargeE = 10.0;                    // an ion's charge
inline constexpr double kMaxMixRatio = 1e6;                       // ion and solvent species ratios
inline constexpr double kRegionReach = 2.0;                       // regions beyond the membrane, in its extents
inline constexpr double kMaxMolarity = 1000.0;                    // solvent molarity, mol/L
inline constexpr double kMaxMappingRatio = 1000.0;                // molecules per solvent bead
inline constexpr double kMaxMolarMass = 1e7;                      // g/mol
inline constexpr double kMinDensity = 1.0;                        // kg/m^3
inline constexpr double kMaxDensity = 1e5;                        // kg/m^3
inline constexpr double kMaxSolventRadiusAngstrom = 100.0;        // excluded radius and buffer
inline constexpr double kMinGridSpacingAngstrom = 0.5;            // solvent lattice spacing
inline constexpr double kMaxSolventPerLipid = 10000.0;            // solvent molecules per lipid

// The message of the first broken rule, or nothing when the request may be built.
std::optional<std::string> validate_request(const BuildRequest& request);

std::optional<std::string> validate_outputs(const BuildOutputs& outputs);

// The first fault of the request's files, before anything is read or written: an existing input
// (coordinates, definitions, charge topologies) that is not a readable regular file, an output
// that names an input (by any spelling or link), an output that cannot be written, or one that
// exists while `outputs.overwrite` is false.
// The fault names its field: the request field the message is about.
struct RequestFault {
    std::string field;
    std::string message;
};
std::optional<RequestFault> request_files_error(const BuildRequest& request);
// The request's fields that name files or are written into the topology, with the rule each
// obeys; the request is refused, before anything is read, where a value breaks its rule.
std::span<const vorn_common::agent::RuledField> ruled_fields();
// A protein or solute whose residues and molecule type the builder names after it (its own beads,
// or a molecule definition, and neither coordinates nor a charge topology) is a residue name of the coordinate files' columns and a
// molecule type of the topology: the first such name that breaks that rule, with its field.
std::optional<RequestFault> component_residue_name_fault(const BuildRequest& request);
// The request's input files that exist (coordinates, definitions, charge topologies) and its
// outputs, each with its field ("proteins[0].coordinates", "outputs.topology").
std::vector<vorn_common::NamedFile> request_input_files(const BuildRequest& request);
std::vector<vorn_common::NamedFile> request_output_files(const BuildRequest& request);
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
