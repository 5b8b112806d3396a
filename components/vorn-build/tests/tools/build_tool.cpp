// Test-only command line over the builder's contract, used by the Python peer tests. Output on
// standard output; a failure prints {"error": text} and exits with status 1.
//
//   schema KIND           the JSON Schema of a document kind
//   request PATH          reads a request; prints {"compact": .., "pretty": .., "tree": ..}
//   bundle PATH           reads a source bundle; prints its capabilities as a value tree
//   plan PATH             compiles a request against the bundle it names: node ids, edges
//                         (parent and child positions, id, bond order) and the plan's metrics
//   validate PATH         the findings of a request against the bundle it names
//   samples PATH          a success envelope, an error envelope with diagnostics and a build
//                         manifest (as stored) filled from the request's resolved state
//   bench-validate REPEAT PATH...  best time (ms) of reading, loading the bundle and validating
//                         each request, over REPEAT rounds of all of them
//   bench-read-bundle PATH REPEAT  best time (ms) of reading a bundle text into its records
//   bench-write PATH REPEAT        best time (ms) of writing a request in pretty text
//   bench-write-manifest PATH OUT REPEAT  best time (ms) of storing at OUT a build manifest whose
//                         target is the request's
//   polymer-topology ROUTE TRAINING N OUT_PREFIX [SOURCE]
//                         builds an extended N-residue chain (HEA, REP..., TAI joined C2-C1) from
//                         a training oligomer, writes OUT_PREFIX.pdb and OUT_PREFIX.prmtop by the
//                         route "synthetic", "source" (SOURCE a training prmtop) or "ffxml"
//                         (SOURCE a ForceField XML); prints {"atoms", "bonds", "net_charge",
//                         "topology_ms"} (the time of the topology route and its write)

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "vorn_build/contract_json.hpp"
#include "vorn_build/schema.hpp"
#include "vorn_build/polymer/topology.hpp"
#include "vorn_build/validate.hpp"
#include "vorn_structure/dispatch.hpp"

namespace {

template <class F>
double best_ms(int repeat, F&& f) {
    double best = 1e300;
    for (int i = 0; i < repeat; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    namespace c = vorn_build::contract;
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "schema" && argc == 3) {
            std::cout << c::schema_json(argv[2]) << "\n";
        } else if (command == "request" && argc == 3) {
            const c::BuildRequest r = c::read_build_request(slurp(argv[2]));
            const nlohmann::json out = {{"compact", c::write_compact(r)},
                                        {"pretty", c::write_pretty(r)},
                                        {"tree", c::tree_compact_text(c::write_tree(r))}};
            std::cout << out.dump() << "\n";
        } else if (command == "bundle" && argc == 3) {
            const c::SourceBundle b = c::read_source_bundle(slurp(argv[2]));
            std::cout << c::tree_compact_text(c::write_tree(b.capabilities)) << "\n";
        } else if ((command == "plan" || command == "validate") && argc == 3) {
            auto parsed = c::parse_json(slurp(argv[2]));
            if (auto* e = std::get_if<c::ErrorDetail>(&parsed)) throw std::runtime_error(e->message);
            const auto& request = std::get<c::BuildRequest>(parsed);
            auto loaded = c::load_bundle(request.source_ref.bundle_path);
            if (auto* e = std::get_if<c::ErrorDetail>(&loaded)) throw std::runtime_error(e->message);
            const auto& bundle = std::get<c::SourceBundle>(loaded);
            nlohmann::json out;
            if (command == "validate") {
                out = nlohmann::json::array();
                for (const auto& e : c::validate_request(request, bundle)) out.push_back(vorn_pack::agent::shared_contract::to_value(e));
            } else {
                const auto seed = c::resolve_seed(request);
                if (auto* e = std::get_if<c::ErrorDetail>(&seed)) throw std::runtime_error(e->message);
                auto compiled = c::compile_build_plan(request, bundle, std::get<0>(seed).first);
                if (auto* e = std::get_if<c::ErrorDetail>(&compiled)) throw std::runtime_error(e->message);
                const auto& plan = std::get<0>(compiled);
                if (!plan) throw std::runtime_error("target expands to an empty sequence");
                out = {{"nodes", nlohmann::json::array()}, {"edges", nlohmann::json::array()},
                       {"arm_count", plan->arm_count}, {"max_branch_depth", plan->max_branch_depth},
                       {"graph_has_cycle", plan->graph_has_cycle}};
                for (const auto& n : plan->nodes) out["nodes"].push_back({n.node_id, n.sequence_token, n.branch_depth});
                for (const auto& e : plan->edges)
                    out["edges"].push_back({e.parent_index, e.child_index, e.edge_id, e.bond_order});
            }
            std::cout << out.dump() << "\n";
        } else if (command == "samples" && argc == 3) {
            auto parsed = c::parse_json(slurp(argv[2]));
            const auto& request = std::get<c::BuildRequest>(parsed);
            const auto bundle = std::get<c::SourceBundle>(c::load_bundle(request.source_ref.bundle_path));
            auto state = c::resolve_request_state(request, bundle, {}, std::nullopt);
            if (auto* e = std::get_if<std::vector<c::ErrorDetail>>(&state)) throw std::runtime_error(e->front().message);
            const auto& s = std::get<c::ResolvedBuildRequest>(state);
            c::SuccessEnvelope success;
            success.request_id = request.request_id;
            success.artifacts = request.artifacts;
            success.summary.build_mode = request.target.mode;
            success.summary.relax = c::RelaxReport{};
            success.warnings = s.warnings;
            c::ErrorEnvelope error;
            error.request_id = request.request_id;
            error.errors.push_back(vorn_pack::agent::shared_contract::to_error("E_BUILD_QC", "/target", "qc failed"));
            error.failure_diagnostics = c::FailureDiagnostics{"build_graph", c::BuildQcReport{}, c::AppliedJunctions{{"head", {}}},
                                                              {}, "debug.pdb", std::nullopt};
            c::BuildManifestSchema m;
            m.request_id = request.request_id;
            m.normalized_request = s.normalized_request;
            m.resolved_inputs = s.resolved_inputs;
            m.source_bundle = {bundle.bundle_id, request.source_ref.bundle_path, s.source_bundle_digest, bundle.training_context};
            m.target = request.target;
            m.realization = {request.realization.conformation_mode, s.seed, s.seed_policy, request.realization.relax,
                             request.realization.qc_policy};
            const auto& a = s.artifacts;
            m.artifacts = {a.coordinates, a.raw_coordinates, a.charge_manifest, a.inpcrd, a.topology, a.topology_graph,
                           a.ensemble_manifest, a.forcefield_ref};
            m.md_ready_handoff.coordinates.path = a.coordinates;
            m.md_ready_handoff.topology_graph = a.topology_graph;
            m.md_ready_handoff.charge_manifest = a.charge_manifest;
            m.md_ready_handoff.source_structure_path = s.source_coordinates;
            m.provenance.algorithm_version = request.realization.conformation_mode + ".v1";
            m.provenance.source_bundle_path = request.source_ref.bundle_path;
            m.warnings = s.warnings;
            const c::HandoffFacts facts;
            m.summary.handoff_level = m.md_ready_handoff.handoff_level = c::handoff_level(facts);
            m.summary.limitations = m.md_ready_handoff.limitations = c::handoff_limitations(facts);
            const nlohmann::json out = {{"success", c::write_tree(success)},
                                        {"error", c::write_tree(error)},
                                        {"manifest", c::write_pretty(m) + "\n"}};
            std::cout << out.dump() << "\n";
        } else if (command == "bench-validate" && argc >= 4) {
            std::vector<std::string> texts;
            for (int i = 3; i < argc; ++i) texts.push_back(slurp(argv[i]));
            std::size_t findings = 0;
            const double ms = best_ms(std::stoi(argv[2]), [&] {
                findings = 0;
                for (const auto& text : texts) {
                    auto parsed = c::parse_json(text);
                    const auto& request = std::get<c::BuildRequest>(parsed);
                    auto loaded = c::load_bundle(request.source_ref.bundle_path);
                    findings += c::validate_request(request, std::get<c::SourceBundle>(loaded)).size();
                }
            });
            std::cout << nlohmann::json{{"ms", ms}, {"findings", findings}}.dump() << "\n";
        } else if (command == "bench-read-bundle" && argc == 4) {
            const std::string text = slurp(argv[2]);
            std::size_t units = 0;
            const double ms = best_ms(std::stoi(argv[3]), [&] { units = c::read_source_bundle(text).unit_library.size(); });
            std::cout << nlohmann::json{{"ms", ms}, {"bytes", text.size()}, {"units", units}}.dump() << "\n";
        } else if (command == "bench-write" && argc == 4) {
            const c::BuildRequest r = c::read_build_request(slurp(argv[2]));
            std::size_t bytes = 0;
            const double ms = best_ms(std::stoi(argv[3]), [&] { bytes = c::write_pretty(r).size(); });
            std::cout << nlohmann::json{{"ms", ms}, {"bytes", bytes}}.dump() << "\n";
        } else if (command == "bench-write-manifest" && argc == 5) {
            const c::BuildRequest r = c::read_build_request(slurp(argv[2]));
            c::BuildManifestSchema m;
            m.request_id = r.request_id;
            m.target = r.target;
            const double ms = best_ms(std::stoi(argv[4]), [&] { c::write_build_manifest(argv[3], m); });
            std::cout << nlohmann::json{{"ms", ms}, {"bytes", slurp(argv[3]).size()}}.dump() << "\n";
        } else if (command == "polymer-topology" && (argc == 6 || argc == 7)) {
            namespace p = vorn_build::polymer;
            const std::string route = argv[2], training = argv[3], prefix = argv[5];
            const std::size_t n = std::stoul(argv[4]);
            std::vector<p::GraphNodeSpec> nodes;
            std::vector<p::GraphEdgeSpec> edges;
            for (std::size_t i = 0; i < n; ++i) {
                const std::string name = i == 0 ? "HEA" : (i + 1 == n ? "TAI" : "REP");
                nodes.push_back({"t", name, name});
                if (i + 1 < n) {
                    p::GraphEdgeSpec e;
                    e.edge_id = "e" + std::to_string(i);
                    e.parent_attach_atom = "C2";
                    e.child_attach_atom = "C1";
                    e.torsion_mode = "trans";
                    e.parent = i;
                    e.child = i + 1;
                    edges.push_back(e);
                }
            }
            const auto art = p::build_polymer_graph(training, 3, nodes, edges, 0, "extended", "training", 7, true,
                                                    prefix + ".pdb");
            vorn_structure::OutputSpec spec;
            spec.path = prefix + ".pdb";
            spec.format = "pdb";
            vorn_structure::write_output(art.output, spec, false, true, false, 0.0f);
            float net = 0.0f;
            const std::string prmtop = prefix + ".prmtop";
            const auto t0 = std::chrono::steady_clock::now();
            if (route == "synthetic") {
                p::write_polymer_prmtop_synthetic_uff_like(art, training, std::nullopt, prmtop);
            } else if (route == "source" && argc == 7) {
                p::write_polymer_prmtop_from_source(art, argv[6], prmtop);
            } else if (route == "ffxml" && argc == 7) {
                net = p::write_polymer_prmtop_from_ffxml(art, training, std::nullopt, argv[6], prmtop);
            } else {
                throw std::runtime_error("unknown route " + route);
            }
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            std::cout << nlohmann::json{{"atoms", art.output.atoms.size()}, {"bonds", art.output.bonds.size()},
                                        {"net_charge", net}, {"topology_ms", ms}}
                             .dump()
                      << "\n";
        } else {
            throw std::runtime_error("usage: vorn_build_tool schema KIND | request PATH | bundle PATH | plan PATH | validate PATH");
        }
    } catch (const std::exception& e) {
        std::cout << nlohmann::json{{"error", e.what()}}.dump() << "\n";
        return 1;
    }
    return 0;
}
