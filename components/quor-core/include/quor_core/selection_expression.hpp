#pragma once
// The atom-selection language: tokens, the expression tree and its recursive-descent parser.
//
//   expression := and-term ("or" and-term)*
//   and-term   := not-term ("and" not-term)*
//   not-term   := "not" not-term | primary
//   primary    := "(" expression ")" | "all" | "protein" | "backbone" | "sidechain"
//               | ("name" | "resname" | "chain" | "element") value+
//               | "resid" range+
//   range      := bound | bound "-" bound | bound ("-" | ":") bound     (bound: number, insertion code)
//
// Keywords ignore ASCII case; values are stored upper-cased and may be shell-style patterns
// (*, ?, [...]). Every failure throws TrajError of kind InvalidSelection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_core/text_scan.hpp"  // white_space_length, trim_white_space

namespace quor_core {

struct SelectionPredicate {
    enum class Kind : std::uint8_t { Name = 0, Resname, Resid, Chain, Element, Protein, Backbone, Sidechain };
    // A residue-number range (first, last); the parser never gives first after last.
    using Range = std::pair<std::int32_t, std::int32_t>;
    // Insertion codes of a range's two ends, U' ' for an end written without one.
    using RangeCodes = std::pair<char32_t, char32_t>;

    Kind kind = Kind::Protein;
    std::vector<std::string> values;  // Name, Resname, Chain, Element: upper-cased, in written order
    // Chain: the values as written. Chains keep their letter case (A and a are two chains, as
    // MDAnalysis reads them): a value names the chain spelt exactly so, or, where the system has
    // none, the chains that differ from it in case only.
    std::vector<std::string> written;
    std::vector<Range> ranges;        // Resid
    // Resid: one entry per range; a predicate built without them has no insertion codes.
    std::vector<RangeCodes> range_codes;

    bool operator==(const SelectionPredicate&) const = default;
};

struct SelectionExpr {
    enum class Kind : std::uint8_t { All = 0, Predicate, Not, And, Or };

    Kind kind = Kind::All;
    SelectionPredicate predicate;        // Predicate
    std::unique_ptr<SelectionExpr> left;   // Not (its one child), And, Or
    std::unique_ptr<SelectionExpr> right;  // And, Or

    SelectionExpr() = default;
    SelectionExpr(SelectionExpr&&) noexcept = default;
    SelectionExpr& operator=(SelectionExpr&&) noexcept = default;
    // Releases deep trees without recursion.
    ~SelectionExpr();

    static SelectionExpr all() { return {}; }
    static SelectionExpr make_predicate(SelectionPredicate p);
    static SelectionExpr make_not(SelectionExpr child);
    static SelectionExpr make_and(SelectionExpr left, SelectionExpr right);
    static SelectionExpr make_or(SelectionExpr left, SelectionExpr right);
};

// Cuts a selection text into tokens: white space separates and is dropped; "(", ")" and ":" are
// tokens of their own wherever they stand; every other run of characters is one token.
std::vector<std::string> tokenize_selection(std::string_view text);

// True when the token ends a value list: "(", ")", ":" or a keyword (any ASCII case).
bool is_boundary_token(std::string_view token) noexcept;
// A residue name counted as protein, compared after ASCII upper-casing.
bool is_protein_resname(std::string_view name) noexcept;
// N, CA, C or O, compared after ASCII upper-casing.
bool is_backbone_atom(std::string_view name) noexcept;
// The C-terminal oxygen OXT (ASCII case ignored): neither backbone nor side chain.
bool is_terminal_oxygen(std::string_view name) noexcept;
// True when the value holds a pattern character (*, ? or [).
bool is_selection_pattern(std::string_view value) noexcept;
// Shell-style match of a whole text, code point by code point: * any run, ? any one character,
// [abc], [a-z] and [!abc] one character of (or not of) the set; a [ without a closing ] is literal.
bool selection_pattern_matches(std::string_view pattern, std::string_view text) noexcept;
// Optional sign and one or more ASCII digits within the signed 32-bit range.
std::int32_t parse_resid_int(std::string_view text);

class Parser {
public:
    explicit Parser(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}

    SelectionExpr parse_expr();
    SelectionExpr parse_and();
    SelectionExpr parse_not();
    SelectionExpr parse_primary();
    std::vector<std::string> parse_values(std::vector<std::string>* written = nullptr);
    std::vector<SelectionPredicate::Range> parse_resid_values();
    // The token at the position, advancing past it; nothing when all tokens are read.
    std::optional<std::string> next();

    std::size_t position() const noexcept { return pos_; }
    const std::vector<std::string>& tokens() const noexcept { return tokens_; }

private:
    const std::string* peek() const noexcept { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }

    std::vector<std::string> tokens_;
    std::vector<SelectionPredicate::RangeCodes> range_codes_;  // of the last parse_resid_values
    std::size_t pos_ = 0;
    std::size_t group_depth_ = 0;
};

// Parses a whole selection text; a text without tokens is refused.
SelectionExpr parse_selection_expression(std::string_view text);

}  // namespace quor_core
