/*
 * Binds engine names to the functions that run them, and holds the table of settings members that
 * describe one leg or stage of a task made of several runs. settings_faults walks that table for
 * the request's engine and task, passes each member found to leg_keywords, and gathers the faults
 * of all legs. For a solvation energy the collected keywords then go to the ORCA solvent check.
 * The table is constant, so pointers and spans into it stay valid for the life of the program.
 */
#include "vorn_qm/adapters.hpp"

#include <map>

namespace vorn_qm::adapters {

// "orca" and "workflow" are also the engine names in kLegs, which settings_faults compares with
// request.engine.name, so a renamed engine must change in both places.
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
// The same keys as for a molecule, with a label in front.
constexpr std::string_view kFragmentKeys[] = {"label", "path", "format", "units", "charge", "multiplicity", "keywords"};
constexpr std::string_view kSharedSettings = "the request's method, basis and other settings";
// A stage of the RESP2 workflow: the ORCA settings of its run, with the method and basis that
// replace the task's. The workflow names the run "job" and exports its Molden file whatever the
// stage says.
constexpr std::string_view kOrcaStageKeys[] = {"method",   "basis",         "keywords", "blocks", "moinp", "orca_2mkl_executable",
                                               "orca_directory", "basename", "export_molden"};
constexpr std::string_view kStageRuns = "the request's molecule, as the job whose Molden file the fit reads";

// A new row is enough for settings_leg to find a member and for settings_faults to check it. The
// flag marks a member whose value is a list, as the fragments are; the noun and the last column
// are worded into the message about an unknown key.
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
        // The last separator is a word: three keys give "a, b and c", two give "a and b", and a
        // single key stands alone.
        if (i > 0) out += i + 1 == keys.size() ? " and " : ", ";
        out += keys[i];
    }
    return out;
}

}  // namespace

std::span<const SettingsLeg> settings_legs() { return kLegs; }

// The comparison is exact, letter case included; null means that the task has no such member.
const SettingsLeg* settings_leg(std::string_view engine, std::string_view task, std::string_view member) {
    for (const auto& leg : kLegs)
        if (leg.engine == engine && leg.task == task && leg.member == member) return &leg;
    return nullptr;
}

// Returns the keywords of one leg, or the first fault met. The field is the path put into
// messages, such as "engine.settings.gas", so an unknown key "colour" is reported at
// "engine.settings.gas.colour".
std::variant<std::vector<std::string>, SettingsFault> leg_keywords(const SettingsLeg& leg, const nlohmann::json* value,
                                                                  const std::string& field) {
    std::vector<std::string> keywords;
    // An absent value, or one that is not an object, gives an empty list and no fault; a caller
    // that needs an object must test for it, as settings_faults does for ORCA legs.
    if (!value || !value->is_object()) return keywords;
    for (const auto& [key, item] : value->items()) {
        bool taken = false;
        for (const auto name : leg.keys) taken = taken || key == name;
        if (!taken)
            return SettingsFault{field + "." + key, std::string(leg.task) + " does not read " + field + "." + key + ": a " +
                                                        std::string(leg.noun) + " takes " + listed_keys(leg.keys) + ", and runs " +
                                                        std::string(leg.runs)};
        // Other known keys pass on their name alone; their values are not checked here.
        if (key != "keywords") continue;
        if (!item.is_array()) return SettingsFault{field + ".keywords", field + ".keywords must be an array of strings"};
        for (const auto& keyword : item) {
            if (!keyword.is_string()) return SettingsFault{field + ".keywords", field + ".keywords must be an array of strings"};
            keywords.push_back(keyword.get<std::string>());
        }
    }
    return keywords;
}

// Gathers the faults instead of stopping at the first, so a caller can report them together; an
// empty result means that none was found.
std::vector<SettingsFault> settings_faults(const contract::QmRequest& request) {
    std::vector<SettingsFault> faults;
    const auto& settings = request.engine.settings;
    // The members a task cannot run without.
    if (request.engine.name == "orca") {
        const auto& kind = request.task.kind;
        if (kind == "binding_energy") {
            const auto fragments = settings.find("fragments");
            if (fragments == settings.end() || !fragments->second.is_array() || fragments->second.empty())
                faults.push_back({"engine.settings.fragments", "binding_energy requires engine.settings.fragments as a non-empty array"});
        }
        // Only presence is tested here; the content of a present member is judged in the loop over
        // the table. A missing "gas" is no fault, and neither is a missing "deprotonated".
        for (const auto& [task, member] : {std::pair<std::string_view, std::string>{"solvation_energy", "solution"},
                                           std::pair<std::string_view, std::string>{"proton_affinity", "protonated"}})
            if (kind == task && !settings.contains(member))
                faults.push_back({"engine.settings." + member, kind + " requires engine.settings." + member});
    }
    // Each leg's own keywords, by member, for the solvent check below.
    std::map<std::string, std::vector<std::string>> own;
    for (const auto& leg : kLegs) {
        if (leg.engine != request.engine.name || leg.task != request.task.kind) continue;
        const auto found = settings.find(std::string(leg.member));
        // An absent member is skipped, because the required ones have already been reported above.
        if (found == settings.end()) continue;
        const std::string field = "engine.settings." + std::string(leg.member);
        // Judges one molecule or stage under the path given. The tests on the path run in this
        // order because contains must answer before the const lookup, which is undefined for a key
        // that is not there.
        const auto judge = [&](const nlohmann::json& value, const std::string& at) {
            // A molecule of an ORCA energy difference is read from its own file.
            if (leg.engine == "orca" && (!value.is_object() || !value.contains("path") || !value["path"].is_string()))
                faults.push_back({at + ".path", "derived ORCA molecule settings require path"});
            // Runs even after a path fault, so one molecule can add two faults: a missing path and
            // an unknown key.
            auto keywords = leg_keywords(leg, &value, at);
            if (auto* fault = std::get_if<SettingsFault>(&keywords)) faults.push_back(std::move(*fault));
            else own[at] = std::move(std::get<std::vector<std::string>>(keywords));
        };
        // List members are judged one element at a time, with the index in the path, as
        // "engine.settings.fragments[0]".
        if (leg.list && found->second.is_array()) {
            for (std::size_t i = 0; i < found->second.size(); ++i) judge(found->second[i], field + "[" + std::to_string(i) + "]");
        } else {
            judge(found->second, field);
        }
    }
    // The solvent check needs complete keyword lists. A leg with a fault has stored none, and
    // checking it anyway could add a misleading second message, so earlier faults suppress it.
    if (faults.empty() && request.engine.name == "orca" && request.task.kind == "solvation_energy") {
        // A leg that the request leaves out has no entry in the map, and indexing then supplies an
        // empty list.
        if (auto fault = orca::solvation_legs_fault(settings, own["engine.settings.gas"], own["engine.settings.solution"]))
            faults.push_back({fault->first, fault->second});
    }
    return faults;
}

}  // namespace vorn_qm::adapters
