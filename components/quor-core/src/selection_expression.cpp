/*
 * Turns selection text into a tree of And, Or, Not and predicate nodes in two stages: the text is
 * cut into tokens, then a recursive-descent parser consumes them. Precedence comes from the call
 * chain parse_expr, parse_and, parse_not, parse_primary, so "or" binds loosest and "not" tightest.
 * The parser methods share one cursor, `pos_`, which they only advance, and a syntax error leaves
 * by exception. The other functions classify residue and atom names and match wildcard patterns,
 * without touching parser state.
 */
#include "quor_core/selection_expression.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>

#include "quor_core/ascii_text.hpp"
#include "quor_core/error.hpp"

namespace quor_core {

namespace {

// Parenthesised groups nest through the recursive parser; deeper texts are refused instead of
// exhausting the stack.
constexpr std::size_t kMaxGroupDepth = 256;

// `text` equals `upper_word` (upper-case ASCII) ignoring ASCII case.
bool equals_keyword(std::string_view text, std::string_view upper_word) noexcept {
    // Equal lengths also keep `upper_word[i]` in range in the loop below.
    if (text.size() != upper_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only `text` is folded, so a lower-case letter in `upper_word` could never match.
        if (ascii_upper(text[i]) != upper_word[i]) return false;
    }
    return true;
}

// These characters end a word and become tokens of their own even with no space around them. The
// hyphen is not among them, so "1-10" reaches the resid parser as a single token.
bool is_single_char_token(char c) noexcept { return c == '(' || c == ')' || c == ':'; }

[[noreturn]] void fail(std::string message) { throw TrajError::invalid_selection(std::move(message)); }

[[noreturn]] void fail_unexpected(std::string_view token) {
    std::string message = "unexpected token '";
    message += token;
    message += '\'';
    fail(std::move(message));
}

std::unique_ptr<SelectionExpr> boxed(SelectionExpr e) { return std::make_unique<SelectionExpr>(std::move(e)); }

}  // namespace

// Takes the tree apart with a work list instead of letting the child pointers destroy each other
// recursively. A long "a and b and c ..." text builds a left-deep tree with one level per
// operator, and recursive destruction would need stack space for every level.
SelectionExpr::~SelectionExpr() {
    // Leaves, and nodes whose children the loop below has already taken, return here without
    // building a vector.
    if (!left && !right) return;
    std::vector<std::unique_ptr<SelectionExpr>> pending;
    if (left) pending.push_back(std::move(left));
    if (right) pending.push_back(std::move(right));
    while (!pending.empty()) {
        std::unique_ptr<SelectionExpr> node = std::move(pending.back());
        pending.pop_back();
        if (node->left) pending.push_back(std::move(node->left));
        if (node->right) pending.push_back(std::move(node->right));
        // `node` now has no children and is released here.
    }
}

// A predicate is a leaf: both child pointers stay null.
SelectionExpr SelectionExpr::make_predicate(SelectionPredicate p) {
    SelectionExpr e;
    e.kind = Kind::Predicate;
    e.predicate = std::move(p);
    return e;
}

SelectionExpr SelectionExpr::make_not(SelectionExpr child) {
    SelectionExpr e;
    e.kind = Kind::Not;
    e.left = boxed(std::move(child));
    return e;
}

SelectionExpr SelectionExpr::make_and(SelectionExpr left, SelectionExpr right) {
    SelectionExpr e;
    e.kind = Kind::And;
    e.left = boxed(std::move(left));
    e.right = boxed(std::move(right));
    return e;
}

SelectionExpr SelectionExpr::make_or(SelectionExpr left, SelectionExpr right) {
    SelectionExpr e;
    e.kind = Kind::Or;
    e.left = boxed(std::move(left));
    e.right = boxed(std::move(right));
    return e;
}

// Tokens keep the case they were written in; later steps fold it where they need to. For example,
// "chain A and(resid 5)" gives "chain", "A", "and", "(", "resid", "5", ")".
std::vector<std::string> tokenize_selection(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t start = 0;  // start of the word being read
    std::size_t i = 0;
    // Emits nothing when no word is open, so a run of spaces or a space before "(" yields no empty
    // token.
    const auto end_word = [&](std::size_t at) {
        if (at > start) tokens.emplace_back(text.substr(start, at - start));
    };
    while (i < text.size()) {
        // The cursor moves by the returned length, so white space wider than one byte is skipped
        // whole.
        if (std::size_t ws = white_space_length(text, i)) {
            end_word(i);
            i += ws;
            start = i;
        } else if (is_single_char_token(text[i])) {
            end_word(i);
            tokens.emplace_back(1, text[i]);
            ++i;
            start = i;
        } else {
            ++i;
        }
    }
    end_word(text.size());
    return tokens;
}

// Tells the value lists where to stop: parse_values and parse_resid_values both ask it before
// taking a token. In "name CA CB and chain A" the list ends at "and" with two values.
bool is_boundary_token(std::string_view token) noexcept {
    if (token.size() == 1 && is_single_char_token(token[0])) return true;
    // A word that the parser treats as an operator or keyword has to be listed here as well;
    // otherwise the value list before it would swallow it as one more value.
    static constexpr std::array<std::string_view, 12> kKeywords = {
        "OR", "AND", "NOT", "ALL", "NAME", "RESID", "CHAIN", "RESNAME", "ELEMENT", "PROTEIN", "BACKBONE",
        "SIDECHAIN"};
    for (std::string_view k : kKeywords) {
        if (equals_keyword(token, k)) return true;
    }
    return false;
}

// Residue names counted as protein: the 20 amino acids and selenomethionine; the protonation,
// disulfide and naming variants of AMBER (HID, HIE, HIP, CYX, CYM, ASH, GLH, LYN), CHARMM (HSD,
// HSE, HSP) and GROMOS/OPLS (HISA, ..., ARGN); the caps ACE and NME; further residues of common
// force fields and peptide files (ALAD, ASF, ASN1, CME, DAB, HYP, ORN, PGLU, QLN); and terminal
// forms written with N or C before a standard or AMBER/CHARMM name (NALA, CHIE, CASF).
bool is_protein_resname(std::string_view name) noexcept {
    static constexpr std::array<std::string_view, 21> kStandard = {
        "ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE", "LEU",
        "LYS", "MET", "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL", "MSE"};
    // Order matters: the first 11 entries, HID to HSP, are the ones that may carry a terminal N or
    // C prefix, and the span below selects them by position. An entry inserted among them shifts
    // that cut.
    static constexpr std::array<std::string_view, 25> kVariants = {
        "HID",  "HIE",  "HIP",  "CYX",  "CYM",  "ASH",  "GLH",  "LYN",  "HSD",  "HSE",  "HSP",  "HISA", "HISB",
        "HISD", "HISE", "HISH", "HIS1", "HIS2", "CYS1", "CYS2", "CYSH", "ASPH", "GLUH", "LYSH", "ARGN"};
    static constexpr std::array<std::string_view, 11> kOthers = {"ACE", "NME", "ALAD", "ASF", "ASN1", "CME",
                                                                 "DAB", "HYP", "ORN", "PGLU", "QLN"};
    const auto listed = [](std::string_view n, const auto& names) {
        for (std::string_view k : names)
            if (equals_keyword(n, k)) return true;
        return false;
    };
    if (listed(name, kStandard) || listed(name, kVariants) || listed(name, kOthers)) return true;
    // Terminal residues: N or C before a standard three-letter name or an AMBER/CHARMM variant.
    if (name.size() == 4 && (equals_keyword(name.substr(0, 1), "N") || equals_keyword(name.substr(0, 1), "C"))) {
        // "NHSD" leaves "HSD", which is among the first 11 variants. "NASF" is refused, because
        // ASF is accepted only after C.
        const std::string_view rest = name.substr(1);
        return listed(rest, kStandard) || listed(rest, std::span(kVariants.data(), 11)) ||
               (equals_keyword(name.substr(0, 1), "C") && equals_keyword(rest, "ASF"));
    }
    return false;
}

// The name alone decides: a calcium ion named CA passes too, while OXT does not and has its own
// test below.
bool is_backbone_atom(std::string_view name) noexcept {
    return equals_keyword(name, "N") || equals_keyword(name, "CA") || equals_keyword(name, "C") ||
           equals_keyword(name, "O");
}

bool is_terminal_oxygen(std::string_view name) noexcept { return equals_keyword(name, "OXT"); }

// A lone "]" does not make a pattern, since the matcher compares it literally outside a bracket
// set.
bool is_selection_pattern(std::string_view value) noexcept {
    return value.find_first_of("*?[") != std::string_view::npos;
}

namespace {

// Decoding first lets "?" and bracket sets stand for one whole character instead of one byte.
// decode_utf8 advances `i` itself, hence the empty loop step.
std::u32string code_points(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) out.push_back(decode_utf8(text, i));
    return out;
}

// The set of a "[...]" starting at p[at] (the "["): its end (one past "]") and whether c is in it
// (after "!" negation); nothing when no "]" closes it.
std::optional<std::pair<std::size_t, bool>> bracket_match(const std::u32string& p, std::size_t at, char32_t c) {
    std::size_t j = at + 1;
    bool negate = false;
    if (j < p.size() && p[j] == U'!') {
        negate = true;
        ++j;
    }
    // `first` stays on a leading "]" so that the membership scan still tests it: "[]a]" holds "]"
    // and "a".
    const std::size_t first = j;
    if (j < p.size() && p[j] == U']') ++j;  // a "]" right after "[" or "[!" is a member
    while (j < p.size() && p[j] != U']') ++j;
    // Distinct from "not in the set": the caller then reads the "[" as an ordinary character.
    if (j >= p.size()) return std::nullopt;
    bool in = false;
    for (std::size_t k = first; k < j; ++k) {
        // A range needs an upper end inside the brackets. "[1-3x]" holds 1, 2, 3 and x, while in
        // "[a-]" the hyphen is a plain member. A backwards range such as "[3-1]" holds nothing.
        if (k + 2 < j && p[k + 1] == U'-') {
            in = in || (p[k] <= c && c <= p[k + 2]);
            // With the loop's own increment this steps over all three characters of the range.
            k += 2;
        } else {
            in = in || p[k] == c;
        }
    }
    // "[!AB]" tested against C gives in = false and negate = true, so the result is a match.
    return std::pair<std::size_t, bool>{j + 1, in != negate};
}

}  // namespace

// The pattern must cover the whole text, and letters are compared without folding. Since
// parse_values upper-cases its values, text compared with them has to be upper-case too. Example:
// "C*1" on "C121" first lets "*" take nothing and matches the first 1, finds text left over, then
// widens "*" to "12" and matches the last 1.
bool selection_pattern_matches(std::string_view pattern, std::string_view text) noexcept {
    try {
        const std::u32string p = code_points(pattern);
        const std::u32string t = code_points(text);
        // Greedy matching with one backtrack point: the last "*" and the text position it resumes at.
        std::size_t pi = 0, ti = 0;
        // Remembering only the latest "*" is enough: whatever an earlier one could give up, the
        // later one can absorb.
        std::optional<std::pair<std::size_t, std::size_t>> star;
        while (ti < t.size()) {
            if (pi < p.size() && p[pi] == U'*') {
                // The star starts out matching nothing, so the text position does not move.
                star = {pi, ti};
                ++pi;
                continue;
            }
            if (pi < p.size()) {
                if (p[pi] == U'?') {
                    ++pi;
                    ++ti;
                    continue;
                }
                if (p[pi] == U'[') {
                    // A closed set that lacks this character falls through to the backtracking
                    // step.
                    if (const auto set = bracket_match(p, pi, t[ti])) {
                        if (set->second) {
                            pi = set->first;
                            ++ti;
                            continue;
                        }
                    } else if (t[ti] == U'[') {  // unclosed: a literal "["
                        ++pi;
                        ++ti;
                        continue;
                    }
                } else if (p[pi] == t[ti]) {
                    ++pi;
                    ++ti;
                    continue;
                }
            }
            // With no star to widen, a mismatch is final.
            if (!star) return false;
            pi = star->first + 1;
            // The star takes one more character, and matching resumes just after it in the
            // pattern.
            ti = ++star->second;
        }
        while (pi < p.size() && p[pi] == U'*') ++pi;
        // The text is used up, so only trailing stars may remain: "CA*" matches "CA", "CA?" does
        // not.
        return pi == p.size();
    } catch (...) {
        // Decoding allocates memory; since the function is noexcept, a failure there is reported
        // as no match.
        return false;
    }
}

// Unlike parse_resid_bound, this takes off no insertion-code letter before converting.
std::int32_t parse_resid_int(std::string_view text) {
    if (const auto value = parse_i32(text)) return *value;
    std::string message = "invalid residue id '";
    message += text;
    message += '\'';
    fail(std::move(message));
}

// Hands out a copy and moves the cursor; at the end of the tokens it returns nothing and leaves
// the cursor alone.
std::optional<std::string> Parser::next() {
    if (pos_ >= tokens_.size()) return std::nullopt;
    return tokens_[pos_++];
}

// Left-associative: "a or b or c" becomes ((a or b) or c). "name CA or name CB and chain A" groups
// as name CA or (name CB and chain A), because each operand is a full parse_and.
SelectionExpr Parser::parse_expr() {
    SelectionExpr expr = parse_and();
    while (const std::string* t = peek()) {
        if (!equals_keyword(*t, "OR")) break;
        ++pos_;
        // The order in which the two arguments are built does not matter, since parse_and never
        // touches `expr`.
        expr = SelectionExpr::make_or(std::move(expr), parse_and());
    }
    return expr;
}

// The operator must be written out. In "protein backbone" the loop stops after the first
// predicate, and parse_selection_expression reports 'backbone' as unexpected.
SelectionExpr Parser::parse_and() {
    SelectionExpr expr = parse_not();
    while (const std::string* t = peek()) {
        if (!equals_keyword(*t, "AND")) break;
        ++pos_;
        expr = SelectionExpr::make_and(std::move(expr), parse_not());
    }
    return expr;
}

// "not" applies to the next primary only, so "not name CA and chain A" means (not name CA) and
// chain A.
SelectionExpr Parser::parse_not() {
    // A run of "not" is counted rather than recursed into, so long runs cannot exhaust the stack.
    std::size_t nots = 0;
    while (const std::string* t = peek()) {
        if (!equals_keyword(*t, "NOT")) break;
        ++pos_;
        ++nots;
    }
    SelectionExpr expr = parse_primary();
    // Double negation is kept: "not not protein" gives two nested Not nodes. This depth is not
    // bounded by kMaxGroupDepth.
    for (; nots > 0; --nots) expr = SelectionExpr::make_not(std::move(expr));
    return expr;
}

SelectionExpr Parser::parse_primary() {
    std::optional<std::string> token = next();
    if (!token) fail("unexpected end of selection");
    const std::string& t = *token;
    if (t == "(") {
        // The counter holds the groups open at this moment, as it drops again after each one. 256
        // nested groups are accepted and the 257th is refused, while any number may stand side by
        // side.
        if (group_depth_ >= kMaxGroupDepth) fail("selection nesting too deep");
        ++group_depth_;
        SelectionExpr inner = parse_expr();
        --group_depth_;
        std::optional<std::string> close = next();
        if (!close || *close != ")") fail("expected ')'");
        return inner;
    }
    using P = SelectionPredicate::Kind;
    const auto with_values = [&](P kind) {
        SelectionPredicate p;
        p.kind = kind;
        p.values = parse_values();
        return SelectionExpr::make_predicate(std::move(p));
    };
    const auto bare = [](P kind) {
        SelectionPredicate p;
        p.kind = kind;
        return SelectionExpr::make_predicate(std::move(p));
    };
    if (equals_keyword(t, "ALL")) return SelectionExpr::all();
    if (equals_keyword(t, "NAME")) return with_values(P::Name);
    if (equals_keyword(t, "RESNAME")) return with_values(P::Resname);
    if (equals_keyword(t, "CHAIN")) {
        SelectionPredicate p;
        // Chains keep the upper-cased values and the spelling as written; entry i of both lists
        // comes from the same token.
        p.kind = P::Chain;
        p.values = parse_values(&p.written);
        return SelectionExpr::make_predicate(std::move(p));
    }
    if (equals_keyword(t, "ELEMENT")) return with_values(P::Element);
    if (equals_keyword(t, "RESID")) {
        SelectionPredicate p;
        p.kind = P::Resid;
        // parse_resid_values returns the numbers and leaves the insertion codes in `range_codes_`,
        // so it must run before the codes are moved out on the next line.
        p.ranges = parse_resid_values();
        p.range_codes = std::move(range_codes_);
        return SelectionExpr::make_predicate(std::move(p));
    }
    if (equals_keyword(t, "PROTEIN")) return bare(P::Protein);
    if (equals_keyword(t, "BACKBONE")) return bare(P::Backbone);
    if (equals_keyword(t, "SIDECHAIN")) return bare(P::Sidechain);
    // Reached by a token that cannot start an operand, such as a leading "and" or the ")" of "()".
    fail_unexpected(t);
}

// Reads up to the next boundary token and leaves that token unread for the caller. `written`, when
// given, receives the same tokens in their original case.
std::vector<std::string> Parser::parse_values(std::vector<std::string>* written) {
    std::vector<std::string> values;
    while (const std::string* t = peek()) {
        if (is_boundary_token(*t)) break;
        values.push_back(ascii_upper(*t));
        if (written != nullptr) written->push_back(*t);
        ++pos_;
    }
    // Catches a keyword followed directly by another one, as in "name and chain A", or by the end
    // of the text.
    if (values.empty()) fail("expected value after keyword");
    return values;
}

namespace {

// One end of a residue range: a number, optionally followed by one insertion-code letter
// ("163A"); the letter is upper-cased.
std::pair<std::int32_t, char32_t> parse_resid_bound(std::string_view text, std::string_view quoted) {
    // A blank means "no insertion code"; bound_after ranks it before any letter.
    char32_t code = U' ';
    std::string_view number = text;
    // A single character stays whole, so a lone letter is never taken for a code without a number.
    if (number.size() > 1) {
        const char last = number.back();
        const bool letter = (last >= 'A' && last <= 'Z') || (last >= 'a' && last <= 'z');
        // The letter counts as a code only right after a digit: "163a" splits into 163 and A,
        // "-5B" into -5 and B. "16AB" is passed on whole to the number parser.
        if (letter && number[number.size() - 2] >= '0' && number[number.size() - 2] <= '9') {
            code = static_cast<char32_t>(ascii_upper(last));
            number.remove_suffix(1);
        }
    }
    if (const auto value = parse_i32(number)) return {*value, code};
    std::string message = "invalid residue id '";
    message += quoted;
    message += '\'';
    fail(std::move(message));
}

// Residues order by number, then insertion code, with "no code" first (163 < 163A < 163B < 164).
bool bound_after(std::pair<std::int32_t, char32_t> a, std::pair<std::int32_t, char32_t> b) {
    if (a.first != b.first) return a.first > b.first;
    const auto rank = [](char32_t c) { return c == U' ' ? char32_t{0} : c; };
    return rank(a.second) > rank(b.second);
}

}  // namespace

// Reads single residues and ranges written "5-10", "5:10", "5 - 10" or "5- 10", mixed freely. A
// single residue is stored as a range with equal ends. Note that "5 -10" is two residues, 5 and
// -10, because the second token starts with a sign.
std::vector<SelectionPredicate::Range> Parser::parse_resid_values() {
    std::vector<SelectionPredicate::Range> ranges;
    // Codes of an earlier resid clause must not remain, since range i and code pair i belong
    // together.
    range_codes_.clear();
    const auto add = [&](std::pair<std::int32_t, char32_t> first, std::pair<std::int32_t, char32_t> last,
                         const std::string& written) {
        // Equal ends pass. Both "10-5" and "163B-163A" are refused, because insertion codes take
        // part in the order.
        if (bound_after(first, last)) fail("residue range '" + written + "' runs backwards");
        ranges.emplace_back(first.first, last.first);
        range_codes_.emplace_back(first.second, last.second);
    };
    // The token after a range separator: the upper end, which must be there.
    const auto upper_end = [&](std::string_view separator) -> std::string {
        const std::string* after = peek();
        if (after == nullptr || is_boundary_token(*after)) fail("expected resid after '" + std::string(separator) + "'");
        ++pos_;
        return *after;
    };
    while (const std::string* t = peek()) {
        if (is_boundary_token(*t)) break;
        ++pos_;
        const std::string token = *t;
        // A hyphen after the first character separates the two ends; a leading minus is a sign.
        // A token ending in the hyphen takes the next token as its upper end ("1- 10").
        if (const std::size_t dash = token.find('-', 1); dash != std::string::npos) {
            // The search began at the second character, so "-5--1" splits at its second hyphen
            // into -5 and -1.
            const std::string left = token.substr(0, dash);
            std::string right = token.substr(dash + 1);
            std::string written = token;
            if (right.empty()) {
                const std::string* after = peek();
                if (after == nullptr || is_boundary_token(*after)) {
                    std::string message = "invalid residue id '";
                    message += token;
                    message += '\'';
                    fail(std::move(message));
                }
                ++pos_;
                right = *after;
                written += right;
            }
            add(parse_resid_bound(left, left), parse_resid_bound(right, right), written);
            continue;
        }
        const auto first = parse_resid_bound(token, token);
        const std::string* separator = peek();
        // This look-ahead has to come before the loop tests the next token: ":" is a boundary
        // token and would end the list there.
        if (separator == nullptr || (*separator != ":" && *separator != "-")) {
            add(first, first, token);
            continue;
        }
        const std::string sep = *separator;
        ++pos_;
        const std::string last = upper_end(sep);
        add(first, parse_resid_bound(last, last), token + sep + last);
    }
    if (ranges.empty()) fail("expected resid value");
    return ranges;
}

SelectionExpr parse_selection_expression(std::string_view text) {
    Parser parser(tokenize_selection(text));
    // An empty text is refused rather than read as every atom (or, as some tools read it, none).
    if (parser.tokens().empty()) fail("empty selection (write 'all' for every atom)");
    SelectionExpr expr = parser.parse_expr();
    // parse_expr stops at the first token it cannot use, so anything left over is an error, such
    // as the ")" in "protein)".
    if (parser.position() < parser.tokens().size()) fail_unexpected(parser.tokens()[parser.position()]);
    return expr;
}

}  // namespace quor_core
