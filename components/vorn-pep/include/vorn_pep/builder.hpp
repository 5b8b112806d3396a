#pragma once
// Peptide chains from sequences: one-letter codes or three-letter names, with backbone presets,
// explicit dihedral lists or the residue records' defaults. Failures throw PepError.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_pep/geometry.hpp"
#include "vorn_pep/residue.hpp"

namespace vorn_pep {

enum class RamaPreset { Extended, AlphaHelix, BetaSheet, PolyProlineII };

// Lower-cased, "-" and "_" removed, then one of the preset names; absent otherwise.
std::optional<RamaPreset> rama_preset_from_str(std::string_view text);
// phi and psi of a preset (Extended: the record defaults −120, 140).
std::pair<double, double> preset_angles(RamaPreset preset);

struct ResidueSpec {
    bool is_d_amino = false;
    std::optional<NonStandardKind> non_standard_kind;
    std::optional<AmberVariant> variant;
    ResName res_name = ResName::GLY;
};

struct ChainSpec {
    std::vector<ResidueSpec> residues;
    char32_t id = U'A';
    std::optional<RamaPreset> preset;
};

std::vector<ResidueSpec> parse_three_letter_sequence(std::string_view text);

// The atoms a chain of the residues holds, as the builders make it (without a terminal OXT),
// known before it is built; nothing when a residue is unknown or a cap (the builder says why).
std::optional<std::uint64_t> sequence_atom_count(std::string_view sequence);
std::optional<std::uint64_t> specs_atom_count(const std::vector<ResidueSpec>& specs);

// One chain "A". The dihedral lists have one entry per peptide bond (n − 1); an omega list is
// used as given with explicit angles, a preset or the records' defaults alike.
using OmegaList = std::optional<std::vector<double>>;
Structure make_structure(std::string_view sequence, const std::vector<double>& phi,
                         const std::vector<double>& psi_im1, const OmegaList& omega);
Structure make_preset_structure(std::string_view sequence, RamaPreset preset, const OmegaList& omega = std::nullopt);
Structure make_extended_structure(std::string_view sequence, const OmegaList& omega = std::nullopt);
Structure make_structure_from_specs(const std::vector<ResidueSpec>& specs, const std::vector<double>& phi,
                                    const std::vector<double>& psi_im1, const OmegaList& omega);
Structure make_preset_structure_from_specs(const std::vector<ResidueSpec>& specs, RamaPreset preset,
                                           const OmegaList& omega = std::nullopt);
Structure make_extended_structure_from_specs(const std::vector<ResidueSpec>& specs,
                                             const OmegaList& omega = std::nullopt);
// Chains built one by one (preset or defaults), residue numbers running on across chains.
Structure make_multi_chain_structure(const std::vector<ChainSpec>& chains);

// The building steps.
Structure initialize_res(const ResidueGeometry& geo);
void add_residue(Structure& structure, const ResidueGeometry& geo, std::optional<double> phi = std::nullopt,
                 std::optional<double> psi_im1 = std::nullopt, std::optional<double> omega = std::nullopt);
void build_side_chain(Residue& residue, const std::vector<SideChainAtom>& side_chain);
// Adds OXT to the last residue of every chain that has N, CA, C and O and no OXT yet.
void add_terminal_oxt(Structure& structure);
// Gives a residue's carboxylate oxygens the names O and OXT where another program's names stand:
// OC1/OC2 (GROMACS), OT1/OT2 (CHARMM), O1/O2 (MDAnalysis). A name already taken is left alone.
void name_carboxylate_oxygens(Residue& residue);

}  // namespace vorn_pep
