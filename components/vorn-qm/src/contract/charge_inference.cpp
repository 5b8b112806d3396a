/*
 * Derives a charge projection document from mol2 files by comparing molecular graphs.
 * infer_projection locates the middle atoms in the training molecule by name, ties each connected
 * group of remaining atoms to the one middle atom it hangs on, then maps the optional start and
 * end fragments onto the training graph, by names if possible and by exhaustive search otherwise.
 * The resulting atom indices are zero-based positions in the training molecule's atom list.
 * Helpers give up by throwing InferenceFailure, which infer_projection_json turns into an error
 * document with code 2.
 */
#include "vorn_qm/charge.hpp"

#include "vorn_structure/dispatch.hpp"
#include "vorn_structure/error.hpp"
#include "quor_core/ascii_text.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

namespace vorn_qm::charge {

using vorn_structure::MoleculeData;

namespace {

// A text that ends inference: wrapped into the "E_CHARGE_PROJECTION_INVALID" envelope.
using InferenceFailure = ProjectionInferenceError;

MoleculeData read_mol2(const std::string& path, const std::string& label) {
    try {
        return vorn_structure::read_molecule(path, std::string("mol2"), false, false, std::nullopt);
    } catch (const std::exception& e) {
        // Reader exceptions are converted because infer_projection_json catches InferenceFailure
        // alone; unconverted, they would pass it by and no error document would be made.
        throw InferenceFailure{"failed to read " + label + " mol2: " + e.what()};
    }
}

// Maps each name to its atom's position. Names are compared exactly, so "c1" and "C1" are two
// different atoms here.
std::map<std::string, std::uint64_t> unique_atom_names(const std::vector<vorn_structure::AtomRecord>& atoms, const std::string& label) {
    std::map<std::string, std::uint64_t> index;
    for (std::uint64_t i = 0; i < atoms.size(); ++i) {
        if (!index.emplace(atoms[i].name, i).second)
            throw InferenceFailure{label + " mol2 has duplicate atom name '" + atoms[i].name +
                                   "'; projection inference v1 requires unique atom names"};
    }
    return index;
}

std::vector<std::set<std::uint64_t>> adjacency_sets(std::size_t n, const std::vector<vorn_structure::BondPair>& bonds) {
    std::vector<std::set<std::uint64_t>> sets(n);
    for (const auto& [a, b] : bonds) {
        // A bond whose end lies outside the atom list is skipped, as it would index past `sets`.
        // Entering each bond on both sides keeps the relation symmetric, which map_by_names relies
        // on when it tests each pair once.
        if (a >= n || b >= n) continue;
        sets[a].insert(b);
        sets[b].insert(a);
    }
    return sets;
}

// True for the empty string too. A fragment atom with a blank element is treated as compatible
// with any training element.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

// The exhaustive search for induced-subgraph maps of a fragment onto the training graph, bounded
// by the number of complete maps it may score.
struct MappingSearch {
    // These references are borrowed from the caller, whose objects must outlive the search.
    const std::vector<std::uint64_t>& order;
    const std::vector<std::vector<std::uint64_t>>& candidates;
    const std::vector<std::set<std::uint64_t>>& fragment_adjacency;
    const std::vector<std::set<std::uint64_t>>& training_adjacency;
    const std::vector<vorn_structure::AtomRecord>& fragment_atoms;
    const std::vector<vorn_structure::AtomRecord>& training_atoms;
    std::uint64_t limit;

    // `mapping` is indexed by fragment atom, with an empty entry for one not yet placed, and
    // `used` by training atom. The caller must size both before run(0), and run restores them as
    // it backtracks.
    std::vector<std::optional<std::uint64_t>> mapping;
    std::vector<bool> used;
    // Stays empty until a complete map is found, which is how "no match" differs from a match
    // where no names agree.
    std::optional<std::size_t> best_score;
    std::vector<std::uint64_t> best;
    bool ambiguous = false;
    std::uint64_t complete_maps = 0;
    bool exhausted = false;

    // Each level places the fragment atom order[depth] and recurses, so the recursion is as deep
    // as the fragment has atoms.
    void run(std::size_t depth) {
        if (exhausted) return;
        if (depth == order.size()) {
            // With a limit of 2, two maps are scored and the third sets `exhausted`, which unwinds
            // all levels. Partial maps are not counted, so the limit does not bound the time spent
            // on dead ends.
            if (++complete_maps > limit) {
                exhausted = true;
                return;
            }
            std::size_t score = 0;
            std::vector<std::uint64_t> current(mapping.size());
            for (std::size_t f = 0; f < mapping.size(); ++f) {
                // Every entry is set at full depth, because `order` holds each fragment atom once.
                current[f] = *mapping[f];
                if (quor_core::iequals_ascii(fragment_atoms[f].name, training_atoms[current[f]].name)) ++score;
            }
            // A strictly better score must clear the flag: scores 3, 3, 5 set it at the second map
            // and drop it at the third, leaving one clear winner.
            if (!best_score || score > *best_score) {
                best_score = score;
                best = std::move(current);
                ambiguous = false;
            } else if (score == *best_score && current != best) {
                ambiguous = true;
            }
            return;
        }
        const std::uint64_t f = order[depth];
        for (const std::uint64_t t : candidates[f]) {
            if (used[t]) continue;
            bool consistent = true;
            // The new pair is tested against all atoms placed so far, and a missing bond counts as
            // much as a present one. If two fragment atoms are unbonded but their training
            // counterparts are bonded, the candidate is rejected; that makes the match induced.
            for (std::size_t j = 0; j < mapping.size() && consistent; ++j) {
                if (!mapping[j]) continue;
                const bool fragment_bond = fragment_adjacency[f].contains(j);
                const bool training_bond = training_adjacency[t].contains(*mapping[j]);
                consistent = fragment_bond == training_bond;
            }
            if (!consistent) continue;
            mapping[f] = t;
            used[t] = true;
            run(depth + 1);
            // Both entries must be undone before the next candidate, or later branches would see
            // an atom as taken that is free again.
            used[t] = false;
            mapping[f].reset();
            if (exhausted) return;
        }
    }
};

// The map of every fragment atom onto the training atom of the same name, when each name is found
// once in the training graph, the elements agree and the bonds among the mapped atoms are the
// fragment's own: then no other map agrees with the names as well, and no search is needed.
std::optional<std::vector<std::uint64_t>> map_by_names(const MoleculeData& fragment, const MoleculeData& training,
                                                       const std::vector<std::set<std::uint64_t>>& fragment_adjacency,
                                                       const std::vector<std::set<std::uint64_t>>& training_adjacency) {
    std::map<std::string, std::optional<std::uint64_t>> training_index;
    for (std::uint64_t t = 0; t < training.atoms.size(); ++t) {
        auto [at, fresh] = training_index.emplace(training.atoms[t].name, t);
        // The entry is emptied, not erased: with three atoms of one name, erasing at the second
        // would let the third pass as unique.
        if (!fresh) at->second.reset();  // a name held twice maps nothing
    }
    std::vector<std::uint64_t> mapping(fragment.atoms.size());
    std::set<std::uint64_t> taken;
    for (std::size_t f = 0; f < fragment.atoms.size(); ++f) {
        const auto& atom = fragment.atoms[f];
        const auto found = training_index.find(atom.name);
        // The insert into `taken` fails when two fragment atoms share a name. Names must agree in
        // case here, so "c1" against "C1" gives up and leaves the fragment to the search, which
        // ignores case.
        if (found == training_index.end() || !found->second || !taken.insert(*found->second).second) return std::nullopt;
        mapping[f] = *found->second;
        if (!blank(atom.element) && !quor_core::iequals_ascii(training.atoms[mapping[f]].element, atom.element)) return std::nullopt;
    }
    for (std::size_t f = 0; f < mapping.size(); ++f) {
        for (std::size_t g = f + 1; g < mapping.size(); ++g) {
            if (fragment_adjacency[f].contains(g) != training_adjacency[mapping[f]].contains(mapping[g])) return std::nullopt;
        }
    }
    return mapping;
}

}  // namespace

// Returns the matched training indices in ascending order, so position i in the result does not
// stand for fragment atom i. The name map is tried first and is not subject to `limit`; a fragment
// without atoms gives an empty list that way.
std::vector<std::uint64_t> deployable_indices_by_graph_context(const MoleculeData& fragment, const MoleculeData& training,
                                                                const std::string& label, std::uint64_t limit) {
    const auto training_adjacency = adjacency_sets(training.atoms.size(), training.bonds);
    const auto fragment_adjacency = adjacency_sets(fragment.atoms.size(), fragment.bonds);
    if (auto by_names = map_by_names(fragment, training, fragment_adjacency, training_adjacency)) {
        std::sort(by_names->begin(), by_names->end());
        return *by_names;
    }
    std::vector<std::uint64_t> order(fragment.atoms.size());
    for (std::uint64_t i = 0; i < order.size(); ++i) order[i] = i;
    // Atoms with the most bonds are placed first, where they rule out wrong candidates early. Bond
    // counts 1, 3, 2 give the order 1, 2, 0, and ties keep file order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return fragment_adjacency[a].size() > fragment_adjacency[b].size(); });

    std::vector<std::vector<std::uint64_t>> candidates(fragment.atoms.size());
    for (std::size_t f = 0; f < fragment.atoms.size(); ++f) {
        const auto& atom = fragment.atoms[f];
        for (std::uint64_t t = 0; t < training.atoms.size(); ++t) {
            if (blank(atom.element) || quor_core::iequals_ascii(training.atoms[t].element, atom.element)) candidates[f].push_back(t);
        }
        // Same-named candidates come first, so well-scoring maps turn up early. The outcome does
        // not hang on this order, since run goes through all complete maps up to the limit.
        std::stable_partition(candidates[f].begin(), candidates[f].end(),
                              [&](std::uint64_t t) { return quor_core::iequals_ascii(training.atoms[t].name, atom.name); });
        if (candidates[f].empty())
            throw InferenceFailure{label + " mol2 contains an atom with no element-compatible training atom"};
    }

    // The initialisers are positional, and the two adjacency arguments share a type, as do the two
    // atom lists; swapping either pair would still compile.
    MappingSearch search{order, candidates, fragment_adjacency, training_adjacency, fragment.atoms, training.atoms, limit, {}, {}, {}, {}};
    search.mapping.assign(fragment.atoms.size(), std::nullopt);
    search.used.assign(training.atoms.size(), false);
    search.run(0);
    // Exhaustion is tested first, because after a cut-short search neither the best map nor the
    // ambiguity flag says anything final.
    if (search.exhausted)
        throw InferenceFailure{label + " mol2 matching stopped after " + std::to_string(limit) +
                               " candidate subgraph mappings; name its atoms as the training mol2 names them (a fragment whose "
                               "every atom name is found once in the training mol2, with the same elements and bonds, is mapped "
                               "by its names without a search) or give a smaller fragment"};
    if (search.ambiguous)
        throw InferenceFailure{label +
                               " mol2 matches multiple training subgraphs equally; use distinct cap atom names or a more specific template"};
    if (!search.best_score)
        throw InferenceFailure{label + " mol2 could not be matched to the training graph by element/connectivity context"};
    std::sort(search.best.begin(), search.best.end());
    return search.best;
}

namespace {

std::vector<std::uint64_t> deployable_indices_from_optional(const std::optional<std::string>& path, const MoleculeData& training,
                                                            const std::vector<std::uint64_t>& mid, const std::string& label) {
    // Without a fragment file the set is the middle one, so head or tail then equals mid.
    if (!path) return mid;
    const MoleculeData fragment = read_mol2(*path, label);
    return deployable_indices_by_graph_context(fragment, training, label, kMappingLimit);
}

std::string list_text(const std::vector<std::uint64_t>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
    return out + "]";
}

// An absent path becomes JSON null, so its key still appears in the provenance.
nlohmann::json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json infer_projection(const std::string& training_mol2, const std::string& middle_mol2,
                                const std::optional<std::string>& start_mol2, const std::optional<std::string>& end_mol2,
                                const std::string& policy) {
    const MoleculeData training = read_mol2(training_mol2, "training");
    const MoleculeData middle = read_mol2(middle_mol2, "middle");
    // Unique names are demanded of these two molecules because each middle name has to pick out
    // one training atom. Start and end fragments are not held to this, as they can fall back on
    // the search.
    const auto middle_names = unique_atom_names(middle.atoms, "middle");
    const auto training_names = unique_atom_names(training.atoms, "training");

    std::vector<std::uint64_t> mid;
    for (const auto& [name, position] : middle_names) {
        const auto found = training_names.find(name);
        if (found == training_names.end()) throw InferenceFailure{"middle atom '" + name + "' was not found in training mol2"};
        mid.push_back(found->second);
    }
    // The loop above runs in name order, where "C10" comes before "C2"; sorting restores index
    // order.
    std::sort(mid.begin(), mid.end());

    const std::size_t n = training.atoms.size();
    std::vector<bool> is_mid(n, false);
    for (const auto m : mid) is_mid[m] = true;
    std::vector<std::vector<std::uint64_t>> neighbours(n);
    for (const auto& [a, b] : training.bonds) {
        if (a >= n || b >= n) continue;
        neighbours[a].push_back(b);
        neighbours[b].push_back(a);
    }

    // Starting from an explicit array makes the result [] and not null when the training molecule
    // has no cap atoms.
    nlohmann::json redistribution = nlohmann::json::array();
    std::vector<bool> visited(n, false);
    // Collects each connected group of non-middle atoms breadth first, without crossing middle
    // atoms, so caps at opposite ends stay separate. In a chain 0-1-2-3-4 with middle atoms 1, 2
    // and 3, the groups are [0] and [4], anchored at 1 and 3.
    for (std::uint64_t start = 0; start < n; ++start) {
        if (is_mid[start] || visited[start]) continue;
        std::vector<std::uint64_t> group;
        std::deque<std::uint64_t> queue{start};
        visited[start] = true;
        while (!queue.empty()) {
            const std::uint64_t atom = queue.front();
            queue.pop_front();
            group.push_back(atom);
            for (const auto next : neighbours[atom]) {
                if (is_mid[next] || visited[next]) continue;
                // Marked when queued, not when taken out, so an atom reached along two sides of a
                // ring joins the group once.
                visited[next] = true;
                queue.push_back(next);
            }
        }
        std::set<std::uint64_t> group_set(group.begin(), group.end());
        std::set<std::uint64_t> anchors;
        // The anchors form a set, so several bonds to the same middle atom count as one. The range
        // test has to precede the is_mid lookup, because the bond list here is unfiltered.
        for (const auto& [a, b] : training.bonds) {
            if (group_set.contains(a) && b < n && is_mid[b]) anchors.insert(b);
            if (group_set.contains(b) && a < n && is_mid[a]) anchors.insert(a);
        }
        // Zero anchors means the group is not bonded to the middle at all; two or more means it
        // bridges middle atoms, leaving no single target for its charge.
        if (anchors.size() != 1)
            throw InferenceFailure{"fake cap component " + list_text(group) + " must attach to exactly one real middle atom; found " +
                                   std::to_string(anchors.size())};
        // Each cap atom names the anchor as its sole target with full weight: a group [0, 5, 6] on
        // atom 1 gives three entries, each with targets [1] and weights [1.0].
        for (const auto atom : group)
            redistribution.push_back({{"source_atom", atom}, {"target_atoms", {*anchors.begin()}}, {"weights", {1.0}}});
    }

    // The fragment files are first read here, so a bad cap group is reported before any problem in
    // them.
    const auto head = deployable_indices_from_optional(start_mol2, training, mid, "start");
    const auto tail = deployable_indices_from_optional(end_mol2, training, mid, "end");
    return {
        {"deployable_sets",
         nlohmann::json::array({{{"name", "head"}, {"role", "head_cap_plus_first_repeat"}, {"atom_indices", head}},
                                {{"name", "mid"}, {"role", "interior_repeat"}, {"atom_indices", mid}},
                                {{"name", "tail"}, {"role", "last_repeat_plus_tail_cap"}, {"atom_indices", tail}}})},
        {"policy", policy},
        {"provenance",
         {{"end_mol2", optional_text(end_mol2)},
          {"indexing", "zero_based atom indices into training_mol2"},
          {"matching", "graph_context_subset_v2"},
          {"middle_mol2", middle_mol2},
          {"start_mol2", optional_text(start_mol2)},
          {"tool", "vorn-qm"},
          {"training_mol2", training_mol2}}},
        {"redistribution", std::move(redistribution)},
        {"retained_source_policy", "preserve"},
    };
}

}  // namespace

// Returns code 0 with the projection, or code 2 with an error document carrying the failure's
// text. Other exception types are not caught and reach the caller.
CodedDocument infer_projection_json(const std::string& training_mol2, const std::string& middle_mol2,
                                    const std::optional<std::string>& start_mol2, const std::optional<std::string>& end_mol2,
                                    const std::string& policy) {
    try {
        return {0, infer_projection(training_mol2, middle_mol2, start_mol2, end_mol2, policy)};
    } catch (const InferenceFailure& failure) {
        nlohmann::json doc = {{"errors", nlohmann::json::array({{{"code", "E_CHARGE_PROJECTION_INVALID"}, {"message", failure.what()}}})},
                              {"schema_version", kAgentSchema},
                              {"status", "error"}};
        return {2, std::move(doc)};
    }
}

}  // namespace vorn_qm::charge
