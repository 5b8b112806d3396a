/*
 * Reads an Amber prmtop file into an AmberTopology and derives radii, charges, residue numbers and
 * excluded pairs from it. parse_prmtop walks the lines: a %FLAG header makes target_for choose a
 * destination, and feed appends the data lines after it to that destination. PrmtopScratch holds
 * all state between the steps, with bonded terms and exclusions still in their raw file encoding.
 * After the last line the order is fixed: check short sections, fill defaults, decode the raw
 * lists, then compare with POINTERS and check atom indices. The functions further down work on a
 * finished topology and leave it unchanged.
 */
#include "vorn_structure/amber_topology.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quor_core/elements.hpp"
#include "text_io.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_structure {

namespace {

using quor_core::for_each_word;

// What the data lines of the current section feed.
enum class ValueKind : std::uint8_t { Ignored, Real, Charge, Count, Int32, Signed, Label, FieldLabel, RadiusSet, Ipol };

// A destination inside the PrmtopScratch that made it, owning nothing, so it must not outlive or
// survive a move of that object. Only the pointer that belongs to kind is set, and feed
// dereferences it without a test. target_for fills the members by position, so reordering them
// here would send values to the wrong slot.
struct SectionTarget {
    ValueKind kind = ValueKind::Ignored;
    // Used by both Real and Charge; the kind alone decides whether feed rescales the value.
    std::vector<float>* reals = nullptr;
    std::vector<std::uint64_t>* counts = nullptr;
    std::vector<std::int32_t>* ints = nullptr;
    std::vector<std::int64_t>* signeds = nullptr;
    std::vector<std::string>* labels = nullptr;
};

// Label sections are laid out in (20a4): four-character fields with no separator, so a name that
// fills its field touches the next one ("HD11HD12"). Each field is trimmed; blank fields hold no
// label. Fields are counted in characters, as the writer pads them.
void append_label_fields(std::string_view line, std::vector<std::string>& labels, bool keep_blank = false) {
    // i is a byte offset that stays on a character boundary. A line that ends inside a field
    // yields a shorter last field: "CA  N" gives "CA" and "N".
    std::size_t i = 0;
    while (i < line.size()) {
        const std::size_t start = i;
        for (int chars = 0; chars < 4 && i < line.size(); ++chars) {
            // Steps over one whole UTF-8 character: the lead byte here, then the continuation
            // bytes, whose top two bits are 10. Counting bytes instead would shift each later
            // field of the line after a two-byte character.
            ++i;
            while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
        }
        const std::string_view field = quor_core::trim_white_space(line.substr(start, i - start));
        // Dropping blanks suits names, where the padding at the end of a line must not become
        // atoms. With keep_blank the position carries meaning, so an empty string holds the place.
        if (!field.empty() || keep_blank) labels.emplace_back(field);
    }
}

// Everything collected while reading, before completion and checks.
struct PrmtopScratch {
    // The result under construction. Simple sections are written straight into it, while the
    // vectors below wait for a decoding step.
    AmberTopology top;
    std::vector<std::uint64_t> pointers;
    // Flat records of three numbers, two atom offsets and a type. The hydrogen and heavy lists
    // stay apart because POINTERS declares a separate count for each.
    std::vector<std::uint64_t> bonds_h, bonds_heavy;
    std::vector<std::uint64_t> angles_h, angles_heavy;
    // Signed, unlike bonds and angles, because a minus sign on the third or fourth atom of a
    // dihedral is a flag that take_dihedrals reads.
    std::vector<std::int64_t> dihedrals_h, dihedrals_heavy;
    // The first holds how many exclusions each atom has, the second all the lists end to end;
    // take_exclusions cuts the second by the first.
    std::vector<std::uint64_t> excluded_counts, excluded_values;

    // Maps a section name to the vector its data lines fill. Nothing is cleared here, so a section
    // that appears twice appends to what the first one left.
    SectionTarget target_for(std::string_view name) {
        AmberTopology& t = top;
        auto real = [](std::vector<float>& v) { return SectionTarget{ValueKind::Real, &v}; };
        auto count = [](std::vector<std::uint64_t>& v) { return SectionTarget{ValueKind::Count, nullptr, &v}; };
        auto label = [](std::vector<std::string>& v) {
            return SectionTarget{ValueKind::Label, nullptr, nullptr, nullptr, nullptr, &v};
        };
        auto signed_ = [](std::vector<std::int64_t>& v) {
            return SectionTarget{ValueKind::Signed, nullptr, nullptr, nullptr, &v};
        };
        if (name == "POINTERS") return count(pointers);
        if (name == "ATOM_NAME") return label(t.atom_names);
        if (name == "CHARGE") return SectionTarget{ValueKind::Charge, &t.charges};
        if (name == "ATOMIC_NUMBER") return SectionTarget{ValueKind::Int32, nullptr, nullptr, &t.atomic_numbers};
        if (name == "MASS") return real(t.masses);
        if (name == "ATOM_TYPE_INDEX") return count(t.atom_type_indices);
        if (name == "NUMBER_EXCLUDED_ATOMS") return count(excluded_counts);
        if (name == "NONBONDED_PARM_INDEX") return signed_(t.nonbonded_parm_index);
        if (name == "RESIDUE_LABEL") return label(t.residue_labels);
        if (name == "RESIDUE_POINTER") return count(t.residue_pointers);
        // One field per residue, a blank one included (a residue without a chain).
        if (name == "RESIDUE_CHAINID")
            return SectionTarget{ValueKind::FieldLabel, nullptr, nullptr, nullptr, nullptr, &t.residue_chain_ids};
        if (name == "BOND_FORCE_CONSTANT") return real(t.bond_force_constants);
        if (name == "BOND_EQUIL_VALUE") return real(t.bond_equil_values);
        if (name == "ANGLE_FORCE_CONSTANT") return real(t.angle_force_constants);
        if (name == "ANGLE_EQUIL_VALUE") return real(t.angle_equil_values);
        if (name == "DIHEDRAL_FORCE_CONSTANT") return real(t.dihedral_force_constants);
        if (name == "DIHEDRAL_PERIODICITY") return real(t.dihedral_periodicities);
        if (name == "DIHEDRAL_PHASE") return real(t.dihedral_phases);
        if (name == "SCEE_SCALE_FACTOR") return real(t.scee_scale_factors);
        if (name == "SCNB_SCALE_FACTOR") return real(t.scnb_scale_factors);
        if (name == "SOLTY") return real(t.solty);
        if (name == "LENNARD_JONES_ACOEF") return real(t.lennard_jones_acoef);
        if (name == "LENNARD_JONES_BCOEF") return real(t.lennard_jones_bcoef);
        if (name == "LENNARD_JONES_14_ACOEF") return real(t.lennard_jones_14_acoef);
        if (name == "LENNARD_JONES_14_BCOEF") return real(t.lennard_jones_14_bcoef);
        if (name == "BONDS_INC_HYDROGEN") return count(bonds_h);
        if (name == "BONDS_WITHOUT_HYDROGEN") return count(bonds_heavy);
        if (name == "ANGLES_INC_HYDROGEN") return count(angles_h);
        if (name == "ANGLES_WITHOUT_HYDROGEN") return count(angles_heavy);
        if (name == "DIHEDRALS_INC_HYDROGEN") return signed_(dihedrals_h);
        if (name == "DIHEDRALS_WITHOUT_HYDROGEN") return signed_(dihedrals_heavy);
        if (name == "EXCLUDED_ATOMS_LIST") return count(excluded_values);
        if (name == "HBOND_ACOEF") return real(t.hbond_acoef);
        if (name == "HBOND_BCOEF") return real(t.hbond_bcoef);
        if (name == "HBCUT") return real(t.hbcut);
        if (name == "AMBER_ATOM_TYPE") return label(t.amber_atom_types);
        if (name == "TREE_CHAIN_CLASSIFICATION") return label(t.tree_chain_classification);
        if (name == "JOIN_ARRAY") return count(t.join_array);
        if (name == "IROTAT") return count(t.irotat);
        if (name == "SOLVENT_POINTERS") return count(t.solvent_pointers);
        if (name == "ATOMS_PER_MOLECULE") return count(t.atoms_per_molecule);
        if (name == "BOX_DIMENSIONS") return real(t.box_dimensions);
        if (name == "RADIUS_SET") return SectionTarget{ValueKind::RadiusSet};
        if (name == "RADII") return real(t.radii);
        if (name == "SCREEN") return real(t.screen);
        if (name == "IPOL") return SectionTarget{ValueKind::Ipol};
        // An unknown section gets the default target of kind Ignored, so its data lines are
        // dropped instead of running on into the section before.
        return {};
    }

    // Handles one data line; a section spans many lines, so each call appends. A numeric token
    // that does not parse adds nothing, which leaves the vector shorter, and the later length
    // checks see that for the sections they cover.
    void feed(const SectionTarget& target, std::string_view line) {
        switch (target.kind) {
            case ValueKind::Ignored: return;
            case ValueKind::Real:
                for_each_word(line, [&](std::string_view tok) {
                    if (auto v = quor_core::parse_f32(tok)) target.reals->push_back(*v);
                });
                return;
            case ValueKind::Charge:
                for_each_word(line, [&](std::string_view tok) {
                    // Prmtop charges are stored multiplied by a constant; dividing here means that
                    // the rest of the code sees elementary charges.
                    if (auto v = quor_core::parse_f32(tok)) target.reals->push_back(*v / kAmberChargeFactor);
                });
                return;
            case ValueKind::Count:
                for_each_word(line, [&](std::string_view tok) {
                    if (auto v = quor_core::parse_u64(tok)) target.counts->push_back(*v);
                });
                return;
            case ValueKind::Int32:
                for_each_word(line, [&](std::string_view tok) {
                    if (auto v = quor_core::parse_i32(tok)) target.ints->push_back(*v);
                });
                return;
            case ValueKind::Signed:
                for_each_word(line, [&](std::string_view tok) {
                    if (auto v = quor_core::parse_i64(tok)) target.signeds->push_back(*v);
                });
                return;
            case ValueKind::Label:
                append_label_fields(line, *target.labels);
                return;
            case ValueKind::FieldLabel:
                // A wholly blank line is passed on as empty text and adds no label; 80 spaces
                // would otherwise count as 20 residues without a chain. In a line with some text
                // the blank fields do count: "A   B       " gives "A", "B" and an empty label.
                append_label_fields(quor_core::trim_white_space(line).empty() ? std::string_view() : line,
                                    *target.labels, true);
                return;
            case ValueKind::RadiusSet: {
                std::string joined;
                for_each_word(line, [&](std::string_view tok) {
                    if (!joined.empty()) joined += ' ';
                    joined.append(tok);
                });
                // Words are joined with single spaces, whatever the padding was. A blank line
                // keeps the earlier text, and a later line with text replaces it.
                if (!joined.empty()) top.radius_set = std::move(joined);
                return;
            }
            case ValueKind::Ipol:
                for_each_word(line, [&](std::string_view tok) {
                    if (auto v = quor_core::parse_u64(tok)) top.ipol = *v;
                });
                return;
        }
    }

    // Before completion: a per-atom section shorter than the declared atom count is a file cut short.
    void check_atom_sections() const {
        const AmberTopology& t = top;
        // Without POINTERS the count is 0 and each check below passes.
        const std::uint64_t natom = pointers.empty() ? 0 : pointers[0];
        auto check = [&](const char* name, std::size_t actual) {
            // Zero entries mean that the section is absent, which complete can fill with defaults.
            // With 10 atoms declared, 7 masses throw, while 0 or 12 pass this test.
            if (actual == 0 || actual >= natom) return;
            throw StructureError::parse(std::string("amber prmtop ") + name + " length mismatch: got " +
                                        std::to_string(actual) + ", expected " + std::to_string(natom));
        };
        check("CHARGE", t.charges.size());
        check("ATOMIC_NUMBER", t.atomic_numbers.size());
        check("MASS", t.masses.size());
        check("ATOM_TYPE_INDEX", t.atom_type_indices.size());
        check("AMBER_ATOM_TYPE", t.amber_atom_types.size());
        check("RADII", t.radii.size());
        check("SCREEN", t.screen.size());
    }

    // Fills per-atom data up to n, the atom count of the coordinates, in two passes: absent
    // sections first, then those that are too short. It only ever lengthens a vector. With n = 0
    // the assigns leave their vectors empty, so a topology read alone with five names and no MASS
    // section keeps masses empty.
    void complete(std::uint64_t n) {
        AmberTopology& t = top;
        const std::size_t N = static_cast<std::size_t>(n);
        if (t.atom_names.empty()) t.atom_names.assign(N, "X");
        if (t.residue_labels.empty()) t.residue_labels.emplace_back("MOL");
        if (t.residue_pointers.empty()) t.residue_pointers.push_back(1);
        if (t.atomic_numbers.empty()) t.atomic_numbers.assign(N, 0);
        if (t.masses.empty()) t.masses.assign(N, 12.0f);
        if (t.charges.empty()) t.charges.assign(N, 0.0f);
        // Gives each atom a type of its own, numbered from 1. The larger of N and the name count
        // is used, so that five names and N = 0 still yield types 1 to 5.
        if (t.atom_type_indices.empty()) {
            const std::size_t m = std::max(N, t.atom_names.size());
            t.atom_type_indices.resize(m);
            for (std::size_t i = 0; i < m; ++i) t.atom_type_indices[i] = i + 1;
        }
        // Copies the names, so it has to come after the line that fills absent atom names.
        if (t.amber_atom_types.empty()) t.amber_atom_types = t.atom_names;
        if (t.radii.empty()) t.radii.assign(N, 1.5f);
        if (t.screen.empty()) t.screen.assign(N, 0.8f);

        if (t.atom_names.size() < N) t.atom_names.resize(N, "X");
        if (t.atomic_numbers.size() < N) t.atomic_numbers.resize(N, 0);
        if (t.masses.size() < N) t.masses.resize(N, 12.0f);
        if (t.charges.size() < N) t.charges.resize(N, 0.0f);
        // Continues the numbering by position: three types present and N = 5 append 4 and 5.
        for (std::size_t i = t.atom_type_indices.size(); i < N; ++i) t.atom_type_indices.push_back(i + 1);
        if (t.amber_atom_types.size() < N) t.amber_atom_types.resize(N, "X");
        if (t.radii.size() < N) t.radii.resize(N, 1.5f);
        if (t.screen.size() < N) t.screen.resize(N, 0.8f);
    }

    // Appends the kept bonds of one section; returns how many were kept.
    std::uint64_t take_bonds(const std::vector<std::uint64_t>& values, const char* section) {
        // Each record is two atoms and a type. A remainder means that a value was lost somewhere,
        // and every record after that point would be read out of step.
        if (values.size() % 3 != 0) {
            throw StructureError::parse(std::string("amber prmtop ") + section + " entry count is not divisible by 3");
        }
        std::uint64_t kept = 0;
        for (std::size_t k = 0; k < values.size(); k += 3) {
            // The file stores coordinate offsets, three per atom, so dividing by 3 gives a
            // zero-based atom index. The record 3 0 5 becomes the bond {0, 1} with type 5; the
            // type stays as read.
            const std::uint64_t a = values[k] / 3, b = values[k + 1] / 3;
            // A bond from an atom to itself is skipped together with its type, which keeps bonds
            // and bond_type_indices parallel. It is also left out of the count that check_pointers
            // compares.
            if (a == b) continue;
            top.bonds.push_back({std::min(a, b), std::max(a, b)});
            top.bond_type_indices.push_back(values[k + 2]);
            ++kept;
        }
        return kept;
    }

    // Decodes records of three offsets and a type: 0 3 6 2 becomes {0, 1, 2} with type 2. The atom
    // order is kept, because the middle entry is the vertex and base_nonbonded_exception_pairs
    // relies on the ends being first and last.
    void take_angles(const std::vector<std::uint64_t>& values) {
        if (values.size() % 4 != 0) throw StructureError::parse("amber prmtop angle entry count is not divisible by 4");
        for (std::size_t k = 0; k < values.size(); k += 4) {
            top.angles.push_back({values[k] / 3, values[k + 1] / 3, values[k + 2] / 3});
            top.angle_type_indices.push_back(values[k + 3]);
        }
    }

    // Splits one section into proper and improper torsions. For 0 3 -6 -9 4 the atoms are {0, 1,
    // 2, 3} and the type is 4; the negative fourth value sends it to impropers. The minus on the
    // third value is not kept in the result.
    void take_dihedrals(const std::vector<std::int64_t>& values) {
        if (values.size() % 5 != 0) throw StructureError::parse("amber prmtop dihedral entry count is not divisible by 5");
        auto idx = [](std::int64_t v) {
            const auto u = static_cast<std::uint64_t>(v);
            // Negating in unsigned arithmetic is defined for every input, including the lowest
            // int64, whose signed negation would overflow. For -9 this gives 9, then atom 3.
            return (v < 0 ? 0 - u : u) / 3;  // magnitude; the sign is a flag
        };
        for (std::size_t k = 0; k < values.size(); k += 5) {
            const AmberTopology::Quad quad{idx(values[k]), idx(values[k + 1]), idx(values[k + 2]), idx(values[k + 3])};
            // A type index is stored as read; a negative one wraps like any unsigned conversion.
            const auto type = static_cast<std::uint64_t>(values[k + 4]);
            // A negative fourth index marks an improper torsion; a negative third one only
            // switches off the 1-4 interaction of a proper torsion.
            if (values[k + 3] < 0) {
                // The sign has to be read from the raw value, since idx has already removed it
                // from quad. Atoms and type go to lists of the same branch so that both stay
                // parallel.
                top.impropers.push_back(quad);
                top.improper_type_indices.push_back(type);
            } else {
                top.dihedrals.push_back(quad);
                top.dihedral_type_indices.push_back(type);
            }
        }
    }

    void take_exclusions() {
        // s is where the next atom's slice begins. Counts 2 1 with values 2 3 3 give the lists {2,
        // 3} and {3}. The entries are stored as read, not turned into zero-based indices like the
        // atoms of bonds.
        std::size_t s = 0;
        const std::size_t len = excluded_values.size();
        for (std::uint64_t c : excluded_counts) {
            // s never passes len, so len - s cannot wrap, and comparing against it avoids the
            // overflow that s + c could have with a huge count. A count larger than what is left
            // takes the rest, and later atoms get empty lists.
            const std::size_t e = c >= len - s ? len : s + static_cast<std::size_t>(c);
            top.excluded_atoms.emplace_back(excluded_values.begin() + static_cast<std::ptrdiff_t>(s),
                                            excluded_values.begin() + static_cast<std::ptrdiff_t>(e));
            s = e;
        }
        // Gives atoms without a count an empty list, so that the outer vector can be indexed by
        // atom. It needs the completed atom names and never shortens the vector.
        if (top.excluded_atoms.size() < top.atom_names.size()) top.excluded_atoms.resize(top.atom_names.size());
    }

    // Every bonded term joins atoms of the topology; one that names an atom past the last would
    // have writers and analyses reach atoms that do not exist.
    void check_term_atoms() const {
        // Runs after the take steps, on zero-based indices. With 10 atoms, offset 30 decodes to
        // index 10 and is refused as atom 11, since the message counts from 1.
        const std::uint64_t n = top.atom_names.size();
        auto check = [&](const char* term, const auto& atoms) {
            for (std::uint64_t a : atoms) {
                if (a < n) continue;
                throw StructureError::parse(std::string("amber prmtop ") + term + " names atom " +
                                            std::to_string(a + 1) + " beyond atom count " + std::to_string(n));
            }
        };
        for (const auto& b : top.bonds) check("bond", b);
        for (const auto& a : top.angles) check("angle", a);
        for (const auto& d : top.dihedrals) check("dihedral", d);
        // Impropers are reported as dihedrals because they come from the same file sections.
        for (const auto& d : top.impropers) check("dihedral", d);
    }

    // Compares the sizes declared in POINTERS with what was collected. The two arguments are the
    // bond counts returned by take_bonds, because the merged bond list no longer tells the
    // sections apart.
    void check_pointers(std::uint64_t nbonh, std::uint64_t mbona) const {
        if (pointers.empty()) return;
        const AmberTopology& t = top;
        // Positions count from 0 in the POINTERS list; one past its end reads as 0, so a short
        // list leaves the later sizes unchecked.
        auto declared = [&](std::size_t pos) -> std::uint64_t { return pos < pointers.size() ? pointers[pos] : 0; };
        auto check = [&](const char* name, std::size_t pos, std::uint64_t actual) {
            const std::uint64_t want = declared(pos);
            // A declared 0 is taken as no statement at all, so it passes even when the section
            // holds values.
            if (want == 0 || actual == want) return;
            throw StructureError::parse(
                std::string("amber prmtop ") + name + " length mismatch: got " + std::to_string(actual) +
                ", expected " + std::to_string(want));
        };
        std::uint64_t next = 0;
        // Sums the lists after they were split, so NEXT is compared with the exclusions that were
        // really assigned to atoms.
        for (const auto& list : t.excluded_atoms) next += list.size();
        check("NATOM", 0, t.atom_names.size());
        check("NBONH", 2, nbonh);
        check("MBONA", 3, mbona);
        check("NRES", 11, t.residue_labels.size());
        check("NUMBND", 15, t.bond_force_constants.size());
        check("NUMANG", 16, t.angle_force_constants.size());
        check("NPTRA", 17, t.dihedral_force_constants.size());
        // An absent SOLTY section counts as one entry: NATYP 1 passes without it, while NATYP 5 is
        // refused.
        check("NATYP", 18, std::max<std::uint64_t>(t.solty.size(), 1));
        check("NPHB", 19, t.hbond_acoef.size());
        check("NEXT", 10, next);
        // Types no atom has are kept (a topology stripped of its water): an atom's type may not pass
        // NTYPES, and the pair index holds NTYPES x NTYPES entries.
        std::uint64_t used = 0;
        for (auto v : t.atom_type_indices) used = std::max(used, v);
        const std::uint64_t ntypes = declared(1);
        if (ntypes != 0 && used > ntypes) {
            throw StructureError::parse("amber prmtop ATOM_TYPE_INDEX names type " + std::to_string(used) +
                                        ", past NTYPES " + std::to_string(ntypes));
        }
        // The limit on ntypes keeps its square within 64 bits; for a larger value the product
        // could wrap and match by chance, so the comparison is left out.
        if (ntypes != 0 && !t.nonbonded_parm_index.empty() && ntypes <= std::numeric_limits<std::uint32_t>::max() &&
            t.nonbonded_parm_index.size() != ntypes * ntypes) {
            throw StructureError::parse("amber prmtop NONBONDED_PARM_INDEX length mismatch: got " +
                                        std::to_string(t.nonbonded_parm_index.size()) + ", expected " +
                                        std::to_string(ntypes * ntypes) + " (NTYPES " + std::to_string(ntypes) + " squared)");
        }
        // A pair index points into the Lennard-Jones tables (positive) or the 10-12 ones (negative);
        // one past them names no pair, as ParmEd refuses it.
        if (!t.lennard_jones_acoef.empty()) {
            // Both sizes are made signed before the comparison, as a negative entry compared with
            // an unsigned size would turn into a huge number. With 10 Lennard-Jones and 2 10-12
            // values, entries from -2 to 10 pass, 0 included.
            const auto lj = static_cast<std::int64_t>(t.lennard_jones_acoef.size());
            const auto hb = static_cast<std::int64_t>(t.hbond_acoef.size());
            for (std::size_t k = 0; k < t.nonbonded_parm_index.size(); ++k) {
                const std::int64_t entry = t.nonbonded_parm_index[k];
                if (entry > lj || entry < -hb) {
                    throw StructureError::parse("amber prmtop NONBONDED_PARM_INDEX entry " + std::to_string(k + 1) +
                                                " is " + std::to_string(entry) + ", outside the " + std::to_string(lj) +
                                                " LENNARD_JONES_ACOEF and " + std::to_string(hb) + " HBOND_ACOEF values");
                }
            }
        }
    }
};

}  // namespace

// Reads the file and returns a checked topology, or throws StructureError. expected_atoms is the
// atom count of the coordinates, or 0 when there are none to match.
AmberTopology parse_prmtop(const std::string& path, std::uint64_t expected_atoms) {
    PrmtopScratch scratch;
    {
        // The inner block closes the reader and ends the target's life before the scratch is
        // processed.
        textio::LineInput reader(path);
        SectionTarget target;  // no section before the first header
        std::string_view line;
        while (reader.next(line)) {
            if (line.starts_with("%FLAG")) {
                std::string_view name;
                int index = 0;
                // Takes the second word, so "%FLAG CHARGE" gives "CHARGE". The view points into
                // the current line and is used before the next read.
                for_each_word(line, [&](std::string_view tok) {
                    if (index++ == 1) name = tok;
                });
                target = scratch.target_for(name);
            } else if (line.starts_with("%FORMAT") || line.starts_with("%COMMENT")) {
                // Comments (chamber and newer tleap files) hold no values: read as labels they
                // would be taken for names.
                continue;
            } else {
                // Lines ahead of the first %FLAG, such as %VERSION, also arrive here and are
                // dropped because the target is still Ignored.
                scratch.feed(target, line);
            }
        }
    }
    // Atom names come only from the file; completion pads them for the coordinate reader.
    const bool names_read = !scratch.top.atom_names.empty();
    // Coordinates read with this topology must describe its atoms, not fewer or more of them.
    const std::size_t named_atoms = scratch.top.atom_names.size();
    // Has to precede complete, whose padding would hide a shortage of names. A file without names
    // passes here and is refused further down.
    if (expected_atoms != 0 && named_atoms != 0 && named_atoms != expected_atoms) {
        throw StructureError::invalid("amber prmtop has " + std::to_string(named_atoms) +
                                      " atoms but the coordinates have " + std::to_string(expected_atoms));
    }
    scratch.check_atom_sections();
    // From here on atom_names has its final length, which the exclusion lists and both later
    // checks depend on.
    scratch.complete(expected_atoms);
    // Bonds with hydrogen come first in the merged list, then the heavy ones; angles and dihedrals
    // follow the same order.
    const std::uint64_t nbonh = scratch.take_bonds(scratch.bonds_h, "BONDS_INC_HYDROGEN");
    const std::uint64_t mbona = scratch.take_bonds(scratch.bonds_heavy, "BONDS_WITHOUT_HYDROGEN");
    scratch.take_angles(scratch.angles_h);
    scratch.take_angles(scratch.angles_heavy);
    scratch.take_dihedrals(scratch.dihedrals_h);
    scratch.take_dihedrals(scratch.dihedrals_heavy);
    scratch.take_exclusions();
    scratch.check_pointers(nbonh, mbona);
    // An empty file, or one cut before its atom names, is no topology.
    if (!names_read) throw StructureError::parse(path + ": no atoms found in amber prmtop");
    scratch.check_term_atoms();
    // A member of a local is not moved implicitly on return, so without std::move the whole
    // topology would be copied.
    return std::move(scratch.top);
}

// Passing 0 turns off the comparison with coordinates and the padding to their atom count.
AmberTopology read_prmtop_topology(const std::string& path) { return parse_prmtop(path, 0); }

std::string_view element_symbol_for_atomic_number(std::int64_t z) noexcept {
    return quor_core::element_symbol_for_atomic_number(z);
}

// Takes a zero-based atom and returns a residue number from 1. The pointers are one-based first
// atoms and must ascend, as the loop stops at the first one past the atom. With {1, 11, 15}, atom
// 9 is in residue 1 and atom 10 in residue 2. An empty list gives 1.
std::uint64_t residue_number_for_atom(const std::vector<std::uint64_t>& residue_pointers, std::uint64_t atom) noexcept {
    const std::uint64_t m = atom + 1;
    std::uint64_t r = 0;
    for (std::uint64_t p : residue_pointers) {
        if (p > m) break;
        ++r;
    }
    return std::max<std::uint64_t>(r, 1);
}

// ---- derived values ----

std::uint64_t lennard_jones_type_count(const AmberTopology& t) {
    std::uint64_t used = 0;
    for (auto v : t.atom_type_indices) used = std::max(used, v);
    // The pair index is a square table, so its side is the type count, including types that no
    // atom uses: 16 entries with types up to 3 give 4. With 15 entries the root rounds to 4, the
    // square test fails, and the highest used type is returned.
    const auto side = static_cast<std::uint64_t>(std::llround(std::sqrt(static_cast<double>(t.nonbonded_parm_index.size()))));
    if (side * side == t.nonbonded_parm_index.size() && side >= used) return side;
    return used;
}

std::vector<float> vdw_radii_for_topology(const AmberTopology& t) {
    const std::uint64_t ntypes = lennard_jones_type_count(t);
    // An empty result means that the topology has no usable tables; a 0 inside a full result means
    // that one atom has no radius.
    if (ntypes == 0 || t.lennard_jones_acoef.empty() || t.lennard_jones_bcoef.empty() || t.atom_names.empty()) return {};
    // T*T entries needed; a type count whose square overflows can never be addressed.
    if (ntypes > std::numeric_limits<std::uint32_t>::max() || t.nonbonded_parm_index.size() < ntypes * ntypes) return {};
    std::vector<float> radii(t.atom_names.size(), 0.0f);
    for (std::size_t i = 0; i < radii.size(); ++i) {
        if (i >= t.atom_type_indices.size() || t.atom_type_indices[i] == 0) continue;
        const std::uint64_t type = t.atom_type_indices[i];
        // Index of the type paired with itself, on the diagonal of the table: (type - 1) rows of
        // ntypes plus (type - 1) columns. Type 3 of 4 gives 2 * 5 = 10.
        const std::uint64_t p = (type - 1) * (ntypes + 1);
        if (p >= t.nonbonded_parm_index.size()) continue;
        // Entries <= 0 have no Lennard-Jones pair (negative ones point into the 10-12 tables).
        const std::int64_t entry = t.nonbonded_parm_index[p];
        if (entry <= 0) continue;
        const auto k = static_cast<std::uint64_t>(entry);
        if (k - 1 >= t.lennard_jones_bcoef.size()) continue;
        const float b = t.lennard_jones_bcoef[k - 1];
        // Written as a negation so that NaN is skipped along with zero and negative values, before
        // b becomes a divisor.
        if (!(b > 0.0f)) continue;
        const float a2 = k - 1 < t.lennard_jones_acoef.size() ? 2.0f * t.lennard_jones_acoef[k - 1] : 0.0f;
        const float ratio = a2 / b;
        // A 12-6 potential A/r^12 - B/r^6 has its minimum at r^6 = 2A/B, and the radius is half
        // that distance. With A = 32 and B = 1 the ratio is 64, the root 2 and the radius 1.
        const auto root = static_cast<float>(std::pow(static_cast<double>(ratio), 0.16666666666666666));
        radii[i] = root * 0.5f;
    }
    return radii;
}

// Picks a radius by element, independent of the Lennard-Jones tables. Atoms whose element is not
// listed keep 0.
std::vector<float> parse_radii_for_topology(const AmberTopology& t) {
    std::vector<float> radii(t.atom_names.size(), 0.0f);
    for (std::size_t i = 0; i < radii.size(); ++i) {
        std::string_view symbol;
        // Declared outside the branch because symbol may point at it until the switch is done.
        char letter = 0;
        if (i < t.atomic_numbers.size() && t.atomic_numbers[i] >= 1 && t.atomic_numbers[i] <= 118) {
            symbol = element_symbol_for_atomic_number(t.atomic_numbers[i]);
        } else {
            // Without a valid atomic number, such as the 0 that complete fills in, the first ASCII
            // letter of the name stands for the element: "1HB2" gives H, and "CA" gives C with
            // 1.7. An atomic number of 20 gives "Ca" instead, which is not tabulated.
            for (char c : quor_core::trim_white_space(t.atom_names[i])) {
                if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
                    letter = c;
                    break;
                }
            }
            if (letter) symbol = std::string_view(&letter, 1);
        }
        if (symbol.size() != 1) continue;  // only one-letter symbols are tabulated
        switch (symbol[0]) {
            case 'H': case 'h': radii[i] = 1.0f; break;
            case 'C': case 'c': radii[i] = 1.7f; break;
            case 'N': case 'n': radii[i] = 1.5f; break;
            case 'O': case 'o': radii[i] = 1.4f; break;
            case 'P': case 'p': radii[i] = 2.0f; break;
            case 'S': case 's': radii[i] = 1.85f; break;
            default: break;
        }
    }
    return radii;
}

// The values are already divided by the charge factor in feed. A file without a CHARGE section
// gives an empty vector.
std::vector<float> read_prmtop_atom_charges(const std::string& path) {
    return std::move(read_prmtop_topology(path).charges);
}

float read_prmtop_total_charge(const std::string& path) {
    // Negative zero is the neutral start for floating-point addition: a sum of only -0 stays -0,
    // where a start of +0 would change its sign. No charges at all return -0 as well.
    float total = -0.0f;
    for (float q : read_prmtop_atom_charges(path)) total += q;
    return total;
}

// Returns exactly n indices, each at least 1, so that a caller can subtract 1 for a table
// position. {0, 2, 3} with n = 3 becomes {1, 2, 3}; with n = 4 the length differs and all four are
// 1.
std::vector<std::uint64_t> type_indices_or_default(const std::vector<std::uint64_t>& type_indices, std::size_t n) {
    if (type_indices.size() != n) return std::vector<std::uint64_t>(n, 1);
    std::vector<std::uint64_t> out(type_indices);
    for (auto& v : out) {
        if (v == 0) v = 1;
    }
    return out;
}

std::set<std::pair<std::uint64_t, std::uint64_t>> base_nonbonded_exception_pairs(
    const std::vector<AmberTopology::Pair>& bonds, const std::vector<AmberTopology::Triple>& angles) {
    std::set<std::pair<std::uint64_t, std::uint64_t>> pairs;
    // Storing the lower atom first makes both directions one entry, and the set drops repeats.
    for (const auto& b : bonds) pairs.emplace(std::min(b[0], b[1]), std::max(b[0], b[1]));
    // Adds the two ends of each angle, atoms two bonds apart: {4, 2, 1} gives (1, 4). In a
    // three-membered ring this pair is already there as a bond.
    for (const auto& a : angles) pairs.emplace(std::min(a[0], a[2]), std::max(a[0], a[2]));
    return pairs;
}

}  // namespace vorn_structure
