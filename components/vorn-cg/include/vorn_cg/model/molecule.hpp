#pragma once
// Small-molecule graphs for the coarse-grained tools: atoms joined by typed bonds, built from a
// SMILES string (RDKit parses it) or from element symbols, bonded pairs and optional coordinates.
// Both constructions perceive five- and six-membered rings; the second also judges six-rings
// aromatic from their geometry.
//
// Every traversal visits an atom's neighbours in one fixed order, which decides all tie-breaks:
// first the bonds in which the atom is the first atom, most recently added first (giving their
// second atoms), then the bonds in which it is the second atom, most recently added first (giving
// their first atoms; a bond to itself is given only once).

#include <array>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace RDKit {
class RWMol;
}

namespace vorn_cg {

enum class BondType { Single, Double, Triple, Aromatic };

struct Atom {
    std::string symbol;
    std::uint8_t atomic_number = 0;  // 0 for an element outside the element table
    std::int8_t formal_charge = 0;
    std::uint32_t explicit_hydrogens = 0;  // hydrogens written inside a SMILES bracket atom
    bool in_ring = false;                  // on a five- or six-membered cycle

    bool operator==(const Atom&) const = default;
};

struct Bond {
    std::size_t first = 0;
    std::size_t second = 0;
    BondType type = BondType::Single;

    bool operator==(const Bond&) const = default;
};

struct Neighbour {
    std::size_t atom = 0;
    BondType bond_type = BondType::Single;
};

struct SmilesMolecule;

class Molecule {
public:
    Molecule() = default;

    // Throws CgError "SMILES parse error: {}" with RDKit's message. The bonds are added as
    // ascending atom pairs (lower index first), the order in which a structure file of the same
    // molecule delivers them, so that both give the same neighbour order and the same beads.
    static Molecule from_smiles(std::string_view smiles);
    // The same, keeping RDKit's parsed molecule for a conformer: RDKit's parse of a long chain
    // costs seconds, and a run parses its SMILES once.
    static SmilesMolecule parse_smiles(std::string_view smiles);

    // Never fails: unknown symbols get atomic number 0, pairs naming a missing atom are dropped,
    // positions whose count differs from the atom count are ignored.
    static Molecule from_elements_bonds_and_positions(
        const std::vector<std::string>& elements, const std::vector<std::pair<std::size_t, std::size_t>>& bonds,
        const std::optional<std::vector<std::array<float, 3>>>& positions = std::nullopt);

    std::size_t add_atom(Atom atom);
    // Both atoms must exist. Pairs are never merged; a bond of an atom to itself is kept.
    std::size_t add_bond(std::size_t first, std::size_t second, BondType type);

    std::size_t atom_count() const noexcept { return atoms_.size(); }
    const Atom& atom(std::size_t index) const { return atoms_.at(index); }
    const std::vector<Atom>& atoms() const noexcept { return atoms_; }
    const std::vector<Bond>& bonds() const noexcept { return bonds_; }

    // Neighbours of `atom` in the neighbour order.
    std::vector<Neighbour> neighbours(std::size_t atom) const;

    // Calls f(neighbour, bond type) in the neighbour order without allocating.
    template <class F>
    void for_each_neighbour(std::size_t atom, F&& f) const {
        for (std::size_t b = first_head_[atom]; b != npos; b = next_first_[b]) f(bonds_[b].second, bonds_[b].type);
        for (std::size_t b = second_head_[atom]; b != npos; b = next_second_[b])
            if (bonds_[b].first != atom) f(bonds_[b].first, bonds_[b].type);
    }

    // Every simple cycle of at least `min_size` and at most six atoms, each once, starting at its
    // lowest-numbered atom, in the order a depth-first search from ascending start atoms finds them.
    std::vector<std::vector<std::size_t>> simple_cycles_with_size(std::size_t min_size) const;

    // Marks the atoms of every five- and six-membered cycle as in a ring.
    void perceive_rings();

    // Six-membered cycles of carbon and nitrogen with at least one atom bearing an aromatic bond.
    std::size_t aromatic_ring_count() const;

    bool has_aromatic_bond(std::size_t atom) const;

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    void aromaticity_from_geometry(const std::vector<std::array<float, 3>>& positions);

    std::vector<Atom> atoms_;
    std::vector<Bond> bonds_;
    // Per atom: the most recent bond in which it is the first (second) atom; per bond: the next
    // older bond of the same atom in that role.
    std::vector<std::size_t> first_head_, second_head_;
    std::vector<std::size_t> next_first_, next_second_;
};

// A parsed SMILES text: the molecule graph and RDKit's molecule with its hydrogens added, both
// holding only the dot-separated part the graph keeps, atom for atom in the same order.
struct SmilesMolecule {
    Molecule molecule;
    std::shared_ptr<const RDKit::RWMol> parsed;
};

// Element symbol to atomic number over the table H C N O F P S Cl Br I, trimmed and compared
// without regard to ASCII case; anything else gives 0.
std::uint8_t symbol_to_atomic_number(std::string_view symbol);

// Atomic number to element symbol over the same table; "X" for any other element.
std::string atomic_number_to_symbol(int z);

}  // namespace vorn_cg
