// Name resolution over the catalog and the suggestion entries built from ranked candidates.

#include "quor_py/contract/catalog.hpp"

#include <quor_core/text_scan.hpp>

#include <algorithm>
#include <cmath>
#include <map>

namespace quor_py::contract {

namespace {

std::string replaced(std::string text, char from, char to) {
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

// Lookup key -> analysis name: every alias, name and name with "-" for "_", each also with "_" for
// "-", then every command-line spelling the same way; a later key replaces an earlier one, so a
// command-line spelling wins over names and aliases. Built once, after the catalog.
const std::map<std::string, std::string>& name_lookup() {
    static const std::map<std::string, std::string> VORN_MD_AGENT_NAME_LOOKUP = [] {
        const auto& catalog = VORN_MD_AGENT_CONTRACT_CATALOG.get();
        std::map<std::string, std::string> lookup;
        const auto insert = [&lookup](const std::string& key, const std::string& name) {
            lookup.insert_or_assign(key, name);
            lookup.insert_or_assign(replaced(key, '-', '_'), name);
        };
        for (const auto& entry : catalog.analyses) {
            for (const auto& alias : entry.aliases) insert(alias, entry.name);
            insert(entry.name, entry.name);
            insert(replaced(entry.name, '_', '-'), entry.name);
        }
        for (const auto& [cli, name] : catalog.cli_to_analysis) insert(cli, name);
        return lookup;
    }();
    return VORN_MD_AGENT_NAME_LOOKUP;
}

}  // namespace

std::optional<VornMdAnalysisContract> vorn_md_contract_for_name(std::string_view text) {
    const auto& lookup = name_lookup();
    const auto it = lookup.find(std::string(quor_core::trim_white_space(text)));
    if (it == lookup.end()) return std::nullopt;
    for (const auto& entry : VORN_MD_AGENT_CONTRACT_CATALOG.get().analyses)
        if (entry.name == it->second) return entry;
    return std::nullopt;
}

std::vector<std::string> missing_required_fields(const VornMdAnalysisContract& entry, const std::set<std::string>& provided) {
    std::vector<std::string> missing;
    for (const auto& field : entry.required_fields)
        if (!provided.contains(field)) missing.push_back(field);
    return missing;
}

nlohmann::json suggestion_entries(const std::vector<SuggestionCandidate>& ranked, std::size_t top_n,
                                  const std::set<std::string>& provided_fields) {
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 0; i < ranked.size() && i < top_n; ++i) {
        const auto& candidate = ranked[i];
        const auto entry = vorn_md_contract_for_name(candidate.name);
        if (!entry) continue;
        nlohmann::json suggestion{{"missing_fields", missing_required_fields(*entry, provided_fields)},
                                  {"name", candidate.name},
                                  {"reason", candidate.reason},
                                  {"score", std::isfinite(candidate.score) ? nlohmann::json(candidate.score) : nlohmann::json(nullptr)}};
        // An analysis that its request cannot run says so beside its score.
        if (const auto why = vorn_md_not_runnable_reason(entry->name))
            suggestion["warning"] = entry->name + " is not runnable from the request: " + *why;
        out.push_back(std::move(suggestion));
    }
    return out;
}

}  // namespace quor_py::contract
