// The RESP2 fit of the Multiwfn adapter: path choice, input keys and delta, the charge tables read
// and written, the mixing, the RESP2 charge manifest and the outcomes.
#include "quor_test_support.hpp"
#include "vorn_qm/adapters.hpp"
#include "vorn_qm/charge.hpp"

#include <gtest/gtest.h>

namespace qm_resp2_fit_test {

namespace {

using namespace vorn_qm;
using namespace vorn_qm::adapters::multiwfn;
using quor_test::TempDir;

// Parsing throws on malformed JSON, and converting to a map needs a top-level object, so a
// mistyped literal stops the test instead of passing as empty settings.
JsonMap settings(const char* text) { return nlohmann::json::parse(text).get<JsonMap>(); }

TEST(Resp2Fit, PathInputsAndDelta) {
    contract::QmRequest r;
    // The RESP2 path needs two things together: a charge model equal to resp2 in any letter case,
    // and one of the kinds resp_fit, resp_prepare or resp_postprocess. The kind "resp" stays off
    // the path even with the resp2 model, and an unset model counts as no match.
    struct Case {
        const char* kind;
        std::optional<std::string> model;
        bool resp2;
    } cases[] = {{"resp_fit", "RESP2", true},     {"resp_prepare", "Resp2", true}, {"resp_postprocess", "resp2", true},
                 {"resp", "resp2", false},        {"resp_fit", "resp", false},     {"resp_fit", std::nullopt, false},
                 {"population", "resp2", false}};
    for (const auto& c : cases) {
        r.task.kind = c.kind;
        r.task.charge_model = c.model;
        EXPECT_EQ(takes_resp2_path(r), c.resp2) << c.kind;
    }

    // Several keys can name the same input, and their rank decides, not their order in the JSON.
    // gas_file outranks gas.
    EXPECT_EQ(resp2_gas_input(settings(R"({"gas_file": "g.molden", "gas": "x"})")), "g.molden");
    // A value that is not a string is passed over, so the number 3 under the higher-ranked key
    // lets gas_file answer.
    EXPECT_EQ(resp2_gas_input(settings(R"({"gas_input_file": 3, "gas_file": "g.molden"})")), "g.molden");
    EXPECT_EQ(resp2_solvent_input(settings(R"({"solvent_file": "b", "solv_input_file": "a", "solv": "c"})")), "a");
    // The plain key "solvent" is not one of the accepted spellings, so it yields no input, while
    // "solv" is accepted below.
    EXPECT_FALSE(resp2_solvent_input(settings(R"({"solvent": "a"})")));

    TempDir dir("qm_resp2_inputs");
    // Empty files are enough here, because resp2_inputs checks that the inputs exist and does not
    // look at their contents.
    const auto gas = dir.file("gas.molden", "").string(), solvent = dir.file("solv.molden", "").string();
    const auto missing = (dir / "missing.molden").string();
    auto inputs = resp2_inputs(settings((R"({"gas": ")" + gas + R"(", "solv": ")" + solvent + R"("})").c_str()));
    ASSERT_TRUE((std::holds_alternative<std::pair<std::string, std::string>>(inputs)));
    EXPECT_EQ(std::get<0>(inputs), std::make_pair(gas, solvent));
    // Both settings must be present before either path is looked up, and gas is checked before
    // solvent. The second row has both files missing, yet only the gas message comes back.
    const std::pair<std::string, std::string> failing[] = {
        {R"({"gas_input_file": ")" + gas + R"("})", "RESP2 requires engine.settings.gas_input_file and engine.settings.solvent_input_file"},
        {R"({"gas_input_file": ")" + missing + R"(", "solvent_input_file": ")" + missing + R"("})", "RESP2 gas input file not found: " + missing},
        {R"({"gas_input_file": ")" + gas + R"(", "solvent_input_file": ")" + missing + R"("})", "RESP2 solvent input file not found: " + missing},
    };
    for (const auto& [text, message] : failing) {
        inputs = resp2_inputs(settings(text.c_str()));
        ASSERT_TRUE(std::holds_alternative<contract::AdapterRun>(inputs)) << text;
        const auto& run = std::get<contract::AdapterRun>(inputs);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.warnings, std::vector<std::string>{message});
        EXPECT_EQ(run.properties.at("errors")[0]["code"], "E_RESP2_INPUT_MISSING");
    }

    // A missing or non-numeric delta gives 0.5, so the string "0.3" is not converted. Numbers pass
    // through without clamping: -2 and 1.5 lie outside 0 to 1 and extrapolate beyond the two
    // charge sets.
    EXPECT_EQ(resp2_delta({}), 0.5);
    EXPECT_EQ(resp2_delta(settings(R"({"delta": 1})")), 1.0);
    EXPECT_EQ(resp2_delta(settings(R"({"delta": -2})")), -2.0);
    EXPECT_EQ(resp2_delta(settings(R"({"delta": "0.3"})")), 0.5);
    EXPECT_EQ(resp2_delta(settings(R"({"delta": 1.5})")), 1.5);
    // The whole dump is compared, which works because nlohmann::json keeps object keys sorted. An
    // input that was not given appears as null instead of being left out.
    EXPECT_EQ(resp2_properties(settings(R"({"delta": 0.25, "gas": "g.molden"})"), std::nullopt).dump(),
              R"({"resp2":{"charge_model":"resp2","component_recipe":"resp_standard_two_stage","delta":0.25,)"
              R"("formula":"q_resp2 = (1 - delta) * q_gas_resp + delta * q_solvent_resp","gas_input_file":"g.molden","solvent_input_file":null}})");
    // An explicit delta argument wins over the settings; empty settings alone would have given
    // 0.5.
    EXPECT_EQ(resp2_properties({}, 0.75)["resp2"]["delta"], 0.75);
}

TEST(Resp2Fit, ChargeTablesAndMixing) {
    TempDir dir("qm_resp2_rows");
    // Only two of these lines are rows. The heading is skipped, the first H has no charge column,
    // and the second H is dropped because its D exponent is not read as a number. Extra columns
    // and a carriage return after the charge do no harm.
    const auto path = dir.file("gas.chg",
                               " Atom charges\n"
                               "C     1.5  -0.25  0.0   -0.1   extra\r\n"
                               "H     1.0   0.0   0.0\n"
                               "H     1.0   0.0   0.0   1.0D-01\n"
                               "\n"
                               "Cl    0.0   1.0   2.0    0.3\n")
                          .string();
    const auto rows = parse_chg_rows(path);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].element, "C");
    EXPECT_EQ((*rows)[0].x, 1.5);
    EXPECT_EQ((*rows)[0].charge, -0.1);
    EXPECT_EQ((*rows)[1].element, "Cl");
    // A file without one usable row gives no value, the same result as a file that cannot be
    // opened. The line "1 2 3 4" is one column short.
    EXPECT_FALSE(parse_chg_rows(dir.file("none.chg", "words only here\n1 2 3 4\n").string()));
    EXPECT_FALSE(parse_chg_rows((dir / "missing.chg").string()));

    // These rows strain the column widths: a three-letter element pushes its line one place right,
    // and 1e7 outgrows the charge column. The space before the charge must survive that, or a
    // reader splitting on whitespace would join it to the z coordinate.
    const std::vector<ChgRow> written{{"C", 1.5, -0.25, 0.0, -0.123456789}, {"Cla", 0.0, 0.0, 0.0, 12345.5}, {"H", 0.0, 0.0, 0.0, 1e7}};
    const auto out = (dir / "RESP2.chg").string();
    // The return value is the error text, so an empty optional means success.
    EXPECT_FALSE(write_chg_rows(out, written));
    EXPECT_EQ(quor_test::read_text(out),
              "C      1.500000    -0.250000     0.000000    -0.1234567890\n"
              "Cla     0.000000     0.000000     0.000000 12345.5000000000\n"
              "H      0.000000     0.000000     0.000000 10000000.0000000000\n");
    // Parent directories are not created on the way, so this path fails with the system's error.
    const auto failure = write_chg_rows((dir / "no" / "such" / "RESP2.chg").string(), written);
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("os error"), std::string::npos) << *failure;

    // Element and coordinates come from the gas rows; the solvent rows, paired by position, add
    // only their charge. The X, Y and 9 values would show up if that changed. For the first atom,
    // 0.5 * -0.2 + 0.5 * -0.4 = -0.3.
    const std::vector<ChgRow> gas{{"C", 1, 2, 3, -0.2}, {"H", 4, 5, 6, 0.2}};
    const std::vector<ChgRow> solvent{{"X", 9, 9, 9, -0.4}, {"Y", 9, 9, 9, 0.4}};
    auto mixed = mix_resp2(gas, solvent, 0.5);
    EXPECT_EQ(mixed[0].element, "C");
    EXPECT_EQ(mixed[0].x, 1.0);
    EXPECT_DOUBLE_EQ(mixed[0].charge, -0.3);
    // Above 1 the gas weight turns negative: for H, -0.5 * 0.2 + 1.5 * 0.4 = 0.5.
    mixed = mix_resp2(gas, solvent, 1.5);
    EXPECT_DOUBLE_EQ(mixed[1].charge, 1.5 * 0.4 - 0.5 * 0.2);
    EXPECT_EQ(mix_resp2(gas, solvent, 1.0)[0].charge, -0.4);
}

// The component tables as the two RESP runs leave them.
void component_tables(const TempDir& work, const std::string& gas, const std::string& solvent) {
    // finish_resp2 is not handed these paths. It derives them from the input names, so the stems
    // mol and water must match the inputs the tests pass: in/mol.molden.input leads to
    // gas/mol.chg, losing its directory and both suffixes.
    work.file("gas/mol.chg", gas);
    work.file("solvent/water.chg", solvent);
}

TEST(Resp2Fit, FinishMixesTablesIntoManifest) {
    TempDir work("qm_resp2_finish");
    // With delta 1 the gas share is zero, so the mixed charges equal the solvent ones and can be
    // compared exactly.
    component_tables(work, "C 0 0 0 -0.2\nH 1 0 0 0.1\nH 0 1 0 0.1\n", "C 0 0 0 -0.4\nH 1 0 0 0.2\nH 0 1 0 0.2\n");
    const auto s = settings(R"({"gas_input_file": "in/mol.molden.input", "solvent_input_file": "water.molden", "delta": 1,
                                "charge_projection": {"deployable_sets": [{"name": "h", "atom_indices": [1, 2]}]}})");
    const std::vector<contract::QmArtifact> earlier{{"gas/mol.chg", "text", "charge_table"}};
    const auto run = finish_resp2(s, work.path().string(), "/opt/Multiwfn", "in/mol.molden.input", "water.molden", earlier, {"w1"});
    ASSERT_EQ(run.status, "ok");
    EXPECT_EQ(run.exit_code, 0);
    // The integer delta is shown as 1 in the command text but stored as 1.0 in the properties and
    // the provenance.
    EXPECT_EQ(*run.command, (std::vector<std::string>{"/opt/Multiwfn", "in/mol.molden.input", "water.molden", "delta=1"}));
    // The earlier artifact stays first, followed by the mixed table and then the manifest.
    ASSERT_EQ(run.artifacts.size(), 3u);
    EXPECT_EQ(run.artifacts[1].path, (work / "RESP2.chg").string());
    EXPECT_EQ(run.artifacts[1].format, "text");
    EXPECT_EQ(run.artifacts[2].kind, "charge_manifest");
    EXPECT_EQ(run.warnings, std::vector<std::string>{"w1"});
    EXPECT_EQ(run.properties.at("resp2")["delta"], 1.0);
    // The first formatted row is exactly 59 characters long, newline included.
    EXPECT_EQ(quor_test::read_text(work / "RESP2.chg").substr(0, 59), "C      0.000000     0.000000     0.000000    -0.4000000000\n");

    const auto manifest = charge::read_charge_manifest(quor_test::read_text(work / "charge_manifest.json"));
    EXPECT_EQ(manifest.model, "resp2");
    EXPECT_EQ(manifest.atom_charges_e, (std::vector<double>{-0.4, 0.2, 0.2}));
    EXPECT_EQ(manifest.atom_labels, (std::vector<std::string>{"C", "H", "H"}));
    EXPECT_EQ(nlohmann::json(manifest.provenance).dump(),
              R"({"delta":1.0,"formula":"q_resp2 = (1 - delta) * q_gas_resp + delta * q_solvent_resp","gas_charge_table":")" +
                  (work / "gas" / "mol.chg").string() + R"(","gas_input_file":"in/mol.molden.input","recipe":"resp2_gas_solvent_mixing",)"
                  R"("solvent_charge_table":")" + (work / "solvent" / "water.chg").string() +
                  R"(","solvent_input_file":"water.molden","tool":"Multiwfn"})");
    ASSERT_TRUE(manifest.projection);
    // Atom indices count from zero: 1 and 2 pick the two hydrogens. Counting from one would have
    // given -0.4 and 0.2.
    EXPECT_EQ(manifest.projection->deployable_sets[0].charges_e, (std::vector<double>{0.2, 0.2}));

    // delta 0.5 is written as 0.5; delta as a string falls back to 0.5.
    const auto half = finish_resp2(settings(R"({"delta": "0.3"})"), work.path().string(), "m", "mol.fchk", "water.wfn", {}, {});
    EXPECT_EQ(half.command->back(), "delta=0.5");
}

TEST(Resp2Fit, FinishFailures) {
    // An unset table means that no file is written. It ends in the same parse error as a file
    // without usable rows.
    struct Case {
        std::optional<std::string> gas, solvent;
        std::string code, message;
    } cases[] = {
        {std::nullopt, "C 0 0 0 1\n", "E_RESP2_CHARGE_PARSE", "failed to parse RESP2 gas charge table"},
        {"only words\n", "C 0 0 0 1\n", "E_RESP2_CHARGE_PARSE", "failed to parse RESP2 gas charge table"},
        {"C 0 0 0 1\n", "C 0 0 0\n", "E_RESP2_CHARGE_PARSE", "failed to parse RESP2 solvent charge table"},
        {std::string(12 * 13, ' '), "", "", ""},  // replaced below
    };
    // The atom counts must agree before mixing, since rows are paired by position.
    std::string twelve, eleven;
    for (int i = 0; i < 12; ++i) twelve += "H 0 0 0 0.1\n";
    for (int i = 0; i < 11; ++i) eleven += "H 0 0 0 0.1\n";
    cases[3] = {twelve, eleven, "E_RESP2_ATOM_COUNT_MISMATCH", "RESP2 gas/solvent atom count mismatch: 12 vs 11"};
    for (const auto& c : cases) {
        TempDir work("qm_resp2_fail");
        if (c.gas) work.file("gas/mol.chg", *c.gas);
        if (c.solvent) work.file("solvent/water.chg", *c.solvent);
        // An artifact and a warning are passed in to show that a failure drops both: the run
        // carries only its own message, and no mixed table is left behind.
        const auto run = finish_resp2({}, work.path().string(), "m", "mol.molden", "water.molden", {{"a", "b", "c"}}, {"w"});
        EXPECT_EQ(run.status, "error");
        EXPECT_EQ(run.exit_code, 4);
        EXPECT_EQ(run.warnings, std::vector<std::string>{c.message});
        EXPECT_TRUE(run.artifacts.empty());
        EXPECT_EQ(run.properties.at("errors").dump(), nlohmann::json::array({{{"code", c.code}, {"message", c.message}}}).dump());
        EXPECT_FALSE(std::filesystem::exists(work / "RESP2.chg"));
    }

    // A RESP2.chg that cannot be written.
    TempDir work("qm_resp2_write");
    component_tables(work, "C 0 0 0 1\n", "C 0 0 0 1\n");
    // A directory of the same name blocks the write whatever the user's permissions. The tables
    // themselves are valid, so the run gets as far as writing.
    std::filesystem::create_directory(work / "RESP2.chg");
    const auto run = finish_resp2({}, work.path().string(), "m", "mol.molden", "water.molden", {}, {});
    EXPECT_EQ(run.properties.at("errors")[0]["code"], "E_RESP2_WRITE");
    EXPECT_TRUE(run.warnings.at(0).starts_with("failed to write RESP2 charge table: ")) << run.warnings.at(0);

    // A failed component ends the run with its description.
    contract::AdapterRun component = contract::AdapterRun::error("Multiwfn exited with status 3", 4);
    component.command = std::vector<std::string>{"Multiwfn", "water.molden"};
    // The failed component's own warning moves under component_error, while the warnings passed in
    // stay at the top level. Its command is kept, and there is no errors list, unlike the failures
    // of finish_resp2.
    const auto ended = resp2_component_error(settings(R"({"delta": 0.2})"), component, {{"gas/x", "text", "stdout"}}, {"g", "s"});
    EXPECT_EQ(ended.status, "error");
    EXPECT_EQ(ended.exit_code, 4);
    EXPECT_EQ(*ended.command, (std::vector<std::string>{"Multiwfn", "water.molden"}));
    EXPECT_EQ(ended.artifacts.size(), 1u);
    EXPECT_EQ(ended.warnings, (std::vector<std::string>{"g", "s"}));
    EXPECT_EQ(ended.properties.at("component_error").dump(), R"({"exit_code":4,"status":"error","warnings":["Multiwfn exited with status 3"]})");
    EXPECT_EQ(ended.properties.at("resp2")["delta"], 0.2);
    EXPECT_FALSE(ended.properties.contains("errors"));
}

}  // namespace

}  // namespace qm_resp2_fit_test
