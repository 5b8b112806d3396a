// Test-only command line over the coarse-grained foundations, used by the Python peer-comparison
// tests and the benchmarks. Output is JSON on standard output; a failure prints {"error": text} and
// exits with status 1.
//
//   molecule SMILES              atoms, bonds, ring membership and aromatic six-ring count
//   map SMILES [TARGET]          automatic bead mapping
//   topology PATH MOLTYPE        bonded-term set read from a GROMACS topology file (read whole)
//   ndx PATH                     bead mapping read from a GROMACS index file
//   vsites TOP MOLTYPE XYZ [MASSES]  virtual sites of the topology applied to coordinates (JSON
//                                rows in ångström, physical beads only); optional bead masses as
//                                comma-separated numbers; prints all rows
//   bench-map N                  maps N generated SMILES, prints the seconds taken
//   srcmap REQUEST [PLAN]        source mapping; REQUEST is a JSON file with "handoff"
//                                (coordinates, topology, format), "name", "mass_weighted" and the
//                                request sections "source", "bonding", "chemistry_hints",
//                                "chemistry_policy", "polymer", "mapping"; prints beads,
//                                connections, warnings, documents, plan size and (template
//                                mode) the bonded term classes; writes the backmap plan document
//                                to PLAN when given
//   bench-srcmap REQUEST R       best of R source mappings of REQUEST, in seconds
//   bench-maptraj REQUEST        trajectory mapping as maptraj, prints the seconds and counts only
//   bench-manifest R             best of R manifests of the carried force-field set, in seconds
//   maptraj REQUEST              trajectory mapping; REQUEST is a JSON file with "path", "output",
//                                "bead_names", "atom_indices", "bonds", "angles", "dihedrals"
//                                (lists of members, one group each) and "options"
//   sasa INPUT                   Shrake–Rupley area of {"points", "radii", "probe", "n"}
//   bench-sasa INPUT R           best of R areas of INPUT as sasa, in seconds, and the area
//   simulate plan FILE [ENGINE] | validate FILE | status DIR | schema KIND | example ENGINE |
//            capabilities        the simulate contract: {"code": exit code, "document": ...}
//                                (schema: the schema text as "document")
//   ff-inspect                   manifest of the carried force-field set
//   ff-install DEST [overwrite]  writes the carried set into DEST, prints the manifest
//   ff-materialize OUT_DIR [REQUEST]  materialises a forcefield request (JSON file with the
//                                request's fields; the bundled defaults without one)

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_cg/model/bonded_terms.hpp"
#include "vorn_cg/model/forcefield.hpp"
#include "vorn_cg/simulate/contract.hpp"
#include "vorn_cg/model/gromacs_ndx.hpp"
#include "vorn_cg/source_map/mapping.hpp"
#include "vorn_common/record.hpp"
#include "vorn_cg/model/mapping.hpp"
#include "vorn_cg/trajectory/mapping.hpp"
#include "vorn_cg/trajectory/metrics.hpp"
#include "vorn_cg/trajectory/virtual_sites.hpp"
#include "vorn_cg/model/molecule.hpp"

namespace {

using namespace vorn_cg;
using nlohmann::ordered_json;

const char* bond_type_name(BondType t) {
    switch (t) {
        case BondType::Single: return "single";
        case BondType::Double: return "double";
        case BondType::Triple: return "triple";
        case BondType::Aromatic: return "aromatic";
    }
    return "single";
}

ordered_json molecule_json(const Molecule& m) {
    ordered_json atoms = ordered_json::array(), bonds = ordered_json::array();
    for (const Atom& a : m.atoms())
        atoms.push_back({{"symbol", a.symbol},
                         {"atomic_number", a.atomic_number},
                         {"formal_charge", a.formal_charge},
                         {"explicit_hydrogens", a.explicit_hydrogens},
                         {"in_ring", a.in_ring}});
    for (const Bond& b : m.bonds()) bonds.push_back({b.first, b.second, bond_type_name(b.type)});
    return {{"atoms", atoms}, {"bonds", bonds}, {"aromatic_ring_count", m.aromatic_ring_count()}};
}

ordered_json mapping_json(const MappingResult& r) {
    return {{"bead_types", r.bead_types},
            {"bead_atoms", r.bead_atoms},
            {"connections", r.connections},
            {"bead_features", r.bead_features},
            {"bead_formal_charges", r.bead_formal_charges}};
}

template <class Groups>
ordered_json groups_json(const Groups& groups) {
    ordered_json out = ordered_json::array();
    for (const auto& g : groups) out.push_back({{"label", g.label ? ordered_json(*g.label) : ordered_json()}, {"members", g.members}});
    return out;
}

ordered_json term_set_json(const BondedTermSet& set) {
    ordered_json sites = ordered_json::array();
    for (const VirtualSiteTerm& v : set.virtual_sites)
        sites.push_back({{"kind", v.kind},
                         {"defining_beads", v.defining_beads},
                         {"parameters", v.parameters},
                         {"site", v.site},
                         {"function", v.function}});
    return {{"constraints", groups_json(set.constraints)},
            {"bonds", groups_json(set.bonds)},
            {"angles", groups_json(set.angles)},
            {"dihedrals", groups_json(set.dihedrals)},
            {"virtual_sites", sites}};
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

template <class T>
std::optional<T> optional_of(const nlohmann::json& j, const char* key) {
    if (!j.contains(key) || j[key].is_null()) return std::nullopt;
    return j[key].get<T>();
}

ordered_json summary_json(const std::optional<MetricSummary>& s) {
    if (!s) return nullptr;
    return {{"mean", s->mean}, {"std", s->std}, {"samples", s->samples}};
}

NativeTrajectoryMapping run_mapping(const nlohmann::json& req);

ordered_json map_trajectory(const nlohmann::json& req) {
    const auto r = run_mapping(req);
    return {{"rg", summary_json(r.rg)},
            {"sasa", summary_json(r.sasa)},
            {"bonded_stats", to_json_value(r.bonded_stats)},
            {"series", to_json_value(r.series)},
            {"first_frame", r.first_frame ? ordered_json(*r.first_frame) : ordered_json()},
            {"frames_read", r.frames_read},
            {"frames_written", r.frames_written}};
}

NativeTrajectoryMapping run_mapping(const nlohmann::json& req) {
    BeadMapping mapping;
    mapping.bead_names = req.at("bead_names").get<std::vector<std::string>>();
    mapping.atom_indices = req.at("atom_indices").get<std::vector<std::vector<std::size_t>>>();
    BondedTermSet terms;
    for (const auto& m : req.value("bonds", nlohmann::json::array())) terms.bonds.push_back({std::nullopt, {m.get<std::array<std::size_t, 2>>()}});
    for (const auto& m : req.value("angles", nlohmann::json::array())) terms.angles.push_back({std::nullopt, {m.get<std::array<std::size_t, 3>>()}});
    for (const auto& m : req.value("dihedrals", nlohmann::json::array()))
        terms.dihedrals.push_back({std::nullopt, {m.get<std::array<std::size_t, 4>>()}});
    const nlohmann::json o = req.value("options", nlohmann::json::object());
    NativeTrajectoryOptions options;
    options.format = optional_of<std::string>(o, "format");
    options.topology = optional_of<std::string>(o, "topology");
    options.topology_format = optional_of<std::string>(o, "topology_format");
    options.start = optional_of<std::size_t>(o, "start");
    options.stop = optional_of<std::size_t>(o, "stop");
    options.stride = optional_of<std::size_t>(o, "stride");
    options.target_selection = optional_of<std::string>(o, "target_selection");
    options.atom_indices = optional_of<std::vector<std::size_t>>(o, "atom_indices");
    options.mass_weighted = o.value("mass_weighted", false);
    options.make_whole = o.value("make_whole", false);
    options.chunk_frames = optional_of<std::size_t>(o, "chunk_frames");
    options.sasa.probe_radius_nm = o.value("probe_radius_nm", 0.14);
    options.sasa.n_sphere_points = o.value("n_sphere_points", std::size_t{0});
    options.sasa.radii_nm = optional_of<std::vector<double>>(o, "radii_nm");
    const auto output = optional_of<std::string>(req, "output");
    return map_native_trajectory_with_terms(req.at("path").get<std::string>(),
                                            output ? std::optional<std::filesystem::path>(*output) : std::nullopt, mapping,
                                            terms, options);
}

// Alkanes, alcohols, esters and aromatics of growing size, cycling through the families.
// The source mapping request of the srcmap command.
std::pair<vorn_cg::agent::SourceRequest, vorn_cg::agent::SourceHandoff> source_request(const nlohmann::json& in) {
    namespace ag = vorn_cg::agent;
    namespace vc = vorn_common;
    ag::SourceRequest request;
    request.name = in.value("name", std::string("mol"));
    request.mass_weighted = in.value("mass_weighted", false);
    if (in.contains("source")) {
        const auto& s = in.at("source");
        request.source = ag::CgSourceSection{s.value("kind", std::string("structure")), std::nullopt, std::nullopt, std::nullopt};
        if (s.contains("topology")) request.source->topology = s.at("topology").get<std::string>();
        if (s.contains("selection")) request.source->selection = s.at("selection").get<std::string>();
        if (s.contains("target_selection")) request.source->target_selection = s.at("target_selection").get<std::string>();
    }
    const auto section = [&](const char* key, auto& out) {
        using T = typename std::remove_reference_t<decltype(out)>::value_type;
        if (in.contains(key) && !in.at(key).is_null()) out = vc::read_json_document<T>(in.at(key).dump());
    };
    section("bonding", request.bonding);
    section("chemistry_policy", request.chemistry_policy);
    section("polymer", request.polymer);
    section("mapping", request.mapping);
    if (in.contains("chemistry_hints"))
        request.chemistry_hints = vc::read_json_document<std::vector<ag::ChemistryHintRequest>>(in.at("chemistry_hints").dump());
    ag::SourceHandoff handoff;
    const auto& h = in.at("handoff");
    handoff.coordinates = h.at("coordinates").get<std::string>();
    if (h.contains("topology")) handoff.topology = h.at("topology").get<std::string>();
    if (h.contains("format")) handoff.format = h.at("format").get<std::string>();
    return {std::move(request), std::move(handoff)};
}

nlohmann::json source_mapping_json(const vorn_cg::source_map::SourceMapping& m) {
    nlohmann::json beads = nlohmann::json::array();
    for (const auto& b : m.beads)
        beads.push_back({{"name", b.name}, {"bead_type", b.bead_type}, {"atom_indices", b.atom_indices}, {"center", b.center},
                         {"resid", b.resid}, {"resname", b.resname}});
    nlohmann::json out{{"beads", beads},
                       {"connections", m.mapping.connections},
                       {"warnings", m.warnings},
                       {"summary", m.mapping_summary},
                       {"provenance", m.provenance},
                       {"mapping_document", m.mapping_document},
                       {"plan_atoms", m.backmap_plan ? nlohmann::json(m.backmap_plan->atom_count()) : nlohmann::json()},
                       {"plan_templates", m.backmap_plan ? nlohmann::json(m.backmap_plan->templates.size()) : nlohmann::json()},
                       {"box", m.box_vectors ? nlohmann::json(*m.box_vectors) : nlohmann::json()},
                       {"bonded_terms", m.bonded_terms ? nlohmann::json::parse(term_set_json(*m.bonded_terms).dump()) : nlohmann::json()}};
    return out;
}


std::vector<std::string> generated_smiles(std::size_t n) {
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; out.size() < n; ++i) {
        const std::string chain(1 + i % 12, 'C');
        switch (i % 4) {
            case 0: out.push_back(chain); break;
            case 1: out.push_back(chain + "O"); break;
            case 2: out.push_back(chain + "C(=O)OC"); break;
            default: out.push_back("c1ccccc1" + chain); break;
        }
    }
    return out;
}

int run(const std::vector<std::string>& args) {
    if (args.empty()) throw std::runtime_error("missing command");
    const std::string& cmd = args[0];
    if (cmd == "molecule" && args.size() == 2) {
        std::cout << molecule_json(Molecule::from_smiles(args[1])).dump() << "\n";
    } else if (cmd == "map" && (args.size() == 2 || args.size() == 3)) {
        MappingOptions options;
        if (args.size() == 3) options.target_bead_size = std::stoul(args[2]);
        std::cout << mapping_json(map_molecule_with_options(Molecule::from_smiles(args[1]), options)).dump() << "\n";
    } else if (cmd == "topology" && args.size() == 3) {
        std::cout << term_set_json(BondedTermSet::from_gromacs_topology_str(read_file(args[1]), args[2])).dump() << "\n";
    } else if (cmd == "ndx" && args.size() == 2) {
        const GromacsNdxMapping m = read_gromacs_ndx_mapping(args[1]);
        std::cout << ordered_json{{"bead_names", m.bead_names}, {"atom_groups", m.atom_groups}}.dump() << "\n";
    } else if (cmd == "vsites" && (args.size() == 4 || args.size() == 5)) {
        const BondedTermSet set = BondedTermSet::from_gromacs_topology_str(read_file(args[1]), args[2]);
        auto coords = nlohmann::json::parse(read_file(args[3])).get<std::vector<std::array<float, 3>>>();
        std::optional<std::vector<double>> masses;
        if (args.size() == 5) {
            masses.emplace();
            std::stringstream list(args[4]);
            for (std::string item; std::getline(list, item, ',');) masses->push_back(std::stod(item));
        }
        apply_virtual_sites(coords, set, masses);
        std::cout << ordered_json(coords).dump() << "\n";
    } else if (cmd == "maptraj" && args.size() == 2) {
        std::cout << map_trajectory(nlohmann::json::parse(read_file(args[1]))).dump() << "\n";
    } else if (cmd == "bench-maptraj" && args.size() == 2) {
        const auto req = nlohmann::json::parse(read_file(args[1]));
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = run_mapping(req);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::size_t values = 0;
        for (const auto& s : r.series.bonds) values += s.values.size();
        for (const auto& s : r.series.angles) values += s.values.size();
        for (const auto& s : r.series.dihedrals) values += s.values.size();
        std::cout << ordered_json{{"seconds", seconds}, {"frames", r.frames_read}, {"values", values}}.dump() << "\n";
    } else if (cmd == "srcmap" && (args.size() == 2 || args.size() == 3)) {
        const auto [request, handoff] = source_request(nlohmann::json::parse(read_file(args[1])));
        const auto mapping = vorn_cg::source_map::build_source_mapping(request, handoff);
        if (args.size() == 3) {
            if (!mapping.backmap_plan) throw std::runtime_error("the source mapping made no backmap plan");
            std::ofstream(args[2], std::ios::binary) << vorn_cg::backmap::BackmapArtifact::make(*mapping.backmap_plan).to_json();
        }
        std::cout << source_mapping_json(mapping).dump() << "\n";
    } else if (cmd == "bench-srcmap" && args.size() == 3) {
        const auto [request, handoff] = source_request(nlohmann::json::parse(read_file(args[1])));
        double best = 1e300;
        std::size_t beads = 0;
        for (int k = 0; k < std::stoi(args[2]); ++k) {
            const auto t0 = std::chrono::steady_clock::now();
            beads = vorn_cg::source_map::build_source_mapping(request, handoff).beads.size();
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        std::cout << ordered_json{{"seconds", best}, {"beads", beads}}.dump() << "\n";
    } else if (cmd == "bench-manifest" && args.size() == 2) {
        double best = 1e300;
        for (int k = 0; k < std::stoi(args[1]); ++k) {
            const auto t0 = std::chrono::steady_clock::now();
            const auto m = bundled_manifest_json("martini3");
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            if (m["files"].empty()) throw std::runtime_error("empty manifest");
        }
        std::cout << ordered_json{{"seconds", best}}.dump() << "\n";
    } else if (cmd == "bench-sasa" && args.size() == 3) {
        const auto in = nlohmann::json::parse(read_file(args[1]));
        const auto pts = in.at("points").get<std::vector<std::array<float, 3>>>();
        const auto radii = in.at("radii").get<std::vector<double>>();
        const auto sphere = unit_sphere_points(in.at("n").get<std::size_t>());
        double best = 1e300, area = 0;
        for (int k = 0; k < std::stoi(args[2]); ++k) {
            const auto t0 = std::chrono::steady_clock::now();
            area = *shrake_rupley_sasa_with_points(pts, radii, sphere, in.at("probe").get<double>());
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        std::cout << ordered_json{{"seconds", best}, {"area", area}}.dump() << "\n";
    } else if (cmd == "sasa" && args.size() == 2) {
        const auto in = nlohmann::json::parse(read_file(args[1]));
        const auto area = shrake_rupley_sasa_with_points(in.at("points").get<std::vector<std::array<float, 3>>>(),
                                                         in.at("radii").get<std::vector<double>>(),
                                                         unit_sphere_points(in.at("n").get<std::size_t>()),
                                                         in.at("probe").get<double>());
        std::cout << ordered_json{{"area", area ? ordered_json(*area) : ordered_json()}}.dump() << "\n";
    } else if (cmd == "simulate" && args.size() >= 2) {
        namespace sc = vorn_cg::simulate_contract;
        const std::string& sub = args[1];
        std::pair<std::int32_t, nlohmann::json> out;
        if (sub == "plan" && (args.size() == 3 || args.size() == 4))
            out = sc::plan_request_json(read_file(args[2]), args.size() == 4 ? std::optional<std::string>(args[3]) : std::nullopt);
        else if (sub == "validate" && args.size() == 3) out = sc::validate_request_json(read_file(args[2]));
        else if (sub == "status" && args.size() == 3) out = sc::status_json(args[2]);
        else if (sub == "schema" && args.size() == 3) out = {0, sc::schema_json(args[2])};
        else if (sub == "example" && args.size() == 3) out = {0, sc::example_request(args[2])};
        else if (sub == "capabilities" && args.size() == 2) out = {0, sc::capabilities()};
        else throw std::runtime_error("unknown simulate command: " + sub);
        std::cout << nlohmann::json{{"code", out.first}, {"document", out.second}}.dump() << "\n";
    } else if (cmd == "ff-inspect" && args.size() == 1) {
        std::cout << bundled_manifest_json("martini3").dump() << "\n";
    } else if (cmd == "ff-install" && (args.size() == 2 || args.size() == 3)) {
        std::cout << install_bundled_forcefield("martini3", args[1], args.size() == 3 && args[2] == "overwrite").dump() << "\n";
    } else if (cmd == "ff-materialize" && (args.size() == 2 || args.size() == 3)) {
        ForcefieldRequest request;
        if (args.size() == 3) {
            const auto j = nlohmann::json::parse(read_file(args[2]));
            request.kind = j.value("kind", request.kind);
            request.source = j.value("source", request.source);
            request.version = optional_of<std::string>(j, "version");
            request.path = optional_of<std::string>(j, "path");
            request.dest = optional_of<std::string>(j, "dest");
            request.include_files = j.value("include_files", std::vector<std::string>{});
            request.materialize = j.value("materialize", request.materialize);
            request.overwrite = optional_of<bool>(j, "overwrite");
        }
        const auto m = materialize_request_forcefield(request, args[1]);
        std::cout << ordered_json{{"root", m.root.string()}, {"manifest_path", m.manifest_path.string()},
                                  {"include_paths", m.include_paths}}.dump() << "\n";
    } else if (cmd == "bench-map" && args.size() == 2) {
        const std::vector<std::string> smiles = generated_smiles(std::stoul(args[1]));
        const auto t0 = std::chrono::steady_clock::now();
        std::size_t beads = 0;
        for (const std::string& s : smiles)
            beads += map_molecule_with_options(Molecule::from_smiles(s), MappingOptions{}).bead_types.size();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::cout << ordered_json{{"molecules", smiles.size()}, {"beads", beads}, {"seconds", seconds}}.dump() << "\n";
    } else {
        throw std::runtime_error("unknown command or wrong arguments: " + cmd);
    }
    return 0;
}

}  // namespace


int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cout << nlohmann::json{{"error", e.what()}}.dump() << "\n";
        return 1;
    }
}
