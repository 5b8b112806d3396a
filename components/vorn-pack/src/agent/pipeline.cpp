/*
 * Turns a JSON packing request into a packed molecular system on disk, or checks such a request
 * without packing it. Components are resolved from structure files or polymer build hand-offs;
 * build_pack_config then derives the box, copies, ions and water as a PackConfig, with a
 * PackResolution holding the bookkeeping for the documents. The run driver packs, assigns chain
 * identifiers, stages the coordinates, package and manifest, and commits them last. Failures
 * travel as exceptions, with RequestFieldError adding the pointer of the request member concerned,
 * and the two JSON entry functions turn them into envelopes with an exit code.
 */
#include "vorn_pack/agent/pipeline.hpp"

#include "text.hpp"
#include "vorn_pack/agent/events.hpp"
#include "vorn_pack/agent/handoff.hpp"
#include "vorn_pack/agent/validation.hpp"
#include "vorn_pack/pack.hpp"

#include <quor_core/elements.hpp>
#include <quor_core/inertia.hpp>
#include <quor_core/quaternion.hpp>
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
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <tuple>

namespace vorn_pack::agent {

namespace fs = std::filesystem;
using shared_contract::ErrorDetail;
using Vec3f = std::array<float, 3>;

namespace {

// Changes the bytes A to Z and nothing else, so the result does not depend on the locale and
// multi-byte UTF-8 characters pass through intact.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Rounds to the nearest count, halves upward, and keeps the cast within range. The negated
// comparison sends NaN to 0 along with zero and negative values. The upper limit is written as a
// double, which holds it as 2^64; a value that large cannot be cast to 64 bits with a defined
// result, so it becomes the largest count instead. For example 2.5 gives 3, and infinity gives the
// maximum.
std::uint64_t pipeline_saturating_round(double v) {
    if (!(v > 0.0)) return 0;
    const double r = std::round(v);
    if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

// JSON has no text for NaN or infinity, so those become null. A finite float is widened exactly,
// which shows its binary value: 0.1f is written as 0.10000000149011612.
nlohmann::json f32_value(float v) { return std::isfinite(v) ? nlohmann::json(static_cast<double>(v)) : nlohmann::json(nullptr); }
nlohmann::json triple_value(const Vec3f& v) { return nlohmann::json::array({f32_value(v[0]), f32_value(v[1]), f32_value(v[2])}); }
// An absent value becomes null, so the key it is stored under stays in the decisions record.
template <class T>
nlohmann::json optional_value(const std::optional<T>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

bool neutralize_requested(const BuildRequest& request) { return neutralize_enabled(request.environment.ions.neutralize); }

// The pointer is tested with contains first because at() throws on a path that does not exist. A
// member of another type reads the same as an absent one.
std::optional<std::string> pipeline_string_at(const nlohmann::json& doc, const char* pointer) {
    const nlohmann::json::json_pointer p(pointer);
    if (doc.contains(p) && doc.at(p).is_string()) return doc.at(p).get<std::string>();
    return std::nullopt;
}

// Gives a copy of the member, or null when the path is absent, so callers can store the result in
// a record without testing it first.
nlohmann::json value_at(const nlohmann::json& doc, const char* pointer) {
    const nlohmann::json::json_pointer p(pointer);
    return doc.contains(p) ? doc.at(p) : nlohmann::json(nullptr);
}

// Tells "no list" from "empty list": a missing key or a member that is no array gives nullopt,
// while an array without texts gives an empty list. Entries that are not texts are left out, so
// positions can shift: ["ALA", 3, "GLY"] gives two entries.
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
    // The pointer must name the place in the original document that `obj` was taken from, since
    // the number's text is looked up there: "/summary" with the key "total_repeat_units" looks
    // under "/summary/total_repeat_units". An object copied from elsewhere needs that other
    // place's pointer.
    if (!obj.is_object() || !obj.contains(key)) return std::nullopt;
    return vorn_common::json_unsigned(obj[key], texts.find(pointer + "/" + key));
}

std::optional<std::string> text_at(const nlohmann::json& obj, const char* key) {
    if (obj.is_object() && obj.contains(key) && obj[key].is_string()) return obj[key].get<std::string>();
    return std::nullopt;
}

// The reader's own error type is translated here because read_input, which adds the file and the
// request pointer, catches PackError and not StructureError.
float prmtop_net_charge(const std::string& path) {
    try {
        return vorn_structure::read_prmtop_total_charge(path);
    } catch (const vorn_structure::StructureError& e) {
        throw PackError::from(e);
    }
}

// What is known about one component's charge. `net` can be empty while `source` and `kinds` are
// filled, as when a manifest is present but yields no net charge, so callers must test `net`
// itself before they add charges up.
struct ChargeFacts {
    std::vector<std::string> kinds;
    std::optional<std::string> source;
    std::optional<float> net;
    std::optional<std::string> derivation;
};

// A charge manifest takes precedence over the topology. When one is given, the topology is not
// consulted, even if the manifest yields no net charge. An AMBER topology stands in when there is
// no manifest, and with neither source the result stays empty; that is no error here, because a
// charge is required just when neutralisation was asked for.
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
        out.kinds = {"prmtop.total_charge"};
    }
    return out;
}

// A bare file name has an empty parent and needs no folder. An existing folder is no error for
// create_directories, and the error_code form turns a real failure into an Io error that names the
// folder instead of a filesystem exception.
void ensure_parent(const std::string& path) {
    fs::path parent = fs::path(path).parent_path();
    if (parent.empty()) return;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw PackError::io(parent.string() + ": " + ec.message());
}

// Serialises a document to text before anything of it is written, so a record that cannot be
// expressed as JSON fails as a parse error and leaves no half-written file.
template <class R>
std::string pretty_document(const R& record) {
    try {
        return shared_contract::to_pretty_text(record);
    } catch (const std::exception& e) {
        throw PackError::parse(e.what());
    }
}

// Why a component that is to be neutralised has no net charge, and what to do about it.
std::string missing_charge_message(const ResolvedComponent& c) {
    std::string why;
    // The two cases need different remedies from the user: a manifest that exists but gives no
    // number, possibly because it holds placeholder charges, and a component without any charge
    // source. The derivation text is quoted so that the user can find it in the manifest.
    if (c.charge_manifest) {
        why = "its charge manifest " + *c.charge_manifest + " gives no net_charge_e";
        if (c.charge_derivation && c.charge_derivation->find("placeholder") != std::string::npos)
            why += " and marks its charges as placeholders (charge_derivation \"" + *c.charge_derivation + "\")";
        else if (c.charge_derivation)
            why += " (charge_derivation \"" + *c.charge_derivation + "\")";
    } else {
        why = "it names no charge manifest and no AMBER topology (.prmtop) whose total charge could stand in";
    }
    return "neutralize requires charge data for component '" + c.name + "': " + why +
           "; give the component real charges (a charge manifest with net_charge_e) or turn neutralisation off "
           "(environment.ions.neutralize false)";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Templates and components

double solute_element_mass(std::string_view element) {
    // The symbol is trimmed and put in upper case, so " cl", "Cl" and "CL" find the same entry.
    const std::string key = [&] {
        std::string t(text::trim(element));
        for (char& c : t)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return t;
    }();
    // These masses take precedence over the element table in quor_core. Changing one changes the
    // total mass, and with it a box derived from a target density and the water count for a
    // density.
    static const std::map<std::string, double, std::less<>> kListed{
        {"H", 1.008},  {"N", 14.007}, {"O", 15.999},  {"F", 18.998}, {"P", 30.974},  {"S", 32.06},
        {"K", 39.098}, {"NA", 22.99}, {"MG", 24.305}, {"CL", 35.45}, {"CA", 40.078}, {"ZN", 65.38}};
    if (const auto it = kListed.find(key); it != kListed.end()) return it->second;
    if (!key.empty()) {
        // The element table is asked with the usual spelling, first letter upper and second lower:
        // "BR" becomes "Br". Symbols that are not one or two letters are not looked up.
        std::string symbol = key.substr(0, 1);
        if (key.size() == 2) symbol += static_cast<char>(key[1] - 'A' + 'a');
        if (key.size() <= 2 && key[0] >= 'A' && key[0] <= 'Z' && (key.size() == 1 || (key[1] >= 'A' && key[1] <= 'Z'))) {
            const float mass = quor_core::mass_for_element(symbol);
            if (mass > 0.0f) return static_cast<double>(mass);
        }
    }
    // An empty, longer or unknown symbol counts as carbon, so an atom the file labels oddly still
    // adds mass to the density calculation.
    return 12.011;
}

// Reads one structure file into the facts the packing needs: positions, distinct residues by name,
// chain count and mass. Positions are stored in file order, one per atom. A coordinate that is not
// finite or lies beyond the packing's reach is refused here, where the error can still name the
// atom or line.
SoluteContext load_solute_context(const std::string& path, const std::optional<std::string>& topology) {
    const fs::path p(path);
    std::string hint;
    // The format hint is the extension without its dot, in lower case: "mol.PDB" gives "pdb". The
    // test matters because substr(1) on an empty extension would throw.
    if (p.has_extension()) hint = lower_ascii(p.extension().string().substr(1));
    vorn_structure::MoleculeData molecule;
    try {
        std::optional<fs::path> top;
        if (topology) top = fs::path(*topology);
        molecule = vorn_structure::read_molecule(p, hint, false, true, top);
    } catch (const vorn_structure::StructureError& e) {
        throw PackError::from(e);
    }
    SoluteContext ctx;
    // A residue is identified by chain, number and name together, so residue 5 of chain A and
    // residue 5 of chain B count as two, while further atoms of a residue already seen add
    // nothing. The set's insert result decides whether the count rises.
    std::set<char32_t> chains;
    std::set<std::tuple<char32_t, std::int32_t, std::string>> residues;
    ctx.positions.reserve(molecule.atoms.size());
    for (const auto& atom : molecule.atoms) {
        // Box sizes, volumes and placements all follow from these positions.
        if (!std::isfinite(atom.position[0]) || !std::isfinite(atom.position[1]) || !std::isfinite(atom.position[2]))
            throw PackError::parse("atom " + std::to_string(ctx.positions.size() + 1) + " (" + atom.name +
                                   ") has a coordinate that is not a finite number");
        ctx.positions.push_back({atom.position[0], atom.position[1], atom.position[2]});
        chains.insert(atom.chain);
        if (residues.emplace(atom.chain, atom.resid, atom.resname).second) ++ctx.residue_counts[atom.resname];
        ctx.mass_amu += solute_element_mass(atom.element);
    }
    // Beyond the packing's reach the molecule would lose its shape: refused where the file holds it.
    constexpr vorn_structure::CoordinateColumns reach{"a packing", "A", 1.0f, -kMaxCoordinateAngstrom, kMaxCoordinateAngstrom};
    // The line number is optional in the fault, so the message gains its "line N: " opening just
    // when the reader knows the line.
    if (auto fault = vorn_structure::coordinate_beyond_columns(p, hint, molecule, reach))
        // The error names the file already ("structure file '<path>': ").
        throw PackError::parse((fault->line ? "line " + std::to_string(*fault->line) + ": " : std::string()) + fault->what);
    ctx.atom_count = molecule.atoms.size();
    // A molecule without atoms yields no chain identifiers; it still counts as one chain, so
    // totals and chain mappings never start from zero chains.
    ctx.polymer_chain_count = chains.empty() ? 1 : chains.size();
    return ctx;
}

// Tests the last extension of the file name alone, whatever the case: "sys.PRMTOP" matches and
// "sys.prmtop.gz" does not. A dot in a folder name plays no part, and a name that starts with its
// sole dot counts as having no extension.
bool is_prmtop_path(std::string_view path) {
    const std::string name = fs::path(std::string(path)).filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return lower_ascii(name.substr(dot + 1)) == "prmtop";
}

// Gathers the classes of open ports and port policies, skipping blank ones. The set removes
// repeats and sorts the names, and the order matters: graph_packing_helper hashes the names in
// sequence to choose a box axis, so an order taken from the input would let equal graphs get
// different regions.
std::vector<std::string> graph_port_classes(const vorn_topology::TopologyGraph& graph) {
    std::set<std::string> classes;
    auto take = [&](const auto& port_class) {
        if (port_class && !text::is_blank(*port_class)) classes.insert(*port_class);
    };
    for (const auto& port : graph.open_ports) take(port.port_class);
    for (const auto& policy : graph.port_policies) take(policy.port_class);
    return {classes.begin(), classes.end()};
}


// The architecture is worked out from the graph by graph_architecture, the same function that
// steers the packing regions, so the inventory and the packing hints agree on it.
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
    s.port_class_count = graph_port_classes(graph).size();
    return s;
}

namespace {

// Refuses an input file that cannot be opened, naming it and the request member that gave it.
void require_readable(const std::optional<std::string>& path, const std::string& pointer, const char* what) {
    // An optional input that the request leaves out is no failure. The file is merely opened and
    // closed again; its content is judged later by its own reader.
    if (!path) return;
    std::ifstream in(*path, std::ios::binary);
    if (in) return;
    // errno is copied at once, before the string building below can make library calls that change
    // it.
    const int err = errno;
    throw RequestFieldError(PackError::invalid("cannot read " + std::string(what) + " '" + *path + "': " + std::strerror(err)), pointer);
}

// Runs a read of one input file; a failure keeps its kind and text and gains the file and the pointer.
template <class F>
auto read_input(const std::string& path, const std::string& pointer, const char* what, F&& read) {
    // RequestFieldError is a kind of PackError, so it has to be caught first: it already names its
    // request member and must not be wrapped a second time.
    try {
        return read();
    } catch (const RequestFieldError&) {
        throw;
    } catch (const PackError& e) {
        // A file that cannot be read here was named by the request, so an Io failure is reported
        // as an invalid configuration. The other kinds are kept.
        const auto kind = e.kind() == PackError::Kind::Io ? PackError::Kind::InvalidConfig : e.kind();
        // A reader's message that opens with the path ("{path} line 3: ...") names it once.
        std::string message = e.message();
        if (message.rfind(path + " ", 0) == 0) message.erase(0, path.size() + 1);
        else if (message.rfind(path + ": ", 0) == 0) message.erase(0, path.size() + 2);
        // Rebuilds the error with the label and the path in front, tied to the request member that
        // named the file.
        throw RequestFieldError(PackError(kind, std::string(what) + " '" + path + "': " + message), pointer);
    }
}

// Refuses, before anything is made per copy, a component whose copies hold more atoms than one
// packing takes; the count is named (the member of a component list, else the source itself).
void refuse_copies_beyond_atom_limit(const std::string& name, std::uint64_t count, std::uint64_t atoms, const std::string& pointer) {
    // Count and atoms both come from input, so their product is formed as a WorkCount, which also
    // supplies the text for the message. A total equal to the limit is accepted.
    const vorn_common::WorkCount total = vorn_common::WorkCount(count) * vorn_common::WorkCount(atoms);
    if (total <= vorn_common::WorkCount(kMaxPackedAtoms)) return;
    // In a component list the number to change is the count, so "/components/2/source/artifact" is
    // reported as "/components/2/count". A single solute or polymer build has no count, and its
    // own pointer is kept.
    const auto source = pointer.rfind("/source/");
    const std::string at = pointer.rfind("/components/", 0) == 0 && source != std::string::npos ? pointer.substr(0, source) + "/count" : pointer;
    throw RequestFieldError(PackError::invalid("component '" + name + "': " + std::to_string(count) + " copies of " + std::to_string(atoms) +
                                               " atoms make " + total.text() + " atoms, more than the limit of " +
                                               std::to_string(kMaxPackedAtoms) + " atoms in one packing"),
                            at);
}

}  // namespace

// Resolves a component given directly by its files. The files are opened first, so a missing
// charge manifest is reported before a large structure is parsed, and the atom limit is tested as
// soon as the atom count is known. `pointer` is the JSON pointer of the source in the request, and
// each error extends it to the member at fault.
ResolvedComponent resolve_artifact_component(const std::string& name, std::uint64_t count, const ArtifactRef& source,
                                             const std::string& pointer) {
    ResolvedComponent c;
    require_readable(source.path, pointer + "/path", "structure file");
    require_readable(source.topology, pointer + "/topology", "topology");
    require_readable(source.charge_manifest, pointer + "/charge_manifest", "charge manifest");
    c.solute = read_input(source.path, pointer + "/path", "structure file", [&] { return load_solute_context(source.path, source.topology); });
    refuse_copies_beyond_atom_limit(name, count, c.solute.atom_count, pointer);
    // The label and pointer follow the file that charge_facts will read: the manifest when there
    // is one, otherwise the topology. With neither, charge_facts opens no file, so the topology
    // label cannot reach an error.
    const ChargeFacts charge = source.charge_manifest
                                   ? read_input(*source.charge_manifest, pointer + "/charge_manifest", "charge manifest",
                                                [&] { return charge_facts(source.charge_manifest, source.topology); })
                                   : read_input(source.topology.value_or(""), pointer + "/topology", "topology",
                                                [&] { return charge_facts(source.charge_manifest, source.topology); });
    c.name = name;
    c.count = count;
    c.source_kind = "artifact";
    // A source that states no kind is recorded as an assembly.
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
    // The source record repeats the members set above because it is copied into the manifest on
    // its own, apart from the component. A change to one set of assignments belongs in the other
    // as well.
    c.source_artifact.kind = c.kind;
    c.source_artifact.path = c.path;
    c.source_artifact.topology = c.topology;
    c.source_artifact.charge_manifest = c.charge_manifest;
    c.source_artifact.connectivity_hint = c.connectivity_hint;
    c.source_artifact.parameter_source = c.parameter_source;
    return c;
}

// Resolves a component that comes from a polymer build. The hand-off loader supplies the
// coordinates, topology, charge manifest and graph; this function checks them against each other
// and copies the build's description into the records that the manifest carries. The count must
// pass the atom limit before the per-copy mapping is made, since that mapping grows with it.
ResolvedComponent resolve_polymer_build_component(const std::string& name, std::uint64_t count, const PolymerBuildArtifactRef& source,
                                                  const std::string& pointer) {
    auto loaded = load_polymer_build_handoff(source);
    if (const auto* error = std::get_if<ErrorDetail>(&loaded)) {
        // The loader reports pointers as if the source stood at "/polymer_build". Inside a
        // component list that prefix is replaced: "/polymer_build/coordinates" becomes
        // "/components/0/source/polymer_build/coordinates" for the first component. An error
        // without a path points at the source itself.
        std::string at = error->path.value_or("/polymer_build");
        if (at.rfind("/polymer_build", 0) == 0) at = pointer + at.substr(std::string("/polymer_build").size());
        throw RequestFieldError(PackError::invalid(error->message), at);
    }
    auto& handoff = std::get<LoadedPolymerBuildHandoff>(loaded);
    const nlohmann::json& m = handoff.manifest;
    const nlohmann::json target = value_at(m, "/normalized_request/target");
    // The realisation at the top of the build manifest is preferred to the one in the normalised
    // request. The seed lookup further down repeats this choice, because it needs the pointer of
    // the block that was taken.
    const nlohmann::json realization = m.contains("realization") ? m["realization"] : value_at(m, "/normalized_request/realization");
    // The build manifest's relative paths are relative to its own folder, like its artefacts.
    const auto beside_manifest = [&](std::optional<std::string> path) {
        if (path) path = vorn_common::resolve_relative_path(source.build_manifest, *path);
        return path;
    };
    // Works on its own copy of the block and rewrites just `bundle_path`, so a block without that
    // member, or one that is null, comes back as it was.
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
    // The coordinates come either from the request or from the build manifest, and an error points
    // at the one that named them.
    const std::string at_coordinates = pointer + (source.coordinates ? "/coordinates" : "/build_manifest");
    c.solute = read_input(handoff.coordinates, at_coordinates, "structure file",
                          [&] { return load_solute_context(handoff.coordinates, handoff.topology); });
    // This must stay ahead of the loop below, which stores an entry for every copy.
    refuse_copies_beyond_atom_limit(name, count, c.solute.atom_count, pointer);
    const auto structure_path = beside_manifest(pipeline_string_at(m, "/resolved_inputs/resolved_source_artifacts/coordinates"));
    const auto topology_path = beside_manifest(pipeline_string_at(m, "/resolved_inputs/resolved_source_artifacts/topology"));
    const auto tokens = string_list(summary, "resolved_sequence");
    const auto template_resnames = string_list(summary, "template_sequence_resnames");
    const auto applied_resnames = string_list(summary, "applied_residue_resnames");

    // Copies are numbered from 1 and their chains run on from copy to copy. With 2 chains per
    // molecule, copy 2 (k = 1) maps source chains 1 and 2 to packed chains 3 and 4.
    const std::uint64_t chains = c.solute.polymer_chain_count;
    std::vector<ChainInstanceMapping> mapping;
    for (std::uint64_t k = 0; k < count; ++k) {
        ChainInstanceMapping entry;
        entry.copy_index = k + 1;
        for (std::uint64_t j = 1; j <= chains; ++j) {
            entry.source_chain_indices.push_back(j);
            entry.packed_chain_indices.push_back(k * chains + j);
        }
        mapping.push_back(std::move(entry));
    }
    // The graph and the coordinates must describe the same molecule: the packing hints take the
    // alignment axis from the graph's atoms but the molecule's size from the coordinate file. The
    // comparison is by number of atoms and of distinct residues, and it runs before the graph is
    // moved into the component.
    if (handoff.graph) {
        std::uint64_t residues = 0;
        for (const auto& [_, n] : c.solute.residue_counts) residues += n;
        if (c.solute.atom_count != handoff.graph->atoms.size())
            throw PackError::invalid("topology_graph atom count does not match coordinates");
        if (residues != handoff.graph->residues.size())
            throw PackError::invalid("topology_graph residue count does not match coordinates");
    }
    // The error points at "/charge_manifest" when the request gave that member or when no charge
    // manifest exists at all; a manifest that the build itself supplied is traced to
    // "/build_manifest".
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
    // The graph is moved, not copied, so `handoff.graph` must not be read after this line.
    c.graph = std::move(handoff.graph);
    c.charge_source_kinds = charge.kinds;
    c.net_charge_source = charge.source;
    c.net_charge_e = charge.net;
    c.charge_derivation = charge.derivation;

    // Filled from the finished component, so these assignments have to follow the ones above. The
    // source paths and the residue names come from the build manifest and may be absent.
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

    // The description of the build for the manifest. Members that the build's summary or
    // realisation does not give stay empty rather than failing the request.
    BuiltSoluteArtifact built;
    built.path = c.path;
    built.build_manifest = source.build_manifest;
    built.build_mode = text_at(summary, "build_mode");
    built.target_n_repeat = unsigned_at(summary, "total_repeat_units", handoff.manifest_texts, "/summary");
    built.conformation_mode = text_at(realization, "conformation_mode");
    // The pointer must match the block chosen for `realization` above, otherwise the seed's
    // original number text would be looked up in the wrong place.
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
    // The build manifest's "schema_version" is preferred, with "version" as the fallback; with
    // neither the version stays absent.
    h.manifest_version = text_at(m, "schema_version");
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
    // The copy count, the chains per copy and the mapping belong together: the mapping has `count`
    // entries with `chains` indices each.
    h.copy_count = count;
    h.source_chain_count_per_copy = chains;
    h.chain_instance_mapping = std::move(mapping);
    c.polymer_build_handoff = std::move(h);

    c.polymer_artifact = PolymerArtifactSummary{source.build_manifest, source_ref, target, realization};
    c.polymer_controls = PolymerControlsSummary{"vorn-build.manifest.v1", target, realization};
    return c;
}

// Gives the components in request order, one for each list entry, so an index into the result is
// also the index in the request; warnings and error pointers rely on that. A component list takes
// precedence over a solute, and a solute over a polymer build. The single sources get a count of 1
// and a fixed name. A list that is present but empty gives an empty result here and is refused by
// build_pack_config.
std::vector<ResolvedComponent> resolve_components(const BuildRequest& request) {
    std::vector<ResolvedComponent> out;
    if (request.components) {
        for (const auto& entry : *request.components) {
            // The vector's size before the insertion is the index of the entry being resolved, so
            // the third entry gets "/components/2/source".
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
        out.push_back(resolve_artifact_component("solute", 1, *request.solute, "/solute"));
        return out;
    }
    if (request.polymer_build) {
        out.push_back(resolve_polymer_build_component("polymer", 1, *request.polymer_build, "/polymer_build"));
        return out;
    }
    throw PackError::invalid("provide one of components, solute, or polymer_build");
}

// Copies the component's facts into the form the manifest and the package share. `aligned_euler`
// is set during the alignment step of build_pack_config, so an item made before that step would
// lack it.
ComponentInventoryItem inventory_item(const ResolvedComponent& c) {
    ComponentInventoryItem item;
    item.name = c.name;
    item.count = c.count;
    item.source_kind = c.source_kind;
    item.kind = c.kind;
    item.path = c.path;
    item.topology = c.topology;
    item.topology_graph = c.topology_graph;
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

std::optional<std::string> component_warning_path(const BuildRequest& request, std::size_t index, std::string_view suffix) {
    while (!suffix.empty() && suffix.front() == '/') suffix.remove_prefix(1);
    while (!suffix.empty() && suffix.back() == '/') suffix.remove_suffix(1);
    // The suffix arrives here without slashes at either end and is joined with a dot: index 1 with
    // "source" gives "components[1].source", and an empty suffix gives "components[1]". This form
    // differs from the JSON pointers that errors carry.
    auto with = [&](std::string base) { return suffix.empty() ? base : base + "." + std::string(suffix); };
    if (request.components) return with("components[" + std::to_string(index) + "]");
    if (request.polymer_build) return with("polymer_build");
    if (request.solute) return with("solute");
    return std::nullopt;
}

// Notes weaker inputs that do not stop a run: a charge taken from an AMBER topology and a polymer
// build without a graph. It needs nothing but resolved components, so the validation entry can
// call it without building a configuration. The index `i` is used as the request's index, so the
// components must come in request order.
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
        if (c.source_kind == "polymer_build" && !c.graph)
            out.push_back(shared_contract::to_warning(
                "W_TOPOLOGY_GRAPH_MISSING", component_warning_path(request, i, "topology_graph"),
                "component '" + c.name + "' has no topology_graph handoff; vorn-pack will fall back to coordinate-derived packing hints"));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Alignment geometry

namespace {

// Scales to length 1, for instance (0, 3, 4) to (0, 0.6, 0.8). A length that is zero, tiny or NaN
// fails the negated test and gives the z axis, which avoids a division by almost nothing.
Vec3f pipeline_unit_or_z(Vec3f v) {
    const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (!(len > 1e-6f)) return {0.0f, 0.0f, 1.0f};
    return {v[0] / len, v[1] / len, v[2] / len};
}

// The order of the arguments matters: exchanging them flips the sign, and with it the direction in
// which quaternion_from_unit_vectors turns.
Vec3f cross(const Vec3f& a, const Vec3f& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The product a*b in the member order x, y, z, w. As a rotation it applies b first and then a, so
// the two arguments cannot be exchanged.
quor_core::Quaternion hamilton(const quor_core::Quaternion& a, const quor_core::Quaternion& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

}  // namespace

// The direction that alignment turns onto the box axis. A graph with an alignment path supplies it
// from the ends of that path; otherwise it comes from the inertia of the atom positions, each atom
// weighing the same.
Vec3f component_principal_axis(const ResolvedComponent& component) {
    if (const auto axis = graph_alignment_axis(component)) return *axis;
    const auto& pos = component.solute.positions;
    Vec3f c{0.0f, 0.0f, 0.0f};
    for (const auto& p : pos)
        for (int k = 0; k < 3; ++k) c[k] += p[k];
    // An empty list skips the division by zero and leaves the centre at the origin; the sums below
    // then stay zero as well.
    if (!pos.empty())
        for (int k = 0; k < 3; ++k) c[k] /= static_cast<float>(pos.size());
    // The inertia tensor about the centroid: the diagonal holds squared distances from each axis,
    // and the mixed terms carry a minus sign. Two atoms at x = -1 and x = 1 give xx = 0 and yy =
    // zz = 2, so a long molecule has its smallest moment about its own length. The sums are in
    // double precision to limit rounding over many atoms.
    double xx = 0, yy = 0, zz = 0, xy = 0, xz = 0, yz = 0;
    for (const auto& p : pos) {
        const double dx = p[0] - c[0], dy = p[1] - c[1], dz = p[2] - c[2];
        xx += dy * dy + dz * dz;
        yy += dx * dx + dz * dz;
        zz += dx * dx + dy * dy;
        xy -= dx * dy;
        xz -= dx * dz;
        yz -= dy * dz;
    }
    const auto axes = quor_core::principal_axes_from_inertia(xx, yy, zz, xy, xz, yz);
    // The first principal axis is taken. Its sign has no physical meaning, since an axis and its
    // opposite describe the same line.
    const auto& a = axes.axes[0];
    return pipeline_unit_or_z({static_cast<float>(a[0]), static_cast<float>(a[1]), static_cast<float>(a[2])});
}

// The shortest rotation that takes one direction onto another. Both inputs are normalised here, so
// callers may pass vectors of any length. Nearly equal and nearly opposite directions are handled
// apart, because the general formula loses its axis or its divisor there.
quor_core::Quaternion quaternion_from_unit_vectors(Vec3f from, Vec3f to) {
    from = pipeline_unit_or_z(from);
    to = pipeline_unit_or_z(to);
    // Rounding can push the dot product of two unit vectors slightly past 1 or -1; the clamp keeps
    // 1 + d from turning negative under the square root below.
    const float d = std::clamp(from[0] * to[0] + from[1] * to[1] + from[2] * to[2], -1.0f, 1.0f);
    if (d > 0.999999f) return quor_core::Quaternion::identity();
    // For opposite directions the cross product vanishes, so any axis perpendicular to `from` will
    // do for the half turn. The reference is x unless `from` lies close to x, then y, which keeps
    // the two from being parallel. For `from` = z the axis is z × x = y, giving (0, 1, 0, 0): a
    // half turn has a scalar part of 0.
    if (d < -0.999999f) {
        const Vec3f ref = std::fabs(from[0]) < 0.9f ? Vec3f{1.0f, 0.0f, 0.0f} : Vec3f{0.0f, 1.0f, 0.0f};
        const Vec3f axis = cross(from, ref);
        const float len = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
        if (!(len > 1e-6f)) return quor_core::Quaternion::identity();
        return {axis[0] / len, axis[1] / len, axis[2] / len, 0.0f};
    }
    // s is twice the cosine of half the angle, so v / s is the axis times the sine of half the
    // angle and s / 2 its cosine, with no trigonometric calls. From x to y: d = 0, s = 1.414, v =
    // (0, 0, 1), which gives (0, 0, 0.707, 0.707), a quarter turn about z.
    const float s = std::sqrt(2.0f * (1.0f + d));
    const Vec3f v = cross(from, to);
    quor_core::Quaternion q{v[0] / s, v[1] / s, v[2] / s, s / 2.0f};
    // Normalised once more, because single-precision rounding leaves the length slightly off 1.
    const float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    return {q.x / n, q.y / n, q.z / n, q.w / n};
}

// ---------------------------------------------------------------------------------------------
// The packer configuration

std::string water_template_path(std::string_view model) { return (pack_data_dir() / (std::string(model) + ".pdb")).string(); }

// The configuration, the decisions record and the validation summary all ask here, so a format
// left out of the request is inferred from the coordinate path in the same way for each of them.
std::string resolved_output_format(const OutputRequest& outputs) {
    if (outputs.format) return *outputs.format;
    return vorn_structure::OutputSpec::infer_format_from_path(outputs.coordinates);
}

namespace {

// The entry of a movable component: turned and placed freely, with its full count. The morphology
// branches of build_pack_config start from a copy and override what differs, such as a count of 1
// for copies that get their own region.
StructureSpec base_entry(const ResolvedComponent& c) {
    StructureSpec s;
    s.path = c.path;
    s.name = c.name;
    s.topology = c.topology;
    s.count = static_cast<std::size_t>(c.count);
    s.connect = true;
    s.rotate = true;
    s.center = true;
    s.fixed = false;
    s.changechains = false;
    return s;
}

}  // namespace

namespace {

// The request member that decides the box's size.
const char* sizing_pointer(const BuildRequest& request) {
    // A target density sizes the box unless the solvent is explicit and a box size is given; in
    // that case the size stands and the density sets the number of waters instead. This condition
    // has to match the branches of step 5 in build_pack_config, or an error would send the user to
    // a member that does not change the box.
    const auto& env = request.environment;
    if (env.morphology.target_density_g_cm3 && !(env.solvent.mode == "explicit" && env.box.size_angstrom))
        return "/environment/morphology/target_density_g_cm3";
    return env.box.mode == "padding" ? "/environment/box/padding_angstrom" : "/environment/box/size_angstrom";
}

}  // namespace

void check_components_fit_box(const BuildRequest& request, const PackResolution& resolution) {
    // The width is left unset for a single-chain solution, whose molecule is fixed in the middle,
    // so that mode passes without a check.
    if (!resolution.widest_free_component) return;
    const auto& [name, across] = *resolution.widest_free_component;
    const auto& box = resolution.final_box_size_angstrom;
    const float narrowest = std::min({box[0], box[1], box[2]});
    // A molecule exactly as wide as the narrowest edge is refused too. The width is that of the
    // bounding sphere, so a copy that passes can take any orientation.
    if (across < narrowest) return;
    // snprintf cuts the text at the buffer's size, so a very long component name shortens the
    // message and cannot write past the end.
    char text[240];
    std::snprintf(text, sizeof text,
                  "component '%s' is %.1f A across (twice its largest distance from its centroid), not less than the box edge "
                  "%.1f A: each molecule must be narrower than the box",
                  name.c_str(), static_cast<double>(across), static_cast<double>(narrowest));
    throw RequestFieldError(PackError::invalid(text), sizing_pointer(request));
}

// Turns the request into the packer's configuration and the record of how it was reached. The
// steps depend on their order: alignment precedes the structure entries, the box precedes regions
// and ion counts, and the ions precede the water, whose number for a target density depends on
// them. Structure entries are appended as solute copies, then water, then ions, and run_body
// relies on that layout to tell them apart. Nothing is packed or written here.
std::pair<PackConfig, PackResolution> build_pack_config(const BuildRequest& request, const ChemistryCatalog& catalog) {
    const auto& env = request.environment;
    const std::string& mode = env.morphology.mode;
    PackResolution res;

    // 1. Components.
    std::vector<ResolvedComponent> components = resolve_components(request);

    // 2. Alignment.
    std::optional<Vec3f> axis;
    // `axis` is set in this mode alone, and the later steps use its presence as well as the mode.
    // The angles stored on the component are those of the bare alignment, without the spin that
    // each copy gets in step 6.
    if (mode == "backbone_aligned_bulk") {
        auto parsed = parse_alignment_axis(env.morphology.alignment_axis.value_or("z"));
        if (const auto* error = std::get_if<ErrorDetail>(&parsed)) throw PackError::invalid(error->message);
        axis = std::get<Vec3f>(parsed);
        for (auto& c : components) {
            const auto q = quaternion_from_unit_vectors(component_principal_axis(c), *axis);
            c.aligned_euler = quor_core::Quaternion::to_packmol_euler(q);
        }
    }

    // 3. System totals.
    SoluteContext& totals = res.solute;
    // The chain count is cleared before the sum, so a default value cannot be added to it; a total
    // of zero is put back to 1 afterwards. Each component enters with its count, so 3 copies of a
    // 2-chain molecule add 6 chains. The atom products stay small because resolution has already
    // held each component to the packing limit.
    totals.polymer_chain_count = 0;
    for (const auto& c : components) {
        totals.atom_count += c.count * c.solute.atom_count;
        totals.polymer_chain_count += c.count * c.solute.polymer_chain_count;
        for (const auto& [name, n] : c.solute.residue_counts) totals.residue_counts[name] += c.count * n;
        totals.mass_amu += static_cast<double>(c.count) * c.solute.mass_amu;
    }
    if (totals.polymer_chain_count == 0) totals.polymer_chain_count = 1;
    // Real positions are kept for a single copy of a single component. For anything else one point
    // at the origin stands in, since no common arrangement exists yet. Its extent of zero is
    // raised to 1 along each axis in step 5, so a box derived from a density then comes out with
    // equal edges.
    if (components.size() == 1 && components[0].count == 1 && !components[0].solute.positions.empty())
        totals.positions = components[0].solute.positions;
    else
        totals.positions = {{0.0f, 0.0f, 0.0f}};

    // 4. Box size value.
    std::optional<Vec3f> size;
    // A size may be given in the same request as a density, so its presence alone does not settle
    // which branch below applies.
    if (env.box.size_angstrom) size = value_to_triplet(*env.box.size_angstrom);

    // 5. Box.
    Vec3f box{};
    nlohmann::json box_decisions = nlohmann::json::object();
    const bool explicit_solvent = env.solvent.mode == "explicit";
    const auto density = env.morphology.target_density_g_cm3;
    // Reads the first position to start both corners, so the list must not be empty. The
    // single-chain branch and step 7 test for that, and `totals.positions` holds at least one
    // point.
    auto bounds = [](const std::vector<Vec3f>& pos) {
        Vec3f lo{pos[0]}, hi{pos[0]};
        for (const auto& p : pos)
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], p[k]);
                hi[k] = std::max(hi[k], p[k]);
            }
        return std::pair{lo, hi};
    };
    if (mode == "single_chain_solution") {
        // A single-chain box is measured from the first component alone, so both the component and
        // its atoms must exist before the bounds are taken.
        if (components.empty()) throw PackError::invalid("no components resolved");
        const auto& pos = components[0].solute.positions;
        if (pos.empty()) throw PackError::invalid("solute has no atoms");
        const auto [lo, hi] = bounds(pos);
        Vec3f extent{};
        // A flat or one-atom molecule has no extent along some axis; the small floor keeps a box
        // edge from becoming exactly zero when the padding is 0.
        for (int k = 0; k < 3; ++k) extent[k] = std::max(hi[k] - lo[k], 0.001f);
        if (env.box.mode == "fixed_size") {
            if (!size) throw PackError::invalid("fixed_size mode requires size_angstrom");
            box = *size;
        } else if (env.box.mode == "padding") {
            const float pad = env.box.padding_angstrom.value_or(0.0f);
            // The padding is added on both sides: an extent of 30 A with a padding of 10 A gives
            // an edge of 50 A.
            for (int k = 0; k < 3; ++k) box[k] = extent[k] + 2.0f * pad;
        } else {
            throw PackError::invalid("unsupported box mode '" + env.box.mode + "' (box modes: padding, fixed_size)");
        }
        box_decisions["solute_bounds_min"] = triple_value(lo);
        box_decisions["solute_bounds_max"] = triple_value(hi);
        box_decisions["solute_extent_angstrom"] = triple_value(extent);
        box_decisions["box_policy"] = env.box.mode;
    } else if (explicit_solvent && density && size) {
        // With explicit solvent the given box is kept, and the density is met in step 12 through
        // the number of waters.
        box = *size;
        box_decisions["box_policy"] = env.box.mode;
        box_decisions["target_density_g_cm3"] = f32_value(*density);
        box_decisions["density_basis"] = "fixed_box_with_explicit_solvent_fill";
    } else if (density) {
        // The negated comparison refuses NaN along with zero and negative values, any of which
        // would spoil the division below.
        if (!(*density > 0.0f)) throw PackError::invalid("target_density_g_cm3 must be > 0");
        Vec3f ratio{};
        // Without a given size, the box takes the proportions of the molecule's own bounds; with
        // one, the size serves for its proportions alone and the density decides the volume.
        if (size) {
            ratio = *size;
        } else {
            const auto [lo, hi] = bounds(totals.positions);
            for (int k = 0; k < 3; ++k) ratio[k] = std::max(hi[k] - lo[k], 1.0f);
        }
        for (auto& r : ratio) r = std::max(r, 0.001f);
        // A cubic box must have equal proportions before the volume is shared out. If the edges
        // were merely raised to the largest one afterwards, the volume would grow and the density
        // would fall below its target.
        if (env.box.shape == "cubic") ratio = {1.0f, 1.0f, 1.0f};
        // The factor converts atomic mass units at g/cm³ to cubic angstroms: 10000 amu at 1.0
        // g/cm³ need 16605 A³, a cube with edges of about 25.5 A. The mass is that of the
        // components alone, which the decisions record states as the density basis.
        const double volume = totals.mass_amu * 1.6605390666 / static_cast<double>(*density);
        const double product = std::max(static_cast<double>(ratio[0]) * ratio[1] * ratio[2], 1e-12);
        // Scales the proportions so that their product equals the volume. For 1 : 1 : 2 the edges
        // are e, e and 2e with 2e³ equal to the volume.
        const double edge = std::cbrt(volume / product);
        for (int k = 0; k < 3; ++k) box[k] = static_cast<float>(ratio[k] * edge);
        box_decisions["box_policy"] = "target_density_g_cm3";
        box_decisions["target_density_g_cm3"] = f32_value(*density);
        box_decisions["density_basis"] = "components_only";
    } else if (size) {
        box = *size;
        box_decisions["box_policy"] = env.box.mode;
    } else {
        throw PackError::invalid("fixed_size mode requires size_angstrom");
    }
    // For the other ways of sizing, a cubic shape takes the largest edge for all three, so the
    // molecule and its padding still fit. A box from the density branch already has equal edges
    // and is not changed.
    if (env.box.shape == "cubic") {
        const float largest = std::max({box[0], box[1], box[2]});
        box = {largest, largest, largest};
    }
    // A box derived from a density or a padding must stay as small as a given one.
    for (int k = 0; k < 3; ++k) {
        // The negated form also catches a NaN edge, which would pass a plain `box[k] <= 0` test
        // unnoticed.
        if (!(box[k] > 0.0f)) {
            char text[160];
            std::snprintf(text, sizeof text, "resolved box edge %g A must be above 0", static_cast<double>(box[k]));
            throw RequestFieldError(PackError::invalid(text), sizing_pointer(request));
        }
        if (auto problem = coordinate_reach_problem("resolved box edge", box[k]))
            throw RequestFieldError(PackError::invalid(*problem), sizing_pointer(request));
    }
    box_decisions["box_shape"] = env.box.shape;
    box_decisions["resolved_box_size_angstrom"] = triple_value(box);
    res.final_box_size_angstrom = box;

    // The molecules must have room in the box (the packer's tolerance of 2 A, its precision 0.01 A),
    // told before anything is placed; the member whose molecules take the most room is named. Each
    // component is measured once and counted `count` times: the components alone are checked before
    // their copies become structure entries, and with the solvent and ions once those are counted.
    const auto refuse_beyond_room = [&](std::uint64_t waters, const std::map<std::string, std::uint64_t>& ion_counts) {
        // Half the tolerance less half the precision: two atoms of this radius touch at 1.99 A,
        // the closest approach the packer still accepts as solved.
        constexpr float radius = 1.0f - 0.005f;
        const char* box_pointer = sizing_pointer(request);
        std::vector<PackedMolecules> kinds;
        std::vector<std::string> pointers;
        const auto add = [&](std::string name, std::uint64_t count, std::span<const Vec3f> positions, std::string pointer) {
            // A kind without molecules is left out of both lists. `kinds` and `pointers` must grow
            // together, because the shortfall names its largest kind by index and that index is
            // used to look up the pointer.
            if (count == 0) return;
            const std::vector<float> radii(positions.size(), radius);
            kinds.push_back(measure_molecules(std::move(name), count, positions, radii));
            pointers.push_back(std::move(pointer));
        };
        // In a component list the count is the number to lower; a single source has no count, so
        // the box is what the user can change.
        for (std::size_t i = 0; i < components.size(); ++i)
            add("copies of component '" + components[i].name + "'", components[i].count, components[i].solute.positions,
                request.components ? "/components/" + std::to_string(i) + "/count" : box_pointer);
        // The model is dereferenced without a test. That holds because waters are first counted in
        // step 12, which has already refused a missing model, and the earlier call passes 0.
        if (waters > 0) {
            const auto water = load_solute_context(water_template_path(*env.solvent.model), std::nullopt);
            add("waters", waters, water.positions, box_pointer);
        }
        // Every ion is measured as one atom; its position does not matter for the room it takes.
        const Vec3f one_atom{0.0f, 0.0f, 0.0f};
        for (const auto& [species, count] : ion_counts)
            add(species + " ions", count, std::span(&one_atom, 1), env.ions.salt ? "/environment/ions/salt/molar" : "/environment/ions");
        if (auto shortfall = capacity_shortfall(kinds, box, true, radius))
            throw RequestFieldError(PackError::invalid(shortfall->message), pointers[shortfall->largest_kind]);
    };
    // Checked before the loop below, which creates a structure entry and a hint for each copy, so
    // a hopeless count fails early.
    refuse_beyond_room(0, {});

    // 6. Structure entries by morphology.
    const ArchitectureCohort cohort = architecture_cohort(components);
    std::vector<StructureSpec> structures;
    nlohmann::json hints = nlohmann::json::array();
    std::set<std::size_t> relaxed_hints;  // components whose hint regions were widened or dropped
    for (std::size_t ci = 0; ci < components.size(); ++ci) {
        const auto& c = components[ci];
        const StructureSpec base = base_entry(c);
        if (mode == "amorphous_bulk") {
            // Without a graph there is nothing to derive a region from: the component stays a
            // single entry with its full count, and the packer places its copies freely.
            if (!c.graph) {
                structures.push_back(base);
                continue;
            }
            for (std::uint64_t i = 0; i < c.count; ++i) {
                // Each copy of a component with a graph becomes an entry of its own, since each
                // gets a region of its own. The names count from 1, as "chain_1", "chain_2" and so
                // on.
                StructureSpec s = base;
                s.count = 1;
                s.name = c.name + "_" + std::to_string(i + 1);
                if (auto hint = graph_packing_helper(c, cohort, mode, box, std::nullopt, i, c.count)) {
                    s.constraints = std::move(hint->first);
                    // Stores the component's index and not the copy's, so a component yields one
                    // warning however many of its regions were changed.
                    if (hint->second.contains("region_relaxed")) relaxed_hints.insert(ci);
                    hints.push_back(std::move(hint->second));
                }
                structures.push_back(std::move(s));
            }
        } else if (mode == "single_chain_solution") {
            // The molecule is held at the middle of the box without rotation. Its orientation is
            // thus the one in the file, which is also the one the padding was measured in.
            StructureSpec s = base;
            s.count = 1;
            s.fixed = true;
            s.rotate = false;
            s.positions = std::vector<Vec3f>{{0.5f * box[0], 0.5f * box[1], 0.5f * box[2]}};
            if (ci == 0) s.name = "solute";
            structures.push_back(std::move(s));
        } else if (mode == "backbone_aligned_bulk") {
            const Vec3f u = pipeline_unit_or_z(*axis);
            // One rotation serves the whole component: it turns the chain's axis onto the
            // requested axis, and the copies differ by their spin about that axis alone.
            const auto qa = quaternion_from_unit_vectors(component_principal_axis(c), *axis);
            for (std::uint64_t i = 0; i < c.count; ++i) {
                StructureSpec s = base;
                s.count = 1;
                s.name = c.name + "_" + std::to_string(i + 1);
                // Spreads the copies evenly over a full turn: 4 copies get 0, 90, 180 and 270
                // degrees. The loop does not run for a count of 0, so the division is always by at
                // least 1.
                const float t = static_cast<float>(i) / static_cast<float>(c.count) * 6.2831855f;
                const quor_core::Quaternion spin{u[0] * std::sin(t / 2.0f), u[1] * std::sin(t / 2.0f), u[2] * std::sin(t / 2.0f),
                                                 std::cos(t / 2.0f)};
                // The alignment is applied first and the spin second. Since the spin turns about
                // the axis the chain already lies on, the chain stays aligned; in the opposite
                // order it would be tilted away.
                auto q = hamilton(spin, qa);
                const float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
                q = {q.x / n, q.y / n, q.z / n, q.w / n};
                const auto e = quor_core::Quaternion::to_packmol_euler(q);
                // Equal lower and upper bounds leave the packer no freedom to turn the copy, so
                // the computed angles are the ones it is placed with.
                s.rot_bounds = RotBounds{{{e[0], e[0]}, {e[1], e[1]}, {e[2], e[2]}}};
                // The helper gets the same angles as the bounds above, because it sizes the region
                // from the copy as turned. Different angles would give a region that need not hold
                // the molecule.
                if (auto hint = graph_packing_helper(c, cohort, mode, box, axis, i, c.count, Vec3f{e[0], e[1], e[2]})) {
                    s.constraints = std::move(hint->first);
                    if (hint->second.contains("region_relaxed")) relaxed_hints.insert(ci);
                    hints.push_back(std::move(hint->second));
                }
                structures.push_back(std::move(s));
            }
        } else {
            throw PackError::invalid("unsupported morphology mode '" + mode + "'");
        }
    }

    // 7. Solute volume.
    double solute_volume = 0.0;
    // Sums the bounding boxes of the copies, taken in the orientation of the file. It serves the
    // water estimate without a density, in step 12. A planar molecule adds zero volume, and a
    // component without atoms is refused before its bounds are read.
    for (const auto& c : components) {
        if (c.solute.positions.empty()) throw PackError::invalid("solute has no atoms");
        const auto [lo, hi] = bounds(c.solute.positions);
        double v = static_cast<double>(c.count);
        for (int k = 0; k < 3; ++k) v *= std::max(static_cast<double>(hi[k]) - lo[k], 0.0);
        solute_volume += v;
    }

    // 8. Charge bookkeeping.
    std::set<std::string> kinds;
    // The record keeps the charge per copy and the total apart, and leaves the total empty when
    // the charge is unknown, so an unknown charge is not mistaken for a neutral one. The distinct
    // kinds are collected in a set and therefore end up sorted.
    for (const auto& c : components) {
        ComponentChargeResolution r;
        r.name = c.name;
        r.count = c.count;
        r.source_kind = c.source_kind;
        r.charge_manifest = c.charge_manifest;
        r.topology = c.topology;
        r.per_instance_net_charge_e = c.net_charge_e;
        if (c.net_charge_e) r.total_component_charge_e = static_cast<float>(c.count) * *c.net_charge_e;
        r.charge_source = c.net_charge_source;
        r.charge_source_kinds = c.charge_source_kinds;
        res.component_charge_resolution.push_back(std::move(r));
        if (c.charge_manifest) res.charge_manifest_paths.push_back(*c.charge_manifest);
        kinds.insert(c.charge_source_kinds.begin(), c.charge_source_kinds.end());
    }

    // 9. Net charge and policy.
    const bool neutralize = neutralize_requested(request);
    // Missing charges matter just when neutralisation was requested; otherwise the net charge
    // stays absent even if every component has one.
    if (!neutralize) {
        res.neutralization_policy_applied = "not_requested";
    } else {
        float q = 0.0f;
        for (const auto& c : components) {
            // One component without a charge stops the sum, since a partial total would lead to
            // the wrong number of counter-ions.
            if (!c.net_charge_e) throw PackError::invalid(missing_charge_message(c));
            q += static_cast<float>(c.count) * *c.net_charge_e;
        }
        res.net_charge_before_neutralization = q;
        res.neutralization_policy_applied = "component_sum";
        // For a single copy the net charge is exactly what its source says, so that source is
        // named, for example "prmtop.total_charge". Sums over several copies or components are
        // labelled "component_sum".
        if (components.size() == 1 && components[0].count == 1 && components[0].net_charge_source)
            res.neutralization_policy_applied = *components[0].net_charge_source;
    }

    // 10. Salt ions.
    const auto salt = normalized_salt_with(env.ions, catalog);
    if (salt) {
        // A salt without a concentration keeps n at 0: its species still get an entry in
        // `ion_counts`, with nothing added.
        std::uint64_t n = 0;
        if (salt->molar) {
            // The volume is that of the whole box, solute included; 1e-27 converts A³ to litres
            // and the last factor is Avogadro's number. At 0.15 mol/l a box of 100 A per edge
            // gives 90.3, rounded to 90 formula units.
            const double volume_l = static_cast<double>(box[0]) * box[1] * box[2] * 1e-27;
            n = pipeline_saturating_round(static_cast<double>(*salt->molar) * volume_l * 6.02214076e23);
        }
        res.achieved_salt_count = n;
        // The counts follow the formula: with 90 units, a species that occurs twice in the formula
        // adds 180 ions and one that occurs once adds 90, which keeps the salt neutral.
        for (const auto& [species, s] : salt->species) res.ion_counts[species] += s * n;
    }

    // 11. Counter-ions, for the whole charge nearest the net charge, and co-ions for a
    // counter-ion's overshoot; a charge that whole ions cannot balance is left as a warning.
    std::optional<NeutralizationPlan> neutralization;
    if (neutralize && res.net_charge_before_neutralization) {
        // Counter-ions and co-ions are added to whatever the salt already put in, so a species
        // used for both has one combined count and later one structure entry. The plan is kept
        // because its residual charge is reported in the warnings and decisions.
        neutralization = plan_neutralization(env.ions, catalog, *res.net_charge_before_neutralization);
        if (neutralization->counterion) res.ion_counts[*neutralization->counterion] += neutralization->counterion_count;
        if (neutralization->coion) res.ion_counts[*neutralization->coion] += neutralization->coion_count;
    }

    // 12. Solvent.
    res.solvent_structures_begin = structures.size();
    if (explicit_solvent) {
        if (!env.solvent.model) throw PackError::invalid("explicit solvent mode requires solvent.model");
        std::uint64_t waters = 0;
        // With a density the waters make up the mass still missing, and the ions must have been
        // counted by now since they are part of it.
        if (density) {
            waters = estimate_solvent_count_for_density(box, catalog.ions, res.ion_counts, *density, totals.mass_amu);
        } else {
            // Without a density, the volume outside the solutes' bounding boxes is filled at 0.8
            // of 0.033422881218 waters per A³. A box of 125000 A³ with 25000 A³ of solute leaves
            // 100000 A³, which gives 2673.8 and so 2674 waters. Solutes that overfill the box give
            // 0 and not a negative number.
            const double free = std::max(static_cast<double>(box[0]) * box[1] * box[2] - solute_volume, 0.0);
            waters = pipeline_saturating_round(free * 0.033422881218 * 0.8);
        }
        // No entry is made for zero waters; the run driver counts on that when it adds 0 or 1 to
        // find the first ion entry.
        if (waters > 0) {
            StructureSpec s;
            s.path = water_template_path(*env.solvent.model);
            s.name = "solvent";
            s.count = static_cast<std::size_t>(waters);
            structures.push_back(std::move(s));
            res.water_count = waters;
        }
    }

    // 13. Ion entries.
    for (const auto& [species, count] : res.ion_counts) {
        if (count == 0) continue;
        StructureSpec s;
        s.path = ion_template_path_with(catalog, species);
        s.name = species;
        s.count = static_cast<std::size_t>(count);
        structures.push_back(std::move(s));
    }

    const char* box_pointer = sizing_pointer(request);
    // A fixed molecule does not turn, so the width is recorded for the bulk modes alone. It is
    // twice the centroid radius, the room a copy needs when it may take any orientation, and among
    // equal widths the first component is named.
    if (mode != "single_chain_solution") {
        for (const auto& c : components) {
            const float across = 2.0f * centroid_radius(c.solute.positions);
            if (!res.widest_free_component || across > res.widest_free_component->second) res.widest_free_component = {c.name, across};
        }
    }

    // The packed system must stay within the packer's atom limit; the member that contributes most
    // atoms is the one to change.
    {
        // 128 bits hold the product of two 64-bit numbers, so a huge count or box cannot wrap
        // round to a small total and slip under the limit.
        unsigned __int128 total = 0, largest = 0;
        std::string pointer = "/components";
        // Adds one contribution and remembers the pointer of the largest so far; with equal
        // contributions the earlier one is kept.
        auto take = [&](unsigned __int128 atoms, std::string at) {
            total += atoms;
            if (atoms > largest) {
                largest = atoms;
                pointer = std::move(at);
            }
        };
        for (std::size_t i = 0; i < components.size(); ++i) {
            const std::string at = request.components ? "/components/" + std::to_string(i) + "/count"
                                    : request.solute  ? std::string("/solute")
                                                      : std::string("/polymer_build");
            take(static_cast<unsigned __int128>(components[i].count) * components[i].solute.atom_count, at);
        }
        // The atoms, or sites, in one water molecule: 4 for "tip4pew", 5 for "tip5p" and 3 for any
        // other model. Without a model the number is not used, since the water count is then 0. A
        // new model with extra sites needs its case here.
        const std::uint64_t water_sites = env.solvent.model == "tip4pew" ? 4 : env.solvent.model == "tip5p" ? 5 : 3;
        take(static_cast<unsigned __int128>(res.water_count) * water_sites, box_pointer);
        unsigned __int128 ions = 0;
        for (const auto& [species, count] : res.ion_counts) ions += count;
        take(ions, env.ions.salt ? "/environment/ions/salt/molar" : "/environment/ions");
        if (total > kMaxPackedAtoms) {
            char text[200];
            std::snprintf(text, sizeof text, "the packed system would hold %.4g atoms, more than the limit of %llu atoms in one packing",
                          static_cast<double>(total), static_cast<unsigned long long>(kMaxPackedAtoms));
            throw RequestFieldError(PackError::invalid(text), pointer);
        }
    }

    // Repeated with water and ions included, which share the same box as the components checked
    // earlier.
    refuse_beyond_room(res.water_count, res.ion_counts);

    // 14. Configuration.
    PackConfig config;
    // The seed is a constant, so the configuration and its hash depend on the request and its
    // inputs and not on the moment of the run.
    config.seed = 1234567;
    // The shape the user asked for has already been worked into the edges, so even a cubic box is
    // passed on as an orthorhombic one with three equal edges.
    config.box.shape = "orthorhombic";
    config.box.size = box;
    config.structures = std::move(structures);
    config.output = vorn_structure::OutputSpec{request.outputs.coordinates, resolved_output_format(request.outputs), std::nullopt};
    config.add_box_sides = true;
    config.non_standard_conect = true;
    config.pbc = true;
    config.avoid_overlap = true;

    // 15.
    if (components.empty()) throw PackError::invalid("no components resolved");

    // 16. Result members.
    for (const auto& c : components) res.component_inventory.push_back(inventory_item(c));
    res.charge_source_kinds.assign(kinds.begin(), kinds.end());
    if (!res.charge_manifest_paths.empty()) res.charge_manifest_path = res.charge_manifest_paths.front();
    res.warnings = collect_warnings(request, components);
    // The residual is asked for just when a plan exists; without neutralisation there is nothing
    // left over to report.
    if (auto residual = neutralization ? neutralization->residual_warning() : std::nullopt)
        res.warnings.push_back(shared_contract::to_warning("W_NEUTRALIZATION_RESIDUAL_CHARGE", "/environment/ions/neutralize", *residual));
    for (const std::size_t ci : relaxed_hints)
        res.warnings.push_back(shared_contract::to_warning(
            "W_PACKING_HINT_RELAXED", component_warning_path(request, ci, ""),
            "component '" + components[ci].name +
                "': its packing hint regions were smaller than the molecule and were widened to hold it (or dropped where the box cannot)"));
    // The single-valued members describe the first component. A request with several has the
    // others in the inventory, each with its own hand-off.
    const auto& first = components.front();
    res.built_solute_artifact = first.built_solute_artifact;
    res.source_solute_artifact = first.source_artifact;
    res.polymer_build_handoff = first.polymer_build_handoff;
    res.polymer_artifact = first.polymer_artifact;
    res.polymer_controls = first.polymer_controls;

    // 17. Decisions.
    std::uint64_t instances = 0;
    for (const auto& c : components) instances += c.count;
    const char* orientation = mode == "amorphous_bulk"           ? "random_orientation"
                              : mode == "single_chain_solution" ? "single_component_centered"
                                                                : "principal_axis_aligned.azimuth_staggered";
    // `hints` is empty when no component had a graph, and that is what
    // "typed_graph_helper_applied" reports.
    nlohmann::json morphology{{"mode", mode},
                              {"alignment_axis", axis ? triple_value(*axis) : nlohmann::json(nullptr)},
                              {"component_instances", instances},
                              {"typed_graph_helper_applied", !hints.empty()},
                              {"graph_architecture_cohort", cohort.value()},
                              {"component_packing_hints", hints},
                              {"orientation_policy", orientation}};
    nlohmann::json ion_policy{{"neutralize", neutralize},
                              {"neutralize_with", optional_value(neutralize_with(env.ions.neutralize))},
                              {"legacy_pair", nullptr},
                              {"salt", nullptr},
                              {"salt_stoichiometry", nlohmann::json::object()},
                              {"salt_pair_count", res.achieved_salt_count},
                              {"net_charge_before_neutralization",
                               res.net_charge_before_neutralization ? f32_value(*res.net_charge_before_neutralization) : nlohmann::json(nullptr)},
                              {"neutralization_policy", res.neutralization_policy_applied}};
    // These members appear in the record just when a plan was made, whereas the ones above are
    // present in every run.
    if (neutralization) {
        ion_policy["net_charge_tolerance_e"] = kNetChargeTolerance;
        ion_policy["neutralized_charge_e"] = f32_value(neutralization->neutralized_charge_e);
        ion_policy["counterion"] = optional_value(neutralization->counterion);
        ion_policy["counterion_count"] = neutralization->counterion_count;
        ion_policy["coion"] = optional_value(neutralization->coion);
        ion_policy["coion_count"] = neutralization->coion_count;
        ion_policy["residual_charge_e"] = f32_value(neutralization->residual_charge_e);
    }
    if (env.ions.cation || env.ions.anion)
        ion_policy["legacy_pair"] = {{"cation", legacy_cation(env.ions)}, {"anion", legacy_anion(env.ions)}};
    if (salt) {
        ion_policy["salt"] = {{"name", optional_value(salt->name)},
                              {"formula", optional_value(salt->formula)},
                              {"species", salt->species},
                              {"molar", salt->molar ? f32_value(*salt->molar) : nlohmann::json(nullptr)}};
        ion_policy["salt_stoichiometry"] = salt->species;
    }
    auto widen = [](const auto& record) {
        return vorn_common::write_json_tree(record, vorn_common::FloatText::Plain);
    };
    nlohmann::json resolutions = nlohmann::json::array();
    for (const auto& r : res.component_charge_resolution) resolutions.push_back(widen(r));
    nlohmann::json inventory = nlohmann::json::array();
    for (const auto& item : res.component_inventory) inventory.push_back(widen(item));
    // The paths in this record are still the ones the run uses. They are made relative later by
    // for_each_decision_path, which finds them by member name, so a new member that holds a path
    // has to be added to its list.
    res.decisions = {
        {"box_resolution", box_decisions},
        {"morphology_policy", morphology},
        {"solvent_policy", {{"mode", env.solvent.mode}, {"model", optional_value(env.solvent.model)}}},
        {"ion_policy", ion_policy},
        {"output_format", resolved_output_format(request.outputs)},
        {"write_conect", request.outputs.write_conect},
        {"preserve_topology_graph", request.outputs.preserve_topology_graph},
        {"md_package", resolved_md_package_path(request.outputs)},
        {"charge_sources",
         {{"manifest_paths", res.charge_manifest_paths}, {"source_kinds", res.charge_source_kinds}, {"component_resolution", resolutions}}},
        {"components", inventory},
        {"polymer_build_handoff", first.polymer_build_handoff ? widen(*first.polymer_build_handoff) : nlohmann::json(nullptr)},
        {"polymer_controls", first.polymer_controls ? widen(*first.polymer_controls) : nlohmann::json(nullptr)},
    };
    return {std::move(config), std::move(res)};
}

// ---------------------------------------------------------------------------------------------
// Documents

MdReadyPackageSchema build_md_ready_package(const BuildRequest& request, const PackResolution& resolution,
                                            const std::string& coordinates_path, const std::string& coordinates_format,
                                            const std::string& package_path) {
    // Describes the result for a later MD step. `coordinates_path` is passed in and not read from
    // the request, because the run may have written mmCIF under another name.
    MdReadyPackageSchema p;
    p.run_id = request.run_id;
    p.coordinates = {coordinates_path, coordinates_format, request.outputs.write_conect};
    p.pack_manifest.path = request.outputs.manifest;
    p.md_package_path = package_path;
    p.preserve_topology_graph = request.outputs.preserve_topology_graph;
    // The graphs and the build hand-off are handed on just when the request asks to preserve them.
    if (p.preserve_topology_graph) {
        for (const auto& item : resolution.component_inventory)
            if (item.topology_graph) p.topology_graphs.push_back(*item.topology_graph);
        p.polymer_build_handoff = resolution.polymer_build_handoff;
    }
    p.component_inventory = resolution.component_inventory;
    // Takes the hand-off from the package itself, so this line must follow the block above;
    // earlier, the helper would get an empty one.
    p.md_engine_helpers.openmm = {coordinates_path, request.outputs.manifest, p.polymer_build_handoff};
    return p;
}

// Assembles the full record of a run from the request, the configuration and the resolution. The
// digests of the coordinates and the package are passed in because those files are not in place
// yet. The paths must still be usable from the working folder at this point, as the input files
// are opened again for their digests; with_paths_relative_to_manifest comes afterwards.
PackManifestSchema build_manifest(const BuildRequest& request, const ChemistryCatalog& catalog, const PackConfig& config,
                                  const PackResolution& res, std::uint64_t atom_count, const std::string& coordinates_path,
                                  const std::string& coordinates_format, const std::string& package_path,
                                  const std::optional<std::string>& package_digest,
                                  const std::optional<std::string>& coordinates_digest) {
    const auto salt = normalized_salt_with(request.environment.ions, catalog);
    // An input that was not given has no digest, which keeps "not used" apart from a file that
    // cannot be read.
    auto digest = [](const std::optional<std::string>& path) -> std::optional<std::string> {
        if (!path) return std::nullopt;
        return file_digest(*path);
    };
    PackManifestSchema m;
    for (const auto& item : res.component_inventory)
        m.artifact_digests.component_inputs.push_back(
            {item.name, digest(item.path), digest(item.topology), digest(item.topology_graph), digest(item.charge_manifest),
             digest(item.build_manifest)});
    const std::string request_hash = hash_value(request);
    const std::string config_hash = hash_value(config);
    m.artifact_digests.coordinates = coordinates_digest;
    m.artifact_digests.md_package = package_digest;

    m.run_id = request.run_id;
    auto& s = m.source_solute_artifact;
    const auto& d = res.source_solute_artifact;
    s.kind = d.kind;
    // The path comes from the first structure entry, which was copied from the first component;
    // the resolution's own path serves when there are no entries.
    s.path = config.structures.empty() ? d.path : config.structures.front().path;
    s.topology = d.topology;
    s.topology_graph = d.topology_graph;
    s.charge_manifest = d.charge_manifest;
    s.build_manifest = d.build_manifest;
    s.connectivity_hint = d.connectivity_hint;
    s.parameter_source = d.parameter_source;
    s.forcefield_ref = d.forcefield_ref;
    s.source_structure_path = d.source_structure_path;
    s.source_topology_path = d.source_topology_path;
    s.source_sequence_tokens = d.source_sequence_tokens;
    s.template_sequence_resnames = d.template_sequence_resnames;
    s.applied_residue_resnames = d.applied_residue_resnames;
    s.atom_count = res.solute.atom_count;
    s.built_solute_artifact = res.built_solute_artifact;
    m.built_solute_artifact = res.built_solute_artifact;
    m.polymer_build_handoff = res.polymer_build_handoff;
    m.md_ready_polymer_handoff = res.polymer_build_handoff;
    m.polymer_artifact = res.polymer_artifact;
    m.polymer_controls = res.polymer_controls;
    m.charge_manifest_path = res.charge_manifest_path;
    m.charge_manifest_paths = res.charge_manifest_paths;
    m.charge_source_kinds = res.charge_source_kinds;
    m.component_charge_resolution = res.component_charge_resolution;
    const auto& box = res.final_box_size_angstrom;
    m.final_box_size_angstrom = box;
    // The box is right-angled, so its three vectors lie along the axes and everything off the
    // diagonal is zero.
    m.final_box_vectors_angstrom = {{{box[0], 0.0f, 0.0f}, {0.0f, box[1], 0.0f}, {0.0f, 0.0f, box[2]}}};
    m.final_box_dimensions_angstrom = {box[0], box[1], box[2]};
    // The inventory mixes three kinds of entry: the resolved components, at most one solvent
    // entry, and one entry for each ion species that is present. Zero counts are left out.
    for (const auto& item : res.component_inventory) m.component_inventory.emplace_back(item);
    if (res.water_count != 0) {
        SolventInventoryItem w;
        w.model = request.environment.solvent.model;
        w.molecule_count = res.water_count;
        m.component_inventory.emplace_back(std::move(w));
    }
    for (const auto& [species, count] : res.ion_counts)
        if (count != 0) m.component_inventory.emplace_back(IonInventoryItem{species, "ion", count});
    m.warnings = res.warnings;
    m.polymer_chain_count = res.solute.polymer_chain_count;
    m.residue_counts = res.solute.residue_counts;
    m.water_count = res.water_count;
    m.ion_counts = res.ion_counts;
    m.net_charge_before_neutralization = res.net_charge_before_neutralization;
    m.neutralization_policy_applied = res.neutralization_policy_applied;
    // The target is what was asked for and may be partly absent; the achieved count beside it
    // follows from rounding to whole formula units.
    if (salt) {
        m.target_salt_name = salt->name;
        m.target_salt_concentration_molar = salt->molar;
        m.target_salt_formula = salt->formula;
    }
    m.achieved_salt_count = res.achieved_salt_count;
    m.achieved_salt_counts_by_species = res.ion_counts;
    const auto& morphology = request.environment.morphology;
    m.morphology_mode = morphology.mode;
    m.morphology = {morphology.mode, morphology.alignment_axis, morphology.target_density_g_cm3};
    const auto& outputs = request.outputs;
    m.output_metadata = {{coordinates_path, coordinates_format, outputs.write_conect},
                         {outputs.manifest, "json"},
                         {package_path, "json", outputs.preserve_topology_graph}};
    m.engine_decisions = {config_hash, res.charge_manifest_paths, res.decisions};
    m.outputs = {coordinates_path, outputs.manifest, package_path, coordinates_format, outputs.write_conect, outputs.preserve_topology_graph};
    m.provenance.request_hash = request_hash;
    m.provenance.engine_config_hash = config_hash;
    // Counts every inventory entry, solvent and ions included: 2 components with water and 2 ion
    // species give 5.
    m.summary.component_count = m.component_inventory.size();
    // The number of atoms actually packed, whereas the source artifact above carries the total of
    // the components alone.
    m.summary.total_atoms = atom_count;
    m.summary.water_count = res.water_count;
    m.summary.ion_counts = res.ion_counts;
    return m;
}

namespace {

// Calls `f` on every path a build hand-off records, its source bundle's `bundle_path` included.
template <class F>
void for_each_handoff_path(PolymerBuildHandoffSummary& h, F&& f) {
    // The callback receives a reference to the stored text, so it can rewrite the path in place.
    // Absent paths are skipped. A path member added to the hand-off record needs a line here,
    // since both documents that copy it depend on this list.
    const auto opt = [&](std::optional<std::string>& p) {
        if (p) f(*p);
    };
    f(h.build_manifest);
    f(h.coordinates);
    opt(h.charge_manifest);
    opt(h.topology);
    opt(h.topology_graph);
    opt(h.forcefield_ref);
    opt(h.source_structure_path);
    opt(h.source_topology_path);
    if (h.source_bundle.is_object())
        if (const auto it = h.source_bundle.find("bundle_path"); it != h.source_bundle.end() && it->is_string())
            f(it->get_ref<std::string&>());
}

// Calls `f` on every path the manifest records, the `bundle_path` of the copied build-manifest
// blocks included; `details` is left to the caller.
template <class F>
void for_each_manifest_path(PackManifestSchema& m, F&& f) {
    // The same pattern as for the hand-off, applied to the whole manifest. A member missing from
    // this function would keep a path relative to the working folder while all its neighbours are
    // relative to the manifest.
    const auto opt = [&](std::optional<std::string>& p) {
        if (p) f(*p);
    };
    // The blocks copied from a build manifest are free-form JSON and may be null, so the type is
    // tested before the lookup.
    const auto bundle = [&](nlohmann::json& block) {
        if (block.is_object())
            if (const auto it = block.find("bundle_path"); it != block.end() && it->is_string()) f(it->get_ref<std::string&>());
    };
    const auto built = [&](BuiltSoluteArtifact& b) {
        f(b.path);
        f(b.build_manifest);
        opt(b.forcefield_ref);
        bundle(b.source_bundle);
    };
    const auto handoff = [&](PolymerBuildHandoffSummary& h) { for_each_handoff_path(h, f); };
    auto& s = m.source_solute_artifact;
    f(s.path);
    opt(s.topology);
    opt(s.topology_graph);
    opt(s.charge_manifest);
    opt(s.build_manifest);
    opt(s.forcefield_ref);
    opt(s.source_structure_path);
    opt(s.source_topology_path);
    // The build description is stored twice, inside the source artifact and at the top, and the
    // hand-off likewise under two names. These are separate copies, so each is visited once.
    if (s.built_solute_artifact) built(*s.built_solute_artifact);
    if (m.built_solute_artifact) built(*m.built_solute_artifact);
    if (m.polymer_build_handoff) handoff(*m.polymer_build_handoff);
    if (m.md_ready_polymer_handoff) handoff(*m.md_ready_polymer_handoff);
    if (m.polymer_artifact) {
        f(m.polymer_artifact->build_manifest);
        bundle(m.polymer_artifact->source_ref);
    }
    opt(m.charge_manifest_path);
    for (auto& p : m.charge_manifest_paths) f(p);
    for (auto& r : m.component_charge_resolution) {
        opt(r.charge_manifest);
        opt(r.topology);
    }
    for (auto& entry : m.component_inventory) {
        auto* item = std::get_if<ComponentInventoryItem>(&entry);
        // Solvent and ion entries hold no paths.
        if (!item) continue;
        f(item->path);
        opt(item->topology);
        opt(item->topology_graph);
        opt(item->charge_manifest);
        opt(item->build_manifest);
        opt(item->forcefield_ref);
        if (item->polymer_md_handoff) handoff(*item->polymer_md_handoff);
    }
    f(m.output_metadata.coordinates.path);
    f(m.output_metadata.manifest.path);
    f(m.output_metadata.md_package.path);
    for (auto& p : m.engine_decisions.request_charge_sources) f(p);
    f(m.outputs.coordinates);
    f(m.outputs.manifest);
    f(m.outputs.md_package);
}

// Calls `f` on the paths of the decisions record: the members that hold a path in the records it
// copies (inventory items, charge resolutions, the build hand-off) and its own `md_package` and
// `manifest_paths`. Other texts are left alone, even when they read like a path (a component
// named "urea.pdb").
template <class F>
void for_each_decision_path(nlohmann::json& value, F&& f) {
    // A member is taken for a path by its name, never by what its text looks like. In {"name":
    // "urea.pdb", "path": "in/urea.pdb"} just the second text is passed to the callback.
    static const std::set<std::string, std::less<>> kPathMembers{
        "path",           "topology",   "topology_graph", "charge_manifest", "build_manifest",        "forcefield_ref",
        "coordinates",    "bundle_path", "md_package",    "manifest_paths",  "source_structure_path", "source_topology_path"};
    // The elements of an array are visited with no knowledge of the member that held them; lists
    // of paths are therefore dealt with below, where the name is still known.
    if (value.is_array()) {
        for (auto& item : value) for_each_decision_path(item, f);
        return;
    }
    // Copied build summaries and polymer controls keep their texts, as their records in the manifest do.
    static const std::set<std::string, std::less<>> kKeptMembers{"summary", "polymer_controls"};
    if (!value.is_object()) return;
    for (auto&& entry : value.items()) {
        nlohmann::json& member = entry.value();
        if (kKeptMembers.contains(entry.key())) continue;
        // A listed name counts as a path when its value is a text or a list made up of texts. Any
        // other value, such as an object stored under the same name, falls through to the
        // recursion and is searched for paths of its own.
        if (kPathMembers.contains(entry.key())) {
            if (member.is_string()) {
                f(member.get_ref<std::string&>());
                continue;
            }
            if (member.is_array() && std::all_of(member.begin(), member.end(), [](const auto& v) { return v.is_string(); })) {
                for (auto& v : member) f(v.get_ref<std::string&>());
                continue;
            }
        }
        for_each_decision_path(member, f);
    }
}

}  // namespace

// Works on a copy, so the caller's manifest keeps the paths as the run uses them. The typed
// members and the free-form decisions are rewritten with the same function, which keeps a path
// that appears in both identical.
PackManifestSchema with_paths_relative_to_manifest(PackManifestSchema m, const std::string& manifest_path) {
    const auto relative = [&](std::string& p) { p = vorn_common::relative_to_document(manifest_path, p); };
    for_each_manifest_path(m, relative);
    // The decisions repeat those paths inside copies of the records above.
    for_each_decision_path(m.engine_decisions.details, relative);
    return m;
}

// The counterpart for the package document, whose paths are relative to its own folder, which may
// differ from the manifest's.
MdReadyPackageSchema with_paths_relative_to_package(MdReadyPackageSchema p, const std::string& package_path) {
    const auto relative = [&](std::string& path) { path = vorn_common::relative_to_document(package_path, path); };
    relative(p.coordinates.path);
    relative(p.pack_manifest.path);
    relative(p.md_package_path);
    for (auto& g : p.topology_graphs) relative(g);
    if (p.polymer_build_handoff) for_each_handoff_path(*p.polymer_build_handoff, relative);
    for (auto& item : p.component_inventory) {
        relative(item.path);
        // The loop runs over pointers to the optional members so that the rewrite reaches the item
        // itself and not a copy of it.
        for (auto* o : {&item.topology, &item.topology_graph, &item.charge_manifest, &item.build_manifest, &item.forcefield_ref})
            if (*o) relative(**o);
        if (item.polymer_md_handoff) for_each_handoff_path(*item.polymer_md_handoff, relative);
    }
    auto& openmm = p.md_engine_helpers.openmm;
    relative(openmm.coordinates);
    relative(openmm.pack_manifest);
    if (openmm.polymer_build_handoff) for_each_handoff_path(*openmm.polymer_build_handoff, relative);
    return p;
}

// ---------------------------------------------------------------------------------------------
// The run driver and the validation entry

std::optional<std::uint64_t> eta_ms(std::uint64_t elapsed_ms, float progress_pct) {
    // Estimates the remaining time on the assumption that progress is steady: 10 % after 2000 ms
    // gives 90 / 10 × 2000 = 18000 ms. NaN or a negative percentage gives no estimate, and 100 or
    // more gives 0.
    if (std::isnan(progress_pct) || progress_pct < 0.0f) return std::nullopt;
    if (progress_pct >= 100.0f) return 0;
    const double p = progress_pct;
    return pipeline_saturating_round((100.0 - p) / p * static_cast<double>(elapsed_ms));
}

std::string common_output_dir(const std::string& coordinates, const std::string& manifest) {
    // A bare file name has an empty parent, which stands for the current folder and is written as
    // ".".
    auto parent = [](const std::string& path) {
        fs::path p = fs::path(path).parent_path();
        return p.empty() ? fs::path(".") : p;
    };
    const fs::path a = parent(coordinates);
    const fs::path b = parent(manifest);
    // The folders are compared in normal form, so "out" and "out/sub/.." count as the same. When
    // they differ, the manifest's folder is the one reported.
    return (a.lexically_normal() == b.lexically_normal() ? a : b).string();
}

namespace {

// The error envelope of a failed run or validation; a failure tied to a request member keeps its
// pointer.
shared_contract::RunErrorEnvelope failure_envelope(std::optional<std::string> run_id, const PackError& error) {
    auto envelope = shared_contract::error_to_envelope(std::move(run_id), error);
    // The plain envelope knows nothing of the request member, so the pointer is added here. The
    // list is then rebuilt from the updated error so that both places carry it.
    if (const auto* field = dynamic_cast<const RequestFieldError*>(&error)) {
        envelope.error.path = field->pointer();
        envelope.errors = {envelope.error};
    }
    return envelope;
}

// Any other failure (memory exhausted, a length beyond a container's reach, a text that cannot be
// written as JSON) still ends in an envelope, as a runtime failure.
shared_contract::RunErrorEnvelope unexpected_envelope(std::optional<std::string> run_id, const std::exception& error) {
    // Used for exceptions that are not PackError. Memory exhaustion gets a fixed text because the
    // message of bad_alloc differs between standard libraries.
    shared_contract::RunErrorEnvelope envelope;
    envelope.run_id = std::move(run_id);
    envelope.exit_code = 4;
    const std::string what = dynamic_cast<const std::bad_alloc*>(&error) ? "out of memory" : error.what();
    envelope.error = shared_contract::to_error("E_RUNTIME_EXEC", std::nullopt, "runtime error: " + what);
    envelope.errors = {envelope.error};
    return envelope;
}

// Measures from its own construction, so it is created as the first thing in a run. The steady
// clock is not moved by changes to the system time, which keeps the elapsed times in the events
// from running backwards.
class RunClock {
public:
    std::uint64_t elapsed_ms() const {
        const auto d = std::chrono::steady_clock::now() - start_;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Turning an envelope into JSON can itself fail, for instance on a text that cannot be encoded.
// The caller then still gets a small object with its status instead of an exception.
nlohmann::json envelope_value(const auto& envelope, const char* fallback) {
    try {
        return shared_contract::to_value(envelope);
    } catch (const std::exception&) {
        return nlohmann::json{{"status", fallback}};
    }
}

// Whether the packing reached a solution: the smallest distance between molecules (under the
// periodic box) within `precision` of the tolerance, and every constraint met.
void require_solved(const PackSummary& summary) {
    // With a tolerance of 2.0 A and a smallest distance of 1.995 A the overlap is 0.005 A, which a
    // precision of 0.01 A accepts. Molecules farther apart than the tolerance give a negative
    // overlap and pass.
    const float overlap = summary.tolerance - summary.min_distance;
    if (overlap > summary.precision || summary.max_constraint > summary.precision) throw PackError::placement(summary.describe());
}

// Chain molecules (a protein, a polymer: more than one residue) must stay apart from each other
// and from everything else for readers that group atoms by chain and residue (pdb2gmx, for one,
// joins a chain and the waters that follow it without a TER; gemmi merges whatever shares a chain
// identifier). A TER record ends every chain of such a molecule. When the system holds several,
// each of their chains gets its own chain identifier (A-Z, a-z, 0-9 in turn, in file order) and
// their residue numbers continue through the file like the packer's own numbering of repeated
// molecules; a single chain molecule (a solvated protein) keeps its identifiers. Every other
// component (each co-solute, the solvent, the ions) gets an identifier of its own that no chain
// uses, the first free ones in file order. When there are more chains than identifiers, the
// components' identifiers are kept for them and the chains take the others in turn, again from A:
// chains that share an identifier are told apart by their residue numbers (which never repeat in
// the file) and their TER records.
constexpr std::string_view kChainIds = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Works in two passes over the molecules: the first renames and renumbers chain molecules and sets
// their TER records, the second gives the other components what identifiers remain. The atoms of
// one molecule must lie next to each other, and `molecule_structures` must list the structure
// entry of each molecule in packing order. The two index arguments split the entries into solutes,
// water and ions.
void assign_chain_identifiers(vorn_structure::PackOutput& packed, const std::vector<std::size_t>& molecule_structures,
                              std::size_t solvent_begin, std::size_t ions_begin) {
    // One molecule as the half-open range of atoms [begin, end), with its number of residues in
    // file order and the index of the structure entry it came from.
    struct Molecule {
        std::size_t begin, end;
        std::size_t residues;
        std::size_t structure;
    };
    const auto structure_of = [&](const vorn_structure::AtomRecord& a) {
        // Molecule numbers start at 1. A number of 0 would wrap round to the largest value, fail
        // the range test and fall back to entry 0.
        const auto m = static_cast<std::size_t>(a.mol_id) - 1;
        return m < molecule_structures.size() ? molecule_structures[m] : std::size_t{0};
    };
    auto same_residue = [](const vorn_structure::AtomRecord& a, const vorn_structure::AtomRecord& b) {
        return a.chain == b.chain && a.resid == b.resid && a.resname == b.resname;
    };
    auto& atoms = packed.atoms;
    std::vector<Molecule> molecules;
    // Each pass takes one molecule and jumps to the first atom of the next. The residue count
    // starts at 1 for the first atom's residue and rises at every change between neighbouring
    // atoms.
    for (std::size_t i = 0; i < atoms.size();) {
        std::size_t j = i + 1, residues = 1;
        for (; j < atoms.size() && atoms[j].mol_id == atoms[i].mol_id; ++j)
            if (!same_residue(atoms[j], atoms[j - 1])) ++residues;
        molecules.push_back({i, j, residues, structure_of(atoms[i])});
        i = j;
    }
    // The components that are no chains, keyed by structure (the ions share one key), in file order.
    constexpr std::size_t kIons = std::numeric_limits<std::size_t>::max();
    // One copy with more than one residue marks its whole structure entry as a chain, provided the
    // entry is a solute; water and ions never count as chains.
    std::set<std::size_t> chain_structures;
    for (const Molecule& m : molecules)
        if (m.residues > 1 && m.structure < solvent_begin) chain_structures.insert(m.structure);
    // Tells which group a molecule shares its identifier with, or nothing for a chain molecule.
    // The ion test comes first because without water both limits are equal, and an ion entry would
    // otherwise be taken for solvent. With 2 solute entries and water, entry 2 is the water and
    // entries 3 and up are ions sharing one key.
    const auto component_key = [&](const Molecule& m) -> std::optional<std::size_t> {
        if (m.structure >= ions_begin && m.structure >= solvent_begin) return kIons;
        if (m.structure >= solvent_begin || !chain_structures.contains(m.structure)) return m.structure;
        return std::nullopt;
    };
    // Kept as a list and not a set because the order of first appearance decides who gets the
    // first free identifier.
    std::vector<std::size_t> components;
    for (const Molecule& m : molecules)
        if (const auto key = component_key(m); key && std::find(components.begin(), components.end(), *key) == components.end())
            components.push_back(*key);

    const auto chain_molecules =
        std::count_if(molecules.begin(), molecules.end(), [&](const Molecule& m) { return !component_key(m) && m.residues > 1; });
    const bool renumber = chain_molecules > 1;
    std::size_t chains_needed = 0;
    // Counts the identifiers needed if every chain of every chain molecule had its own: two copies
    // of a 2-chain protein need 4.
    if (renumber)
        for (const Molecule& m : molecules) {
            if (component_key(m) || m.residues < 2) continue;
            std::set<char32_t> own;
            for (std::size_t i = m.begin; i < m.end; ++i) own.insert(atoms[i].chain);
            chains_needed += own.size();
        }
    // With enough identifiers for everyone, chains may use all 62. Otherwise the end of the list
    // is held back for the components: 70 chains and 3 components leave a pool of 59, so the
    // chains cycle through the first 59 and the last 3 stay free. The limits keep the pool at 1 or
    // more, since it is used as a divisor.
    const std::size_t pool = chains_needed + components.size() > kChainIds.size()
                                 ? std::max<std::size_t>(1, kChainIds.size() - std::min(components.size(), kChainIds.size()))
                                 : kChainIds.size();
    std::int64_t next_resid = 1;
    std::size_t next_chain = 0;
    // Remembers where each molecule's numbering would start, for the other components too; the
    // second pass needs it if a component has to share an identifier.
    std::vector<std::int64_t> first_resid(molecules.size());
    for (std::size_t k = 0; k < molecules.size(); ++k) {
        const Molecule& m = molecules[k];
        first_resid[k] = next_resid;
        std::set<std::int32_t> distinct;
        std::int32_t lowest = std::numeric_limits<std::int32_t>::max();
        for (std::size_t i = m.begin; i < m.end; ++i) {
            distinct.insert(atoms[i].resid);
            lowest = std::min(lowest, atoms[i].resid);
        }
        if (m.residues > 1 && !component_key(m)) {
            // The map is made afresh for each molecule, so chain A of two copies gets two
            // different identifiers while atoms of one chain within a copy stay together.
            std::map<char32_t, char32_t> chain_of;
            for (std::size_t i = m.begin; i < m.end; ++i) {
                auto& a = atoms[i];
                // The old identifier is kept because the atom is about to be overwritten, and the
                // test for the chain's end needs it.
                const char32_t original = a.chain;
                if (renumber) {
                    const auto [it, fresh] = chain_of.try_emplace(original, U' ');
                    if (fresh) it->second = static_cast<unsigned char>(kChainIds[next_chain++ % pool]);
                    a.chain = it->second;
                    // Shifts the molecule so that its lowest number becomes the next free one:
                    // residues 5 to 7 with 11 as the next become 11 to 13. The sum is formed in 64
                    // bits and capped, so it cannot overflow the stored type.
                    a.resid = static_cast<std::int32_t>(std::min<std::int64_t>(a.resid - std::int64_t{lowest} + next_resid,
                                                                               std::numeric_limits<std::int32_t>::max()));
                }
                // The next atom has not been renamed yet, so its identifier is compared with the
                // original one of this atom. Comparing with the new identifier would end the chain
                // after nearly every atom.
                if (i + 1 == m.end || atoms[i + 1].chain != original) packed.ter_after.push_back(i);
            }
        }
        next_resid += static_cast<std::int64_t>(distinct.size());
    }
    // Leaves the TER positions in ascending order and without repeats, whatever the list held
    // before.
    std::sort(packed.ter_after.begin(), packed.ter_after.end());
    packed.ter_after.erase(std::unique(packed.ter_after.begin(), packed.ter_after.end()), packed.ter_after.end());

    // Each component: the first identifier no chain and no earlier component uses. Should none be
    // left (a single molecule that uses them all keeps its own), it shares one in turn and its
    // residues are numbered on through the file, so no two residues of one identifier share a number.
    std::set<char32_t> taken;
    // This must follow the first pass, because the identifiers to avoid are the ones the chains
    // ended up with, not those in the input.
    for (const Molecule& m : molecules)
        if (!component_key(m))
            for (std::size_t i = m.begin; i < m.end; ++i) taken.insert(atoms[i].chain);
    std::size_t shared = 0;
    for (const std::size_t key : components) {
        std::optional<char32_t> own;
        // insert both tests and claims an identifier: it succeeds for the first one that is free,
        // and a later component then finds it taken.
        for (const char c : kChainIds)
            if (taken.insert(static_cast<unsigned char>(c)).second) {
                own = static_cast<unsigned char>(c);
                break;
            }
        const bool renumber_component = !own;
        const char32_t chain = own ? *own : static_cast<unsigned char>(kChainIds[shared++ % kChainIds.size()]);
        for (std::size_t k = 0; k < molecules.size(); ++k) {
            const Molecule& m = molecules[k];
            // All molecules of a component get the same identifier, so every water shares one and
            // all ions share another.
            if (component_key(m) != key) continue;
            std::int64_t resid = first_resid[k];
            for (std::size_t i = m.begin; i < m.end; ++i) {
                auto& a = atoms[i];
                // The residue border has to be found before this atom changes, since the
                // comparison uses its chain and number; afterwards each atom would seem to differ
                // from the next.
                const bool next_residue = i + 1 < m.end && !same_residue(atoms[i + 1], a);
                a.chain = chain;
                if (renumber_component)
                    a.resid = static_cast<std::int32_t>(std::min<std::int64_t>(resid, std::numeric_limits<std::int32_t>::max()));
                if (next_residue) ++resid;
            }
        }
    }
}

// A write that failed, as the request names the output: the scratch file the output was staged
// in is shown by the output's own name, the error is the output field's, and a message that names
// no file is put after the output's name.
RequestFieldError output_write_error(std::string message, const std::string& scratch, const std::string& target, std::string pointer) {
    return RequestFieldError(PackError::io(vorn_common::staged_write_message(std::move(message), scratch, target)), std::move(pointer));
}

// Performs an accepted request from configuration to files and returns the success envelope; every
// failure leaves as an exception for the caller to report. Nothing is written until the packing
// has been accepted as solved, and the outputs are put in place once all three have been written.
// The event helpers below share the run's identifier and clock.
shared_contract::RunSuccessEnvelope run_body(const BuildRequest& request, const std::string& run_id, bool stream, const RunClock& clock) {
    auto event = [&](RunEvent e) { emit_event(e, stream); };
    auto started = [&](const char* phase) { event(PhaseStarted{run_id, phase, clock.elapsed_ms()}); };
    auto progress = [&](const char* phase, float pct, std::optional<std::string> artifact = std::nullopt) {
        const auto t = clock.elapsed_ms();
        // The remaining time follows from the phase's overall percentage, so it is an
        // extrapolation of the whole run so far and not of the phase.
        event(PhaseProgress{run_id, phase, pct, t, eta_ms(t, pct), std::move(artifact)});
    };
    auto completed = [&](const char* phase, std::optional<std::string> artifact = std::nullopt) {
        event(PhaseCompleted{run_id, phase, clock.elapsed_ms(), std::move(artifact)});
    };
    const auto catalog = chemistry_catalog_for_request(request.environment.ions);
    started("world_build");
    progress("world_build", 10.0f);
    auto [config, resolution] = build_pack_config(request, catalog);
    // The validation entry makes the same pair of calls, so a size refused here is refused there
    // too.
    check_components_fit_box(request, resolution);
    completed("world_build", resolution.built_solute_artifact ? std::optional(resolution.built_solute_artifact->path) : std::nullopt);
    // The waters and ions were already counted by build_pack_config. These phases report that to
    // the event stream and do no work of their own.
    if (request.environment.solvent.mode == "explicit") {
        started("solvation");
        progress("solvation", 25.0f);
        completed("solvation");
    }
    const auto salt = normalized_salt_with(request.environment.ions, catalog);
    if (salt || neutralize_requested(request)) {
        started("ionization");
        progress("ionization", 40.0f);
        completed("ionization");
    }
    started("packing");
    progress("packing", 55.0f);
    PackSummary summary;
    // The packing's own progress between the 55 % of its start and the 85 % of its output:
    // placement up to 65 % (each twentieth of the molecules), then every loop of the optimisation
    // against the loops it may still take; no time is forecast from them.
    StreamEmitter packer;
    // The callback raises this value and uses it as its own lower bound, so the reported progress
    // never goes back. Halfway through placement it is 60 %, halfway through the optimisation 75
    // %. The upper bound of 85 also keeps the clamp's limits in order.
    float packing_pct = 55.0f;
    packer.progress = [&](PackPhase phase, double fraction) {
        const double span = phase == PackPhase::CorePlacement ? 55.0 + 10.0 * fraction : 65.0 + 20.0 * fraction;
        packing_pct = std::clamp(static_cast<float>(span), packing_pct, 85.0f);
        event(PhaseProgress{run_id, "packing", packing_pct, clock.elapsed_ms(), std::nullopt, std::nullopt});
    };
    auto packed = run_with_stream(config, packer, &summary);
    // Throws on an unsolved packing before any output folder or file is created.
    require_solved(summary);
    // Runs before the coordinates are written, since the new identifiers, residue numbers and TER
    // positions are part of the file. The ions begin right after the solutes, or one entry later
    // when there is water.
    assign_chain_identifiers(packed, summary.molecule_structures, resolution.solvent_structures_begin,
                             resolution.solvent_structures_begin + (resolution.water_count > 0 ? 1 : 0));
    // Every output is written beside its target first and put in place only when all are written,
    // so a write that fails part-way leaves no output of the run behind.
    ensure_parent(request.outputs.coordinates);
    if (!config.output) throw PackError::invalid("missing output spec");
    const std::string& coordinates_target = config.output->path;
    // Held through a pointer because the mmCIF case below replaces this staging with one made for
    // another target name.
    auto coordinates = std::make_unique<vorn_common::StagedOutputs>();
    vorn_structure::OutputWriteResult written;
    std::string coordinates_scratch, pdb_scratch;
    try {
        vorn_structure::OutputSpec scratch_spec = *config.output;
        scratch_spec.path = coordinates->stage(config.output->path).string();
        // Kept outside the try block so that the handler can work out the name of an mmCIF file
        // left beside the scratch file.
        pdb_scratch = scratch_spec.path;
        written = vorn_structure::write_output(packed, scratch_spec, config.add_box_sides, request.outputs.write_conect, false,
                                               config.add_box_sides_fix.value_or(0.0f));
        // Two paths are tracked from here on: where the bytes are now, needed for the digest, and
        // the final name in `written.path`, which is what events and documents report.
        coordinates_scratch = written.path;
        if (written.path != scratch_spec.path) {
            // The PDB columns could not hold the system and mmCIF was written instead, beside the
            // scratch file: that file is staged for the mmCIF name beside the target.
            auto fallback = std::make_unique<vorn_common::StagedOutputs>();
            const std::string target = vorn_structure::fallback_mmcif_path(config.output->path);
            // That file is held to the rules of every output: it may not name an input or another output.
            if (auto error = coordinates_fallback_error(request, target)) {
                // The file is removed by hand on refusal because it lies beside the scratch file
                // and no staging owns it yet.
                std::error_code ec;
                fs::remove(written.path, ec);
                throw RequestFieldError(error->code == "E_OUTPUT_WRITE" ? PackError::io(error->message) : PackError::invalid(error->message),
                                        error->path.value_or("/outputs/coordinates"));
            }
            coordinates_scratch = fallback->stage(target).string();
            std::error_code ec;
            fs::rename(written.path, coordinates_scratch, ec);
            if (ec) {
                fs::remove(written.path, ec);
                throw output_write_error(ec.message(), {}, target, "/outputs/coordinates");
            }
            // The new staging takes over, so the later commit puts the mmCIF file in place and not
            // the PDB name the request gave.
            coordinates = std::move(fallback);
            written.path = target;
        } else {
            written.path = config.output->path;
        }
    } catch (const vorn_structure::StructureError& e) {
        // A system too large for PDB columns is written as mmCIF beside the scratch file, which the
        // staging does not know of: a write that fails part-way must not leave it behind.
        const std::string fallback = pdb_scratch.empty() ? std::string() : vorn_structure::fallback_mmcif_path(pdb_scratch);
        std::error_code ec;
        if (!fallback.empty() && fallback != pdb_scratch && fs::exists(fallback, ec)) {
            fs::remove(fallback, ec);
            if (e.kind() == vorn_structure::StructureError::Kind::Io)
                throw output_write_error(e.message(), fallback, vorn_structure::fallback_mmcif_path(coordinates_target),
                                         "/outputs/coordinates");
        }
        if (e.kind() == vorn_structure::StructureError::Kind::Io)
            throw output_write_error(e.message(), pdb_scratch, coordinates_target, "/outputs/coordinates");
        throw PackError::from(e);
    } catch (const vorn_common::FileError& e) {
        // The file error may name no path; the coordinate target is used then, so the message
        // still names an output.
        throw output_write_error(e.what(), {}, e.path().empty() ? coordinates_target : e.path(), "/outputs/coordinates");
    }
    progress("packing", 85.0f, written.path);
    completed("packing", written.path);
    started("manifest");
    progress("manifest", 95.0f, request.outputs.manifest);
    const std::string package_path = resolved_md_package_path(request.outputs);
    // The package comes before the manifest because the manifest records its digest.
    const auto package = build_md_ready_package(request, resolution, written.path, written.format, package_path);
    // The newline belongs to the text that is digested and to the text that is written, so the
    // digest matches the bytes of the file.
    const std::string package_text = pretty_document(with_paths_relative_to_package(package, package_path)) + "\n";
    const std::optional<std::string> package_digest = "sha256:" + sha256_hex(package_text);
    // The coordinates are digested where they were written, before they are put in place.
    const auto manifest = build_manifest(request, catalog, config, resolution, packed.atoms.size(), written.path,
                                         written.format, package_path, package_digest, file_digest(coordinates_scratch));
    try {
        // Both documents are written to scratch files before the first commit, so the failures
        // most likely to occur, such as a full disk, happen while no output is in place.
        vorn_common::StagedOutputs documents;
        documents.write(package_path, package_text);
        documents.write(request.outputs.manifest, pretty_document(with_paths_relative_to_manifest(manifest, request.outputs.manifest)) + "\n");
        coordinates->commit();
        documents.commit();
    } catch (const vorn_common::FileError& e) {
        // The output the failed file is: the coordinates, the package or the manifest.
        const std::pair<std::string, const char*> outputs[] = {
            {written.path, "/outputs/coordinates"}, {package_path, "/outputs/md_package"}, {request.outputs.manifest, "/outputs/manifest"}};
        // Stands when the error names no path or one that matches none of the three outputs.
        const char* pointer = "/outputs";
        for (const auto& [path, field] : outputs)
            if (!e.path().empty() && vorn_common::same_file(path, e.path())) {
                pointer = field;
                break;
            }
        throw output_write_error(e.what(), {}, e.path(), pointer);
    }
    completed("manifest", request.outputs.manifest);

    shared_contract::RunSuccessEnvelope envelope;
    envelope.run_id = run_id;
    // Uses the path actually written, so a run that fell back to mmCIF reports that file and its
    // folder.
    envelope.output_dir = common_output_dir(written.path, request.outputs.manifest);
    envelope.artifacts = {written.path, request.outputs.manifest, package_path};
    envelope.summary = manifest.summary;
    envelope.manifest_path = request.outputs.manifest;
    envelope.warnings = resolution.warnings;
    return envelope;
}

}  // namespace

namespace {

// The read request, or the envelope of its refusal; a failure of the reading itself becomes one too.
std::variant<BuildRequest, shared_contract::RunErrorEnvelope> read_request(std::string_view text) {
    try {
        return load_agent_request(text);
    } catch (const PackError& e) {
        return failure_envelope(std::nullopt, e);
    } catch (const std::exception& e) {
        return unexpected_envelope(std::nullopt, e);
    }
}

}  // namespace

// Carries out a request given as JSON text and always describes the outcome as an exit code with a
// JSON value, while events go out through emit_event. Once the request is readable, RunStarted is
// followed by either RunCompleted or RunFailed, and both carry the same run identifier.
AgentAnswer run_request_json(std::string_view text, bool stream) {
    const RunClock clock;
    auto loaded = read_request(text);
    if (auto* rejected = std::get_if<shared_contract::RunErrorEnvelope>(&loaded)) {
        // No request exists yet, so there is no identifier to take from it and a fixed name is
        // used in the event.
        emit_event(RunFailed{"vorn-pack-run", clock.elapsed_ms(), *rejected}, stream);
        return {rejected->exit_code, envelope_value(*rejected, "error")};
    }
    const BuildRequest& request = std::get<BuildRequest>(loaded);
    std::string run_id;
    if (request.run_id) {
        run_id = *request.run_id;
    } else {
        try {
            // A request without an identifier gets the first 12 characters of its own hash, so the
            // same request gets the same identifier again. Hashing serialises the request and may
            // throw; the fixed name used then is cut to the same length.
            run_id = hash_value(request).substr(0, 12);
        } catch (const std::exception&) {
            run_id = std::string("vorn-pack-run").substr(0, 12);
        }
    }
    emit_event(RunStarted{run_id, 0}, stream);
    // The request's files are checked before anything is read or written; a refusal ends the run
    // like any later failure, under the run's id.
    if (auto error = request_files_error(request)) {
        shared_contract::RunErrorEnvelope rejected;
        rejected.run_id = run_id;
        // An output that cannot be written ends with code 4, like other runtime failures, and any
        // other refusal with code 2. validate_request_json uses the same rule.
        rejected.exit_code = error->code == "E_OUTPUT_WRITE" ? 4 : 2;
        // Copied here before the next line moves the error away, so these two lines cannot be
        // exchanged.
        rejected.error = *error;
        rejected.errors = {std::move(*error)};
        emit_event(RunFailed{run_id, clock.elapsed_ms(), rejected}, stream);
        return {rejected.exit_code, envelope_value(rejected, "error")};
    }
    try {
        auto envelope = run_body(request, run_id, stream, clock);
        emit_event(RunCompleted{run_id, clock.elapsed_ms(), envelope}, stream);
        return {0, envelope_value(envelope, "ok")};
    } catch (const PackError& e) {
        // PackError is caught ahead of the general case so that its own exit code and, where it
        // has one, its request pointer survive.
        auto envelope = failure_envelope(run_id, e);
        emit_event(RunFailed{run_id, clock.elapsed_ms(), envelope}, stream);
        return {envelope.exit_code, envelope_value(envelope, "error")};
    } catch (const std::exception& e) {
        auto envelope = unexpected_envelope(run_id, e);
        emit_event(RunFailed{run_id, clock.elapsed_ms(), envelope}, stream);
        return {envelope.exit_code, envelope_value(envelope, "error")};
    }
}

// Checks a request without packing or writing outputs and describes what a run would use. It reads
// the same input files as a run does, so unreadable structures or inconsistent hand-offs are found
// here. The answer has its own error layout, with "valid" set to false and the errors as a list.
AgentAnswer validate_request_json(std::string_view text) {
    // Rewrites a run's error envelope into the layout of a validation answer; each error path
    // below ends here, so the layout is the same for all of them.
    auto failure = [](const shared_contract::RunErrorEnvelope& envelope) {
        nlohmann::json errors = nlohmann::json::array();
        for (const auto& e : envelope.errors) errors.push_back(shared_contract::to_value(e));
        nlohmann::json warnings = nlohmann::json::array();
        for (const auto& w : envelope.warnings) warnings.push_back(shared_contract::to_value(w));
        return AgentAnswer{envelope.exit_code, {{"schema_version", kAgentSchemaVersion},
                                                {"status", "error"},
                                                {"valid", false},
                                                {"errors", errors},
                                                {"warnings", warnings}}};
    };
    auto loaded = read_request(text);
    if (const auto* rejected = std::get_if<shared_contract::RunErrorEnvelope>(&loaded)) return failure(*rejected);
    const BuildRequest& request = std::get<BuildRequest>(loaded);
    if (auto error = request_files_error(request)) {
        shared_contract::RunErrorEnvelope rejected;
        rejected.run_id = request.run_id;
        rejected.exit_code = error->code == "E_OUTPUT_WRITE" ? 4 : 2;
        // The answer is built from the list alone, so the single-error member is left unset here.
        rejected.errors = {std::move(*error)};
        return failure(rejected);
    }
    std::vector<ResolvedComponent> components;
    std::optional<NormalizedSaltSpec> salt;
    try {
        components = resolve_components(request);
        const auto catalog = shared_chemistry_catalog_for_request(request.environment.ions);
        salt = normalized_salt_with(request.environment.ions, *catalog);
        // The run's size limits are checked here too, on the system the run would build: a request
        // valid here is not refused by the run for its size. The configuration's other checks stay
        // the run's (neutralisation without charges, for one, is reported in the summary below).
        try {
            // Builds a whole configuration for the sake of its size checks and discards it. The
            // resolution is passed on to the width check and then dropped as well.
            check_components_fit_box(request, build_pack_config(request, *catalog).second);
        } catch (const RequestFieldError&) {
            // The errors tied to a request member are passed on to the handler below, and the
            // plain ones are swallowed by the next clause. The two clauses must stay in this
            // order, because the second would catch both.
            throw;
        } catch (const PackError&) {
        }
    } catch (const PackError& e) {
        return failure(failure_envelope(request.run_id, e));
    } catch (const std::exception& e) {
        return failure(unexpected_envelope(request.run_id, e));
    }
    ResolvedInputsSummary s;
    s.component_inventory_count = components.size();
    std::set<std::string> graph_versions, manifest_versions, kinds;
    std::uint64_t instances = 0;
    for (const auto& c : components) {
        instances += c.count;
        if (c.graph) graph_versions.insert(c.graph->schema_version.text());
        if (c.polymer_build_handoff && c.polymer_build_handoff->manifest_version)
            manifest_versions.insert(*c.polymer_build_handoff->manifest_version);
        kinds.insert(c.charge_source_kinds.begin(), c.charge_source_kinds.end());
        // Filled whether or not neutralisation was requested, so the summary shows in advance
        // which components would stand in its way.
        if (!c.net_charge_e) s.neutralization_preconditions.missing_charge_components.push_back(c.name);
        if (c.source_kind == "polymer_build") s.polymer_build_handoff_present = true;
        if (c.graph) s.topology_graph_present = true;
    }
    s.component_instance_count = instances;
    // One kind is named as it is, several become "mixed", and with none the member stays empty.
    if (kinds.size() == 1) s.charge_source_kind = *kinds.begin();
    else if (kinds.size() > 1) s.charge_source_kind = "mixed";
    s.charge_source_kinds.assign(kinds.begin(), kinds.end());
    s.neutralization_preconditions.requested = neutralize_requested(request);
    // The condition holds trivially when neutralisation is not requested, even if some charges are
    // missing.
    s.neutralization_preconditions.satisfied =
        !s.neutralization_preconditions.requested || s.neutralization_preconditions.missing_charge_components.empty();
    s.morphology_mode = request.environment.morphology.mode;
    s.polymer_build_manifest_version = one_or_many_strings(manifest_versions);
    s.topology_graph_version = one_or_many_strings(graph_versions);
    s.output_format = resolved_output_format(request.outputs);
    s.md_package = resolved_md_package_path(request.outputs);
    s.write_conect = request.outputs.write_conect;
    s.preserve_topology_graph = request.outputs.preserve_topology_graph;
    if (salt) s.salt = SaltSummary{salt->name, salt->formula, salt->species, salt->molar};

    shared_contract::ValidateSuccessEnvelope envelope;
    envelope.normalized_request = request;
    envelope.resolved_inputs = std::move(s);
    try {
        // These are the warnings that follow from the components alone; the ones about widened
        // regions and a residual charge arise in build_pack_config, whose result was dropped
        // above. The components are resolved anew, and should that fail the answer is given
        // without warnings.
        envelope.warnings = collect_warnings(request, resolve_components(request));
    } catch (const PackError&) {
    }
    try {
        // Serialising the answer can fail on a text that JSON cannot hold; that too is reported as
        // a failed validation and does not escape to the caller.
        return {0, shared_contract::to_value(envelope)};
    } catch (const std::exception& e) {
        return failure(unexpected_envelope(request.run_id, e));
    }
}

}  // namespace vorn_pack::agent
