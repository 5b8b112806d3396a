// Analysis suggestions from goal text: a fixed keyword scorer over the catalog entries' names,
// aliases, tags, descriptions, fields and output kinds, and five small tables.

#include "quor_py/contract/catalog.hpp"
#include "quor_py/contract/operations.hpp"

#include "ascii_text.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace quor_py::contract {

using nlohmann::json;

namespace {

// The views point at string literals in the table below, which outlive every use. One phrase can
// support several analyses with different weights.
struct PhraseRow {
    std::string_view phrase;
    std::vector<std::pair<std::string_view, double>> entries;
};

// Phrases are searched for as substrings of the goal and every row that matches counts, so
// overlapping rows add up. A goal with "fractional free volume" also contains "free volume", which
// gives bondi_ffv 13 + 9 = 22 and free_volume 12. In the same way "hydrogen bonds" matches the
// singular row too and gives hbond 24. Changing one row therefore shifts the scores of goals that
// contain a longer phrase.
const std::vector<PhraseRow>& phrase_table() {
    static const std::vector<PhraseRow> rows = {
        {"radius of gyration", {{"rg", 12}}},
        {"secondary structure", {{"dssp", 12}}},
        {"mean square displacement", {{"msd", 12}}},
        {"diffusion coefficient", {{"diffusion", 11}, {"msd", 8}}},
        {"pair distribution", {{"rdf", 11}}},
        {"radial distribution", {{"rdf", 11}}},
        {"hydrogen bond", {{"hbond", 12}}},
        {"hydrogen bonds", {{"hbond", 12}}},
        {"free volume", {{"free_volume", 12}, {"bondi_ffv", 9}}},
        {"fractional free volume", {{"bondi_ffv", 13}}},
        {"water shell", {{"watershell", 12}}},
        {"solvation shell", {{"watershell", 12}}},
        {"count water", {{"water_count", 12}}},
        {"count waters", {{"water_count", 12}}},
        {"water count", {{"water_count", 12}}},
        {"molecular docking", {{"docking", 12}}},
        {"binding pose", {{"docking", 12}}},
        {"ligand contacts", {{"docking", 12}}},
    };
    return rows;
}

// Goal word -> analysis names worth 4 each.
const std::map<std::string, std::vector<std::string_view>, std::less<>>& keyword_table() {
    // The rows group words that share the same analyses; they are flattened once into a map so
    // that a goal word is found by a single lookup.
    static const auto table = [] {
        const std::vector<std::pair<std::vector<std::string_view>, std::vector<std::string_view>>> rows = {
            {{"map", "grid"}, {"volmap", "free_volume", "gist"}},
            {{"ffv", "bondi"}, {"bondi_ffv"}},
            {{"size", "radius", "gyration", "compactness"}, {"rg"}},
            {{"rmsd"}, {"rmsd"}},
            {{"pair", "radial"}, {"rdf"}},
            {{"free", "void"}, {"free_volume", "bondi_ffv"}},
            {{"dock", "pose", "ligand", "docking", "binding", "receptor"}, {"docking"}},
            {{"water", "waters"}, {"water_count", "watershell", "rdf"}},
            {{"shell", "hydration"}, {"watershell"}},
            {{"motion"}, {"msd", "diffusion"}},
            {{"charge"}, {"dipole_alignment", "conductivity"}},
            {{"dipole", "polarization"}, {"dipole_alignment"}},
            {{"volume"}, {"free_volume", "bondi_ffv", "volmap"}},
            {{"energy"}, {"equipartition", "gist"}},
            {{"torsion"}, {"tordiff", "jcoupling"}},
            {{"dihedral"}, {"jcoupling", "tordiff"}},
            {{"contact"}, {"native_contacts", "hbond"}},
            {{"density"}, {"density", "volmap"}},
            {{"profile"}, {"density", "rdf"}},
            {{"spatial"}, {"water_count", "free_volume", "volmap"}},
            {{"kinetic"}, {"equipartition"}},
            {{"cluster"}, {"ion_pair_correlation"}},
            {{"protein"}, {"dssp", "rmsd", "rg", "native_contacts"}},
            {{"polymer"}, {"free_volume", "bondi_ffv", "rg", "chain_rg", "contour_length", "end_to_end", "persistence_length"}},
            {{"backbone"}, {"dssp", "rmsd"}},
            {{"neighbor"}, {"rdf", "native_contacts"}},
            {{"hydrogen"}, {"hbond"}},
            {{"alignment"}, {"rmsd", "dipole_alignment"}},
            {{"structure"}, {"rmsd", "dssp", "native_contacts"}},
            {{"secondary"}, {"dssp"}},
            {{"diffusion"}, {"diffusion", "msd"}},
            {{"transport"}, {"diffusion", "msd", "conductivity"}},
            {{"solvation"}, {"watershell", "free_volume", "gist"}},
            {{"correlation"}, {"rdf", "ion_pair_correlation", "rotacf"}},
            {{"temperature"}, {"conductivity", "dielectric", "equipartition"}},
            {{"displacement"}, {"msd"}},
            {{"conductivity"}, {"conductivity"}},
            {{"permittivity", "dielectric"}, {"dielectric"}},
            {{"distribution"}, {"rdf", "bond_length_distribution", "bond_angle_distribution"}},
            {{"electrostatic"}, {"dielectric", "dipole_alignment", "conductivity"}},
        };
        std::map<std::string, std::vector<std::string_view>, std::less<>> out;
        // emplace keeps the first entry for a key, so a word must appear in one row only: the
        // names of a second row for it would be dropped without notice. Add names to the existing
        // row instead.
        for (const auto& [words, names] : rows)
            for (const auto word : words) out.emplace(std::string(word), names);
        return out;
    }();
    return table;
}

// Words that describe the request more than the quantity. They are ignored in the comparison with
// descriptions and nowhere else, and none has three letters or fewer because that comparison
// already skips such short words.
const std::set<std::string_view>& description_stop_words() {
    static const std::set<std::string_view> words = {"find",     "over",    "show",    "time",     "want",     "count",
                                                     "track",    "around",  "series",  "analyze",  "compute",  "measure",
                                                     "analysis", "function", "calculate", "determine", "interface"};
    return words;
}

// Tags too general to tell analyses apart score 1 instead of 3.
const std::set<std::string_view>& broad_tags() {
    static const std::set<std::string_view> tags = {"dynamic", "polymer", "protein", "solvent",
                                                    "spatial", "transport", "structural"};
    return tags;
}

constexpr std::string_view kDockingTerms[] = {"binding", "dock", "docking", "ligand", "pose", "receptor"};

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

// The tables may use either an entry's name or one of its aliases; the match is exact and
// case-sensitive.
bool names_analysis(std::string_view name, const VornMdAnalysisContract& entry) {
    return name == entry.name || std::find(entry.aliases.begin(), entry.aliases.end(), name) != entry.aliases.end();
}

// Score and reasons of one analysis against the goal.
SuggestionCandidate score_analysis(const VornMdAnalysisContract& entry, const std::string& goal,
                                   const std::set<std::string>& goal_words) {
    SuggestionCandidate candidate{entry.name, 0.0, {}};
    std::vector<std::string> reasons;
    // The weight counts each time, while a reason already listed is not repeated, so the score can
    // be higher than the listed reasons suggest.
    const auto add = [&](double weight, std::string reason) {
        candidate.score += weight;
        if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(std::move(reason));
    };
    for (const auto& row : phrase_table()) {
        if (!contains(goal, row.phrase)) continue;
        for (const auto& [name, weight] : row.entries)
            if (names_analysis(name, entry)) add(weight, "phrase match: " + std::string(row.phrase));
    }
    // From here on catalog text is searched for inside the lowered goal as it stands, so a name,
    // alias, tag, field or output kind containing a capital letter can't match.
    if (contains(goal, entry.name)) add(10, "name match: " + entry.name);
    for (const auto& alias : entry.aliases) {
        // An alias written with hyphens is also tried with underscores, and the two spellings
        // together add 8 once.
        std::string underscored = alias;
        std::replace(underscored.begin(), underscored.end(), '-', '_');
        if (contains(goal, alias) || contains(goal, underscored)) add(8, "alias match: " + alias);
    }
    for (const auto& tag : entry.tags)
        if (contains(goal, tag)) add(broad_tags().contains(tag) ? 1 : 3, "tag match: " + tag);
    // The description goes through the same lowering and splitting as the goal, so plurals meet
    // singulars on either side. When both hold "bonds", both also hold "bond", and the pair scores
    // 3.0.
    const auto description_words = vorn_md_expand_goal_words(ascii_lower(entry.description));
    bool described = false;
    for (const auto& word : goal_words) {
        if (word.size() <= 3 || description_stop_words().contains(word) || !description_words.contains(word)) continue;
        // The score is raised directly here so that many shared words lead to one reason, which is
        // added afterwards with weight 0.
        candidate.score += 1.5;
        described = true;
    }
    if (described) add(0, "description match");
    // Words expanded from one token are looked up separately: the goal "waters" also yields
    // "water", both are in the table, and water_count gets 4 + 4.
    for (const auto& word : goal_words) {
        const auto it = keyword_table().find(word);
        if (it == keyword_table().end()) continue;
        for (const auto name : it->second)
            if (names_analysis(name, entry)) add(4, "keyword match: " + word);
    }
    for (const auto& [field, spec] : entry.fields)
        if (contains(goal, field)) add(2, "field match: " + field);
    for (const auto& output : entry.outputs)
        if (contains(goal, output.kind)) add(2, "output kind: " + output.kind);
    for (std::size_t i = 0; i < reasons.size(); ++i) candidate.reason += (i ? ", " : "") + reasons[i];
    return candidate;
}

}  // namespace

// Splits on everything but ASCII letters, digits and underscores, so "free_volume" stays one word
// and "free-volume" becomes two. Case is left alone; callers lower the text first.
std::set<std::string> vorn_md_expand_goal_words(std::string_view text) {
    std::set<std::string> words;
    const auto word_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !word_char(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && word_char(text[i])) ++i;
        // Trailing separators leave an empty range at the end of the text, which must not become a
        // word.
        if (i == start) continue;
        const std::string token(text.substr(start, i - start));
        words.insert(token);
        // A singular is added beside the token, not in its place: "energies" gives "energy" and
        // "atoms" gives "atom". Tokens under five characters, such as "bias", are left whole
        // because their final s is often part of the word.
        if (token.size() >= 5) {
            if (token.ends_with("ies")) words.insert(token.substr(0, token.size() - 3) + "y");
            else if (token.ends_with('s')) words.insert(token.substr(0, token.size() - 1));
        }
    }
    return words;
}

json vorn_md_suggest_analyses_value(std::string_view goal, const std::vector<std::string>& provided_fields,
                                    std::uint64_t top_n) {
    const std::set<std::string> provided(provided_fields.begin(), provided_fields.end());
    const std::string lowered = ascii_lower(goal);
    const auto goal_words = vorn_md_expand_goal_words(lowered);
    // Docking is offered only when the goal has one of its own terms. General words in its tags or
    // description could otherwise give it a score: "protein contacts" leaves it out, while "ligand
    // contacts" lets it in.
    const auto docking_open = std::any_of(std::begin(kDockingTerms), std::end(kDockingTerms), [&](std::string_view term) {
        return contains(lowered, term) || goal_words.contains(std::string(term));
    });
    const auto& catalog = VORN_MD_AGENT_CONTRACT_CATALOG.get();
    std::vector<SuggestionCandidate> candidates;
    for (const auto& entry : catalog.analyses) {
        if (entry.name == "docking" && !docking_open) continue;
        auto candidate = score_analysis(entry, lowered, goal_words);
        // Analyses without any match are dropped, so the answer may hold fewer than top_n
        // candidates or none.
        if (candidate.score > 0.0) candidates.push_back(std::move(candidate));
    }
    // The weights are whole numbers or 1.5, which doubles add exactly, so comparing scores for
    // equality is reliable. Ties are ordered by name, which keeps the answer independent of
    // catalog order.
    std::stable_sort(candidates.begin(), candidates.end(), [](const SuggestionCandidate& a, const SuggestionCandidate& b) {
        return a.score != b.score ? a.score > b.score : a.name < b.name;
    });
    // The minimum is taken in 64 bits before the cast, so a huge top_n cannot be cut short by a
    // narrower size_t. A top_n of 0 gives an empty list.
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(top_n, candidates.size()));
    // The goal is echoed as given rather than lowered, and the total counts the whole catalog,
    // docking included even when it was skipped.
    return json{{"candidates", suggestion_entries(candidates, limit, provided)},
                {"goal", goal},
                {"total_analyses", catalog.analyses.size()}};
}

}  // namespace quor_py::contract
