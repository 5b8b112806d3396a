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

constexpr float kDefaultBondK = 300.0f;
constexpr float kDefaultBondEq = 1.5f;
constexpr float kDefaultAngleK = 40.0f;
constexpr float kDefaultAngleEq = 1.91113555f;  // 109.5 degrees in radians
constexpr float kDefaultDihedralK = 0.5f;
constexpr float kDefaultPeriodicity = 3.0f;
constexpr float kDefaultPhase = 0.0f;
constexpr float kDefaultScee = 1.2f;
constexpr float kDefaultScnb = 2.0f;

template <class T>
std::vector<T> per_atom_or(const std::vector<T>& values, std::size_t natom, const T& fallback) {
    return values.size() == natom ? values : std::vector<T>(natom, fallback);
}

std::vector<float> table_or_default(const std::vector<float>& values, u64 count, float fallback) {
    return values.size() == count ? values : std::vector<float>(static_cast<std::size_t>(count), fallback);
}

template <class Seq>
u64 max_of(const Seq& values) {
    u64 m = 0;
    for (auto v : values) m = std::max<u64>(m, v);
    return m;
}

// The first four characters (not bytes) of a label.
std::string first_four_chars(const std::string& name) {
    std::size_t chars = 0, i = 0;
    for (; i < name.size(); ++i) {
        if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80 && chars++ == 4) break;
    }
    return name.substr(0, i);
}

std::string pad_chars(std::string_view text, std::size_t width) {
    std::size_t chars = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    }
    std::string out(text);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

void add_bonded_index(std::vector<i64>& out, u64 atom) { out.push_back(static_cast<i64>(3 * atom)); }

}  // namespace

std::vector<std::vector<std::uint64_t>> written_excluded_atoms(const AmberTopology& t) {
    const std::size_t natom = t.atom_names.size();
    std::vector<std::vector<u64>> excluded(natom);
    if (t.excluded_atoms.size() == natom) {
        for (std::size_t i = 0; i < natom; ++i) {
            for (u64 v : t.excluded_atoms[i]) {
                if (v > i + 1 && v <= natom) excluded[i].push_back(v);
            }
        }
    } else {
        std::vector<std::vector<u64>> neighbours(natom);
        for (const auto& [i, j] : t.bonds) {
            if (i < natom) neighbours[i].push_back(j);
            if (j < natom) neighbours[j].push_back(i);
        }
        for (std::size_t i = 0; i < natom; ++i) {
            for (u64 j : neighbours[i]) {
                if (j > i) excluded[i].push_back(j + 1);
                if (j >= natom) continue;
                for (u64 k : neighbours[j]) {
                    if (k > i) excluded[i].push_back(k + 1);
                }
            }
        }
    }
    for (auto& list : excluded) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    return excluded;
}

void write_minimal_prmtop(const std::string& path, const AmberTopology& t, const MinimalPrmtopOptions& options) {
    const std::size_t natom = t.atom_names.size();
    // 1. Validation.
    if (natom == 0) throw StructureError::invalid("prmtop writer requires at least one atom");
    if (t.residue_labels.empty() || t.residue_pointers.empty()) {
        throw StructureError::invalid("prmtop writer requires residue labels and pointers");
    }
    if (t.atomic_numbers.size() != natom || t.charges.size() != natom) {
        throw StructureError::invalid("prmtop writer requires atom_names, atomic_numbers, and charges lengths to match");
    }

    // 2. Neighbour lists.
    std::vector<std::vector<u64>> neighbours(natom);
    for (const auto& [i, j] : t.bonds) {
        if (i < natom) neighbours[i].push_back(j);
        if (j < natom) neighbours[j].push_back(i);
    }
    for (auto& list : neighbours) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }

    // 3. Per-atom columns.
    const std::vector<float> masses = per_atom_or(t.masses, natom, 12.0f);
    std::vector<u64> type_index = t.atom_type_indices;
    if (type_index.size() != natom) {
        type_index.resize(natom);
        for (std::size_t i = 0; i < natom; ++i) type_index[i] = i + 1;
    }
    std::vector<std::string> amber_types = t.amber_atom_types;
    if (amber_types.size() != natom) {
        amber_types.clear();
        amber_types.reserve(natom);
        for (const auto& name : t.atom_names) amber_types.push_back(first_four_chars(name));
    }
    const std::vector<float> radii = per_atom_or(t.radii, natom, 1.5f);
    const std::vector<float> screen = per_atom_or(t.screen, natom, 0.8f);
    const std::vector<std::string> tree = per_atom_or(t.tree_chain_classification, natom, std::string("M"));
    const std::vector<u64> join = per_atom_or(t.join_array, natom, u64{0});
    const std::vector<u64> irotat = per_atom_or(t.irotat, natom, u64{0});

    // 4. Terms in use.
    std::vector<Triple> angles = t.angles;
    if (angles.empty() && options.derive_missing_terms) {
        for (std::size_t j = 0; j < natom; ++j) {
            const auto& nb = neighbours[j];
            for (std::size_t p = 0; p < nb.size(); ++p) {
                for (std::size_t q = p + 1; q < nb.size(); ++q) angles.push_back({nb[p], j, nb[q]});
            }
        }
    }
    std::vector<Quad> dihedrals = t.dihedrals;
    if (dihedrals.empty() && options.derive_missing_terms) {
        for (const auto& [b, c] : t.bonds) {
            if (b >= natom || c >= natom || neighbours[b].empty()) continue;
            for (u64 a : neighbours[b]) {
                if (a == c) continue;
                for (u64 d : neighbours[c]) {
                    if (d == b || d == a) continue;
                    dihedrals.push_back({a, b, c, d});
                }
            }
        }
        std::sort(dihedrals.begin(), dihedrals.end());
        dihedrals.erase(std::unique(dihedrals.begin(), dihedrals.end()), dihedrals.end());
    }
    std::vector<Quad> impropers = t.impropers;
    if (impropers.empty() && options.derive_missing_terms) {
        for (std::size_t j = 0; j < natom; ++j) {
            const auto& nb = neighbours[j];
            if (nb.size() < 3) continue;
            for (std::size_t p = 0; p < nb.size(); ++p) {
                for (std::size_t q = p + 1; q < nb.size(); ++q) {
                    for (std::size_t r = q + 1; r < nb.size(); ++r) impropers.push_back({nb[p], j, nb[q], nb[r]});
                }
            }
        }
        std::sort(impropers.begin(), impropers.end());
        impropers.erase(std::unique(impropers.begin(), impropers.end()), impropers.end());
    }

    // 5. Excluded atoms.
    const std::vector<std::vector<u64>> excluded = written_excluded_atoms(t);

    // 6. Type index per term.
    const std::vector<u64> bond_types = type_indices_or_default(t.bond_type_indices, t.bonds.size());
    const std::vector<u64> angle_types = type_indices_or_default(t.angle_type_indices, angles.size());
    const std::vector<u64> dihedral_types = type_indices_or_default(t.dihedral_type_indices, dihedrals.size());
    const std::vector<u64> improper_types = type_indices_or_default(t.improper_type_indices, impropers.size());

    // 7. Parameter tables.
    // A complete parameter table (every column of one length) that covers the largest type index
    // is kept whole even when the terms use only some of its entries, as in a topology transferred
    // from a larger one; otherwise the table spans the largest type index.
    const auto whole = [](u64 used, std::initializer_list<std::size_t> sizes) {
        const u64 first = *sizes.begin();
        for (std::size_t s : sizes)
            if (s != first) return used;
        return std::max(used, first);
    };
    const u64 numbnd = !t.bonds.empty()
                           ? whole(max_of(bond_types), {t.bond_force_constants.size(), t.bond_equil_values.size()})
                           : std::max(t.bond_force_constants.size(), t.bond_equil_values.size());
    const u64 numang = !angles.empty()
                           ? whole(max_of(angle_types), {t.angle_force_constants.size(), t.angle_equil_values.size()})
                           : std::max(t.angle_force_constants.size(), t.angle_equil_values.size());
    u64 nptra = 0;
    if (!dihedrals.empty() || !impropers.empty()) {
        nptra = whole(std::max(max_of(dihedral_types), max_of(improper_types)),
                      {t.dihedral_force_constants.size(), t.dihedral_periodicities.size(), t.dihedral_phases.size(),
                       t.scee_scale_factors.size(), t.scnb_scale_factors.size()});
    } else {
        nptra = std::max({t.dihedral_force_constants.size(), t.dihedral_periodicities.size(),
                          t.dihedral_phases.size(), t.scee_scale_factors.size(), t.scnb_scale_factors.size()});
    }
    // A generated table has one entry per type up to the largest index. Type numbers may leave gaps,
    // but not more than the terms, the record's table and the atoms together could account for: an
    // index beyond that (read from a damaged file, or a negative one wrapped) would make the table
    // unbounded.
    const auto check_type_count = [natom](const char* kind, u64 count, std::size_t terms, std::size_t table) {
        if (count <= u64{terms} + table + natom) return;
        throw StructureError::invalid(std::string("prmtop writer ") + kind + " type index " + std::to_string(count) +
                                      " is out of range");
    };
    check_type_count("bond", numbnd, t.bonds.size(), std::max(t.bond_force_constants.size(), t.bond_equil_values.size()));
    check_type_count("angle", numang, angles.size(),
                     std::max(t.angle_force_constants.size(), t.angle_equil_values.size()));
    check_type_count("dihedral", nptra, dihedrals.size() + impropers.size(),
                     std::max({t.dihedral_force_constants.size(), t.dihedral_periodicities.size(), t.dihedral_phases.size(),
                               t.scee_scale_factors.size(), t.scnb_scale_factors.size()}));
    const auto bond_k = table_or_default(t.bond_force_constants, numbnd, kDefaultBondK);
    const auto bond_eq = table_or_default(t.bond_equil_values, numbnd, kDefaultBondEq);
    const auto angle_k = table_or_default(t.angle_force_constants, numang, kDefaultAngleK);
    const auto angle_eq = table_or_default(t.angle_equil_values, numang, kDefaultAngleEq);
    const auto dihedral_k = table_or_default(t.dihedral_force_constants, nptra, kDefaultDihedralK);
    const auto periodicity = table_or_default(t.dihedral_periodicities, nptra, kDefaultPeriodicity);
    const auto phase = table_or_default(t.dihedral_phases, nptra, kDefaultPhase);
    const auto scee = table_or_default(t.scee_scale_factors, nptra, kDefaultScee);
    const auto scnb = table_or_default(t.scnb_scale_factors, nptra, kDefaultScnb);

    // 8. Non-bonded tables. The default full NTYPES x NTYPES tables are generated while writing.
    const bool default_parm_index = t.nonbonded_parm_index.empty();
    // A given pair index keeps the types no atom has; NTYPES is its side.
    const u64 ntypes = default_parm_index ? max_of(type_index) : std::max(max_of(type_index), lennard_jones_type_count(t));
    // The generated tables hold NTYPES (SOLTY) and NTYPES² (type pairs) entries; a type index
    // beyond the atom count (a type no atom could have been given) would make them grow without
    // bound.
    if ((default_parm_index || t.solty.empty()) && ntypes > natom) {
        throw StructureError::invalid("prmtop writer atom type index " + std::to_string(ntypes) +
                                      " exceeds the atom count " + std::to_string(natom));
    }
    const std::vector<float> solty =
        !t.solty.empty() ? t.solty : std::vector<float>(static_cast<std::size_t>(std::max<u64>(ntypes, 1)), 0.0f);
    const u64 natyp = solty.size();
    const u64 parm_index_len = default_parm_index ? ntypes * ntypes : t.nonbonded_parm_index.size();
    const u64 nphb = t.hbond_acoef.size();

    // 9. Molecules and box.
    const std::vector<u64> atoms_per_molecule =
        !t.atoms_per_molecule.empty() ? t.atoms_per_molecule : std::vector<u64>{natom};
    const u64 nspm = atoms_per_molecule.size();
    const u64 nres = t.residue_labels.size();
    const std::vector<u64> solvent_pointers =
        !t.solvent_pointers.empty() ? t.solvent_pointers : std::vector<u64>{nres, nspm, nspm + 1};
    const bool has_box = !t.box_dimensions.empty();
    const std::string radius_set = t.radius_set.value_or("modified Bondi radii");

    // 11. Bonded entries, split by hydrogen content.
    auto is_h = [&](u64 atom) { return atom < natom && t.atomic_numbers[atom] == 1; };
    std::vector<u64> bonds_h, bonds_heavy;
    for (std::size_t k = 0; k < t.bonds.size(); ++k) {
        const auto [i, j] = t.bonds[k];
        auto& out = (is_h(i) || is_h(j)) ? bonds_h : bonds_heavy;
        out.insert(out.end(), {3 * i, 3 * j, bond_types[k]});
    }
    std::vector<u64> angles_h, angles_heavy;
    for (std::size_t k = 0; k < angles.size(); ++k) {
        const auto [i, j, l] = angles[k];
        auto& out = (is_h(i) || is_h(j) || is_h(l)) ? angles_h : angles_heavy;
        out.insert(out.end(), {3 * i, 3 * j, 3 * l, angle_types[k]});
    }
    const auto exceptions = base_nonbonded_exception_pairs(t.bonds, angles);
    std::set<std::pair<u64, u64>> counted;
    std::vector<i64> dihedrals_h, dihedrals_heavy;
    for (std::size_t k = 0; k < dihedrals.size(); ++k) {
        const auto [a, b, c, d] = dihedrals[k];
        const std::pair<u64, u64> ends{std::min(a, d), std::max(a, d)};
        bool marked = exceptions.count(ends) > 0;
        if (!marked) marked = !counted.insert(ends).second;
        auto& out = (is_h(a) || is_h(b) || is_h(c) || is_h(d)) ? dihedrals_h : dihedrals_heavy;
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
            out.push_back(-static_cast<i64>(3 * c));
            add_bonded_index(out, d);
        }
        out.push_back(static_cast<i64>(dihedral_types[k]));
    }
    for (std::size_t k = 0; k < impropers.size(); ++k) {
        const auto [i, j, l, m] = impropers[k];
        auto& out = (is_h(i) || is_h(j) || is_h(l) || is_h(m)) ? dihedrals_h : dihedrals_heavy;
        // Negative fourth index: improper; negative third index: no 1-4 interaction. With a last
        // atom 0 the last two atoms change places so that the improper flag stays visible.
        add_bonded_index(out, i), add_bonded_index(out, j);
        if (m == 0) {
            out.push_back(0);
            out.push_back(-static_cast<i64>(3 * l));
        } else {
            out.push_back(-static_cast<i64>(3 * l));
            out.push_back(-static_cast<i64>(3 * m));
        }
        out.push_back(static_cast<i64>(improper_types[k]));
    }

    // 12. Exclusion lists, without placeholders.
    std::vector<u64> excluded_counts(natom);
    std::vector<u64> excluded_list;
    for (std::size_t i = 0; i < natom; ++i) {
        excluded_counts[i] = excluded[i].size();
        excluded_list.insert(excluded_list.end(), excluded[i].begin(), excluded[i].end());
    }

    // 13. Largest residue.
    u64 nmxrs = 0;
    const auto& ptr = t.residue_pointers;
    for (std::size_t r = 0; r < ptr.size(); ++r) {
        const u64 next = r + 1 < ptr.size() ? ptr[r + 1] : natom + 1;
        nmxrs = std::max(nmxrs, next > ptr[r] ? next - ptr[r] : 0);
    }

    // 14. POINTERS.
    const u64 nbonh = bonds_h.size() / 3, mbona = bonds_heavy.size() / 3;
    const u64 ntheth = angles_h.size() / 4, mtheta = angles_heavy.size() / 4;
    const u64 nphih = dihedrals_h.size() / 5, mphia = dihedrals_heavy.size() / 5;
    const std::vector<u64> pointers = {natom, ntypes, nbonh, mbona,  ntheth, mtheta, nphih, mphia,
                                       0,     0,      excluded_list.size(), nres, mbona, mtheta, mphia, numbnd,
                                       numang, nptra, natyp, nphb, 0, 0, 0, 0, 0, 0, 0, has_box ? 1u : 0u, nmxrs,
                                       0,     0};

    std::vector<float> charges(natom);
    for (std::size_t i = 0; i < natom; ++i) charges[i] = t.charges[i] * kAmberChargeFactor;
    std::vector<i64> atomic_numbers(t.atomic_numbers.begin(), t.atomic_numbers.end());

    // 10 and 15. Create the file and write every section.
    DirectFile file(path);
    file.write("%VERSION  VERSION_STAMP = V0001.000\n");
    if (!options.title.empty()) {
        std::string title = options.title.substr(0, 80);
        for (char& c : title)
            if (c == '\n' || c == '\r') c = ' ';
        file.write("%FLAG TITLE\n%FORMAT(20a4)\n" + title + "\n");
    }
    write_int_section(file, "POINTERS", pointers);
    write_label_section(file, "ATOM_NAME", t.atom_names);
    write_label_section(file, "RESIDUE_LABEL", t.residue_labels);
    write_int_section(file, "RESIDUE_POINTER", t.residue_pointers);
    // Atomic numbers go through the signed layout so that a negative one reads back unchanged.
    write_isize_section(file, "ATOMIC_NUMBER", atomic_numbers);
    write_float_section(file, "MASS", masses);
    write_float_section(file, "CHARGE", charges);
    write_int_section(file, "ATOM_TYPE_INDEX", type_index);
    write_label_section(file, "AMBER_ATOM_TYPE", amber_types);
    write_float_section(file, "BOND_FORCE_CONSTANT", bond_k);
    write_float_section(file, "BOND_EQUIL_VALUE", bond_eq);
    write_int_section(file, "BONDS_INC_HYDROGEN", bonds_h);
    write_int_section(file, "BONDS_WITHOUT_HYDROGEN", bonds_heavy);
    write_float_section(file, "ANGLE_FORCE_CONSTANT", angle_k);
    write_float_section(file, "ANGLE_EQUIL_VALUE", angle_eq);
    write_int_section(file, "ANGLES_INC_HYDROGEN", angles_h);
    write_int_section(file, "ANGLES_WITHOUT_HYDROGEN", angles_heavy);
    write_float_section(file, "DIHEDRAL_FORCE_CONSTANT", dihedral_k);
    write_float_section(file, "DIHEDRAL_PERIODICITY", periodicity);
    write_float_section(file, "DIHEDRAL_PHASE", phase);
    write_float_section(file, "SCEE_SCALE_FACTOR", scee);
    write_float_section(file, "SCNB_SCALE_FACTOR", scnb);
    write_float_section(file, "SOLTY", solty);
    write_isize_section(file, "DIHEDRALS_INC_HYDROGEN", dihedrals_h);
    write_isize_section(file, "DIHEDRALS_WITHOUT_HYDROGEN", dihedrals_heavy);
    write_int_section(file, "NUMBER_EXCLUDED_ATOMS", excluded_counts);
    write_int_section(file, "EXCLUDED_ATOMS_LIST", excluded_list);
    if (default_parm_index) {
        detail::write_section(file, "NONBONDED_PARM_INDEX", detail::SectionFormat::Int, parm_index_len,
                              [](std::string& out, std::size_t i) {
                                  detail::append_int_field(out, static_cast<i64>(i + 1), true);
                              });
    } else {
        write_isize_section(file, "NONBONDED_PARM_INDEX", t.nonbonded_parm_index);
    }
    // A or B table: the record's, else 1.0 once per NONBONDED_PARM_INDEX entry.
    auto write_coefficients = [&](std::string_view name, const std::vector<float>& values) {
        if (!values.empty()) {
            write_float_section(file, name, values);
        } else {
            detail::write_section(file, name, detail::SectionFormat::Real, parm_index_len,
                                  [](std::string& out, std::size_t) { detail::append_amber_real(out, 1.0f); });
        }
    };
    write_coefficients("LENNARD_JONES_ACOEF", t.lennard_jones_acoef);
    write_coefficients("LENNARD_JONES_BCOEF", t.lennard_jones_bcoef);
    write_coefficients("LENNARD_JONES_14_ACOEF",
                       !t.lennard_jones_14_acoef.empty() ? t.lennard_jones_14_acoef : t.lennard_jones_acoef);
    write_coefficients("LENNARD_JONES_14_BCOEF",
                       !t.lennard_jones_14_bcoef.empty() ? t.lennard_jones_14_bcoef : t.lennard_jones_bcoef);
    write_float_section(file, "HBOND_ACOEF", t.hbond_acoef);
    write_float_section(file, "HBOND_BCOEF", t.hbond_bcoef);
    write_float_section(file, "HBCUT", t.hbcut);
    write_label_section(file, "TREE_CHAIN_CLASSIFICATION", tree);
    write_int_section(file, "JOIN_ARRAY", join);
    write_int_section(file, "IROTAT", irotat);
    if (has_box) {
        write_int_section(file, "SOLVENT_POINTERS", solvent_pointers);
        write_int_section(file, "ATOMS_PER_MOLECULE", atoms_per_molecule);
        write_float_section(file, "BOX_DIMENSIONS", t.box_dimensions);
    }
    file.write("%FLAG RADIUS_SET\n%FORMAT(1a80)\n" + pad_chars(radius_set, 80) + "\n");
    write_float_section(file, "RADII", radii);
    write_float_section(file, "SCREEN", screen);
    const std::vector<u64> ipol{t.ipol};
    write_int_section(file, "IPOL", ipol);
    file.close();
}

}  // namespace vorn_structure
