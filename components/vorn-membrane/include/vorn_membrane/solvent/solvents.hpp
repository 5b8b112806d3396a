#pragma once
// Compiled-in solvent and ion libraries of the membrane builder: coarse-grained and atomistic
// waters, the molecule template table, the organic solvent registry, amino-acid solvents,
// lipid-like molecules built from tail codes, and the ion library. Pure functions over constant
// tables; every call builds fresh values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_membrane/contract/result.hpp"

namespace vorn_membrane {

// Bond of a molecule definition, also used for the built-in solvent bonds.
struct MoleculeDefinitionBond {
    std::array<std::size_t, 2> bead_indices{0, 0};
    std::optional<double> length_nm;
    std::optional<double> force_kj_mol_nm2;
};

struct SolventLibraryBead {
    std::string name;
    std::array<float, 3> offset_angstrom{0.0f, 0.0f, 0.0f};
    float charge_e = 0.0f;
};

struct SolventLibraryEntry {
    std::string name;
    std::vector<SolventLibraryBead> beads;
    float mapping_ratio = 1.0f;
    float molar_mass_g_mol = 18.01528f;
    float density_kg_m3 = 996.69f;
};

struct IonLibraryEntry {
    std::string_view molecule_name;
    std::string_view atom_name;
    std::int32_t charge_e = 0;
    std::int32_t default_request_charge = 0;
};

using ResolvedSolventBead = SolventLibraryBead;

struct ResolvedSolventSpecies {
    std::string name;
    std::vector<ResolvedSolventBead> beads;
    float ratio = 1.0f;
    float mapping_ratio = 1.0f;
    float molar_mass_g_mol = 18.01528f;
    float density_kg_m3 = 996.69f;
    float charge_e = 0.0f;
};

struct ResolvedIonSpecies {
    std::string name;
    std::string molecule_name;
    std::string atom_name;
    float ratio = 1.0f;
    std::int32_t charge_e = 0;
};

// One row of the molecule template table.
struct MoleculeTemplate {
    std::string_view name;
    std::string source_key;
    std::vector<SolventLibraryBead> beads;
};

// Only ASCII letters and digits survive; letters upper-cased.
std::string normalize_library_name(std::string_view name);

std::optional<SolventLibraryEntry> lookup_solvent_library(std::string_view name);
std::vector<std::string_view> known_solvent_library_names();
std::optional<IonLibraryEntry> lookup_ion_library(std::string_view name);
// First five ASCII letters or digits upper-cased, or "ION".
std::string ion_atom_name(std::string_view name);

std::vector<ResolvedSolventBead> resolved_solvent_beads(std::string_view solvent_name,
                                                        const std::optional<SolventLibraryEntry>& entry,
                                                        float charge_e);
std::vector<ResolvedSolventSpecies> resolved_solvent_species(const SolventPolicy& policy);

// Bonds of a registry solvent by its canonical name (exact comparison).
std::vector<MoleculeDefinitionBond> standard_solvent_bonds(std::string_view canonical_name);

// Molecule template table: first row whose name equals `name` ignoring ASCII case.
std::optional<MoleculeTemplate> lookup_molecule_template(std::string_view name);
std::size_t molecule_template_count();
// The name column of the molecule template table, in table order (aliases are rows of their own).
std::vector<std::string_view> known_molecule_template_names();
std::vector<std::string_view> known_amino_acid_solvent_names();

// Lipid-like molecules from tail codes: named shortcuts, then generated names (prefix:codes).
std::optional<SolventLibraryEntry> lookup_tailcode_solvent_library(std::string_view raw_name);
// Trims the name and splits it at the first ":", else "/", else "_", else "-"; both parts untrimmed.
std::optional<std::pair<std::string, std::string>> split_tailcode_solvent_name(std::string_view name);

}  // namespace vorn_membrane
