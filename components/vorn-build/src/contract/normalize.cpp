#include "vorn_build/validate.hpp"

#include "../text.hpp"

#include "vorn_common/json_text.hpp"

#include <algorithm>
#include <set>

namespace vorn_build::contract {

using vorn_pack::agent::shared_contract::to_error;
using vorn_pack::agent::shared_contract::to_warning;

Outcome<NormalizedRequest> normalize_request_for_execution(const BuildRequest& request, const SourceBundle& bundle) {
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
