#include "vorn_qm/adapters.hpp"

namespace vorn_qm::adapters {

void register_engine_adapters() {
    contract::register_engine_adapter("orca", orca::run);
    contract::register_engine_adapter("psi4", psi4::run);
    contract::register_engine_adapter("multiwfn", multiwfn::run);
    contract::register_engine_adapter("workflow", workflow::run);
}

namespace {

// A molecule of an ORCA energy difference: the derived molecule block and the keywords its single
// point adds; the method, basis, blocks and runtime are the request's, shared by every leg.
constexpr std::string_view kMoleculeKeys[] = {"path", "format", "units", "charge", "multiplicity", "keywords"};
constexpr std::string_view kFragmentKeys[] = {"label", "path", "format", "units", "charge", "multiplicity", "keywords"};
constexpr std::string_view kSharedSettings = "the request's method, basis and other settings";
// A stage of the RESP2 workflow: the ORCA settings of its run, with the method and basis that
// replace the task's. The workflow names the run "job" and exports its Molden file whatever the
// stage says.
constexpr std::string_view kOrcaStageKeys[] = {"method",   "basis",         "keywords", "blocks", "moinp", "orca_2mkl_executable",
                                               "orca_directory", "basename", "export_molden"};
constexpr std::string_view kStageRuns = "the request's molecule, as the job whose Molden file the fit reads";

constexpr SettingsLeg kLegs[] = {
    {"orca", "binding_energy", "complex", false, "leg", kMoleculeKeys, kSharedSettings},
    {"orca", "binding_energy", "fragments", true, "fragment", kFragmentKeys, kSharedSettings},
    {"orca", "proton_affinity", "deprotonated", false, "leg", kMoleculeKeys, kSharedSettings},
    {"orca", "proton_affinity", "protonated", false, "leg", kMoleculeKeys, kSharedSettings},
    {"orca", "solvation_energy", "gas", false, "leg", kMoleculeKeys, kSharedSettings},
    {"orca", "solvation_energy", "solution", false, "leg", kMoleculeKeys, kSharedSettings},
    {"workflow", "resp2_workflow", "gas", false, "stage", kOrcaStageKeys, kStageRuns},
    {"workflow", "resp2_workflow", "solution", false, "stage", kOrcaStageKeys, kStageRuns},
};

std::string listed_keys(std::span<const std::string_view> keys) {
    std::string out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += i + 1 == keys.size() ? " and " : ", ";
        out += keys[i];
    }
    return out;
}

}  // namespace

std::span<const SettingsLeg> settings_legs() { return kLegs; }

const SettingsLeg* settings_leg(std::string_view engine, std::string_view task, std::string_view member) {
    for (const auto& leg : kLegs)
        if (leg.engine == engine && leg.task == task && leg.member == member) return &leg;
    return nullptr;
}

std::variant<std::vector<std::string>, std::string> leg_keywords(const SettingsLeg& leg, const nlohmann::json* value,
                                                                const std::string& field) {
    std::vector<std::string> keywords;
    if (!value || !value->is_object()) return keywords;
    for (const auto& [key, item] : value->items()) {
        bool taken = false;
        for (const auto name : leg.keys) taken = taken || key == name;
        if (!taken)
            return std::string(leg.task) + " does not read " + field + "." + key + ": a " + std::string(leg.noun) + " takes " +
                   listed_keys(leg.keys) + ", and runs " + std::string(leg.runs);
        if (key != "keywords") continue;
        if (!item.is_array()) return field + ".keywords must be an array of strings";
        for (const auto& keyword : item) {
            if (!keyword.is_string()) return field + ".keywords must be an array of strings";
            keywords.push_back(keyword.get<std::string>());
        }
    }
    return keywords;
}

}  // namespace vorn_qm::adapters
