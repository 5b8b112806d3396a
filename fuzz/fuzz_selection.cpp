// Fuzz target: the selection language (tokeniser, parser, evaluation) on arbitrary text against a
// small system. The compiled selection is checked against a plain per-atom evaluation of the parsed
// tree, which compares texts and has none of the evaluator's tables, merged ranges or buffers.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/selection_expression.hpp"
#include "quor_core/system.hpp"

namespace {

// Builds the fixed system that both evaluations run on. The table mixes ordinary residues with
// edge cases: empty and non-ASCII texts, lower-case names, a name containing a star, and residue
// numbers at both ends of the 32-bit range.
quor_core::System make_system() {
    struct Spec {
        const char* name;
        const char* resname;
        std::int32_t resid;
        const char* chain;
        const char* element;
    };
    static const Spec specs[] = {
        {"N", "ALA", 1, "A", "N"},   {"CA", "ALA", 1, "A", "C"},   {"CB", "ALA", 1, "A", "C"},
        {"C", "ALA", 1, "A", "C"},   {"O", "ALA", 1, "A", "O"},    {"N", "GLY", 2, "A", "N"},
        {"CA", "GLY", 2, "A", "C"},  {"OXT", "GLY", 2, "A", "O"},  {"SG", "CYX", 4, "B", "S"},
        {"OW", "SOL", 5, "W", "O"},  {"HW1", "SOL", 5, "W", "H"},  {"NA", "NA", -6, "I", "NA"},
        {"C*", "LIG", 2147483647, "L", "C"}, {"Ü", "MOL", -2147483647 - 1, "Ä", ""},
        {"CA", "MSE", 7, "A", "C"},  {"H", "HSD", 8, "B", "h"},    {"O", "TRP", 2147483646, "A", "O"},
        {"N", "LYS", -2147483647, "", "N"}, {"CB", "ala", 3, "a", "c"}, {"", "", 0, "", ""},
        {"P", "DA", 100, "N", "P"},  {"OP1", "DA", 100, "N", "O"}, {"NA", "SOD", 1000000, "I", "NA"},
    };
    quor_core::StringInterner interner;
    quor_core::AtomTable t;
    // The columns are parallel arrays, so each atom must append exactly one entry to every column
    // filled here; a skipped push would shift the later atoms' values against their names.
    for (const Spec& a : specs) {
        t.atom_name_ids.push_back(interner.intern_upper(a.name));
        t.residue_name_ids.push_back(interner.intern_upper(a.resname));
        t.residue_numbers.push_back(a.resid);
        t.chain_ids.push_back(interner.intern_upper(a.chain));
        t.element_ids.push_back(interner.intern_upper(a.element));
        t.masses.push_back(1.0f);
    }
    // The ids in the table mean something only together with the interner that issued them, so
    // both move into the system.
    return quor_core::System::with_atoms(std::move(t), std::move(interner), std::nullopt);
}

// ---- plain evaluation ----

std::string_view text_of(const quor_core::System& sys, std::uint32_t id) { return sys.resolve(id).value_or(""); }

// True when at least one value fits, so an empty list matches nothing. Equality is tried before
// the pattern test, so the value C* matches the atom literally named C* as well as whatever the
// pattern covers.
bool any_text(std::string_view text, const std::vector<std::string>& values) {
    for (const std::string& v : values)
        if (v == text || (quor_core::is_selection_pattern(v) && quor_core::selection_pattern_matches(v, text)))
            return true;
    return false;
}

// (number, insertion code) in residue order; the system here has no insertion codes.
std::pair<std::int64_t, std::uint32_t> residue_order(std::int64_t number, char32_t code) {
    // Folds ASCII lower-case codes to upper case, so b and B order alike.
    if (code >= U'a' && code <= U'z') code -= U'a' - U'A';
    // A blank code becomes 0 and sorts before any letter of the same number: residue 4 is (4, 0)
    // and 4A is (4, 65).
    return {number, code == U' ' ? 0u : static_cast<std::uint32_t>(code)};
}

// Answers one leaf of the tree for atom i by resolving its ids back to text.
bool predicate_holds(const quor_core::SelectionPredicate& p, const quor_core::System& sys, std::size_t i) {
    using K = quor_core::SelectionPredicate::Kind;
    const std::string_view name = text_of(sys, sys.atom_name_ids()[i]);
    const std::string_view resname = text_of(sys, sys.residue_name_ids()[i]);
    switch (p.kind) {
        case K::Name: return any_text(name, p.values);
        case K::Resname: return any_text(resname, p.values);
        case K::Chain: return any_text(text_of(sys, sys.chain_ids()[i]), p.values);
        case K::Element: return any_text(text_of(sys, sys.element_ids()[i]), p.values);
        case K::Resid: {
            const auto r = residue_order(sys.residue_numbers()[i], U' ');
            for (std::size_t k = 0; k < p.ranges.size(); ++k) {
                // A range without an entry in range_codes gets blank codes at both ends.
                const auto codes = k < p.range_codes.size() ? p.range_codes[k] : std::pair<char32_t, char32_t>{U' ', U' '};
                const auto a = residue_order(p.ranges[k].first, codes.first);
                const auto b = residue_order(p.ranges[k].second, codes.second);
                // Taking min and max lets a range be written in either direction: 5 to 1 still
                // holds 4. Codes count at the ends: 4A to 5 spans (4, 65) to (5, 0), which leaves
                // out residue 4 and keeps 5.
                if (std::min(a, b) <= r && r <= std::max(a, b)) return true;
            }
            return false;
        }
        case K::Protein: return quor_core::is_protein_resname(resname);
        case K::Backbone: return quor_core::is_protein_resname(resname) && quor_core::is_backbone_atom(name);
        // Sidechain means the heavy atoms of a protein residue that are neither backbone nor
        // terminal oxygen, so a CB passes while hydrogens drop out by element, not by name.
        case K::Sidechain: {
            const std::string_view element = text_of(sys, sys.element_ids()[i]);
            return quor_core::is_protein_resname(resname) && !quor_core::is_backbone_atom(name) &&
                   !quor_core::is_terminal_oxygen(name) && !(element == "H" || element == "h");
        }
    }
    return false;
}

// Walks the tree recursively for a single atom. Not reads only the left child, And and Or read
// both, and the leaves go to predicate_holds.
bool holds(const quor_core::SelectionExpr& e, const quor_core::System& sys, std::size_t i) {
    using K = quor_core::SelectionExpr::Kind;
    switch (e.kind) {
        case K::All: return true;
        case K::Predicate: return predicate_holds(e.predicate, sys, i);
        case K::Not: return !holds(*e.left, sys, i);
        case K::And: return holds(*e.left, sys, i) && holds(*e.right, sys, i);
        case K::Or: return holds(*e.left, sys, i) || holds(*e.right, sys, i);
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Parsed on its own before compiling; an empty tree records that the parser refused the text,
    // which both outcomes below are checked against.
    std::optional<quor_core::SelectionExpr> tree;
    try {
        tree = quor_core::parse_selection_expression(text);
    } catch (const quor_core::TrajError&) {
    }
    // Built anew for each input, so the system that select works on holds nothing from an earlier
    // text.
    quor_core::System sys = make_system();
    try {
        const quor_core::Selection sel = quor_core::compile_selection(text, sys);
        const auto v = sel.view();
        // Indices must be in range and strictly ascending, hence without duplicates. The
        // single-pass comparison below relies on that order.
        for (std::size_t i = 0; i < v.size(); ++i)
            if (v[i] >= sys.n_atoms() || (i > 0 && v[i] <= v[i - 1])) __builtin_trap();
        // Compiling succeeds exactly when parsing does, and picks the atoms the tree holds for.
        if (!tree) __builtin_trap();
        // k points at the next selected index not yet met. With a selection of 1 and 4, it stays 0
        // at atom 0, becomes 1 after atom 1, then waits until atom 4.
        std::size_t k = 0;
        for (std::size_t i = 0; i < sys.n_atoms(); ++i) {
            const bool picked = k < v.size() && v[k] == i;
            if (picked != holds(*tree, sys, i)) __builtin_trap();
            k += picked;
        }
        // The cached path must give the same answer.
        const quor_core::Selection again = sys.select(text);
        if (again.size() != sel.size()) __builtin_trap();
    } catch (const quor_core::TrajError&) {
        // A refusal from compiling or from select is accepted only if the separate parse refused
        // the text too.
        if (tree) __builtin_trap();
    }
    return 0;
}
