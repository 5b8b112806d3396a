// The peptide model.

#include "vorn_pep/residue.hpp"

#include <algorithm>

#include "vorn_structure/records.hpp"

namespace vorn_pep {

// Names must match exactly, and the first match wins. The pointer leads into atoms, so don't hold
// it while atoms are added.
const Atom* Residue::find(std::string_view name) const {
    for (const Atom& a : atoms)
        if (a.name == name) return &a;
    return nullptr;
}

Atom* Residue::find(std::string_view name) {
    for (Atom& a : atoms)
        if (a.name == name) return &a;
    return nullptr;
}

// The most specific name wins: selenomethionine has the base MET but is written as MSE.
std::string_view Residue::output_name() const {
    if (non_standard_kind) return non_standard_text(*non_standard_kind);
    if (variant) return variant_text(*variant);
    return res_name_text(res_name);
}

// The check comes before push_back, so a refused chain leaves the structure unchanged.
void Structure::add_chain(Chain chain) {
    if (std::any_of(chains.begin(), chains.end(), [&](const Chain& c) { return c.id == chain.id; }))
        throw PepError("duplicate chain ID '" + char_text(chain.id) + "'");
    chains.push_back(std::move(chain));
}

std::string char_text(char32_t c) { return vorn_structure::utf8_char(c); }

}  // namespace vorn_pep
