// Writes seed files for the contract fuzz targets from the tools' own example documents:
//   quor_fuzz_make_contract_seeds <dir>   ->   <dir>/{build_request,build_bundle,pack_agent_request,
//       cg_agent_request,backmap,membrane_request,simulate_request,source_manifest}/...
// Each seed is laid out as its target reads it (selector byte, "@@" line and attached file).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_build/discovery.hpp"
#include "vorn_cg/agent/contract/documents.hpp"
#include "vorn_cg/simulate/contract.hpp"
#include "vorn_membrane/contract/entry.hpp"
#include "vorn_pack/agent/documents.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Set once from argv[1] in main; seed() reads it, so the assignment has to come before the first
// seed() call.
fs::path g_root;

// Creates the target's folder on demand and replaces a seed of the same name. Binary mode keeps
// the selector byte and line ends exactly as given.
void seed(const std::string& target, const std::string& name, const std::string& text) {
    const fs::path dir = g_root / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << text;
}

// The count-and-character constructor matters for selector 0: it yields a one-byte string holding
// NUL, where a C string would come out empty and the request's first character would be taken as
// the selector.
std::string selector(int byte) { return std::string(1, static_cast<char>(byte)); }

// PDB fields sit at fixed columns, so the spacing inside these literals is part of the data.
constexpr std::string_view kWaterPdb =
    "ATOM      1  OW  HOH A   1       0.000   0.000   0.000  1.00  0.00           O\n"
    "ATOM      2  HW1 HOH A   1       0.957   0.000   0.000  1.00  0.00           H\n"
    "ATOM      3  HW2 HOH A   1      -0.240   0.927   0.000  1.00  0.00           H\n"
    "END\n";

// Two templates joined by one link, from atom 2 (C) of ALA to atom 0 (N) of GLY. ALA spells out
// elements, weights and a bond while GLY leaves them out, so one seed carries both the long and
// the short form. The line breaks in the raw string fall between JSON tokens and are plain
// whitespace.
constexpr std::string_view kPlan =
    R"({"schema_version": "vorn-cg.backmap-plan.v1", "plan": {"templates": [{"name": "ALA", "atom_names": ["N", "CA", "C"],
 "elements": ["N", "C", "C"], "reference_coords": [[0, 0, 0], [1.46, 0, 0], [2.0, 1.4, 0]],
 "bead_sites": [{"target_bead_index": 0, "atom_indices": [0, 1, 2], "weights": [1, 2, 1]}],
 "bonds": [{"atom_i": 0, "atom_j": 1, "target_distance": 1.46}]},
 {"name": "GLY", "atom_names": ["N", "CA"], "reference_coords": [[0, 0, 0], [1.46, 0, 0]],
 "bead_sites": [{"target_bead_index": 1, "atom_indices": [0, 1]}]}],
 "links": [{"from_template": 0, "from_atom": 2, "to_template": 1, "to_atom": 0, "target_distance": 1.33}],
 "fudge_factor": 1}})";

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 1;
    }
    g_root = argv[1];

    // Used twice: as a seed of its own and as the attachment behind each build request below.
    const std::string bundle = vorn_build::contract::example_bundle().dump(2);
    seed("build_bundle", "example", bundle);
    for (const char* mode : {"random_walk", "aligned", "extended", "ensemble", "sequence", "block", "random", "star",
                             "branched", "graph"}) {
        json request = vorn_build::contract::example_request_for_bundle(mode, "source.bundle.json");
        // Set on the parsed document, so it replaces the example's depth, or adds the key if there
        // is none.
        request["validation"]["depth"] = "shallow";
        seed("build_request", mode, request.dump(2) + "\n@@\n" + bundle);
    }

    for (const char* mode :
         {"solute_solvate", "polymer_build_handoff", "components_amorphous_bulk", "components_backbone_aligned_bulk"}) {
        json request = vorn_pack::agent::example_request(mode);
        // The contains() test keeps a solute out of modes whose example has none, since operator[]
        // would insert the key. The water file is attached in either case.
        if (request.contains("solute")) request["solute"] = {{"path", "solute.pdb"}, {"kind", "small_molecule"}};
        seed("pack_agent_request", mode, request.dump(2) + "\n@@\n" + std::string(kWaterPdb));
    }

    // Held in a named variable because items() only refers to the object; a temporary could be
    // gone before the loop body runs.
    const json cg_examples = vorn_cg::agent::agent_contract::example_requests();
    for (const auto& [name, request] : cg_examples.items()) seed("cg_agent_request", name, request.dump(2));

    seed("membrane_request", "example", vorn_membrane::contract::example_request().dump(2));

    for (const char* engine : {"gromacs", "openmm"}) {
        const std::string request = vorn_cg::simulate_contract::example_request(engine).dump(2);
        // Gives eight files, gromacs0 to openmm3. The target takes the byte modulo 4, so picks 2
        // and 3 name an engine themselves: openmm2 is an openmm request planned with "gromacs".
        for (int pick = 0; pick < 4; ++pick) seed("simulate_request", engine + std::to_string(pick), selector(pick) + request);
    }

    seed("backmap", "plan", selector(1) + std::string(kPlan));
    // The plan document is spliced in whole, its own schema_version included. The single frame has
    // two positions, 3.8 apart, matching the bead indices 0 and 1 that the templates use.
    seed("backmap", "request_inline_plan",
         selector(0) + R"({"schema_version": "vorn-cg.backmap.v1", "plan": )" + std::string(kPlan) +
             R"(, "frames": [[[0, 0, 0], [3.8, 0, 0]]], "quality": {"on_violation": "warn"}, "make_whole": true,
 "box_vectors": [[50, 0, 0], [0, 50, 0], [0, 0, 50]], "output": {"formats": ["pdb", "gro"]}})");
    // The same kind of request with plan and trajectory given by path instead of inline.
    seed("backmap", "request_plan_path",
         selector(0) + R"({"schema_version": "vorn-cg.backmap.v1", "plan_path": "plan.json", "trajectory_path": "cg.xtc",
 "chunk_frames": 4})");

    // Charge manifests for both loaders, and a build manifest for the pack agent's hand-off.
    const std::string charge =
        R"({"schema_version": "vorn-build.charge-manifest.v1", "net_charge_e": -1, "atom_charges": [{"index": 0, "charge_e": -0.8},
 {"index": 1, "charge_e": -0.2}], "solute_path": "chain.pdb"})";
    // The atom charges add up to the stated net charge: -0.8 + -0.2 = -1. The same text goes to
    // both loaders, so only the selector differs.
    seed("source_manifest", "charge_pack", selector(1) + charge);
    seed("source_manifest", "charge_build", selector(2) + charge);
    const std::string build_manifest =
        R"({"schema_version": "vorn-build.manifest.v1", "artifacts": {"coordinates": "chain.pdb", "topology_graph": "graph.json",
 "charge_manifest": "charge.json"}})";
    seed("source_manifest", "build_manifest", selector(0) + build_manifest);
    // Same text as the seed above, now checked as the source of a coarse-grained request:
    // selectors 3, 4 and 5 index the target's request list at 0, 1 and 2, so each manifest has to
    // go with the kind at that place.
    seed("source_manifest", "cg_build_manifest", selector(3) + build_manifest);
    seed("source_manifest", "cg_pack_manifest",
         selector(4) + R"({"schema_version": "vorn-pack.manifest.v1", "outputs": {"coordinates": "system.pdb"}})");
    seed("source_manifest", "cg_source_manifest",
         selector(5) + R"({"artifact_paths": {"coordinates": "aa.pdb", "topology": "aa.prmtop"}})");
    return 0;
}
