// Molecule graphs: construction from SMILES (through RDKit) and from element lists, cycle search,
// ring perception and aromaticity from geometry.

#include "vorn_cg/model/molecule.hpp"

#include <GraphMol/MolOps.h>
#include <GraphMol/RWMol.h>
#include <GraphMol/SmilesParse/SmilesParse.h>
#include <RDGeneral/RDLog.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "vorn_cg/error.hpp"
#include "vorn_common/text_util.hpp"
#include "quor_core/ascii_text.hpp"

namespace vorn_cg {

namespace {

using quor_core::trim_ascii;

// RDKit reports SMILES syntax errors only through its error log. While a parse runs, the log is
// sent into a string (one parse at a time, since the log is process-wide) and turned into the
// message: timestamps and RDKit's own "SMILES Parse Error: " prefix dropped, lines joined by "; ".
class ErrorLogCapture {
public:
    // The lock is taken in the initialiser list, before any log field is touched, so a second
    // parse waits here until the first capture has been destroyed. The log may not exist yet in a
    // process that has not used RDKit, so it is created once. If it still does not exist, nothing
    // is redirected and message() returns an empty string.
    ErrorLogCapture() : lock_(mutex()) {
        static std::once_flag once;
        std::call_once(once, [] {
            if (!rdErrorLog) RDLog::InitLogs();
        });
        if (rdErrorLog) {
            // All three settings are saved before being changed, because the log belongs to the
            // whole process and the destructor has to put back exactly what it found. Clearing the
            // tee stops the text from also going elsewhere, and enabling the log makes the capture
            // work even where the application has switched errors off.
            saved_dest_ = rdErrorLog->dp_dest;
            saved_tee_ = rdErrorLog->teestream;
            saved_enabled_ = rdErrorLog->df_enabled;
            rdErrorLog->dp_dest = &text_;
            rdErrorLog->teestream = nullptr;
            rdErrorLog->df_enabled = true;
        }
    }
    ~ErrorLogCapture() {
        // This body runs before the members are destroyed, so the log stops pointing at text_
        // while text_ still exists and while the lock is still held.
        if (rdErrorLog) {
            rdErrorLog->dp_dest = saved_dest_;
            rdErrorLog->teestream = saved_tee_;
            rdErrorLog->df_enabled = saved_enabled_;
        }
    }
    ErrorLogCapture(const ErrorLogCapture&) = delete;
    ErrorLogCapture& operator=(const ErrorLogCapture&) = delete;

    // Cleans the captured text line by line. A line such as "[10:15:00] SMILES Parse Error:
    // unclosed ring" becomes "unclosed ring". A line that opens with a bracket but never closes it
    // is kept whole, and lines left empty after trimming add no separator.
    std::string message() const {
        std::istringstream in(text_.str());
        std::string line, out;
        while (std::getline(in, line)) {
            std::string_view v = trim_ascii(line);
            if (v.size() > 2 && v.front() == '[') {
                const auto close = v.find(']');
                if (close != std::string_view::npos) v = trim_ascii(v.substr(close + 1));
            }
            constexpr std::string_view prefix = "SMILES Parse Error:";
            // substr shortens the range for a line shorter than the prefix, so the comparison
            // simply fails instead of reading past the end.
            if (v.substr(0, prefix.size()) == prefix) v = trim_ascii(v.substr(prefix.size()));
            if (v.empty()) continue;
            if (!out.empty()) out += "; ";
            out += v;
        }
        return out;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    // Declared first so that it is constructed before the other members and released after them.
    // Moving it below text_ would let another thread in while this object is still being torn
    // down.
    std::lock_guard<std::mutex> lock_;
    std::ostringstream text_;
    std::ostream* saved_dest_ = nullptr;
    boost::logging::RDTeeStream* saved_tee_ = nullptr;
    bool saved_enabled_ = true;
};

}  // namespace

// Ignores case and surrounding blanks, so "CL", "cl" and " Cl " all give 17. Only ten elements are
// known. Anything else gives 0, and a two-letter symbol is never cut down to its first letter:
// "Ca" gives 0, not carbon.
std::uint8_t symbol_to_atomic_number(std::string_view symbol) {
    const std::string_view s = trim_ascii(symbol);
    if (s.size() == 1) {
        switch (quor_core::ascii_upper(s[0])) {
            case 'C': return 6;
            case 'F': return 9;
            case 'H': return 1;
            case 'I': return 53;
            case 'N': return 7;
            case 'O': return 8;
            case 'P': return 15;
            case 'S': return 16;
            default: return 0;
        }
    }
    if (s.size() == 2) {
        const char a = quor_core::ascii_upper(s[0]), b = quor_core::ascii_upper(s[1]);
        if (a == 'C' && b == 'L') return 17;
        if (a == 'B' && b == 'R') return 35;
    }
    return 0;
}

// The atom array and the two head arrays grow together, so one index serves all three. npos marks
// an atom that has no bond yet in that role.
std::size_t Molecule::add_atom(Atom atom) {
    atoms_.push_back(std::move(atom));
    first_head_.push_back(npos);
    second_head_.push_back(npos);
    return atoms_.size() - 1;
}

// Bonds form linked lists stored in arrays: each bond is chained once under its first atom and
// once under its second. The new bond goes to the head, so the old heads must be saved as its
// successors before they are overwritten. With bond 0 as (0,1) and bond 1 as (0,2), first_head_[0]
// is 1 and next_first_[1] is 0. Bonds are not checked for duplicates.
std::size_t Molecule::add_bond(std::size_t first, std::size_t second, BondType type) {
    const std::size_t b = bonds_.size();
    bonds_.push_back(Bond{first, second, type});
    next_first_.push_back(first_head_.at(first));
    next_second_.push_back(second_head_.at(second));
    first_head_[first] = b;
    second_head_[second] = b;
    return b;
}

std::vector<Neighbour> Molecule::neighbours(std::size_t atom) const {
    std::vector<Neighbour> out;
    for_each_neighbour(atom, [&](std::size_t n, BondType t) { out.push_back(Neighbour{n, t}); });
    return out;
}

bool Molecule::has_aromatic_bond(std::size_t atom) const {
    bool found = false;
    for_each_neighbour(atom, [&](std::size_t, BondType t) { found = found || t == BondType::Aromatic; });
    return found;
}

Molecule Molecule::from_smiles(std::string_view smiles) { return parse_smiles(smiles).molecule; }

// Parses, adds hydrogens as real atoms, keeps one fragment and builds the graph from it. Returns
// the graph together with the RDKit molecule, whose atom indices match the graph's. Throws CgError
// when RDKit yields no molecule.
SmilesMolecule Molecule::parse_smiles(std::string_view smiles) {
    std::unique_ptr<RDKit::RWMol> parsed;
    std::string failure;
    {
        // The capture lives only in this block, so the log and its lock are given back before the
        // slower work on the molecule begins.
        ErrorLogCapture capture;
        try {
            parsed.reset(RDKit::SmilesToMol(std::string(smiles)));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // The text of an exception takes precedence. The log is used when the parser returned null
        // without throwing, and it must be read here, before the capture goes out of scope.
        if (!parsed && failure.empty()) failure = capture.message();
    }
    if (!parsed) throw CgError("SMILES parse error: " + (failure.empty() ? std::string("invalid SMILES") : failure));

    const unsigned heavy_count = parsed->getNumAtoms();
    std::vector<std::uint32_t> written_hydrogens(heavy_count);
    // The counts must be taken before addHs, which turns these hydrogens into atoms of their own
    // and clears the counts. "[NH4+]" records 4, while a plain "C" records 0 because its hydrogens
    // are implied. The new atoms are appended, so indices below heavy_count still mean the same
    // atoms afterwards.
    for (unsigned i = 0; i < heavy_count; ++i) written_hydrogens[i] = parsed->getAtomWithIdx(i)->getNumExplicitHs();
    RDKit::MolOps::addHs(*parsed);

    // Keep only the largest dot-separated part (the first of equally large ones), in atom order.
    std::vector<int> fragment_of;
    const unsigned fragments = parsed->getNumAtoms() ? RDKit::MolOps::getMolFrags(*parsed, fragment_of) : 0;
    int keep = 0;
    if (fragments > 1) {
        std::vector<std::size_t> sizes(fragments, 0);
        // Sizes include the hydrogens just added. In "O=C=O.CC" the first part has 3 atoms and the
        // second 8, so ethane is kept although it has fewer heavy atoms.
        for (int f : fragment_of) ++sizes[static_cast<std::size_t>(f)];
        keep = static_cast<int>(std::max_element(sizes.begin(), sizes.end()) - sizes.begin());
    }

    Molecule mol;
    // Maps RDKit indices to graph indices. Atoms of dropped fragments keep npos, which is how the
    // bond loop below recognises bonds to leave out.
    std::vector<std::size_t> new_index(parsed->getNumAtoms(), npos);
    for (unsigned i = 0; i < parsed->getNumAtoms(); ++i) {
        if (fragments > 1 && fragment_of[i] != keep) continue;
        const RDKit::Atom* a = parsed->getAtomWithIdx(i);
        Atom atom;
        atom.atomic_number = static_cast<std::uint8_t>(a->getAtomicNum());
        // An element outside the symbol table gets "X" here but keeps its true atomic number.
        atom.symbol = atomic_number_to_symbol(a->getAtomicNum());
        atom.formal_charge = static_cast<std::int8_t>(a->getFormalCharge());
        atom.explicit_hydrogens = i < heavy_count ? written_hydrogens[i] : 0;
        new_index[i] = mol.add_atom(std::move(atom));
    }
    // RDKit gives ring-closure and branch bonds in the order it met them; a structure file of the
    // same molecule gives every bond as an ascending pair (CONECT records and bonds inferred from
    // distances alike). The graph takes the structure files' order, so that the same atoms in the
    // same order map onto the same beads by either route.
    std::vector<Bond> bonds;
    bonds.reserve(parsed->getNumBonds());
    for (const RDKit::Bond* b : parsed->bonds()) {
        const std::size_t i = new_index[b->getBeginAtomIdx()], j = new_index[b->getEndAtomIdx()];
        if (i == npos || j == npos) continue;
        BondType type = BondType::Single;
        switch (b->getBondType()) {
            case RDKit::Bond::DOUBLE: type = BondType::Double; break;
            case RDKit::Bond::TRIPLE: type = BondType::Triple; break;
            case RDKit::Bond::AROMATIC: type = BondType::Aromatic; break;
            default: break;
        }
        bonds.push_back(Bond{std::min(i, j), std::max(i, j), type});
    }
    // Sorting by the pair gives, for a six-membered ring, (0,1), (0,5), (1,2) and so on, wherever
    // the ring closure was written. The order matters because add_bond chains bonds in the order
    // they arrive.
    std::stable_sort(bonds.begin(), bonds.end(), [](const Bond& x, const Bond& y) {
        return std::pair(x.first, x.second) < std::pair(y.first, y.second);
    });
    for (const Bond& b : bonds) mol.add_bond(b.first, b.second, b.type);
    mol.perceive_rings();
    // The parsed molecule kept for a conformer holds the same atoms in the same order: the other
    // parts are removed from it, last atom first.
    if (fragments > 1) {
        // Removing an atom shifts all higher indices down by one. Going from the end leaves the
        // lower indices unchanged, so fragment_of[i] still describes atom i.
        for (unsigned i = parsed->getNumAtoms(); i-- > 0;)
            if (fragment_of[i] != keep) parsed->removeAtom(i);
    }
    return SmilesMolecule{std::move(mol), std::shared_ptr<const RDKit::RWMol>(std::move(parsed))};
}

// Builds the graph without RDKit. Every bond starts as single, and a bond naming an atom that does
// not exist is dropped. Elements the symbol table does not know stay in the graph with atomic
// number 0.
Molecule Molecule::from_elements_bonds_and_positions(const std::vector<std::string>& elements,
                                                     const std::vector<std::pair<std::size_t, std::size_t>>& bonds,
                                                     const std::optional<std::vector<std::array<float, 3>>>& positions) {
    Molecule mol;
    for (const std::string& e : elements) {
        Atom atom;
        atom.symbol = e;
        atom.atomic_number = symbol_to_atomic_number(e);
        mol.add_atom(std::move(atom));
    }
    for (const auto& [i, j] : bonds)
        if (i < mol.atom_count() && j < mol.atom_count()) mol.add_bond(i, j, BondType::Single);
    mol.perceive_rings();
    // Positions are used only when there is one for each atom, because the geometry code indexes
    // them by atom without checking. Otherwise the bonds stay single.
    if (positions && positions->size() == mol.atom_count()) mol.aromaticity_from_geometry(*positions);
    return mol;
}

// Depth-first search for closed paths of min_size to 6 atoms. Each atom in turn is the start, and
// the walk never steps to a lower index, so a ring is found only from its lowest atom. The cycles
// come back in walking order, not sorted.
std::vector<std::vector<std::size_t>> Molecule::simple_cycles_with_size(std::size_t min_size) const {
    constexpr std::size_t max_size = 6;
    std::vector<std::vector<std::size_t>> result;
    std::set<std::vector<std::size_t>> reported;
    std::vector<std::size_t> path;
    std::vector<char> visited(atoms_.size(), 0);

    auto walk = [&](auto&& self, std::size_t start, std::size_t current) -> void {
        if (path.size() > max_size) return;
        for_each_neighbour(current, [&](std::size_t b, BondType) {
            if (b == start) {
                if (path.size() >= min_size) {
                    // A ring is walked in both directions, for example 0,1,2,3,4,5 and
                    // 0,5,4,3,2,1. Both sort to the same key, so only the first is reported.
                    std::vector<std::size_t> key = path;
                    std::sort(key.begin(), key.end());
                    if (reported.insert(std::move(key)).second) result.push_back(path);
                }
                return;
            }
            // A full path may still close on the start, which is tested above, but may not grow.
            // The atomic number test keeps the walk off hydrogens and off unknown elements, whose
            // number is 0.
            if (path.size() >= max_size || b < start || visited[b] || atoms_[b].atomic_number < 2) return;
            path.push_back(b);
            visited[b] = 1;
            self(self, start, b);
            // Undoing both marks lets the same atom take part in other paths from this start.
            path.pop_back();
            visited[b] = 0;
        });
    };
    for (std::size_t s = 0; s < atoms_.size(); ++s) {
        path.assign(1, s);
        visited[s] = 1;
        walk(walk, s, s);
        visited[s] = 0;
    }
    return result;
}

// Marks atoms in cycles of five or six atoms. Smaller and larger rings set no flag, and existing
// flags are never cleared.
void Molecule::perceive_rings() {
    for (const auto& cycle : simple_cycles_with_size(5))
        for (std::size_t a : cycle) atoms_[a].in_ring = true;
}

// Marks a six-membered ring of carbon and nitrogen as aromatic when its mean bond length fits and
// its atoms lie close to one plane. Needs the bonds in place and one position per atom.
void Molecule::aromaticity_from_geometry(const std::vector<std::array<float, 3>>& positions) {
    using V = std::array<float, 3>;
    auto sub = [](const V& a, const V& b) { return V{a[0] - b[0], a[1] - b[1], a[2] - b[2]}; };
    auto dot = [](const V& a, const V& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    auto cross = [](const V& a, const V& b) {
        return V{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    };
    auto bonded = [&](std::size_t a, std::size_t b) {
        bool found = false;
        for_each_neighbour(a, [&](std::size_t n, BondType) { found = found || n == b; });
        return found;
    };

    for (const auto& cycle : simple_cycles_with_size(6)) {
        if (cycle.size() != 6) continue;
        const bool carbon_nitrogen = std::all_of(cycle.begin(), cycle.end(), [&](std::size_t a) {
            return atoms_[a].atomic_number == 6 || atoms_[a].atomic_number == 7;
        });
        if (!carbon_nitrogen) continue;

        std::vector<float> distances;
        for (std::size_t p = 0; p < 6; ++p)
            for (std::size_t q = p + 1; q < 6; ++q)
                if (bonded(cycle[p], cycle[q])) {
                    const V d = sub(positions[cycle[p]], positions[cycle[q]]);
                    distances.push_back(std::sqrt(dot(d, d)));
                }
        // Fifteen pairs are tested, and a plain ring has exactly six bonded ones. A bond across
        // the ring would make seven, and the ring is skipped.
        if (distances.size() != 6) continue;
        float sum = 0.0f;
        for (float d : distances) sum += d;
        const float mean = sum / 6.0f;
        // The unit is not passed in, so both are accepted: a mean of 1.39 fits the first range and
        // 0.139 the second. Single carbon bonds near 1.54 are too long for either.
        const bool angstrom = mean >= 1.2f && mean <= 1.48f;
        const bool nanometre = mean >= 0.12f && mean <= 0.148f;
        if (!angstrom && !nanometre) continue;

        std::optional<std::pair<V, V>> plane;  // point, normal
        // Takes the first three ring atoms that are not nearly in line, since a cross product
        // close to zero gives no usable normal.
        for (std::size_t i = 0; i < 6 && !plane; ++i)
            for (std::size_t j = i + 1; j < 6 && !plane; ++j)
                for (std::size_t k = j + 1; k < 6 && !plane; ++k) {
                    const V& pi = positions[cycle[i]];
                    const V n = cross(sub(positions[cycle[j]], pi), sub(positions[cycle[k]], pi));
                    if (std::sqrt(dot(n, n)) > 1.1920929e-7f) plane = std::make_pair(pi, n);
                }
        if (!plane) continue;
        // A mean of 1.39 allows 0.167 off the plane. For 0.139 the product is only 0.017, so the
        // floor of 0.03 applies.
        const float tolerance = std::max(0.12f * std::fabs(mean), 0.03f);
        const float norm = std::sqrt(dot(plane->second, plane->second));
        const bool flat = std::all_of(cycle.begin(), cycle.end(), [&](std::size_t a) {
            return std::fabs(dot(sub(positions[a], plane->first), plane->second)) / norm <= tolerance;
        });
        if (!flat) continue;
        // Both ends must be in this ring, so a bond joining two rings keeps its type.
        for (Bond& b : bonds_) {
            const bool first_in = std::find(cycle.begin(), cycle.end(), b.first) != cycle.end();
            const bool second_in = std::find(cycle.begin(), cycle.end(), b.second) != cycle.end();
            if (first_in && second_in) b.type = BondType::Aromatic;
        }
    }
}

// Counts six-membered carbon and nitrogen rings in which at least one atom has an aromatic bond,
// whether that type came from RDKit or from geometry. Five-membered rings are not counted.
std::size_t Molecule::aromatic_ring_count() const {
    std::size_t count = 0;
    for (const auto& cycle : simple_cycles_with_size(6)) {
        if (cycle.size() != 6) continue;
        const bool carbon_nitrogen = std::all_of(cycle.begin(), cycle.end(), [&](std::size_t a) {
            return atoms_[a].atomic_number == 6 || atoms_[a].atomic_number == 7;
        });
        if (!carbon_nitrogen) continue;
        if (std::any_of(cycle.begin(), cycle.end(), [&](std::size_t a) { return has_aromatic_bond(a); })) ++count;
    }
    return count;
}

// Inverse of symbol_to_atomic_number for the ten known elements. "X" does not convert back: it
// gives 0.
std::string atomic_number_to_symbol(int z) {
    switch (z) {
        case 1: return "H";
        case 6: return "C";
        case 7: return "N";
        case 8: return "O";
        case 9: return "F";
        case 15: return "P";
        case 16: return "S";
        case 17: return "Cl";
        case 35: return "Br";
        case 53: return "I";
        default: return "X";
    }
}

}  // namespace vorn_cg
