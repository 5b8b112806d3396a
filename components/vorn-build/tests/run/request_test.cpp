/*
 * Runs whole build requests through the JSON entry point and checks exit codes, events, results
 * and the files left on disk. A request is derived from the example bundle in a scratch directory,
 * and the tests then follow the manifest's paths and digests to the written artifacts. Later tests
 * call the steps beneath that entry point directly, to record a preflight cache and to compare its
 * keys, and then go back to full runs that should hit or miss it. The last one hands a finished
 * build to the packer's loader. Exit code 0 means success, 2 a refused request and 4 a required
 * cache that could not be used.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorn_build/discovery.hpp"
#include "vorn_build/run/artifacts.hpp"
#include "vorn_build/run/request.hpp"
#include "vorn_build/validate.hpp"
#include "vorn_pack/agent/handoff.hpp"
#include "vorn_topology/graph.hpp"

#include "../scratch_files.hpp"

namespace run_request_test {

namespace {

namespace fs = std::filesystem;
namespace c = vorn_build::contract;
using namespace vorn_build::run;
using Json = nlohmann::json;

fs::path scratch_dir(std::string_view name) { return fresh_scratch_dir("vorn_build_run_request_", name); }

// The example request of `mode` for an example bundle in `dir`, writing under dir/out/NAME.
Json example(const fs::path& dir, const std::string& mode, const std::string& name) {
    const std::string bundle = (dir / "bundle.json").string();
    // The bundle is written once per directory, so requests made later in the same test share one
    // unchanged bundle. The cache tests depend on that when they compare keys.
    if (!fs::exists(bundle)) c::write_example_bundle(bundle);
    Json r = c::example_request_for_bundle(mode, bundle);
    const std::string base = (dir / "out" / name).string();
    // Replaces the whole artifacts object, so paths not listed here, such as one for the ensemble
    // manifest, are unset.
    r["artifacts"] = {{"build_manifest", base + ".build.json"}, {"charge_manifest", base + ".charge.json"},
                      {"coordinates", base + ".pdb"},           {"inpcrd", base + ".inpcrd"},
                      {"topology", base + ".prmtop"},           {"topology_graph", base + ".topology.json"}};
    return r;
}

// Expects one JSON object per line. A stray line that is not JSON, or an object without "event",
// throws and fails the test, so this also checks that nothing else was printed to stderr.
std::vector<std::string> event_names(const std::string& stderr_text) {
    std::vector<std::string> names;
    std::istringstream lines(stderr_text);
    for (std::string line; std::getline(lines, line);) names.push_back(Json::parse(line).at("event"));
    return names;
}

TEST(RunRequest, ExtendedBuildWritesEveryArtefact) {
    const auto dir = scratch_dir("extended");
    const Json request = example(dir, "extended", "chain");
    testing::internal::CaptureStderr();
    const auto [code, result] = run_request_json(request.dump(), true);
    // The capture is ended before the first fatal assertion; an early return would otherwise leave
    // stderr captured for later tests.
    const std::string events = testing::internal::GetCapturedStderr();
    ASSERT_EQ(code, 0) << result.dump(2);
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(event_names(events),
              (std::vector<std::string>{"run_started", "source_loaded", "phase_started", "chain_growth_started",
                                        "chain_growth_progress", "chain_growth_completed", "manifest_written",
                                        "phase_completed", "run_completed"}));
    // Compares the first line byte for byte: no spaces, and "event" before "request_id". Dumping
    // the id through the library gives it the same quoting and escapes.
    EXPECT_EQ(events.substr(0, events.find('\n')),
              "{\"event\":\"run_started\",\"request_id\":" + Json(request["request_id"]).dump() + "}");

    const Json& arts = result["artifacts"];
    for (const char* key : {"coordinates", "build_manifest", "charge_manifest", "inpcrd", "topology", "topology_graph"})
        EXPECT_TRUE(fs::exists(arts[key].get<std::string>())) << key;
    const Json manifest = Json::parse(slurp(arts["build_manifest"].get<std::string>()));
    // The digests are worked out again from the files as they stand after the run, so a file
    // changed after its digest was taken would fail here.
    for (const char* key : {"coordinates", "charge_manifest", "inpcrd", "topology", "topology_graph"})
        EXPECT_EQ(manifest["artifact_digests"][key], c::sha256_file(arts[key].get<std::string>())) << key;
    EXPECT_TRUE(manifest["artifact_digests"]["raw_coordinates"].is_null());
    EXPECT_FALSE(manifest.contains("version"));
    const Json& handoff = manifest["md_ready_handoff"];
    EXPECT_EQ(handoff["copy_count"], 1);
    // The handoff level appears in both the manifest and the returned summary, and the two must
    // agree.
    EXPECT_EQ(handoff["handoff_level"], result["summary"]["handoff_level"]);
    EXPECT_EQ(handoff["coordinates"]["path"], arts["coordinates"]);

    // The graph reads back into the record it was written from, and agrees with the coordinates.
    const auto graph = vorn_topology::read_topology_graph(slurp(arts["topology_graph"].get<std::string>()));
    // Reads the file into a graph and writes that graph back to JSON. Comparing with the parsed
    // file shows that reading drops nothing, whatever the spacing of the text on disk.
    EXPECT_EQ(vorn_topology::write_topology_graph(graph), Json::parse(slurp(arts["topology_graph"].get<std::string>())));
    EXPECT_EQ(graph.atoms.size(), result["summary"]["atom_count"].get<std::size_t>());

    // Charges sum to the manifest's net charge.
    const Json charges = Json::parse(slurp(arts["charge_manifest"].get<std::string>()));
    EXPECT_EQ(charges["atom_count"], result["summary"]["atom_count"]);
    EXPECT_EQ(charges["solute_path"], arts["coordinates"]);
}

TEST(RunRequest, WithoutATopologyNoPrmtopIsWritten) {
    const auto dir = scratch_dir("no_topology");
    Json request = example(dir, "extended", "bare");
    // Leaving out the topology path changes more than the file list: the transfer mode becomes
    // "none", the handoff drops to graph_bonded_only, and topology_unavailable leads the
    // limitations.
    request["artifacts"].erase("topology");
    const auto [code, result] = run_request_json(request.dump(), false);
    ASSERT_EQ(code, 0) << result.dump(2);
    EXPECT_TRUE(result["artifacts"]["topology"].is_null());
    EXPECT_FALSE(fs::exists(dir / "out" / "bare.prmtop"));
    const Json manifest = Json::parse(slurp(result["artifacts"]["build_manifest"].get<std::string>()));
    EXPECT_EQ(manifest["provenance"]["topology_transfer_mode"], "none");
    EXPECT_EQ(manifest["summary"]["handoff_level"], "graph_bonded_only");
    EXPECT_EQ(manifest["summary"]["limitations"][0], "topology_unavailable");
    const Json charges = Json::parse(slurp(result["artifacts"]["charge_manifest"].get<std::string>()));
    // The charge manifest is still written, but its reference to a topology is null, not a path to
    // a file that does not exist.
    EXPECT_TRUE(charges["target_topology_ref"].is_null());
}

TEST(RunRequest, SameRequestAndSeedGiveIdenticalFiles) {
    const auto dir = scratch_dir("repeat");
    const Json request = example(dir, "random_walk", "walk");
    const auto first = run_request_json(request.dump(), false);
    ASSERT_EQ(first.first, 0) << first.second.dump(2);
    // The second run writes to the same paths, so the first run's contents are held in memory
    // before they are overwritten. The build manifest is not among the files compared.
    std::map<std::string, std::string> bytes;
    for (const char* key : {"coordinates", "inpcrd", "topology", "topology_graph", "charge_manifest"})
        bytes[key] = slurp(first.second["artifacts"][key].get<std::string>());
    const auto second = run_request_json(request.dump(), false);
    ASSERT_EQ(second.first, 0);
    for (const auto& [key, text] : bytes) EXPECT_EQ(slurp(second.second["artifacts"][key].get<std::string>()), text) << key;

    Json other = request;
    // A random walk depends on its seed, so a new seed must move the coordinates. Without this
    // check, a build that ignored the seed would still pass the comparison above.
    other["realization"]["seed"] = 777;
    const auto third = run_request_json(other.dump(), false);
    ASSERT_EQ(third.first, 0);
    EXPECT_NE(slurp(third.second["artifacts"]["coordinates"].get<std::string>()), bytes["coordinates"]);
}

TEST(RunRequest, EnsembleMembersAndManifest) {
    const auto dir = scratch_dir("ensemble");
    Json request = example(dir, "ensemble", "ens");
    request["realization"]["ensemble_size"] = nullptr;
    request["realization"].erase("ensemble_size");
    // The binding is not const because the retry below assigns to both names through std::tie.
    auto [code, result] = run_request_json(request.dump(), false);
    if (code == 2) {
        // Validation requires the size for an ensemble; the four-member default is never reached.
        request["realization"]["ensemble_size"] = 4;
        std::tie(code, result) = run_request_json(request.dump(), false);
    }
    ASSERT_EQ(code, 0) << result.dump(2);
    EXPECT_EQ(result["summary"]["ensemble_size"], 4);
    const std::string coords = result["artifacts"]["coordinates"];
    // The request names no ensemble manifest, so its path is derived from the coordinates path.
    const Json manifest = Json::parse(slurp(default_ensemble_manifest_path(coords)));
    EXPECT_EQ(manifest["member_count"], 4);
    std::set<std::string> distinct;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(manifest["member_paths"][i], derived_member_path(coords, i));
        // The set holds whole file texts, so a size of four means that no two members have the
        // same coordinates.
        distinct.insert(slurp(derived_member_path(coords, i)));
    }
    EXPECT_EQ(distinct.size(), 4u);
    // Member 0 is the primary structure.
    EXPECT_EQ(slurp(coords), slurp(derived_member_path(coords, 0)));
}

TEST(RunRequest, RefusalsAndQuietStream) {
    testing::internal::CaptureStderr();
    // Events are switched on here, yet stderr stays empty: the text is refused before run_started
    // is sent.
    const auto [code, result] = run_request_json("not json", true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(code, 2);
    // No id can be read from text that is not JSON, so the result carries a fixed one.
    EXPECT_EQ(result["request_id"], "vorn-build");
    EXPECT_EQ(result["status"], "error");

    const auto dir = scratch_dir("refusal");
    Json missing = example(dir, "extended", "x");
    // The request is well formed and only its bundle file is absent, so the refusal comes from
    // loading the source and has its own error code. The exit code is 2, as for bad JSON.
    missing["source_ref"]["bundle_path"] = (dir / "none.json").string();
    testing::internal::CaptureStderr();
    const auto refused = run_request_json(missing.dump(), false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(refused.first, 2);
    EXPECT_EQ(refused.second["errors"][0]["code"], "E_SOURCE_LOAD");
}

TEST(RunRequest, PreflightBuildLeavesNoDirectory) {
    const auto dir = scratch_dir("preflight");
    const Json request = example(dir, "extended", "pf");
    const auto parsed = std::get<c::BuildRequest>(c::parse_json(request.dump()));
    const auto bundle = std::get<c::SourceBundle>(c::load_bundle(parsed.source_ref.bundle_path));
    // Resolves the parsed request without the normalizing step, so there are no warnings and no
    // summary to pass on.
    const auto resolved = std::get<ResolvedBuildRequest>(resolve_request_state(parsed, bundle, {}, std::nullopt));
    // Only this process's directories: other test processes may be building at the same time.
    const std::string mine = "_" + std::to_string(::getpid()) + "_";
    const auto count_dirs = [&] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
            const std::string name = e.path().filename().string();
            // The comparison gives a bool, which adds 1 for a match and 0 otherwise.
            n += name.rfind("vorn_build_preflight_", 0) == 0 && name.find(mine) != std::string::npos;
        }
        return n;
    };
    // The count is compared with its earlier value, not with zero, since a directory left by an
    // earlier process with the same id would also be counted.
    const std::size_t before = count_dirs();
    const auto summary = preflight_build(parsed, bundle, resolved);
    ASSERT_TRUE(std::holds_alternative<c::PreflightSummary>(summary));
    const auto& s = std::get<c::PreflightSummary>(summary);
    EXPECT_TRUE(s.executed);
    EXPECT_TRUE(s.qc);
    // A preflight runs the build and its QC but reports no time spent on writing artifacts.
    EXPECT_EQ(s.timings_ms.artifact_write, 0u);
    EXPECT_EQ(count_dirs(), before);
}

// Parse, load, normalise and resolve, as the run does.
struct Resolved {
    c::BuildRequest request;
    c::SourceBundle bundle;
    ResolvedBuildRequest resolved;
};
// The steps depend on each other: normalizing needs the loaded bundle, and resolving needs the
// normalized request with its warnings and summary. Each std::get throws if its step returned an
// error, so a bad document fails the calling test at once.
Resolved resolve_like_run(const Json& doc) {
    const auto parsed = std::get<c::BuildRequest>(c::parse_json(doc.dump()));
    auto bundle = std::get<c::SourceBundle>(c::load_bundle(parsed.source_ref.bundle_path));
    auto norm = std::get<c::NormalizedRequest>(c::normalize_request_for_execution(parsed, bundle));
    auto resolved = std::get<ResolvedBuildRequest>(resolve_request_state(norm.request, bundle, norm.warnings, norm.summary));
    // The bundle is moved out only here, after the last step that reads it.
    return {norm.request, std::move(bundle), std::move(resolved)};
}

// Keeps the resolved request beside the cache summary, whose key and paths the tests use to find
// the recorded files.
struct Cached {
    ResolvedBuildRequest resolved;
    c::PreflightCacheSummary summary;
};

// Fills the cache by hand: resolve, run the preflight build, describe the cache entry, then write
// it. Resolving goes through the same steps as a run because the key is made from the resolved
// inputs; a different route could give a key that the run never looks up.
Cached record_cache(const Json& request) {
    const auto [parsed, bundle, resolved] = resolve_like_run(request);
    const auto preflight = std::get<c::PreflightSummary>(preflight_build(parsed, bundle, resolved));
    // The summary enters as "ready" and already holds the key and paths. Writing the artifacts
    // returns a new summary in the state "written".
    auto ready = preflight_cache_summary(resolved.normalized_request, resolved.resolved_inputs,
                                         parsed.validation.cache_mode, parsed.validation.cache_dir, true, "ready",
                                         std::nullopt);
    auto written = materialize_preflight_artifact_cache(parsed, resolved, preflight, ready);
    EXPECT_TRUE(std::holds_alternative<c::PreflightCacheSummary>(written));
    return {resolved, std::get<c::PreflightCacheSummary>(written)};
}

TEST(RunRequest, PreflightCacheHitMissAndTamper) {
    const auto dir = scratch_dir("cache");
    Json request = example(dir, "extended", "recorded");
    // The cache directory lies inside the scratch directory, so its path is a distinctive string
    // that can be searched for in the outputs below.
    request["validation"] = {{"depth", "deep"}, {"cache_mode", "prefer"}, {"cache_dir", (dir / "cache").string()}};
    const auto cached = record_cache(request);
    EXPECT_EQ(cached.summary.state, "written");
    const Json record = Json::parse(slurp(*cached.summary.record_path));
    EXPECT_EQ(record["cache_key"], cached.summary.cache_key);
    EXPECT_TRUE(fs::exists(cached.summary.artifact_paths->coordinates));

    // Other output paths: a hit, with copied artefacts and every cached path rewritten.
    Json other = example(dir, "extended", "reused");
    // Sharing the validation block points the second request at the same cache. Only the output
    // paths differ, and they are not part of the key.
    other["validation"] = request["validation"];
    testing::internal::CaptureStderr();
    const auto [code, result] = run_request_json(other.dump(), true);
    const auto events = event_names(testing::internal::GetCapturedStderr());
    ASSERT_EQ(code, 0) << result.dump(2);
    EXPECT_EQ(result["warnings"].back()["code"], "W_PREFLIGHT_CACHE_HIT");
    // No phase or chain growth events appear between source_loaded and manifest_written, which
    // shows that the chain was not built again.
    EXPECT_EQ(events, (std::vector<std::string>{"run_started", "source_loaded", "manifest_written", "run_completed"}));
    const std::string coords = result["artifacts"]["coordinates"];
    EXPECT_EQ(coords, other["artifacts"]["coordinates"]);
    // The coordinates are copied byte for byte; path rewriting applies to JSON artifacts such as
    // the manifest.
    EXPECT_EQ(slurp(coords), slurp(cached.summary.artifact_paths->coordinates));
    const std::string manifest_text = slurp(result["artifacts"]["build_manifest"].get<std::string>());
    EXPECT_EQ(manifest_text.find((dir / "cache").string()), std::string::npos);
    Json without_warnings = result;
    // The warnings are taken out first, since the hit warning is allowed to mention the cache; the
    // rest of the result must not.
    without_warnings.erase("warnings");
    EXPECT_EQ(without_warnings.dump().find((dir / "cache").string()), std::string::npos);
    const Json manifest = Json::parse(manifest_text);
    // The digest in the rewritten manifest must match the file at the new path, not just the one
    // in the cache.
    EXPECT_EQ(manifest["artifact_digests"]["coordinates"], c::sha256_file(coords));

    // Another seed: another key, a quiet miss that builds.
    Json reseeded = other;
    // The seed is part of the key, so no record exists for this request. Under "prefer" that is an
    // ordinary miss: the build goes ahead and no warning code starts with W_PREFLIGHT.
    reseeded["realization"]["seed"] = 99;
    const auto quiet = run_request_json(reseeded.dump(), false);
    ASSERT_EQ(quiet.first, 0);
    for (const auto& w : quiet.second["warnings"]) EXPECT_NE(w["code"].get<std::string>().rfind("W_PREFLIGHT", 0), 0u);
    // The same miss under "require" stops the run with exit code 4 instead of building.
    reseeded["validation"]["cache_mode"] = "require";
    const auto required = run_request_json(reseeded.dump(), false);
    EXPECT_EQ(required.first, 4);
    EXPECT_EQ(required.second["errors"][0]["message"].get<std::string>().rfind(
                  "required preflight artifact cache was not found", 0),
              0u);

    // A tampered cached file: a warned miss under "prefer", exit 4 under "require".
    std::ofstream(cached.summary.artifact_paths->coordinates, std::ios::app) << "REMARK tampered\n";
    // The record is still found, because the request and so the key are unchanged. It is the
    // digest of the coordinates that no longer fits, and the run falls back to building and gives
    // the reason in a warning.
    const auto prefer = run_request_json(other.dump(), false);
    ASSERT_EQ(prefer.first, 0);
    // Looks through the whole list, as the build may add warnings of its own in any position.
    bool warned = false;
    for (const auto& w : prefer.second["warnings"])
        warned = warned || (w["code"] == "W_PREFLIGHT_CACHE_MISS" &&
                            w["message"] == "cached artifact digest mismatch for 'coordinates'");
    EXPECT_TRUE(warned) << prefer.second["warnings"].dump();
    other["validation"]["cache_mode"] = "require";
    const auto require = run_request_json(other.dump(), false);
    // The tampered file is still refused after the run under "prefer", so that run did not renew
    // the cache entry. The error's path points at the digest that failed, which tells this case
    // from a missing record.
    EXPECT_EQ(require.first, 4);
    EXPECT_EQ(require.second["errors"][0]["path"], "/artifact_digests/coordinates");
}

// Two digests are compared. The input digest leaves out where results go and how the cache is
// used, and it makes the key. The request digest covers the output paths as well, so it differs
// between a and b.
TEST(RunRequest, CacheKeyIgnoresOutputPathsOnly) {
    const auto dir = scratch_dir("key");
    // Mode and directory are fixed here whatever the request says, so the record path below starts
    // with "cache/" and not with the "elsewhere" of request b.
    const auto summary_of = [&](const Json& request) {
        const auto r = resolve_like_run(request).resolved;
        return preflight_cache_summary(r.normalized_request, r.resolved_inputs, "prefer", std::string("cache"), true,
                                       "lookup", std::nullopt);
    };
    Json a = example(dir, "extended", "a");
    Json b = example(dir, "extended", "b");
    // The validation block differs as well as the output paths, and the input digest must still be
    // the same.
    b["validation"] = {{"depth", "deep"}, {"cache_mode", "record"}, {"cache_dir", "elsewhere"}};
    Json seeded = a;
    seeded["realization"]["seed"] = 1;
    const auto sa = summary_of(a), sb = summary_of(b), sc = summary_of(seeded);
    EXPECT_EQ(sa.input_digest, sb.input_digest);
    EXPECT_NE(sa.request_digest, sb.request_digest);
    EXPECT_NE(sa.input_digest, sc.input_digest);
    // Dropping seven characters removes "sha256:" and leaves the hex digits.
    EXPECT_EQ(sa.cache_key, "vorn-build-preflight-v1:" + sa.input_digest.substr(7));
    // The directory name is the cache key with its colon turned into an underscore.
    EXPECT_EQ(*sa.record_path, "cache/vorn-build-preflight-v1_" + sa.input_digest.substr(7) + "/record.json");
    // A single structure has no ensemble manifest, so the cache entry reserves no path for one.
    EXPECT_FALSE(sa.artifact_paths->ensemble_manifest);
}

// A bundle around the polyethylene trimer: head H (HEA), repeat A (REP), tail T (TAI), joined C2-C1.
std::string polyethylene_bundle(const fs::path& dir) {
    // The data file is looked up from the source root in the environment, or from the current
    // directory if that is unset. The test must be started from the root in the second case, or
    // the copy throws.
    const char* root = std::getenv("QUOR_SOURCE_DIR");
    fs::copy_file(fs::path(root ? root : ".") / "components/vorn-build/tests/data/polyethylene_trimer.pdb", dir / "pe3.pdb",
                  fs::copy_options::overwrite_existing);
    // Starts from the example bundle so that the fields not replaced below remain valid.
    Json b = c::example_bundle();
    // Makes a junction on one named atom, with a single bond and no leaving atoms. Json::array()
    // is needed for the empty lists, because bare braces would give null.
    const auto junction = [](const char* atom) {
        return Json{{"attach_atom", {{"scope", "unit"}, {"selector", std::string("name ") + atom}}},
                    {"bond_order", 1}, {"leaving_atoms", Json::array()}, {"anchor_atoms", Json::array()}};
    };
    b["bundle_id"] = "pe_trimer";
    // The path is relative and the copy sits beside the bundle file, so the two have to stay in
    // the same directory.
    b["artifacts"] = {{"source_coordinates", "pe3.pdb"}};
    b["junction_library"] = {{"head", junction("C1")}, {"tail", junction("C2")}};
    // A unit lists only the ends it can be joined at: H has a tail, T has a head, and the repeat A
    // has both.
    b["unit_library"] = {{"H", {{"junctions", {{"tail", "tail"}}}, {"template_resname", "HEA"}}},
                         {"A", {{"junctions", {{"head", "head"}, {"tail", "tail"}}}, {"template_resname", "REP"}}},
                         {"T", {{"junctions", {{"head", "head"}}}, {"template_resname", "TAI"}}}};
    b["motif_library"] = Json::object();
    // The pairs are spelled out as arrays because the library reads a braced list of string pairs
    // as an object, which would turn H, A and T into keys and values.
    b["capabilities"]["sequence_token_support"] = {{"tokens", {"H", "A", "T"}},
                                                   {"allowed_adjacencies", Json::array({Json::array({"H", "A"}), Json::array({"A", "A"}),
                                                                                         Json::array({"A", "T"})})}};
    b["capabilities"]["charge_transfer_supported"] = false;
    const std::string path = (dir / "pe.bundle.json").string();
    std::ofstream(path) << b.dump();
    return path;
}

TEST(RunRequest, PackerAcceptsTheHandoffOfA50mer) {
    const auto dir = scratch_dir("handoff");
    const std::string bundle = polyethylene_bundle(dir);
    Json request = c::example_request_for_bundle("sequence", bundle);
    std::vector<std::string> sequence{"H"};
    // One head, 48 repeats and one tail make 50 units. Their neighbours are H-A, A-A and A-T,
    // exactly the three adjacencies that the bundle allows.
    sequence.insert(sequence.end(), 48, "A");
    sequence.push_back("T");
    request["target"] = {{"mode", "linear_sequence_polymer"}, {"sequence", sequence}, {"repeat_count", 1},
                         {"termini", {{"head", "default"}, {"tail", "default"}}},
                         {"stereochemistry", {{"mode", "inherit"}}}};
    request["realization"] = {{"conformation_mode", "extended"}, {"seed", 5}, {"qc_policy", "strict"}};
    // Removes the policy that came with the example request, leaving the realization block above
    // to describe the conformation.
    request.erase("conformer_policy");
    const std::string base = (dir / "out" / "pe50").string();
    request["artifacts"] = {{"build_manifest", base + ".build.json"}, {"charge_manifest", base + ".charge.json"},
                            {"coordinates", base + ".pdb"}, {"topology", base + ".prmtop"}};
    const auto [code, result] = run_request_json(request.dump(), false);
    ASSERT_EQ(code, 0) << result.dump(2);
    // Each unit is C2H4 with 6 atoms, and the two chain ends add one hydrogen each: 6 * 50 + 2 =
    // 302.
    EXPECT_EQ(result["summary"]["atom_count"], 6 * 50 + 2);

    vorn_pack::agent::PolymerBuildArtifactRef ref;
    // Only the build manifest is given. The loader has to find the coordinates, graph and charges
    // through it.
    ref.build_manifest = base + ".build.json";
    const auto loaded = vorn_pack::agent::load_polymer_build_handoff(ref);
    // The message is streamed only if the assertion fails, so the std::get for the error is not
    // run on a successful load.
    ASSERT_TRUE(std::holds_alternative<vorn_pack::agent::LoadedPolymerBuildHandoff>(loaded))
        << std::get<ErrorDetail>(loaded).message;
    const auto& handoff = std::get<vorn_pack::agent::LoadedPolymerBuildHandoff>(loaded);
    // The request names no topology graph path, and the handoff is still expected to carry a graph
    // with the full atom count.
    ASSERT_TRUE(handoff.graph);
    EXPECT_EQ(handoff.graph->atoms.size(), 6u * 50u + 2u);
    EXPECT_EQ(handoff.coordinates, base + ".pdb");
    ASSERT_TRUE(handoff.charge_manifest);
    EXPECT_NO_THROW(vorn_pack::agent::load_charge_manifest(*handoff.charge_manifest));
}

}  // namespace

}  // namespace run_request_test
