// Reading the coarse-grained agent request: the strict rules, their exact messages and positions,
// the two defaults of the output section, and the written forms of the echoed sections.

#include "vorn_cg/agent/contract/documents.hpp"
#include "vorn_cg/agent/contract/request.hpp"
#include "vorn_cg/agent/contract/result.hpp"
#include "vorn_cg/error.hpp"

#include "vorn_common/record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace agent_contract_request_test {

namespace {

using namespace vorn_cg::agent;

std::string read_error(const std::string& text) {
    try {
        read_request(text);
    } catch (const vorn_common::RecordReadError& e) {
        return e.what();
    }
    return "(read)";
}

const std::string kRequestKeys =
    "one of `schema_version`, `name`, `smiles`, `repeat_smiles`, `source`, `bonding`, `chemistry_hints`, "
    "`chemistry_policy`, `polymer`, `mapping`, `topology`, `trajectory_source`, `reference_source`, `forcefield`, "
    "`optimization`, `output`";

TEST(AgentRequestRead, BrokenRequestsFailWithTheFirstFaultAndItsPosition) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"{}", "missing field `name` at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"name":"a\u00)", "unexpected end of hex escape at line 1 column 14"},
        {R"({"name":"a\u00e9)", "EOF while parsing a string at line 1 column 16"},
        {R"({"name":"a\ud83d\ude0)", "unexpected end of hex escape at line 1 column 21"},
        {R"({"name":"a\ud83dx"})", "lone leading surrogate in hex escape at line 1 column 16"},
        {R"({"name":"a\u00g9"})", "invalid escape at line 1 column 15"},
        {"x", "expected value at line 1 column 1"},
        {R"({"name":"a","Name":"b"})", "unknown field `Name`, expected " + kRequestKeys + " at line 1 column 18"},
        {R"({"name":"a","name":"a"})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
        {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"name":"a","smiles":5})", "invalid type: integer `5`, expected a string at line 1 column 22"},
        {R"({"name":"a","chemistry_hints":null})", "invalid type: null, expected a sequence at line 1 column 34"},
        {R"({"name":"a","output":null})", "invalid type: null, expected struct CgOutputRequest at line 1 column 25"},
        {"[]", "invalid length 1, expected struct CgRequest with 16 elements at line 1 column 2"},
        {R"(["v","n",null,null,null,null,[],null,null,null,null,null,null,null,null,{},1])",
         "trailing characters at line 1 column 76"},
        {R"("ethanol")", "invalid type: string \"ethanol\", expected struct CgRequest at line 1 column 9"},
        {R"({"name":"a","source":[]})", "invalid length 0, expected struct CgSource with 10 elements at line 1 column 23"},
        {R"({"name":"a","source":{"coordinates":"x.pdb"}})", "missing field `kind` at line 1 column 44"},
        {R"({"name":"a","trajectory_source":[]})",
         "invalid length 0, expected struct TrajectorySource with 15 elements at line 1 column 34"},
        {R"({"name":"a","trajectory_source":{"path":"t.xtc","stride":-1}})",
         "invalid value: integer `-1`, expected usize at line 1 column 59"},
        {R"({"name":"a","trajectory_source":{"path":"t.xtc","stride":1.5}})",
         "invalid type: floating point `1.5`, expected usize at line 1 column 60"},
        {R"({"name":"a","trajectory_source":{"path":"t.xtc","kind":null}})",
         "invalid type: null, expected a string at line 1 column 59"},
        {R"({"name":"a","output":{"outdir":"x"}})",
         "unknown field `outdir`, expected one of `out_dir`, `mapped_trajectory`, `write_mapping_json`, "
         "`write_topology_itp`, `write_topology_top`, `write_cg_pdb`, `cg_pdb`, `write_bonded_parameter_map`, "
         "`exclusions`, `dihedrals`, `coordinates` at line 1 column 30"},
        {R"({"name":"a","output":{"exclusions":{"mode":"none","mode":"none"}}})",
         "duplicate field `mode` at line 1 column 56"},
        {R"({"name":"a","output":{"exclusions":{"n_hops":-1}}})",
         "invalid value: integer `-1`, expected usize at line 1 column 47"},
        {R"({"name":"a","output":{"write_cg_pdb":null}})", "invalid type: null, expected a boolean at line 1 column 41"},
        {R"({"name":"a","forcefield":{"include_files":null}})", "invalid type: null, expected a sequence at line 1 column 46"},
        {R"({"name":"a","forcefield":{"overwrite":"yes"}})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 43"},
        {R"({"name":"a","reference_source":{"metrics":null}})", "invalid type: null, expected a sequence at line 1 column 46"},
        {R"({"name":"a","reference_source":{"bonded_terms":{"path":"t.top"}}})",
         "missing field `molecule_type` at line 1 column 63"},
        {R"({"name":"a","reference_source":{"bonded_terms":[]}})",
         "invalid length 1, expected struct BondedTermSource with 3 elements at line 1 column 49"},
        {R"({"name":"a","reference_source":{"precomputed":["s"]}})",
         "invalid length 1, expected struct PrecomputedReferenceRequest with 2 elements at line 1 column 51"},
        {R"({"name":"a","reference_source":{"transform":{"scale":1}}})",
         "unknown field `scale`, expected one of `bond_scaling`, `min_bond_length_nm`, `specific_bond_lengths_nm`, "
         "`rg_offset_nm` at line 1 column 52"},
        {R"({"name":"a","reference_source":{"xtb":{"seed":1.5}}})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 49"},
        {R"({"name":"a","reference_source":{"xtb":{"temperature_k":"300"}}})",
         "invalid type: string \"300\", expected f64 at line 1 column 60"},
        {R"({"name":"a","trajectory_source":{"path":"t","sasa":{"radii_nm":[null]}}})",
         "invalid type: null, expected f64 at line 1 column 68"},
        {R"({"name":"a","optimization":{"max_evaluation":3}})",
         "unknown field `max_evaluation`, expected one of `enabled`, `source`, `method`, `fitting_mode`, "
         "`allow_single_frame`, `min_samples_per_term`, `on_insufficient_samples`, `max_evaluations`, `seed`, "
         "`initial_parameters`, `swarm_size`, `pso`, `bo`, `objective`, `target_terms`, `xtb`, `metric_scoring`, "
         "`evaluator`, `runner` at line 1 column 44"},
        {R"({"name":"a","optimization":{"enabled":null}})", "invalid type: null, expected a boolean at line 1 column 42"},
        {R"({"name":"a","optimization":{"bo":{"training_set_policy":{"max_points":1,"keep_best":1,"keep_recent":1}}}})",
         "missing field `keep_diverse` at line 1 column 102"},
        {R"({"name":"a","optimization":{"bo":{"training_set_policy":{}}}})",
         "missing field `max_points` at line 1 column 58"},
        {R"({"name":"a","optimization":{"runner":{"gro":"a.gro"}}})", "missing field `top` at line 1 column 52"},
        {R"({"name":"a","optimization":{"runner":["martini_openmm"]}})",
         "invalid length 3, expected struct SimulationRunnerRequest with 9 elements at line 1 column 55"},
        {R"({"name":"a","optimization":{"runner":{"gro":"g","top":"t","replacements":null}}})",
         "invalid type: null, expected a sequence at line 1 column 77"},
        {R"({"name":"a","optimization":{"runner":{"gro":"g","top":"t","protocol":{"cpu_threads":-1}}}})",
         "invalid value: integer `-1`, expected usize at line 1 column 86"},
        {R"({"name":"a","optimization":{"evaluator":{"json_file":{}}}})", "missing field `work_dir` at line 1 column 55"},
        {R"({"name":"a","optimization":{"evaluator":{"kind":null}}})", "invalid type: null, expected a string at line 1 column 52"},
        {R"({"name":"a","optimization":{"runner":{"gro":"g","top":"t","candidate_extraction":{"mapping":{"bead_names":["A"],"atom_indices":[[0]]},"connections":null}}}})",
         "invalid type: null, expected a sequence at line 1 column 152"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(AgentRequestRead, NestingBeyondOneHundredTwentyEightFails) {
    // A generic value read under the request's options: 128 open containers read, 129 do not.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto read_any = [](const std::string& text) {
        return vorn_common::read_json_document<nlohmann::json>(text, request_reader_options());
    };
    EXPECT_NO_THROW(read_any(nested(128)));
    try {
        read_any(nested(129));
        FAIL() << "read";
    } catch (const vorn_common::RecordReadError& e) {
        EXPECT_EQ(e.message(), "recursion limit exceeded");
    }
}

TEST(AgentRequestRead, DefaultsNullsAndPositionalForms) {
    const CgRequest minimal = read_request(R"({"name":"ethanol","smiles":"CCO"})");
    EXPECT_EQ(minimal.schema_version, "vorn-cg.agent.v1");
    EXPECT_TRUE(minimal.chemistry_hints.empty());
    EXPECT_EQ(minimal.output, agent_defaults::default_output());
    EXPECT_TRUE(minimal.output.write_topology_top);
    EXPECT_FALSE(minimal.source || minimal.optimization || minimal.forcefield || minimal.trajectory_source);

    // An output object without keys differs from the absent section in write_topology_top only.
    const CgRequest empty_output = read_request(R"({"name":"a","output":{}})");
    CgOutputRequest expected = agent_defaults::default_output();
    expected.write_topology_top = false;
    EXPECT_EQ(empty_output.output, expected);

    const CgRequest nulls = read_request(
        R"({"name":"a","source":null,"optimization":null,"forcefield":null,"output":{"cg_pdb":null,"exclusions":{},"coordinates":{},"dihedrals":{}}})");
    EXPECT_FALSE(nulls.source || nulls.optimization || nulls.forcefield || nulls.output.cg_pdb);
    EXPECT_EQ(nulls.output.exclusions, ExclusionEmissionRequest{});
    EXPECT_EQ(nulls.output.exclusions->mode, "explicit_all_intra");
    EXPECT_TRUE(nulls.output.coordinates->unwrap_polymer);
    EXPECT_FALSE(nulls.output.dihedrals->enabled);

    const CgRequest positional = read_request(R"(["vorn-cg.agent.v1","ethanol","CCO"])");
    EXPECT_EQ(positional.name, "ethanol");
    EXPECT_EQ(positional.smiles, "CCO");
    EXPECT_EQ(positional.output, agent_defaults::default_output());

    const CgRequest arrays = read_request(
        R"({"name":"a","output":[".",null,false],"forcefield":["martini3","path"],"trajectory_source":["t.xtc"],)"
        R"("reference_source":{"xtb":["optimize_and_md",300],"bonded_terms":{"path":"p","molecule_type":"M"},"metrics":[{"path":"m.json"}]}})");
    EXPECT_EQ(arrays.output.out_dir, ".");
    EXPECT_FALSE(arrays.output.write_mapping_json);
    EXPECT_FALSE(arrays.output.write_topology_top);
    EXPECT_TRUE(arrays.output.write_cg_pdb);
    EXPECT_EQ(arrays.forcefield->source, "path");
    EXPECT_EQ(arrays.forcefield->materialize, "copy");
    EXPECT_EQ(arrays.trajectory_source->kind, "external");
    const auto& xtb = *arrays.reference_source->xtb;
    EXPECT_EQ(xtb.mode, "optimize_and_md");
    EXPECT_EQ(xtb.temperature_k, 300.0);
    EXPECT_FALSE(xtb.seed);
    EXPECT_EQ(arrays.reference_source->bonded_terms->kind, "gromacs_topology");
    EXPECT_EQ(arrays.reference_source->metrics.at(0).kind, "json");

    const CgRequest tuning = read_request(
        R"({"name":"a","optimization":{"initial_parameters":{"b":1,"b":2},"metric_scoring":{"rg_weight":2},)"
        R"("runner":["martini_openmm",null,null,"s.gro","s.top"],"evaluator":{}}})");
    const auto& opt = *tuning.optimization;
    EXPECT_FALSE(opt.enabled);
    EXPECT_EQ(opt.source, "external_trajectory");
    EXPECT_EQ(opt.method, "bayesian_optimization");
    EXPECT_EQ(opt.objective, "bonded_parameter_parity");
    EXPECT_EQ(opt.initial_parameters.at("b"), 2.0);
    EXPECT_EQ(opt.metric_scoring->rg_weight, 2.0);
    EXPECT_EQ(opt.runner->gro, "s.gro");
    EXPECT_EQ(opt.runner->top, "s.top");
    EXPECT_EQ(opt.evaluator->kind, "json_file");
    EXPECT_FALSE(opt.evaluator->json_file);
}

TEST(AgentRequestWrite, EchoedSectionsHoldEveryKey) {
    const CgRequest r = read_request(
        R"({"name":"a","source":{"kind":"structure","coordinates":"x.pdb"},)"
        R"("optimization":{"runner":{"gro":"g","top":"t","protocol":{"eq_ns":1.5}}}})");
    const nlohmann::json source = source_json(r.source);
    EXPECT_EQ(source.dump(),
              R"({"charge_manifest":null,"coordinates":"x.pdb","format":null,"kind":"structure","path":null,)"
              R"("selection":null,"target_selection":null,"topology":null,"topology_format":null,"trajectory":null})");
    EXPECT_TRUE(source_json(std::nullopt).is_null());

    const nlohmann::json runner = runner_json(*r.optimization->runner);
    EXPECT_EQ(runner.size(), 9u);
    EXPECT_EQ(runner["replacements"], nlohmann::json::array());
    EXPECT_TRUE(runner["candidate_extraction"].is_null());
    const auto& protocol = runner["protocol"];
    EXPECT_EQ(protocol.size(), 28u);
    EXPECT_EQ(protocol["eq_ns"], 1.5);
    EXPECT_EQ(protocol["defines"], nlohmann::json::array());
    EXPECT_EQ(std::count_if(protocol.begin(), protocol.end(), [](const auto& v) { return v.is_null(); }), 26);
}

TEST(AgentResult, ArtefactMapInputModeAndLeftOutMembers) {
    const auto paths = artifact_paths({{"p1", "b"}, {"p2", "a"}, {"p3", "b"}});
    EXPECT_EQ(nlohmann::json(paths).dump(), R"({"a":"p2","b":"p3"})");
    EXPECT_TRUE(artifact_paths({}).empty());

    struct ModeCase {
        std::string text;
        std::string mode;
    };
    const ModeCase modes[] = {
        {R"({"name":"a","smiles":"C","source":{"kind":"structure"}})", "structure"},
        {R"({"name":"a","smiles":"C","trajectory_source":{"path":"t"},"mapping":{"mode":"ndx"}})", "trajectory_ndx_reference"},
        {R"({"name":"a","smiles":"C","trajectory_source":{"path":"t"},"mapping":{"mode":"template"}})", "smiles"},
        {R"({"name":"a","smiles":"C","repeat_smiles":"CC"})", "repeat_smiles"},
        {R"({"name":"a"})", "unknown"},
    };
    for (const auto& m : modes) EXPECT_EQ(input_mode(read_request(m.text)), m.mode) << m.text;

    CgResult result;
    result.name = "ethanol";
    result.summary = {"smiles", "small_molecule_auto", std::nullopt, 0, std::nullopt, {}, std::nullopt};
    CgReferenceResult reference;
    reference.metrics = {{"rg_mean_nm", std::nan("")}, {"sasa_mean_nm2", 1.5}};
    result.reference = reference;
    result.connections = {{0, 1}};
    const nlohmann::json doc = result_json(result);
    EXPECT_FALSE(doc.contains("warnings"));
    EXPECT_FALSE(doc.contains("optimization"));
    EXPECT_FALSE(doc.contains("mapping_summary"));
    EXPECT_FALSE(doc["summary"].contains("aa_atom_count"));
    EXPECT_EQ(doc["summary"]["optimized_terms"], nlohmann::json::array());
    EXPECT_TRUE(doc["reference"]["metrics"]["rg_mean_nm"].is_null());
    EXPECT_EQ(doc["connections"].dump(), "[[0,1]]");

    EXPECT_EQ(event_line({"vorn-cg.agent.v1", "operation_started", "mapping molecule", std::nullopt}),
              R"({"schema_version":"vorn-cg.agent.v1","event":"operation_started","message":"mapping molecule","name":null})");
}

}  // namespace

namespace {

TEST(AgentContract, EveryExampleReadsStrictly) {
    namespace contract = vorn_cg::agent::agent_contract;
    const nlohmann::json examples = contract::example_requests();
    ASSERT_EQ(examples.size(), 14u);
    for (const auto& [name, example] : examples.items()) {
        const CgRequest r = read_request(example.dump());
        EXPECT_EQ(r.name, example["name"].get<std::string>()) << name;
        EXPECT_EQ(r.output.out_dir, example["output"]["out_dir"].get<std::string>()) << name;
    }
    const CgRequest single = read_request(contract::example_request().dump());
    EXPECT_EQ(single.output.exclusions->mode, "explicit_all_intra");
    EXPECT_FALSE(single.optimization->enabled);
    const CgRequest xtb = read_request(examples["xtb_tuning"].dump());
    EXPECT_EQ(xtb.reference_source->xtb->temperature_k, 300.0);
    EXPECT_EQ(xtb.optimization->target_terms, (std::vector<std::string>{"bonds", "angles"}));
}

TEST(AgentContract, SchemaTextIsStableAndIndented) {
    namespace contract = vorn_cg::agent::agent_contract;
    for (const char* kind : {"request", "result", "event"}) {
        const std::string text = contract::schema_json(kind);
        EXPECT_EQ(text, contract::schema_json(kind));
        EXPECT_EQ(text.substr(0, 2), "{\n");
        EXPECT_EQ(text.substr(2, 13), "  \"$schema\": ");
        EXPECT_EQ(text.back(), '}');
    }
    EXPECT_NE(contract::schema_json("request").find("\"minimum\": 0.0"), std::string::npos);
    EXPECT_THROW(contract::schema_json("Request"), vorn_cg::CgError);
}

}  // namespace

}  // namespace agent_contract_request_test
