#include "vorn_structure/projection.hpp"

#include <cerrno>

#include <algorithm>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include "quor_core/elements.hpp"
#include "quor_core/error.hpp"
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
    if (!molecule.bonds.empty() || molecule.ter_after.empty()) return ids;
    ids.resize(atoms.size());
    std::int32_t id = 1;
    std::size_t next_ter = 0;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        ids[i] = id;
        while (next_ter < molecule.ter_after.size() && molecule.ter_after[next_ter] <= i) {
            if (molecule.ter_after[next_ter] == i) ++id;
            ++next_ter;
        }
    }
    return ids;
}

quor_core::System project_molecule(const MoleculeData& molecule) {
    if (molecule.atoms.empty()) throw StructureError::invalid("cannot project empty molecule into system");
    const std::size_t n = molecule.atoms.size();
    quor_core::StringInterner interner;
    quor_core::AtomTable table;
    table.atom_name_ids.reserve(n);
    table.residue_name_ids.reserve(n);
    table.residue_numbers.reserve(n);
    table.chain_ids.reserve(n);
    table.element_ids.reserve(n);
    table.masses.reserve(n);
    std::vector<quor_core::Row4> positions;
    positions.reserve(n);
    std::string chain_text;
    for (const AtomRecord& atom : molecule.atoms) {
        table.atom_name_ids.push_back(interner.intern_upper(quor_core::trim_white_space(atom.name)));
        table.residue_name_ids.push_back(interner.intern_upper(quor_core::trim_white_space(atom.resname)));
        table.residue_numbers.push_back(atom.resid);
        chain_text.clear();
        if (atom.chain != U' ') append_utf8_char(chain_text, atom.chain);
        table.chain_ids.push_back(interner.intern_upper(chain_text));
        const std::string_view element = quor_core::trim_white_space(atom.element);
        table.element_ids.push_back(interner.intern_upper(element));
        table.masses.push_back(element.empty() ? 0.0f : quor_core::mass_for_element(element));
        positions.push_back({atom.position[0], atom.position[1], atom.position[2], 1.0f});
    }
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
    quor_core::System system =
        quor_core::System::with_atoms(std::move(table), std::move(interner), std::move(positions));
    system.set_topology_metadata(std::move(bonds), molecule_ids(molecule));
    system.validate_positions0();
    return system;
}

quor_core::System project_prmtop(const AmberTopology& topology) {
    if (topology.atom_names.empty()) {
        throw StructureError::invalid("cannot project empty prmtop topology into system");
    }
    const std::size_t n = topology.atom_names.size();
    quor_core::StringInterner interner;
    quor_core::AtomTable table;
    table.atom_name_ids.reserve(n);
    table.residue_name_ids.reserve(n);
    table.residue_numbers.reserve(n);
    table.chain_ids.reserve(n);
    table.element_ids.reserve(n);
    table.masses.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        const std::string_view name = quor_core::trim_white_space(topology.atom_names[j]);
        std::string element;
        if (j < topology.atomic_numbers.size()) element = element_symbol_for_atomic_number(topology.atomic_numbers[j]);
        if (element.empty()) element = name.empty() ? std::string("X") : std::string(textio::first_chars(name, 1));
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
        table.chain_ids.push_back(interner.intern_upper(chain));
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
    return system;
}

// The system a GROMACS topology describes: the molecule types of `[ molecules ]` in order, each
// copy its own molecule, atoms named as in `[ atoms ]`, elements from the atom names, bonds and
// constraints as connections. The topology carries no coordinates.
quor_core::System project_gromacs_topology(const std::filesystem::path& path) {
    std::map<std::string, vorn_common::GromacsMoleculeTopology> types;
    std::vector<std::pair<std::string, std::uint64_t>> molecules;
    try {
        const vorn_common::PreprocessedTopology topology = vorn_common::preprocess_gromacs_topology(path);
        molecules = vorn_common::gromacs_system_molecules(topology);
        for (const auto& [name, count] : molecules)
            if (count > 0 && !types.contains(name))
                types.emplace(name, vorn_common::parse_gromacs_molecule_topology(topology, name));
    } catch (const vorn_common::ChargeError& e) {
        throw StructureError::parse(e.what());
    }
    quor_core::StringInterner interner;
    quor_core::AtomTable table;
    Bonds bonds;
    std::vector<std::int32_t> ids;
    std::int32_t molecule_id = 0;
    for (const auto& [name, count] : molecules) {
        if (count == 0) continue;
        const auto& type = types.at(name);
        const std::uint64_t first_nr = type.atoms.front().nr;
        const auto local = [&](std::uint64_t nr) { return nr - first_nr; };
        for (std::uint64_t copy = 0; copy < count; ++copy) {
            const std::size_t offset = table.atom_name_ids.size();
            ++molecule_id;
            for (const auto& atom : type.atoms) {
                const std::string element =
                    quor_core::infer_element_from_atom_name(atom.atom_name, atom.residue_name).value_or(std::string());
                table.atom_name_ids.push_back(interner.intern_upper(atom.atom_name));
                table.residue_name_ids.push_back(interner.intern_upper(atom.residue_name));
                table.residue_numbers.push_back(static_cast<std::int32_t>(atom.residue_nr));
                table.chain_ids.push_back(interner.intern_upper("A"));
                table.element_ids.push_back(interner.intern_upper(element));
                table.masses.push_back(element.empty() ? 0.0f : quor_core::mass_for_element(element));
                ids.push_back(molecule_id);
            }
            const auto connect = [&](std::uint64_t i, std::uint64_t j) {
                if (i < first_nr || j < first_nr || local(i) >= type.atoms.size() || local(j) >= type.atoms.size())
                    throw StructureError::invalid("bond index outside system atom count");
                bonds.emplace_back(offset + local(i), offset + local(j));
            };
            for (const auto& b : type.bonds) connect(b.atom_i, b.atom_j);
            for (const auto& c : type.constraints) connect(c.atom_i, c.atom_j);
        }
    }
    if (table.atom_name_ids.empty()) throw StructureError::invalid("cannot project empty GROMACS topology into system");
    quor_core::System system = quor_core::System::with_atoms(std::move(table), std::move(interner), std::nullopt);
    system.set_topology_metadata(std::move(bonds), std::move(ids));
    return system;
}

// Runs `fn`, turning data-model errors into structure errors.
template <class Fn>
quor_core::System converting(Fn&& fn) {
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
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // An AMBER topology opens with %VERSION or %FLAG lines; a GROMACS topology has none and opens
    // with comments, directives or a section.
    std::string line;
    for (int n = 0; n < 64 && std::getline(in, line); ++n) {
        const std::string_view text = quor_core::trim_white_space(line);
        if (text.starts_with("%VERSION") || text.starts_with("%FLAG")) return false;
        if (text.starts_with("[") || text.starts_with("#")) return true;
    }
    return true;
}

quor_core::System system_from_molecule(const MoleculeData& molecule) {
    return converting([&] { return project_molecule(molecule); });
}

quor_core::System read_pdb_system(const std::filesystem::path& path, bool strict) {
    return system_from_molecule(read_pdb_with_options(path, system_pdb_options(strict)));
}

quor_core::System read_system_auto(const std::filesystem::path& path, const std::optional<std::string>& format) {
    std::string name;
    if (format && !quor_core::trim_white_space(*format).empty()) {
        name = textio::ascii_lower(quor_core::trim_white_space(*format));
    } else {
        name = textio::ascii_lower(textio::path_extension(path.string()).value_or(std::string()));
    }

    if (name == "pdb") {
        try {
            return system_from_molecule(read_pdb_with_options(path, system_pdb_options(true)));
        } catch (const StructureError& e) {
            // Residue numbers that are not numbers are tolerated on a lenient re-read.
            if (textio::ascii_lower(e.what()).find("invalid resid") == std::string::npos) throw;
        }
        return read_pdb_system(path, false);
    }
    if (name == "pdbqt") {
        PdbReadOptions options;
        options.first_model_only = true;
        return system_from_molecule(read_pdb_with_options(path, options));
    }
    if (name == "gro") return system_from_molecule(read_gro_with_strict(path, true));
    if (name == "top" && is_gromacs_topology_file(path)) {
        return converting([&] { return project_gromacs_topology(path); });
    }
    if (name == "prmtop" || name == "top") {
        const AmberTopology topology = parse_prmtop(path.string(), 0);
        return converting([&] { return project_prmtop(topology); });
    }
    // A file that is not there is reported as such, whatever its name says about its format.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw StructureError::io_errno(ENOENT, path.string());
    throw StructureError::parse("system.format must be pdb, pdbqt, gro, prmtop, top");
}

}  // namespace vorn_structure
