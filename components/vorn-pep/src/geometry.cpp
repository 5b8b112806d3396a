// Internal-coordinate records of the 20 standard residues.

#include <stdexcept>

#include "vorn_pep/geometry.hpp"

namespace vorn_pep {

namespace {

// Supplies the ideal bond lengths, angles and dihedrals from which a residue can be built atom by
// atom. A switch on the residue name picks a row of constants, and make packs the three backbone
// values and the side-chain list into one record. Angles and dihedrals are in degrees. Each
// side-chain row names the atom, its element, three reference atoms, then length, angle and
// dihedral, the same order of inputs that calculate_coordinates takes. Rows must be placed from
// top to bottom, because later ones refer to atoms set by earlier ones.
struct Backbone {
    double n_ca_c_angle;
    double ca_c_o_angle;
    // Torsion of O about the CA–C bond, measured from N: 180 puts O opposite N, 0 would put it on
    // the same side.
    double n_ca_c_o_dihedral;
};

// Takes the list by value and moves it into the record, so the atom rows are not copied a second
// time. The backbone values go in by position, so the order of the fields in Backbone must match
// the braces in the switch below.
ResidueGeometry make(ResName name, Backbone bb, std::vector<SideChainAtom> side_chain) {
    ResidueGeometry g;
    g.res_name = name;
    g.n_ca_c_angle = bb.n_ca_c_angle;
    g.ca_c_o_angle = bb.ca_c_o_angle;
    g.n_ca_c_o_dihedral = bb.n_ca_c_o_dihedral;
    g.side_chain = std::move(side_chain);
    return g;
}

}  // namespace

// Builds a new record on each call, so a caller may alter its result, for instance a side-chain
// dihedral, without affecting later calls. When adding a row, use only N, CA, C or atoms from rows
// above it as references.
ResidueGeometry geometry(ResName name) {
    switch (name) {
        case ResName::GLY:
            // Glycine has no side-chain heavy atom, so its list is empty and a loop over it places
            // nothing.
            return make(name, {110.8914, 120.5117, 180},
                        {});
        case ResName::ALA:
            // CB is the first row of every non-glycine residue and hangs off the backbone: 1.52
            // from CA, 109.5 for C–CA–CB, and a dihedral N–C–CA–CB. The sign of that dihedral
            // decides on which side of the N, CA, C plane CB lies, and so the handedness of the
            // residue.
            return make(name, {111.068, 120.5, -60.5},
                        {
                    {"CB", "C", "N", "C", "CA", 1.52, 109.5, 122.686}});
        case ResName::SER:
            // Reading the OG row: 1.417 from CB, angle CA–CB–OG 110.773, dihedral N–CA–CB–OG
            // -63.3. The third reference is the bonded atom and the middle pair is the rotation
            // axis.
            return make(name, {111.2812, 120.5, -60},
                        {
                    {"CB", "C", "N", "C", "CA", 1.52, 109.5, 122.6618},
                    {"OG", "O", "N", "CA", "CB", 1.417, 110.773, -63.3}});
        case ResName::CYS:
            return make(name, {110.8856, 120.5, -60},
                        {
                    {"CB", "C", "N", "C", "CA", 1.52, 109.5, 122.5037},
                    {"SG", "S", "N", "CA", "CB", 1.808, 113.8169, -62.2}});
        case ResName::VAL:
            // CG1 and CG2 share the axis CA–CB, so their dihedrals must stay about 120 apart:
            // 177.2 and -63.3 differ by 240.5, which is 119.5 the other way round. Turning the
            // side chain means shifting both by the same amount.
            return make(name, {109.7698, 120.5686, -60},
                        {
                    {"CB", "C", "N", "C", "CA", 1.52, 109.5, 123.2347},
                    {"CG1", "C", "N", "CA", "CB", 1.527, 110.7, 177.2},
                    {"CG2", "C", "N", "CA", "CB", 1.527, 110.4, -63.3}});
        case ResName::ILE:
            // CD1 continues from CG1, not CG2, so swapping the two branch rows would move the end
            // of the chain to the wrong branch.
            return make(name, {109.7202, 120.5403, -60},
                        {
                    {"CB", "C", "N", "C", "CA", 1.52, 109.5, 123.2347},
                    {"CG1", "C", "N", "CA", "CB", 1.527, 110.7, 59.7},
                    {"CG2", "C", "N", "CA", "CB", 1.527, 110.4, -61.6},
                    {"CD1", "C", "CA", "CB", "CG1", 1.52, 113.97, 169.8}});
        case ResName::LEU:
            return make(name, {110.8652, 120.4647, 120},
                        {
                    {"CB", "C", "N", "C", "CA", 1.52, 109.5, 122.4948},
                    {"CG", "C", "N", "CA", "CB", 1.53, 116.1, -60.1},
                    {"CD1", "C", "CA", "CB", "CG", 1.524, 110.27, 174.9},
                    {"CD2", "C", "CA", "CB", "CG", 1.525, 110.58, -65.1}});  // 120° from CD1 about CB–CG
        case ResName::THR:
            // OG1 at 60 and CG2 at -60.3 lie 120.3 apart; exchanging the two values would invert
            // the centre at CB.
            return make(name, {110.7014, 120.5359, 120},
                        {
                    {"CB", "C", "N", "C", "CA", 1.52, 109.5, 123.0953},
                    {"OG1", "O", "N", "CA", "CB", 1.43, 109.18, 60},
                    {"CG2", "C", "N", "CA", "CB", 1.53, 111.13, -60.3}});
        case ResName::ARG:
            // The dihedrals 0 and 180 keep NH1 and NH2 in the plane of CD, NE and CZ. Their
            // angles, 120.64 and 119.63, leave 119.73 between the two nitrogens.
            return make(name, {110.98, 120.54, 120},
                        {
                    {"CB", "C", "N", "C", "CA", 1.52, 109.5, 122.76},
                    {"CG", "C", "N", "CA", "CB", 1.52, 113.83, -65.2},
                    {"CD", "C", "CA", "CB", "CG", 1.52, 111.79, -179.2},
                    {"NE", "N", "CB", "CG", "CD", 1.46, 111.68, -179.3},
                    {"CZ", "C", "CG", "CD", "NE", 1.33, 124.79, -178.7},
                    {"NH1", "N", "CD", "NE", "CZ", 1.33, 120.64, 0},
                    {"NH2", "N", "CD", "NE", "CZ", 1.33, 119.63, 180}});
        case ResName::LYS:
            return make(name, {111.08, 120.54, 120},
                        {
                    {"CB", "C", "N", "C", "CA", 1.52, 109.5, 122.76},
                    {"CG", "C", "N", "CA", "CB", 1.52, 113.83, -64.5},
                    {"CD", "C", "CA", "CB", "CG", 1.52, 111.79, -178.1},
                    {"CE", "C", "CB", "CG", "CD", 1.52, 111.68, -179.6},
                    {"NZ", "N", "CG", "CD", "CE", 1.47, 111.2, 179.6}});  // sp3 CE–NZ, not a guanidinium
        case ResName::ASP:
            // OD1 and OD2 are 180 apart (-46.7 and 133.3), which keeps the carboxylate flat; a
            // change to one needs the same change to the other. GLU, ASN and GLN follow the same
            // rule for their end atoms.
            return make(name, {111.03, 120.51, 120},
                        {
                    {"CB", "C", "N", "C", "CA", 1.52, 109.5, 122.82},
                    {"CG", "C", "N", "CA", "CB", 1.52, 113.06, -66.4},
                    {"OD1", "O", "CA", "CB", "CG", 1.25, 119.22, -46.7},
                    {"OD2", "O", "CA", "CB", "CG", 1.25, 118.218, 133.3}});
        case ResName::GLU:
            return make(name, {111.1703, 120.511, 120},
                        {
                    {"CB", "C", "N", "C", "CA", 1.52, 109.5, 122.8702},
                    {"CG", "C", "N", "CA", "CB", 1.52, 113.82, -63.8},
                    {"CD", "C", "CA", "CB", "CG", 1.52, 113.31, -179.8},
                    {"OE1", "O", "CB", "CG", "CD", 1.25, 119.02, -6.2},
                    {"OE2", "O", "CB", "CG", "CD", 1.25, 118.08, 173.8}});
        case ResName::ASN:
            return make(name, {111.5, 120.4826, -60},
                        {
                    {"CB", "C", "N", "C", "CA", 1.52, 109.5, 123.2254},
                    {"CG", "C", "N", "CA", "CB", 1.52, 112.62, -65.5},
                    {"OD1", "O", "CA", "CB", "CG", 1.23, 120.85, -58.3},
                    {"ND2", "N", "CA", "CB", "CG", 1.33, 116.48, 121.7}});
        case ResName::GLN:
            return make(name, {111.0849, 120.5029, 120},
                        {
                    {"CB", "C", "N", "C", "CA", 1.52, 109.5, 122.8134},
                    {"CG", "C", "N", "CA", "CB", 1.52, 113.75, -60.2},
                    {"CD", "C", "CA", "CB", "CG", 1.52, 112.78, -69.6},
                    {"OE1", "O", "CB", "CG", "CD", 1.24, 120.86, -50.5},
                    {"NE2", "N", "CB", "CG", "CD", 1.33, 116.5, 129.5}});
        case ResName::MET:
            // The bonds to sulfur are longer than the carbon ones, 1.81 and 1.79 against 1.52, and
            // the angle at SD is narrower, 100.61.
            return make(name, {110.9416, 120.4816, 120},
                        {
                    {"CB", "C", "N", "C", "CA", 1.52, 109.5, 122.6733},
                    {"CG", "C", "N", "CA", "CB", 1.52, 113.68, -64.4},
                    {"SD", "S", "CA", "CB", "CG", 1.81, 112.69, -179.6},
                    {"CE", "C", "CB", "CG", "SD", 1.79, 100.61, 70.1}});
        case ResName::HIS:
            // Both ring branches start at CG, 180 apart (-75.7 and 104.3), so the ring is planar.
            // The bond CE1–NE2 has no row of its own: its length results from the two branches, so
            // altering one side opens or strains the ring.
            return make(name, {111.0859, 120.4732, 120},
                        {
                    {"CB", "C", "N", "C", "CA", 1.52, 109.5, 122.6711},
                    {"CG", "C", "N", "CA", "CB", 1.49, 113.74, -63.2},
                    {"ND1", "N", "CA", "CB", "CG", 1.38, 122.85, -75.7},
                    {"CD2", "C", "CA", "CB", "CG", 1.35, 130.61, 104.3},
                    {"CE1", "C", "CB", "CG", "ND1", 1.32, 108.5, 180},
                    {"NE2", "N", "CB", "CG", "CD2", 1.38, 108.5, 180}});  // CD2-NE2 as in the imidazole ring
        case ResName::PRO:
            // The CB dihedral is 115.2975 here, against 122.5 to 123.2 elsewhere. The ring
            // torsions 29.6 and -34.8 have opposite signs, which bends CG out of plane and brings
            // CD back towards N.
            return make(name, {112.7499, 120.2945, -45},
                        {
                    {"CB", "C", "N", "C", "CA", 1.52, 109.5, 115.2975},
                    {"CG", "C", "N", "CA", "CB", 1.50, 104.21, 29.6},
                    // CD closes the ring onto N at 1.47 A
                    {"CD", "C", "CA", "CB", "CG", 1.5, 104.24, -34.8}});
        case ResName::PHE:
            // CZ is placed from the CD1 branch alone. Its dihedral of 0 turns it back over the
            // ring, whereas 180 would point it away.
            return make(name, {110.7528, 120.5316, 120},
                        {
                    {"CB", "C", "N", "C", "CA", 1.52, 109.5, 122.6054},
                    {"CG", "C", "N", "CA", "CB", 1.5, 113.85, -64.7},
                    {"CD1", "C", "CA", "CB", "CG", 1.39, 120, 93.3},
                    {"CE1", "C", "CB", "CG", "CD1", 1.39, 120, 180},
                    {"CD2", "C", "CA", "CB", "CG", 1.39, 120, -86.7},
                    {"CE2", "C", "CB", "CG", "CD2", 1.39, 120, 180},
                    {"CZ", "C", "CG", "CD1", "CE1", 1.39, 120, 0}});
        case ResName::TYR:
            return make(name, {110.9288, 120.5434, 120},
                        {
                    {"CB", "C", "N", "C", "CA", 1.52, 109.5, 122.6023},
                    {"CG", "C", "N", "CA", "CB", 1.51, 113.8, -64.3},
                    {"CD1", "C", "CA", "CB", "CG", 1.39, 120, 93.1},
                    {"CE1", "C", "CB", "CG", "CD1", 1.39, 120, 180},
                    {"CD2", "C", "CA", "CB", "CG", 1.39, 120, -86.9},  // a regular hexagon closes at CE2–CZ
                    {"CE2", "C", "CB", "CG", "CD2", 1.39, 120, 180},
                    {"CZ", "C", "CG", "CD1", "CE1", 1.39, 120, 0},
                    {"OH", "O", "CD1", "CE1", "CZ", 1.39, 119.78, 180}});
        case ResName::TRP:
            // CD1 and CD2 are 180 apart (96.3 and -83.7), so both rings share one plane. CH2 is
            // reached through CZ2 with dihedral 0; its bond to CZ3, like NE1–CE2, follows from the
            // other rows.
            return make(name, {110.8914, 120.5117, 120},
                        {
                    {"CB", "C", "N", "C", "CA", 1.52, 109.5, 122.6112},
                    {"CG", "C", "N", "CA", "CB", 1.5, 114.1, -66.4},
                    {"CD1", "C", "CA", "CB", "CG", 1.37, 127.07, 96.3},
                    {"CD2", "C", "CA", "CB", "CG", 1.43, 126.66, -83.7},
                    {"NE1", "N", "CB", "CG", "CD1", 1.38, 108.5, 180},
                    {"CE2", "C", "CB", "CG", "CD2", 1.4, 108.5, 180},
                    {"CE3", "C", "CB", "CG", "CD2", 1.4, 131.5, 0},  // CE2–CD2–CE3 120°: the six-ring closes
                    {"CZ2", "C", "CG", "CD2", "CE2", 1.4, 120, 180},
                    {"CZ3", "C", "CG", "CD2", "CE3", 1.4, 120, 180},
                    {"CH2", "C", "CD2", "CE2", "CZ2", 1.4, 120, 0}});
        // The caps leave the switch and reach the throw, so callers must handle them before asking
        // for a geometry.
        case ResName::ACE:
        case ResName::NME:
            break;
    }
    throw std::logic_error("geometry() is not applicable to terminal caps ACE/NME");
}

}  // namespace vorn_pep
