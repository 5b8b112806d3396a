#include "vorn_structure/projection.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "quor_core/elements.hpp"
#include "quor_core/error.hpp"
#include "quor_core/memory_room.hpp"
#include "gro_parse.hpp"
#include "input_stream.hpp"
#include "text_io.hpp"
#include "vorn_structure/amber_topology.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/gro.hpp"
#include "vorn_structure/pdb.hpp"
#include "vorn_common/error.hpp"
#include "vorn_common/gromacs_topology.hpp"

namespace vorn_structure {

namespace {

using Bonds = std::vector<std::pair<std::size_t, std::size_t>>;

// Molecule ids of `n` atoms that share one id in the file: none when the structure has bonds (the
// system numbers the bonded components) or no TER records, else one id per TER segment.
std::vector<std::int32_t> segment_ids(std::size_t n, const MoleculeData& molecule) {
    std::vector<std::int32_t> ids;
    if (!molecule.bonds.empty() || molecule.ter_after.empty()) return ids;
    ids.resize(n);
    std::int32_t id = 1;
    std::size_t next_ter = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ids[i] = id;
        while (next_ter < molecule.ter_after.size() && molecule.ter_after[next_ter] <= i) {
            if (molecule.ter_after[next_ter] == i) ++id;
            ++next_ter;
        }
    }
    return ids;
}

// Molecule ids of a structure: its own when they differ between atoms; else none when it has
// bonds (the system numbers the bonded components), else one id per TER segment.
std::vector<std::int32_t> molecule_ids(const MoleculeData& molecule) {
    const auto& atoms = molecule.atoms;
    const bool all_equal = std::all_of(atoms.begin(), atoms.end(),
                                       [&](const AtomRecord& a) { return a.mol_id == atoms.front().mol_id; });
    std::vector<std::int32_t> ids;
    if (!all_equal) {
        ids.reserve(atoms.size());
        for (const AtomRecord& a : atoms) ids.push_back(a.mol_id);
        return ids;
    }
    return segment_ids(atoms.size(), molecule);
}

// An atom table with room for `n` atoms in every column the projections fill.
quor_core::AtomTable reserved_table(std::size_t n) {
    quor_core::AtomTable table;
    table.atom_name_ids.reserve(n);
    table.residue_name_ids.reserve(n);
    table.residue_numbers.reserve(n);
    table.chain_ids.reserve(n);
    table.element_ids.reserve(n);
    table.masses.reserve(n);
    return table;
}

// The columns of a system under construction, filled one atom record at a time.
struct ProjectedAtoms {
    explicit ProjectedAtoms(std::size_t n) : table(reserved_table(n)) { positions.reserve(n); }

    void add(const AtomRecord& atom) {
        table.atom_name_ids.push_back(interner.intern_upper(quor_core::trim_white_space(atom.name)));
        table.residue_name_ids.push_back(interner.intern_upper(quor_core::trim_white_space(atom.resname)));
        table.residue_numbers.push_back(atom.resid);
        chain_text.clear();
        if (atom.chain != U' ') append_utf8_char(chain_text, atom.chain);
        // Chains keep their letter case: A and a are two chains, as MDAnalysis reads them.
        table.chain_ids.push_back(interner.intern(chain_text));
        // A text that names no element (a virtual site's EP, X, a MOL2 dummy's Du) is none.
        const std::string element = quor_core::element_named_by(atom.element).value_or(std::string());
        table.element_ids.push_back(interner.intern_upper(element));
        table.masses.push_back(element.empty() ? 0.0f : quor_core::mass_for_element(element));
        positions.push_back({atom.position[0], atom.position[1], atom.position[2], 1.0f});
    }

    // Gives back the room reserved past twice what the atoms take (a reserve from a guess).
    void trim() {
        const auto fit = [](auto& column) {
            if (column.capacity() > 2 * column.size()) column.shrink_to_fit();
        };
        fit(table.atom_name_ids);
        fit(table.residue_name_ids);
        fit(table.residue_numbers);
        fit(table.chain_ids);
        fit(table.element_ids);
        fit(table.masses);
        fit(positions);
    }

    quor_core::StringInterner interner;
    quor_core::AtomTable table;
    std::vector<quor_core::Row4> positions;
    std::string chain_text;
};

quor_core::System project_molecule(const MoleculeData& molecule) {
    if (molecule.atoms.empty()) throw StructureError::invalid("cannot project empty molecule into system");
    const std::size_t n = molecule.atoms.size();
    ProjectedAtoms projected(n);
    for (const AtomRecord& atom : molecule.atoms) projected.add(atom);
    quor_core::AtomTable& table = projected.table;
    // Insertion codes, where the file gives any: two residues may share number and name and differ
    // only by them.
    const auto code_of = [](const AtomRecord& atom) -> char32_t {
        return atom.details && atom.details->insertion_code ? *atom.details->insertion_code : U' ';
    };
    if (std::any_of(molecule.atoms.begin(), molecule.atoms.end(),
                    [&](const AtomRecord& atom) { return code_of(atom) != U' '; })) {
        table.insertion_codes.reserve(n);
        for (const AtomRecord& atom : molecule.atoms) table.insertion_codes.push_back(code_of(atom));
    }
    Bonds bonds;
    bonds.reserve(molecule.bonds.size());
    for (const auto& [p, q] : molecule.bonds) bonds.emplace_back(p, q);
    quor_core::System system = quor_core::System::with_atoms(std::move(table), std::move(projected.interner),
                                                             std::move(projected.positions));
    system.set_topology_metadata(std::move(bonds), molecule_ids(molecule));
    system.validate_positions0();
    return system;
}

// The cell angles of a prmtop's BOX_DIMENSIONS (beta, then the three edges): every angle beta, as
// cpptraj and ParmEd read it (90 for a rectangular box, 109.4712 for the truncated octahedron).
// Nothing without the section or for a beta that is no angle.
std::optional<std::array<float, 3>> prmtop_cell_angles(const std::vector<float>& box) {
    if (box.size() < 4 || !std::isfinite(box[0]) || box[0] <= 0.0f || box[0] >= 180.0f) return std::nullopt;
    return std::array<float, 3>{box[0], box[0], box[0]};
}

quor_core::System project_prmtop(const AmberTopology& topology) {
    if (topology.atom_names.empty()) {
        throw StructureError::invalid("cannot project empty prmtop topology into system");
    }
    const std::size_t n = topology.atom_names.size();
    quor_core::StringInterner interner;
    quor_core::AtomTable table = reserved_table(n);
    for (std::size_t j = 0; j < n; ++j) {
        const std::string_view name = quor_core::trim_white_space(topology.atom_names[j]);
        // An atomic number of 0 (an extra point, OPC's EPW) is an atom of no element; a topology
        // without atomic numbers, or with one no element has, leaves the element to the name's
        // first letter, when that is the symbol of an element (an extra point EPW's E is none, a
        // dummy DUM's D no deuterium).
        std::string element;
        const bool numbered = j < topology.atomic_numbers.size();
        if (numbered) element = element_symbol_for_atomic_number(topology.atomic_numbers[j]);
        if (element.empty() && !(numbered && topology.atomic_numbers[j] == 0)) {
            const std::string_view letter = textio::first_chars(name, 1);
            if (element_symbol_for_atomic_number(quor_core::atomic_number_for_element(letter)) == letter)
                element = letter;
        }
        const std::uint64_t residue =
            topology.residue_pointers.empty() ? 1 : residue_number_for_atom(topology.residue_pointers, j);
        const std::string_view resname = residue - 1 < topology.residue_labels.size()
                                             ? quor_core::trim_white_space(topology.residue_labels[residue - 1])
                                             : std::string_view("MOL");
        table.atom_name_ids.push_back(interner.intern_upper(name));
        table.residue_name_ids.push_back(interner.intern_upper(resname));
        table.residue_numbers.push_back(static_cast<std::int32_t>(residue));
        // The residue's chain when the topology names chains (RESIDUE_CHAINID), else A.
        const bool chains = !topology.residue_chain_ids.empty() &&
                            topology.residue_chain_ids.size() >= topology.residue_labels.size();
        const std::string_view chain = chains && residue - 1 < topology.residue_chain_ids.size()
                                           ? quor_core::trim_white_space(topology.residue_chain_ids[residue - 1])
                                           : std::string_view("A");
        table.chain_ids.push_back(interner.intern(chain));
        table.element_ids.push_back(interner.intern_upper(element));
        table.masses.push_back(j < topology.masses.size() ? topology.masses[j] : 0.0f);
    }

    std::vector<std::int32_t> ids;
    if (!topology.atoms_per_molecule.empty()) {
        ids.reserve(n);
        std::int32_t m = 0;
        for (const std::uint64_t count : topology.atoms_per_molecule) {
            ++m;
            for (std::uint64_t k = 0; k < count && ids.size() < n; ++k) ids.push_back(m);
            if (ids.size() == n) break;
        }
        if (ids.size() < n) ids.clear();
    }
    Bonds bonds;
    bonds.reserve(topology.bonds.size());
    for (const auto& b : topology.bonds) bonds.emplace_back(b[0], b[1]);

    quor_core::System system = quor_core::System::with_atoms(std::move(table), std::move(interner), std::nullopt);
    system.set_topology_metadata(std::move(bonds), std::move(ids));
    system.set_gb_radii(topology.radii);
    system.set_parse_radii(parse_radii_for_topology(topology));
    system.set_vdw_radii(vdw_radii_for_topology(topology));
    system.set_cell_angles(prmtop_cell_angles(topology.box_dimensions));
    return system;
}

// Memory a built system takes per atom and per bond, with the projection's own columns, so
// that a system that cannot be held is refused before it is built.
constexpr std::uint64_t kBytesPerAtom = 64;
constexpr std::uint64_t kBytesPerBond = 48;

std::string gigabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    return text;
}

// Residues of one molecule type as grompp tells them apart: a new residue where the number,
// insertion code or name changes from the atom before.
std::size_t residue_count(const vorn_common::GromacsMoleculeTopology& type) {
    std::size_t n = 0;
    const vorn_common::GromacsAtomTopology* previous = nullptr;
    for (const auto& atom : type.atoms) {
        if (!previous || atom.residue_nr != previous->residue_nr || atom.insertion_code != previous->insertion_code ||
            atom.residue_name != previous->residue_name)
            ++n;
        previous = &atom;
    }
    return n;
}

// The chain of a molecule type's atoms: a topology names no chains, but pdb2gmx names the type
// of each chain it reads after the chain ("Protein_chain_B", "DNA_chain_C"), as GROMACS's tools
// and MDAnalysis read them back. Other molecule types (water, ions, ligands) are of no chain.
std::string chain_of_molecule_type(std::string_view name) {
    constexpr std::string_view kMark = "_chain_";
    const std::size_t at = name.rfind(kMark);
    if (at == std::string_view::npos || at + kMark.size() >= name.size()) return {};
    return std::string(name.substr(at + kMark.size()));
}

// The system a GROMACS topology describes, as grompp builds it: the molecule types of
// `[ molecules ]` in order, each copy its own molecule, atoms named as in `[ atoms ]`, masses from
// the topology (the mass column, else the atom type's; from the element guessed from the name
// only where the topology gives neither), elements from the atom types' atomic numbers (else
// guessed from the names), bonds, constraints and the two O-H bonds of each
// settled water as connections. Residues are numbered as grompp numbers them: molecules of
// several residues keep the numbers of their `[ atoms ]`; where the system holds more than one
// molecule, every copy of a one-residue molecule (water, ions) gets the next number after the
// largest kept one, so each copy is its own residue. The topology carries no coordinates.
quor_core::System project_gromacs_topology(const std::filesystem::path& path) {
    constexpr std::uint64_t kMaxAtoms = std::numeric_limits<std::int32_t>::max();
    std::map<std::string, vorn_common::GromacsMoleculeTopology> types;
    std::vector<vorn_common::GromacsSystemMolecule> molecules;
    vorn_common::PreprocessedTopology topology;
    try {
        topology = vorn_common::preprocess_gromacs_topology(path);
        molecules = vorn_common::gromacs_system_molecule_lines(topology);
        for (const auto& m : molecules)
            if (m.count > 0 && !types.contains(m.name))
                types.emplace(m.name, vorn_common::parse_gromacs_molecule_topology(topology, m.name));
    } catch (const vorn_common::ChargeError& e) {
        throw StructureError::parse(e.what());
    }

    // What the system will hold, refused before anything is built when it is more than a system
    // can index or this process can keep.
    std::uint64_t atoms = 0;
    std::uint64_t bond_count = 0;
    std::uint64_t copies = 0;
    std::int64_t kept_max = 0;
    const quor_core::MemoryRoom room = quor_core::memory_room();
    for (const auto& m : molecules) {
        if (m.count == 0) continue;
        const auto& type = types.at(m.name);
        const std::uint64_t per_copy = type.atoms.size();
        const std::uint64_t bonds_per_copy = type.bonds.size() + type.constraints.size() + 2 * type.settles.size();
        const auto refuse = [&](const std::string& why) {
            throw StructureError::invalid("topology molecules " + topology.place(m.line) + ": " + std::to_string(m.count) +
                                          " copies of '" + m.name + "' " + why);
        };
        if (m.count > (kMaxAtoms - atoms) / per_copy) {
            refuse("make more than the " + std::to_string(kMaxAtoms) + " atoms a system holds");
        }
        atoms += m.count * per_copy;
        bond_count += m.count * bonds_per_copy;  // at most 3 per atom of a settle, else bounded by the lines read
        copies += m.count;
        const std::uint64_t bytes = atoms * kBytesPerAtom + bond_count * kBytesPerBond;
        if (room.bytes > 0 && bytes > room.bytes) {
            refuse("make a system of " + std::to_string(atoms) + " atoms needing about " + gigabytes(bytes) +
                   ", more than " + room.what + " (" + gigabytes(room.bytes) + ")");
        }
        if (residue_count(type) > 1)
            for (const auto& atom : type.atoms) kept_max = std::max(kept_max, atom.residue_nr);
    }
    if (atoms == 0) throw StructureError::invalid("cannot project empty GROMACS topology into system");
    const bool renumber = copies > 1;

    quor_core::StringInterner interner;
    const auto n = static_cast<std::size_t>(atoms);
    quor_core::AtomTable table = reserved_table(n);
    std::vector<char32_t> codes;
    codes.reserve(n);
    Bonds bonds;
    bonds.reserve(static_cast<std::size_t>(bond_count));
    Bonds rigid;  // constrained distances: constraints and the three of each settled water
    std::vector<std::int32_t> ids;
    ids.reserve(n);
    std::int32_t molecule_id = 0;
    std::int64_t next_residue = kept_max + 1;  // for the renumbered one-residue molecules
    for (const auto& m : molecules) {
        if (m.count == 0) continue;
        const auto& type = types.at(m.name);
        const std::uint32_t chain = interner.intern(chain_of_molecule_type(m.name));
        const bool one_residue = renumber && residue_count(type) <= 1;
        const std::uint64_t first_nr = type.atoms.front().nr;
        const auto local = [&](std::uint64_t nr) { return nr - first_nr; };
        // The type's own columns, interned once.
        struct AtomColumns {
            std::uint32_t name, residue_name, element;
            float mass;
        };
        std::vector<AtomColumns> columns;
        columns.reserve(type.atoms.size());
        for (const auto& atom : type.atoms) {
            // The element grompp gives the atom: its type's atomic number, where the atom types
            // give one (none for a dummy of number 0), else the guess from its name.
            std::string element;
            if (atom.atomic_number) {
                element = quor_core::element_symbol_for_atomic_number(*atom.atomic_number);
            } else {
                element = quor_core::infer_element_from_atom_name(atom.atom_name, atom.residue_name).value_or(std::string());
            }
            const std::uint32_t name_id = interner.intern_upper(atom.atom_name);
            const std::uint32_t residue_id = interner.intern_upper(atom.residue_name);
            const std::uint32_t element_id = interner.intern_upper(element);
            const float mass = atom.mass ? *atom.mass : element.empty() ? 0.0f : quor_core::mass_for_element(element);
            columns.push_back({name_id, residue_id, element_id, mass});
        }
        for (std::uint64_t copy = 0; copy < m.count; ++copy) {
            const std::size_t offset = table.atom_name_ids.size();
            ++molecule_id;
            std::int64_t residue = 0;
            if (one_residue) {
                if (next_residue > std::numeric_limits<std::int32_t>::max())
                    throw StructureError::invalid("topology molecules " + topology.place(m.line) +
                                                  ": residue numbers beyond " +
                                                  std::to_string(std::numeric_limits<std::int32_t>::max()));
                residue = next_residue++;
            }
            for (std::size_t k = 0; k < type.atoms.size(); ++k) {
                const auto& atom = type.atoms[k];
                table.atom_name_ids.push_back(columns[k].name);
                table.residue_name_ids.push_back(columns[k].residue_name);
                table.residue_numbers.push_back(static_cast<std::int32_t>(one_residue ? residue : atom.residue_nr));
                table.chain_ids.push_back(chain);
                table.element_ids.push_back(columns[k].element);
                table.masses.push_back(columns[k].mass);
                codes.push_back(static_cast<char32_t>(atom.insertion_code));
                ids.push_back(molecule_id);
            }
            const auto connect = [&](std::uint64_t i, std::uint64_t j) {
                if (i < first_nr || j < first_nr || local(i) >= type.atoms.size() || local(j) >= type.atoms.size())
                    throw StructureError::invalid("bond index outside system atom count");
                bonds.emplace_back(offset + local(i), offset + local(j));
            };
            for (const auto& b : type.bonds) connect(b.atom_i, b.atom_j);
            const std::size_t first_constraint = bonds.size();
            for (const auto& c : type.constraints) connect(c.atom_i, c.atom_j);
            for (const auto& w : type.settles) {
                connect(w.atom, w.atom + 1);
                connect(w.atom, w.atom + 2);
            }
            rigid.insert(rigid.end(), bonds.begin() + static_cast<std::ptrdiff_t>(first_constraint), bonds.end());
            for (const auto& w : type.settles) rigid.emplace_back(offset + local(w.atom + 1), offset + local(w.atom + 2));
        }
    }
    if (std::any_of(codes.begin(), codes.end(), [](char32_t c) { return c != U' '; }))
        table.insertion_codes = std::move(codes);
    quor_core::System system = quor_core::System::with_atoms(std::move(table), std::move(interner), std::nullopt);
    system.set_topology_metadata(std::move(bonds), std::move(ids));
    system.set_constraints(std::move(rigid));
    return system;
}

// Runs `fn`, turning data-model errors into structure errors.
template <class Fn>
auto converting(Fn&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const quor_core::TrajError& e) {
        throw textio::from_traj_error(e);
    }
}

PdbReadOptions system_pdb_options(bool strict) {
    PdbReadOptions options;
    options.read_conect = true;
    options.record_ter = true;
    options.strict = strict;
    options.first_model_only = true;
    return options;
}

}  // namespace

bool is_gromacs_topology_file(const std::filesystem::path& path) {
    std::ifstream raw(path, std::ios::binary);
    if (!raw) return false;
    // A gzip- or bzip2-compressed topology is looked at as the text it holds (an xz-compressed one
    // is left to the GROMACS reader, which names its compression).
    std::optional<textio::InputStream> packed;
    if (const auto compression = quor_core::compression_of(path);
        compression && *compression != quor_core::Compression::Xz) {
        try {
            packed.emplace(path);
        } catch (const StructureError&) {
            return true;
        }
    }
    std::istream& in = packed ? packed->stream() : raw;
    // An AMBER topology opens with %VERSION or %FLAG lines; a GROMACS topology has none and opens
    // with comments, directives or a section.
    std::string line;
    try {
        for (int n = 0; n < 64 && std::getline(in, line); ++n) {
            const std::string_view text = quor_core::trim_white_space(line);
            if (text.starts_with("%VERSION") || text.starts_with("%FLAG")) return false;
            if (text.starts_with("[") || text.starts_with("#")) return true;
        }
    } catch (const std::exception&) {
        // A damaged stream: the reader says so.
    }
    return true;
}

quor_core::System system_from_molecule(const MoleculeData& molecule) {
    return converting([&] { return project_molecule(molecule); });
}

namespace {

// The system of a GRO file, projected from the parsed atoms one record at a time: the system that
// system_from_molecule makes of the file's molecule, without holding every atom's record at once.
// A GRO molecule has one molecule id, no bonds and no insertion codes.
quor_core::System read_gro_system(const std::filesystem::path& path, bool strict) {
    quor_core::GroParseResult parsed = read_gro_atoms(path, strict);
    return converting([&] {
        if (parsed.atoms.empty()) throw StructureError::invalid("cannot project empty molecule into system");
        ProjectedAtoms projected(parsed.atoms.size());
        for (quor_core::GroAtom& atom : parsed.atoms) projected.add(gro_atom_record(atom));
        parsed = {};
        quor_core::System system = quor_core::System::with_atoms(
            std::move(projected.table), std::move(projected.interner), std::move(projected.positions));
        system.set_topology_metadata({}, {});
        system.validate_positions0();
        return system;
    });
}

}  // namespace

namespace {

// The system of a PDB file, projected from the parsed atoms one record at a time as they are
// read: the system that system_from_molecule makes of the file's molecule, without holding every
// atom's record. A PDB molecule gives every atom the same molecule id.
SystemRead read_pdb_projected(const std::filesystem::path& path, const PdbReadOptions& options) {
    // Room for the atoms that the file's size suggests (an atom line takes 81 bytes as written),
    // so that the columns do not grow in steps past their final size; what a file of many models
    // or records other than atoms leaves unused is given back at the end.
    std::error_code ec;
    const std::uintmax_t bytes = std::filesystem::file_size(path, ec);
    const bool compressed = textio::ascii_lower(path.extension().string()) == ".gz";
    ProjectedAtoms projected(ec || compressed ? 0 : static_cast<std::size_t>(bytes / 81));
    // Insertion codes are kept once one is not blank, with a blank for every atom before it.
    std::vector<char32_t> codes;
    bool coded = false;
    std::size_t n = 0;
    MoleculeData rest = read_pdb_each_atom(path, options, [&](AtomRecord&& atom) {
        projected.add(atom);
        const char32_t code = atom.details && atom.details->insertion_code ? *atom.details->insertion_code : U' ';
        if (!coded && code != U' ') {
            coded = true;
            codes.assign(n, U' ');
        }
        if (coded) codes.push_back(code);
        ++n;
    });
    return converting([&] {
        if (n == 0) throw StructureError::invalid("cannot project empty molecule into system");
        projected.trim();
        quor_core::AtomTable& table = projected.table;
        if (coded) table.insertion_codes = std::move(codes);
        Bonds bonds;
        bonds.reserve(rest.bonds.size());
        for (const auto& [p, q] : rest.bonds) bonds.emplace_back(p, q);
        std::vector<std::int32_t> ids = segment_ids(n, rest);
        quor_core::System system = quor_core::System::with_atoms(std::move(table), std::move(projected.interner),
                                                                 std::move(projected.positions));
        system.set_topology_metadata(std::move(bonds), std::move(ids));
        system.validate_positions0();
        return SystemRead{std::move(system), std::move(rest.cells_read_as_none)};
    });
}

}  // namespace

SystemRead read_pdb_system(const std::filesystem::path& path, bool strict) {
    return read_pdb_projected(path, system_pdb_options(strict));
}

namespace {

// The format a system is read in: the name given, else the path's extension, lower-case.
std::string system_format_name(const std::filesystem::path& path, const std::optional<std::string>& format) {
    if (format && !quor_core::trim_white_space(*format).empty()) {
        return textio::ascii_lower(quor_core::trim_white_space(*format));
    }
    return textio::ascii_lower(textio::input_format_extension(path.string()).value_or(std::string()));
}

SystemRead read_system_by_format(const std::filesystem::path& path, const std::optional<std::string>& format) {
    const std::string name = system_format_name(path, format);

    if (name == "pdb" || name == "ent" || name == "brk") {
        try {
            return read_pdb_projected(path, system_pdb_options(true));
        } catch (const StructureError& e) {
            // Residue numbers that are not numbers are tolerated on a lenient re-read.
            if (textio::ascii_lower(e.what()).find("invalid resid") == std::string::npos) throw;
        }
        return read_pdb_system(path, false);
    }
    if (name == "pdbqt") {
        PdbReadOptions options;
        options.first_model_only = true;
        options.pdbqt = true;
        return read_pdb_projected(path, options);
    }
    // The other formats give no cell by its numbers: their reads take none as no cell.
    if (name == "gro") return {read_gro_system(path, true), {}};
    if (name == "top" && is_gromacs_topology_file(path)) {
        return {converting([&] { return project_gromacs_topology(path); }), {}};
    }
    if (name == "prmtop" || name == "parm7" || name == "top") {
        const AmberTopology topology = parse_prmtop(path.string(), 0);
        return {converting([&] { return project_prmtop(topology); }), {}};
    }
    // A file that is not there is reported as such, whatever its name says about its format.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw StructureError::io_errno(ENOENT, path.string());
    throw StructureError::parse(path.string() + ": system.format must be pdb, pdbqt, gro, prmtop, top (.ent and .brk "
                                "read as pdb, .parm7 as prmtop); got '" + name + "'");
}

}  // namespace

SystemRead read_system_auto(const std::filesystem::path& path, const std::optional<std::string>& format) {
    // A GROMACS topology's errors name the file and the line its preprocessor was in.
    if (system_format_name(path, format) == "top" && is_gromacs_topology_file(path)) {
        return read_system_by_format(path, format);
    }
    return textio::naming_file(path, [&] { return read_system_by_format(path, format); });
}

}  // namespace vorn_structure
