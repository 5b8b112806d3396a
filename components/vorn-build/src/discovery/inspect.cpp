/*
 * Checks a source bundle against the files it refers to and reports the outcome as JSON with a 0
 * or 2 result code. The bundle is loaded first, and a load failure ends in a short error report.
 * Otherwise the referenced files are read into indexes of residue name to atom names, and the
 * templates and junction selectors of each unit are looked up in those indexes. Problems are
 * gathered in lists instead of stopping at the first, so one run can show several. The report then
 * joins these lists with fields from the bundle and from capabilities().
 */
#include "vorn_build/discovery.hpp"

#include "../text.hpp"

#include "vorn_build/contract_json.hpp"
#include "vorn_build/plan.hpp"
#include "vorn_build/validate.hpp"
#include "vorn_common/relative_path.hpp"
#include "vorn_pack/error.hpp"
#include "vorn_structure/amber_topology.hpp"
#include "vorn_structure/dispatch.hpp"

#include <filesystem>
#include <map>
#include <set>

namespace vorn_build::contract {

using vorn_pack::agent::shared_contract::to_error;
using vorn_pack::agent::shared_contract::to_value;
using vorn_pack::agent::shared_contract::to_warning;

namespace {

using nlohmann::json;
// Residue name to the atom names met under it.
using ResidueAtoms = std::map<std::string, std::set<std::string>>;

// A path that cannot be queried, for instance for lack of permission, counts as not existing;
// nothing is thrown.
bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !ec;
}

// Looks the atom up in each index separately, so one selector can add two errors, one for
// coordinates and one for topology. A null topology skips the second lookup. An unknown residue
// counts as a missing atom too. The names must come in trimmed, as the index keys are.
void check_selector_atom(std::vector<ErrorDetail>& errors, const ResidueAtoms& coordinates, const ResidueAtoms* topology,
                         const std::string& resname, const std::string& atom, const std::string& role, const std::string& path) {
    auto missing = [&](const ResidueAtoms& index) {
        const auto it = index.find(resname);
        return it == index.end() || !it->second.contains(atom);
    };
    const std::string what = role + " atom '" + atom + "' missing from template '" + resname + "' in source ";
    if (missing(coordinates)) errors.push_back(to_error("E_SOURCE_SCHEMA", path, what + "coordinates"));
    if (topology && missing(*topology)) errors.push_back(to_error("E_SOURCE_SCHEMA", path, what + "topology"));
}

std::pair<std::vector<ErrorDetail>, std::vector<ErrorDetail>> inspect_source_artifacts(const std::string& bundle_path,
                                                                                     const SourceBundle& bundle) {
    std::vector<ErrorDetail> errors, warnings;
    const SourceArtifacts& a = bundle.artifacts;
    auto resolve = [&](const std::string& ref) { return vorn_common::resolve_relative_path(bundle_path, ref); };

    ResidueAtoms coordinates;
    try {
        const auto molecule = vorn_structure::read_molecule(resolve(a.source_coordinates), std::nullopt, false, false, std::nullopt);
        for (const auto& atom : molecule.atoms) {
            const std::string resname = trim(atom.resname);
            // Atoms with a blank residue name are left out, since no template could refer to them.
            // Residues that share a name merge into one set of atom names.
            if (!resname.empty()) coordinates[resname].insert(trim(atom.name));
        }
    } catch (const std::exception& e) {
        errors.push_back(to_error("E_SOURCE_ARTIFACT", "artifacts.source_coordinates",
                                  std::string("source coordinates could not be read: ") + e.what()));
    }

    // Stays empty when no topology is named or when it cannot be read, and the template checks
    // then look at the coordinates alone.
    std::optional<ResidueAtoms> topology;
    if (a.source_topology_ref) {
        const std::string path = resolve(*a.source_topology_ref);
        if (!exists(path)) {
            errors.push_back(to_error("E_SOURCE_ARTIFACT", "artifacts.source_topology_ref", "source topology '" + path + "' does not exist"));
        } else {
            try {
                const auto top = vorn_structure::read_prmtop_topology(path);
                // Filled locally and moved out only once complete, so an exception partway leaves
                // no partial index to check against.
                ResidueAtoms index;
                const std::size_t atoms = top.atom_names.size();
                for (std::size_t i = 0; i < top.residue_labels.size(); ++i) {
                    // The subscript creates the entry even when the residue turns out to hold no
                    // atoms, so the residue name still counts as present.
                    auto& names = index[trim(top.residue_labels[i])];
                    // Turns 1-based pointers into a half-open 0-based range. With pointers {1, 2,
                    // 3} and three atoms the ranges are [0, 1), [1, 2) and [2, 3), the last one
                    // ending at the atom count.
                    const std::size_t start =
                        i < top.residue_pointers.size() && top.residue_pointers[i] > 0 ? top.residue_pointers[i] - 1 : 0;
                    // A next pointer that is present but not positive gives end 0 and so an empty
                    // range; only a residue with no next pointer runs to the last atom.
                    std::size_t end = i + 1 < top.residue_pointers.size() && top.residue_pointers[i + 1] > 0
                                          ? top.residue_pointers[i + 1] - 1
                                          : (i + 1 < top.residue_pointers.size() ? 0 : atoms);
                    // Pointers past the atom list must not carry the loop beyond atom_names.
                    end = std::min(end, atoms);
                    for (std::size_t k = start; k < end; ++k) names.insert(trim(top.atom_names[k]));  // none when pointers fall
                }
                topology = std::move(index);
            } catch (const std::exception& e) {
                errors.push_back(to_error("E_SOURCE_ARTIFACT", "artifacts.source_topology_ref",
                                          std::string("source topology could not be read: ") + e.what()));
            }
        }
    }

    if (a.source_charge_manifest) {
        const std::string path = resolve(*a.source_charge_manifest);
        if (!exists(path)) {
            errors.push_back(to_error("E_SOURCE_ARTIFACT", "artifacts.source_charge_manifest",
                                      "source charge manifest '" + path + "' does not exist"));
        } else {
            try {
                // The loaded manifest is dropped: loading is itself the check, and an exception
                // from it becomes the error entry.
                load_charge_manifest(path);
            } catch (const std::exception& e) {
                errors.push_back(to_error("E_SOURCE_ARTIFACT", "artifacts.source_charge_manifest",
                                          std::string("source charge manifest could not be read: ") + e.what()));
            }
        }
    }

    if (a.forcefield_ref) {
        const std::string path = resolve(*a.forcefield_ref);
        if (!exists(path)) {
            errors.push_back(to_error("E_SOURCE_ARTIFACT", "artifacts.forcefield_ref", "forcefield_ref '" + path + "' does not exist"));
        } else if (const auto reason = forcefield_ref_placeholder_reason(path)) {
            warnings.push_back(to_warning("W_PLACEHOLDER_FORCEFIELD", "artifacts.forcefield_ref",
                                          *reason + "; it will not be copied as an MD-ready force-field artifact"));
        }
    }

    // Without coordinate names each template would be reported as missing, which would bury the
    // cause, so the unit checks are skipped.
    if (coordinates.empty()) return {errors, warnings};
    const ResidueAtoms* top = topology ? &*topology : nullptr;
    for (const auto& [token, unit] : bundle.unit_library) {
        const std::string at = "unit_library." + token + ".template_resname";
        // An absent name and a blank one are treated alike.
        const std::string resname = trim(unit.template_resname.value_or(""));
        if (resname.empty()) {
            errors.push_back(to_error("E_SOURCE_SCHEMA", at, "sequence-capable unit definitions must declare template_resname"));
            continue;
        }
        // No continue here: the junction checks still run for an unknown residue, so its selectors
        // add their own errors after this one.
        if (!coordinates.contains(resname))
            errors.push_back(to_error("E_SOURCE_SCHEMA", at, "template_resname '" + resname + "' missing from source coordinates"));
        if (top && !top->contains(resname))
            errors.push_back(to_error("E_SOURCE_SCHEMA", at, "template_resname '" + resname + "' missing from source topology"));
        for (const auto& [port, id] : unit.junctions) {
            const auto entry = bundle.junction_library.find(id);
            if (entry == bundle.junction_library.end()) {
                errors.push_back(to_error("E_SOURCE_SCHEMA", "unit_library." + token + ".junctions." + port,
                                          "junction '" + id + "' missing from junction_library"));
                // Leaves only this port; the unit's other ports are still checked.
                continue;
            }
            // Selector names are resolved inside the try, so a selector that raises PackError
            // becomes one error at its own path and the remaining selectors are still checked.
            // Other exception types pass through to the caller.
            auto check = [&](const JunctionSelector& selector, const std::string& role, const std::string& path) {
                try {
                    check_selector_atom(errors, coordinates, top, resname, trim(selector_atom_name(selector)), role, path);
                } catch (const vorn_pack::PackError& e) {
                    errors.push_back(to_error("E_SOURCE_SCHEMA", path, e.what()));
                }
            };
            // The path names the junction, not the unit. A junction used by two units is checked
            // against each unit's template, and the residue name in the message tells the two
            // apart.
            const std::string base = "junction_library." + id;
            check(entry->second.attach_atom, "attach", base + ".attach_atom.selector");
            for (std::size_t i = 0; i < entry->second.leaving_atoms.size(); ++i)
                check(entry->second.leaving_atoms[i], "leaving", base + ".leaving_atoms[" + std::to_string(i) + "].selector");
            for (std::size_t i = 0; i < entry->second.anchor_atoms.size(); ++i)
                check(entry->second.anchor_atoms[i], "anchor", base + ".anchor_atoms[" + std::to_string(i) + "].selector");
        }
    }
    return {errors, warnings};
}

json inspect_details(const std::vector<ErrorDetail>& list) {
    json out = json::array();
    for (const auto& e : list) out.push_back(to_value(e));
    return out;
}

}  // namespace

// The first value is 0 when there are no errors and 2 otherwise; warnings alone do not change it.
std::pair<int, json> inspect_source_json(const std::string& path) {
    const auto loaded = load_bundle(path);
    // This report holds only the errors and the status, so a reader cannot count on the other keys
    // when loading fails.
    if (const auto* e = std::get_if<ErrorDetail>(&loaded))
        return {2, json{{"errors", json::array({to_value(*e)})}, {"status", "error"}}};
    const SourceBundle& bundle = std::get<SourceBundle>(loaded);
    const auto [errors, warnings] = inspect_source_artifacts(path, bundle);
    // The artifact contract and the three semantics entries below come from here, so they are the
    // same for every bundle.
    const json caps = capabilities();
    const auto& c = bundle.capabilities;
    json report = json::object();
    report["artifact_contract"] = caps["artifact_contract"];
    // The outer list turns into a JSON object because each element is a pair led by a string,
    // while the five names become an array. That array is fixed: it also names optional artifacts
    // the bundle does not have.
    report["artifact_validation"] = {
        {"checked", {"source_coordinates", "source_topology_ref", "source_charge_manifest", "forcefield_ref", "junction_selectors"}},
        {"valid", errors.empty()}};
    report["artifacts"] = write_tree(bundle.artifacts);
    report["bundle_id"] = bundle.bundle_id;
    report["charge_transfer_supported"] = c.charge_transfer_supported;
    report["conformation_semantics"] = caps["conformation_semantics"];
    report["errors"] = inspect_details(errors);
    report["junction_selector_semantics"] = caps["junction_selector_semantics"];
    json motifs = json::array();
    // Only the keys go into the report; the motif definitions are left out.
    for (const auto& [token, motif] : bundle.motif_library) motifs.push_back(token);
    report["motif_tokens"] = motifs;
    report["schema_version"] = bundle.schema_version;
    // Writes an explicit null when the bundle says nothing, so the key is present either way.
    report["sequence_token_support"] = c.sequence_token_support ? write_tree(*c.sequence_token_support) : json(nullptr);
    report["status"] = errors.empty() ? "ok" : "error";
    report["supported_conformation_modes"] = c.supported_conformation_modes;
    report["supported_tacticity_modes"] = c.supported_tacticity_modes;
    report["supported_target_modes"] = c.supported_target_modes;
    report["supported_termini_policies"] = c.supported_termini_policies;
    report["target_count_semantics"] = caps["target_count_semantics"];
    report["topology_transfer_supported"] = topology_transfer_supported(bundle);
    report["training_context"] = write_tree(bundle.training_context);
    json units = json::array();
    for (const auto& [token, unit] : bundle.unit_library) units.push_back(token);
    report["unit_tokens"] = units;
    report["warnings"] = inspect_details(warnings);
    return {errors.empty() ? 0 : 2, report};
}

}  // namespace vorn_build::contract
