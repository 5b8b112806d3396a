/*
 * Turns an AmberTopology record into an AMBER prmtop text file, substituting defaults for columns
 * and tables that the record lacks or holds at the wrong length. The entry point at the end runs
 * one MinimalPrmtop object through a fixed chain of steps: check the record, derive bonded terms
 * from the bond graph, size the parameter tables, encode the terms as index lists, count
 * everything for POINTERS, and write. The steps communicate only through the object's members, so
 * each one relies on those before it having run. Output is opened in the last step, after the
 * checks that can reject a record.
 */
#include "vorn_structure/prmtop_writer.hpp"

#include <initializer_list>
#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "line_tokens.hpp"
#include "prmtop_sections.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_structure {

namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;
using Pair = AmberTopology::Pair;
using Triple = AmberTopology::Triple;
using Quad = AmberTopology::Quad;

// Fill values for parameter columns the record cannot supply. A column is replaced as a whole, so
// given and default values do not mix within one.
constexpr float kDefaultBondK = 300.0f;
constexpr float kDefaultBondEq = 1.5f;
constexpr float kDefaultAngleK = 40.0f;
constexpr float kDefaultAngleEq = 1.91113555f;  // 109.5 degrees in radians
constexpr float kDefaultDihedralK = 0.5f;
constexpr float kDefaultPeriodicity = 3.0f;
constexpr float kDefaultPhase = 0.0f;
// Divisors for the 1-4 electrostatic and van der Waals interactions; 1.2 and 2.0 are the customary
// AMBER values.
constexpr float kDefaultScee = 1.2f;
constexpr float kDefaultScnb = 2.0f;

template <class T>
std::vector<T> per_atom_or(const std::vector<T>& values, std::size_t natom, const T& fallback) {
    // All or nothing: with three atoms and only two masses given, all three atoms get the
    // fallback, because a short column does not tell which atom is missing.
    return values.size() == natom ? values : std::vector<T>(natom, fallback);
}

// Same rule for parameter columns, measured against the type count chosen in
// size_parameter_tables: a five-entry column with a count of 3 is replaced by three fallbacks, not
// cut.
std::vector<float> table_or_default(const std::vector<float>& values, u64 count, float fallback) {
    return values.size() == count ? values : std::vector<float>(static_cast<std::size_t>(count), fallback);
}

template <class Seq>
u64 max_of(const Seq& values) {
    // Starting from 0 makes an empty list yield 0. Type indices count from 1, so the largest index
    // is also the number of table entries needed.
    u64 m = 0;
    for (auto v : values) m = std::max<u64>(m, v);
    return m;
}

// The first four characters (not bytes) of a label.
std::string first_four_chars(const std::string& name) {
    std::size_t chars = 0, i = 0;
    for (; i < name.size(); ++i) {
        // Only bytes that begin a character are counted. The loop stops at the first byte of the
        // fifth character, so the continuation bytes of the fourth are still kept.
        if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80 && chars++ == 4) break;
    }
    return name.substr(0, i);
}

// Pads to a width in characters, not bytes, so text with multi-byte characters still fills the
// field. Longer text comes back unchanged.
std::string pad_chars(std::string_view text, std::size_t width) {
    std::size_t chars = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    }
    std::string out(text);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

// Bonded lists hold offsets into a flat coordinate array, three numbers per atom: zero-based atom
// 5 is stored as 15.
void add_bonded_index(std::vector<i64>& out, u64 atom) { out.push_back(static_cast<i64>(3 * atom)); }

}  // namespace

// Returns, for each atom, the one-based numbers of the higher-numbered atoms excluded from its
// non-bonded interactions, sorted and without repeats. Each pair is held once, under its lower
// atom.
std::vector<std::vector<std::uint64_t>> written_excluded_atoms(const AmberTopology& t) {
    const std::size_t natom = t.atom_names.size();
    std::vector<std::vector<u64>> excluded(natom);
    // The record's lists count only when there is exactly one per atom; otherwise the lists are
    // derived from the bonds.
    if (t.excluded_atoms.size() == natom) {
        for (std::size_t i = 0; i < natom; ++i) {
            for (u64 v : t.excluded_atoms[i]) {
                // The values are one-based while i is zero-based, so atom i is number i + 1. For i
                // = 2 the numbers 0 to 3 are dropped, which removes zero placeholders, the atom
                // itself and pairs already listed under a lower atom.
                if (v > i + 1 && v <= natom) excluded[i].push_back(v);
            }
        }
    } else {
        // Derived lists hold bonded partners and the partners of those. For a chain 0-1-2-3 they
        // are {2, 3}, {3, 4}, {4} and an empty list, in one-based numbers.
        std::vector<std::vector<u64>> neighbours(natom);
        for (const auto& [i, j] : t.bonds) {
            if (i < natom) neighbours[i].push_back(j);
            if (j < natom) neighbours[j].push_back(i);
        }
        for (std::size_t i = 0; i < natom; ++i) {
            for (u64 j : neighbours[i]) {
                if (j > i) excluded[i].push_back(j + 1);
                // A bond may name an atom past the end, which has no neighbour list to walk.
                if (j >= natom) continue;
                for (u64 k : neighbours[j]) {
                    if (k > i) excluded[i].push_back(k + 1);
                }
            }
        }
    }
    // An atom in a ring can be reached by two paths, and a bond can be listed twice, so repeats
    // have to go.
    for (auto& list : excluded) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    return excluded;
}

namespace {

// The file's contents, derived from a record step by step (each step reads what the ones before
// it filled), then written section by section.
class MinimalPrmtop {
public:
    // Only references to the record and options are kept, so both must outlive the object. The
    // atom count is taken from the names, and the other per-atom columns are measured against it.
    MinimalPrmtop(const AmberTopology& t, const MinimalPrmtopOptions& options)
        : t_(t), options_(options), natom_(t.atom_names.size()) {}

    void validate() const;
    void build_neighbour_lists();
    void fill_atom_columns();
    void collect_terms();
    void assign_term_types();
    void size_parameter_tables();
    void size_nonbonded_tables();
    void place_molecules_and_box();
    void split_bonded_entries();
    void list_exclusions();
    void fill_pointers();
    void write(const std::string& path) const;

private:
    void write_title(DirectFile& file) const;
    void write_atoms_and_terms(DirectFile& file) const;
    void write_nonbonded(DirectFile& file) const;
    void write_solvent_and_radii(DirectFile& file) const;

    const AmberTopology& t_;
    const MinimalPrmtopOptions& options_;
    const std::size_t natom_;

    // Zero-based bond partners of each atom, sorted and unique; the source for derived angles,
    // dihedrals and impropers.
    std::vector<std::vector<u64>> neighbours_;
    // Per-atom columns.
    std::vector<float> masses_;
    // One-based non-bonded type of each atom; the largest value sets ntypes_ unless a given pair
    // index is wider.
    std::vector<u64> type_index_;
    std::vector<std::string> amber_types_;
    std::vector<float> radii_, screen_;
    std::vector<std::string> tree_;
    std::vector<u64> join_, irotat_;
    // Terms in use and their type indices.
    std::vector<Triple> angles_;
    std::vector<Quad> dihedrals_, impropers_;
    std::vector<std::vector<u64>> excluded_;
    // One entry per term, in the same order as the bonds, angles_, dihedrals_ and impropers_;
    // split_bonded_entries reads both by the same position.
    std::vector<u64> bond_types_, angle_types_, dihedral_types_, improper_types_;
    // Parameter tables.
    u64 numbnd_ = 0, numang_ = 0, nptra_ = 0;
    std::vector<float> bond_k_, bond_eq_, angle_k_, angle_eq_, dihedral_k_, periodicity_, phase_, scee_, scnb_;
    // Non-bonded tables.
    bool default_parm_index_ = false;
    // Counts that go into POINTERS, apart from parm_index_len_, which is the number of entries in
    // the type-pair index and in each generated coefficient table.
    u64 ntypes_ = 0, natyp_ = 0, parm_index_len_ = 0, nphb_ = 0;
    std::vector<float> solty_;
    // Molecules and box.
    std::vector<u64> atoms_per_molecule_, solvent_pointers_;
    u64 nres_ = 0;
    bool has_box_ = false;
    std::string radius_set_;
    // Bonded entries, split by hydrogen content, and the exclusion lists.
    std::vector<u64> bonds_h_, bonds_heavy_, angles_h_, angles_heavy_;
    // Signed, unlike the bond and angle lists, because negative indices carry flags. Proper
    // dihedrals and impropers share these lists, five values per entry.
    std::vector<i64> dihedrals_h_, dihedrals_heavy_;
    // One count per atom, and all the lists joined in atom order. A reader finds an atom's part by
    // summing the counts before it.
    std::vector<u64> excluded_counts_, excluded_list_;
    std::vector<u64> pointers_;
    std::vector<float> charges_;
    std::vector<i64> atomic_numbers_;
};

// Covers what has no default. Later steps index atomic_numbers and charges by atom without
// checking, so their lengths must match the names before anything else runs.
void MinimalPrmtop::validate() const {
    if (natom_ == 0) throw StructureError::invalid("prmtop writer requires at least one atom");
    if (t_.residue_labels.empty() || t_.residue_pointers.empty()) {
        throw StructureError::invalid("prmtop writer requires residue labels and pointers");
    }
    if (t_.atomic_numbers.size() != natom_ || t_.charges.size() != natom_) {
        throw StructureError::invalid("prmtop writer requires atom_names, atomic_numbers, and charges lengths to match");
    }
}

void MinimalPrmtop::build_neighbour_lists() {
    neighbours_.assign(natom_, {});
    for (const auto& [i, j] : t_.bonds) {
        // An end past the last atom gets no list of its own but stays as a partner in the other
        // atom's list, so code that follows partners has to check the range.
        if (i < natom_) neighbours_[i].push_back(j);
        if (j < natom_) neighbours_[j].push_back(i);
    }
    for (auto& list : neighbours_) {
        // Sorting makes the derived terms come out in a fixed order, and removing repeats keeps a
        // bond listed twice from doubling them.
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
}

void MinimalPrmtop::fill_atom_columns() {
    masses_ = per_atom_or(t_.masses, natom_, 12.0f);
    type_index_ = t_.atom_type_indices;
    // Without usable type indices each atom becomes its own type, numbered 1 to natom. This is the
    // largest type count that size_nonbonded_tables accepts for generated tables.
    if (type_index_.size() != natom_) {
        type_index_.resize(natom_);
        for (std::size_t i = 0; i < natom_; ++i) type_index_[i] = i + 1;
    }
    amber_types_ = t_.amber_atom_types;
    if (amber_types_.size() != natom_) {
        amber_types_.clear();
        amber_types_.reserve(natom_);
        // Atom names stand in for missing type names, cut to the four characters a label field
        // holds.
        for (const auto& name : t_.atom_names) amber_types_.push_back(first_four_chars(name));
    }
    radii_ = per_atom_or(t_.radii, natom_, 1.5f);
    screen_ = per_atom_or(t_.screen, natom_, 0.8f);
    tree_ = per_atom_or(t_.tree_chain_classification, natom_, std::string("M"));
    join_ = per_atom_or(t_.join_array, natom_, u64{0});
    irotat_ = per_atom_or(t_.irotat, natom_, u64{0});
}

// The record's angles, dihedrals and impropers, each family derived from the bond graph when the
// record lists none of it (and the options allow).
void MinimalPrmtop::collect_terms() {
    angles_ = t_.angles;
    // Each pair of partners of a central atom j gives one angle. With q starting past p, no angle
    // appears again reversed: four partners give six angles.
    if (angles_.empty() && options_.derive_missing_terms) {
        for (std::size_t j = 0; j < natom_; ++j) {
            const auto& nb = neighbours_[j];
            for (std::size_t p = 0; p < nb.size(); ++p) {
                for (std::size_t q = p + 1; q < nb.size(); ++q) angles_.push_back({nb[p], j, nb[q]});
            }
        }
    }
    dihedrals_ = t_.dihedrals;
    if (dihedrals_.empty() && options_.derive_missing_terms) {
        // Each bond serves as the central pair b-c, extended by a partner on either side. In a
        // chain 0-1-2-3 the bond 1-2 gives the single dihedral 0-1-2-3.
        for (const auto& [b, c] : t_.bonds) {
            if (b >= natom_ || c >= natom_ || neighbours_[b].empty()) continue;
            for (u64 a : neighbours_[b]) {
                if (a == c) continue;
                for (u64 d : neighbours_[c]) {
                    // Stepping back along the central bond gives no torsion, and in a
                    // three-membered ring both ends would be the same atom.
                    if (d == b || d == a) continue;
                    dihedrals_.push_back({a, b, c, d});
                }
            }
        }
        // A bond listed twice in the same direction yields the same dihedrals twice; sorting
        // brings them together for unique.
        std::sort(dihedrals_.begin(), dihedrals_.end());
        dihedrals_.erase(std::unique(dihedrals_.begin(), dihedrals_.end()), dihedrals_.end());
    }
    impropers_ = t_.impropers;
    if (impropers_.empty() && options_.derive_missing_terms) {
        for (std::size_t j = 0; j < natom_; ++j) {
            const auto& nb = neighbours_[j];
            // An improper needs a centre with three partners. Each choice of three gives one, with
            // the centre stored second, so four partners give four impropers.
            if (nb.size() < 3) continue;
            for (std::size_t p = 0; p < nb.size(); ++p) {
                for (std::size_t q = p + 1; q < nb.size(); ++q) {
                    for (std::size_t r = q + 1; r < nb.size(); ++r) impropers_.push_back({nb[p], j, nb[q], nb[r]});
                }
            }
        }
        std::sort(impropers_.begin(), impropers_.end());
        impropers_.erase(std::unique(impropers_.begin(), impropers_.end()), impropers_.end());
    }
}

// The excluded atoms and the type index of every term.
void MinimalPrmtop::assign_term_types() {
    excluded_ = written_excluded_atoms(t_);
    // The sizes come from the collected terms rather than the record's lists, since derived terms
    // need a type index too. This step therefore has to follow collect_terms.
    bond_types_ = type_indices_or_default(t_.bond_type_indices, t_.bonds.size());
    angle_types_ = type_indices_or_default(t_.angle_type_indices, angles_.size());
    dihedral_types_ = type_indices_or_default(t_.dihedral_type_indices, dihedrals_.size());
    improper_types_ = type_indices_or_default(t_.improper_type_indices, impropers_.size());
}

void MinimalPrmtop::size_parameter_tables() {
    const AmberTopology& t = t_;
    // A complete parameter table (every column of one length) that covers the largest type index
    // is kept whole even when the terms use only some of its entries, as in a topology transferred
    // from a larger one; otherwise the table spans the largest type index.
    const auto whole = [](u64 used, std::initializer_list<std::size_t> sizes) {
        // If the terms use types up to 3 and both columns hold 5 entries, the result is 5. With
        // columns of 5 and 4 it is 3, and table_or_default then fills both with defaults.
        const u64 first = *sizes.begin();
        for (std::size_t s : sizes)
            if (s != first) return used;
        return std::max(used, first);
    };
    // Without bonds no index demands a size, so the longest column decides and a parameter table
    // that no term uses is still written.
    numbnd_ = !t.bonds.empty()
                  ? whole(max_of(bond_types_), {t.bond_force_constants.size(), t.bond_equil_values.size()})
                  : std::max(t.bond_force_constants.size(), t.bond_equil_values.size());
    numang_ = !angles_.empty()
                  ? whole(max_of(angle_types_), {t.angle_force_constants.size(), t.angle_equil_values.size()})
                  : std::max(t.angle_force_constants.size(), t.angle_equil_values.size());
    // Proper dihedrals and impropers draw on one table, so the largest index over both families
    // sets its size.
    if (!dihedrals_.empty() || !impropers_.empty()) {
        nptra_ = whole(std::max(max_of(dihedral_types_), max_of(improper_types_)),
                       {t.dihedral_force_constants.size(), t.dihedral_periodicities.size(), t.dihedral_phases.size(),
                        t.scee_scale_factors.size(), t.scnb_scale_factors.size()});
    } else {
        nptra_ = std::max({t.dihedral_force_constants.size(), t.dihedral_periodicities.size(),
                           t.dihedral_phases.size(), t.scee_scale_factors.size(), t.scnb_scale_factors.size()});
    }
    // A generated table has one entry per type up to the largest index. Type numbers may leave gaps,
    // but not more than the terms, the record's table and the atoms together could account for: an
    // index beyond that (read from a damaged file, or a negative one wrapped) would make the table
    // unbounded.
    const auto check_type_count = [natom = natom_](const char* kind, u64 count, std::size_t terms, std::size_t table) {
        // With 10 bonds, a table of 4 and 8 atoms, up to 22 types pass. The sum is made in 64
        // bits, and a wrapped negative index lies far above it.
        if (count <= u64{terms} + table + natom) return;
        throw StructureError::invalid(std::string("prmtop writer ") + kind + " type index " + std::to_string(count) +
                                      " is out of range");
    };
    check_type_count("bond", numbnd_, t.bonds.size(), std::max(t.bond_force_constants.size(), t.bond_equil_values.size()));
    check_type_count("angle", numang_, angles_.size(),
                     std::max(t.angle_force_constants.size(), t.angle_equil_values.size()));
    check_type_count("dihedral", nptra_, dihedrals_.size() + impropers_.size(),
                     std::max({t.dihedral_force_constants.size(), t.dihedral_periodicities.size(), t.dihedral_phases.size(),
                               t.scee_scale_factors.size(), t.scnb_scale_factors.size()}));
    // Kept after the range checks, because these calls allocate as many entries as the count says.
    bond_k_ = table_or_default(t.bond_force_constants, numbnd_, kDefaultBondK);
    bond_eq_ = table_or_default(t.bond_equil_values, numbnd_, kDefaultBondEq);
    angle_k_ = table_or_default(t.angle_force_constants, numang_, kDefaultAngleK);
    angle_eq_ = table_or_default(t.angle_equil_values, numang_, kDefaultAngleEq);
    dihedral_k_ = table_or_default(t.dihedral_force_constants, nptra_, kDefaultDihedralK);
    periodicity_ = table_or_default(t.dihedral_periodicities, nptra_, kDefaultPeriodicity);
    phase_ = table_or_default(t.dihedral_phases, nptra_, kDefaultPhase);
    scee_ = table_or_default(t.scee_scale_factors, nptra_, kDefaultScee);
    scnb_ = table_or_default(t.scnb_scale_factors, nptra_, kDefaultScnb);
}

// The default full NTYPES x NTYPES tables are generated while writing.
void MinimalPrmtop::size_nonbonded_tables() {
    // An empty pair index means that the index is generated; write_nonbonded reads this flag to
    // choose between generating and copying.
    default_parm_index_ = t_.nonbonded_parm_index.empty();
    // A given pair index keeps the types no atom has; NTYPES is its side.
    ntypes_ = default_parm_index_ ? max_of(type_index_) : std::max(max_of(type_index_), lennard_jones_type_count(t_));
    // The generated tables hold NTYPES (SOLTY) and NTYPES² (type pairs) entries; a type index
    // beyond the atom count (a type no atom could have been given) would make them grow without
    // bound.
    if ((default_parm_index_ || t_.solty.empty()) && ntypes_ > natom_) {
        throw StructureError::invalid("prmtop writer atom type index " + std::to_string(ntypes_) +
                                      " exceeds the atom count " + std::to_string(natom_));
    }
    // At least one entry is kept, and NATYP in POINTERS is taken from the length of this column,
    // so the two agree.
    solty_ = !t_.solty.empty() ? t_.solty : std::vector<float>(static_cast<std::size_t>(std::max<u64>(ntypes_, 1)), 0.0f);
    natyp_ = solty_.size();
    // For a generated index the check above has limited ntypes_ to the atom count, which also
    // bounds this square.
    parm_index_len_ = default_parm_index_ ? ntypes_ * ntypes_ : t_.nonbonded_parm_index.size();
    nphb_ = t_.hbond_acoef.size();
}

void MinimalPrmtop::place_molecules_and_box() {
    // Without molecule sizes the whole system counts as one molecule.
    atoms_per_molecule_ = !t_.atoms_per_molecule.empty() ? t_.atoms_per_molecule : std::vector<u64>{natom_};
    const u64 nspm = atoms_per_molecule_.size();
    nres_ = t_.residue_labels.size();
    // Last solute residue, number of molecules and first solvent molecule. The default puts the
    // last one past the end, meaning no solvent: 12 residues in one molecule give 12, 1, 2.
    solvent_pointers_ = !t_.solvent_pointers.empty() ? t_.solvent_pointers : std::vector<u64>{nres_, nspm, nspm + 1};
    // Controls both the box flag in POINTERS and whether the solvent and box sections are written,
    // so a reader finds them exactly when the flag announces them.
    has_box_ = !t_.box_dimensions.empty();
    radius_set_ = t_.radius_set.value_or("modified Bondi radii");
}

void MinimalPrmtop::split_bonded_entries() {
    // A term may name an atom past the end; the range test keeps it from reading outside
    // atomic_numbers and files it as non-hydrogen.
    auto is_h = [&](u64 atom) { return atom < natom_ && t_.atomic_numbers[atom] == 1; };
    for (std::size_t k = 0; k < t_.bonds.size(); ++k) {
        const auto [i, j] = t_.bonds[k];
        auto& out = (is_h(i) || is_h(j)) ? bonds_h_ : bonds_heavy_;
        // Two coordinate offsets and the type: a bond between atoms 0 and 4 with type 2 becomes 0,
        // 12, 2.
        out.insert(out.end(), {3 * i, 3 * j, bond_types_[k]});
    }
    for (std::size_t k = 0; k < angles_.size(); ++k) {
        const auto [i, j, l] = angles_[k];
        auto& out = (is_h(i) || is_h(j) || is_h(l)) ? angles_h_ : angles_heavy_;
        out.insert(out.end(), {3 * i, 3 * j, 3 * l, angle_types_[k]});
    }
    // End pairs found here get no 1-4 interaction from a dihedral. The collected angles are
    // passed, so derived ones count as well.
    const auto exceptions = base_nonbonded_exception_pairs(t_.bonds, angles_);
    std::set<std::pair<u64, u64>> counted;
    for (std::size_t k = 0; k < dihedrals_.size(); ++k) {
        const auto [a, b, c, d] = dihedrals_[k];
        // The smaller atom comes first, so a dihedral and its reverse share one key.
        const std::pair<u64, u64> ends{std::min(a, d), std::max(a, d)};
        bool marked = exceptions.count(ends) > 0;
        // Only the first dihedral between two ends carries the 1-4 interaction. Further terms of
        // the same torsion, or another path round a ring, are marked so that the pair is not
        // counted again.
        if (!marked) marked = !counted.insert(ends).second;
        auto& out = (is_h(a) || is_h(b) || is_h(c) || is_h(d)) ? dihedrals_h_ : dihedrals_heavy_;
        if (!marked) {
            add_bonded_index(out, a), add_bonded_index(out, b), add_bonded_index(out, c), add_bonded_index(out, d);
        } else if (c == 0 && b != 0) {
            // A negative third index switches the 1-4 interaction off; reversed, so that the sign is
            // visible on a non-zero index.
            add_bonded_index(out, d), add_bonded_index(out, c);
            out.push_back(-static_cast<i64>(3 * b));
            add_bonded_index(out, a);
        } else {
            add_bonded_index(out, a), add_bonded_index(out, b);
            // The usual marked form: a repeated dihedral 0-1-2-3 becomes 0, 3, -6, 9, while its
            // first occurrence was written as 0, 3, 6, 9.
            out.push_back(-static_cast<i64>(3 * c));
            add_bonded_index(out, d);
        }
        out.push_back(static_cast<i64>(dihedral_types_[k]));
    }
    // Impropers go behind the proper dihedrals in the same lists. Atoms 1, 0, 2, 3 with type 4
    // become 3, 0, -6, -9, 4.
    for (std::size_t k = 0; k < impropers_.size(); ++k) {
        const auto [i, j, l, m] = impropers_[k];
        auto& out = (is_h(i) || is_h(j) || is_h(l) || is_h(m)) ? dihedrals_h_ : dihedrals_heavy_;
        // Negative fourth index: improper; negative third index: no 1-4 interaction. With a last
        // atom 0 the last two atoms change places so that the improper flag stays visible.
        add_bonded_index(out, i), add_bonded_index(out, j);
        if (m == 0) {
            // For atoms 1, 2, 3, 0 the entry starts 3, 6, 0, -9: atom 3 moves to the fourth place,
            // where its offset can carry the sign.
            out.push_back(0);
            out.push_back(-static_cast<i64>(3 * l));
        } else {
            out.push_back(-static_cast<i64>(3 * l));
            out.push_back(-static_cast<i64>(3 * m));
        }
        out.push_back(static_cast<i64>(improper_types_[k]));
    }
}

// The exclusion lists, without placeholders.
void MinimalPrmtop::list_exclusions() {
    excluded_counts_.resize(natom_);
    for (std::size_t i = 0; i < natom_; ++i) {
        // An atom without exclusions gets count 0 and adds nothing to the list. The chain 0-1-2-3
        // with derived exclusions gives counts 2, 2, 1, 0 and the list 2, 3, 3, 4, 4.
        excluded_counts_[i] = excluded_[i].size();
        excluded_list_.insert(excluded_list_.end(), excluded_[i].begin(), excluded_[i].end());
    }
}

// POINTERS, with the largest residue, and the charge and atomic-number columns.
void MinimalPrmtop::fill_pointers() {
    u64 nmxrs = 0;
    const auto& ptr = t_.residue_pointers;
    for (std::size_t r = 0; r < ptr.size(); ++r) {
        // Residue pointers are one-based first atoms, so the last residue ends before natom + 1.
        // Pointers 1, 9, 15 with 20 atoms give sizes 8, 6, 6 and a largest residue of 8.
        const u64 next = r + 1 < ptr.size() ? ptr[r + 1] : natom_ + 1;
        // The comparison comes before the subtraction because pointers out of order would wrap the
        // unsigned difference to a huge size.
        nmxrs = std::max(nmxrs, next > ptr[r] ? next - ptr[r] : 0);
    }
    const u64 natom = natom_;
    // The lists are flat, so dividing by the values per entry gives the number of terms: 3 for a
    // bond, 4 for an angle, 5 for a dihedral.
    const u64 nbonh = bonds_h_.size() / 3, mbona = bonds_heavy_.size() / 3;
    const u64 ntheth = angles_h_.size() / 4, mtheta = angles_heavy_.size() / 4;
    const u64 nphih = dihedrals_h_.size() / 5, mphia = dihedrals_heavy_.size() / 5;
    // Readers identify these 31 values by position alone, so none may be moved or left out. The
    // non-hydrogen counts appear a second time in the places that AMBER reserves for totals
    // including constraint terms.
    pointers_ = {natom,   ntypes_, nbonh,  mbona,  ntheth, mtheta, nphih, mphia,
                 0,       0,       excluded_list_.size(), nres_, mbona, mtheta, mphia, numbnd_,
                 numang_, nptra_, natyp_, nphb_, 0, 0, 0, 0, 0, 0, 0, has_box_ ? 1u : 0u, nmxrs,
                 0,       0};

    charges_.resize(natom_);
    // Charges are scaled to the file's units in a separate column, leaving the caller's record as
    // it was.
    for (std::size_t i = 0; i < natom_; ++i) charges_[i] = t_.charges[i] * kAmberChargeFactor;
    atomic_numbers_.assign(t_.atomic_numbers.begin(), t_.atomic_numbers.end());
}

void MinimalPrmtop::write(const std::string& path) const {
    DirectFile file(path);
    file.write("%VERSION  VERSION_STAMP = V0001.000\n");
    write_title(file);
    write_atoms_and_terms(file);
    write_nonbonded(file);
    write_solvent_and_radii(file);
    file.close();
}

void MinimalPrmtop::write_title(DirectFile& file) const {
    // An empty title leaves the section out altogether.
    if (options_.title.empty()) return;
    // Eighty bytes fill one line of twenty four-character fields. Line breaks become spaces, since
    // they would split the title over several lines.
    std::string title = options_.title.substr(0, 80);
    for (char& c : title)
        if (c == '\n' || c == '\r') c = ' ';
    file.write("%FLAG TITLE\n%FORMAT(20a4)\n" + title + "\n");
}

void MinimalPrmtop::write_atoms_and_terms(DirectFile& file) const {
    write_int_section(file, "POINTERS", pointers_);
    // The label field writer cuts or pads names to four characters, so names longer than that need
    // no treatment here.
    write_label_section(file, "ATOM_NAME", t_.atom_names);
    write_label_section(file, "RESIDUE_LABEL", t_.residue_labels);
    write_int_section(file, "RESIDUE_POINTER", t_.residue_pointers);
    // Atomic numbers go through the signed layout so that a negative one reads back unchanged.
    write_isize_section(file, "ATOMIC_NUMBER", atomic_numbers_);
    write_float_section(file, "MASS", masses_);
    write_float_section(file, "CHARGE", charges_);
    write_int_section(file, "ATOM_TYPE_INDEX", type_index_);
    write_label_section(file, "AMBER_ATOM_TYPE", amber_types_);
    write_float_section(file, "BOND_FORCE_CONSTANT", bond_k_);
    write_float_section(file, "BOND_EQUIL_VALUE", bond_eq_);
    write_int_section(file, "BONDS_INC_HYDROGEN", bonds_h_);
    write_int_section(file, "BONDS_WITHOUT_HYDROGEN", bonds_heavy_);
    write_float_section(file, "ANGLE_FORCE_CONSTANT", angle_k_);
    write_float_section(file, "ANGLE_EQUIL_VALUE", angle_eq_);
    write_int_section(file, "ANGLES_INC_HYDROGEN", angles_h_);
    write_int_section(file, "ANGLES_WITHOUT_HYDROGEN", angles_heavy_);
    write_float_section(file, "DIHEDRAL_FORCE_CONSTANT", dihedral_k_);
    write_float_section(file, "DIHEDRAL_PERIODICITY", periodicity_);
    write_float_section(file, "DIHEDRAL_PHASE", phase_);
    write_float_section(file, "SCEE_SCALE_FACTOR", scee_);
    write_float_section(file, "SCNB_SCALE_FACTOR", scnb_);
    write_float_section(file, "SOLTY", solty_);
    // These two need the signed writer: the negative indices set in split_bonded_entries would
    // otherwise print as huge positive numbers.
    write_isize_section(file, "DIHEDRALS_INC_HYDROGEN", dihedrals_h_);
    write_isize_section(file, "DIHEDRALS_WITHOUT_HYDROGEN", dihedrals_heavy_);
    write_int_section(file, "NUMBER_EXCLUDED_ATOMS", excluded_counts_);
    write_int_section(file, "EXCLUDED_ATOMS_LIST", excluded_list_);
}

void MinimalPrmtop::write_nonbonded(DirectFile& file) const {
    if (default_parm_index_) {
        // Gives every ordered pair of types its own entry: three types produce 1 to 9. The numbers
        // are generated one by one, so no table of NTYPES² entries is held in memory.
        detail::write_section(file, "NONBONDED_PARM_INDEX", detail::SectionFormat::Int, parm_index_len_,
                              [](std::string& out, std::size_t i) {
                                  detail::append_int_field(out, static_cast<i64>(i + 1), true);
                              });
    } else {
        write_isize_section(file, "NONBONDED_PARM_INDEX", t_.nonbonded_parm_index);
    }
    // A or B table: the record's, else 1.0 once per NONBONDED_PARM_INDEX entry.
    auto write_coefficients = [&](std::string_view name, const std::vector<float>& values) {
        if (!values.empty()) {
            write_float_section(file, name, values);
        } else {
            detail::write_section(file, name, detail::SectionFormat::Real, parm_index_len_,
                                  [](std::string& out, std::size_t) { detail::append_amber_real(out, 1.0f); });
        }
    };
    write_coefficients("LENNARD_JONES_ACOEF", t_.lennard_jones_acoef);
    write_coefficients("LENNARD_JONES_BCOEF", t_.lennard_jones_bcoef);
    // Missing 1-4 coefficients fall back to the general ones, and when those are missing too, to
    // the generated 1.0 entries.
    write_coefficients("LENNARD_JONES_14_ACOEF",
                       !t_.lennard_jones_14_acoef.empty() ? t_.lennard_jones_14_acoef : t_.lennard_jones_acoef);
    write_coefficients("LENNARD_JONES_14_BCOEF",
                       !t_.lennard_jones_14_bcoef.empty() ? t_.lennard_jones_14_bcoef : t_.lennard_jones_bcoef);
    // An empty table still gets its flag and format lines, so these sections are present even
    // without hydrogen-bond terms.
    write_float_section(file, "HBOND_ACOEF", t_.hbond_acoef);
    write_float_section(file, "HBOND_BCOEF", t_.hbond_bcoef);
    write_float_section(file, "HBCUT", t_.hbcut);
}

void MinimalPrmtop::write_solvent_and_radii(DirectFile& file) const {
    write_label_section(file, "TREE_CHAIN_CLASSIFICATION", tree_);
    write_int_section(file, "JOIN_ARRAY", join_);
    write_int_section(file, "IROTAT", irotat_);
    if (has_box_) {
        write_int_section(file, "SOLVENT_POINTERS", solvent_pointers_);
        write_int_section(file, "ATOMS_PER_MOLECULE", atoms_per_molecule_);
        write_float_section(file, "BOX_DIMENSIONS", t_.box_dimensions);
    }
    // The format is one 80-character field, so the name is padded to the full width; it does not
    // go through the four-character label writer.
    file.write("%FLAG RADIUS_SET\n%FORMAT(1a80)\n" + pad_chars(radius_set_, 80) + "\n");
    write_float_section(file, "RADII", radii_);
    write_float_section(file, "SCREEN", screen_);
    const std::vector<u64> ipol{t_.ipol};
    write_int_section(file, "IPOL", ipol);
}

}  // namespace

// The order of the calls matters: terms need the neighbour lists, type indices need the terms,
// table sizes need the type indices, and POINTERS counts the finished lists.
void write_minimal_prmtop(const std::string& path, const AmberTopology& t, const MinimalPrmtopOptions& options) {
    MinimalPrmtop prmtop(t, options);
    prmtop.validate();
    prmtop.build_neighbour_lists();
    prmtop.fill_atom_columns();
    prmtop.collect_terms();
    prmtop.assign_term_types();
    prmtop.size_parameter_tables();
    prmtop.size_nonbonded_tables();
    prmtop.place_molecules_and_box();
    prmtop.split_bonded_entries();
    prmtop.list_exclusions();
    prmtop.fill_pointers();
    prmtop.write(path);
}

}  // namespace vorn_structure
