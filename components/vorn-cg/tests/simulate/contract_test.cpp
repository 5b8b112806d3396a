/*
 * Checks the simulate contract from request text to run directory report, using inputs written in
 * place and temporary directories. Request text is read into a typed request with defaults filled
 * in, then validated, then turned into a plan of commands; the tests call these steps one by one
 * and also through the JSON entry points, which return an exit code with a document. A second
 * group builds run directories with chosen logs, ages and links, and compares the status derived
 * from them. Small builders supply a valid request, so that each case changes one thing and
 * compares the exact message or document. The tests share no state beyond constants, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quor_test_support.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_cg/simulate/contract.hpp"

namespace simulate_contract_test {

namespace {

using namespace vorn_cg::simulate_contract;
using nlohmann::json;
namespace fs = std::filesystem;

// The smallest text that reads without error. Its stage list is empty, so it passes reading but
// not validation, and tests use it for both purposes.
const char* kMinimal = R"({"engine": "gromacs", "system": {"coordinates": "c.gro", "topology": "t.top"}, "protocol": {"stages": []}})";

// Gives the reader's message for a text, or a marker if reading succeeds, so a case that wrongly
// passes shows up as a text mismatch. Only the reader's own exception type is caught; anything
// else escapes and fails the test.
std::string read_error(const std::string& text) {
    try {
        read_request(text);
    } catch (const vorn_common::RecordReadError& e) {
        return e.message();
    }
    return "<no error>";
}

// Builds one stage as JSON. The default parameters are not empty because validation refuses a
// stage with an empty parameter object, which would hide the rule a test is aiming at.
json stage(const std::string& name, json files, json parameters = {{"nsteps", 10}}) {
    return {{"name", name}, {"type", "md"}, {"files", std::move(files)}, {"parameters", std::move(parameters)}};
}

// Wraps stages in a request whose system files are fixed. The names c.gro and t.top reappear in
// the planned command arguments, so changing them here changes what the planning test must expect.
json request(const std::string& engine, json stages) {
    return {{"engine", engine}, {"system", {{"coordinates", "c.gro"}, {"topology", "t.top"}}}, {"protocol", {{"stages", std::move(stages)}}}};
}

// Sends a request through text, reader and validation, and returns the first issue's message or a
// marker for a valid request. A request that cannot be read throws here instead of returning, so
// callers must keep their edits readable.
std::string validation_message(const json& req) {
    // The result holds either an issue or the accepted request, so get_if yields null exactly when
    // no issue was raised.
    auto result = validate_request(read_request(req.dump()));
    if (auto* issue = std::get_if<SimulationIssue>(&result)) {
        // Every rule names its field as the issue's path, and the message begins with it.
        EXPECT_FALSE(issue->path.empty()) << issue->message;
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test. With path "engine" the message must start with "engine " including the
        // space, so a path that is merely a leading part of a longer field name does not pass.
        EXPECT_EQ(issue->message.rfind(issue->path + " ", 0), 0u) << issue->path << " / " << issue->message;
        return issue->message;
    }
    return "<valid>";
}

// Separates reading from validation: the reader fills absent members and checks shape, but accepts
// values that validation later refuses.
TEST(CgSimulate, ReadingFillsDefaults) {
    const auto r = read_request(kMinimal);
    EXPECT_EQ(r.schema_version, "vorn-cg.simulate.v1");
    EXPECT_FALSE(r.run_id);
    EXPECT_FALSE(r.system.index);
    EXPECT_TRUE(r.system.parameters.empty());
    EXPECT_EQ(r.execution.mode, "external");
    EXPECT_EQ(r.outputs.manifest, "simulation_manifest.json");
    EXPECT_EQ(r.outputs.plan, "simulation_plan.json");

    auto j = json::parse(kMinimal);
    // The section is present but has no mode. Defaults must therefore be filled member by member,
    // not only when a whole section is absent; the outputs section below is cut down in the same
    // way.
    j["execution"] = {{"work_dir", "w"}};
    j["outputs"] = {{"plan", "p.json"}};
    // The reader keeps this spelling untouched. ValidationRules expects the same value to be
    // refused, so reading must neither fold case nor reject it.
    j["engine"] = "GROMACS";
    j["protocol"]["stages"] = {{{"name", "a"}, {"type", "md"}, {"parameters", {{"n", 5}, {"dt", 0.02}}}}};
    const auto r2 = read_request(j.dump());
    EXPECT_EQ(r2.execution.mode, "external");
    EXPECT_EQ(r2.execution.work_dir, "w");
    EXPECT_EQ(r2.outputs.manifest, "simulation_manifest.json");
    EXPECT_EQ(r2.engine, "GROMACS");
    // Parameters keep their JSON number kind: 5 stays an integer and 0.02 a float. Turning every
    // number into a double would lose this and change how plans and normalized requests are
    // written.
    EXPECT_TRUE(r2.protocol.stages[0].parameters.at("n").is_number_integer());
    EXPECT_TRUE(r2.protocol.stages[0].parameters.at("dt").is_number_float());

    // The array form: required elements must be there, trailing defaults may be left out.
    const auto arr = read_request(R"(["vorn-cg.simulate.v1", null, "openmm", ["c", "t"], [[["s", "md"]]]])");
    // Positions stand for fields here: version, a null run id, engine, system, protocol. The
    // protocol is itself an array whose one element is the stage list, hence the deep nesting
    // around ["s", "md"], and execution and outputs are left off the end.
    EXPECT_EQ(arr.engine, "openmm");
    EXPECT_EQ(arr.system.topology, "t");
    EXPECT_EQ(arr.protocol.stages[0].type, "md");
    EXPECT_EQ(arr.execution.mode, "external");
}

// Fixes the wording of reading faults and which fault wins when a text has several. A text with
// only "Engine" lacks every required field, yet the unknown name is reported, so unknown names are
// refused before missing ones are looked for.
TEST(CgSimulate, ReadMessages) {
    // An array's "invalid length" gives the number of elements found, while the expected count
    // includes optional ones. Four elements supply version, run id, engine and system; the fifth,
    // protocol, is required, so the message says length 4 against 7.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"system": {"coordinates": "c", "topology": "t"}, "protocol": {"stages": []}})", "missing field `engine`"},
        {R"({"protocol": {"stages": []}})", "missing field `engine`"},
        {R"({"engine": "gromacs", "system": {"coordinates": "c"}, "protocol": {"stages": []}})", "missing field `topology`"},
        {R"({"engine": "gromacs", "system": {"coordinates": "c", "topology": "t"}, "protocol": {"stages": [{"name": "a"}]}})",
         "missing field `type`"},
        {R"({"engine": "gromacs", "system": {"coordinates": "c", "topology": "t"}, "protocol": {"stages": [{}]}})",
         "missing field `name`"},
        {R"({"Engine": "gromacs"})",
         "unknown field `Engine`, expected one of `schema_version`, `run_id`, `engine`, `system`, `protocol`, `execution`, `outputs`"},
        {R"({"engine": "gromacs", "outputs": {"x": 1}})", "unknown field `x`, expected `manifest` or `plan`"},
        {R"({"engine": "gromacs", "protocol": {"x": 1}})", "unknown field `x`, expected `stages`"},
        {R"({"engine": "gromacs", "engine": "openmm"})", "duplicate field `engine`"},
        {R"({"engine": null})", "invalid type: null, expected a string"},
        {R"({"engine": "g", "system": "s"})", "invalid type: string \"s\", expected struct SimulationSystem"},
        {R"({"engine": "g", "system": {"coordinates": "c", "topology": "t", "parameters": null}})",
         "invalid type: null, expected a sequence"},
        {R"({"engine": "g", "execution": {"resources": null}})", "invalid type: null, expected a map"},
        {R"({"engine": "g", "protocol": {"stages": [{"name": "a", "type": "md", "files": {"mdp": 3}}]}})",
         "invalid type: integer `3`, expected a string"},
        {R"(["vorn-cg.simulate.v1", null, "gromacs", ["c", "t"]])",
         "invalid length 4, expected struct SimulateRequest with 7 elements"},
        {R"({"engine": "g", "system": ["c"]})", "invalid length 1, expected struct SimulationSystem with 6 elements"},
        {R"({"engine": "g", "protocol": []})", "invalid length 0, expected struct SimulationProtocol with 1 element"},
        {R"({"engine": "g", "protocol": {"stages": [["a"]]}})", "invalid length 1, expected struct SimulationStage with 5 elements"},
        {std::string(kMinimal) + " x", "trailing characters"},
    };
    // The whole message is compared, so these texts also show that the exception's message carries
    // no line and column. The error documents tested further down do carry them.
    for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
}

// Covers each rule with a single edit to a valid request, then the order of the rules, then a
// table of numeric limits.
TEST(CgSimulate, ValidationRules) {
    // The mdp entry is present but empty, and the unedited request is still valid. The file rule
    // therefore asks only that the key exists, unlike the system paths, which must not be blank.
    const json gromacs_stage = stage("a", {{"mdp", ""}});
    // Builds a new request for each call, so an edit cannot leak into the next expectation.
    auto with = [&](auto edit) {
        json r = request("gromacs", {gromacs_stage});
        edit(r);
        return validation_message(r);
    };
    EXPECT_EQ(with([](json&) {}), "<valid>");
    EXPECT_EQ(with([](json& r) { r["schema_version"] = "v0"; }), "schema_version must be vorn-cg.simulate.v1, got v0");
    EXPECT_EQ(with([](json& r) { r["engine"] = "GROMACS"; }), "engine must be gromacs or openmm");
    // An ordinary space followed by U+3000, the ideographic space. Blankness has to be judged by
    // Unicode white space; a check for ASCII blanks alone would let this path through.
    EXPECT_EQ(with([](json& r) { r["system"]["coordinates"] = " \u3000"; }), "system.coordinates must not be empty");
    EXPECT_EQ(with([](json& r) { r["system"]["topology"] = ""; }), "system.topology must not be empty");
    EXPECT_EQ(with([](json& r) { r["protocol"]["stages"] = json::array(); }), "protocol.stages must contain at least one stage");
    // A name made only of blanks is refused, but blanks around other text are allowed and kept, as
    // the planning test shows with the stage " b ".
    EXPECT_EQ(with([](json& r) { r["protocol"]["stages"][0]["name"] = "  "; }), "protocol.stages[0].name must not be empty");
    EXPECT_EQ(with([](json& r) { r["protocol"]["stages"][0]["type"] = ""; }), "protocol.stages[0].type must not be empty");
    EXPECT_EQ(with([](json& r) { r["protocol"]["stages"][0]["parameters"] = json::object(); }),
              "protocol.stages[0].parameters must be explicit; vorn-cg simulate does not provide scientific protocol defaults");
    EXPECT_EQ(with([](json& r) { r["protocol"]["stages"][0]["files"] = {{"runner", "r.py"}}; }),
              "protocol.stages[0].files.mdp is required for gromacs plans");
    // Only the engine changes; the stage still has its mdp entry. The required file key thus
    // follows the engine of the request and not what the stage happens to offer.
    EXPECT_EQ(with([](json& r) { r["engine"] = "openmm"; }), "protocol.stages[0].files.runner is required for openmm plans");
    // The leading blank is enough for refusal, so modes are matched exactly and not trimmed first.
    EXPECT_EQ(with([](json& r) { r["execution"] = {{"mode", " local"}}; }), "execution.mode must be external, local, or slurm");
    // Stage rules come before the mode rule.
    EXPECT_EQ(with([&](json& r) {
                  // Two faults at once: an unknown mode and a second stage without files. The
                  // first stage is valid, so the message with index 1 also shows that the stage
                  // loop goes past the first entry.
                  r["execution"] = {{"mode", "cloud"}};
                  r["protocol"]["stages"].push_back(stage("b", json::object()));
              }),
              "protocol.stages[1].files.mdp is required for gromacs plans");

    // Stage parameters and resources that no engine can run, refused with their path.
    const std::string dt = "protocol.stages[0].parameters.dt_ps must be a finite number greater than zero";
    // One text serves wrong sign, wrong type, fractions and values that are too large, so the
    // table below must show by its inputs which limit is meant.
    const std::string nsteps = "protocol.stages[0].parameters.nsteps must be a whole number of steps, zero or more";
    const std::string ref_t = "protocol.stages[0].parameters.ref_t must be one or more temperatures in kelvin greater than zero";
    const std::string ranks = "execution.resources.mpi_ranks must be a whole number from 1 to 65536";
    const std::string threads = "execution.resources.omp_threads must be a whole number from 1 to 65536";
    // Whole numbers are judged by value, not by spelling: 4.0 and 8e0 pass as counts and 1e18 as a
    // step count, while 1.25e1 is 12.5 and fails. 1e20 is whole but still refused, so step counts
    // have an upper bound. Temperatures may be a number, an array or a blank-separated string, and
    // one bad entry such as the 0 in [300, 0] refuses the whole value.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"parameters": {"dt_ps": 0}})", dt},
        {R"({"parameters": {"dt_ps": -0.02}})", dt},
        {R"({"parameters": {"dt_ps": "0.02"}})", dt},
        {R"({"parameters": {"dt": 0}})", "protocol.stages[0].parameters.dt must be a finite number greater than zero"},
        {R"({"parameters": {"nsteps": -1}})", nsteps},
        {R"({"parameters": {"nsteps": 1.25e1}})", nsteps},
        {R"({"parameters": {"nsteps": 1e20}})", nsteps},
        {R"({"parameters": {"nsteps": "many"}})", nsteps},
        {R"({"parameters": {"nsteps": 2.5}})", nsteps},
        {R"({"parameters": {"ref_t": -300}})", ref_t},
        {R"({"parameters": {"ref_t": [300, 0]}})", ref_t},
        {R"({"parameters": {"ref_t": "300 -1"}})", ref_t},
        {R"({"resources": {"mpi_ranks": 0}})", ranks},
        {R"({"resources": {"mpi_ranks": -2}})", ranks},
        {R"({"resources": {"omp_threads": 1e12}})", threads},
        {R"({"resources": {"omp_threads": 1000000000000}})", threads},
        {R"({"parameters": {"dt_ps": 0.02, "nsteps": 0, "ref_t": "300 310"}, "resources": {"mpi_ranks": 4, "omp_threads": 8}})",
         "<valid>"},
        {R"({"parameters": {"ref_t": [300.0, 310]}, "resources": {"gpu": true}})", "<valid>"},
        {R"({"parameters": {"nsteps": 1e18}, "resources": {"mpi_ranks": 4.0, "omp_threads": 8e0}})", "<valid>"},
        {R"({"resources": {"omp_threads": 8.5}})", threads},
    };
    for (const auto& [edit_text, message] : cases) {
        const json edit = json::parse(edit_text);
        EXPECT_EQ(with([&](json& r) {
                      // Replaces the whole parameter object, so the nsteps value from the stage
                      // builder is gone and a case sees only the parameters it names.
                      if (edit.contains("parameters")) r["protocol"]["stages"][0]["parameters"] = edit["parameters"];
                      // Sets resources alone, leaving the mode to its default, so the mode rule
                      // cannot interfere with these cases.
                      if (edit.contains("resources")) r["execution"] = {{"resources", edit["resources"]}};
                  }),
                  message)
            << edit_text;
    }
}

TEST(CgSimulate, ErrorRecordsNameTheirField) {
    // Reading faults of one value carry its path in the record; the message is the reader's own
    // text. Faults of the document as a whole have the empty path.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"engine": "gromacs", "system": {"coordinates": 5}})", "system.coordinates"},
        {R"({"engine": "gromacs", "protocol": {"stages": [{"name": "a", "type": "md", "parameters": {"dt_ps": 1e309}}]}})",
         "protocol.stages[0].parameters.dt_ps"},
        {R"({"engine": "gromacs", "execution": {"work_dir": false}})", "execution.work_dir"},
        {"not json", ""},
        {"{}", ""},
    };
    // 1e309 is valid JSON syntax but exceeds the largest double, about 1.8e308, so it is a fault
    // of one value and has that value's path. An empty object lacks required fields, which is a
    // fault of the whole document and leaves the path empty.
    for (const auto& [text, path] : cases) {
        // Both entry points read the same text and must report it alike, so one body checks the
        // two results.
        for (const auto& [code, doc] : {plan_request_json(text, std::nullopt), validate_request_json(text)}) {
            EXPECT_EQ(code, 2);
            // Planning returns a single record under "error", validation a list under "errors";
            // from here on the record is treated the same.
            const json& error = doc.contains("error") ? doc["error"] : doc["errors"][0];
            EXPECT_EQ(error["path"], path) << text;
            const std::string message = error["message"].get<std::string>();
            // These two searches fail if the path has been put in front of the reader's text, as
            // in "system.coordinates: invalid type". The path belongs in its own member only.
            EXPECT_EQ(message.find(": invalid type"), std::string::npos) << error.dump();
            EXPECT_EQ(message.find(": number out of range"), std::string::npos) << error.dump();
            EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << error.dump();
        }
    }

    // The planner and validation refuse a run directory that is a file, or lies below one.
    quor_test::TempDir dir;
    // Creates a regular file, which then stands where a run directory is expected.
    const auto file = dir.file("work", "x");
    json r = request("gromacs", {stage("a", {{"mdp", "a.mdp"}})});
    // When the file is the run directory itself the message names it once. When it lies higher up,
    // the message names the requested directory first and then the file that blocks it.
    for (const auto& [work_dir, message] : std::vector<std::pair<std::string, std::string>>{
             {file.string(), "execution.work_dir: " + file.string() + " is not a directory"},
             {(file / "run").string(), "execution.work_dir: " + (file / "run").string() + ": " + file.string() + " is not a directory"}}) {
        r["execution"] = {{"work_dir", work_dir}};
        const auto [code, doc] = plan_request_json(r.dump(), std::nullopt);
        EXPECT_EQ(code, 2);
        EXPECT_EQ(doc["error"], json({{"code", "E_SIMULATE_REQUEST"}, {"message", message}, {"path", "execution.work_dir"}, {"severity", "error"}}));
        const auto [validate_code, report] = validate_request_json(r.dump());
        EXPECT_EQ(validate_code, 2);
        // Both entry points must give the same record, so a change to one wording or path has to
        // reach the other.
        EXPECT_EQ(report["errors"][0], doc["error"]);
    }
    // A directory that does not exist yet is accepted, because only an existing non-directory on
    // the path stands in the way; the existing directory after it is accepted too.
    r["execution"] = {{"work_dir", (dir.path() / "fresh").string()}};
    EXPECT_EQ(plan_request_json(r.dump(), std::nullopt).first, 0);
    r["execution"] = {{"work_dir", dir.path().string()}};
    EXPECT_EQ(plan_request_json(r.dump(), std::nullopt).first, 0);
}

TEST(CgSimulate, PlansByEngine) {
    // The blanks in " b " are deliberate: they must survive into arguments and file names, since
    // trimming in one place only would break the link between one stage's output and the next
    // stage's input.
    json r = request("gromacs", {stage("a", {{"mdp", "a.mdp"}}), stage(" b ", {{"mdp", "b.mdp"}}), stage("c", {{"mdp", "c.mdp"}})});
    auto plan = plan_request(read_request(r.dump()));
    // Each gromacs stage gives two commands, grompp and then mdrun, so stage k owns commands 2k
    // and 2k + 1.
    ASSERT_EQ(plan.commands.size(), 6u);
    EXPECT_EQ(plan.commands[0].args, (std::vector<std::string>{"grompp", "-f", "a.mdp", "-c", "c.gro", "-p", "t.top", "-o", "a.tpr"}));
    // Command 2 is the second stage's grompp, and argument 4 is the value after -c. It is the
    // first stage's final structure and not the system coordinates, which is how stages are
    // chained.
    EXPECT_EQ(plan.commands[2].args[4], "a.gro");
    EXPECT_EQ(plan.commands[3].args, (std::vector<std::string>{"mdrun", "-deffnm", " b "}));
    EXPECT_EQ(plan.commands[4].args[4], " b .gro");
    // Three stages with five expected outputs each.
    EXPECT_EQ(plan.expected_outputs.size(), 15u);
    EXPECT_EQ(plan.checkpoints[2].path, "c.cpt");
    EXPECT_FALSE(plan.run_id);
    EXPECT_FALSE(plan.work_dir);
    EXPECT_EQ(plan.environment.required_programs, (std::vector<std::string>{"gmx"}));
    ASSERT_EQ(plan.warnings.size(), 1u);
    EXPECT_EQ(plan.warnings[0].code, "W_EXECUTION_NOT_OWNED");
    // Absent optional values are written as null and not left out, so readers of a plan can rely
    // on the keys being there.
    const json written = to_json(plan);
    EXPECT_TRUE(written["run_id"].is_null());
    EXPECT_TRUE(written["commands"][0]["cwd"].is_null());
    // The relative name c.gro is looked up on disk while planning. A missing input is only flagged
    // and does not stop the plan.
    EXPECT_EQ(written["required_inputs"][0]["exists"], false);

    // Engine override at the planning entry: an mdp-only request fails for OpenMM, a runner-only
    // request passes for it.
    const auto [code, doc] = plan_request_json(r.dump(), std::string("openmm"));
    EXPECT_EQ(code, 2);
    EXPECT_EQ(doc["error"]["message"], "protocol.stages[0].files.runner is required for openmm plans");
    EXPECT_EQ(doc["error"]["code"], "E_SIMULATE_REQUEST");
    EXPECT_EQ(doc["error"]["path"], "protocol.stages[0].files.runner");
    // The request itself says gromacs but has no mdp file, so it can pass only if the override
    // replaces the engine before validation runs.
    json o = request("gromacs", {stage("m", {{"runner", "run.py"}})});
    const auto [ocode, odoc] = plan_request_json(o.dump(), std::string("openmm"));
    ASSERT_EQ(ocode, 0) << odoc.dump();
    EXPECT_EQ(odoc["engine"], "openmm");
    EXPECT_EQ(odoc["commands"][0]["args"], json({"run.py", "--stage", "m", "--request", "m_stage_request.json"}));
    EXPECT_EQ(odoc["commands"][0]["produces"], json({"m.dcd", "m.log", "m.chk", "m_final.pdb"}));
    EXPECT_EQ(odoc["checkpoints"][0]["path"], "m.chk");
    // The command above lists four products while the plan lists three expected outputs, so the
    // two lists are not interchangeable.
    EXPECT_EQ(odoc["expected_outputs"].size(), 3u);

    // Modes only label the plan; paths that exist are flagged.
    quor_test::TempDir dir;
    const auto coords = dir.file("c.gro", "x");
    json s = request("gromacs", {stage("a", {{"mdp", "a.mdp"}})});
    s["system"]["coordinates"] = coords.string();
    s["system"]["index"] = "i.ndx";
    json slurm = s;
    slurm["execution"] = {{"mode", "slurm"}};
    auto ext = plan_request_json(s.dump(), std::nullopt).second;
    auto slu = plan_request_json(slurm.dump(), std::nullopt).second;
    EXPECT_EQ(ext["required_inputs"][0]["exists"], true);
    EXPECT_EQ(ext["required_inputs"][2]["required"], false);
    // The optional index file goes at the end of the grompp arguments, so the fixed positions
    // checked earlier do not move.
    EXPECT_EQ(ext["commands"][0]["args"].back(), "i.ndx");
    EXPECT_EQ(slu["execution_mode"], "slurm");
    // Makes the one permitted difference equal and then compares the whole documents, which
    // catches a mode that changes commands, warnings or anything else.
    slu["execution_mode"] = "external";
    EXPECT_EQ(slu, ext);
}

// The built-in examples must pass validation and planning, so a new or stricter rule that they
// break fails here.
TEST(CgSimulate, PreflightAndExamples) {
    for (const char* engine : {"gromacs", "openmm"}) {
        const json example = example_request(engine);
        const auto [code, report] = validate_request_json(example.dump());
        ASSERT_EQ(code, 0) << report.dump();
        EXPECT_EQ(report["valid"], true);
        EXPECT_EQ(report["normalized_request"]["outputs"], json({{"manifest", "simulation_manifest.json"}, {"plan", "simulation_plan.json"}}));
        const auto [pcode, plan] = plan_request_json(example.dump(), std::nullopt);
        EXPECT_EQ(pcode, 0);
        EXPECT_EQ(plan["run_id"], std::string("cg-") + engine + "-001");
    }
    const auto openmm = read_request(example_request("openmm").dump());
    EXPECT_FALSE(openmm.system.index);
    EXPECT_FALSE(openmm.protocol.stages[0].ensemble);
    // Declared as a value and not a reference: it copies the stage out of a temporary result that
    // is destroyed at the end of this statement.
    const auto nvt = validate_request_json(example_request("gromacs").dump()).second["normalized_request"]["protocol"]["stages"][1];
    // Comparing the dumped text checks number formatting as well as values: nsteps must be written
    // as 50000, not 50000.0. The keys come out in alphabetical order because the JSON library's
    // default object is sorted.
    EXPECT_EQ(nvt["parameters"].dump(), R"({"dt_ps":0.02,"integrator":"md","nsteps":50000})");
    EXPECT_TRUE(nvt["files"].is_object());
    // Example engines are matched exactly, with no case folding or trimming, as in validation.
    // Without the explicit failure after the call, a missing exception would go unnoticed.
    for (const char* bad : {"GROMACS", " gromacs", ""}) {
        try {
            example_request(bad);
            ADD_FAILURE() << bad;
        } catch (const vorn_cg::CgError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("unsupported simulate example engine: ") + bad);
        }
    }
    // Text that cannot be parsed has nothing to normalize, so the report must leave that key out
    // altogether.
    const auto [bad_code, bad_report] = validate_request_json("not json");
    EXPECT_EQ(bad_code, 2);
    EXPECT_FALSE(bad_report.contains("normalized_request"));
    EXPECT_NE(bad_report["errors"][0]["message"].get<std::string>().find(" at line 1 column "), std::string::npos);
    // This text reads well and fails on a rule instead. The warnings are still present as an empty
    // array.
    const auto [none_code, none_report] = validate_request_json(json::parse(kMinimal).dump());
    EXPECT_EQ(none_code, 2);
    EXPECT_EQ(none_report["errors"][0]["message"], "protocol.stages must contain at least one stage");
    EXPECT_EQ(none_report["warnings"], json::array());

    const json caps = capabilities();
    std::vector<std::string> keys;
    // Iteration follows the library's sorted key order, so the expected list is alphabetical and
    // complete; adding a capability key means adding it here.
    for (const auto& [k, v] : caps.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"commands", "does_not_own", "engines", "execution_modes", "integration", "outputs",
                                              "schema_version", "scope", "tool"}));
    EXPECT_EQ(caps["outputs"].size(), 7u);
}

TEST(CgSimulate, Schemas) {
    // Plan, result and manifest share one schema text, so a change meant for one of them changes
    // all three.
    EXPECT_EQ(schema_json("plan"), schema_json("result"));
    EXPECT_EQ(schema_json("plan"), schema_json("manifest"));
    for (const char* bad : {"Request", "request ", ""}) {
        try {
            schema_json(bad);
            ADD_FAILURE() << bad;
        } catch (const vorn_cg::CgError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("unknown vorn-cg simulate schema kind: ") + bad);
        }
    }
    // The schema is parsed before comparing, which leaves layout and key order free to change.
    const json req = json::parse(schema_json("request"));
    EXPECT_EQ(req["title"], "SimulateRequest");
    EXPECT_EQ(req["required"], json({"engine", "protocol", "system"}));
    EXPECT_EQ(req["additionalProperties"], false);
    EXPECT_EQ(req["properties"]["run_id"], json({{"type", {"string", "null"}}}));
    // In JSON Schema draft 7, keywords beside a $ref are ignored. Wrapping the reference in allOf
    // lets the default stand next to it; the plan's environment has no default and uses a bare
    // $ref.
    EXPECT_EQ(req["properties"]["execution"],
              json({{"allOf", {{{"$ref", "#/definitions/SimulationExecution"}}}},
                    {"default", {{"mode", "external"}, {"resources", json::object()}, {"work_dir", nullptr}}}}));
    EXPECT_EQ(req["properties"]["schema_version"], json({{"type", "string"}, {"default", "vorn-cg.simulate.v1"}}));
    const auto& stage_def = req["definitions"]["SimulationStage"]["properties"];
    EXPECT_EQ(stage_def["files"]["additionalProperties"], json({{"type", "string"}}));
    EXPECT_EQ(stage_def["parameters"], json({{"type", "object"}, {"additionalProperties", true}, {"default", json::object()}}));
    EXPECT_EQ(req["definitions"].size(), 5u);

    const json plan = json::parse(schema_json("plan"));
    EXPECT_EQ(plan["properties"]["required_inputs"]["items"], json({{"$ref", "#/definitions/SimulationArtifact"}}));
    EXPECT_EQ(plan["properties"]["environment"], json({{"$ref", "#/definitions/SimulationEnvironment"}}));
    EXPECT_EQ(plan["definitions"]["SimulationArtifact"]["properties"]["exists"], json({{"type", {"boolean", "null"}}}));
    EXPECT_EQ(plan["definitions"]["SimulationArtifact"]["required"], json({"path", "required", "role"}));
    // Requests forbid unknown properties, matching the reader's refusal of unknown fields, while
    // the plan schema leaves them open.
    EXPECT_FALSE(plan.contains("additionalProperties"));
    EXPECT_EQ(plan["definitions"].size(), 4u);

    const json status = json::parse(schema_json("status"));
    // The member may be null, and the status of an empty run directory does return null for it.
    EXPECT_EQ(status["properties"]["next_command"],
              json({{"anyOf", {{{"$ref", "#/definitions/SimulationCommand"}}, {{"type", "null"}}}}}));
    EXPECT_EQ(status["definitions"].size(), 3u);
    // The text ends with the closing brace, without a trailing newline.
    EXPECT_EQ(schema_json("status").back(), '}');
}

// Sets the modification time of `path` to `age` seconds ago.
void age_file(const fs::path& path, int age) {
    // Uses the file clock itself, because its epoch may differ from the system clock's and a mixed
    // calculation could give a wrong age.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
}

// Keeps the order of the document, so comparisons with it check the sorting too.
std::vector<std::string> detected_paths(const json& doc) {
    std::vector<std::string> paths;
    for (const auto& f : doc["detected_files"]) paths.push_back(f["path"]);
    return paths;
}

TEST(CgSimulate, StatusStatesFromMdrunLogs) {
    // What an mdrun log holds, how long ago it was last written, and the state it shows.
    const std::string started = "Process ID:   1\nStarted mdrun on rank 0\n";
    // One directory holding a single log, with the one list and overall status it must produce.
    struct Case {
        std::string text;
        int age;
        std::string list;  // the one list the stage lands in ("" for none)
        std::string status;
    };
    // Only what follows the last start line counts, so "Finished" before a later start does not
    // complete the stage. Age matters only where no end is found: the same text is running at 0
    // seconds and interrupted at 3600, while a fatal error is a failure at either age.
    std::vector<Case> cases = {
        {started + "step 10\nFinished mdrun on rank 0\n", 3600, "completed_stages", "ok"},
        {started + "Step 13500: Run time exceeded 0.000 hours, will terminate the run within 20 steps\nFinished mdrun on rank 0\n",
         3600, "stopped_stages", "stopped"},
        {started + "Received the TERM signal, stopping within 20 steps\nFinished mdrun on rank 0\n", 3600, "stopped_stages", "stopped"},
        // Stopped at the time limit, then restarted with appending and run to its end.
        {started + "Run time exceeded 0.000 hours\nRestarting from checkpoint, appending to previous log file.\n" + started +
             "Finished mdrun on rank 0\n",
         3600, "completed_stages", "ok"},
        // Finished once, then continued and cut off.
        {started + "Finished mdrun on rank 0\n" + started + "step 20\n", 3600, "interrupted_stages", "error"},
        {started + "step 10\n", 3600, "interrupted_stages", "error"},
        {started + "step 10\n", 0, "running_stages", "running"},
        {started + "Fatal error:\nsomething\n", 3600, "failed_stages", "error"},
        {started + "Fatal error:\nsomething\n", 0, "failed_stages", "error"},
        // The end marker of other logs is no end of an mdrun run.
        {started + "neighbour search completed\n", 3600, "interrupted_stages", "error"},
        {"runner: all steps completed\n", 3600, "completed_stages", "ok"},
        {"GROMACS header only, no run started\n", 3600, "", "ok"},
        // mdrun's header without a start line: a minimiser holds its lines, the start too, in a
        // buffer while it runs.
        {"Process ID:   1\ninputrec:\n", 0, "running_stages", "running"},
        {"Process ID:   1\ninputrec:\n", 3600, "interrupted_stages", "error"},
        {"Process ID:   1\nStarted Steepest Descents on rank 0\nFinished mdrun on rank 0\n", 3600, "completed_stages", "ok"},
    };
    // Every integrator's start line begins a run: a finished one before it is no end of it.
    for (const char* name : {"mdrun", "Steepest Descents", "Polak-Ribiere Conjugate Gradients", "Low-Memory BFGS Minimizer",
                             "Normal Mode Analysis", "Test Particle Insertion"})
        cases.push_back({started + "Finished mdrun on rank 0\nStarted " + name + " on rank 0\nStep 20\n", 3600,
                         "interrupted_stages", "error"});
    // Every state list is named so that the loop can also check that the other lists stay empty; a
    // stage appearing in two of them fails.
    const std::vector<std::string> lists = {"completed_stages", "failed_stages", "stopped_stages", "running_stages", "interrupted_stages"};
    for (std::size_t k = 0; k < cases.size(); ++k) {
        quor_test::TempDir dir;
        // The stage name "md" expected below is the log's file name without its extension.
        age_file(dir.file("md.log", cases[k].text), cases[k].age);
        const auto [code, doc] = status_json(dir.path());
        for (const auto& list : lists) EXPECT_EQ(doc[list], list == cases[k].list ? json({"md"}) : json::array()) << k << " " << list;
        EXPECT_EQ(doc["status"], cases[k].status) << k;
        // Only "ok" exits with 0. Running and stopped directories give 2 just as errors do, so
        // callers need the status text to tell them apart.
        EXPECT_EQ(code, cases[k].status == "ok" ? 0 : 2) << k;
    }

    // A log held open by the process that wrote it is a running stage however long ago it was
    // last written; the same log without that process is interrupted.
    quor_test::TempDir dir;
    // Writes this test's own process number into the log, so the recorded process really exists
    // and can hold the file open.
    const fs::path log = dir.file("md.log", "Process ID:   " + std::to_string(::getpid()) + "\nStarted mdrun on rank 0\n");
    age_file(log, 3600);
    {
        // The open stream is the evidence here, and its block ends before the second check. The
        // process is still alive by then, so a living process number alone must not count as
        // running.
        std::ifstream held(log);
        EXPECT_EQ(status_json(dir.path()).second["running_stages"], json({"md"}));
    }
    EXPECT_EQ(status_json(dir.path()).second["interrupted_stages"], json({"md"}));
}

TEST(CgSimulate, StatusRestartsFromTheNewestCurrentCheckpoint) {
    // Checkpoints with their ages in seconds, and the one to restart from: the newest, except a
    // `_prev` backup beside its current checkpoint (GROMACS writes that copy last).
    const std::vector<std::pair<std::vector<std::pair<std::string, int>>, std::string>> cases = {
        {{{"md.cpt", 20}, {"md_prev.cpt", 10}}, "md.cpt"},
        {{{"md_prev.cpt", 10}}, "md_prev.cpt"},
        {{{"npt.cpt", 30}, {"nvt.cpt", 20}, {"nvt_prev.cpt", 5}}, "nvt.cpt"},
        {{{"a/md.cpt", 20}, {"b/md_prev.cpt", 10}}, "b/md_prev.cpt"},
        {{{"run.chk", 20}, {"run_prev.chk", 10}, {"_prev.cpt", 30}}, "run.chk"},
    };
    // In the third case nvt_prev.cpt is the newest at 5 seconds, but nvt.cpt lies beside it, so it
    // drops out and nvt.cpt at 20 beats npt.cpt at 30. In the fourth the backup is in another
    // folder than md.cpt, so it stays a candidate and wins by age.
    for (const auto& [files, expected] : cases) {
        quor_test::TempDir dir;
        // The files are empty: the choice depends on names and modification times, not on
        // contents.
        for (const auto& [name, seconds] : files) age_file(dir.file(name, ""), seconds);
        EXPECT_EQ(status_json(dir.path()).second["last_checkpoint"], expected) << expected;
    }
}

TEST(CgSimulate, StatusFollowsLinksOnceInPathOrder) {
    quor_test::TempDir outside;
    // Lies outside the run directory, so its log can be found only through a link.
    outside.file("x.log", "completed");
    struct Layout {
        std::vector<std::pair<std::string, std::string>> links;  // link path, target
        std::vector<std::string> paths;
        json completed;
        std::string checkpoint;
    };
    // In the second layout the links lead back to the root and to their own folder, so a walk that
    // did not remember visited folders would not end properly. In the third, z is created before
    // y, yet y must be chosen, so creation order has no say.
    const std::vector<Layout> layouts = {
        // A folder that a link also names is listed under its own path, whatever sorts first.
        {{{"latest", "stage2"}}, {"stage2/md.log", "stage2/state.cpt"}, {"md"}, "stage2/state.cpt"},
        {{{"a", "stage2"}, {"stage2/up", ".."}, {"stage2/self", "."}}, {"stage2/md.log", "stage2/state.cpt"}, {"md"}, "stage2/state.cpt"},
        // A folder only links reach is listed once, under the first of them in path order.
        {{{"z", outside.path().string()}, {"y", outside.path().string()}},
         {"stage2/md.log", "stage2/state.cpt", "y/x.log"}, {"md", "x"}, "stage2/state.cpt"},
        // Links to files are entries of their own, but a log or checkpoint reached twice gives
        // its evidence once, under its own path; links that cannot be followed are listed.
        {{{"z.log", "stage2/md.log"}, {"z.cpt", "stage2/state.cpt"}, {"loop.log", "loop.log"}, {"gone.cpt", "missing"}},
         {"gone.cpt", "loop.log", "stage2/md.log", "stage2/state.cpt", "z.cpt", "z.log"}, {"md"}, "stage2/state.cpt"},
    };
    for (std::size_t k = 0; k < layouts.size(); ++k) {
        quor_test::TempDir dir;
        dir.file("stage2/md.log", "Finished mdrun");
        age_file(dir.file("stage2/state.cpt", ""), 60);
        // Relative targets are resolved from the folder that holds the link, so stage2/up with
        // target ".." leads to the run directory.
        for (const auto& [link, target] : layouts[k].links) fs::create_symlink(target, dir / link);
        const auto [code, doc] = status_json(dir.path());
        // Broken and self-referring links must not turn the status into an error.
        EXPECT_EQ(code, 0) << k << doc.dump();
        EXPECT_EQ(detected_paths(doc), layouts[k].paths) << k;
        // The link z.log is listed as a file, but no stage "z" may appear, because its contents
        // were already counted for "md".
        EXPECT_EQ(doc["completed_stages"], layouts[k].completed) << k;
        EXPECT_EQ(doc["last_checkpoint"], layouts[k].checkpoint) << k;
    }
}

// Goes from an empty directory to one with mixed contents, and then to paths that are no directory
// at all.
TEST(CgSimulate, RunDirectoryStatus) {
    quor_test::TempDir dir;
    auto [code, doc] = status_json(dir.path());
    EXPECT_EQ(code, 0);
    EXPECT_EQ(doc["status"], "ok");
    EXPECT_TRUE(doc["last_checkpoint"].is_null());
    EXPECT_TRUE(doc["next_command"].is_null());
    EXPECT_EQ(doc["restart_capable"], false);

    dir.file("md.log", "... Finished mdrun on rank 0 ...");
    dir.file("eq.log", "Fatal error: something");
    // Holds both an end marker and an error in capitals, so the stage lands in both the completed
    // and the failed list, and errors are found whatever their case.
    dir.file("both.log", "completed with ERROR");
    // A name that is only ".log" has no extension by the filesystem library's rules. It is
    // therefore listed as a plain artifact and gives no stage, despite its text.
    dir.file(".log", "completed");
    dir.file("state.cpt", "");
    // There is no state.cpt beside it in sub, so it is not set aside as a backup and is chosen
    // over the state.cpt written just before.
    dir.file("sub/state_prev.cpt", "");
    dir.file("sub/deeper/x.GRO", "");
    dir.file("a/z.tpr", "");
    // Tests path order against plain string order. The character "-" sorts before "/", so
    // comparing whole strings would put a-b first; comparing component by component puts folder
    // "a", and with it a/z.tpr, ahead of a-b.
    dir.file("a-b", "");
    dir.file("notes.TXT", "");
    dir.file("index.ndx", "");
    // The byte 0xff is not valid UTF-8. The file is still listed as a log, but its "completed"
    // must not count as a finished stage.
    dir.file("bad.log", std::string("completed \xff"));
    fs::create_directory_symlink(dir.path() / "sub", dir.path() / "sub/loop");  // a cycle through a link
    std::tie(code, doc) = status_json(dir.path());
    EXPECT_EQ(code, 2);
    EXPECT_EQ(doc["status"], "error");
    EXPECT_EQ(doc["completed_stages"], json({"both", "md"}));
    EXPECT_EQ(doc["failed_stages"], json({"both", "eq"}));
    EXPECT_EQ(doc["last_checkpoint"], "sub/state_prev.cpt");
    EXPECT_EQ(doc["restart_capable"], true);
    // Filled in step, so each role belongs to the path at the same position; a new file above
    // needs an entry in both expected lists.
    std::vector<std::string> paths, roles;
    for (const auto& f : doc["detected_files"]) {
        paths.push_back(f["path"]);
        roles.push_back(f["role"]);
        EXPECT_EQ(f["required"], false);
        EXPECT_EQ(f["exists"], true);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{".log", "a/z.tpr", "a-b", "bad.log", "both.log", "eq.log", "index.ndx", "md.log",
                                               "notes.TXT", "state.cpt", "sub/deeper/x.GRO", "sub/state_prev.cpt"}));
    EXPECT_EQ(roles, (std::vector<std::string>{"artifact", "run_input", "artifact", "log", "log", "log", "index", "log", "artifact",
                                               "checkpoint", "artifact", "checkpoint"}));

    // A directory that cannot be examined gives an error record in place of a report. Its path is
    // empty because no request field is involved.
    std::tie(code, doc) = status_json(dir / "missing");
    EXPECT_EQ(code, 2);
    EXPECT_EQ(doc["error"], json({{"code", "E_SIMULATE_STATUS"},
                                  {"message", "run_dir does not exist: " + (dir / "missing").string()},
                                  {"path", ""},
                                  {"severity", "error"}}));
    // An existing path that is a file gets its own message, so the two mistakes can be told apart.
    std::tie(code, doc) = status_json(dir / "md.log");
    EXPECT_EQ(doc["error"]["message"], "run_dir is not a directory: " + (dir / "md.log").string());
}

}  // namespace

}  // namespace simulate_contract_test
