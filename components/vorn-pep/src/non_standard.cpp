// Derived residue records: AMBER variants, selenomethionine, pyroglutamate and D forms.

#include <algorithm>
#include <string_view>

#include "vorn_pep/geometry.hpp"

namespace vorn_pep {

namespace {

// A protonated carboxyl group (ASH's OD1/OD2, GLH's OE1/OE2): C=O 1.23 Å and C–OH 1.364 Å as
// amber14 gives them, in the plane of the carboxylate they replace. The three angles at the carboxyl
// carbon share the 9.6° by which amber's θ0 (C–C=O 120.4°, C–C–OH 110°, O=C–OH 120°) fall short of a
// planar 360°, so each stands 3.2° from its θ0.
void protonate_carboxyl(ResidueGeometry& g, std::string_view carbonyl, std::string_view hydroxyl) {
    for (SideChainAtom& row : g.side_chain) {
        if (row.name == carbonyl) {
            row.bond = 1.23;
            row.angle = 123.6;
        } else if (row.name == hydroxyl) {
            row.bond = 1.364;
            row.angle = 113.2;
        }
    }
}

}  // namespace

ResidueGeometry variant_geometry(AmberVariant variant) {
    ResidueGeometry g = geometry(variant_base(variant));
    // The proton sits on the second oxygen, as in AMBER's ASH (HD2) and GLH (HE2).
    if (variant == AmberVariant::ASH) protonate_carboxyl(g, "OD1", "OD2");
    if (variant == AmberVariant::GLH) protonate_carboxyl(g, "OE1", "OE2");
    return g;
}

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
