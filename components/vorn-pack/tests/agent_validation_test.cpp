/*
 * Runs JSON build requests through the reader and the validator and pins the code, JSON pointer,
 * message and order of the errors that come back. A table of cases starts from one valid request,
 * edits a copy and compares the full error list. Further tests cover the loader that wraps the
 * errors in an envelope, the path derived for the md package, the axis parser, and the check on a
 * replacement coordinates path. The last of these works on a real file in a temporary directory.
 */
#include "vorn_pack/agent/validation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace agent_validation_test {

namespace {

using namespace vorn_pack::agent;
using nlohmann::json;

// Baseline for the cases, and itself checked to give no errors. An edit therefore accounts for
// whatever errors a case reports. It uses a solute, a padded box, explicit solvent and a single
// chain; a case that needs another input form has to erase the solute first, or it also gets the
// error for two inputs.
json valid_request() {
    return json::parse(R"({
        "solute": {"path": "solute.pdb"},
        "environment": {
            "box": {"mode": "padding", "padding_angstrom": 10},
            "solvent": {"mode": "explicit", "model": "tip3p"},
            "morphology": {"mode": "single_chain_solution"}
        },
        "outputs": {"coordinates": "out/system.pdb", "manifest": "out/manifest.json"}
    })");
}

// Wraps the fields in the tagged form that a component source takes, where the kind names the
// member that holds the data.
json artifact(const json& fields) { return {{"kind", "artifact"}, {"artifact", fields}}; }

using Found = std::tuple<std::string, std::string, std::string>;  // code, pointer, message

// Reads and then validates, flattening each error to a tuple so that whole lists compare with one
// equality. The order of the errors is part of that comparison.
std::vector<Found> validate(const json& doc) {
    auto read = read_build_request(doc);
    if (auto* fault = std::get_if<RequestReadFault>(&read)) {
        // A document the reader refuses never reaches the rules. The failure is recorded here
        // because the empty list returned next would otherwise look like an accepted request.
        ADD_FAILURE() << "read: " << fault->path << ": " << fault->message;
        return {};
    }
    std::vector<Found> out;
    for (const auto& e : validate_request(std::get<BuildRequest>(read))) {
        EXPECT_EQ(e.severity, "error");
        // An error without a path shows as "-", which no JSON pointer equals, so a lost path
        // cannot pass for the root pointer "".
        out.emplace_back(e.code, e.path.value_or("-"), e.message);
    }
    return out;
}

// In the table V goes with values that break a rule, and U with requests that can be read but not
// executed, such as a target density outside the bulk morphologies. The version check has a code
// of its own.
const char* V = "E_CONFIG_VALIDATION";
const char* U = "E_UNSUPPORTED_FEATURE";

// The validator does not stop at the first fault, so one edit can yield several errors. They
// follow the sections of the request: inputs, outputs, box, solvent, ions, then morphology, with
// the check on polymer_chain inputs after the axis rule.
TEST(AgentValidation, EveryRuleInOrderWithCodePointerAndMessage) {
    EXPECT_TRUE(validate(valid_request()).empty());
    // An empty expected list means that the edited request must be accepted.
    struct Case {
        std::string label;
        std::function<void(json&)> change;
        std::vector<Found> expected;
    };
    // Tail of the message for a morphology mode that cannot be executed; it has to change when the
    // list of supported modes does.
    const std::string bulk_modes = "supported: single_chain_solution, amorphous_bulk, backbone_aligned_bulk";
    // Some edits break more than one rule. Without a solute there are no inputs and also zero
    // instances where a single chain needs one; with a solute and a component there are two. Two
    // blank output paths are each empty and also equal, which makes three errors. For the derived
    // md package, the manifest out/manifest.json yields out/manifest.md-ready.json, the very path
    // the coordinates are given. Case matters for box modes and an explicit format, but not for a
    // format taken from the extension, nor for ion names: " na+ " is recognised and fails only on
    // its charge.
    const std::vector<Case> cases = {
        {"wrong version", [](json& d) { d["schema_version"] = "vorn-pack.agent.v0"; },
         {{"E_CONFIG_VERSION", "/schema_version", "unsupported schema_version 'vorn-pack.agent.v0'; expected vorn-pack.agent.v1"}}},
        {"no input", [](json& d) { d.erase("solute"); },
         {{V, "/components", "provide one of components, solute, or polymer_build"},
          {V, "/components", "single_chain_solution requires exactly one total component instance"}}},
        {"two inputs", [](json& d) { d["components"] = {{{"name", "c"}, {"source", artifact({{"path", "c.pdb"}, {"kind", "gel"}})}}}; },
         {{V, "/components", "provide exactly one of components, solute, or polymer_build"},
          {V, "/components/0/source/artifact/kind", "unsupported component kind 'gel'"},
          {V, "/components", "single_chain_solution requires exactly one total component instance"}}},
        {"blank outputs", [](json& d) { d["outputs"] = {{"coordinates", "  "}, {"manifest", "  "}}; },
         {{V, "/outputs/coordinates", "outputs.coordinates cannot be empty"},
          {V, "/outputs/manifest", "outputs.manifest cannot be empty"},
          {V, "/outputs/manifest", "outputs.coordinates and outputs.manifest must differ"}}},
        {"inferred upper-case extension", [](json& d) { d["outputs"]["coordinates"] = "out.PDB"; }, {}},
        {"explicit upper-case format", [](json& d) { d["outputs"]["format"] = "PDB"; },
         {{V, "/outputs/format", "unsupported output format 'PDB'"}}},
        {"md package on coordinates", [](json& d) { d["outputs"]["md_package"] = "out/system.pdb"; },
         {{V, "/outputs/md_package", "outputs.md_package must differ from outputs.coordinates and outputs.manifest"}}},
        {"derived md package on coordinates", [](json& d) { d["outputs"]["coordinates"] = "out/manifest.md-ready.json"; d["outputs"]["format"] = "pdb"; },
         {{V, "/outputs/md_package", "outputs.md_package must differ from outputs.coordinates and outputs.manifest"}}},
        {"zero padding", [](json& d) { d["environment"]["box"]["padding_angstrom"] = 0; },
         {{V, "/environment/box/padding_angstrom", "padding mode requires positive padding_angstrom"}}},
        {"capital box mode", [](json& d) { d["environment"]["box"]["mode"] = "Padding"; },
         {{V, "/environment/box/mode", "unsupported box mode 'Padding' (box modes: padding, fixed_size)"}}},
        {"fixed size without size", [](json& d) { d["environment"]["box"] = {{"mode", "fixed_size"}, {"shape", "round"}}; },
         {{V, "/environment/box/size_angstrom", "fixed_size mode requires size_angstrom or target_density_g_cm3"},
          {V, "/environment/box/shape", "unsupported box shape 'round' (box shapes: cubic, orthorhombic)"}}},
        {"explicit without model", [](json& d) { d["environment"]["solvent"].erase("model"); },
         {{V, "/environment/solvent/model", "explicit solvent mode requires solvent.model"}}},
        {"unknown model", [](json& d) { d["environment"]["solvent"]["model"] = "tip4p"; },
         {{V, "/environment/solvent/model", "unsupported solvent model 'tip4p'"}}},
        {"absent solvent", [](json& d) { d["environment"].erase("solvent"); },
         {{V, "/environment/solvent/mode", "unsupported solvent mode ''"}}},
        {"same unknown cation and anion", [](json& d) { d["environment"]["ions"] = {{"cation", "X"}, {"anion", "X"}}; },
         {{V, "/environment/ions/cation", "unsupported cation 'X'"},
          {V, "/environment/ions/anion", "unsupported anion 'X'"},
          {V, "/environment/ions/anion", "cation and anion must differ"}}},
        {"charges of the wrong sign", [](json& d) { d["environment"]["ions"] = {{"cation", "Cl-"}, {"anion", " na+ "}}; },
         {{V, "/environment/ions/cation", "cation must have positive charge"},
          {V, "/environment/ions/anion", "anion must have negative charge"}}},
        {"negative legacy molarity", [](json& d) { d["environment"]["ions"] = {{"salt_molar", -1}}; },
         {{V, "/environment/ions/salt_molar", "salt_molar must be >= 0"}}},
        {"negative salt molarity", [](json& d) { d["environment"]["ions"] = {{"salt", {{"name", " NaCl "}, {"molar", -0.5}}}}; },
         {{V, "/environment/ions/salt/molar", "salt.molar must be >= 0"}}},
        {"unknown neutralizing ion while disabled", [](json& d) { d["environment"]["ions"] = {{"neutralize", {{"enabled", false}, {"with", "Xx"}}}}; },
         {{V, "/environment/ions/neutralize/with", "unsupported neutralize.with ion species 'Xx'"}}},
        {"salt without a form", [](json& d) { d["environment"]["ions"] = {{"salt", json::object()}}; },
         {{V, "/environment/ions/salt", "invalid config: ions.salt requires name, formula, or species"}}},
        {"salt and legacy together", [](json& d) { d["environment"]["ions"] = {{"salt", {{"name", "nacl"}}}, {"cation", "Na+"}}; },
         {{V, "/environment/ions/salt", "invalid config: use either ions.salt or legacy ions.salt_molar/cation/anion, not both"}}},
        {"broken catalog first, species unknown, no salt error",
         [](json& d) {
             // The template path must not exist, so that the catalog fails to load. Its error
             // comes first, and no ion is then known: Na+ and Cl-, recognised in other cases, are
             // reported as unsupported. The salt block sits beside a legacy cation, a clash
             // reported in the case before, but here no salt error follows. The neutralizing ion
             // is checked although neutralizing is disabled.
             d["environment"]["ions"] = {{"cation", "Na+"},
                                         {"neutralize", {{"enabled", false}, {"with", "Cl-"}}},
                                         {"salt", {{"name", "nacl"}, {"formula", "NaCl"}}},
                                         {"catalog", {{"ions", {{{"species", "Q+"}, {"template", "/nowhere/q.pdb"}, {"formula_symbol", "Q"},
                                                                 {"charge_e", 1}, {"mass_amu", 10}}}}}}};
         },
         {{V, "/environment/ions/catalog", "invalid config: ion registry entry 'Q+' template does not exist: /nowhere/q.pdb"},
          {V, "/environment/ions/cation", "unsupported cation 'Na+'"},
          {V, "/environment/ions/neutralize/with", "unsupported neutralize.with ion species 'Cl-'"}}},
        {"absent morphology", [](json& d) { d["environment"].erase("morphology"); },
         {{U, "/environment/morphology/mode", "morphology mode '' is not executable; " + bulk_modes}}},
        {"bulk in a padded box", [](json& d) { d["environment"]["morphology"]["mode"] = "amorphous_bulk"; },
         {{V, "/environment/box/mode", "amorphous_bulk requires fixed_size box mode"},
          {V, "/environment/box/size_angstrom", "amorphous_bulk requires size_angstrom or target_density_g_cm3"}}},
        {"aligned bulk without size or axis",
         [](json& d) {
             // The missing size is reported twice at the same pointer, once by the box rule and
             // once by the morphology rule. The base solute states no kind, so it does not count
             // as a polymer_chain either.
             d["environment"]["box"] = {{"mode", "fixed_size"}};
             d["environment"]["morphology"]["mode"] = "backbone_aligned_bulk";
         },
         {{V, "/environment/box/size_angstrom", "fixed_size mode requires size_angstrom or target_density_g_cm3"},
          {V, "/environment/box/size_angstrom", "backbone_aligned_bulk requires size_angstrom or target_density_g_cm3"},
          {V, "/environment/morphology/alignment_axis", "backbone_aligned_bulk requires alignment_axis"},
          {V, "/solute/kind", "backbone_aligned_bulk requires polymer_chain inputs"}}},
        {"density rules together", [](json& d) { d["environment"]["morphology"]["target_density_g_cm3"] = 0; },
         {{V, "/environment/morphology/target_density_g_cm3", "target_density_g_cm3 must be > 0"},
          {U, "/environment/morphology/target_density_g_cm3", "target_density_g_cm3 is only executable for bulk morphologies"},
          {U, "/environment/solvent/mode", "target_density_g_cm3 with explicit solvent currently requires fixed box size_angstrom"}}},
        {"signed upper-case axis", [](json& d) { d["environment"]["morphology"]["alignment_axis"] = " -Y "; }, {}},
        {"bad axis in single chain", [](json& d) { d["environment"]["morphology"]["alignment_axis"] = "w"; },
         {{V, "/environment/morphology/alignment_axis", "alignment_axis must be one of x, y, z, -x, -y, -z"}}},
        {"component faults",
         [](json& d) {
             // Neutralizing is switched on by a bare true here; elsewhere it is an object. It asks
             // each artifact for a charge manifest or a topology, which this one lacks. The count
             // of 0 is wrong in itself and also leaves the total at 0, so the single-chain rule
             // adds its error after those of the component.
             d.erase("solute");
             d["environment"]["ions"] = {{"neutralize", true}};
             d["components"] = {{{"name", " "}, {"count", 0}, {"source", artifact({{"path", ""}, {"kind", "gel"}})}}};
         },
         {{V, "/components/0/name", "component name cannot be empty"},
          {V, "/components/0/count", "component count must be >= 1"},
          {V, "/components/0/source/artifact/path", "artifact path cannot be empty"},
          {V, "/components/0/source/artifact/kind", "unsupported component kind 'gel'"},
          {V, "/components/0/source/artifact/charge_manifest", "neutralize requires component charge_manifest or topology"},
          {V, "/components", "single_chain_solution requires exactly one total component instance"}}},
        {"empty components", [](json& d) { d.erase("solute"); d["components"] = json::array(); },
         {{V, "/components", "components cannot be empty"},
          {V, "/components", "single_chain_solution requires exactly one total component instance"}}},
        {"two single components", [](json& d) {
             // Neither component gives a count, so each stands for one instance and the total is
             // 2.
             d.erase("solute");
             d["components"] = {{{"name", "a"}, {"source", artifact({{"path", "a.pdb"}})}}, {{"name", "b"}, {"source", artifact({{"path", "b.pdb"}})}}};
         },
         {{V, "/components", "single_chain_solution requires exactly one total component instance"}}},
        {"one component of two", [](json& d) {
             // The single-chain rule adds up counts, not entries: one entry with a count of 2
             // fails just as two entries do.
             d.erase("solute");
             d["components"] = {{{"name", "a"}, {"count", 2}, {"source", artifact({{"path", "a.pdb"}})}}};
         },
         {{V, "/components", "single_chain_solution requires exactly one total component instance"}}},
        {"one component of one", [](json& d) {
             // The accepted counterpart of the cases above: one entry with the default count gives
             // a total of 1, and the topology is enough for neutralizing without a charge
             // manifest.
             d.erase("solute");
             d["components"] = {{{"name", "a"}, {"source", artifact({{"path", "a.pdb"}, {"topology", "a.prmtop"}})}}};
             d["environment"]["ions"] = {{"neutralize", true}};
         },
         {}},
        {"missing component hand-off", [](json& d) {
             // The manifest path has to be absent on the machine running the test, because the
             // message ends with the system's own reason for the failed read. A blank path, as in
             // the last case of the table, is refused before that with a message of its own.
             d.erase("solute");
             d["components"] = json::array({json::object({{"name", "a"}, {"source", {{"kind", "polymer_build"}, {"polymer_build", {{"build_manifest", "/nowhere/m.json"}}}}}})});
         },
         {{V, "/components/0/source/polymer_build/build_manifest", "failed to read build manifest: No such file or directory"}}},
        {"solute faults", [](json& d) {
             // Naming an ion without an enabled key still switches neutralizing on, which is why
             // the charge error is expected. The earlier case with enabled set to false has no
             // charge source either and gets no such error.
             d["solute"] = {{"path", ""}, {"kind", "gel"}};
             d["environment"]["ions"] = {{"neutralize", {{"with", "Na+"}}}};
         },
         {{V, "/solute/path", "solute.path cannot be empty"},
          {V, "/solute/kind", "unsupported solute kind 'gel'"},
          {V, "/solute/charge_manifest", "neutralize requires solute.charge_manifest or solute.topology"}}},
        {"missing hand-off", [](json& d) { d.erase("solute"); d["polymer_build"] = {{"build_manifest", " "}}; },
         {{V, "/polymer_build/build_manifest", "polymer_build.build_manifest cannot be empty"}}},
    };
    // Each case edits a fresh copy, so no edit carries over into the next one. The label is
    // printed with a mismatch to tell the cases apart.
    for (const auto& c : cases) {
        json doc = valid_request();
        c.change(doc);
        EXPECT_EQ(validate(doc), c.expected) << c.label;
    }
}

// Two faults in separate sections show that the loader passes on the whole list and not just the
// first error. The run id must survive into the envelope even though the request is refused.
TEST(AgentValidation, LoadRejectsWithEveryErrorAndTheRunId) {
    json doc = valid_request();
    doc["run_id"] = "r1";
    doc["outputs"]["format"] = "PDB";
    doc["environment"]["box"]["shape"] = "round";
    const auto loaded = load_agent_request(doc.dump());
    // If the request were accepted, this get would throw and fail the test, so no separate check
    // of the alternative is needed.
    const auto& env = std::get<shared_contract::RunErrorEnvelope>(loaded);
    EXPECT_EQ(env.run_id, "r1");
    EXPECT_EQ(env.exit_code, 2);
    // Stops here on a wrong size, since the lines below index into the list.
    ASSERT_EQ(env.errors.size(), 2u);
    // The single error field repeats the first of the list: the output format, which is checked
    // before the box shape.
    EXPECT_EQ(env.error, env.errors[0]);
    EXPECT_EQ(env.errors[1].path, "/environment/box/shape");
    EXPECT_TRUE(std::holds_alternative<BuildRequest>(load_agent_request(valid_request().dump())));
}

// With no md package given, its path is built from the manifest: same directory, same stem, then
// .md-ready.json. An explicit path is returned as it stands.
TEST(AgentValidation, MdPackagePathAndAxes) {
    OutputRequest out;
    out.manifest = "runs/a/pack.json";
    EXPECT_EQ(resolved_md_package_path(out), "runs/a/pack.md-ready.json");
    // A manifest path that ends in a slash has no file name to take a stem from, so
    // system_manifest stands in for it.
    out.manifest = "runs/";
    EXPECT_EQ(resolved_md_package_path(out), "runs/system_manifest.md-ready.json");
    out.md_package = "x.json";
    EXPECT_EQ(resolved_md_package_path(out), "x.json");
    using Axis = std::array<float, 3>;
    // Blanks around the axis and its letter case are ignored, and a sign is optional. " -Y "
    // becomes the unit vector (0, -1, 0), while more than one letter gives an error in place of a
    // vector.
    EXPECT_EQ(std::get<Axis>(parse_alignment_axis(" -Y ")), (Axis{0, -1, 0}));
    EXPECT_EQ(std::get<Axis>(parse_alignment_axis("+z")), (Axis{0, 0, 1}));
    EXPECT_TRUE(std::holds_alternative<shared_contract::ErrorDetail>(parse_alignment_axis("xy")));
}

// The coordinates may end up in a path other than the one requested, so that path has to be
// compared again with the inputs and the other outputs. The test tries one free path, one that
// hits the input and one that hits the manifest.
TEST(AgentValidation, TheMmcifWrittenInPlaceOfAPdbIsHeldToTheRulesOfEveryOutput) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    const auto dir = std::filesystem::temp_directory_path() / ("vorn_pack_fallback_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The solute has to be a real file, because the request's own files are checked first and must
    // give no error.
    std::ofstream(dir / "solute.cif") << "data_x\n";
    json doc = valid_request();
    doc["solute"]["path"] = (dir / "solute.cif").string();
    doc["outputs"] = {{"coordinates", (dir / "out" / "system.pdb").string()}, {"manifest", (dir / "out" / "manifest.json").string()}};
    const auto read = read_build_request(doc);
    // This refers into the variant above, which must stay alive as long as the request is used.
    const BuildRequest& request = std::get<BuildRequest>(read);
    EXPECT_EQ(request_files_error(request), std::nullopt);
    EXPECT_EQ(coordinates_fallback_error(request, (dir / "out" / "system.cif").string()), std::nullopt);
    // The path goes into out and back up again, so it is spelled differently from the solute path
    // but names the same file. Comparing the strings alone would miss the clash.
    const auto input = coordinates_fallback_error(request, (dir / "out" / ".." / "solute.cif").string());
    ASSERT_TRUE(input);
    // The error points at the coordinates output, the setting the path came from, and names the
    // other side of the clash in its message.
    EXPECT_EQ(input->path, "/outputs/coordinates");
    EXPECT_NE(input->message.find("names the same file as input `/solute/path`"), std::string::npos) << input->message;
    // The manifest need not have been written for this: the clash is between two paths of the
    // request, and the message says output where the one above says input.
    const auto output = coordinates_fallback_error(request, (dir / "out" / "manifest.json").string());
    ASSERT_TRUE(output);
    EXPECT_NE(output->message.find("names the same file as output `/outputs/manifest`"), std::string::npos) << output->message;
    std::filesystem::remove_all(dir);
}

}  // namespace

}  // namespace agent_validation_test
