#pragma once
// Source mapping: an all-atom source structure turned into coarse-grained beads. The source is read,
// optionally cut to a selection, its bonds are settled (explicit, or inferred from distances) and its
// atoms grouped into residues; then beads come from one of three modes: automatic (each residue
// partitioned by the molecule mapper, beads named by residue role), a GROMACS index file (one bead
// per section) or the replay of a mapping template. Every mode returns the beads with their
// connections, warnings, a provenance document, its mapping document and a backmap plan; the
// template mode also generates bonded terms grouped into parameter classes.
//
// Failures throw CgError with one message; a warning whose policy is exactly "error" becomes a
// failure whose message is the warning object as compact JSON text. JSON documents are generic
// values (keys in byte order). Lengths are in ångström.

#include "quor_core/system.hpp"
#include "vorn_cg/backmap/reconstruct.hpp"
#include "vorn_cg/model/bonded_terms.hpp"
#include "vorn_cg/model/mapping.hpp"
#include "vorn_cg/source_map/request.hpp"
#include "vorn_structure/records.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_cg::source_map {

using vorn_structure::AtomRecord;
using vorn_structure::BondPair;
using vorn_structure::Mat3;
using vorn_structure::MoleculeData;
using Json = nlohmann::json;
using Warnings = std::vector<Json>;
using AtomToBead = std::map<std::uint64_t, std::uint64_t>;
using BeadPair = std::pair<std::size_t, std::size_t>;

// One residue of the source, in order of its first atom.
struct SourceResidue {
    std::string resname;  // trimmed; "MOL" when blank
    char32_t chain = U'A';  // a blank chain reads as 'A'
    std::int32_t resid = 0;
    std::vector<std::uint64_t> atom_indices;

    bool operator==(const SourceResidue&) const = default;
};

struct SourceBeadRecord {
    std::string name;
    std::string bead_type;
    std::vector<std::string> features;
    std::string resname;
    std::vector<std::uint64_t> atom_indices;
    std::vector<std::string> atom_names;  // trimmed
    std::uint64_t index = 0;
    char32_t chain = U'A';
    std::int32_t formal_charge = 0;
    std::int32_t resid = 0;
    std::array<float, 3> center{};
};

// The classing context of one bead of a template replay.
struct SourceBeadClassContext {
    std::string role;
    std::string bead_name;
    std::uint64_t residue_index = 0;
};

struct SourceMapping {
    MappingResult mapping;
    std::vector<SourceBeadRecord> beads;
    Warnings warnings;
    std::optional<backmap::BackmapPlan> backmap_plan;
    std::optional<BondedTermSet> bonded_terms;
    std::optional<Mat3> box_vectors;
    std::vector<BondPair> bonds;  // the settled bonds of the mapped atoms
    Json mapping_document;
    Json provenance;
    Json mapping_summary;
    std::uint64_t residue_count = 0;
    std::uint64_t atom_count = 0;          // the mapped atoms: the source's, or its selection's
    std::uint64_t source_atom_count = 0;   // the source's atoms before the selection
    // The source atoms the selection kept, ascending (their positions in the source); empty when
    // every atom is mapped.
    std::vector<std::uint64_t> selected_atoms;
};

// ---- atoms, residues, bonds

// The trimmed element text, else the first ASCII letter of the name upper-cased, else "X".
std::string source_atom_element(const AtomRecord& atom);
double element_mass(std::string_view symbol);                // 1.0 for a text that is no element
float covalent_radius_angstrom(std::string_view symbol);     // 0.0 outside the table
// The covalent radius of a metal, which the distance rule bonds only to the other atoms of its
// own residue (the iron of a haem to its nitrogens, not to a histidine or a water nearby); 0.0
// for any other element.
float residue_metal_radius_angstrom(std::string_view symbol);
std::vector<SourceResidue> source_residues(const std::vector<AtomRecord>& atoms);
// The same, with atoms that share a residue key but lie in different molecules of the bond graph
// (copies of one molecule that kept their chain and numbering) kept apart: one residue per key and
// molecule, in order of first atom. Atoms without any bond stay with their key's first residue.
std::vector<SourceResidue> source_residues(const std::vector<AtomRecord>& atoms, const std::vector<BondPair>& bonds);

// Bonds (i, j), i < j, between atoms of known radius r whose single-precision distance d satisfies
// 0.1 < d <= max(r_i + r_j + 0.45, 0.4), ordered by i then j. The first finds them through a cell
// grid, the second tests every pair; both give the same list.
std::vector<BondPair> infer_distance_bonds(const std::vector<AtomRecord>& atoms);
std::vector<BondPair> infer_distance_bonds_all_pairs(const std::vector<AtomRecord>& atoms);

// Keeps explicit bonds or infers them from distances; returns the bond source label
// ("explicit_topology", "coordinates_connectivity", "inferred_distance", or
// "coordinates_connectivity_and_inferred_distance" when a coordinate file's connectivity records
// covered only some atoms: the bonds distances give are then inferred for every atom and the
// records add theirs, which a warning also reports).
// With `box`, inferred bonds also include those the distance rule finds by the minimum image
// within a residue and between successive residues (molecules wrapped into the box).
std::string resolve_bonds(const agent::SourceRequest& request, MoleculeData& molecule, Warnings& warnings,
                          const std::optional<Mat3>& box = std::nullopt);
// Bonds between atoms of one residue or of successive residues that only the minimum image of
// `box` joins (bonds that cross a face of the cell, ring bonds among them), sorted and unique.
std::vector<BondPair> periodic_residue_bonds(const std::vector<AtomRecord>& atoms, const Mat3& box);
// Bonds of each metal atom to the atoms of known radius r of its own residue (metals apart) whose
// distance d, by the minimum image of `box` where one is given, satisfies the rule above with the
// metal's radius; sorted and unique.
std::vector<BondPair> residue_metal_bonds(const std::vector<AtomRecord>& atoms, const std::optional<Mat3>& box = std::nullopt);

// Every molecule of the bond graph made whole in the periodic cell `box`: walking the bonds from
// each molecule's first atom, every atom reached moves to the image nearest to the atom it was
// reached from. Atoms that need no other image keep their positions exactly.
void make_source_whole(std::vector<AtomRecord>& atoms, const std::vector<BondPair>& bonds, const Mat3& box);

// Sorted, unique [smaller, larger] trimmed-name pairs of the bonds inside `group`.
std::vector<std::pair<std::string, std::string>> atom_name_bonds_for_group(const std::vector<std::uint64_t>& group,
                                                                           const std::vector<AtomRecord>& atoms,
                                                                           const std::vector<BondPair>& bonds);
bool atom_group_is_connected(const std::vector<std::uint64_t>& group, const std::vector<BondPair>& bonds);

// ---- selection and box

// The analysis system a source selection is evaluated on: the coordinates file read as one, or,
// for a file that reader does not take (mmCIF, MOL2, ...), the structure the source reader made of
// it, so that a selection serves every source the mapping reads.
quor_core::System source_selection_system(const std::string& path, const std::optional<std::string>& format,
                                          const MoleculeData& molecule);

// A trajectory of the source holds either every source atom (the selection is then taken from
// each frame) or the selected atoms alone, in order (taken as they come). Any other atom count
// belongs to another system: the refusal's message, else nothing. `mapped_atoms` equals
// `source_atoms` without a selection.
std::optional<std::string> source_trajectory_atom_mismatch(std::uint64_t trajectory_atoms, std::uint64_t source_atoms,
                                                           std::uint64_t mapped_atoms);

// The molecule cut to `source.selection` (else `target_selection`), renumbered from 0. With
// `selected`, the source positions of the atoms kept go there (left empty when none is cut).
MoleculeData apply_source_selection(const agent::CgSourceSection& source, const agent::SourceHandoff& handoff,
                                    MoleculeData molecule, Warnings& warnings,
                                    std::vector<std::uint64_t>* selected_out = nullptr);

// The first CRYST1 record of a PDB text as lower-triangular box vectors
// (quor_core::cell_read_from_parameters), or nothing: no record, zero edges, or numbers that make
// no cell (the refusal noted in `noted`, as the core's readers note it).
std::optional<Mat3> read_pdb_cryst1_box_vectors(std::string_view text, quor_core::CellsReadAsNone& noted);
// The CRYST1 box of a "pdb", "ent" or "brk" source; nothing for other formats.
std::optional<Mat3> read_source_box_vectors(const agent::SourceHandoff& handoff, quor_core::CellsReadAsNone& noted);

// ---- checks before mapping

// The largest source a run maps, in atoms (coordinates or topology, whatever their format).
inline constexpr std::uint64_t kMaxSourceAtoms = 400000;
// "{field}: {path} holds {n} atoms, more than the budget of ..." when `atoms` exceeds the budget.
std::optional<std::string> source_atom_budget_error(std::string_view field, std::string_view path, std::uint64_t atoms);

// The warning "vorn_cg.source_cell_ignored" when the periodic cell `box` (from `origin`) cannot
// serve the source: it is the PDB placeholder cell of 1 x 1 x 1 A, or one of its perpendicular
// widths is less than twice the longest bond the distance rule admits between the atoms' elements
// (the minimum image would then join atoms across the cell). Nothing when the cell serves.
std::optional<Json> unusable_source_cell(const Mat3& box, const std::vector<AtomRecord>& atoms, std::string_view origin);
// The warning "vorn_cg.source_cell_ignored" (reason "no_cell") for a source cell whose lengths and
// angles make none: `refusal` says why (quor_core::cell_from_parameters), `origin` which read gave it.
Json refused_source_cell(std::string_view refusal, std::string_view origin);

// The same warning, reason "cell_too_small", when a residue (its atoms whole) spans so much of the
// cell that less than that longest bond separates it from its next image across a pair of faces:
// the minimum image cannot tell the residue from its copies, so it cannot be made whole. It names
// the first such residue. Nothing when every residue fits.
std::optional<Json> residue_exceeding_cell(const Mat3& box, const std::vector<AtomRecord>& atoms,
                                           const std::vector<SourceResidue>& residues, std::string_view origin);

// Whether a bead can hold the atom: its element is one the molecule mapper places in beads (C, N,
// O, F, P, S, Cl, Br, I). Metal ions and hydrogens are not.
bool bead_can_hold(const AtomRecord& atom);
// The residues (indices) none of whose atoms a bead can hold: the mapping makes no bead of them.
std::vector<std::size_t> beadless_residues(const std::vector<AtomRecord>& atoms, const std::vector<SourceResidue>& residues);
struct BeadlessResidues {
    std::string message;    // names the residues (the first ten) and the selection
    Json residues;          // every one: resname, chain, resid, elements
    std::string selection;  // `selection` (when given) narrowed to leave them out
};
BeadlessResidues beadless_residue_report(const std::vector<AtomRecord>& atoms, const std::vector<SourceResidue>& residues,
                                         const std::vector<std::size_t>& beadless,
                                         const std::optional<std::string>& selection);

// ---- roles, provenance, warnings, connections

bool source_polymer_enabled(const agent::SourceRequest& request);
// Terminal awareness: off without polymer mapping; else polymer's, mapping's, or true.
bool source_terminal_aware(const agent::SourceRequest& request);
// "standalone" without polymer mapping; else "head" (first), "tail" (last), "middle".
std::string residue_role(std::size_t index, std::size_t count, bool polymer);

// The chain character as UTF-8 text.
std::string chain_text(char32_t chain);

Json source_mapping_provenance(const agent::SourceRequest& request, const agent::SourceHandoff& handoff,
                               const std::vector<SourceResidue>& residues, const std::vector<AtomRecord>& atoms,
                               std::vector<Json> residue_entries, const AtomToBead& atom_to_bead, std::string_view mode);

void append_chemistry_hint_warnings(const agent::SourceRequest& request, const MoleculeData& molecule, Warnings& warnings);
void handle_chemistry_warning(const agent::SourceRequest& request, Json warning, Warnings& warnings);
void append_bead_count_mismatch_warnings(const std::optional<agent::CgMappingRequest>& mapping,
                                         const std::vector<SourceResidue>& residues,
                                         const std::vector<std::vector<std::size_t>>& residue_beads, bool polymer,
                                         Warnings& warnings);
// Bead pairs joined by an atom bond, directly or through atoms that belong to no bead. Without any
// atom bonds: neighbours within a residue, and last-to-first across successive residues with beads.
std::vector<BeadPair> source_connections_from_mapping(const std::vector<BondPair>& bonds, const AtomToBead& atom_to_bead,
                                                      const std::vector<std::vector<std::size_t>>& residue_beads);
std::vector<BeadPair> source_connections_from_atom_groups(const std::vector<BondPair>& bonds,
                                                          const std::vector<std::vector<std::size_t>>& groups,
                                                          std::size_t atom_count);
std::vector<BeadPair> template_authority_connections(const std::vector<std::vector<std::size_t>>& residue_beads);

// ---- backmap plan

std::array<float, 3> mapped_bead_center(const std::vector<std::uint64_t>& atom_indices,
                                        const std::vector<AtomRecord>& atoms, bool mass_weighted);
backmap::BackmapPlan source_backmap_plan(const std::vector<AtomRecord>& atoms, const std::vector<SourceResidue>& residues,
                                         const std::vector<std::vector<std::uint64_t>>& beads,
                                         const std::vector<BondPair>& bonds, bool mass_weighted);
Json residue_template_from_beads(std::string_view role, std::string_view resname, const std::vector<std::size_t>& bead_indices,
                                 const std::vector<SourceBeadRecord>& beads, const std::vector<AtomRecord>& atoms,
                                 const std::vector<BondPair>& bonds);

// ---- the pipeline

// Reads, checks the schema id of and returns a mapping template document.
Json load_mapping_template(const std::string& path);
SourceMapping build_source_mapping(const agent::SourceRequest& request, const agent::SourceHandoff& handoff);
SourceMapping build_template_source_mapping(const agent::SourceRequest& request, const agent::SourceHandoff& handoff);

// ---- bonded term labels and classing

std::string parameter_safe_label(std::string_view text);
std::string bead_descriptor(std::size_t bead, std::uint64_t min_residue, const std::vector<SourceBeadClassContext>& contexts);
std::string term_label(std::string_view kind, const std::vector<std::size_t>& members,
                       const std::vector<SourceBeadClassContext>& contexts);
std::vector<std::size_t> canonical_sequence(const std::vector<std::size_t>& members,
                                            const std::vector<SourceBeadClassContext>& contexts);
BondedTermSet template_bonded_term_set(std::size_t bead_count, const std::vector<BeadPair>& connections,
                                       const std::vector<SourceBeadClassContext>& contexts);

struct BondedClassing {
    BondedTermSet terms;
    Json summary;
};

// The smaller of the tuple and its reverse.
std::vector<std::size_t> canonical_key(const std::vector<std::size_t>& member);
BondedClassing resolve_bonded_classing(const std::optional<agent::BondedClassingRequest>& request,
                                       const BondedTermSet& generated, std::size_t bead_count);
BondedTermSet patched_terms(const agent::BondedClassingRequest& request, BondedTermSet terms, std::size_t bead_count);
void validate_no_duplicate_members(const BondedTermSet& terms);

}  // namespace vorn_cg::source_map
