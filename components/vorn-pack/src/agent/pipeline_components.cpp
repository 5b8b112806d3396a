// The pack request's components: solute contexts, resolved components, their inventory and warnings.

#include "pipeline_parts.hpp"

#include "vorn_pack/agent/handoff.hpp"
#include "vorn_pack/agent/validation.hpp"

#include <quor_core/ascii_text.hpp>
#include <quor_core/element_tables.hpp>
#include <quor_core/elements.hpp>
#include <vorn_common/charge.hpp>
#include <vorn_common/charge_manifest.hpp>
#include <vorn_common/files.hpp>
#include <vorn_common/record.hpp>
#include <vorn_common/relative_path.hpp>
#include <vorn_common/work_count.hpp>
#include <vorn_structure/amber_topology.hpp>
#include <vorn_structure/coordinate_columns.hpp>
#include <vorn_structure/dispatch.hpp>
#include <vorn_structure/error.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

namespace vorn_pack::agent {

namespace {

// Turns a pack request into resolved components, then into inventory items and warnings.
// resolve_components picks the request's input form and hands each source to the artifact or the
// polymer-build resolver. Both load the coordinates into a SoluteContext, refuse too many copied
// atoms, read the charge facts and fill one ResolvedComponent. Failures of the file reads are
// rethrown with the file and the request pointer, so the pointer is passed down through the calls.
// inventory_item and collect_warnings then work on the resolved components, and the warnings rely
// on these staying in request order.
std::optional<std::string> pipeline_string_at(const nlohmann::json& doc, const char* pointer) {
    const nlohmann::json::json_pointer p(pointer);
    if (doc.contains(p) && doc.at(p).is_string()) return doc.at(p).get<std::string>();
    return std::nullopt;
}

// Gives JSON null for an absent member, so callers can store the result as it is; a member that is
// absent and one that holds null look the same afterwards.
nlohmann::json value_at(const nlohmann::json& doc, const char* pointer) {
    const nlohmann::json::json_pointer p(pointer);
    return doc.contains(p) ? doc.at(p) : nlohmann::json(nullptr);
}

// An absent or non-array member gives nullopt, while an empty array gives an empty list. Elements
// that are not strings are skipped, so ["ALA", 3, "GLY"] yields two entries and positions need not
// match the array's.
std::optional<TextList> string_list(const nlohmann::json& summary, const char* key) {
    if (!summary.is_object() || !summary.contains(key) || !summary[key].is_array()) return std::nullopt;
    TextList out;
    for (const auto& e : summary[key])
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// `texts` and `pointer`: the document's kept number texts and the pointer of `obj` in it.
std::optional<std::uint64_t> unsigned_at(const nlohmann::json& obj, const char* key, const vorn_common::NumberTexts& texts,
                                         const std::string& pointer) {
    if (!obj.is_object() || !obj.contains(key)) return std::nullopt;
    // The kept text is looked up by the member's full pointer, so `pointer` must be the place
    // `obj` was really taken from: "/summary" with key "seed" looks up "/summary/seed".
    return vorn_common::json_unsigned(obj[key], texts.find(pointer + "/" + key));
}

std::optional<std::string> text_at(const nlohmann::json& obj, const char* key) {
    if (obj.is_object() && obj.contains(key) && obj[key].is_string()) return obj[key].get<std::string>();
    return std::nullopt;
}

// The structure library's error is turned into a PackError because that is the type read_input
// catches to add the file name and request pointer.
float prmtop_net_charge(const std::string& path) {
    try {
        return vorn_structure::read_prmtop_total_charge(path);
    } catch (const vorn_structure::StructureError& e) {
        throw PackError::from(e);
    }
}

// What is known about one component's charge. With neither a charge manifest nor a prmtop
// topology, `kinds` stays empty and the optionals stay unset, which keeps an unknown charge
// distinct from a net charge of zero.
struct ChargeFacts {
    std::vector<std::string> kinds;
    std::optional<std::string> source;
    std::optional<float> net;
    std::optional<std::string> derivation;
};

// The charge manifest takes precedence: when it is given, the topology is not read for a charge at
// all. A topology without the prmtop extension gives no charge facts and raises no error.
ChargeFacts charge_facts(const std::optional<std::string>& charge_manifest, const std::optional<std::string>& topology) {
    ChargeFacts out;
    if (charge_manifest) {
        const auto manifest = load_charge_manifest(*charge_manifest);
        out.kinds = vorn_common::charge_manifest_field_kinds(manifest);
        const auto net = vorn_common::compute_solute_net_charge(manifest);
        out.source = net.source;
        out.net = net.net_charge_e;
        out.derivation = manifest.charge_derivation;
    } else if (topology && is_prmtop_path(*topology)) {
        out.net = prmtop_net_charge(*topology);
        out.source = "prmtop.total_charge";
        // collect_warnings looks for this exact string to tell that the charge came from the
        // topology, so the two must change together.
        out.kinds = {"prmtop.total_charge"};
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Templates and components

double solute_element_mass(std::string_view element) {
    // Trimming and upper-casing let " cl " and "CL" reach the same row. The packing's own mass
    // table is asked first and wins; the general element table is a second try, and whatever
    // neither knows gets the default at the end.
    const std::string key = quor_core::ascii_upper(text::trim(element));
    if (const auto* row = quor_core::find_element_row(quor_core::element_tables::kPackSoluteMasses, key)) return row->value;
    if (!key.empty()) {
        std::string symbol = key.substr(0, 1);
        // Rebuilds the usual spelling for the general table: "CL" becomes "Cl". The arithmetic
        // only makes sense for a letter; for a key such as "C1" it gives a meaningless character,
        // which the letter test on the next line keeps from being looked up.
        if (key.size() == 2) symbol += static_cast<char>(key[1] - 'A' + 'a');
        if (key.size() <= 2 && key[0] >= 'A' && key[0] <= 'Z' && (key.size() == 1 || (key[1] >= 'A' && key[1] <= 'Z'))) {
            const float mass = quor_core::mass_for_element(symbol);
            // A mass of zero or less counts as not found, so an atom is not added to the solute's
            // mass with no weight.
            if (mass > 0.0f) return static_cast<double>(mass);
        }
    }
    return 12.011;
}

// Reads one molecule and reduces it to what the packing needs: positions, distinct residues by
// name, total mass, and atom and chain counts. Structure errors leave here as PackError, and the
// file is named later by read_input.
SoluteContext load_solute_context(const std::string& path, const std::optional<std::string>& topology) {
    const fs::path p(path);
    std::string hint;
    // The format hint is the extension in lower case without its dot, so "cell.PDB" gives "pdb". A
    // path with no extension leaves the hint empty.
    if (p.has_extension()) hint = quor_core::ascii_lower(p.extension().string().substr(1));
    vorn_structure::MoleculeData molecule;
    try {
        std::optional<fs::path> top;
        if (topology) top = fs::path(*topology);
        molecule = vorn_structure::read_molecule(p, hint, false, true, top);
    } catch (const vorn_structure::StructureError& e) {
        throw PackError::from(e);
    }
    SoluteContext ctx;
    std::set<char32_t> chains;
    std::set<std::tuple<char32_t, std::int32_t, std::string>> residues;
    ctx.positions.reserve(molecule.atoms.size());
    for (const auto& atom : molecule.atoms) {
        // Box sizes, volumes and placements all follow from these positions.
        if (!std::isfinite(atom.position[0]) || !std::isfinite(atom.position[1]) || !std::isfinite(atom.position[2]))
            throw PackError::parse("atom " + std::to_string(ctx.positions.size() + 1) + " (" + atom.name +
                                   ") has a coordinate that is not a finite number");
        // Stored only after the finiteness test, which is why size() + 1 in the message above is
        // the 1-based number of the atom being tested.
        ctx.positions.push_back({atom.position[0], atom.position[1], atom.position[2]});
        chains.insert(atom.chain);
        // A residue is counted when its chain, number and name are first seen together. Ten atoms
        // of ALA 5 in chain A add one to "ALA"; an ALA 5 in chain B adds another.
        if (residues.emplace(atom.chain, atom.resid, atom.resname).second) ++ctx.residue_counts[atom.resname];
        ctx.mass_amu += solute_element_mass(atom.element);
    }
    // Beyond the packing's reach the molecule would lose its shape: refused where the file holds it.
    constexpr vorn_structure::CoordinateColumns reach{"a packing", "A", 1.0f, -kMaxCoordinateAngstrom, kMaxCoordinateAngstrom};
    // Runs after the loop, so the coordinates compared with the limits are already known to be
    // finite. The line number is put in front of the message only when the fault carries one.
    if (auto fault = vorn_structure::coordinate_beyond_columns(p, hint, molecule, reach))
        // The error names the file already ("structure file '<path>': ").
        throw PackError::parse((fault->line ? "line " + std::to_string(*fault->line) + ": " : std::string()) + fault->what);
    ctx.atom_count = molecule.atoms.size();
    // The set is empty only for a molecule without atoms. Counting that as one chain keeps the
    // count at one or more, which the chain numbering of the polymer copies builds on.
    ctx.polymer_chain_count = chains.empty() ? 1 : chains.size();
    return ctx;
}

// Looks at the last extension of the file name alone, ignoring case: "dir.v1/run.v2.PRMTOP" is
// accepted, while "prmtop" and the dot file ".prmtop" are not.
bool is_prmtop_path(std::string_view path) {
    const std::string name = fs::path(std::string(path)).filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return quor_core::ascii_lower(name.substr(dot + 1)) == "prmtop";
}

// Collects the distinct, non-blank classes named by open ports and by port policies. The set
// removes duplicates and sorts, so the order does not depend on the graph's: ports "b", "a" and a
// policy "b" give "a", "b".
std::vector<std::string> graph_port_classes(const vorn_topology::TopologyGraph& graph) {
    std::set<std::string> classes;
    auto take = [&](const auto& port_class) {
        if (port_class && !text::is_blank(*port_class)) classes.insert(*port_class);
    };
    for (const auto& port : graph.open_ports) take(port.port_class);
    for (const auto& policy : graph.port_policies) take(policy.port_class);
    return {classes.begin(), classes.end()};
}


TopologyGraphInventorySummary topology_graph_inventory_summary(const vorn_topology::TopologyGraph& graph) {
    TopologyGraphInventorySummary s;
    s.schema_version = graph.schema_version.text();
    s.build_mode = std::string(graph.build_plan.target_mode.text());
    s.architecture = graph_architecture(graph);
    s.motif_count = graph.motif_instances.size();
    s.cycle_count = graph.cycle_basis.size();
    s.branch_point_count = graph.branch_points.size();
    s.open_port_count = graph.open_ports.size();
    s.applied_cap_count = graph.applied_caps.size();
    // Counts distinct classes, not ports. Policies contribute too, so the number can be larger
    // than open_port_count, or smaller when ports share a class.
    s.port_class_count = graph_port_classes(graph).size();
    return s;
}

namespace {

// Refuses an input file that cannot be opened, naming it and the request member that gave it.
void require_readable(const std::optional<std::string>& path, const std::string& pointer, const char* what) {
    // An optional input that was not given passes. Callers can therefore hand over each member
    // without testing it first.
    if (!path) return;
    std::ifstream in(*path, std::ios::binary);
    if (in) return;
    // Taken at once, because building the message strings below may make calls that change errno.
    const int err = errno;
    throw RequestFieldError(PackError::invalid("cannot read " + std::string(what) + " '" + *path + "': " + std::strerror(err)), pointer);
}

// Runs a read of one input file; a failure keeps its kind and text and gains the file and the pointer.
template <class F>
auto read_input(const std::string& path, const std::string& pointer, const char* what, F&& read) {
    try {
        return read();
    } catch (const RequestFieldError&) {
        // This error already carries a request pointer, so it passes unchanged and the more exact
        // pointer set deeper down is not replaced by this one.
        throw;
    } catch (const PackError& e) {
        // Io is the one kind that is not kept: a file named by the request that cannot be read is
        // reported as a fault of the request. Parse errors and the rest stay what they were.
        const auto kind = e.kind() == PackError::Kind::Io ? PackError::Kind::InvalidConfig : e.kind();
        // A reader's message that opens with the path ("{path} line 3: ...") names it once.
        std::string message = e.message();
        if (message.rfind(path + " ", 0) == 0) message.erase(0, path.size() + 1);
        else if (message.rfind(path + ": ", 0) == 0) message.erase(0, path.size() + 2);
        throw RequestFieldError(PackError(kind, std::string(what) + " '" + path + "': " + message), pointer);
    }
}

// Refuses, before anything is made per copy, a component whose copies hold more atoms than one
// packing takes; the count is named (the member of a component list, else the source itself).
void refuse_copies_beyond_atom_limit(const std::string& name, std::uint64_t count, std::uint64_t atoms, const std::string& pointer) {
    const vorn_common::WorkCount total = vorn_common::WorkCount(count) * vorn_common::WorkCount(atoms);
    // A total equal to the limit is still accepted; with 1000 atoms per copy and 5 copies, 5000 is
    // the number compared.
    if (total <= vorn_common::WorkCount(kMaxPackedAtoms)) return;
    const auto source = pointer.rfind("/source/");
    // For a list member the pointer moves to the count, the value the user would lower:
    // "/components/2/source/artifact" becomes "/components/2/count". A pointer such as "/solute"
    // has no count beside it and stays as it is.
    const std::string at = pointer.rfind("/components/", 0) == 0 && source != std::string::npos ? pointer.substr(0, source) + "/count" : pointer;
    throw RequestFieldError(PackError::invalid("component '" + name + "': " + std::to_string(count) + " copies of " + std::to_string(atoms) +
                                               " atoms make " + total.text() + " atoms, more than the limit of " +
                                               std::to_string(kMaxPackedAtoms) + " atoms in one packing"),
                            at);
}

}  // namespace

// Resolves a component given directly by its files. `pointer` is the place of `source` in the
// request, and member names are appended to it so that an error points at the exact member.
ResolvedComponent resolve_artifact_component(const std::string& name, std::uint64_t count, const ArtifactRef& source,
                                             const std::string& pointer) {
    ResolvedComponent c;
    // All three files are opened before the first is parsed. Loading the structure also takes the
    // topology but reports under "/path", so an unreadable topology has to be caught here to be
    // reported under its own member.
    require_readable(source.path, pointer + "/path", "structure file");
    require_readable(source.topology, pointer + "/topology", "topology");
    require_readable(source.charge_manifest, pointer + "/charge_manifest", "charge manifest");
    c.solute = read_input(source.path, pointer + "/path", "structure file", [&] { return load_solute_context(source.path, source.topology); });
    refuse_copies_beyond_atom_limit(name, count, c.solute.atom_count, pointer);
    // The two branches make the same call and differ only in the file and pointer an error would
    // name, following the precedence in charge_facts. With neither file given nothing is read and
    // the charge fields stay unset.
    const ChargeFacts charge = source.charge_manifest
                                   ? read_input(*source.charge_manifest, pointer + "/charge_manifest", "charge manifest",
                                                [&] { return charge_facts(source.charge_manifest, source.topology); })
                                   : read_input(source.topology.value_or(""), pointer + "/topology", "topology",
                                                [&] { return charge_facts(source.charge_manifest, source.topology); });
    c.name = name;
    c.count = count;
    c.source_kind = "artifact";
    c.kind = source.kind.value_or("assembly");
    c.path = source.path;
    c.topology = source.topology;
    c.charge_manifest = source.charge_manifest;
    c.connectivity_hint = source.connectivity_hint;
    c.parameter_source = source.parameter_source;
    c.charge_source_kinds = charge.kinds;
    c.net_charge_source = charge.source;
    c.net_charge_e = charge.net;
    c.charge_derivation = charge.derivation;
    // Copied from the component, not from `source`, so the default kind "assembly" appears here
    // too.
    c.source_artifact.kind = c.kind;
    c.source_artifact.path = c.path;
    c.source_artifact.topology = c.topology;
    c.source_artifact.charge_manifest = c.charge_manifest;
    c.source_artifact.connectivity_hint = c.connectivity_hint;
    c.source_artifact.parameter_source = c.parameter_source;
    return c;
}

// Resolves a component from a polymer build's manifest. The handoff loader settles which files to
// use; this function then checks them against each other and fills the component together with its
// provenance records, several of which repeat the same values.
ResolvedComponent resolve_polymer_build_component(const std::string& name, std::uint64_t count, const PolymerBuildArtifactRef& source,
                                                  const std::string& pointer) {
    auto loaded = load_polymer_build_handoff(source);
    if (const auto* error = std::get_if<ErrorDetail>(&loaded)) {
        std::string at = error->path.value_or("/polymer_build");
        // The loader reports pointers as if the build sat at the request's root. With `pointer`
        // "/components/1/source/polymer_build", its "/polymer_build/coordinates" becomes
        // "/components/1/source/polymer_build/coordinates". A pointer with another beginning is
        // kept.
        if (at.rfind("/polymer_build", 0) == 0) at = pointer + at.substr(std::string("/polymer_build").size());
        throw RequestFieldError(PackError::invalid(error->message), at);
    }
    // `handoff` and `m` refer into `loaded`, which must therefore live to the end of the function.
    auto& handoff = std::get<LoadedPolymerBuildHandoff>(loaded);
    const nlohmann::json& m = handoff.manifest;
    const nlohmann::json target = value_at(m, "/normalized_request/target");
    // The build's own realization wins over the requested one. The pointer given for the seed
    // further down repeats this choice and must stay in step with it.
    const nlohmann::json realization = m.contains("realization") ? m["realization"] : value_at(m, "/normalized_request/realization");
    // The build manifest's relative paths are relative to its own folder, like its artefacts.
    const auto beside_manifest = [&](std::optional<std::string> path) {
        if (path) path = vorn_common::resolve_relative_path(source.build_manifest, *path);
        return path;
    };
    // Takes the block by value, so the path is rewritten in a copy and the loaded manifest keeps
    // its original text. Null blocks and blocks without a string bundle_path come back unchanged.
    const auto with_bundle_path = [&](nlohmann::json block) {
        if (block.is_object())
            if (const auto it = block.find("bundle_path"); it != block.end() && it->is_string())
                *it = vorn_common::resolve_relative_path(source.build_manifest, it->get_ref<const std::string&>());
        return block;
    };
    const nlohmann::json source_ref = with_bundle_path(value_at(m, "/normalized_request/source_ref"));
    const nlohmann::json summary = m.contains("summary") ? m["summary"] : nlohmann::json(nullptr);
    const nlohmann::json bundle = with_bundle_path(m.contains("source_bundle") ? m["source_bundle"] : nlohmann::json(nullptr));

    ResolvedComponent c;
    // If the request did not name the coordinates, their path came through the build manifest, so
    // an error is placed on that member.
    const std::string at_coordinates = pointer + (source.coordinates ? "/coordinates" : "/build_manifest");
    c.solute = read_input(handoff.coordinates, at_coordinates, "structure file",
                          [&] { return load_solute_context(handoff.coordinates, handoff.topology); });
    // Must come before the mapping loop below, which makes an entry for each copy; a huge count is
    // refused before memory is spent on it.
    refuse_copies_beyond_atom_limit(name, count, c.solute.atom_count, pointer);
    const auto structure_path = beside_manifest(pipeline_string_at(m, "/resolved_inputs/resolved_source_artifacts/coordinates"));
    const auto topology_path = beside_manifest(pipeline_string_at(m, "/resolved_inputs/resolved_source_artifacts/topology"));
    const auto tokens = string_list(summary, "resolved_sequence");
    const auto template_resnames = string_list(summary, "template_sequence_resnames");
    const auto applied_resnames = string_list(summary, "applied_residue_resnames");

    const std::uint64_t chains = c.solute.polymer_chain_count;
    std::vector<ChainInstanceMapping> mapping;
    for (std::uint64_t k = 0; k < count; ++k) {
        ChainInstanceMapping entry;
        entry.copy_index = k + 1;
        for (std::uint64_t j = 1; j <= chains; ++j) {
            entry.source_chain_indices.push_back(j);
            // Packed chains are numbered from 1 straight through the copies. With 2 chains per
            // copy, the first copy gets 1 and 2; the second has k = 1 and gets 1 * 2 + 1 = 3 and
            // then 4.
            entry.packed_chain_indices.push_back(k * chains + j);
        }
        mapping.push_back(std::move(entry));
    }
    // The graph describes the same molecule as the coordinates, so atom and residue totals must
    // agree before it is attached. The residue total is the sum of the per-name counts, that is,
    // of the distinct residues found while loading.
    if (handoff.graph) {
        std::uint64_t residues = 0;
        for (const auto& [_, n] : c.solute.residue_counts) residues += n;
        const std::string graph = "topology_graph " + handoff.topology_graph.value_or("") + ": ";
        if (c.solute.atom_count != handoff.graph->atoms.size())
            throw PackError::invalid(graph + std::to_string(handoff.graph->atoms.size()) + " atoms do not match the " +
                                     std::to_string(c.solute.atom_count) + " of the coordinates");
        if (residues != handoff.graph->residues.size())
            throw PackError::invalid(graph + std::to_string(handoff.graph->residues.size()) + " residues do not match the " +
                                     std::to_string(residues) + " of the coordinates");
    }
    // An error points at "/build_manifest" only when the handoff supplied a charge manifest the
    // request did not name. A manifest named in the request, or none at all, leads to
    // "/charge_manifest".
    const ChargeFacts charge = read_input(handoff.charge_manifest.value_or(handoff.topology.value_or("")),
                                          pointer + (source.charge_manifest || !handoff.charge_manifest ? "/charge_manifest" : "/build_manifest"),
                                          handoff.charge_manifest ? "charge manifest" : "topology",
                                          [&] { return charge_facts(handoff.charge_manifest, handoff.topology); });

    c.name = name;
    c.count = count;
    c.source_kind = "polymer_build";
    c.kind = "polymer_chain";
    c.path = handoff.coordinates;
    c.topology = handoff.topology;
    c.topology_graph = handoff.topology_graph;
    c.charge_manifest = handoff.charge_manifest;
    c.build_manifest = source.build_manifest;
    c.forcefield_ref = handoff.forcefield_ref;
    c.connectivity_hint = "polymer_build_handoff";
    c.parameter_source = "vorn-build.agent.v1";
    // Moves the graph out of the handoff, so the checks against the coordinates have to stay above
    // this line and later code must use c.graph.
    c.graph = std::move(handoff.graph);
    c.charge_source_kinds = charge.kinds;
    c.net_charge_source = charge.source;
    c.net_charge_e = charge.net;
    c.charge_derivation = charge.derivation;

    // The values are taken from the component just filled, so this block has to follow those
    // assignments. The source paths and residue names exist only for polymer builds and are added
    // here.
    auto& d = c.source_artifact;
    d.kind = c.kind;
    d.path = c.path;
    d.topology = c.topology;
    d.topology_graph = c.topology_graph;
    d.charge_manifest = c.charge_manifest;
    d.build_manifest = c.build_manifest;
    d.connectivity_hint = c.connectivity_hint;
    d.parameter_source = c.parameter_source;
    d.forcefield_ref = c.forcefield_ref;
    d.source_structure_path = structure_path;
    d.source_topology_path = topology_path;
    d.source_sequence_tokens = tokens;
    d.template_sequence_resnames = template_resnames;
    d.applied_residue_resnames = applied_resnames;

    BuiltSoluteArtifact built;
    built.path = c.path;
    built.build_manifest = source.build_manifest;
    built.build_mode = text_at(summary, "build_mode");
    built.target_n_repeat = unsigned_at(summary, "total_repeat_units", handoff.manifest_texts, "/summary");
    built.conformation_mode = text_at(realization, "conformation_mode");
    // The pointer names whichever block `realization` was taken from; otherwise the lookup of the
    // seed's kept text would go to the wrong member.
    built.seed = unsigned_at(realization, "seed", handoff.manifest_texts,
                             m.contains("realization") ? "/realization" : "/normalized_request/realization");
    built.source_bundle = bundle;
    built.forcefield_ref = c.forcefield_ref;
    built.source_sequence_tokens = tokens;
    built.template_sequence_resnames = template_resnames;
    built.applied_residue_resnames = applied_resnames;
    c.built_solute_artifact = std::move(built);

    PolymerBuildHandoffSummary h;
    h.build_manifest = source.build_manifest;
    h.manifest_version = text_at(m, "schema_version");
    // "version" is consulted only if "schema_version" is absent or not a string.
    if (!h.manifest_version) h.manifest_version = text_at(m, "version");
    h.coordinates = c.path;
    h.charge_manifest = c.charge_manifest;
    h.topology = c.topology;
    h.topology_graph = c.topology_graph;
    h.forcefield_ref = c.forcefield_ref;
    h.source_bundle = bundle;
    h.summary = summary;
    h.source_structure_path = structure_path;
    h.source_topology_path = topology_path;
    h.source_sequence_tokens = tokens;
    h.template_sequence_resnames = template_resnames;
    h.applied_residue_resnames = applied_resnames;
    h.copy_count = count;
    h.source_chain_count_per_copy = chains;
    // Last use of `mapping`; it is moved because it holds an entry for each copy.
    h.chain_instance_mapping = std::move(mapping);
    c.polymer_build_handoff = std::move(h);

    c.polymer_artifact = PolymerArtifactSummary{source.build_manifest, source_ref, target, realization};
    c.polymer_controls = PolymerControlsSummary{"vorn-build.manifest.v1", target, realization};
    return c;
}

// Uses the first form present, in the order components, solute, polymer_build. A components list
// that is present but empty gives an empty result and does not fall through to the other forms.
// The first component that fails ends the whole call.
std::vector<ResolvedComponent> resolve_components(const BuildRequest& request) {
    std::vector<ResolvedComponent> out;
    if (request.components) {
        for (const auto& entry : *request.components) {
            // Each pass adds exactly one component, so out.size() is the index of the current
            // entry: the third one gets "/components/2/source".
            const std::string base = "/components/" + std::to_string(out.size()) + "/source";
            if (const auto* artifact = std::get_if<ArtifactRef>(&entry.source))
                out.push_back(resolve_artifact_component(entry.name, entry.count, *artifact, base + "/artifact"));
            else
                out.push_back(resolve_polymer_build_component(entry.name, entry.count, std::get<PolymerBuildArtifactRef>(entry.source),
                                                              base + "/polymer_build"));
        }
        return out;
    }
    if (request.solute) {
        // The single forms carry no name or count of their own, so a fixed name and one copy are
        // used.
        out.push_back(resolve_artifact_component("solute", 1, *request.solute, "/solute"));
        return out;
    }
    if (request.polymer_build) {
        out.push_back(resolve_polymer_build_component("polymer", 1, *request.polymer_build, "/polymer_build"));
        return out;
    }
    throw PackError::invalid("provide one of components, solute, or polymer_build");
}

ComponentInventoryItem inventory_item(const ResolvedComponent& c) {
    ComponentInventoryItem item;
    item.name = c.name;
    item.count = c.count;
    item.source_kind = c.source_kind;
    item.kind = c.kind;
    item.path = c.path;
    item.topology = c.topology;
    item.topology_graph = c.topology_graph;
    // The inventory carries counts taken from the graph, not the graph itself; without a graph the
    // summary stays unset.
    if (c.graph) item.topology_graph_summary = topology_graph_inventory_summary(*c.graph);
    item.charge_manifest = c.charge_manifest;
    item.build_manifest = c.build_manifest;
    item.forcefield_ref = c.forcefield_ref;
    item.connectivity_hint = c.connectivity_hint;
    item.parameter_source = c.parameter_source;
    item.aligned_euler = c.aligned_euler;
    item.polymer_md_handoff = c.polymer_build_handoff;
    return item;
}

// Builds the dotted path used in warnings, which differs from the slash pointers used in errors.
// Index 1 with suffix "/source/" gives "components[1].source"; the index plays no part in the
// single forms. Slashes are trimmed at the ends only.
std::optional<std::string> component_warning_path(const BuildRequest& request, std::size_t index, std::string_view suffix) {
    while (!suffix.empty() && suffix.front() == '/') suffix.remove_prefix(1);
    while (!suffix.empty() && suffix.back() == '/') suffix.remove_suffix(1);
    auto with = [&](std::string base) { return suffix.empty() ? base : base + "." + std::string(suffix); };
    if (request.components) return with("components[" + std::to_string(index) + "]");
    if (request.polymer_build) return with("polymer_build");
    if (request.solute) return with("solute");
    return std::nullopt;
}

// `components` must be in the order resolve_components gave them, since the position in the list
// becomes the index in the warning's path. One component can raise both warnings.
std::vector<ErrorDetail> collect_warnings(const BuildRequest& request, const std::vector<ResolvedComponent>& components) {
    std::vector<ErrorDetail> out;
    for (std::size_t i = 0; i < components.size(); ++i) {
        const auto& c = components[i];
        const bool prmtop = std::find(c.charge_source_kinds.begin(), c.charge_source_kinds.end(), "prmtop.total_charge") !=
                            c.charge_source_kinds.end();
        if (!c.charge_manifest && prmtop)
            out.push_back(shared_contract::to_warning(
                "W_CHARGE_SOURCE_PRMTOP_FALLBACK", component_warning_path(request, i, "source"),
                "component '" + c.name + "' is using prmtop.total_charge fallback; charge_manifest would provide a stronger charge handoff"));
        // Limited to polymer builds, the source whose resolver can attach a graph; a component
        // given as an artifact gets no such warning.
        if (c.source_kind == "polymer_build" && !c.graph)
            out.push_back(shared_contract::to_warning(
                "W_TOPOLOGY_GRAPH_MISSING", component_warning_path(request, i, "topology_graph"),
                "component '" + c.name + "' has no topology_graph handoff; vorn-pack will fall back to coordinate-derived packing hints"));
    }
    return out;
}

}  // namespace vorn_pack::agent
