// Run dispatch through registered adapters, the command line's exit statuses, the conversion into
// the builder charge manifest read back by its own reader, and the bound of the fragment matching.
#include "vorn_common/charge_manifest.hpp"
#include "vorn_qm/charge.hpp"
#include "vorn_qm/cli.hpp"
#include "vorn_qm/contract.hpp"
#include "vorn_qm/render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace qm_run_test {

namespace {

using namespace vorn_qm;
using contract::AdapterRun;

// The stream is a temporary, so the file is flushed and closed before the path is returned and the
// code under test can read it at once. The process id in the name keeps test processes running
// side by side apart. Within one process the same name is overwritten, and each caller removes its
// file.
std::string temp_file(const std::string& name, const std::string& text) {
    const auto path = std::filesystem::temp_directory_path() / ("vorn_qm_test_" + std::to_string(::getpid()) + "_" + name);
    std::ofstream(path) << text;
    return path.string();
}

// There is no runtime section here, so the tests that use this request also pin defaults: the work
// directory results/qm/work, the engine mode cli and a null executable.
const char* kOrcaRequest =
    R"({"request_id": "r1", "engine": {"name": "orca"}, "molecule": {"source": {"path": "m.xyz"}, "charge": 0,
        "multiplicity": 1}, "task": {"kind": "single_point", "method": "b3lyp", "basis": "def2-svp"}})";

TEST(QmRunDispatch, AdapterOutcomeBecomesEventsAndEnvelope) {
    // The registry outlives a test, and registering a name again replaces its adapter. Each test
    // therefore registers its own "orca" before it runs a request.
    contract::register_engine_adapter("orca", [](const contract::QmRequest& request) {
        AdapterRun run;
        run.command = std::vector<std::string>{"orca", "job.inp"};
        run.artifacts = {{request.runtime.work_dir + "/job.out", "text", "engine_output"}};
        run.warnings = {"first", "second"};
        run.energy_hartree = -76.4;
        // The keys go in against alphabetical order, so the sorted output checked below cannot be
        // mistaken for insertion order.
        run.properties["zeta"] = 1;
        run.properties["alpha"] = 2;
        return run;
    });
    testing::internal::CaptureStdout();
    // With true the events go to standard output, one JSON object per line, while the call runs;
    // the capture has to be open around it.
    const auto [code, envelope] = contract::run_request_json(kOrcaRequest, true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0);
    std::vector<std::string> kinds;
    std::istringstream lines(out);
    // A line that is not JSON makes parse throw, so this loop also proves that nothing else was
    // printed between the events.
    for (std::string line; std::getline(lines, line);) kinds.push_back(nlohmann::json::parse(line)["event"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"started", "engine_command", "artifact", "warning", "warning", "completed"}));
    // The raw text is compared because parsing into nlohmann::json sorts the keys and would hide a
    // change in field order.
    EXPECT_NE(out.find(R"({"event":"engine_command","schema_version":"vorn-qm.agent.v1","request_id":"r1","engine":"orca","command":["orca","job.inp"]})"),
              std::string::npos);
    // Inside the event the envelope keeps declared order; its properties map is sorted.
    EXPECT_NE(out.find(R"("properties":{"alpha":2,"zeta":1},"artifacts":[{"path":"results/qm/work/job.out","format":"text","kind":"engine_output"}])"),
              std::string::npos);
    EXPECT_EQ(envelope["summary"]["energy_hartree"], -76.4);
    EXPECT_EQ(envelope["engine"]["command"], nlohmann::json::array({"orca", "job.inp"}));
    EXPECT_TRUE(envelope["engine"]["version"].is_null());
    // The values are read as integers first: the whole call must take at least as long as the wall
    // time reported for the run.
    EXPECT_GE(envelope["elapsed_ms"].get<std::uint64_t>(), envelope["summary"]["wall_time_ms"].get<std::uint64_t>());
}

TEST(QmRunDispatch, FailedRunNeverReportsZeroAndStatusIsTheLowEightBits) {
    // The adapter reports an error together with exit code 0; dispatch has to turn that into 1, or
    // a caller would take the failure for success.
    contract::register_engine_adapter("orca", [](const contract::QmRequest&) { return AdapterRun::error("broken", 0); });
    EXPECT_EQ(contract::run_request_json(kOrcaRequest, false).first, 1);

    contract::register_engine_adapter("orca", [](const contract::QmRequest&) {
        // 256 is the smallest positive code whose low eight bits are all clear: 256 & 255 = 0. The
        // returned status is therefore 0, while the envelope and the final message on standard
        // error still carry 256.
        return AdapterRun::error_code("E_ORCA_PROCESS", "orca crashed", 256);
    });
    const std::string path = temp_file("run.json", kOrcaRequest);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto status = cli::run_from_args({"vorn-qm", "run", path});
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "vorn-qm: run started; use --stream for structured NDJSON progress\nvorn-qm: run finished exit_code=256\n");
    // Parsing the whole capture shows that, without --stream, standard output holds the envelope
    // alone and the progress messages stay on standard error.
    const auto envelope = nlohmann::json::parse(out);
    EXPECT_EQ(envelope["exit_code"], 256);
    EXPECT_EQ(envelope["properties"]["errors"],
              nlohmann::json::parse(R"([{"code": "E_ORCA_PROCESS", "message": "orca crashed"}])"));
    std::filesystem::remove(path);
}

TEST(QmRendering, PrettyJsonFloatsAndEscapes) {
    const nlohmann::json doc = {{"b", {1.0, 1e-7, -0.0, 2}}, {"a", "tab\there"}, {"Z", nlohmann::json::object()}};
    // Keys sort by byte value, so "Z" (0x5A) comes before "a" (0x61). The floats keep a fraction,
    // an exponent or the sign of zero, while the integer 2 prints without ".0".
    EXPECT_EQ(pretty_json_text(doc), "{\n  \"Z\": {},\n  \"a\": \"tab\\there\",\n  \"b\": [\n    1.0,\n    1e-7,\n    -0.0,\n    2\n  ]\n}");
}

TEST(QmChargeConversion, BuilderReaderReadsTheConvertedManifest) {
    // The first charge differs from 0.417 only in the sixteenth decimal, which a float cannot
    // hold, so after the narrowing it equals 0.417f exactly.
    const std::string path = temp_file("charges.json", R"({"schema_version": "vorn-qm.charge-manifest.v1", "model": "resp",
        "charge_unit": "elementary_charge", "atom_charges_e": [0.4170000000000001, -0.834, 0.417], "provenance": {}})");
    const auto [code, doc] = charge::convert_manifest_json(path, "vorn-build-charge", std::nullopt, "mid", std::nullopt);
    ASSERT_EQ(code, 0);
    const auto manifest = vorn_common::charge_manifest_from_json_text(pretty_json_text(doc));
    EXPECT_EQ(manifest.schema_version, "vorn-build.charge-manifest.v1");
    // Both optionals are dereferenced below, so the test must stop here if either is empty.
    ASSERT_TRUE(manifest.atom_count && manifest.atom_charges);
    EXPECT_EQ(*manifest.atom_count, 3u);
    const std::vector<float> expected = {0.4170000000000001f, -0.834f, 0.417f};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*manifest.atom_charges)[i].index, i);
        EXPECT_EQ((*manifest.atom_charges)[i].charge_e, expected[i]);
    }
    EXPECT_EQ(doc["provenance"]["repeat_set"], nullptr);  // a set without a count is ignored
    std::filesystem::remove(path);
}

TEST(QmChargeConversion, TextFromRecordsEqualsTheGenericDocumentPrinted) {
    // Many distinct charges (more than the formatter keeps), a tiny and a huge one, and no charges at all.
    std::string many;
    // The values run from -0.170 to 0.179 in 350 steps and then repeat: entries 0 and 350 are both
    // -0.170000. Each charge is thus formatted a second time after many others have passed
    // through.
    for (int i = 0; i < 700; ++i) many += (i ? ", " : "") + std::to_string((i % 350) * 0.001 - 0.17);
    many += ", 1e-7, 1.5e22, -0.0";
    for (const std::string& charges : {many, std::string()}) {
        const std::string path = temp_file("text.json", R"({"schema_version": "vorn-qm.charge-manifest.v1", "model": "resp",
            "charge_unit": "elementary_charge", "atom_charges_e": [)" + charges + R"(], "provenance": {},
            "projection": {"policy": "explicit", "provenance": {}, "deployable_sets": [{"name": "mid", "atom_indices": [],
            "charges_e": [)" + charges + "]}]}}");
        for (auto answer : {charge::convert_manifest(path, "vorn-build-charge", std::nullopt, std::nullopt, std::nullopt),
                            charge::project_charges(path, 3, "mid", "p", "vorn-build-charge")}) {
            ASSERT_EQ(answer.code, 0);
            // The text has to be taken first, because into_document consumes the answer on the
            // next line.
            const std::string text = answer.json_text();
            EXPECT_EQ(text, pretty_json_text(std::move(answer).into_document().second));
        }
        std::filesystem::remove(path);
    }
}

// Every carbon is followed directly by its three hydrogens, so carbon c has index 4c. Four carbons
// give 16 atoms and 15 bonds (3 between carbons, 12 to hydrogens), and all names are distinct.
vorn_structure::MoleculeData methane_chain(int carbons) {
    vorn_structure::MoleculeData m;
    auto add = [&](const std::string& name, const std::string& element) {
        vorn_structure::AtomRecord a;
        a.name = name;
        a.element = element;
        m.atoms.push_back(a);
        return m.atoms.size() - 1;
    };
    std::size_t previous = 0;
    for (int c = 0; c < carbons; ++c) {
        const auto carbon = add(std::string("C").append(std::to_string(c)), "C");
        if (c) m.bonds.emplace_back(previous, carbon);
        for (int h = 0; h < 3; ++h) m.bonds.emplace_back(carbon, add(std::string("H").append(std::to_string(c)).append(std::to_string(h)), "H"));
        previous = carbon;
    }
    return m;
}

TEST(QmFragmentMatching, StopsClearlyAtItsBound) {
    // Four carbons with three hydrogens each, names that tell nothing: 6^4 maps of one chain and
    // its mirror image.
    const auto training = methane_chain(4);
    auto fragment = training;
    // Equal names rule out the mapping by name and force the graph search, which has 2 * 1296 =
    // 2592 mappings to find, far above the bound of 100.
    for (auto& atom : fragment.atoms) atom.name = "X";
    try {
        charge::deployable_indices_by_graph_context(fragment, training, "start", 100);
        FAIL() << "expected the bound to stop the search";
    } catch (const charge::ProjectionInferenceError& e) {
        EXPECT_STREQ(e.what(),
                     "start mol2 matching stopped after 100 candidate subgraph mappings; name its atoms as the training "
                     "mol2 names them (a fragment whose every atom name is found once in the training mol2, with the same "
                     "elements and bonds, is mapped by its names without a search) or give a smaller fragment");
    }
    // With the training names the fragment is mapped by them, far below any bound, also when its
    // atoms come in another order.
    EXPECT_EQ(charge::deployable_indices_by_graph_context(training, training, "start", 1).size(), training.atoms.size());
    auto shuffled = training;
    std::reverse(shuffled.atoms.begin(), shuffled.atoms.end());
    const auto last = shuffled.atoms.size() - 1;
    // Reversing the atoms moves index i to last - i, here 15 - i, so the bonds must be renumbered
    // the same way or they would join other atoms.
    for (auto& [a, b] : shuffled.bonds) a = last - a, b = last - b;
    std::vector<std::uint64_t> all(training.atoms.size());
    for (std::uint64_t i = 0; i < all.size(); ++i) all[i] = i;
    // The result is in ascending training order, not in the fragment's: the first shuffled atom is
    // training atom 15, yet the list starts at 0.
    EXPECT_EQ(charge::deployable_indices_by_graph_context(shuffled, training, "start", 1), all);
    // Names that agree but bonds that do not: the search decides, as before.
    auto rebonded = training;
    // The bond dropped is the last one added, between carbon 12 and hydrogen 15, which leaves that
    // hydrogen unbonded.
    rebonded.bonds.pop_back();
    EXPECT_THROW(charge::deployable_indices_by_graph_context(rebonded, training, "start", 1), charge::ProjectionInferenceError);
    // An empty fragment covers nothing; a larger one cannot match.
    EXPECT_TRUE(charge::deployable_indices_by_graph_context({}, training, "end", 10).empty());
    EXPECT_THROW(charge::deployable_indices_by_graph_context(methane_chain(5), training, "end", 10), charge::ProjectionInferenceError);
}

}  // namespace

namespace {

TEST(QmManifests, JobAndChargeManifestsKeepDeclaredOrder) {
    auto parsed = vorn_qm::contract::parse_request(kOrcaRequest);
    // std::get throws if the request was refused. The reference points into parsed, which has to
    // outlive it.
    const auto& request = std::get<vorn_qm::contract::QmRequest>(parsed);
    vorn_qm::contract::JobManifest job;
    job.engine = request.engine;
    job.task = request.task;
    job.molecule = request.molecule;
    // The byte 0xFF never occurs in valid UTF-8; the writer replaces it with U+FFFD, the bytes EF
    // BF BD expected below.
    job.artifacts = {vorn_qm::contract::artifact("work/job\xff.inp", "orca_input", "engine_input")};
    job.provenance = {{"tool", "vorn-qm"}, {"orca_executable", nullptr}};
    const std::string text = vorn_qm::job_manifest_text(job);
    // rfind with position 0 tests only the start of the text. The request_id is null because the
    // job was never given one; it is not taken over from the request.
    EXPECT_EQ(text.rfind("{\n  \"schema_version\": \"vorn-qm.job-manifest.v1\",\n  \"request_id\": null,\n  \"engine\": {\n    \"name\": \"orca\",\n    \"mode\": \"cli\",\n    \"executable\": null,", 0), 0u);
    EXPECT_NE(text.find("\"path\": \"work/job\xEF\xBF\xBD.inp\",\n      \"format\": \"orca_input\",\n      \"kind\": \"engine_input\""), std::string::npos);
    EXPECT_NE(text.find("\"provenance\": {\n    \"orca_executable\": null,\n    \"tool\": \"vorn-qm\"\n  }\n}"), std::string::npos);

    vorn_qm::contract::ChargeManifest charges;
    charges.model = "resp";
    charges.charge_unit = "elementary_charge";
    charges.atom_charges_e = {1.0, -0.5};
    const std::string written = vorn_qm::charge_manifest_text(charges);
    EXPECT_EQ(written,
              "{\n  \"schema_version\": \"vorn-qm.charge-manifest.v1\",\n  \"model\": \"resp\",\n  \"charge_unit\": "
              "\"elementary_charge\",\n  \"total_charge_e\": null,\n  \"atom_charges_e\": [\n    1.0,\n    -0.5\n  ],\n  "
              "\"provenance\": {}\n}");
    // The reader takes the manifest text itself, not a path. 1.0 and -0.5 are exact in binary, so
    // the comparison needs no tolerance.
    EXPECT_EQ(vorn_qm::charge::read_charge_manifest(written).atom_charges_e, charges.atom_charges_e);
}

}  // namespace

}  // namespace qm_run_test
