// Derived residue records: AMBER variants, selenomethionine, pyroglutamate and D forms.

#include <algorithm>

#include "vorn_pep/geometry.hpp"

namespace vorn_pep {

ResidueGeometry variant_geometry(AmberVariant variant) { return geometry(variant_base(variant)); }

ResidueGeometry mse_geometry() {
    ResidueGeometry g = geometry(ResName::MET);
    for (SideChainAtom& row : g.side_chain) {
        if (row.name == "SD") {
            row.name = "SE";
            row.element = "SE";
            row.bond = 1.95;
        } else if (row.name == "CE" && row.ref_c == "SD") {
            row.ref_c = "SE";
        }
    }
    return g;
}

ResidueGeometry pca_geometry() {
    ResidueGeometry g = geometry(ResName::GLU);
    std::erase_if(g.side_chain, [](const SideChainAtom& row) { return row.name == "OE2"; });
    return g;
}

ResidueGeometry d_form(ResidueGeometry g) {
    for (SideChainAtom& row : g.side_chain) row.dihedral = -row.dihedral;
    g.n_ca_c_o_dihedral = -g.n_ca_c_o_dihedral;
    return g;
}

}  // namespace vorn_pep
