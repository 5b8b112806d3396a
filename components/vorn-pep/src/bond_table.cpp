// The covalent bonds of a peptide by atom name, with their bond orders and the SYBYL atom types,
// for the formats that list every bond (MOL2).

#include "bond_table.hpp"

#include <cmath>
#include <map>

#include "vorn_pep/geometry.hpp"

namespace vorn_pep {

namespace {

// Walks the structure chain by chain and residue by residue and returns its bonds with their
// orders plus one SYBYL type per atom. A running offset, `base`, turns a position within a residue
// into an index over the whole structure, so bonds and types follow the order of the atoms. Each
// residue gathers its bonds in a map from fixed backbone names, placement rows and ring or
// double-bond tables, and distance fills in what the names miss. Peptide bonds need the carbonyl
// carbon remembered from the previous residue, and disulfides wait until the walk has seen each
// SG.
struct Named {
    std::string_view a;
    std::string_view b;
    std::string_view order;
};

// Ring closures and double bonds that the placement rows (each atom bonded to its `ref_c`) do not
// give. The rings are written in one Kekulé form, so that a reader without hydrogens sees the
// aromatic rings and the charges of the side chains as the residue names mean them.
std::vector<Named> extra_bonds(std::string_view resname) {
    // Proline's ring closes on its own backbone N. In PCA the same closure is an amide, and its
    // carbonyl oxygen is double bonded.
    if (resname == "PRO") return {{"CD", "N", "1"}};
    if (resname == "PCA") return {{"CD", "N", "am"}, {"CD", "OE1", "2"}};
    // The doubles alternate around the ring, CG=CD1, CE1=CZ and CE2=CD2, and CZ-CE2 is the single
    // bond that closes it.
    if (resname == "PHE" || resname == "TYR")
        return {{"CG", "CD1", "2"}, {"CE1", "CZ", "2"}, {"CD2", "CE2", "2"}, {"CZ", "CE2", "1"}};
    // NE1-CE2 closes the five-membered ring and CH2-CZ3 the six-membered one; the other four rows
    // are the double bonds.
    if (resname == "TRP")
        return {{"CG", "CD1", "2"}, {"CD2", "CE2", "2"}, {"CE3", "CZ3", "2"}, {"CZ2", "CH2", "2"},
                {"NE1", "CE2", "1"}, {"CH2", "CZ3", "1"}};
    // The double bond at CE1 goes to the nitrogen without the hydrogen: NE2 in HID, ND1 in HIE. A
    // plain HIS is treated as HIE.
    if (resname == "HID") return {{"CG", "CD2", "2"}, {"CE1", "NE2", "2"}};
    if (resname == "HIS" || resname == "HIE") return {{"CG", "CD2", "2"}, {"ND1", "CE1", "2"}, {"CE1", "NE2", "1"}};
    if (resname == "HIP") return {{"CG", "CD2", "2"}, {"ND1", "CE1", "2"}, {"CE1", "NE2", "1"}};
    // Both oxygens of a charged carboxylate get the same order, matching their O.co2 type; the
    // protonated ASH and GLH get one C=O instead.
    if (resname == "ASP") return {{"CG", "OD1", "ar"}, {"CG", "OD2", "ar"}};
    if (resname == "GLU") return {{"CD", "OE1", "ar"}, {"CD", "OE2", "ar"}};
    if (resname == "ASH" || resname == "ASN") return {{"CG", "OD1", "2"}};
    if (resname == "GLH" || resname == "GLN") return {{"CD", "OE1", "2"}};
    if (resname == "ARG") return {{"NE", "CZ", "1"}, {"CZ", "NH1", "1"}, {"CZ", "NH2", "2"}};
    return {};
}

// Looks for an exact residue and atom row first, then treats the remaining ring carbons as
// aromatic, and last falls back on the element. PHE CZ has no row and becomes C.ar, while PHE CB
// is left out of the ring test and becomes C.3.
std::string_view side_chain_type(std::string_view resname, std::string_view name, std::string_view element) {
    struct Row {
        std::string_view resname;
        std::string_view name;
        std::string_view type;
    };
    static constexpr Row rows[] = {
        {"ASP", "CG", "C.2"},    {"ASP", "OD1", "O.co2"}, {"ASP", "OD2", "O.co2"}, {"ASH", "CG", "C.2"},
        {"ASH", "OD1", "O.2"},   {"GLU", "CD", "C.2"},    {"GLU", "OE1", "O.co2"}, {"GLU", "OE2", "O.co2"},
        {"GLH", "CD", "C.2"},    {"GLH", "OE1", "O.2"},   {"PCA", "CD", "C.2"},    {"PCA", "OE1", "O.2"},
        {"ASN", "CG", "C.2"},    {"ASN", "OD1", "O.2"},   {"ASN", "ND2", "N.am"},  {"GLN", "CD", "C.2"},
        {"GLN", "OE1", "O.2"},   {"GLN", "NE2", "N.am"},  {"LYS", "NZ", "N.4"},    {"ARG", "NE", "N.pl3"},
        {"ARG", "CZ", "C.cat"},  {"ARG", "NH1", "N.pl3"}, {"ARG", "NH2", "N.pl3"}, {"HIS", "ND1", "N.ar"},
        {"HIS", "NE2", "N.pl3"}, {"HIE", "ND1", "N.ar"},  {"HIE", "NE2", "N.pl3"}, {"HID", "ND1", "N.pl3"},
        {"HID", "NE2", "N.ar"},  {"HIP", "ND1", "N.pl3"}, {"HIP", "NE2", "N.pl3"}, {"TRP", "NE1", "N.pl3"},
        {"TYR", "OH", "O.3"},    {"LYN", "NZ", "N.3"},
    };
    for (const Row& row : rows)
        if (row.resname == resname && row.name == name) return row.type;
    const bool ring = (resname == "PHE" || resname == "TYR" || resname == "TRP" || resname == "HIS" ||
                       resname == "HID" || resname == "HIE" || resname == "HIP") &&
                      element == "C" && name != "CB";
    if (ring) return "C.ar";
    if (element == "C") return "C.3";
    if (element == "N") return "N.3";
    if (element == "O") return "O.3";
    if (element == "S") return "S.3";
    if (element == "SE") return "Se";
    if (element == "H") return "H";
    // An element without a mapping is its own type. The view then points into the caller's atom,
    // so it has to be copied before that atom changes.
    return element;
}

// The side-chain bonds of a residue: each placed atom to the atom it is placed from.
std::vector<std::pair<std::string, std::string>> placement_bonds(const Residue& residue) {
    // The kind is tested first because MSE and PCA have records of their own. A variant such as
    // CYX uses its base residue's record, as its differing bond orders come from extra_bonds.
    ResidueGeometry g = residue.non_standard_kind == NonStandardKind::MSE   ? mse_geometry()
                        : residue.non_standard_kind == NonStandardKind::PCA ? pca_geometry()
                                                                             : geometry(residue.res_name);
    std::vector<std::pair<std::string, std::string>> out;
    for (const SideChainAtom& row : g.side_chain) out.emplace_back(row.ref_c, row.name);
    return out;
}

double atom_distance(const Atom& a, const Atom& b) {
    double s = 0.0;
    for (int k = 0; k < 3; ++k) s += (a.position[k] - b.position[k]) * (a.position[k] - b.position[k]);
    return std::sqrt(s);
}

}  // namespace

PeptideBonds peptide_bonds(const Structure& structure) {
    PeptideBonds out;
    std::uint64_t base = 0;
    // Filled during the walk and read after it, since a bridge may join a residue to one in a
    // later chain.
    std::map<std::pair<std::size_t, std::int32_t>, std::uint64_t> sulfur;  // (chain, resid) -> SG index
    for (std::size_t c = 0; c < structure.chains.size(); ++c) {
        const Chain& chain = structure.chains[c];
        std::optional<std::uint64_t> previous_c;  // the carbonyl carbon of the residue before
        for (std::size_t r = 0; r < chain.residues.size(); ++r) {
            const Residue& residue = chain.residues[r];
            const std::string_view resname = residue.output_name();
            const auto index = [&](std::string_view name) -> std::optional<std::uint64_t> {
                for (std::size_t i = 0; i < residue.atoms.size(); ++i)
                    if (residue.atoms[i].name == name) return base + i;
                return std::nullopt;
            };
            // Keyed by (lower, higher) index, so a bond named from either end is one entry.
            // Assignment lets a later order replace an earlier one.
            std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> bonds;
            const auto add = [&](std::string_view a, std::string_view b, std::string_view order) {
                const auto i = index(a);
                const auto j = index(b);
                // A name the residue lacks drops the bond silently, so incomplete residues still
                // get their other bonds.
                if (i && j && *i != *j) bonds[{std::min(*i, *j), std::max(*i, *j)}] = std::string(order);
            };
            // OXT marks a C-terminal carboxylate, which changes the order of C-O here and the type
            // of both oxygens below.
            const bool carboxylate = index("OXT").has_value();
            add("N", "CA", "1");
            add("CA", "C", "1");
            add("C", "O", carboxylate ? "ar" : "2");
            add("C", "OXT", "ar");
            if (residue.res_name != ResName::GLY) add("CA", "CB", "1");
            for (const auto& [from, to] : placement_bonds(residue)) add(from, to, "1");
            // Has to follow the placement bonds: those enter as "1", and these rows raise the same
            // pair to "2" or "ar".
            for (const Named& bond : extra_bonds(resname)) add(bond.a, bond.b, bond.order);
            // An atom the names leave unbonded (a hydrogen, another program's name such as GROMACS's
            // CD of isoleucine or OC1 of a C terminus) to the closest atom of its residue: 1.3 Å for a
            // hydrogen (to heavy atoms only), 2.0 Å otherwise.
            std::vector<bool> bonded(residue.atoms.size(), false);
            for (const auto& [pair, order] : bonds) bonded[pair.first - base] = bonded[pair.second - base] = true;
            for (std::size_t i = 0; i < residue.atoms.size(); ++i) {
                if (bonded[i]) continue;
                const bool hydrogen = residue.atoms[i].element == "H";
                std::optional<std::size_t> best;
                // Starts at the cutoff and shrinks with each closer atom. The comparison is
                // strict, so an atom exactly at the cutoff is not bonded.
                double best_d = hydrogen ? 1.3 : 2.0;
                for (std::size_t j = 0; j < residue.atoms.size(); ++j) {
                    if (j == i || (hydrogen && residue.atoms[j].element == "H")) continue;
                    const double d = atom_distance(residue.atoms[i], residue.atoms[j]);
                    if (d < best_d) best = j, best_d = d;
                }
                // Two unbonded atoms may choose each other; with base 10, atoms 2 and 5 both give
                // the key (12, 15), and emplace keeps one entry.
                if (best) bonds.emplace(std::pair{base + std::min(i, *best), base + std::max(i, *best)}, "1");
            }
            for (const auto& [pair, order] : bonds) {
                out.bonds.push_back(pair);
                out.orders.push_back(order);
            }
            // Peptide bond to the residue before, when the two stand at bonding distance.
            const auto n = index("N");
            if (previous_c && n) {
                const Residue& before = chain.residues[r - 1];
                // `base` less the previous residue's atom count is that residue's first index.
                // With base 12 and 5 atoms it starts at 7, so a carbon at index 9 is its atom 2.
                const Atom& c_atom = before.atoms[*previous_c - (base - before.atoms.size())];
                // A chain break leaves C and N far apart, and no bond is written across it.
                if (atom_distance(c_atom, residue.atoms[*n - base]) < 2.0) {
                    out.bonds.emplace_back(*previous_c, *n);
                    out.orders.emplace_back("am");
                }
            }
            for (const Atom& atom : residue.atoms) {
                std::string_view type;
                if (atom.name == "N") {
                    // The first N of a chain is a charged ammonium, except in PCA, where it
                    // belongs to the ring amide.
                    type = r == 0 && resname != "PCA" ? "N.4" : "N.am";
                } else if (atom.name == "CA") {
                    type = "C.3";
                } else if (atom.name == "C") {
                    type = "C.2";
                } else if (atom.name == "O" || atom.name == "OXT") {
                    type = carboxylate ? "O.co2" : "O.2";
                } else {
                    type = side_chain_type(resname, atom.name, atom.element);
                }
                out.types.emplace_back(type);
            }
            if (const auto sg = index("SG")) sulfur[{c, residue.resid}] = *sg;
            // Becomes empty when the residue has no C, so the next residue cannot bond to an older
            // one.
            previous_c = index("C");
            base += residue.atoms.size();
        }
    }
    for (const DisulfideBond& bond : structure.disulfides) {
        const auto a = sulfur.find({bond.chain_index_a, bond.resid_a});
        const auto b = sulfur.find({bond.chain_index_b, bond.resid_b});
        // A recorded bridge is left out when either residue has no SG.
        if (a != sulfur.end() && b != sulfur.end()) {
            out.bonds.emplace_back(a->second, b->second);
            out.orders.emplace_back("1");
        }
    }
    return out;
}

}  // namespace vorn_pep
