// The documents of a pack run: the manifest, the MD-ready package, and their paths made relative.

#include "pipeline_parts.hpp"

#include "vorn_pack/agent/events.hpp"
#include "vorn_pack/agent/handoff.hpp"

#include <vorn_common/record.hpp>
#include <vorn_common/relative_path.hpp>

#include <algorithm>

namespace vorn_pack::agent {

// ---------------------------------------------------------------------------------------------
// Documents

MdReadyPackageSchema build_md_ready_package(const BuildRequest& request, const PackResolution& resolution,
                                            const std::string& coordinates_path, const std::string& coordinates_format,
                                            const std::string& package_path) {
    // The paths are stored as the caller passed them. with_paths_relative_to_package rewrites them
    // afterwards on the finished record.
    MdReadyPackageSchema p;
    p.run_id = request.run_id;
    p.coordinates = {coordinates_path, coordinates_format, request.outputs.write_conect};
    p.pack_manifest.path = request.outputs.manifest;
    p.md_package_path = package_path;
    p.preserve_topology_graph = request.outputs.preserve_topology_graph;
    // The flag gates only the package-level graph list and hand-off. With it off both stay empty,
    // yet the component inventory below is still copied whole, including each item's own
    // topology_graph.
    if (p.preserve_topology_graph) {
        // Graphs keep inventory order and are not deduplicated, so two components naming the same
        // graph list it twice. Components without one add nothing, so positions here do not match
        // inventory positions.
        for (const auto& item : resolution.component_inventory)
            if (item.topology_graph) p.topology_graphs.push_back(*item.topology_graph);
        p.polymer_build_handoff = resolution.polymer_build_handoff;
    }
    p.component_inventory = resolution.component_inventory;
    // Takes the hand-off from p rather than from the resolution, so the helper follows the flag as
    // well. This line has to stay after the block above, or the helper would get an empty
    // hand-off.
    p.md_engine_helpers.openmm = {coordinates_path, request.outputs.manifest, p.polymer_build_handoff};
    return p;
}

// Assembles the manifest from the request, the config and the resolution. Digests of the component
// inputs are computed here, while those of the coordinates and the package come from the caller.
// Paths stay as given until with_paths_relative_to_manifest is applied to the result.
PackManifestSchema build_manifest(const BuildRequest& request, const ChemistryCatalog& catalog, const PackConfig& config,
                                  const PackResolution& res, std::uint64_t atom_count, const std::string& coordinates_path,
                                  const std::string& coordinates_format, const std::string& package_path,
                                  const std::optional<std::string>& package_digest,
                                  const std::optional<std::string>& coordinates_digest) {
    const auto salt = normalized_salt_with(request.environment.ions, catalog);
    // An unset path gives an unset digest, so an absent input stays distinguishable from a hashed
    // one.
    auto digest = [](const std::optional<std::string>& path) -> std::optional<std::string> {
        if (!path) return std::nullopt;
        return file_digest(*path);
    };
    PackManifestSchema m;
    // Hashing uses the resolved paths of the inventory. It belongs before any rewriting, since a
    // path relative to the manifest need not resolve from the working directory.
    for (const auto& item : res.component_inventory)
        m.artifact_digests.component_inputs.push_back(
            {item.name, digest(item.path), digest(item.topology), digest(item.topology_graph), digest(item.charge_manifest),
             digest(item.build_manifest)});
    const std::string request_hash = hash_value(request);
    // Computed once and used twice below, so the engine decisions and the provenance carry the
    // same value.
    const std::string config_hash = hash_value(config);
    m.artifact_digests.coordinates = coordinates_digest;
    m.artifact_digests.md_package = package_digest;

    m.run_id = request.run_id;
    auto& s = m.source_solute_artifact;
    const auto& d = res.source_solute_artifact;
    s.kind = d.kind;
    // The first configured structure wins over the path in the resolved descriptor, which is used
    // only when the config lists no structures. The other fields of this block come from the
    // resolution in either case.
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
    // Counts the solute alone. The total for the packed system is the atom_count argument, stored
    // in the summary.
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
    // One row per box vector, with lengths on the diagonal only: a 40 x 50 x 60 box gives
    // (40,0,0), (0,50,0), (0,0,60).
    m.final_box_vectors_angstrom = {{{box[0], 0.0f, 0.0f}, {0.0f, box[1], 0.0f}, {0.0f, 0.0f, box[2]}}};
    m.final_box_dimensions_angstrom = {box[0], box[1], box[2]};
    // Entries are appended in a fixed sequence: components, then water, then ions. Water and ion
    // species with a zero count get no entry, though the ion_counts map copied below keeps its
    // zeros.
    for (const auto& item : res.component_inventory) m.component_inventory.emplace_back(item);
    if (res.water_count != 0) {
        SolventInventoryItem w;
        w.model = request.environment.solvent.model;
        w.molecule_count = res.water_count;
        m.component_inventory.emplace_back(std::move(w));
    }
    for (const auto& [species, count] : res.ion_counts)
        if (count != 0) m.component_inventory.emplace_back(IonInventoryItem{species, "ion", count});
    // Run-length encodes the molecules by name and kind. Each element is a structure index for one
    // molecule: those below solvent_structures_begin are components, that index itself is water if
    // there is any, and the rest are ions. With a begin of 2 and water present, 0,0,1,2,2,3 gives
    // two of component 0, one of component 1, two waters and one ion, provided the names differ.
    for (const std::size_t s : res.molecule_structures) {
        WrittenMoleculeRun run;
        if (s < res.solvent_structures_begin) {
            // A structure index past the end of the mapping falls back to component 0. The next
            // line guards the component index too, so an empty inventory yields an empty name
            // instead of an out-of-range read.
            const std::size_t c = s < res.structure_components.size() ? res.structure_components[s] : 0;
            run.name = c < res.component_inventory.size() ? res.component_inventory[c].name : std::string();
            // Without water, the index at solvent_structures_begin belongs to the first ion
            // species, hence the extra test on water_count.
            run.kind = "component";
        } else if (s == res.solvent_structures_begin && res.water_count != 0) {
            run.name = "solvent";
            run.kind = "water";
        } else {
            run.name = s < config.structures.size() ? config.structures[s].name.value_or(std::string()) : std::string();
            run.kind = "ion";
        }
        // Only the last run is compared, so the sequence survives: A, A, B, A becomes A2, B1, A1.
        // Structures with different indices still merge when they are adjacent and share name and
        // kind.
        if (m.molecule_order.empty() || m.molecule_order.back().name != run.name || m.molecule_order.back().kind != run.kind) {
            // A new run starts at zero because the increment after this block counts its first
            // molecule as well as every later one.
            run.molecule_count = 0;
            m.molecule_order.push_back(std::move(run));
        }
        ++m.molecule_order.back().molecule_count;
    }
    m.warnings = res.warnings;
    m.polymer_chain_count = res.solute.polymer_chain_count;
    m.residue_counts = res.solute.residue_counts;
    m.water_count = res.water_count;
    m.ion_counts = res.ion_counts;
    m.net_charge_before_neutralization = res.net_charge_before_neutralization;
    m.neutralization_policy_applied = res.neutralization_policy_applied;
    // When the ion settings resolve to no salt, the three target fields keep their defaults.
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
    // These lists are filled by position, so reordering members of the record types would silently
    // put values of the same type in the wrong field.
    m.engine_decisions = {config_hash, res.charge_manifest_paths, res.decisions};
    m.outputs = {coordinates_path, outputs.manifest, package_path, coordinates_format, outputs.write_conect, outputs.preserve_topology_graph};
    m.provenance.request_hash = request_hash;
    m.provenance.engine_config_hash = config_hash;
    // Read after all inventory entries are in place, so it includes water and ions: two
    // components, water and two ion species give 5.
    m.summary.component_count = m.component_inventory.size();
    m.summary.total_atoms = atom_count;
    m.summary.water_count = res.water_count;
    m.summary.ion_counts = res.ion_counts;
    return m;
}

namespace {

// Calls `f` on every path a build hand-off records, its source bundle's `bundle_path` included.
template <class F>
void for_each_handoff_path(PolymerBuildHandoffSummary& h, F&& f) {
    // Unset optionals are skipped. The callback gets a reference to the stored string and can
    // replace it in place.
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
    // The bundle is free-form JSON, so the member may be missing or hold another type. The string
    // check matters because get_ref throws on a type mismatch; the reference it returns lets the
    // callback edit the document itself.
    if (h.source_bundle.is_object())
        if (const auto it = h.source_bundle.find("bundle_path"); it != h.source_bundle.end() && it->is_string())
            f(it->get_ref<std::string&>());
}

// Calls `f` on every path the manifest records, the `bundle_path` of the copied build-manifest
// blocks included; `details` is left to the caller.
template <class F>
void for_each_manifest_path(PackManifestSchema& m, F&& f) {
    // A path field added to the manifest must also be listed in this function, or it will keep its
    // unrewritten form.
    const auto opt = [&](std::optional<std::string>& p) {
        if (p) f(*p);
    };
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
    // Passes f on as an lvalue, since the same callable is used again for the fields that follow.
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
    // The same built artifact and hand-off are recorded under several manifest fields, and each of
    // those fields is visited separately.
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
        // The inventory holds a variant. For water and ion entries get_if returns null, and they
        // are passed over because they have no paths to visit.
        auto* item = std::get_if<ComponentInventoryItem>(&entry);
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
    // Members are matched by name at any depth, so a new path member in the decisions record has
    // to be added here to be rewritten.
    static const std::set<std::string, std::less<>> kPathMembers{
        "path",           "topology",   "topology_graph", "charge_manifest", "build_manifest",        "forcefield_ref",
        "coordinates",    "bundle_path", "md_package",    "manifest_paths",  "source_structure_path", "source_topology_path"};
    if (value.is_array()) {
        for (auto& item : value) for_each_decision_path(item, f);
        return;
    }
    // Copied build summaries and polymer controls keep their texts, as their records in the manifest do.
    static const std::set<std::string, std::less<>> kKeptMembers{"summary", "polymer_controls"};
    // Ends the recursion at scalars. A string reached this way, such as an element of an array
    // under an unlisted name, is left unchanged.
    if (!value.is_object()) return;
    for (auto&& entry : value.items()) {
        // A reference into the document, so the callback's edits persist. Only values change,
        // never keys or sizes, which keeps the iteration valid.
        nlohmann::json& member = entry.value();
        // Tested before the path names, so the whole subtree is skipped, even a bundle_path nested
        // inside it.
        if (kKeptMembers.contains(entry.key())) continue;
        if (kPathMembers.contains(entry.key())) {
            if (member.is_string()) {
                f(member.get_ref<std::string&>());
                continue;
            }
            // Only an array made up entirely of strings counts as a path list. A mixed one falls
            // through to the recursion, where its objects are searched and its bare strings stay
            // as they are.
            if (member.is_array() && std::all_of(member.begin(), member.end(), [](const auto& v) { return v.is_string(); })) {
                for (auto& v : member) f(v.get_ref<std::string&>());
                continue;
            }
        }
        // Also reached by listed names that hold an object: for "coordinates": {"path": "x.pdb"}
        // the recursion finds the inner path.
        for_each_decision_path(member, f);
    }
}

}  // namespace

// Works on its own by-value copy and returns it. The base manifest_path should not refer into the
// object moved into m, because the manifest's own path fields are rewritten during the walk.
PackManifestSchema with_paths_relative_to_manifest(PackManifestSchema m, const std::string& manifest_path) {
    const auto relative = [&](std::string& p) { p = vorn_common::relative_to_document(manifest_path, p); };
    // Digests and hashes are not visited, so they still describe the files as they were read.
    for_each_manifest_path(m, relative);
    // The decisions repeat those paths inside copies of the records above.
    for_each_decision_path(m.engine_decisions.details, relative);
    return m;
}

// The base is the package file, so the same target can read differently here than in the manifest
// when the two documents lie in different directories.
MdReadyPackageSchema with_paths_relative_to_package(MdReadyPackageSchema p, const std::string& package_path) {
    const auto relative = [&](std::string& path) { path = vorn_common::relative_to_document(package_path, path); };
    relative(p.coordinates.path);
    relative(p.pack_manifest.path);
    relative(p.md_package_path);
    for (auto& g : p.topology_graphs) relative(g);
    if (p.polymer_build_handoff) for_each_handoff_path(*p.polymer_build_handoff, relative);
    for (auto& item : p.component_inventory) {
        relative(item.path);
        // Loops over pointers to the optional fields so that they are edited in place: the first
        // dereference tests the optional, the second reaches its string.
        for (auto* o : {&item.topology, &item.topology_graph, &item.charge_manifest, &item.build_manifest, &item.forcefield_ref})
            if (*o) relative(**o);
        if (item.polymer_md_handoff) for_each_handoff_path(*item.polymer_md_handoff, relative);
    }
    // The helper holds its own coordinates, manifest and hand-off entries, so they need rewriting
    // in addition to the package-level ones above.
    auto& openmm = p.md_engine_helpers.openmm;
    relative(openmm.coordinates);
    relative(openmm.pack_manifest);
    if (openmm.polymer_build_handoff) for_each_handoff_path(*openmm.polymer_build_handoff, relative);
    return p;
}

}  // namespace vorn_pack::agent
