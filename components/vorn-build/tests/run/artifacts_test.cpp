/*
 * Checks the run layer's artifact helpers one by one, with no polymer built: path and seed
 * derivation, digests and summaries, handoff levels, warnings, chain alignment and the force field
 * copy. Most tests feed small literal inputs to a free function and compare the exact result,
 * often from a table of cases. The digest and copy tests do touch the disk and work in a scratch
 * directory named for the test. Exact strings such as warning codes, paths and messages are part
 * of what is checked, so rewording one in the library means changing it here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "vorn_build/polymer/qc.hpp"
#include "vorn_build/run/artifacts.hpp"
#include "vorn_build/validate.hpp"

#include "../scratch_files.hpp"

namespace run_artifacts_test {

namespace {

namespace fs = std::filesystem;
using namespace vorn_build::run;
using vorn_build::polymer::BuildQcReport;

fs::path scratch_dir(std::string_view name) { return fresh_scratch_dir("vorn_build_run_", name); }

// Indexes count from 0 and file numbers from 1, padded to three digits but not cut to them: index
// 9 gives 010 and 999 gives 1000. Just the last extension is dropped, so run.final.pdb keeps
// run.final. A base without a file name, either empty or "/", falls back to ./polymer.
TEST(RunPaths, MemberAndEnsembleManifestPaths) {
    const struct {
        std::string base;
        std::size_t index;
        std::string member;
        std::string manifest;
    } cases[] = {
        {"out/chain.pdb", 0, "out/chain.member_001.pdb", "out/chain.ensemble.json"},
        {"out/chain.pdb", 9, "out/chain.member_010.pdb", "out/chain.ensemble.json"},
        {"out/chain.pdb", 999, "out/chain.member_1000.pdb", "out/chain.ensemble.json"},
        {"chain.pdb", 0, "chain.member_001.pdb", "chain.ensemble.json"},
        {"out/chain", 0, "out/chain.member_001.pdb", "out/chain.ensemble.json"},
        {"run.final.pdb", 1, "run.final.member_002.pdb", "run.final.ensemble.json"},
        {"", 0, "./polymer.member_001.pdb", "./polymer.ensemble.json"},
        {"/", 0, "./polymer.member_001.pdb", "./polymer.ensemble.json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(derived_member_path(c.base, c.index), c.member) << c.base;
        EXPECT_EQ(default_ensemble_manifest_path(c.base), c.manifest) << c.base;
    }
    // With a count of one the requested path is used unchanged. With four, index 3 gets the
    // derived name ending in 004.
    EXPECT_EQ(member_path(1, 0, "out/chain.pdb"), "out/chain.pdb");
    EXPECT_EQ(member_path(4, 3, "out/chain.pdb"), "out/chain.member_004.pdb");
}

// The seed grows by 7919 per member, so index 3 adds 3 * 7919 = 23757. The sum is unsigned 64-bit
// and wraps: the largest value plus 7919 is 7918. Member 0 keeps the request's own seed.
TEST(RunPaths, MemberSeedsWrap) {
    EXPECT_EQ(member_seed(42, 0), 42u);
    EXPECT_EQ(member_seed(42, 3), 42u + 23757u);
    EXPECT_EQ(member_seed(std::numeric_limits<std::uint64_t>::max(), 1), 7918u);
}

TEST(RunPaths, PathMapAndRewriting) {
    // These three paths are the whole map when nothing else is set: an optional path left unset
    // gets no entry, not an empty one.
    ArtifactRequest only;
    only.coordinates = "a.pdb";
    only.build_manifest = "m.json";
    only.charge_manifest = "c.json";
    EXPECT_EQ(artifact_path_map(only).size(), 3u);

    ArtifactRequest full = only;
    full.topology = "t.prmtop";
    full.topology_graph = "g.json";
    const auto map = artifact_path_map(full);
    std::vector<std::string> keys;
    for (const auto& [k, v] : map) keys.push_back(k);
    // The expected keys are in alphabetical order, so the comparison pins the iteration order as
    // well as the content.
    EXPECT_EQ(keys, (std::vector<std::string>{"build_manifest", "charge_manifest", "coordinates", "topology",
                                              "topology_graph"}));

    // A replacement applies to string values that match in full, at any depth shown here. The
    // object key "a.pdb" stays, "dir/a.pdb" is not touched although it ends in the same name, and
    // the number and the null pass through.
    nlohmann::json doc = {{"a.pdb", "a.pdb"}, {"nested", {{"list", {"a.pdb", "dir/a.pdb", 1, nullptr}}}}};
    replace_json_path_strings(doc, {{"a.pdb", "b.pdb"}});
    EXPECT_EQ(doc, nlohmann::json({{"a.pdb", "b.pdb"}, {"nested", {{"list", {"b.pdb", "dir/a.pdb", 1, nullptr}}}}}));
}

TEST(RunArtifacts, DigestsAndCanonicalSummary) {
    const auto dir = scratch_dir("digests");
    const std::string coords = (dir / "c.pdb").string();
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // digest is taken.
    std::ofstream(coords) << "ATOM\n";
    ArtifactRequest a;
    a.coordinates = coords;
    a.build_manifest = (dir / "m.json").string();
    // This path and the topology path are set but no file is written there, which tells a missing
    // file from an unset path in the checks below.
    a.charge_manifest = (dir / "missing.json").string();
    a.topology = (dir / "absent.prmtop").string();
    const auto d = artifact_digests_value(a);
    EXPECT_EQ(d.size(), 8u);
    // The digests are stored inside the build manifest, which therefore cannot hold a digest of
    // itself.
    EXPECT_FALSE(d.contains("build_manifest"));
    EXPECT_EQ(d["coordinates"], vorn_build::contract::sha256_file(coords));
    // Seven characters for the prefix "sha256:" and 64 hex digits.
    EXPECT_EQ(d["coordinates"].get<std::string>().size(), 7u + 64u);
    // An unset path and a set path whose file does not exist both give null, with the key still
    // present. Digests must therefore be taken after the files are written, or an output would be
    // recorded as null.
    for (const char* key : {"raw_coordinates", "charge_manifest", "inpcrd", "topology", "topology_graph",
                            "ensemble_manifest", "forcefield_ref"})
        EXPECT_TRUE(d[key].is_null()) << key;

    // A string under an artifact key becomes a placeholder made from that key, so summaries that
    // differ in output paths alone compare equal. Null stays null, and a key that names no
    // artifact keeps its value.
    nlohmann::json summary = {{"coordinates", "x.pdb"}, {"topology", nullptr}, {"other", "y"}};
    canonicalize_artifact_summary(summary);
    EXPECT_EQ(summary, nlohmann::json({{"coordinates", "<artifact:coordinates>"}, {"topology", nullptr}, {"other", "y"}}));
    // The braces make an array holding one string. A value that is not an object is left as it
    // was, even if it contains an artifact key's name.
    nlohmann::json list = {"coordinates"};
    canonicalize_artifact_summary(list);
    EXPECT_EQ(list, nlohmann::json({"coordinates"}));
}

TEST(RunArtifacts, HandoffLevels) {
    BuildQcReport clean;
    // The two reports sit on either side of the distance limit: 1.2 still passes and 1.19 adds
    // conformer_not_production_minimized on the synthetic route.
    clean.min_nonbonded_distance_angstrom = 1.2f;
    BuildQcReport close = clean;
    close.min_nonbonded_distance_angstrom = 1.19f;
    using R = TopologyRoute;
    // The level is the strongest claim the inputs allow, and the limitations come in a fixed order
    // that the vector comparison checks. Salvage or missing charges pull a transferred topology
    // down to graph_bonded_only, while an unreliable source on the forcefield route is listed
    // without lowering the level. The quality match is case-sensitive: "risky" adds
    // training_source_risky, "Risky" does not.
    const struct {
        R route;
        bool ff, charge, salvaged;
        std::string quality;
        const BuildQcReport* qc;
        std::string level;
        std::vector<std::string> limitations;
    } cases[] = {
        {R::transfer, false, true, false, "trusted", &clean, "md_ready", {}},
        {R::transfer, false, true, true, "trusted", &clean, "graph_bonded_only", {"salvaged_qc_failure"}},
        {R::transfer, false, false, false, "trusted", &clean, "graph_bonded_only", {"charge_unavailable"}},
        {R::forcefield, false, true, false, "unreliable", &clean, "forcefield_backed", {"training_source_unreliable"}},
        {R::none, false, true, false, "trusted", &clean, "graph_bonded_only", {"topology_unavailable"}},
        {R::synthetic, false, true, false, "trusted", &clean, "minimizable_synthetic", {"synthetic_topology"}},
        {R::synthetic, true, true, false, "trusted", &clean, "openmm_ffxml_ready", {"synthetic_topology"}},
        {R::synthetic, false, false, false, "Risky", &close, "graph_bonded_only",
         {"synthetic_topology", "charge_unavailable", "conformer_not_production_minimized"}},
        {R::synthetic, false, true, false, "risky", &close, "graph_bonded_only",
         {"synthetic_topology", "training_source_risky", "conformer_not_production_minimized"}},
    };
    for (const auto& c : cases) {
        const auto h = handoff_level_and_limitations(c.route, c.ff, c.charge, c.salvaged, c.quality, "extended",
                                                     "linear_homopolymer", *c.qc);
        EXPECT_EQ(h.level, c.level) << static_cast<int>(c.route);
        EXPECT_EQ(h.limitations, c.limitations) << static_cast<int>(c.route);
    }
    // Outside the known modes and targets, and with a clash, a synthetic build is not minimizable.
    BuildQcReport clash = clean;
    clash.severe_nonbonded_clash_count = 1;
    // Both strings deduce as const char* and the report is copied, so the three tuples have one
    // type, as a braced list in a range-for needs. Each entry departs from the minimizable case in
    // one respect.
    for (const auto& [mode, target, qc] : {std::tuple{"folded", "linear_homopolymer", clean},
                                           std::tuple{"extended", "other", clean},
                                           std::tuple{"extended", "linear_homopolymer", clash}})
        EXPECT_EQ(handoff_level_and_limitations(R::synthetic, false, true, false, "trusted", mode, target, qc).level,
                  "graph_bonded_only");
    // A bond through a ring: a graph only on every route, with its own limitation.
    for (const R route : {R::transfer, R::forcefield, R::synthetic}) {
        // The two trailing arguments have defaults, which the earlier calls rely on. Giving 2 as
        // the last one is what brings in the ring limitation here.
        const auto h = handoff_level_and_limitations(route, false, true, false, "trusted", "extended", "linear_homopolymer",
                                                     clean, 0, 2);
        EXPECT_EQ(h.level, "graph_bonded_only") << static_cast<int>(route);
        // The ring limitation comes last, after entries such as synthetic_topology that the route
        // adds itself.
        EXPECT_EQ(h.limitations.back(), "bond_through_ring") << static_cast<int>(route);
        EXPECT_EQ(std::count(h.limitations.begin(), h.limitations.end(), "conformer_not_production_minimized"), 0);
    }
    EXPECT_EQ(acceptance_state(true), "salvaged");
    EXPECT_EQ(acceptance_state(false), "accepted");
}

TEST(RunArtifacts, RingPiercingWarningNamesTheBondAndTheRing) {
    // A hexagon of residue 2 in the xy plane, pierced by the bond C7-C8 of residue 5.
    vorn_structure::PackOutput s;
    // Atoms 0 to 5 form the ring and atoms 6 and 7 the bond that pierces it.
    for (int k = 0; k < 8; ++k) {
        vorn_structure::AtomRecord a;
        a.name = "C" + std::to_string(k + 1);
        a.resid = k < 6 ? 2 : 5;
        // Steps of 60 degrees on a circle of radius 1.4 put neighbouring ring atoms 1.4 apart,
        // since a regular hexagon's side equals its radius.
        const float t = static_cast<float>(k) * 3.14159265f / 3;
        // The two outer atoms share x and y of 0.1, well inside the ring, and lie 0.75 above and
        // below its plane. Their bond is 1.5 long and crosses the plane within the hexagon.
        a.position = k < 6 ? std::array<float, 3>{1.4f * std::cos(t), 1.4f * std::sin(t), 0} :
                             std::array<float, 3>{0.1f, 0.1f, k == 6 ? -0.75f : 0.75f};
        s.atoms.push_back(a);
        // The modulo closes the ring by joining atom 5 back to atom 0; without that bond there
        // would be no ring to pass through.
        if (k < 6) s.bonds.push_back({static_cast<std::uint64_t>(k), static_cast<std::uint64_t>((k + 1) % 6)});
    }
    // Atoms 6 and 7 already lie on both sides of the ring but are not bonded yet, so nothing is
    // reported: bonds count, not positions.
    EXPECT_EQ(ring_piercing_warning(s, vorn_build::polymer::find_bonds_through_rings(s)), std::nullopt);
    s.bonds.push_back({6, 7});
    const auto w = ring_piercing_warning(s, vorn_build::polymer::find_bonds_through_rings(s));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->code, "W_BOND_THROUGH_RING");
    EXPECT_NE(w->message.find("1 bond(s) of the built structure pass through a ring"), std::string::npos) << w->message;
    // The message numbers atoms from 1, so indexes 6 and 7 read as atoms 7 and 8.
    EXPECT_NE(w->message.find("atoms 7 (C7 of residue 5) and 8 (C8 of residue 5)"), std::string::npos) << w->message;
    EXPECT_NE(w->message.find("of residue 2"), std::string::npos) << w->message;
}

TEST(RunArtifacts, DiagnosticsAndWarnings) {
    // Without a raw path there is one warning, for the staged coordinates; the raw path below adds
    // a second after it.
    const auto one = qc_failure_warnings("out/a_built_solute.pdb", std::nullopt);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].code, "W_DEBUG_ARTIFACT");
    EXPECT_EQ(one[0].path, "/artifacts/coordinates");
    EXPECT_EQ(one[0].message, "staged debug coordinates retained at 'out/a_built_solute.pdb' for recovery/debugging; "
                              "final build artifacts were not written");
    // The byte 0xFF is not valid UTF-8 and comes out as the replacement character, three bytes EF
    // BF BD. The JSON library throws when it serializes invalid UTF-8, so a raw path byte must not
    // reach a warning. The dot also ends the hex escape, which would otherwise take in further hex
    // digits.
    const auto two = qc_failure_warnings("bad\xff.pdb", std::string("raw.pdb"));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_NE(two[0].message.find("bad\xEF\xBF\xBD.pdb"), std::string::npos);
    EXPECT_EQ(two[1].path, "/artifacts/raw_coordinates");
    EXPECT_EQ(two[1].message, "raw debug coordinates retained at 'raw.pdb' for recovery/debugging");

    const auto w = source_fallback_qc_warning("forcefield_ref", "bond too long");
    EXPECT_EQ(w.code, "W_SOURCE_FALLBACK_QC");
    EXPECT_EQ(w.path, "/source_ref/bundle_path");
    EXPECT_EQ(w.message, "training source fallback 'forcefield_ref' kept the build moving despite QC failure; "
                         "downstream minimization is expected: bond too long");
    const auto s = salvage_warning("clash");
    EXPECT_EQ(s.code, "W_SALVAGED_BUILD");
    EXPECT_EQ(s.path, "/realization/qc_policy");
    EXPECT_EQ(s.message, "QC failed under salvage mode; non-final outputs were written for recovery/minimization: clash");

    // With no QC report passed in, qc stays empty, while the phase and the raw path are kept.
    const auto d = failure_diagnostics("build_graph", nullptr, {}, {}, std::nullopt, std::string("raw.pdb"));
    EXPECT_EQ(d.phase, "build_graph");
    EXPECT_FALSE(d.qc);
    EXPECT_EQ(d.raw_coordinates, "raw.pdb");
}

// Builds atoms that carry a position alone, in the order given. Order matters to the alignment
// test, which takes the first and last atoms as the chain's ends.
std::vector<vorn_structure::AtomRecord> chain(std::initializer_list<std::array<float, 3>> positions) {
    std::vector<vorn_structure::AtomRecord> atoms;
    for (const auto& p : positions) {
        vorn_structure::AtomRecord a;
        a.position = p;
        atoms.push_back(a);
    }
    return atoms;
}

TEST(RunAlignment, EndToEndVectorAlongTheAxis) {
    // Axis names are trimmed, ignore case and may carry a sign. A name that is not understood,
    // such as "xy", is treated as +z instead of being refused.
    const struct {
        std::string axis;
        std::array<float, 3> t;
    } cases[] = {{" X ", {1, 0, 0}}, {"+x", {1, 0, 0}}, {"-x", {-1, 0, 0}}, {"y", {0, 1, 0}},
                 {"-Y", {0, -1, 0}}, {"z", {0, 0, 1}},  {"-z", {0, 0, -1}}, {"xy", {0, 0, 1}}};
    for (const auto& c : cases) {
        auto atoms = chain({{0, 0, 0}, {1, 2, 0}, {3, 1, 2}, {4, 4, 3}});
        // The ends differ by (4, 4, 3), a length of sqrt(41), about 6.403. For "-x" the turned
        // vector must then be (-6.403, 0, 0).
        const float before = std::hypot(4.0f, 4.0f, 3.0f);
        rotate_output_along_axis(atoms, c.axis);
        const auto& a = atoms.front().position;
        const auto& b = atoms.back().position;
        // Differences between the ends are compared, so the check does not depend on which point
        // the rotation is taken about.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(b[k] - a[k], before * c.t[k], 1e-4f) << c.axis;
        // Rigid: an inner distance is kept.
        EXPECT_NEAR(std::hypot(atoms[1].position[0] - a[0], atoms[1].position[1] - a[1], atoms[1].position[2] - a[2]),
                    std::sqrt(5.0f), 1e-4f);
    }
    // Pointing exactly opposite the axis: a half turn about z, which leaves a chain along -z alone.
    auto down = chain({{1, 1, 2}, {1, 1, -2}});
    rotate_output_along_axis(down, "z");
    EXPECT_NEAR(down[0].position[2], 2.0f, 1e-5f);
    EXPECT_NEAR(down[1].position[2], -2.0f, 1e-5f);
    std::vector<vorn_structure::AtomRecord> none;
    // An empty list has no first or last atom, so the call has to return before it looks at
    // either.
    rotate_output_along_axis(none, "x");
}

TEST(RunArtifacts, ForceFieldCopy) {
    const auto dir = scratch_dir("ffcopy");
    const std::string src = (dir / "ff.xml").string();
    std::ofstream(src) << "<ForceField/>\n";
    const std::string dest = (dir / "deep" / "er" / "ff.xml").string();
    // The result holds an error if there is one, so false means success. Neither "deep" nor "er"
    // exists yet; the copy has to create both.
    EXPECT_FALSE(copy_forcefield_artifact(src, dest));
    EXPECT_TRUE(fs::exists(dest));
    EXPECT_FALSE(copy_forcefield_artifact(src, dest));  // replaces an existing copy

    const auto missing = copy_forcefield_artifact((dir / "none.xml").string(), dest);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->code, "E_OUTPUT_WRITE");
    EXPECT_EQ(missing->path, "/artifacts/forcefield_ref");
    EXPECT_EQ(missing->message.rfind("io error: ", 0), std::string::npos);
    // A failed copy reports the destination as the prefix of its message, although it is the
    // source that is absent. Searching backwards from position 0 is a starts-with test: it yields
    // 0 or npos.
    EXPECT_EQ(missing->message.rfind(dest + ": ", 0), 0u) << missing->message;

    // A plain file stands where the destination's parent directory should be, so creating the
    // directory fails. That error starts with "io error: " and names the parent, unlike the copy
    // error above.
    std::ofstream(dir / "file") << "x";
    const auto blocked = copy_forcefield_artifact(src, (dir / "file" / "ff.xml").string());
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->message.rfind("io error: " + (dir / "file").string() + ": ", 0), 0u) << blocked->message;
}

}  // namespace

}  // namespace run_artifacts_test
