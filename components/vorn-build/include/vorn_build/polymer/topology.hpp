#pragma once
// The three routes to an AMBER topology of a built polymer: transfer of bonded terms and charges
// from the training prmtop by signatures, assignment from an OpenMM ForceField XML file, and
// synthetic UFF-like typing; the template charge maps and the net charge of sequence polymers.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorn_build/polymer/build.hpp"
#include "vorn_build/polymer/chem.hpp"
#include "vorn_common/charge_manifest.hpp"
#include "vorn_structure/amber_topology.hpp"

namespace vorn_build::polymer {

using vorn_structure::AmberTopology;

// ---- charges ---------------------------------------------------------------------------------

// (residue name, trimmed atom name) -> mean manifest charge over the training atoms.
using TemplateAtomChargeMap = std::map<std::pair<std::string, std::string>, float>;
// Residue name -> mean residue total.
using TemplateChargeMap = std::map<std::string, float>;

// Manifest charges laid onto the training atoms in order and averaged per (residue, atom name).
// Throws PackError.
TemplateAtomChargeMap build_template_charge_map_from_manifest(const std::string& template_path,
                                                              const std::string& manifest_path);

TemplateChargeMap template_charge_map(const std::vector<ResidueTemplate>& templates, const std::vector<float>& charges);

using NetCharge = std::optional<std::pair<std::string, float>>;  // (derivation label, charge)

// The net charge of each residue of the sequence from a manifest's head, repeat and tail charges,
// as the net charge of the sequence counts them; nothing without all three or when the sequence
// fits no roles. Throws PackError.
std::optional<std::vector<float>> residue_scalar_charges(const vorn_common::ChargeManifest& manifest, const std::string& training_path,
                                                         const std::vector<std::string>& sequence);

// Why the manifest's head, repeat and tail charges that it gives are not the sequence's residue
// charges (per-atom charges beside them, one of the three missing, a residue that fits no role),
// naming them; nothing when they are used or none is given. Throws PackError.
std::optional<std::string> unused_charge_scalars(const vorn_common::ChargeManifest& manifest, const std::string& training_path,
                                                 const std::vector<std::string>& sequence);

NetCharge compute_sequence_polymer_net_charge_from_prmtop(const std::string& training_path,
                                                          const std::vector<std::string>& sequence,
                                                          const std::string& prmtop_path,
                                                          std::uint64_t training_length);
NetCharge compute_sequence_polymer_net_charge_from_source(const vorn_common::ChargeManifest& manifest,
                                                          const std::string& training_path,
                                                          const std::vector<std::string>& sequence,
                                                          std::uint64_t training_length);

// ---- signatures and transfer -----------------------------------------------------------------

using Sig2 = std::array<std::string, 2>;
using Sig3 = std::array<std::string, 3>;
using Sig4 = std::array<std::string, 4>;
Sig2 canonical_pair_signature(std::string a, std::string b);
Sig3 canonical_angle_signature(std::string a, std::string b, std::string c);
Sig4 canonical_dihedral_signature(std::string a, std::string b, std::string c, std::string d);
Sig4 canonical_improper_signature(std::string a, std::string b, std::string c, std::string d);

std::vector<AmberTopology::Quad> rebuild_dihedrals(const Adjacency& adjacency,
                                                   const std::vector<vorn_structure::BondPair>& bonds);
std::vector<AmberTopology::Quad> rebuild_impropers(const Adjacency& adjacency);
// Angles (a, b, c) per centre b ascending, neighbour pairs in list order.
std::vector<AmberTopology::Triple> rebuild_angles(const Adjacency& adjacency);

struct TransferredTermAssignments {
    std::vector<AmberTopology::Pair> bonds;
    std::vector<std::uint64_t> bond_type_indices;
    std::vector<AmberTopology::Triple> angles;
    std::vector<std::uint64_t> angle_type_indices;
    std::vector<AmberTopology::Quad> dihedrals;
    std::vector<std::uint64_t> dihedral_type_indices;
    std::vector<AmberTopology::Quad> impropers;
    std::vector<std::uint64_t> improper_type_indices;
};

// The PackError "source topology does not provide {kind} typing for transferred term {labels}".
[[noreturn]] void throw_missing_transferred_term(std::string_view kind, const std::vector<std::uint64_t>& atoms,
                                                 const std::vector<std::string>& names,
                                                 const std::vector<std::string>& types);

// Types every built term through the source's signature tables. A built torsion takes the terms of
// one source torsion with its labels, however often the training oligomer repeats it. Impropers go
// only to the centres whose labels (and number of neighbours) centre a source improper, each listed
// in the arrangement of the source improper it was typed from. Throws PackError.
TransferredTermAssignments rebuild_transferred_term_assignments(const AmberTopology& source,
                                                                const std::vector<std::string>& names,
                                                                const std::vector<std::string>& types,
                                                                const std::vector<vorn_structure::BondPair>& bonds);

// The topology of the built polymer from the training prmtop (nothing written). Throws PackError,
// also for a training prmtop whose residue pointers decrease or overrun its atoms.
AmberTopology polymer_topology_from_source(const PolymerBuiltArtifact& built, const std::string& source_prmtop);
void write_polymer_prmtop_from_source(const PolymerBuiltArtifact& built, const std::string& source_prmtop,
                                      const std::string& output_path);

// ---- force-field XML -------------------------------------------------------------------------

struct FfxmlSelector {
    enum class Kind { any, type, class_ } kind = Kind::any;
    std::string name;
    bool operator==(const FfxmlSelector&) const = default;
};
struct FfxmlAtomTypeDef {
    std::string class_name;
    std::string element;
    float mass = 0.0f;
    bool operator==(const FfxmlAtomTypeDef&) const = default;
};
struct FfxmlResidueAtomDef {
    std::string name;
    std::string type;
    std::optional<float> charge;
    bool operator==(const FfxmlResidueAtomDef&) const = default;
};
struct FfxmlResidueDef {
    std::string name;
    std::map<std::string, FfxmlResidueAtomDef> atoms;
    bool operator==(const FfxmlResidueDef&) const = default;
};
struct FfxmlBondParam {
    std::array<FfxmlSelector, 2> sel;
    float length = 0.0f;  // Å
    float k = 0.0f;       // kcal/mol/Å²
    bool operator==(const FfxmlBondParam&) const = default;
};
struct FfxmlAngleParam {
    std::array<FfxmlSelector, 3> sel;
    float angle = 0.0f;  // radians
    float k = 0.0f;      // kcal/mol/rad²
    bool operator==(const FfxmlAngleParam&) const = default;
};
struct FfxmlTorsionTerm {
    float periodicity = 0.0f;
    float phase = 0.0f;
    float k = 0.0f;
    bool operator==(const FfxmlTorsionTerm&) const = default;
};
struct FfxmlTorsionParam {
    std::array<FfxmlSelector, 4> sel;
    std::vector<FfxmlTorsionTerm> terms;
    bool operator==(const FfxmlTorsionParam&) const = default;
};
struct FfxmlNonbondedParam {
    std::optional<float> charge;
    float sigma = 0.0f;    // Å
    float epsilon = 0.0f;  // kcal/mol
    bool operator==(const FfxmlNonbondedParam&) const = default;
};
struct FfxmlForcefield {
    std::map<std::string, FfxmlAtomTypeDef> atom_types;
    std::map<std::string, FfxmlResidueDef> residues;
    std::vector<FfxmlBondParam> bond_params;
    std::vector<FfxmlAngleParam> angle_params;
    std::vector<FfxmlTorsionParam> proper_torsions;
    std::vector<FfxmlTorsionParam> improper_torsions;
    std::map<std::string, FfxmlNonbondedParam> nonbonded_by_type;
    std::map<std::string, FfxmlNonbondedParam> nonbonded_by_class;
    float scee = 1.2f;
    float scnb = 2.0f;
    bool charges_from_residues = false;
    bool operator==(const FfxmlForcefield&) const = default;
};

// Throws PackError (I/O for an unreadable file, invalid config for everything else).
FfxmlForcefield parse_ffxml_forcefield(const std::string& path);

struct FfxmlAssignedAtom {
    std::string type;
    std::string class_name;
    std::string element;
    float mass = 0.0f;
    float charge = 0.0f;
    float sigma = 0.0f;
    float epsilon = 0.0f;
    bool operator==(const FfxmlAssignedAtom&) const = default;
};

FfxmlAssignedAtom ffxml_assign_training_atom(const FfxmlForcefield& ff, const std::string& residue,
                                             std::string_view atom, std::optional<float> charge);
const FfxmlTorsionParam* ffxml_match_torsion_param(const std::vector<FfxmlTorsionParam>& params,
                                                   const std::array<const FfxmlAssignedAtom*, 4>& atoms,
                                                   bool improper);

struct NonbondedTables {
    std::vector<std::int64_t> index;
    std::vector<float> a;
    std::vector<float> b;
};
// Lennard-Jones tables of `count` types from a symmetric (A, B) function of two type positions,
// in the layout every AMBER reader expects (triangular coefficients, full index).
NonbondedTables pack_symmetric_lennard_jones(std::size_t count,
                                             const std::function<std::pair<float, float>(std::size_t, std::size_t)>& ab);
NonbondedTables build_nonbonded_tables_from_sigma_epsilon(const std::vector<std::pair<float, float>>& types);

// The topology and its total charge (nothing written). Throws PackError.
std::pair<AmberTopology, float> polymer_topology_from_ffxml(const PolymerBuiltArtifact& built,
                                                            const std::string& training_path,
                                                            const std::optional<std::string>& charge_manifest,
                                                            const std::string& ffxml_path);
float write_polymer_prmtop_from_ffxml(const PolymerBuiltArtifact& built, const std::string& training_path,
                                      const std::optional<std::string>& charge_manifest,
                                      const std::string& ffxml_path, const std::string& output_path);

// Residue pointers from atom residue numbers, padded with n + 1 to `label_count`.
std::vector<std::uint64_t> residue_pointers_from_resids(const std::vector<vorn_structure::AtomRecord>& atoms,
                                                        std::size_t label_count);

// ---- synthetic UFF-like ----------------------------------------------------------------------

AmberTopology build_polymer_synthetic_uff_topology(const PolymerBuiltArtifact& built,
                                                   const std::string& training_path,
                                                   const std::optional<std::string>& charge_manifest);
void write_polymer_prmtop_synthetic_uff_like(const PolymerBuiltArtifact& built, const std::string& training_path,
                                             const std::optional<std::string>& charge_manifest,
                                             const std::string& output_path);

}  // namespace vorn_build::polymer
