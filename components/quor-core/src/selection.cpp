#include "quor_core/selection.hpp"

#include <algorithm>
#include <numeric>
#include <type_traits>
#include <utility>

#include "quor_core/ascii_text.hpp"
#include "quor_core/selection_expression.hpp"

namespace quor_core {

namespace {

using Flags = std::vector<std::uint8_t>;
using Kind = SelectionPredicate::Kind;

// Up to this many value ids (or residue ranges) are matched with one vectorised pass each;
// longer lists go through a lookup table (or a binary search) in a single pass.
constexpr std::size_t kMaxPassValues = 4;
// Texts of ids at or beyond this bound are classified without a table.
constexpr std::uint32_t kMaxTableIds = 1u << 20;

// Memoised per-id answer of a text test, for the per-atom class predicates. Ids are dense, so the
// table is indexed by id and filled the first time an id is met.
template <class Test>
class IdClassifier {
public:
    IdClassifier(std::span<const std::uint32_t> ids, const SelectionContext& ctx, Test test)
        : ctx_(ctx), test_(test) {
        if (!ids.empty()) {
            const std::uint32_t max_id = *std::max_element(ids.begin(), ids.end());
            table_.assign(std::min(max_id, kMaxTableIds - 1) + std::size_t{1}, kUnknown);
        }
    }

    std::uint8_t operator()(std::uint32_t id) {
        if (id < table_.size()) [[likely]] {
            std::uint8_t& cached = table_[id];
            if (cached == kUnknown) [[unlikely]] cached = compute(id);
            return cached;
        }
        return compute(id);
    }

private:
    static constexpr std::uint8_t kUnknown = 0xFF;

    std::uint8_t compute(std::uint32_t id) const {
        const std::optional<std::string_view> text = ctx_.resolve(id);
        return test_(text ? *text : std::string_view()) ? 1 : 0;
    }

    const SelectionContext& ctx_;
    Test test_;
    std::vector<std::uint8_t> table_;
};

bool is_hydrogen_text(std::string_view text) { return text.size() == 1 && (text[0] == 'H' || text[0] == 'h'); }

class Evaluator {
public:
    explicit Evaluator(SelectionContext& ctx) : ctx_(ctx), n_(ctx.n_atoms()) {}

    Flags run(const SelectionExpr& root);

private:
    // A flag buffer of n_ entries with unspecified content; released buffers are reused.
    Flags acquire() {
        if (spare_.empty()) return Flags(n_);
        Flags f = std::move(spare_.back());
        spare_.pop_back();
        f.resize(n_);
        return f;
    }
    void release(Flags&& f) { spare_.push_back(std::move(f)); }

    Flags predicate(const SelectionPredicate& p);
    void match_ids(Flags& out, std::span<const std::uint32_t> column, const std::vector<std::string>& values);
    void match_chains(Flags& out, const SelectionPredicate& p);
    void match_ranges(Flags& out, const SelectionPredicate& p);
    template <class Key>
    void match_key_ranges(Flags& out, std::span<const Key> column, std::vector<std::pair<Key, Key>> merged);

    SelectionContext& ctx_;
    std::size_t n_;
    std::vector<Flags> spare_;
};

Flags Evaluator::run(const SelectionExpr& root) {
    // Post-order walk with explicit stacks, so deep trees (long "or" chains) need no recursion.
    struct Step {
        const SelectionExpr* node;
        bool children_done;
    };
    std::vector<Step> steps{{&root, false}};
    std::vector<Flags> results;
    while (!steps.empty()) {
        const Step step = steps.back();
        steps.pop_back();
        const SelectionExpr& node = *step.node;
        switch (node.kind) {
            case SelectionExpr::Kind::All: {
                Flags f = acquire();
                std::fill(f.begin(), f.end(), std::uint8_t{1});
                results.push_back(std::move(f));
                break;
            }
            case SelectionExpr::Kind::Predicate:
                results.push_back(predicate(node.predicate));
                break;
            case SelectionExpr::Kind::Not:
                if (!step.children_done) {
                    steps.push_back({&node, true});
                    steps.push_back({node.left.get(), false});
                } else {
                    for (std::uint8_t& v : results.back()) v ^= 1;
                }
                break;
            case SelectionExpr::Kind::And:
            case SelectionExpr::Kind::Or:
                if (!step.children_done) {
                    // Left is popped, and so evaluated, before right.
                    steps.push_back({&node, true});
                    steps.push_back({node.right.get(), false});
                    steps.push_back({node.left.get(), false});
                } else {
                    Flags right = std::move(results.back());
                    results.pop_back();
                    Flags& left = results.back();
                    const std::size_t m = std::min(left.size(), right.size());
                    left.resize(m);
                    std::uint8_t* l = left.data();
                    const std::uint8_t* r = right.data();
                    if (node.kind == SelectionExpr::Kind::And) {
                        for (std::size_t i = 0; i < m; ++i) l[i] &= r[i];
                    } else {
                        for (std::size_t i = 0; i < m; ++i) l[i] |= r[i];
                    }
                    release(std::move(right));
                }
                break;
        }
    }
    return std::move(results.back());
}

void Evaluator::match_ids(Flags& out, std::span<const std::uint32_t> column, const std::vector<std::string>& values) {
    std::vector<std::uint32_t> ids;
    std::vector<std::string_view> patterns;
    ids.reserve(values.size());
    for (const std::string& v : values) {
        if (is_selection_pattern(v)) patterns.emplace_back(v);
        ids.push_back(ctx_.intern_upper(v));  // a pattern also matches its own literal text
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    const std::size_t m = ids.empty() ? 0 : std::min(n_, column.size());
    std::uint8_t* f = out.data();
    const std::uint32_t* c = column.data();
    if (m == 0) {
        // nothing matches
    } else if (ids.size() <= kMaxPassValues) {
        const std::uint32_t first = ids[0];
        for (std::size_t i = 0; i < m; ++i) f[i] = c[i] == first;
        for (std::size_t k = 1; k < ids.size(); ++k) {
            const std::uint32_t id = ids[k];
            for (std::size_t i = 0; i < m; ++i) f[i] |= c[i] == id;
        }
    } else {
        // Value ids are interner ids, so the table is no larger than the interner.
        std::vector<std::uint8_t> wanted(std::size_t{ids.back()} + 1, 0);
        for (std::uint32_t id : ids) wanted[id] = 1;
        const std::size_t size = wanted.size();
        for (std::size_t i = 0; i < m; ++i) f[i] = c[i] < size ? wanted[c[i]] : 0;
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(m), out.end(), std::uint8_t{0});
    if (patterns.empty()) return;
    // Patterns are matched once per distinct text.
    IdClassifier matches(column.subspan(0, m), ctx_, [&](std::string_view text) {
        for (std::string_view pattern : patterns)
            if (selection_pattern_matches(pattern, text)) return true;
        return false;
    });
    for (std::size_t i = 0; i < m; ++i) f[i] |= matches(c[i]);
}

void Evaluator::match_chains(Flags& out, const SelectionPredicate& p) {
    const std::vector<std::string>& values = p.written.empty() ? p.values : p.written;
    const std::span<const std::uint32_t> column = ctx_.chain_ids();
    const std::size_t m = std::min(n_, column.size());
    // The chains the system holds, by text: a value names the chain spelt exactly so where there
    // is one, else the chains equal to it but for letter case. Patterns ignore case.
    std::vector<std::uint8_t> seen;
    std::vector<std::string_view> present;
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t id = column[i];
        if (id >= seen.size()) seen.resize(std::size_t{id} + 1, 0);
        if (seen[id]) continue;
        seen[id] = 1;
        present.push_back(ctx_.resolve(id).value_or(std::string_view()));
    }
    std::vector<std::uint8_t> exact(values.size(), 0);
    for (std::size_t k = 0; k < values.size(); ++k)
        exact[k] = std::find(present.begin(), present.end(), values[k]) != present.end();
    IdClassifier matches(column.subspan(0, m), ctx_, [&](std::string_view text) {
        for (std::size_t k = 0; k < values.size(); ++k) {
            const std::string& v = values[k];
            if (is_selection_pattern(v)) {
                if (selection_pattern_matches(ascii_upper(v), ascii_upper(text))) return true;
            } else if (exact[k] ? text == v : iequals_ascii(text, v)) {
                return true;
            }
        }
        return false;
    });
    std::uint8_t* f = out.data();
    for (std::size_t i = 0; i < m; ++i) f[i] = matches(column[i]);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(m), out.end(), std::uint8_t{0});
}

namespace {

// Residue order key of a number and an insertion code: the number, then "no code" before every
// code, codes in code-point order with ASCII letters upper-cased.
std::int64_t residue_key(std::int32_t number, char32_t code) {
    if (code >= U'a' && code <= U'z') code -= U'a' - U'A';
    const std::int64_t rank = code == U' ' ? 0 : static_cast<std::int64_t>(code & 0x1FFFFF);
    return (std::int64_t{number} << 21) | rank;
}

}  // namespace

void Evaluator::match_ranges(Flags& out, const SelectionPredicate& p) {
    const auto numbers = ctx_.residue_numbers();
    const auto codes = ctx_.insertion_codes();
    const auto code_of = [&](std::size_t k) {
        return k < p.range_codes.size() ? p.range_codes[k] : SelectionPredicate::RangeCodes{U' ', U' '};
    };
    bool coded = false;
    for (std::size_t k = 0; k < p.ranges.size() && !coded; ++k)
        coded = code_of(k).first != U' ' || code_of(k).second != U' ';
    for (std::size_t i = 0; i < codes.size() && !coded; ++i) coded = codes[i] != U' ';
    if (!coded) {
        // Plain residue numbers; ends in either order.
        std::vector<std::pair<std::int32_t, std::int32_t>> merged;
        merged.reserve(p.ranges.size());
        for (auto [a, b] : p.ranges) merged.emplace_back(std::min(a, b), std::max(a, b));
        match_key_ranges<std::int32_t>(out, numbers, std::move(merged));
        return;
    }
    // With insertion codes residues are ordered by (number, code): "resid 163" is the residue
    // without a code, "resid 163-164" takes 163, 163A, ..., 164 but not 164A.
    std::vector<std::int64_t> keys(std::min(n_, numbers.size()));
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = residue_key(numbers[i], i < codes.size() ? codes[i] : U' ');
    std::vector<std::pair<std::int64_t, std::int64_t>> merged;
    merged.reserve(p.ranges.size());
    for (std::size_t k = 0; k < p.ranges.size(); ++k) {
        const std::int64_t a = residue_key(p.ranges[k].first, code_of(k).first);
        const std::int64_t b = residue_key(p.ranges[k].second, code_of(k).second);
        merged.emplace_back(std::min(a, b), std::max(a, b));
    }
    match_key_ranges<std::int64_t>(out, keys, std::move(merged));
}

template <class Key>
void Evaluator::match_key_ranges(Flags& out, std::span<const Key> column, std::vector<std::pair<Key, Key>> merged) {
    // Overlapping or touching ranges merged.
    // Keys stay far inside 64 bits (numbers are 32-bit, codes 21-bit), so "+ 1" cannot overflow.
    using Wide = std::int64_t;
    std::sort(merged.begin(), merged.end());
    std::size_t kept = 0;
    for (std::size_t k = 1; k < merged.size(); ++k) {
        if (Wide{merged[k].first} <= Wide{merged[kept].second} + 1) {
            merged[kept].second = std::max(merged[kept].second, merged[k].second);
        } else {
            merged[++kept] = merged[k];
        }
    }
    merged.resize(merged.empty() ? 0 : kept + 1);

    const std::size_t m = merged.empty() ? 0 : std::min(n_, column.size());
    std::uint8_t* f = out.data();
    const Key* c = column.data();
    using Unsigned = std::make_unsigned_t<Key>;
    if (m == 0) {
        // nothing matches
    } else if (merged.size() <= kMaxPassValues) {
        // r in [lo, hi]  <=>  (r - lo) <= (hi - lo) in unsigned arithmetic.
        for (std::size_t k = 0; k < merged.size(); ++k) {
            const auto lo = static_cast<Unsigned>(merged[k].first);
            const auto span = static_cast<Unsigned>(static_cast<Unsigned>(merged[k].second) - lo);
            if (k == 0) {
                for (std::size_t i = 0; i < m; ++i) f[i] = static_cast<Unsigned>(static_cast<Unsigned>(c[i]) - lo) <= span;
            } else {
                for (std::size_t i = 0; i < m; ++i) f[i] |= static_cast<Unsigned>(static_cast<Unsigned>(c[i]) - lo) <= span;
            }
        }
    } else {
        // Residue numbers come in runs, so the last answer is reused while the number repeats.
        Key last_r = 0;
        std::uint8_t last_hit = 0;
        bool have_last = false;
        for (std::size_t i = 0; i < m; ++i) {
            const Key r = c[i];
            if (!have_last || r != last_r) {
                auto it = std::upper_bound(merged.begin(), merged.end(), r,
                                           [](Key v, const auto& range) { return v < range.first; });
                last_hit = it != merged.begin() && r <= std::prev(it)->second;
                last_r = r;
                have_last = true;
            }
            f[i] = last_hit;
        }
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(m), out.end(), std::uint8_t{0});
}

Flags Evaluator::predicate(const SelectionPredicate& p) {
    Flags out = acquire();
    switch (p.kind) {
        case Kind::Name: match_ids(out, ctx_.atom_name_ids(), p.values); return out;
        case Kind::Resname: match_ids(out, ctx_.residue_name_ids(), p.values); return out;
        case Kind::Chain: match_chains(out, p); return out;
        case Kind::Element: match_ids(out, ctx_.element_ids(), p.values); return out;
        case Kind::Resid: match_ranges(out, p); return out;
        default: break;
    }

    // The class predicates look at texts; an id without text counts as the empty text.
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    const auto names = ctx_.atom_name_ids();
    const auto resnames = ctx_.residue_name_ids();
    const auto elements = ctx_.element_ids();
    const auto protein_test = [](std::string_view t) { return is_protein_resname(t); };
    const auto backbone_test = [](std::string_view t) { return is_backbone_atom(t); };
    std::uint8_t* f = out.data();
    if (p.kind == Kind::Protein) {
        IdClassifier protein(resnames, ctx_, protein_test);
        const std::size_t m = std::min(n_, resnames.size());
        for (std::size_t i = 0; i < m; ++i) f[i] = protein(resnames[i]);
    } else if (p.kind == Kind::Backbone) {
        IdClassifier protein(resnames, ctx_, protein_test);
        IdClassifier backbone(names, ctx_, backbone_test);
        const std::size_t m = std::min({n_, resnames.size(), names.size()});
        for (std::size_t i = 0; i < m; ++i) f[i] = protein(resnames[i]) & backbone(names[i]);
    } else {  // Sidechain: heavy atoms of protein residues other than the backbone and OXT
        IdClassifier protein(resnames, ctx_, protein_test);
        IdClassifier backbone(names, ctx_, [](std::string_view t) { return is_backbone_atom(t) || is_terminal_oxygen(t); });
        IdClassifier hydrogen(elements, ctx_, [](std::string_view t) { return is_hydrogen_text(t); });
        const std::size_t m = std::min({n_, resnames.size(), names.size()});
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint8_t h = i < elements.size() ? hydrogen(elements[i]) : 0;
            f[i] = protein(resnames[i]) & !(backbone(names[i]) | h);
        }
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> eval(const SelectionExpr& expr, SelectionContext& ctx) {
    return Evaluator(ctx).run(expr);
}

Selection compile_selection(std::string_view text, SelectionContext& ctx) {
    const SelectionExpr expr = parse_selection_expression(text);
    const Flags flags = eval(expr, ctx);

    const std::size_t count = std::accumulate(flags.begin(), flags.end(), std::size_t{0});
    auto indices = std::make_shared<std::vector<std::uint32_t>>(count + 1);
    // Branch-free collection: every index is written, the cursor advances only on a set flag.
    std::uint32_t* out = indices->data();
    std::size_t k = 0;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        out[k] = static_cast<std::uint32_t>(i);
        k += flags[i];
    }
    indices->pop_back();
    return Selection{std::string(text), std::move(indices)};
}

}  // namespace quor_core
