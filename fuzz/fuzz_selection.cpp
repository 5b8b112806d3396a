// Fuzz target: the selection language (tokeniser, parser, evaluation) on arbitrary text against a
// small system.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/selection_expression.hpp"
#include "quor_core/system.hpp"

namespace {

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
    };
    quor_core::StringInterner interner;
    quor_core::AtomTable t;
    for (const Spec& a : specs) {
        t.atom_name_ids.push_back(interner.intern_upper(a.name));
        t.residue_name_ids.push_back(interner.intern_upper(a.resname));
        t.residue_numbers.push_back(a.resid);
        t.chain_ids.push_back(interner.intern_upper(a.chain));
        t.element_ids.push_back(interner.intern_upper(a.element));
        t.masses.push_back(1.0f);
    }
    return quor_core::System::with_atoms(std::move(t), std::move(interner), std::nullopt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        (void)quor_core::parse_selection_expression(text);
    } catch (const quor_core::TrajError&) {
    }
    quor_core::System sys = make_system();
    try {
        const quor_core::Selection sel = quor_core::compile_selection(text, sys);
        const auto v = sel.view();
        for (std::size_t i = 0; i < v.size(); ++i)
            if (v[i] >= sys.n_atoms() || (i > 0 && v[i] <= v[i - 1])) __builtin_trap();
        // The cached path must give the same answer.
        const quor_core::Selection again = sys.select(text);
        if (again.size() != sel.size()) __builtin_trap();
    } catch (const quor_core::TrajError&) {
    }
    return 0;
}
