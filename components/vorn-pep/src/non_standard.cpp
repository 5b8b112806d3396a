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

// Pyroglutamate: the glutamate record without OE2, its side chain folded back into the
// five-membered lactam N–CA–CB–CG–CD, CD bonded to the residue's own N (1.35 Å) and OE1 the
// ring's exocyclic carbonyl oxygen.
ResidueGeometry pca_geometry() {
    ResidueGeometry g = geometry(ResName::GLU);
    std::erase_if(g.side_chain, [](const SideChainAtom& row) { return row.name == "OE2"; });
    for (SideChainAtom& row : g.side_chain) {
        if (row.name == "CG") {
            row.angle = 101.875;
            row.dihedral = -3.108;
        } else if (row.name == "CD") {
            row.angle = 107.363;
            row.dihedral = 6.443;
        } else if (row.name == "OE1") {
            row.bond = 1.23;
            row.angle = 126.0;
            row.dihedral = 175.0;
        }
    }
    return g;
}

ResidueGeometry d_form(ResidueGeometry g) {
    for (SideChainAtom& row : g.side_chain) row.dihedral = -row.dihedral;
    g.n_ca_c_o_dihedral = -g.n_ca_c_o_dihedral;
    return g;
}

}  // namespace vorn_pep
