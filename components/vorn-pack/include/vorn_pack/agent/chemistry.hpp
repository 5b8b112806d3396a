#pragma once
// Ion and salt chemistry of the pack agent: the registries built from the shipped registry files
// (plus the files named by VORN_MD_ION_REGISTRY / VORN_MD_SALT_REGISTRY and a request's own
// catalog), species look-up, salt formulas and species maps, salt resolution, counter-ions, and
// the chemistry resolver that answers box, water and ion-count questions without packing.

#include "vorn_pack/agent/request.hpp"
#include "vorn_pack/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_pack::agent {

struct IonSpeciesInfo {
    std::string species;
    std::string template_path;
    std::string formula_symbol;
    std::int32_t charge_e = 0;
    double mass_amu = 0.0;

    bool operator==(const IonSpeciesInfo&) const = default;
};

struct NormalizedSaltSpec {
    std::optional<std::string> name;
    std::optional<std::string> formula;
    std::optional<float> molar;
    SpeciesMap species;

    bool operator==(const NormalizedSaltSpec&) const = default;
};

struct IonRegistry {
    std::vector<std::string> species_names;                          // by normalised name
    std::map<std::string, IonSpeciesInfo> by_alias;                  // normalised name or alias
    std::map<std::string, std::string> species_by_formula_symbol;    // symbols of one species only
    std::set<std::string> ambiguous_formula_symbols;
};

struct SaltRegistry {
    std::vector<std::string> salt_names;
    std::map<std::string, NormalizedSaltSpec> by_alias;    // normalised name or alias
    std::map<std::string, NormalizedSaltSpec> by_formula;  // normalised formula key
};

struct ChemistryCatalog {
    IonRegistry ions;
    SaltRegistry salts;
};

// The pack data directory: VORN_MD_PACK_DATA_DIR when set, else the copy installed beside the
// Python module when there is one, else the source tree's python/vorn_md/pack/data.
std::filesystem::path pack_data_dir();

IonRegistry build_ion_registry(std::vector<IonRegistryEntry> entries);
SaltRegistry build_salt_registry(std::vector<SaltRegistryEntry> entries, const IonRegistry& ions);

std::vector<IonRegistryEntry> parse_ion_registry_file(const std::filesystem::path& path);
std::vector<SaltRegistryEntry> parse_salt_registry_file(const std::filesystem::path& path);
std::vector<IonRegistryEntry> base_ion_registry_entries();
std::vector<SaltRegistryEntry> base_salt_registry_entries();

// The registries for one request, from the registry files read afresh; empty when the request
// needs no chemistry. The shared form may hand several requests of a thread one immutable catalog
// when the files read back the same (and every template is still there).
ChemistryCatalog chemistry_catalog_for_request(const IonRequest& ions);
std::shared_ptr<const ChemistryCatalog> shared_chemistry_catalog_for_request(const IonRequest& ions);

// The process-wide registries of the registry files, built once; a failure is kept (its display
// text) and never retried.
const IonRegistry* cached_ion_registry();
const SaltRegistry* cached_salt_registry();
// The stored failure text, when the cache holds one.
std::optional<std::string> cached_ion_registry_failure();
std::optional<std::string> cached_salt_registry_failure();

std::optional<IonSpeciesInfo> ion_species_info_with(const IonRegistry& registry, std::string_view species);
std::string ion_template_path_with(const ChemistryCatalog& catalog, std::string_view species);

std::optional<NormalizedSaltSpec> catalog_salt_spec_for_formula_with(const std::map<std::string, NormalizedSaltSpec>& by_formula,
                                                                     std::string_view formula);
SpeciesMap parse_salt_formula_with(const IonRegistry& ions, const std::map<std::string, NormalizedSaltSpec>& by_formula,
                                   std::string_view formula);
SpeciesMap salt_stoichiometry_with(const IonRegistry& ions, const std::string& cation, const std::string& anion);
void validate_salt_species_map_with(const IonRegistry& ions, const SpeciesMap& species);
std::string canonical_salt_formula_with(const IonRegistry& ions, const SpeciesMap& species);

// Salt resolution and counter-ions of an ion request.
std::optional<NormalizedSaltSpec> normalized_salt_with(const IonRequest& request, const ChemistryCatalog& catalog);
std::string counterion_for_charge_with(const IonRequest& request, const ChemistryCatalog& catalog, bool want_cation);
std::string legacy_cation(const IonRequest& request);
std::string legacy_anion(const IonRequest& request);
std::uint64_t neutralizer_count(std::int32_t charge_e, float net_charge_e);

// A net charge within this distance of a whole number (charges from quantum chemistry carry
// rounding) is neutralised as that whole number, and a residual charge within it is no residual.
inline constexpr double kNetChargeTolerance = 1e-3;

// The ions that neutralise a net charge: counter-ions for the whole number nearest the charge,
// and, where the counter-ion's charge overshoots it (two Ca2+ for -3), co-ions of the other sign
// that take the overshoot back (one Cl-). The co-ion is the salt's species of that sign, else the
// default ion of that sign.
struct NeutralizationPlan {
    float neutralized_charge_e = 0.0f;  // the whole number the ions balance
    std::optional<std::string> counterion;
    std::int32_t counterion_charge_e = 0;
    std::uint64_t counterion_count = 0;
    std::optional<std::string> coion;
    std::int32_t coion_charge_e = 0;
    std::uint64_t coion_count = 0;
    float applied_charge_e = 0.0f;   // the charge of all ions added
    float residual_charge_e = 0.0f;  // net charge plus the ions' charge
    // "neutralization with {counter-ion} leaves residual charge {+r} e" (or without ions, "...
    // leaves residual charge ..."), when the residual is beyond the tolerance.
    std::optional<std::string> residual_warning() const;
};
NeutralizationPlan plan_neutralization(const IonRequest& request, const ChemistryCatalog& catalog, float net_charge_e);

// The chemistry resolver: the answer as a generic value (keys sorted), or a PackError.
nlohmann::json resolve_chemistry_value(const ChemistryResolveRequest& request);
nlohmann::json resolve_chemistry_json(std::string_view text);

// Water molecules that bring a box to the target density (g/cm³).
std::uint64_t estimate_solvent_count_for_density(const std::array<float, 3>& box, const IonRegistry& ions,
                                                 const std::map<std::string, std::uint64_t>& ion_counts, float density_g_cm3,
                                                 double solute_mass_amu);

}  // namespace vorn_pack::agent
