// Name resolution over the catalog and the suggestion entries built from ranked candidates.

#include "quor_py/contract/catalog.hpp"

#include <cmath>
#include <unordered_map>

namespace quor_py::contract {

namespace {

// Every analysis name, alias and command-line name, mapped to the analysis's position in the
// catalog; built once, after the catalog.
const std::unordered_map<std::string, std::size_t>& name_lookup() {
    static const std::unordered_map<std::string, std::size_t> VORN_MD_AGENT_NAME_LOOKUP = [] {
        const auto& catalog = VORN_MD_AGENT_CONTRACT_CATALOG.get();
        std::unordered_map<std::string, std::size_t> lookup;
        std::unordered_map<std::string, std::size_t> by_name;
        for (std::size_t i = 0; i < catalog.analyses.size(); ++i) {
            by_name.emplace(catalog.analyses[i].name, i);
            lookup.emplace(catalog.analyses[i].name, i);
            for (const auto& alias : catalog.analyses[i].aliases) lookup.emplace(alias, i);
        }
        for (const auto& [cli, name] : catalog.cli_to_analysis) {
            if (const auto it = by_name.find(name); it != by_name.end()) lookup.emplace(cli, it->second);
        }
        return lookup;
    }();
    return VORN_MD_AGENT_NAME_LOOKUP;
}

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<VornMdAnalysisContract> vorn_md_contract_for_name(std::string_view text) {
    const auto& lookup = name_lookup();
    const auto it = lookup.find(std::string(trim(text)));
    if (it == lookup.end()) return std::nullopt;
    return VORN_MD_AGENT_CONTRACT_CATALOG.get().analyses[it->second];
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
        out.push_back({{"missing_fields", missing_required_fields(*entry, provided_fields)},
                       {"name", candidate.name},
                       {"reason", candidate.reason},
                       {"score", std::isfinite(candidate.score) ? nlohmann::json(candidate.score) : nlohmann::json(nullptr)}});
    }
    return out;
}

}  // namespace quor_py::contract
