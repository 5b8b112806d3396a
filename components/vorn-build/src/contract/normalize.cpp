#include "vorn_build/validate.hpp"

#include "../text.hpp"

#include "vorn_common/json_reader.hpp"
#include "vorn_common/json_text.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace vorn_build::contract {

using vorn_pack::agent::shared_contract::to_error;
using vorn_pack::agent::shared_contract::to_warning;

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
    if (a == 0 || b == 0) return 0;
    return a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max() : a * b;
}

// One JSON pointer reference token ("~" and "/" escaped).
std::string pointer_token(std::string_view text) {
    std::string out;
    vorn_common::append_pointer_token(out, text);
    return out.erase(0, 1);
}

// Residues one occurrence of a token expands to: a unit is one residue, a motif its nodes (a
// token that is both is a unit). A token in neither library counts one; compilation refuses it.
std::uint64_t token_residues(const SourceBundle& bundle, const std::string& token) {
    if (bundle.unit_library.contains(token)) return 1;
    if (const auto it = bundle.motif_library.find(token); it != bundle.motif_library.end())
        return std::max<std::uint64_t>(1, it->second.nodes.size());
    return 1;
}

std::uint64_t tokens_residues(const SourceBundle& bundle, const std::vector<std::string>& tokens) {
    std::uint64_t total = 0;
    for (const auto& token : tokens) total = sat_add(total, token_residues(bundle, token));
    return total;
}

// Residue count of a branch subtree below its node, with the pointer of the first count that
// passes `limit`. Children nest as deep as the request document does.
std::uint64_t branch_residues(const SourceBundle& bundle, const BranchNode& node, const std::string& at,
                              std::uint64_t limit, std::optional<std::string>& culprit) {
    std::uint64_t total = token_residues(bundle, node.token);
    for (std::size_t i = 0; i < node.children.size() && !culprit; ++i) {
        const BranchChild& child = node.children[i];
        const std::string here = at + "/children/" + std::to_string(i);
        const std::uint64_t pass = tokens_residues(bundle, child.sequence);
        total = sat_add(total, sat_mul(pass, child.repeat_count));
        if (total > limit) culprit = here + (pass > limit ? "/sequence" : "/repeat_count");
        if (!child.child.empty() && !culprit)
            total = sat_add(total, branch_residues(bundle, child.child.front(), here + "/child", limit, culprit));
    }
    return total;
}

}  // namespace

std::optional<ErrorDetail> target_budget_error(const BuildRequest& request, const SourceBundle& bundle) {
    // Each token counts what it expands to: a unit one residue, a motif its nodes.
    const std::uint64_t limit = kMaxTargetResidues;
    const auto cost = [&](const std::string& token) { return token_residues(bundle, token); };
    const BuildTarget& t = request.target;
    std::optional<std::string> culprit;
    std::uint64_t total = 0;
    const auto count = [&](std::uint64_t value, const std::string& at) {
        total = sat_add(total, value);
        if (!culprit && total > limit) culprit = at;
    };
    if (t.mode == "linear_homopolymer") {
        const std::uint64_t unit = cost(trim(t.repeat_unit.value_or("")));
        if (t.n_repeat) count(sat_mul(unit, *t.n_repeat), "/target/n_repeat");
        if (!culprit && t.total_units) {
            total = 0;
            count(sat_mul(unit, *t.total_units), "/target/total_units");
        }
    } else if (t.mode == "linear_sequence_polymer") {
        if (t.sequence) {
            const std::uint64_t pass = tokens_residues(bundle, *t.sequence);
            count(pass, "/target/sequence");
            if (!culprit) {
                total = 0;
                count(sat_mul(pass, t.repeat_count.value_or(1)), "/target/repeat_count");
            }
        }
    } else if (t.mode == "block_copolymer") {
        if (t.blocks)
            for (std::size_t i = 0; i < t.blocks->size() && !culprit; ++i)
                count(sat_mul(cost((*t.blocks)[i].token), (*t.blocks)[i].count), "/target/blocks/" + std::to_string(i) + "/count");
    } else if (t.mode == "random_copolymer") {
        if (t.composition)
            for (const auto& [token, n] : *t.composition) count(sat_mul(cost(token), n), "/target/composition/" + pointer_token(token));
        if (!culprit && t.total_units) {
            // The total counts tokens, each at least one residue.
            total = 0;
            count(*t.total_units, "/target/total_units");
        }
    } else if (t.mode == "star_polymer") {
        // The core, then the arms; the caps the termini add are counted once the star is laid out.
        const std::uint64_t core = cost(trim(t.core_token.value_or("")));
        const std::uint64_t arms = t.core_junctions ? t.core_junctions->size() : 0;
        const std::uint64_t arm = t.arm_sequence ? tokens_residues(bundle, *t.arm_sequence) : 0;
        count(core, "/target/core_token");
        count(sat_mul(arms, arm), "/target/arm_sequence");
        if (!culprit) {
            total = core;
            count(sat_mul(sat_mul(arms, arm), t.arm_repeat_count.value_or(1)), "/target/arm_repeat_count");
        }
    } else if (t.mode == "branched_polymer") {
        if (const BranchNode* root = t.branch_root())
            total = branch_residues(bundle, *root, "/target/branch_tree", limit, culprit);
    } else if (t.mode == "polymer_graph") {
        if (t.graph_nodes) {
            std::uint64_t nodes = 0;
            for (const auto& node : *t.graph_nodes) nodes = sat_add(nodes, cost(node.token));
            count(nodes, "/target/graph_nodes");
        }
    }
    if (culprit)
        return to_error("E_INVALID_TARGET", *culprit,
                        "target expands to more than " + std::to_string(kMaxTargetResidues) +
                            " residues; the builder builds at most " + std::to_string(kMaxTargetResidues) + " residues per structure");
    if (request.realization.ensemble_size && *request.realization.ensemble_size > kMaxEnsembleSize)
        return to_error("E_INVALID_TARGET", "/realization/ensemble_size",
                        "ensemble_size " + std::to_string(*request.realization.ensemble_size) + " exceeds the budget of " +
                            std::to_string(kMaxEnsembleSize) + " members");
    return std::nullopt;
}

Outcome<NormalizedRequest> normalize_request_for_execution(const BuildRequest& request, const SourceBundle& bundle) {
    if (auto e = target_budget_error(request, bundle)) return *e;
    NormalizedRequest out{request, std::nullopt, {}};
    const BuildTarget& t = request.target;
    const std::string unit = trim(t.repeat_unit.value_or(""));
    const std::uint64_t n = t.n_repeat.value_or(0);
    const std::uint64_t u = t.total_units.value_or(0);
    const auto& caps = bundle.capabilities;
    const auto& modes = caps.supported_target_modes;
    if (t.mode != "linear_homopolymer" || !is_default_termini_policy(t.termini.head) || !is_default_termini_policy(t.termini.tail) ||
        unit.empty() || (n == 0 && u == 0) || !caps.sequence_token_support ||
        std::find(modes.begin(), modes.end(), "linear_sequence_polymer") == modes.end())
        return out;
    std::set<TextPair> pairs;
    for (const auto& p : caps.sequence_token_support->allowed_adjacencies)
        if (p[0] != p[1]) pairs.insert(p);
    if (pairs.empty()) return out;
    std::set<std::string> heads, tails;
    for (const auto& [left, right] : pairs) {
        if (right == unit && !pairs.contains({unit, left})) heads.insert(left);
        if (left == unit && !pairs.contains({right, unit})) tails.insert(right);
    }
    if (heads.empty() && tails.empty()) return out;
    if (heads.size() != 1 || tails.size() != 1) {
        std::string example = "[";
        auto item = [&](const std::string& token) {
            if (example.size() > 1) example += ", ";
            example += vorn_common::quote_json_string(token);
        };
        if (!heads.empty()) item(*heads.begin());
        for (std::uint64_t i = 0; i < n; ++i) item(unit);
        if (!tails.empty()) item(*tails.begin());
        example += "]";
        return to_error("E_TERMINAL_SEQUENCE_REQUIRED", "/target",
                        "terminal-aware source bundle requires explicit sequence mode for repeat token '" + unit +
                            "'; use linear_sequence_polymer with sequence like " + example);
    }
    const std::string& head = *heads.begin();
    const std::string& tail = *tails.begin();
    const std::uint64_t k = (head.empty() ? 0 : 1) + (tail.empty() ? 0 : 1);
    std::uint64_t count = n;
    if (u != 0) {
        if (n != 0 && n != u)
            return to_error("E_INVALID_TARGET", "/target/n_repeat",
                            "target.n_repeat (" + std::to_string(n) + ") conflicts with target.total_units (" + std::to_string(u) +
                                "); terminal-aware homopolymers treat both as total final residues");
        count = u;
    }
    if (count < k)
        return to_error("E_INVALID_TARGET", "/target/n_repeat",
                        "terminal-aware target residue count (" + std::to_string(count) + ") must be greater than terminal count (" +
                            std::to_string(k) + ")");
    if (count == k)
        return to_error("E_INVALID_TARGET", "/target/n_repeat",
                        "terminal-aware target residue count must leave at least one repeat unit after termini");
    std::vector<std::string> sequence{head};
    sequence.insert(sequence.end(), count - k, unit);
    sequence.push_back(tail);
    BuildTarget& target = out.request.target;
    target.mode = "linear_sequence_polymer";
    target.sequence = sequence;
    target.repeat_count = 1;
    target.repeat_unit.reset();
    target.n_repeat.reset();
    out.summary = TargetNormalizationSummary{"linear_homopolymer_to_linear_sequence_polymer",
                                             "terminal_aware_source_bundle",
                                             head,
                                             tail,
                                             sequence,
                                             t.mode,
                                             t.repeat_unit,
                                             t.n_repeat,
                                             t.total_units,
                                             count - k};
    out.warnings.push_back(to_warning("W_TERMINAL_SEQUENCE_AUTOPROMOTED", "/target",
                                      "terminal-aware source bundle auto-promoted linear_homopolymer to linear_sequence_polymer "
                                      "with explicit termini sequence [" + head + ", ..., " + tail + "]"));
    return out;
}

}  // namespace vorn_build::contract
