/*
 * Turns a finished mapping into the output files of a run: the coarse-grained PDB, bonded
 * statistics, the Martini .itp and .top, a parameter map and, for all-atom sources, a readiness
 * report. Small molecules and all-atom sources follow parallel paths, in which text builders
 * produce the content and a writer function decides by the output settings what reaches the disk.
 * A file is written first and then entered in the shared artifact list, so an entry stands for a
 * write that succeeded. The .itp text is split into molecule types before it is written, and the
 * .top comes last because it needs the molecule counts of that split. Atom names are built the
 * same way for PDB and .itp, and must stay so for the two files to match.
 */
#include "vorn_cg/agent/execution/artifacts.hpp"
#include "vorn_common/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "quor_core/pbc_math.hpp"
#include "vorn_common/text_util.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_common/json_text.hpp"
#include "vorn_cg/source_map/mapping.hpp"
#include "vorn_structure/pdb.hpp"

namespace vorn_cg::agent {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {


std::string element_of_bead(std::string_view name) {
    if (name.starts_with('P')) return "P";
    if (name.starts_with('N')) return "N";
    return "C";
}

// One ATOM line in the structure writer's columns; numbers that do not fit their fields wrap as
// GROMACS writes them, so every field keeps its columns whatever the system's size.
std::string atom_line(std::size_t serial, std::string_view atom, std::string_view residue, std::string_view chain,
                      std::int64_t resid, const std::array<float, 3>& p, std::string_view element) {
    std::string out;
    vorn_structure::append_pdb_atom_line(out, static_cast<std::int64_t>(serial), atom, residue, chain, resid,
                                         {p[0], p[1], p[2]}, element);
    return out;
}

// Serials past 99,999 wrap and so name no bead unambiguously: bonds between such beads are left
// to the topology.
std::string conect_lines(const BeadPairs& connections) {
    std::string out;
    // Indices count from 0 and serials from 1, so the limit keeps serials up to 99,999: the pair
    // (0, 99998) is written as 1 and 99999, while (0, 99999) would need serial 100,000 and is
    // skipped. Padding to five places keeps the fixed columns.
    for (const auto& [i, j] : connections)
        if (std::max(i, j) < 99999)
            out += "CONECT" + pad_left(std::to_string(i + 1), 5) + pad_left(std::to_string(j + 1), 5) + "\n";
    return out;
}

// An unknown distance is written as null, which keeps the key in the report and cannot be mistaken
// for a distance of zero.
Json optional_distance(const std::optional<double>& d) { return d ? Json(*d) : Json(nullptr); }

}  // namespace

// The result is meant for documents and messages. Bytes that are not valid UTF-8 are replaced, so
// it may not name the file again; file access keeps using the path object.
std::string path_text(const fs::path& path) { return vorn_common::text::lossy_utf8(path.native()); }

void append_artifact(ArtifactList& artifacts, const fs::path& path, std::string kind) {
    artifacts.push_back(ArtifactEntry{path_text(path), std::move(kind)});
}

// Missing folders of the path are made, as the output check before the run foresaw.
void write_text_file(const fs::path& path, std::string_view text) {
    // File errors are rethrown as CgError with the path in front, so callers see one error type
    // and the message tells which of the several outputs failed.
    try {
        vorn_common::write_output_file(path, text);
    } catch (const vorn_common::FileError& e) {
        throw CgError(path_text(path) + ": " + e.reason());
    }
}

void write_json_file(const fs::path& path, const Json& value) { write_text_file(path, vorn_common::dump_indented_json(value)); }

// A relative path is taken from the base, not from the working directory: "cg/a.pdb" under "out"
// becomes "out/cg/a.pdb", while "/data/a.pdb" stays as it is.
fs::path resolve_output_path(const fs::path& base, const fs::path& path) {
    return path.is_absolute() ? path : base / path;
}

// ---------------------------------------------------------------------------------------------
// Statistics and the system topology

void write_bonded_stats(const std::string& name, const fs::path& out_dir, ArtifactList& artifacts,
                        const BondedStats& stats) {
    // Bonds alone produce just this file, and empty statistics produce no file and no artifact
    // entry.
    if (!stats.bonds.empty()) {
        const auto path = out_dir / (name + "_bond_stats.json");
        write_text_file(path, to_json_text(stats.bonds));
        append_artifact(artifacts, path, "bond_stats_json");
    }
    // The combined file appears as soon as there is an angle or a dihedral. It repeats the bonds,
    // so a reader of this file does not need the other one as well.
    if (!stats.angles.empty() || !stats.dihedrals.empty()) {
        // The lists start as explicit arrays, because a default JSON value is null: a molecule
        // with angles but no dihedrals then gets "dihedrals": [].
        Json bonds = Json::array(), angles = Json::array(), dihedrals = Json::array();
        for (const auto& s : stats.bonds)
            bonds.push_back(Json{{"bead_i", s.bead_i}, {"bead_j", s.bead_j}, {"mean", s.mean}, {"std", s.std},
                                 {"samples", s.samples}});
        for (const auto& s : stats.angles)
            angles.push_back(Json{{"bead_i", s.bead_i}, {"bead_j", s.bead_j}, {"bead_k", s.bead_k},
                                  {"mean_deg", s.mean_deg}, {"std_deg", s.std_deg}, {"samples", s.samples}});
        for (const auto& s : stats.dihedrals)
            dihedrals.push_back(Json{{"bead_i", s.bead_i}, {"bead_j", s.bead_j}, {"bead_k", s.bead_k},
                                     {"bead_l", s.bead_l}, {"mean_deg", s.mean_deg}, {"std_deg", s.std_deg},
                                     {"samples", s.samples}});
        const auto path = out_dir / (name + "_bonded_stats.json");
        write_json_file(path, Json{{"bonds", std::move(bonds)}, {"angles", std::move(angles)},
                                   {"dihedrals", std::move(dihedrals)}});
        append_artifact(artifacts, path, "bonded_stats_json");
    }
}

void write_topology_top(const std::string& name, const OutputSettings& output,
                        const std::optional<ForcefieldRequest>& forcefield, ArtifactList& artifacts,
                        const std::vector<MoleculeCount>& molecules) {
    // Leaving here also skips the force field below, so its files are materialized just for a run
    // that writes a .top.
    if (!output.write_topology_top) return;
    const auto top = output.out_dir / (name + "_martini.top");
    std::vector<std::string> includes;
    // The force field has to be materialized before rendering, since the include paths of the .top
    // come from its result. Without one the include list stays empty.
    if (forcefield) {
        const auto materialized = materialize_request_forcefield(*forcefield, output.out_dir);
        append_artifact(artifacts, materialized.manifest_path, "forcefield_manifest_json");
        append_artifact(artifacts, materialized.root, "forcefield_directory");
        includes = materialized.include_paths;
    }
    // The .itp is named without a folder because it belongs beside the .top in out_dir. The suffix
    // "_martini.itp" must stay the same as in the two functions that write that file.
    write_text_file(top, render_martini_top(name, name + "_martini.itp", includes, molecules));
    append_artifact(artifacts, top, "martini_topology_top");
}

// ---------------------------------------------------------------------------------------------
// SMILES molecules

namespace {

// The atoms' positions: those given, else the seed-42 conformer the plans embed (none when it
// cannot be made).
std::optional<std::vector<std::array<double, 3>>> smiles_atom_positions(
    const SmilesMolecule& smiles, const std::optional<std::vector<std::array<double, 3>>>& positions) {
    if (positions) return *positions;
    // The fixed seed ties the conformer to the molecule, so the bead positions and the backmap
    // plan, which both come through here, start from the same embedding.
    const auto flat = embed_smiles_coordinates(smiles, 42);
    // The embedding is a flat x, y, z list; a length that is not a multiple of three cannot be cut
    // into atoms and counts as having no positions.
    if (!flat || flat->size() % 3 != 0) return std::nullopt;
    std::vector<std::array<double, 3>> xyz;
    // Takes three numbers per atom: six values give i = 0 and i = 3, hence two atoms.
    for (std::size_t i = 0; i + 2 < flat->size(); i += 3) xyz.push_back({(*flat)[i], (*flat)[i + 1], (*flat)[i + 2]});
    return xyz;
}

}  // namespace

std::optional<backmap::BackmapPlan> small_molecule_backmap_plan(
    const SmilesMolecule& smiles, const std::vector<std::vector<std::size_t>>& bead_atoms,
    const std::optional<std::vector<std::array<double, 3>>>& positions, bool mass_weighted) {
    // The SMILES atoms are dressed up as records of a one-residue structure, so that the plan
    // builder for all-atom sources can be reused for small molecules.
    const Molecule& molecule = smiles.molecule;
    const auto given = smiles_atom_positions(smiles, positions);
    if (!given) return std::nullopt;
    const std::vector<std::array<double, 3>>& xyz = *given;
    // Positions are matched to atoms by index alone, so a differing count yields no plan rather
    // than a shifted one.
    if (xyz.size() != molecule.atom_count()) return std::nullopt;
    std::vector<vorn_structure::AtomRecord> atoms;
    atoms.reserve(xyz.size());
    for (std::size_t i = 0; i < xyz.size(); ++i) {
        const auto& a = molecule.atom(i);
        vorn_structure::AtomRecord r;
        // The number is the atom's place in the molecule, not a count per element: C, C, O become
        // C1, C2, O3. That keeps the names distinct within the residue.
        r.name = a.symbol + std::to_string(i + 1);
        r.element = a.symbol;
        r.resname = "MOL";
        r.resid = 1;
        r.chain = U'A';
        r.charge = static_cast<float>(a.formal_charge);
        r.mol_id = 1;
        r.record_kind = vorn_structure::RecordKind::Hetatm;
        r.position = {static_cast<float>(xyz[i][0]), static_cast<float>(xyz[i][1]), static_cast<float>(xyz[i][2])};
        atoms.push_back(std::move(r));
    }
    std::vector<vorn_structure::BondPair> bonds;
    bonds.reserve(molecule.bonds().size());
    for (const auto& b : molecule.bonds()) bonds.emplace_back(b.first, b.second);
    // All atoms share residue name, number and chain, so they describe a single residue to the
    // grouping done here.
    const auto residues = source_map::source_residues(atoms);
    std::vector<std::vector<std::uint64_t>> beads;
    beads.reserve(bead_atoms.size());
    // The indices are copied element by element because the plan builder takes 64-bit unsigned
    // indices, while the mapping holds std::size_t.
    for (const auto& b : bead_atoms) beads.emplace_back(b.begin(), b.end());
    return source_map::source_backmap_plan(atoms, residues, beads, bonds, mass_weighted);
}

std::optional<std::vector<std::array<float, 3>>> small_molecule_bead_positions(
    const SmilesMolecule& smiles, const std::vector<std::vector<std::size_t>>& bead_atoms,
    const std::optional<std::vector<std::array<double, 3>>>& positions) {
    // Uses the same source of atom positions as the backmap plan, so the beads and the plan agree
    // on the conformer.
    const auto given = smiles_atom_positions(smiles, positions);
    if (!given) return std::nullopt;
    const std::vector<std::array<double, 3>>& xyz = *given;
    if (xyz.size() != smiles.molecule.atom_count()) return std::nullopt;
    std::vector<std::array<float, 3>> out;
    out.reserve(bead_atoms.size());
    for (const auto& atoms : bead_atoms) {
        // One unusable bead gives up the whole result. Skipping it would shift the beads after it,
        // and callers look positions up by bead index. An empty bead would also mean a division by
        // zero below.
        if (atoms.empty()) return std::nullopt;
        std::array<double, 3> sum{0.0, 0.0, 0.0};
        for (const std::size_t a : atoms) {
            // Checked before the access, since the bead lists come from the caller and may name an
            // atom the molecule does not have.
            if (a >= xyz.size()) return std::nullopt;
            for (int k = 0; k < 3; ++k) sum[k] += xyz[a][k];
        }
        // The bead sits at the plain average of its atoms, without mass weights: atoms at x = 0.0,
        // 1.5 and 3.0 put it at 1.5. Sums are kept in double and narrowed at the end.
        const double n = static_cast<double>(atoms.size());
        out.push_back({static_cast<float>(sum[0] / n), static_cast<float>(sum[1] / n), static_cast<float>(sum[2] / n)});
    }
    return out;
}

std::string small_molecule_pdb_text(const std::string& name, const MappingResult& mapping,
                                    const std::optional<std::vector<std::array<float, 3>>>& bead_positions) {
    const auto residue = topology_molecule_name(name);
    std::string out = "REMARK Generated by vorn-cg\n";
    // The remark tells a reader of the file that the beads lie on an artificial line and do not
    // show the molecule's shape.
    if (!bead_positions)
        out += "REMARK Coordinates are deterministic scaffold positions; prefer mapped trajectory/GRO when available.\n";
    for (std::size_t i = 0; i < mapping.bead_types.size(); ++i) {
        // The fallback puts beads 4.7 apart along x, at 0, 4.7, 9.4 and so on, so no two coincide.
        // It also serves beads beyond the end of a position list that is too short.
        std::array<float, 3> p{static_cast<float>(i) * 4.7f, 0.0f, 0.0f};
        if (bead_positions && i < bead_positions->size()) p = (*bead_positions)[i];
        const auto& bead = mapping.bead_types[i];
        // Serial and atom name both derive from i, and the .itp builder derives its rows the same
        // way; a change to one has to be made in the other. All beads belong to residue 1 of chain
        // A.
        out += atom_line(i + 1, pdb_atom_name(bead, i), residue, "A", 1, p, element_of_bead(bead));
    }
    out += conect_lines(mapping.connections);
    out += "END\n";
    return out;
}

std::string small_molecule_itp_text(const std::string& name, const OutputSettings& output, const MappingResult& mapping,
                                    const BondedStats& stats, const ReferenceTargetSet* targets,
                                    const OptimizationReport* report) {
    const auto molecule = topology_molecule_name(name);
    std::string out;
    // The sections are appended in a fixed order: molecule type, atoms, bonded terms, exclusions.
    // The later ones refer to beads by the row numbers that the atoms section sets.
    push_moleculetype(out, name, output.exclusion_mode);
    push_atoms_header(out);
    for (std::size_t i = 0; i < mapping.bead_types.size(); ++i) {
        // A charge list shorter than the bead list is allowed; beads without an entry are written
        // with charge 0.
        const double charge = i < mapping.bead_formal_charges.size() ? mapping.bead_formal_charges[i] : 0;
        // The atom names of the coordinates written beside it, so that grompp finds them matching.
        push_atom_row(out, i + 1, mapping.bead_types[i], 1, molecule, pdb_atom_name(mapping.bead_types[i], i), charge);
    }
    // With reference targets the bonded terms are written in groups from those targets; without
    // them they come one by one from the connections and the measured statistics. The optimization
    // report is passed on in both cases.
    if (targets != nullptr)
        render_grouped_bonded_sections(out, *targets, report, output.dihedrals_enabled);
    else
        render_per_term_bonded_sections(out, mapping.connections, stats, report, output.dihedrals_enabled);
    // The exclusions are worked out on the links of the bonded terms as well as the connections,
    // using the same molecule_links call that the splitting step uses, so both see the same
    // molecules.
    render_exclusions(out, mapping.bead_types.size(),
                      molecule_links(mapping.connections, targets, stats, output.dihedrals_enabled), output.exclusion_mode,
                      output.n_hops);
    return out;
}

void write_small_molecule_artifacts(const SmallMoleculeOutputs& in, ArtifactList& artifacts) {
    const auto& name = in.request.name;
    const auto& out_dir = in.output.out_dir;
    // A path given in the request takes the place of the default name, and if relative it is
    // placed under the output folder.
    if (in.output.write_cg_pdb) {
        const auto path =
            in.output.cg_pdb ? resolve_output_path(out_dir, *in.output.cg_pdb) : out_dir / (name + "_cg.pdb");
        write_text_file(path, small_molecule_pdb_text(name, in.mapping, in.bead_positions));
        append_artifact(artifacts, path, "coarse_grained_pdb");
    }
    write_bonded_stats(name, out_dir, artifacts, in.stats);
    SplitTopology topology;
    // The split is needed for either file: the .itp takes its text and the .top its molecule
    // counts. It therefore runs even when just the .top is wanted.
    if (in.output.write_topology_itp || in.output.write_topology_top)
        topology = split_molecule_types(small_molecule_itp_text(name, in.output, in.mapping, in.stats, in.targets, in.report),
                                        name, in.mapping.bead_types.size(),
                                        molecule_links(in.mapping.connections, in.targets, in.stats, in.output.dihedrals_enabled));
    if (in.output.write_topology_itp) {
        const auto path = out_dir / (name + "_martini.itp");
        write_text_file(path, topology.itp);
        append_artifact(artifacts, path, "martini_topology_itp");
        // The map refers to the places of terms in the split .itp, so it is offered just when that
        // file is written too.
        if (in.output.write_bonded_parameter_map) {
            const auto map_path = out_dir / (name + "_bonded_parameter_map.json");
            write_json_file(map_path,
                            bonded_parameter_map_json(in.request, in.mapping, in.stats, in.targets, in.report, &topology.places,
                                                      in.output.dihedrals_enabled));
            append_artifact(artifacts, map_path, "bonded_parameter_map_json");
        }
    }
    // Called without a condition because the function checks its own switch. When that switch is
    // on, the split above has run and the molecule counts are filled in.
    write_topology_top(name, in.output, in.forcefield, artifacts, topology.molecules);
}

// ---------------------------------------------------------------------------------------------
// All-atom sources

std::optional<double> max_bonded_distance(const std::vector<std::array<float, 3>>& positions, const BeadPairs& pairs) {
    // Stays empty until a pair with two valid indices has been measured, so "no bond to measure"
    // is distinct from a distance of zero.
    std::optional<double> best;
    for (const auto& [i, j] : pairs) {
        // Connections may name beads that have no position, for example when the position list is
        // short; such pairs are left out of the maximum.
        if (i >= positions.size() || j >= positions.size()) continue;
        double sum = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double d = static_cast<double>(positions[i][k] - positions[j][k]);
            sum += d * d;
        }
        const double distance = std::sqrt(sum);
        // The NaN test keeps a bad first distance from sticking, since any comparison with NaN is
        // false: NaN followed by 4.7 gives 4.7. A NaN after a number is not taken over, so the
        // result is NaN just when every measured distance was.
        if (!best || std::isnan(*best) || distance > *best) best = distance;
    }
    return best;
}

UnwrappedCoordinates unwrap_by_bonded_graph(const source_map::SourceMapping& mapping,
                                            const std::optional<std::vector<std::array<float, 3>>>& bead_positions,
                                            bool unwrap_requested) {
    UnwrappedCoordinates out;
    // Positions passed in take precedence over the centers stored in the mapping. In either case
    // the work is done on a copy, and the mapping stays unchanged.
    if (bead_positions) {
        out.positions = *bead_positions;
    } else {
        for (const auto& b : mapping.beads) out.positions.push_back(b.center);
    }
    // Without coordinates there is nothing to measure, so the report gives a reason and null
    // distances.
    if (out.positions.empty()) {
        out.report = Json{{"unwrap_applied", false},
                          {"reason", "no_coordinates"},
                          {"max_bonded_distance_before_angstrom", nullptr},
                          {"max_bonded_distance_after_angstrom", nullptr}};
        return out;
    }
    const auto& connections = mapping.mapping.connections;
    // Has to be measured before the walk moves any bead, as it is the reference against which the
    // report shows the effect.
    const auto before = max_bonded_distance(out.positions, connections);
    const bool has_box = mapping.box_vectors.has_value();
    // Unwrapping needs both the request and a box. Otherwise the positions go back unchanged and
    // the same distance is reported before and after; the two flags in the report show which
    // condition was missing.
    if (!unwrap_requested || !has_box) {
        out.report = Json{{"unwrap_requested", unwrap_requested},
                          {"unwrap_applied", false},
                          {"box_vectors_available", has_box},
                          {"max_bonded_distance_before_angstrom", optional_distance(before)},
                          {"max_bonded_distance_after_angstrom", optional_distance(before)}};
        return out;
    }
    if (!connections.empty()) {
        const auto n = out.positions.size();
        // Each connection is entered in both directions, so the walk can reach a whole molecule
        // from whichever of its beads it starts at.
        std::vector<std::vector<std::size_t>> adjacency(n);
        for (const auto& [i, j] : connections) {
            if (i >= n || j >= n) continue;
            adjacency[i].push_back(j);
            adjacency[j].push_back(i);
        }
        quor_core::FrameBox box;
        box.kind = quor_core::FrameBox::Kind::Triclinic;
        // The box vectors are copied row by row, and the box is declared triclinic so that the
        // full matrix counts, slanted edges included.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) box.matrix[r][c] = (*mapping.box_vectors)[r][c];
        const auto old = out.positions;
        std::vector<char> visited(n, 0);
        std::vector<std::size_t> stack;
        // Each unvisited bead starts a walk over its connected part and keeps its own position.
        // The other beads of the part are placed relative to it, and separate molecules are not
        // moved towards one another.
        for (std::size_t s = 0; s < n; ++s) {
            if (visited[s]) continue;
            // Beads are marked when they are placed, not when they leave the stack, so in a ring a
            // bead reached from two sides is still placed once.
            visited[s] = 1;
            stack.push_back(s);
            while (!stack.empty()) {
                const auto b = stack.back();
                stack.pop_back();
                for (const auto c : adjacency[b]) {
                    if (visited[c]) continue;
                    // The step starts from the bead's new position, so shifts add up along a chain
                    // that crosses the boundary more than once.
                    const quor_core::Vec3d from{out.positions[b][0], out.positions[b][1], out.positions[b][2]};
                    const quor_core::Vec3d to{old[c][0], old[c][1], old[c][2]};
                    quor_core::Vec3d d;
                    try {
                        // Gives the shortest step to a periodic copy of the neighbour. In a
                        // rectangular box 50 wide, a bead at x = 49 bonded to one at x = 1 gives a
                        // step of +2, so the neighbour is put at 51 and their distance drops from
                        // 48 to 2.
                        d = quor_core::minimum_image_vector(from, to, box, 1.0);
                    } catch (const std::exception& e) {
                        // Failures of the box arithmetic, whatever their type, reach the caller as
                        // a CgError that names the step.
                        throw CgError("failed to unwrap source CG coordinates: " + std::string(e.what()));
                    }
                    for (int k = 0; k < 3; ++k)
                        out.positions[c][k] = out.positions[b][k] + static_cast<float>(d[k]);
                    visited[c] = 1;
                    stack.push_back(c);
                }
            }
        }
    }
    // Measured over the same connections as before, so the two numbers can be compared. A value
    // still large afterwards points to a bond the walk did not follow, such as the closing bond of
    // a ring that spans the box.
    const auto after = max_bonded_distance(out.positions, connections);
    out.report = Json{{"unwrap_requested", true},
                      {"unwrap_applied", true},
                      {"box_vectors_available", true},
                      {"max_bonded_distance_before_angstrom", optional_distance(before)},
                      {"max_bonded_distance_after_angstrom", optional_distance(after)}};
    return out;
}

namespace {

// Each bead's place within its molecule (connected part of `links`): atom names count within the
// molecule, so that copies of one molecule read alike and share one molecule type.
std::vector<std::size_t> index_within_molecule(std::size_t bead_count, const BeadPairs& links) {
    std::vector<std::size_t> out(bead_count, 0);
    // Numbering restarts in each part: the parts {0, 1, 2} and {3, 4, 5} give 0, 1, 2, 0, 1, 2.
    for (const auto& part : bead_graph_parts(bead_count, links))
        for (std::size_t k = 0; k < part.size(); ++k) out[part[k]] = k;
    return out;
}

// The reference targets the .itp is written from: the caller's, else those derived from the
// source mapping's bonded terms (held in `derived`), else none.
const ReferenceTargetSet* written_targets(const source_map::SourceMapping& mapping, const ReferenceTargetSet* targets,
                                          std::optional<ReferenceTargetSet>& derived) {
    // Targets that are already set come back unchanged, so passing the result through a second
    // time derives nothing again.
    if (targets != nullptr || !mapping.bonded_terms) return targets;
    derived = reference_targets_from_source_terms(mapping, *mapping.bonded_terms);
    // The returned pointer points into `derived`, which belongs to the caller and must live as
    // long as the pointer is used.
    return &*derived;
}

// A bead index beyond the table falls back to the index itself, so a name can still be formed.
std::size_t local_index(const std::vector<std::size_t>& local, std::size_t i) { return i < local.size() ? local[i] : i; }

}  // namespace

std::string source_pdb_text(const source_map::SourceMapping& mapping, const std::vector<std::array<float, 3>>& positions,
                            const BeadPairs* links) {
    // Without links from the caller the molecules follow from the bead connections alone. The
    // artifact writer passes its wider set of links, so that the atom names agree with those in
    // the .itp.
    const auto local =
        index_within_molecule(mapping.mapping.bead_types.size(), links ? *links : mapping.mapping.connections);
    std::string out = "REMARK Generated by vorn-cg\n";
    if (positions.empty()) out += "REMARK Coordinates are residue bead centers from source coordinates.\n";
    for (const auto& bead : mapping.beads) {
        // The bead's own index, not its place in the loop, selects its serial, name and position,
        // so the lookups hold even if the beads are listed in another order.
        const auto i = static_cast<std::size_t>(bead.index);
        // A bead without an entry in `positions` is drawn at its stored center, which also covers
        // an empty list.
        const auto p = i < positions.size() ? positions[i] : bead.center;
        out += atom_line(i + 1, pdb_atom_name(bead.name, local_index(local, i)), bead.resname,
                         source_map::chain_text(bead.chain), bead.resid, p, element_of_bead(bead.name));
    }
    // Bonds are drawn from the mapping's connections. The extra links of angles and other bonded
    // terms serve the naming of molecules and are not shown as bonds.
    out += conect_lines(mapping.mapping.connections);
    out += "END\n";
    return out;
}

std::string source_itp_text(const std::string& name, const OutputSettings& output, const source_map::SourceMapping& mapping,
                            const BondedStats& stats, const ReferenceTargetSet* targets, const OptimizationReport* report) {
    std::optional<ReferenceTargetSet> derived;
    // Must come before the links are computed, because the derived targets can join beads that the
    // connections alone leave apart.
    targets = written_targets(mapping, targets, derived);
    const std::size_t n = mapping.mapping.bead_types.size();
    // One set of links serves both the atom names and the exclusions, so both work on the same
    // division into molecules.
    const auto links = molecule_links(mapping.mapping.connections, targets, stats, output.dihedrals_enabled);
    std::string out;
    push_moleculetype(out, name, output.exclusion_mode);
    push_atoms_header(out);
    const auto local = index_within_molecule(n, links);
    for (const auto& bead : mapping.beads) {
        const auto i = static_cast<std::size_t>(bead.index);
        // Residue numbers below 1 are raised to 1, so 0 and -3 both become 1, and residue names
        // are cut to their first eight characters. The row number comes from the bead's index, as
        // the serial does in the PDB.
        push_atom_row(out, i + 1, bead.bead_type, std::max<std::int64_t>(bead.resid, 1), first_chars(bead.resname, 8),
                      pdb_atom_name(bead.name, local_index(local, i)), static_cast<double>(bead.formal_charge));
    }
    // The choice follows the resolved targets, so a source mapping with its own bonded terms gets
    // grouped sections even when the caller passed no targets.
    if (targets != nullptr)
        render_grouped_bonded_sections(out, *targets, report, output.dihedrals_enabled);
    else
        render_per_term_bonded_sections(out, mapping.mapping.connections, stats, report, output.dihedrals_enabled);
    render_exclusions(out, n, links, output.exclusion_mode, output.n_hops);
    return out;
}

void write_source_artifacts(const SourceOutputs& in, ArtifactList& artifacts) {
    const auto& name = in.request.name;
    const auto& out_dir = in.output.out_dir;
    // One molecule is what the bead connections and the bonded rows of the .itp hold together;
    // the CG PDB names its atoms by the same molecules.
    std::optional<ReferenceTargetSet> derived;
    // `derived` is declared in this function because `targets` may point into it until the .itp
    // text has been built.
    const ReferenceTargetSet* targets = written_targets(in.mapping, in.targets, derived);
    const auto links = molecule_links(in.mapping.mapping.connections, targets, in.stats, in.output.dihedrals_enabled);
    if (in.output.write_cg_pdb) {
        const auto path =
            in.output.cg_pdb ? resolve_output_path(out_dir, *in.output.cg_pdb) : out_dir / (name + "_cg.pdb");
        // Unwrapping affects the PDB and the readiness report; the topology is built from the
        // mapping and does not see the moved positions.
        const auto coordinates = unwrap_by_bonded_graph(in.mapping, in.bead_positions, in.output.unwrap_polymer);
        // The links are handed over so that the PDB counts its atom names within the same
        // molecules as the .itp.
        write_text_file(path, source_pdb_text(in.mapping, coordinates.positions, &links));
        append_artifact(artifacts, path, "coarse_grained_pdb");
        // These two modes are the ones for which the report announces explicit exclusions; any
        // other mode name gives false.
        const bool explicit_mode = in.output.exclusion_mode == "explicit_all_intra" ||
                                   in.output.exclusion_mode == "explicit_nhop";
        // Sums up the coordinates and the topology settings for whoever sets up a simulation. It
        // is written along with the PDB because it carries the unwrapping report of those
        // coordinates.
        const Json readiness{
            {"schema_version", "vorn-cg.simulation-readiness.v1"},
            {"name", name},
            {"coordinate_output", coordinates.report},
            {"topology_output",
             {{"exclusions",
               {{"mode", in.output.exclusion_mode},
                {"n_hops", in.output.n_hops},
                {"explicit_exclusions_expected", explicit_mode}}},
              {"dihedrals",
               {{"enabled", in.output.dihedrals_enabled},
                {"default", in.output.dihedrals_requested ? "request" : "disabled_for_generated_topology_stability"}}},
              {"bead_count", in.mapping.mapping.bead_types.size()},
              {"bond_count", in.mapping.mapping.connections.size()}}}};
        const auto readiness_path = out_dir / (name + "_simulation_readiness.json");
        write_json_file(readiness_path, readiness);
        append_artifact(artifacts, readiness_path, "simulation_readiness_json");
    }
    write_bonded_stats(name, out_dir, artifacts, in.stats);
    SplitTopology topology;
    // The resolved targets are passed in, so source_itp_text does not derive them again, and the
    // links used for splitting are the ones computed above.
    if (in.output.write_topology_itp || in.output.write_topology_top)
        topology = split_molecule_types(source_itp_text(name, in.output, in.mapping, in.stats, targets, in.report), name,
                                        in.mapping.mapping.bead_types.size(), links);
    if (in.output.write_topology_itp) {
        const auto path = out_dir / (name + "_martini.itp");
        write_text_file(path, topology.itp);
        append_artifact(artifacts, path, "martini_topology_itp");
        // As for small molecules, the map depends on the places recorded by the split and so
        // accompanies the .itp.
        if (in.output.write_bonded_parameter_map) {
            const auto map_path = out_dir / (name + "_bonded_parameter_map.json");
            write_json_file(map_path,
                            source_bonded_parameter_map_json(in.request, in.mapping, in.stats, in.targets, in.report,
                                                             &topology.places, in.output.dihedrals_enabled));
            append_artifact(artifacts, map_path, "bonded_parameter_map_json");
        }
    }
    // Comes last, as it takes the molecule counts of the split; its own switch decides whether
    // anything is written.
    write_topology_top(name, in.output, in.forcefield, artifacts, topology.molecules);
}

}  // namespace vorn_cg::agent
