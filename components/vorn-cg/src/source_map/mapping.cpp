// The source mapping pipeline: shared steps (read, box, selection, bonds, hints, residues), then the
// automatic residue-role branch, the index-file branch or the template replay.

#include "vorn_cg/source_map/mapping.hpp"
#include "vorn_cg/agent/validation/source.hpp"

#include "source_map/util.hpp"
#include "vorn_common/text_util.hpp"
#include "vorn_cg/model/gromacs_ndx.hpp"
#include "vorn_cg/model/molecule.hpp"
#include "vorn_common/gromacs_topology.hpp"
#include "vorn_common/json_text.hpp"
#include "vorn_common/record.hpp"
#include "quor_core/unit_cell.hpp"
#include "vorn_structure/amber_topology.hpp"
#include "vorn_structure/dispatch.hpp"
#include "vorn_structure/projection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

namespace vorn_cg::source_map {

namespace {

using ResidueBeads = std::vector<std::vector<std::size_t>>;

// What the shared steps hand to a mode.
struct Prepared {
    MoleculeData molecule;
    std::optional<Mat3> box;  // own box, else the CRYST1 fallback
    std::string bond_source;
    std::vector<SourceResidue> residues;
    Warnings warnings;
    std::uint64_t source_atom_count = 0;
    std::vector<std::uint64_t> selected_atoms;
};

// What a mode's result says of the source atoms it maps, for reading the source's trajectory.
void carry_source_scope(SourceMapping& out, const Prepared& p) {
    out.atom_count = p.molecule.atoms.size();
    out.source_atom_count = p.source_atom_count;
    out.selected_atoms = p.selected_atoms;
}

// ---- charges and bonds of a GROMACS or AMBER topology

// What a topology gives every atom of the system it describes: its charge, and its bonds as
// 0-based atom pairs of the whole system (of a GROMACS topology, those of its molecule types:
// [ bonds ], connecting [ constraints ] and the O-H bonds of [ settles ]).
struct TopologySource {
    std::vector<float> charges;
    std::vector<vorn_structure::BondPair> bonds;
};

// The molecule type's atom charges and its bonds as 0-based pairs within one copy.
TopologySource molecule_type_source(const vorn_common::PreprocessedTopology& topology, const std::string& name) {
    const auto molecule = vorn_common::parse_gromacs_molecule_topology(topology, name);
    TopologySource out;
    for (const auto& atom : molecule.atoms) out.charges.push_back(atom.charge);
    const std::uint64_t n = molecule.atoms.size();
    const auto add = [&](std::uint64_t i, std::uint64_t j) {
        if (i >= 1 && j >= 1 && i <= n && j <= n && i != j) out.bonds.emplace_back(std::min(i, j) - 1, std::max(i, j) - 1);
    };
    for (const auto& b : molecule.bonds) add(b.atom_i, b.atom_j);
    // Function 2 is a constraint that makes no connection.
    for (const auto& c : molecule.constraints)
        if (c.function == 1) add(c.atom_i, c.atom_j);
    for (const auto& w : molecule.settles) {
        add(w.atom, w.atom + 1);
        add(w.atom, w.atom + 2);
    }
    std::sort(out.bonds.begin(), out.bonds.end());
    out.bonds.erase(std::unique(out.bonds.begin(), out.bonds.end()), out.bonds.end());
    return out;
}

// The stop of a topology that cannot be read, naming it where the reader's text does not.
[[noreturn]] void topology_unreadable(const std::filesystem::path& path, const std::string& reason) {
    const bool named = reason.find(path.string()) != std::string::npos;
    throw CgError("failed to read source topology: " + (named ? reason : path.string() + ": " + reason));
}

// The stop of a topology that describes another number of atoms than the coordinates hold.
[[noreturn]] void topology_size_mismatch(const std::filesystem::path& path, std::uint64_t described,
                                         std::size_t atom_count, const std::filesystem::path& coordinates) {
    throw CgError("source topology '" + path.string() + "' describes " + std::to_string(described) +
                  " atoms, but the coordinates '" + coordinates.string() + "' hold " + std::to_string(atom_count) +
                  ": the topology must be that of the system the coordinates hold (for a solute cut from a "
                  "solvated system, its topology before solvent and ions were added)");
}

// The charges and bonds of the system a GROMACS topology describes (read as grompp reads it);
// nothing for an AMBER topology, a run input or molecule types without `[ molecules ]`. A topology that cannot be read, or that describes
// a system of another size than the coordinates' `atom_count` atoms, stops the run, naming it:
// a model built without its charges would be neutral where the source is not.
std::optional<TopologySource> gromacs_topology_source(const std::filesystem::path& path, std::size_t atom_count,
                                                     const std::filesystem::path& coordinates) {
    // A run input (.tpr) or any other file that is no topology text is not read here.
    const std::string ext = detail::ascii_lower(path.extension().string());
    if ((ext != ".top" && ext != ".itp") || !vorn_structure::is_gromacs_topology_file(path)) return std::nullopt;
    TopologySource out;
    std::uint64_t described = 0;  // saturates: only compared and named
    try {
        const vorn_common::PreprocessedTopology topology = vorn_common::preprocess_gromacs_topology(path);
        std::map<std::string, TopologySource> types;
        const auto molecules = vorn_common::gromacs_system_molecules(topology);
        // An .itp of molecule types with no [ molecules ] describes no system to match.
        if (molecules.empty()) return std::nullopt;
        for (const auto& [name, count] : molecules) {
            auto found = types.find(name);
            if (found == types.end()) found = types.emplace(name, molecule_type_source(topology, name)).first;
            const std::uint64_t per_copy = found->second.charges.size();
            const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
            described = per_copy != 0 && count > (limit - described) / per_copy ? limit : described + per_copy * count;
            if (described > atom_count) continue;
            for (std::uint64_t c = 0; c < count; ++c) {
                const std::uint64_t first = out.charges.size();
                out.charges.insert(out.charges.end(), found->second.charges.begin(), found->second.charges.end());
                for (const auto& [i, j] : found->second.bonds) out.bonds.emplace_back(first + i, first + j);
            }
        }
    } catch (const vorn_common::ChargeError& e) {
        topology_unreadable(path, e.what());
    }
    if (described != atom_count) topology_size_mismatch(path, described, atom_count, coordinates);
    return out;
}

// Whether the topology is an AMBER prmtop: named so by its format or extension (.prmtop, .parm7),
// or a .top file whose text is no GROMACS topology.
bool amber_topology(const std::filesystem::path& path, const std::optional<std::string>& format) {
    const std::string name = format ? detail::ascii_lower(quor_core::trim_ascii(*format)) : std::string();
    if (name == "prmtop" || name == "parm7") return true;
    if (!name.empty()) return false;
    const std::string ext = detail::ascii_lower(path.extension().string());
    if (ext == ".prmtop" || ext == ".parm7") return true;
    std::error_code ec;
    return ext == ".top" && std::filesystem::is_regular_file(path, ec) && !vorn_structure::is_gromacs_topology_file(path);
}

// The charges and bonds of an AMBER topology given beside coordinates of another format (PDB,
// GRO, ...), which carry neither; nothing for a topology of another kind. A topology that cannot
// be read, or of another atom count than the coordinates, stops the run naming it.
std::optional<TopologySource> amber_topology_source(const std::filesystem::path& path,
                                                    const std::optional<std::string>& format, std::size_t atom_count,
                                                    const std::filesystem::path& coordinates) {
    if (!amber_topology(path, format)) return std::nullopt;
    vorn_structure::AmberTopology topology;
    try {
        topology = vorn_structure::read_prmtop_topology(path.string());
    } catch (const std::exception& e) {
        topology_unreadable(path, e.what());
    }
    const std::uint64_t described = topology.atom_names.size();
    if (described != atom_count) topology_size_mismatch(path, described, atom_count, coordinates);
    TopologySource out;
    out.charges = topology.charges;
    out.charges.resize(atom_count, 0.0f);
    for (const auto& b : topology.bonds)
        if (b[0] < atom_count && b[1] < atom_count && b[0] != b[1])
            out.bonds.emplace_back(std::min(b[0], b[1]), std::max(b[0], b[1]));
    std::sort(out.bonds.begin(), out.bonds.end());
    out.bonds.erase(std::unique(out.bonds.begin(), out.bonds.end()), out.bonds.end());
    return out;
}

// Whether the coordinates are AMBER coordinates, which their reader already gave the topology's
// charges and bonds.
bool amber_coordinates(const agent::SourceHandoff& handoff) {
    std::string name = handoff.format ? *handoff.format : std::filesystem::path(handoff.coordinates).extension().string();
    name = detail::ascii_lower(quor_core::trim_ascii(name));
    if (!name.empty() && name.front() == '.') name.erase(0, 1);
    return name == "rst" || name == "rst7" || name == "amber" || name == "inpcrd";
}

Prepared prepare_source(const agent::SourceRequest& request, const agent::SourceHandoff& handoff) {
    Prepared p;
    try {
        std::optional<std::filesystem::path> topology;
        if (handoff.topology) topology = *handoff.topology;
        p.molecule = vorn_structure::read_molecule(handoff.coordinates, handoff.format, false, true, topology);
    } catch (const std::exception& e) {
        throw CgError(agent::source_read_error(handoff.coordinates, e.what()));
    }
    if (auto over = source_atom_budget_error("source.coordinates", handoff.coordinates, p.molecule.atoms.size()))
        throw CgError(*over);
    if (auto bad = agent::unwritable_source_atom(handoff.coordinates, handoff.format, p.molecule))
        throw CgError("failed to read source coordinates: " + *bad);
    // Coordinates without charges beside a GROMACS or AMBER topology take the topology's, and the
    // topology's bonds are the source's: a stretched bond stays one, and CONECT records that name
    // only some bonds (a disulfide, a ligand) leave none out.
    auto& source_atoms = p.molecule.atoms;
    const bool uncharged =
        std::all_of(source_atoms.begin(), source_atoms.end(), [](const AtomRecord& a) { return a.charge == 0.0f; });
    const auto bonds_cover_every_atom = [&] {
        std::vector<char> covered(source_atoms.size(), 0);
        for (const auto& [a, b] : p.molecule.bonds) {
            if (a < covered.size()) covered[a] = 1;
            if (b < covered.size()) covered[b] = 1;
        }
        return std::all_of(covered.begin(), covered.end(), [](char c) { return c != 0; });
    };
    if (handoff.topology && !amber_coordinates(handoff) && (uncharged || !bonds_cover_every_atom())) {
        auto given = amber_topology_source(*handoff.topology, handoff.topology_format, source_atoms.size(),
                                           handoff.coordinates);
        if (!given) given = gromacs_topology_source(*handoff.topology, source_atoms.size(), handoff.coordinates);
        if (given) {
            if (uncharged)
                for (std::size_t k = 0; k < source_atoms.size(); ++k) source_atoms[k].charge = given->charges[k];
            if (!given->bonds.empty()) {
                p.molecule.bonds = std::move(given->bonds);
                p.molecule.bond_types.clear();
            }
        }
    }
    p.box = p.molecule.box;
    const char* origin = "structure reader";
    // A cell whose numbers make none is read as none (quor_core::cell_read_from_parameters), by
    // the structure reader or the CRYST1 fallback: the first refusal is said once.
    quor_core::CellsReadAsNone refused = std::move(p.molecule.cells_read_as_none);
    const char* refused_by = origin;
    if (!p.box) {
        quor_core::CellsReadAsNone fallback;
        try {
            p.box = read_source_box_vectors(handoff, fallback);
            origin = "CRYST1 record";
        } catch (const CgError&) {
            p.box.reset();
        }
        if (refused.count == 0) {
            refused = std::move(fallback);
            refused_by = "CRYST1 record";
        }
    }
    if (!p.box && refused.count) p.warnings.push_back(refused_source_cell(refused.first, refused_by));
    // A placeholder cell, or one too small for the bonds, is no cell: the source is mapped as one
    // without a box, and a warning says so.
    if (p.box) {
        if (auto ignored = unusable_source_cell(*p.box, p.molecule.atoms, origin)) {
            p.warnings.push_back(std::move(*ignored));
            p.box.reset();
            p.molecule.box.reset();
        }
    }
    const std::size_t cell_warning_at = p.warnings.size();
    p.source_atom_count = p.molecule.atoms.size();
    if (request.source)
        p.molecule = apply_source_selection(*request.source, handoff, std::move(p.molecule), p.warnings, &p.selected_atoms);
    const std::size_t bond_warnings_at = p.warnings.size();
    const auto given_bonds = p.molecule.bonds;
    p.bond_source = resolve_bonds(request, p.molecule, p.warnings, p.box);
    p.residues = source_residues(p.molecule.atoms, p.molecule.bonds);
    if (p.box) {
        // Molecules wrapped into the box are made whole along their bonds, so that bead centres,
        // the mapper's geometry and the backmap plan see each molecule in one piece. A residue
        // that still does not fit the cell shows the cell is none of this source's: the bonds are
        // settled again without it.
        auto whole = p.molecule.atoms;
        make_source_whole(whole, p.molecule.bonds, *p.box);
        if (auto misfit = residue_exceeding_cell(*p.box, whole, p.residues, origin)) {
            p.warnings.resize(bond_warnings_at);
            p.warnings.insert(p.warnings.begin() + static_cast<std::ptrdiff_t>(cell_warning_at), std::move(*misfit));
            p.box.reset();
            p.molecule.box.reset();
            p.molecule.bonds = given_bonds;
            p.bond_source = resolve_bonds(request, p.molecule, p.warnings, p.box);
            p.residues = source_residues(p.molecule.atoms, p.molecule.bonds);
        } else {
            p.molecule.atoms = std::move(whole);
        }
    }
    append_chemistry_hint_warnings(request, p.molecule, p.warnings);
    if (p.residues.empty()) throw CgError("source coordinates contain no residues");
    return p;
}


std::vector<std::string> trimmed_names(const std::vector<std::uint64_t>& atoms, const std::vector<AtomRecord>& records) {
    std::vector<std::string> out;
    out.reserve(atoms.size());
    for (const auto a : atoms) out.emplace_back(quor_core::trim_ascii(records.at(a).name));
    return out;
}

Json residue_entry(std::size_t k, const SourceResidue& r, std::string role, const std::vector<std::size_t>& beads) {
    return Json{{"residue_index", k},     {"role", std::move(role)}, {"resid", r.resid},
                {"resname", r.resname},   {"chain", chain_text(r.chain)}, {"beads", beads}};
}

Json residue_bead_counts(const std::vector<SourceResidue>& residues, const ResidueBeads& residue_beads, bool polymer) {
    Json out = Json::array();
    for (std::size_t k = 0; k < residues.size(); ++k) {
        const auto& r = residues[k];
        out.push_back(Json{{"residue_index", k},
                           {"resid", r.resid},
                           {"resname", r.resname},
                           {"chain", chain_text(r.chain)},
                           {"role", residue_role(k, residues.size(), polymer)},
                           {"bead_count", k < residue_beads.size() ? residue_beads[k].size() : 0}});
    }
    return out;
}

AtomToBead atom_to_bead_map(const std::vector<std::vector<std::uint64_t>>& bead_atoms) {
    AtomToBead out;
    for (std::size_t b = 0; b < bead_atoms.size(); ++b)
        for (const auto atom : bead_atoms[b]) out[atom] = b;
    return out;
}

// The agent's mapping form of the bead records.
MappingResult mapping_of(const std::vector<SourceBeadRecord>& beads, std::vector<BeadPair> connections) {
    MappingResult m;
    for (const auto& b : beads) {
        m.bead_types.push_back(b.name);
        m.bead_atoms.emplace_back(b.atom_indices.begin(), b.atom_indices.end());
        m.bead_features.push_back(b.features);
        m.bead_formal_charges.push_back(b.formal_charge);
    }
    m.connections = std::move(connections);
    return m;
}

std::vector<std::vector<std::uint64_t>> bead_atom_lists(const std::vector<SourceBeadRecord>& beads) {
    std::vector<std::vector<std::uint64_t>> out;
    out.reserve(beads.size());
    for (const auto& b : beads) out.push_back(b.atom_indices);
    return out;
}

// ---- automatic residue-role branch

// Whether the source gives its atoms charges (PQR, MOL2, an AMBER topology and the like): a file
// without them reads every charge as 0.
bool source_carries_charges(const std::vector<AtomRecord>& atoms) {
    return std::any_of(atoms.begin(), atoms.end(), [](const AtomRecord& a) { return a.charge != 0.0f; });
}

// Residues charged at neutral pH by their usual names: acidic and basic amino acids, protonated
// histidine as force fields name it, and anything holding a phosphorus (a nucleotide's or a
// lipid's phosphate).
bool charged_at_neutral_ph(const SourceResidue& residue, const std::vector<AtomRecord>& atoms) {
    static const std::set<std::string> names{"ARG", "ASP", "GLU", "LYS", "HIP", "HSP", "HISH", "HIS+"};
    if (names.count(residue.resname)) return true;
    return std::any_of(residue.atom_indices.begin(), residue.atom_indices.end(), [&](std::uint64_t a) {
        const std::string element = source_atom_element(atoms[a]);
        return element == "P" || element == "p";
    });
}

// A source without charges makes a neutral model; where it holds residues that are charged at
// neutral pH, the warning says so.
void append_neutral_model_warning(const std::vector<AtomRecord>& atoms, const std::vector<SourceResidue>& residues,
                                  Warnings& warnings) {
    std::size_t count = 0;
    std::set<std::string> names;
    for (const auto& r : residues)
        if (charged_at_neutral_ph(r, atoms)) {
            ++count;
            names.insert(r.resname);
        }
    if (count == 0) return;
    warnings.push_back(Json{{"code", "vorn_cg.source_charges_missing"},
                            {"severity", "warning"},
                            {"message",
                             "source carries no atomic charges, so the model is neutral although the source holds "
                             "residues that are charged at neutral pH; a PQR or MOL2 file, or an AMBER or GROMACS "
                             "topology, gives their charges"},
                            {"charged_residue_count", count},
                            {"charged_residue_names", names}});
}

SourceMapping build_auto_source_mapping(const agent::SourceRequest& request, const agent::SourceHandoff& handoff, Prepared p) {
    const bool polymer = source_polymer_enabled(request);
    const bool terminal = source_terminal_aware(request);
    const auto& mapping = request.mapping;
    const std::size_t size = mapping && mapping->target_bead_size ? std::max<std::uint64_t>(*mapping->target_bead_size, 1) : 4;
    const bool w = request.mass_weighted;
    const auto& atoms = p.molecule.atoms;
    const auto& bonds = p.molecule.bonds;
    const std::size_t n = p.residues.size();

    // A residue of metal ions or hydrogens alone would make no bead; its atoms could never be
    // rebuilt. The source is refused, naming the residues and a selection that leaves them out.
    if (const auto beadless = beadless_residues(atoms, p.residues); !beadless.empty()) {
        std::optional<std::string> selection;
        if (request.source) selection = request.source->selection ? request.source->selection : request.source->target_selection;
        throw CgError(beadless_residue_report(atoms, p.residues, beadless, selection).message);
    }

    // Bonds of each residue, in bond order, on local indices.
    std::vector<std::size_t> residue_of(atoms.size(), n), local_of(atoms.size(), 0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < p.residues[i].atom_indices.size(); ++k) {
            residue_of[p.residues[i].atom_indices[k]] = i;
            local_of[p.residues[i].atom_indices[k]] = k;
        }
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> residue_bonds(n);
    for (const auto& [a, b] : bonds) {
        if (a >= atoms.size() || b >= atoms.size() || residue_of[a] != residue_of[b] || residue_of[a] == n) continue;
        residue_bonds[residue_of[a]].emplace_back(local_of[a], local_of[b]);
    }

    // Head and tail are the first and last residue of each molecule (bonded part of the source),
    // so that copies of one chain are named alike; without any bond, residue order makes one chain.
    std::vector<char> first_of_molecule(n, 0), last_of_molecule(n, 0);
    if (n > 0) first_of_molecule.front() = last_of_molecule.back() = 1;
    if (terminal && !bonds.empty()) {
        std::fill(first_of_molecule.begin(), first_of_molecule.end(), 1);
        std::fill(last_of_molecule.begin(), last_of_molecule.end(), 1);
        const auto root_of = detail::part_roots(atoms.size(), bonds);
        std::unordered_map<std::size_t, std::size_t> last_residue;  // molecule root -> last residue seen
        for (std::size_t i = 0; i < n; ++i) {
            if (p.residues[i].atom_indices.empty()) continue;
            const auto root = root_of[p.residues[i].atom_indices.front()];
            const auto [at, fresh] = last_residue.try_emplace(root, i);
            if (fresh) continue;
            first_of_molecule[i] = 0;
            last_of_molecule[at->second] = 0;
            at->second = i;
        }
    }

    const bool charged_source = source_carries_charges(atoms);
    if (!charged_source) append_neutral_model_warning(atoms, p.residues, p.warnings);

    std::vector<SourceBeadRecord> beads;
    ResidueBeads residue_beads(n);
    std::vector<Json> entries;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& residue = p.residues[i];
        std::vector<std::string> elements;
        std::vector<std::array<float, 3>> positions;
        for (const auto atom : residue.atom_indices) {
            elements.push_back(source_atom_element(atoms[atom]));
            positions.push_back(atoms[atom].position);
        }
        const Molecule graph = Molecule::from_elements_bonds_and_positions(elements, residue_bonds[i], positions);
        MappingOptions options{size, {}};
        if (charged_source)
            for (const auto atom : residue.atom_indices) options.atom_charges.push_back(atoms[atom].charge);
        const MappingResult mapped = map_molecule_with_options(graph, options);

        struct Kept {
            std::vector<std::uint64_t> atoms;
            std::size_t bead;
        };
        std::vector<Kept> kept;
        for (std::size_t b = 0; b < mapped.bead_atoms.size(); ++b) {
            Kept k{{}, b};
            for (const auto local : mapped.bead_atoms[b])
                if (local < residue.atom_indices.size()) k.atoms.push_back(residue.atom_indices[local]);
            if (!k.atoms.empty()) kept.push_back(std::move(k));
        }
        const std::size_t m = kept.size();
        for (std::size_t j = 0; j < m; ++j) {
            const auto& k = kept[j];
            SourceBeadRecord record;
            if (terminal) {
                const std::string prefix = last_of_molecule[i] ? "T" : first_of_molecule[i] ? "H" : "M";
                record.name = m == 1 ? prefix : prefix + std::to_string(j + 1);
            } else {
                record.name = mapped.bead_types[k.bead];
            }
            record.bead_type = mapped.bead_types[k.bead];
            record.features = mapped.bead_features[k.bead];
            record.formal_charge = mapped.bead_formal_charges[k.bead];
            record.resname = residue.resname;
            record.chain = residue.chain;
            record.resid = residue.resid;
            record.atom_indices = k.atoms;
            record.atom_names = trimmed_names(k.atoms, atoms);
            record.index = beads.size();
            record.center = mapped_bead_center(k.atoms, atoms, w);
            residue_beads[i].push_back(beads.size());
            beads.push_back(std::move(record));
        }
        entries.push_back(residue_entry(i, residue, residue_role(i, n, polymer), residue_beads[i]));
    }

    const auto bead_atoms = bead_atom_lists(beads);
    const AtomToBead atom_to_bead = atom_to_bead_map(bead_atoms);
    auto connections = source_connections_from_mapping(bonds, atom_to_bead, residue_beads);

    const std::size_t middle = n >= 3 ? 1 : 0;
    const auto role_entry = [&](const char* role, std::size_t r) {
        return residue_template_from_beads(role, p.residues[r].resname, residue_beads[r], beads, atoms, bonds);
    };
    Json document{
        {"schema_version", "vorn-cg.mapping_template.v1"},
        {"name", mapping && mapping->repeat_unit_hint ? *mapping->repeat_unit_hint : request.name},
        {"generated_by", "vorn-cg.auto"},
        {"mapping_granularity", "residue_graph_partition"},
        {"strategy", mapping && mapping->strategy ? *mapping->strategy : "polymer_residue_graph"},
        {"target_bead_size", mapping && mapping->target_bead_size ? *mapping->target_bead_size : 4},
        {"preserve_functional_groups", mapping && mapping->preserve_functional_groups ? *mapping->preserve_functional_groups : true},
        {"terminal_aware", terminal},
        {"polymer_enabled", polymer},
        {"repeat_unit_hint", mapping && mapping->repeat_unit_hint ? Json(*mapping->repeat_unit_hint) : Json(nullptr)},
        {"residue_role_templates",
         {{"head", role_entry("head", 0)}, {"middle", role_entry("middle", middle)}, {"tail", role_entry("tail", n - 1)}}},
        {"validation", {{"require_connected_beads", true}, {"match_by", {"atom_name", "element", "local_graph"}}}},
    };

    Json provenance = source_mapping_provenance(request, handoff, p.residues, atoms, std::move(entries), atom_to_bead, "auto");
    append_bead_count_mismatch_warnings(mapping, p.residues, residue_beads, polymer, p.warnings);
    Json summary{
        {"bond_source", p.bond_source},
        {"aromaticity_source", p.bond_source == "inferred_distance" ? "geometry" : "explicit_or_geometry"},
        {"polymer_enabled", polymer},
        {"terminal_aware", terminal},
        {"residue_count", n},
        {"bond_count", bonds.size()},
        {"warning_count", p.warnings.size()},
        {"chemistry_hint_count", request.chemistry_hints.size()},
        {"residue_bead_counts", residue_bead_counts(p.residues, residue_beads, polymer)},
    };
    auto plan = source_backmap_plan(atoms, p.residues, bead_atoms, bonds, w);

    SourceMapping out;
    out.mapping = mapping_of(beads, std::move(connections));
    out.beads = std::move(beads);
    out.warnings = std::move(p.warnings);
    out.backmap_plan = std::move(plan);
    out.box_vectors = p.box;
    out.bonds = bonds;
    out.mapping_document = std::move(document);
    out.provenance = std::move(provenance);
    out.mapping_summary = std::move(summary);
    out.residue_count = n;
    carry_source_scope(out, p);
    return out;
}

// ---- index-file branch

SourceMapping build_ndx_source_mapping(const agent::SourceRequest& request, const agent::SourceHandoff& handoff, Prepared p) {
    if (!request.mapping || !request.mapping->ndx) throw CgError("mapping.mode=ndx requires mapping.ndx");
    const std::string& path = *request.mapping->ndx;
    const GromacsNdxMapping groups = read_gromacs_ndx_mapping(path);
    const auto& atoms = p.molecule.atoms;
    const auto& bonds = p.molecule.bonds;
    const bool polymer = source_polymer_enabled(request);
    const std::size_t n = p.residues.size();

    for (std::size_t g = 0; g < groups.atom_groups.size(); ++g)
        for (const auto atom : groups.atom_groups[g])
            if (atom >= atoms.size())
                throw CgError("mapping.ndx bead '" + groups.bead_names[g] + "' references atom index " + std::to_string(atom + 1) +
                              " but source has " + std::to_string(atoms.size()) + " atoms");

    std::vector<std::size_t> residue_of(atoms.size(), 0);
    for (std::size_t r = 0; r < n; ++r)
        for (const auto atom : p.residues[r].atom_indices) residue_of[atom] = r;

    std::vector<SourceBeadRecord> beads;
    ResidueBeads residue_beads(n);
    for (std::size_t g = 0; g < groups.atom_groups.size(); ++g) {
        const auto& group = groups.atom_groups[g];
        if (group.empty()) throw CgError("mapping.ndx bead '" + groups.bead_names[g] + "' contains no atoms");
        const std::size_t r = residue_of[group.front()];
        residue_beads[r].push_back(g);
        const auto& residue = p.residues[r];
        SourceBeadRecord record;
        record.name = groups.bead_names[g];
        record.bead_type = groups.bead_names[g];
        record.features = {"gromacs_ndx_mapping"};
        record.resname = residue.resname;
        record.chain = residue.chain;
        record.resid = residue.resid;
        record.atom_indices.assign(group.begin(), group.end());
        record.atom_names = trimmed_names(record.atom_indices, atoms);
        record.index = g;
        record.formal_charge = 0;
        record.center = mapped_bead_center(record.atom_indices, atoms, request.mass_weighted);
        beads.push_back(std::move(record));
    }

    std::vector<Json> entries;
    for (std::size_t r = 0; r < n; ++r)
        if (!residue_beads[r].empty()) entries.push_back(residue_entry(r, p.residues[r], residue_role(r, n, polymer), residue_beads[r]));
    const auto bead_atoms = bead_atom_lists(beads);
    const AtomToBead atom_to_bead = atom_to_bead_map(bead_atoms);
    auto connections = source_connections_from_atom_groups(bonds, groups.atom_groups, atoms.size());

    Json bead_docs = Json::array();
    for (const auto& b : beads)
        bead_docs.push_back(Json{{"name", b.name},
                                 {"atom_indices", b.atom_indices},
                                 {"atom_names", b.atom_names},
                                 {"resid", b.resid},
                                 {"resname", b.resname},
                                 {"chain", chain_text(b.chain)}});
    Json document{{"schema_version", "vorn-cg.ndx_mapping.v1"}, {"generated_by", "vorn-cg.ndx"}, {"source", path}, {"beads", std::move(bead_docs)}};
    Json provenance = source_mapping_provenance(request, handoff, p.residues, atoms, std::move(entries), atom_to_bead, "ndx");

    std::optional<backmap::BackmapPlan> plan;
    try {
        plan = source_backmap_plan(atoms, p.residues, bead_atoms, bonds, request.mass_weighted);
    } catch (const CgError&) {
        plan.reset();
    }
    Json summary{
        {"bond_source", "explicit_topology_or_coordinates_connectivity"},
        {"aromaticity_source", "not_applicable_ndx_mapping"},
        {"polymer_enabled", polymer},
        {"residue_count", n},
        {"bond_count", bonds.size()},
        {"warning_count", 0},
        {"chemistry_hint_count", request.chemistry_hints.size()},
        {"residue_bead_counts", residue_bead_counts(p.residues, residue_beads, polymer)},
    };

    SourceMapping out;
    out.mapping = mapping_of(beads, std::move(connections));
    out.beads = std::move(beads);
    out.backmap_plan = std::move(plan);
    out.box_vectors = p.molecule.box;
    out.bonds = bonds;
    out.mapping_document = std::move(document);
    out.provenance = std::move(provenance);
    out.mapping_summary = std::move(summary);
    out.residue_count = n;
    carry_source_scope(out, p);
    return out;
}

}  // namespace

Json load_mapping_template(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CgError("failed to read mapping template " + path + ": " + std::strerror(errno));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!vorn_common::is_valid_utf8(text)) throw CgError("failed to read mapping template " + path + ": stream did not contain valid UTF-8");
    Json document;
    try {
        document = Json::parse(text);
    } catch (const std::exception& e) {
        throw CgError("failed to parse mapping template " + path + ": " + e.what());
    }
    const auto version = document.is_object() ? document.find("schema_version") : document.end();
    if (!document.is_object() || version == document.end() || !version->is_string() ||
        version->get<std::string>() != "vorn-cg.mapping_template.v1")
        throw CgError("mapping template " + path + " must use schema_version vorn-cg.mapping_template.v1");
    return document;
}

SourceMapping build_source_mapping(const agent::SourceRequest& request, const agent::SourceHandoff& handoff) {
    if (request.mapping && request.mapping->mode == "template") return build_template_source_mapping(request, handoff);
    Prepared p = prepare_source(request, handoff);
    if (request.mapping && request.mapping->mode == "ndx") return build_ndx_source_mapping(request, handoff, std::move(p));
    return build_auto_source_mapping(request, handoff, std::move(p));
}

// ---- template replay

namespace {

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) out += ", ";
        out += "\"" + items[k] + "\"";
    }
    return out + "]";
}

}  // namespace

SourceMapping build_template_source_mapping(const agent::SourceRequest& request, const agent::SourceHandoff& handoff) {
    if (!request.mapping || !request.mapping->template_path) throw CgError("mapping.mode=template requires mapping.template");
    const auto& mapping = *request.mapping;
    const std::string& template_path = *mapping.template_path;
    const std::string policy = mapping.template_policy.value_or("strict_graph");
    const bool strict = policy == "strict_graph";
    const Json document = load_mapping_template(template_path);
    Prepared p = prepare_source(request, handoff);
    const auto& atoms = p.molecule.atoms;
    const auto& bonds = p.molecule.bonds;
    const std::size_t n = p.residues.size();
    const bool w = request.mass_weighted;

    std::vector<SourceBeadRecord> beads;
    std::vector<SourceBeadClassContext> contexts;
    ResidueBeads residue_beads(n);
    std::vector<Json> entries;
    for (std::size_t k = 0; k < n; ++k) {
        const auto& residue = p.residues[k];
        const std::string role = residue_role(k, n, true);
        const Json::json_pointer pointer("/residue_role_templates/" + role + "/beads");
        const Json* role_beads = document.contains(pointer) ? &document.at(pointer) : nullptr;
        if (!role_beads || !role_beads->is_array())
            throw CgError("mapping template is missing residue_role_templates." + role + ".beads");
        const std::string where = residue.resname + " " + std::to_string(residue.resid);
        for (const auto& bead : *role_beads) {
            const auto name_it = bead.is_object() ? bead.find("name") : bead.end();
            if (!bead.is_object() || name_it == bead.end() || !name_it->is_string()) throw CgError("mapping template bead requires name");
            const std::string name = name_it->get<std::string>();
            const auto type_it = bead.find("bead_type");
            const std::string bead_type = type_it != bead.end() && type_it->is_string() ? type_it->get<std::string>() : name;
            const auto names_it = bead.find("atom_names");
            if (names_it == bead.end() || !names_it->is_array()) throw CgError("mapping template bead " + name + " requires atom_names");
            std::vector<std::uint64_t> assigned;
            for (const auto& entry : *names_it) {
                if (!entry.is_string()) throw CgError("mapping template atom_names entries must be strings");
                const std::string wanted = entry.get<std::string>();
                std::vector<std::uint64_t> matches;
                for (const auto atom : residue.atom_indices)
                    if (quor_core::trim_ascii(atoms[atom].name) == wanted) matches.push_back(atom);
                if (matches.empty()) throw CgError("mapping template missing atom " + wanted + " in residue " + where);
                if (matches.size() > 1) throw CgError("mapping template atom " + wanted + " matched multiple atoms in residue " + where);
                assigned.push_back(matches.front());
            }
            if (strict) {
                std::vector<std::string> expected;
                if (const auto it = bead.find("elements"); it != bead.end() && it->is_array())
                    for (const auto& e : *it)
                        if (e.is_string()) expected.push_back(e.get<std::string>());
                if (!expected.empty()) {
                    std::vector<std::string> actual;
                    for (const auto atom : assigned) actual.push_back(source_atom_element(atoms[atom]));
                    if (expected != actual)
                        throw CgError("mapping template bead " + name + " element mismatch in residue " + where + ": expected " +
                                      quoted_list(expected) + ", got " + quoted_list(actual));
                }
                std::vector<std::pair<std::string, std::string>> local;
                if (const auto it = bead.find("local_bonds"); it != bead.end() && it->is_array()) {
                    for (const auto& e : *it) {
                        if (!e.is_array() || e.size() < 2 || !e[0].is_string() || !e[1].is_string()) continue;
                        std::string x = e[0].get<std::string>(), y = e[1].get<std::string>();
                        if (y < x) std::swap(x, y);
                        local.emplace_back(std::move(x), std::move(y));
                    }
                }
                std::sort(local.begin(), local.end());
                local.erase(std::unique(local.begin(), local.end()), local.end());
                if (!local.empty() && local != atom_name_bonds_for_group(assigned, atoms, bonds))
                    throw CgError("mapping template bead " + name + " local bond mismatch in residue " + where);
                if (const auto it = bead.find("connected"); it != bead.end() && it->is_boolean() && it->get<bool>() &&
                                                            !atom_group_is_connected(assigned, bonds))
                    throw CgError("mapping template bead " + name + " is disconnected in residue " + where);
            }
            SourceBeadRecord record;
            record.name = name;
            record.bead_type = bead_type;
            if (const auto it = bead.find("features"); it != bead.end() && it->is_array())
                for (const auto& f : *it)
                    if (f.is_string()) record.features.push_back(f.get<std::string>());
            if (const auto it = bead.find("formal_charge"); it != bead.end()) {
                if (const auto charge = vorn_common::json_integer(*it))
                    record.formal_charge = static_cast<std::int32_t>(static_cast<std::uint32_t>(*charge));
            }
            record.resname = residue.resname;
            record.chain = residue.chain;
            record.resid = residue.resid;
            record.atom_names = trimmed_names(assigned, atoms);
            record.atom_indices = std::move(assigned);
            record.index = beads.size();
            record.center = mapped_bead_center(record.atom_indices, atoms, w);
            residue_beads[k].push_back(beads.size());
            contexts.push_back(SourceBeadClassContext{role, name, k});
            beads.push_back(std::move(record));
        }
        entries.push_back(residue_entry(k, residue, role, residue_beads[k]));
    }

    const auto bead_atoms = bead_atom_lists(beads);
    const AtomToBead atom_to_bead = atom_to_bead_map(bead_atoms);
    const auto source_connections = source_connections_from_mapping(bonds, atom_to_bead, residue_beads);
    const bool assignment_only = policy == "assignment_only";
    auto connections = assignment_only ? template_authority_connections(residue_beads) : source_connections;
    const std::string connection_source = assignment_only ? "template_role_order" : "source_geometry";

    const BondedTermSet generated = template_bonded_term_set(beads.size(), connections, contexts);
    BondedClassing classing = resolve_bonded_classing(mapping.bonded_classing, generated, beads.size());
    if (classing.summary.is_object()) classing.summary["connection_source"] = connection_source;
    const auto copy = [&](const char* key) { return classing.summary.contains(key) ? classing.summary[key] : Json(nullptr); };
    Json parameter_classing{{"enabled", true},
                            {"class_source", copy("class_source")},
                            {"connection_source", connection_source},
                            {"raw_instance_counts", copy("raw_instance_counts")},
                            {"class_counts", copy("class_counts")},
                            {"unclassified_counts", copy("unclassified_counts")},
                            {"mode", copy("mode")}};

    if (assignment_only)
        p.warnings.push_back(Json{{"code", "vorn_cg.template_assignment_only"},
                                  {"severity", "info"},
                                  {"message", "template replay used atom-name assignment only; local graph, local bond, and "
                                              "connected-bead checks were skipped; bonded classes were derived from template "
                                              "bead role/order, not target source geometry"},
                                  {"template", template_path}});
    append_bead_count_mismatch_warnings(request.mapping, p.residues, residue_beads, true, p.warnings);

    Json replayed = document;
    if (replayed.is_object()) {
        const std::size_t unmapped = atoms.size() > atom_to_bead.size() ? atoms.size() - atom_to_bead.size() : 0;
        replayed["template_match_report"] = Json{{"status", "ok"},
                                                 {"template", template_path},
                                                 {"template_policy", policy},
                                                 {"residue_count", n},
                                                 {"matched_residues", n},
                                                 {"unmapped_atoms", unmapped},
                                                 {"missing_atoms", Json::array()},
                                                 {"extra_atoms", Json::array()}};
    }
    Json provenance = source_mapping_provenance(request, handoff, p.residues, atoms, std::move(entries), atom_to_bead, "template");
    auto plan = source_backmap_plan(atoms, p.residues, bead_atoms, bonds, w);
    Json summary{
        {"bond_source", "template"},
        {"aromaticity_source", "template"},
        {"template_policy", policy},
        {"polymer_enabled", true},
        {"residue_count", n},
        {"bond_count", source_connections.size()},
        {"source_bond_source", p.bond_source},
        {"template_connection_source", connection_source},
        {"bonded_classing_summary", classing.summary},
        {"bonded_parameter_classing", std::move(parameter_classing)},
        {"warning_count", p.warnings.size()},
        {"chemistry_hint_count", request.chemistry_hints.size()},
        {"residue_bead_counts", residue_bead_counts(p.residues, residue_beads, true)},
    };

    SourceMapping out;
    out.mapping = mapping_of(beads, std::move(connections));
    out.beads = std::move(beads);
    out.warnings = std::move(p.warnings);
    out.backmap_plan = std::move(plan);
    out.bonded_terms = std::move(classing.terms);
    out.box_vectors = p.box;
    out.bonds = bonds;
    out.mapping_document = std::move(replayed);
    out.provenance = std::move(provenance);
    out.mapping_summary = std::move(summary);
    out.residue_count = n;
    carry_source_scope(out, p);
    return out;
}

}  // namespace vorn_cg::source_map
