#pragma once
// Inserted proteins and solutes of the membrane builder: molecule definition documents, the body
// rotation, the charge of one copy and its source, the molecule counts, and the emission of the
// copies' beads. Failures throw std::runtime_error with the message the build reports.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_membrane/contract/request.hpp"
#include "vorn_membrane/solvent/solvents.hpp"
#include "vorn_common/charge.hpp"

namespace vorn_membrane {

inline constexpr const char* kMoleculeDefinitionSchemaVersion = "vorn-cg.molecule_definition.v1";

struct MoleculeDefinitionResidue {
    std::optional<std::string> name;
    std::vector<BuildBeadTemplate> beads;
};

struct MoleculeDefinitionAngle {
    std::array<std::uint64_t, 3> bead_indices{0, 0, 0};
    std::optional<float> angle_degrees;
    std::optional<float> force_kj_mol_rad2;
};

struct MoleculeDefinitionDihedral {
    std::array<std::uint64_t, 4> bead_indices{0, 0, 0, 0};
    std::optional<float> phase_degrees;
    std::optional<float> force_kj_mol;
    std::optional<std::uint64_t> multiplicity;
};

// Bonds use MoleculeDefinitionBond (build_solvents.hpp): lengths read in single precision.
struct MoleculeDefinition {
    std::string schema_version = kMoleculeDefinitionSchemaVersion;
    std::optional<std::string> name;
    std::vector<BuildBeadTemplate> beads;
    std::vector<MoleculeDefinitionResidue> residues;
    std::vector<MoleculeDefinitionBond> bonds;
    std::vector<MoleculeDefinitionAngle> angles;
    std::vector<MoleculeDefinitionDihedral> dihedrals;
    std::optional<float> net_charge_e;
};

// Strict reader of the document text (messages end with the fault's line and column).
MoleculeDefinition read_molecule_definition(std::string_view text);
// Reads, parses and checks the file; every failure names the path.
MoleculeDefinition load_molecule_definition(const std::string& path);
// Top-level beads, else the residues' beads in order.
std::vector<BuildBeadTemplate> molecule_definition_beads(const MoleculeDefinition& definition);

// M·v with M = Rx·Ry·Rz (degrees), single precision.
Triple rotate_xyz_reference_order(const Triple& v, const Triple& degrees);

// One topology path per molecule type: `charge_topologies`, else `charge_topology` repeated.
std::vector<std::string> inserted_charge_topology_paths(const InsertedComponent& component, std::size_t type_count);

// Adds the component's count under each of its molecule types.
void append_inserted_counts(const InsertedComponent& component, std::map<std::string, std::uint64_t>& counts);

// Resolves the charge of one copy and appends the summary, the charge item and (when a charge is
// set) the source label.
void append_inserted_charge(const InsertedComponent& component, std::vector<ComponentChargeSummary>& summaries,
                            std::vector<vorn_common::ComponentCharge>& charges, std::vector<std::string>& sources);

// A real as messages print it: the shortest text that reads back to the same float, no exponent.
std::string display_f32(float value);

}  // namespace vorn_membrane

#include "vorn_membrane/runtime.hpp"

namespace vorn_membrane {

// Copy centres of one component and the figures the inserted-placement summary adds up.
struct InsertedCopyReport {
    std::vector<Triple> centers;
    std::optional<float> min_spacing_angstrom;
    std::uint64_t target_count = 0;
    std::uint64_t initial_candidate_count = 0;
    std::uint64_t final_candidate_count = 0;
    std::uint64_t grid_squeeze_pass_count = 0;
    std::uint64_t squeezed_candidate_count = 0;
    std::uint64_t kick_attempt_count = 0;
    std::uint64_t kicked_inserted_count = 0;
};

// One centre per copy, clear of the beads so far (by body radius + 2.64 Å) and of each other.
InsertedCopyReport inserted_copy_centers(const InsertedComponent& component, const BuildRequest& request,
                                         const std::vector<EmittedBead>& beads, const std::vector<Triple>& body_offsets,
                                         bool is_protein);
void add_inserted_copy_report(InsertedFloodPlacementSummary& summary, const InsertedCopyReport& report);

// Seeded angles of copy `index` (degrees), or zeros unless the component asks for them in seeded mode.
Triple seeded_inserted_orientation_degrees(const PlacementOptions& placement, const InsertedComponent& component,
                                           std::uint64_t index);

// The beads of every copy of the component, residue numbers taken from `next_residue`.
std::vector<EmittedBead> emit_inserted_component(const InsertedComponent& component, bool is_solute, const BuildRequest& request,
                                                 const std::vector<EmittedBead>& beads_so_far,
                                                 InsertedFloodPlacementSummary& summary, std::uint32_t& next_residue);

}  // namespace vorn_membrane
