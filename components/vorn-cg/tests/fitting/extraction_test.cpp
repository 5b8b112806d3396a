/*
 * Checks how reference data for a fit is gathered from value series, trajectories, metric files,
 * stored target sets and xtb runs. Lengths arrive in ångström and become nanometres in the
 * targets, after which an optional transform may rescale them. The providers take a load context
 * and return targets, bonded statistics, metrics and a list of artifacts whose order the tests
 * fix. Statistics passed through without a transform remain in ångström, so the unit of a bond
 * mean depends on the path it took. Small files in a temporary directory serve as input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_io/xtc.hpp"
#include "quor_test_support.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_cg/fitting/extraction.hpp"

namespace fitting_extraction_test {

namespace {

using namespace vorn_cg;
using namespace vorn_cg::reference;
namespace fs = std::filesystem;

// Returns the error's context if it has one, otherwise its message, so cases can compare the outer
// text without the underlying cause. Only CgError is caught; another exception type would escape
// and fail the test. The marker "<no error>" tells a call that succeeded from one that failed.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const CgError& e) {
        return e.context().empty() ? e.what() : e.context();
    }
    return "<no error>";
}

// The stream is a temporary, so the file is closed when the call returns and can be read at once.
// An existing file is replaced.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Builds a series with a single member, the pair itself; values are in ångström, as the conversion
// to nanometres expects.
BondValueSeries bond_series(std::optional<std::string> label, std::size_t i, std::size_t j, std::vector<double> values) {
    return {std::move(label), i, j, {{i, j}}, std::move(values)};
}

TEST(FitExtraction, ValueSeriesBecomeTargetsInNanometres) {
    BondedValueSeries series;
    series.constraints = {bond_series("C1", 0, 1, {2.5, 2.5})};
    series.bonds = {bond_series(std::nullopt, 1, 2, {4.0, 5.0}), bond_series("tail", 2, 3, {3.0})};
    series.angles = {{"a", 0, 1, 2, {{0, 1, 2}}, {100.0, 120.0}}};
    series.dihedrals = {{std::nullopt, 0, 1, 2, 3, {{0, 1, 2, 3}, {1, 2, 3, 4}}, {170.0, -170.0}}};

    const auto plain = ReferenceTargetSet::from_values_with_transform(series, {}, std::nullopt);
    EXPECT_EQ(plain.version, 1u);
    ASSERT_EQ(plain.bonds.size(), 2u);
    EXPECT_EQ(plain.constraints[0].kind, ReferenceTermKind::Constraint);
    // The values 4.0 and 5.0 have a mean of 4.5 Å, which is 0.45 nm.
    EXPECT_DOUBLE_EQ(plain.bonds[0].mean, 0.45);
    EXPECT_EQ(plain.bonds[0].units, "nm");
    // Edges outnumber bins by one: 301 edges enclose 300 bond bins, and 181 edges enclose 180
    // angle bins.
    EXPECT_EQ(plain.bonds[0].bin_edges.size(), 301u);
    EXPECT_EQ(plain.bonds[1].label, "tail");
    EXPECT_EQ(plain.bonds[1].beads, (BeadList{2, 3}));
    EXPECT_EQ(plain.angles[0].bin_edges.size(), 181u);
    EXPECT_EQ(plain.angles[0].units, "deg");
    EXPECT_TRUE(plain.dihedrals[0].periodic);
    EXPECT_EQ(plain.dihedrals[0].bin_edges.front(), -180.0);
    EXPECT_EQ(plain.dihedrals[0].members, (std::vector<BeadList>{{0, 1, 2, 3}, {1, 2, 3, 4}}));
    // 170° and -170° lie 10° on either side of the half turn, so the circular mean is 180°, where
    // a plain average would give 0. Either sign is the same direction, hence the absolute value.
    EXPECT_NEAR(std::abs(plain.dihedrals[0].mean), 180.0, 1e-9);

    // Positions count per list (B2 is the second bond); a position key wins over the label, and
    // a series without an entry keeps its values. Angles are never scaled.
    ReferenceTransformConfig transform;
    // The second bond matches both "B2" and its label "tail", and ends at 0.6 rather than 0.9. The
    // first bond has no label and no "B1" entry, so it stays at 0.45.
    transform.specific_bond_lengths_nm = {{"B2", 0.6}, {"tail", 0.9}, {"C1", 0.5}};
    const auto scaled = ReferenceTargetSet::from_values_with_transform(series, {}, transform);
    EXPECT_DOUBLE_EQ(scaled.bonds[0].mean, 0.45);
    EXPECT_DOUBLE_EQ(scaled.bonds[1].mean, 0.6);
    EXPECT_DOUBLE_EQ(scaled.constraints[0].mean, 0.5);
    EXPECT_EQ(scaled.angles, plain.angles);
    EXPECT_EQ(scaled.dihedrals, plain.dihedrals);

    // The conversion and the transform leave their inputs as they were.
    const auto nm = bonded_lengths_angstrom_to_nm(series);
    EXPECT_EQ(series.bonds[0].values, (std::vector<double>{4.0, 5.0}));
    EXPECT_EQ(nm.bonds[0].values, (std::vector<double>{0.4, 0.5}));
    // A default transform and a scaling of exactly 1 must both return equal values, compared
    // without a tolerance.
    EXPECT_EQ(ReferenceTransformConfig{}.apply(nm), nm);
    ReferenceTransformConfig one;
    one.bond_scaling = 1.0;
    EXPECT_EQ(one.apply(nm), nm);
}

// Three atoms, one per bead, moving apart along x: frame f puts atom a at ((10 + f) a, 0, 0).
fs::path write_beads_xtc(const fs::path& dir, std::size_t frames) {
    const auto path = dir / "aa.xtc";
    auto w = quor_io::XtcWriter::create(path, 3);
    for (std::size_t f = 0; f < frames; ++f) {
        std::vector<quor_core::Row3> rows(3);
        for (std::size_t a = 0; a < 3; ++a) rows[a] = {static_cast<float>((10.0 + f) * a), 0.0f, 0.0f};
        // With four frames the largest distance is 2 * 13 = 26, well below half the box length of
        // 100, so no distance is affected by periodic images.
        w->write_frame(rows, quor_core::FrameBox::orthorhombic(100.0f, 100.0f, 100.0f), f, static_cast<float>(f));
    }
    w->flush();
    return path;
}

// The directory is declared before the trajectory because the trajectory's initialiser writes into
// it; swapping the two would use a directory that is not built yet. The test changes fields
// between calls, and each extraction starts afresh from their current values.
struct Fixture {
    quor_test::TempDir dir;
    fs::path trajectory = write_beads_xtc(dir.path(), 4);
    std::string name = "mol";
    BeadMapping mapping{{"A", "B", "C"}, {{0}, {1}, {2}}};
    BeadConnections connections{{0, 1}, {1, 2}};
    std::optional<std::string> mapped_name;
    std::optional<BondedTermSet> terms;
    std::optional<ReferenceTransformConfig> transform;

    TargetExtraction extract() const {
        const fs::path out = dir.path();
        return TrajectoryTargetExtractor({}, trajectory).extract_targets({name, out, mapping, connections, mapped_name, terms, transform});
    }
};

TEST(FitExtraction, TrajectoryExtractionWritesTargetsAndMetrics) {
    Fixture fx;
    auto x = fx.extract();
    const fs::path targets = fx.dir / "mol_reference_targets.json";
    ASSERT_EQ(x.artifacts.size(), 1u);
    EXPECT_EQ(x.artifacts[0], (ReferenceArtifact{targets, "reference_targets_json"}));
    EXPECT_FALSE(x.mapped_trajectory);
    // The file on disk must read back to the same set that was returned, so no precision may be
    // lost in the text.
    EXPECT_EQ(read_target_set_json(quor_test::read_text(targets)), x.target_set);
    EXPECT_EQ(x.metadata, (ReferenceMetadata{"trajectory", fx.trajectory, 4, 0}));
    EXPECT_EQ(x.target_set.bonds.size(), 2u);
    EXPECT_EQ(x.target_set.angles.size(), 1u);
    // Without a transform the mapping's statistics pass through in ångström.
    EXPECT_NEAR(x.bonded_stats.bonds[0].mean, 11.5, 1e-4);
    // Neighbouring beads are 10, 11, 12 and 13 Å apart over the four frames, a mean of 11.5 Å. The
    // target holds the same length as 1.15 nm.
    EXPECT_NEAR(x.target_set.bonds[0].mean, 1.15, 1e-5);
    EXPECT_EQ((std::vector<std::string>{"rg_mean_nm", "rg_samples", "rg_std_nm"}),
              [&] {
                  std::vector<std::string> keys;
                  for (const auto& [k, v] : x.metrics) keys.push_back(k);
                  return keys;
              }());
    // Kept as the baseline for the second extraction, which must differ from it by the offset
    // alone.
    const double rg = x.metrics["rg_mean_nm"];

    // A relative mapped name lands in out_dir and comes first; explicit terms win over the
    // connections; the Rg offset moves only the mean; bond statistics follow the transform in nm.
    fx.mapped_name = "cg.xtc";
    // The connections alone would give two bonds and an angle. This set holds just the pair 0 and
    // 2, so one bond and no angle remain.
    fx.terms = BondedTermSet::from_connections(3, {{0, 2}});
    fx.transform = ReferenceTransformConfig{};
    fx.transform->rg_offset_nm = 0.2;
    fx.transform->bond_scaling = 2.0;
    x = fx.extract();
    ASSERT_EQ(x.artifacts.size(), 2u);
    EXPECT_EQ(x.artifacts[0], (ReferenceArtifact{fx.dir / "cg.xtc", "coarse_grained_trajectory"}));
    EXPECT_EQ(x.mapped_trajectory, fx.dir / "cg.xtc");
    EXPECT_TRUE(fs::exists(fx.dir / "cg.xtc"));
    ASSERT_EQ(x.target_set.bonds.size(), 1u);
    EXPECT_EQ(x.target_set.bonds[0].members, (std::vector<BeadList>{{0, 2}}));
    EXPECT_TRUE(x.target_set.angles.empty());
    // The bond scaling of 2 is active as well, yet the value moves by 0.2 only, so scaling bonds
    // does not touch this metric.
    EXPECT_NEAR(x.metrics["rg_mean_nm"], rg + 0.2, 1e-12);
    ASSERT_EQ(x.bonded_stats.bonds.size(), 1u);
    // Beads 0 and 2 are twice the neighbour distance apart, 23 Å or 2.3 nm on average, and the
    // scaling doubles that to 4.6 nm.
    EXPECT_NEAR(x.bonded_stats.bonds[0].mean, 2.0 * 2.3, 1e-5);
    EXPECT_EQ(x.bonded_stats.bonds[0].samples, 4u);

    // An absolute name is used as it stands instead of being placed below the output directory.
    fx.mapped_name = (fx.dir / "abs.gro").string();
    EXPECT_EQ(fx.extract().mapped_trajectory, fx.dir / "abs.gro");

    fx.trajectory = fx.dir / "missing.xtc";
    EXPECT_NE(error_of([&] { fx.extract(); }), "<no error>");
}

TEST(FitExtraction, MetricSourcesMerge) {
    quor_test::TempDir dir;
    const auto path = [&](const std::string& n) { return dir / n; };
    // Only the two numbers become metrics; the string, boolean, null, list and object are passed
    // over. Of the artifacts, the one with a numeric path and the one without a kind are dropped,
    // which leaves two.
    write(path("a.json"), R"({"rg_mean_nm": 1.5, "n": 3, "s": "x", "b": true, "z": null, "l": [1], "o": {"k": 1},
        "artifacts": [{"path": "pic.png", "kind": "plot"}, {"path": 5, "kind": "x"}, {"path": "only"},
                      {"path": "/abs/f.dat", "kind": "data"}]})");
    // When "metrics" is an object, only its content counts, so the 9 outside it is ignored. In the
    // next file "metrics" is a number, so the top level is read instead and that entry itself is
    // left out.
    write(path("b.json"), R"({"metrics": {"rg_mean_nm": 2.5}, "rg_std_nm": 9})");
    write(path("c.json"), R"({"metrics": 4, "sasa_mean_nm2": 7})");
    write(path("array.json"), "[1, 2]");
    write(path("bad.json"), "{");

    // Existing entries survive unless a source has the same key. Here rg_mean_nm goes from 0.1 to
    // 1.5 with the second source and to 2.5 with the third. An empty prefix acts like none, while
    // "aa" puts "aa." before each key.
    ReferenceMetricMap metrics{{"rg_mean_nm", 0.1}, {"kept", 1.0}};
    std::vector<ReferenceArtifact> artifacts;
    merge_metric_sources({{path("a.json"), "json", "aa", std::nullopt},
                          {path("a.json"), "json", "", "mine"},
                          {path("b.json"), "json", std::nullopt, std::nullopt},
                          {path("c.json"), "json", std::nullopt, std::nullopt}},
                         metrics, artifacts);
    EXPECT_EQ(metrics, (ReferenceMetricMap{{"aa.n", 3.0}, {"aa.rg_mean_nm", 1.5}, {"kept", 1.0}, {"n", 3.0},
                                           {"rg_mean_nm", 2.5}, {"sasa_mean_nm2", 7.0}}));
    // Each reading of a.json adds its two listed artifacts and then the file itself, and the other
    // two files add one each: 3 + 3 + 1 + 1 = 8. Relative paths are resolved against the directory
    // of the source file, absolute ones are kept.
    ASSERT_EQ(artifacts.size(), 8u);
    EXPECT_EQ(artifacts[0], (ReferenceArtifact{path("pic.png"), "plot"}));
    EXPECT_EQ(artifacts[1], (ReferenceArtifact{"/abs/f.dat", "data"}));
    EXPECT_EQ(artifacts[2], (ReferenceArtifact{path("a.json"), "reference_metrics_json"}));
    EXPECT_EQ(artifacts[5], (ReferenceArtifact{path("a.json"), "mine"}));

    struct Case {
        ReferenceMetricSource source;
        std::string message;
    };
    // The kind is case-sensitive, so "JSON" is refused even though the file exists. The other
    // three cases tell apart a file that cannot be read, text that does not parse, and valid JSON
    // of the wrong shape.
    const std::vector<Case> cases = {
        {{path("a.json"), "JSON", std::nullopt, std::nullopt},
         "reference metric source kind 'JSON' is unsupported; expected json"},
        {{path("none.json"), "json", std::nullopt, std::nullopt},
         "failed to read reference metric source '" + path("none.json").string() + "'"},
        {{path("bad.json"), "json", std::nullopt, std::nullopt},
         "failed to parse reference metric source '" + path("bad.json").string() + "' as JSON"},
        {{path("array.json"), "json", std::nullopt, std::nullopt},
         "reference metric source '" + path("array.json").string() + "' must be a JSON object or contain a metrics object"},
    };
    for (const Case& c : cases) {
        ReferenceMetricMap m;
        std::vector<ReferenceArtifact> a;
        EXPECT_EQ(error_of([&] { merge_metric_sources({c.source}, m, a); }), c.message);
    }
    // Sources before the failing one stay merged.
    ReferenceMetricMap m;
    std::vector<ReferenceArtifact> a;
    // The returned message is dropped on purpose: the call only keeps the error from ending the
    // test, so that the map can be checked afterwards.
    error_of([&] { merge_metric_sources({{path("c.json"), "json", {}, {}}, cases[0].source}, m, a); });
    EXPECT_EQ(m, (ReferenceMetricMap{{"sasa_mean_nm2", 7.0}}));
}

TEST(FitExtraction, PrecomputedProvider) {
    quor_test::TempDir dir;
    BondedValueSeries series;
    series.constraints = {bond_series("c", 0, 1, {2.0})};
    series.bonds = {bond_series(std::nullopt, 1, 2, {4.0, 6.0})};
    series.angles = {{std::nullopt, 0, 1, 2, {{0, 1, 2}}, {90.0}}};
    const auto set = ReferenceTargetSet::from_values_with_transform(series, {}, std::nullopt);
    write(dir / "set.json", write_target_set_json(set));
    // This is valid JSON but lacks the rest of a target set, and it is reported as a parse failure
    // just as malformed text would be.
    write(dir / "broken.json", R"({"version": 1})");
    write(dir / "m.json", R"({"rg_mean_nm": 1.0})");

    const std::string name = "x";
    const fs::path out = dir.path();
    // Mapping and connections stay empty, since the targets come from the stored file and no
    // trajectory is mapped.
    const BeadMapping mapping;
    const BeadConnections connections;
    const std::optional<std::string> no_name;
    const std::optional<BondedTermSet> no_terms;
    const std::optional<ReferenceTransformConfig> no_transform;
    const std::vector<ReferenceMetricSource> sources{{dir / "m.json", "json", {}, {}}};
    const ReferenceLoadContext context{name, out, mapping, connections, no_name, no_terms, no_transform, sources};

    auto data = PrecomputedStatsReferenceProvider{"precomputed_reference", {}, {}, {}, {}}
                    .with_target_set_path(dir / "set.json")
                    .load_reference(context);
    ASSERT_TRUE(data.target_set);
    EXPECT_EQ(*data.target_set, set);
    // Statistics from the targets: constraints left out, bond lengths in nm.
    ASSERT_EQ(data.bonded_stats.bonds.size(), 1u);
    // The mean of 4.0 and 6.0 Å is 5.0 Å, or 0.5 nm. The size check above shows that the
    // constraint was not counted as a bond.
    EXPECT_DOUBLE_EQ(data.bonded_stats.bonds[0].mean, 0.5);
    EXPECT_EQ(data.bonded_stats.angles.size(), 1u);
    EXPECT_EQ(data.artifacts, (std::vector<ReferenceArtifact>{{dir / "set.json", "reference_targets_json"},
                                                              {dir / "m.json", "reference_metrics_json"}}));
    EXPECT_EQ(data.metrics, (ReferenceMetricMap{{"rg_mean_nm", 1.0}}));
    EXPECT_EQ(data.metadata, (ReferenceMetadata{"precomputed_stats", std::nullopt, 0, 0}));

    const std::vector<ReferenceMetricSource> none;
    const ReferenceLoadContext bare{name, out, mapping, connections, no_name, no_terms, no_transform, none};
    // A provider without a target path is valid: it returns no target set, no artifacts and empty
    // bond statistics instead of an error.
    data = PrecomputedStatsReferenceProvider{"p", {}, {}, {}, {}}.load_reference(bare);
    EXPECT_FALSE(data.target_set);
    EXPECT_TRUE(data.artifacts.empty() && data.bonded_stats.bonds.empty());

    // A file that exists but does not hold a target set and a file that is missing give different
    // messages, so both wordings are fixed here.
    EXPECT_EQ(error_of([&] {
                  PrecomputedStatsReferenceProvider{"p", {}, {}, dir / "broken.json", {}}.load_reference(bare);
              }),
              "failed to parse precomputed reference target set '" + (dir / "broken.json").string() + "'");
    EXPECT_EQ(error_of([&] {
                  PrecomputedStatsReferenceProvider{"p", {}, {}, dir / "nowhere.json", {}}.load_reference(bare);
              }),
              "failed to read precomputed reference target set '" + (dir / "nowhere.json").string() + "'");
}

TEST(FitExtraction, XtbProviderOnEthanol) {
    // The run needs the external program at this exact path; without it the test is reported as
    // skipped, not as passed or failed.
    if (!fs::exists("/usr/bin/xtb")) GTEST_SKIP() << "xtb is not installed";
    quor_test::TempDir dir;
    XtbRunConfig config;
    // Half a picosecond with a dump every 50 fs gives only about ten frames. That keeps the run
    // short and is enough here, because the test asks for more than zero samples and checks no
    // lengths.
    config.time_ps = 0.5;
    config.dump_fs = 50.0;
    NativeTrajectoryOptions options;
    options.format = "xyz";
    const std::string name = "eth";
    const fs::path out = dir.path();
    // Ethanol "CCO" with its heavy atoms as two beads: C-C and O.
    const BeadMapping mapping{{"CC", "O"}, {{0, 1}, {2}}};
    // Two beads and one connection can form a single bond and no angle, hence the one bond
    // expected below.
    const BeadConnections connections{{0, 1}};
    const std::optional<std::string> no_name;
    const std::optional<BondedTermSet> no_terms;
    const std::optional<ReferenceTransformConfig> no_transform;
    const std::vector<ReferenceMetricSource> none;
    const ReferenceLoadContext context{name, out, mapping, connections, no_name, no_terms, no_transform, none};
    const auto data = XtbReferenceProvider("CCO", config, std::nullopt, options).load_reference(context);
    EXPECT_EQ(data.source_kind, "xtb");
    EXPECT_EQ(data.metadata.mapped_by, "xtb_then_trajectory");
    ASSERT_TRUE(data.target_set);
    ASSERT_EQ(data.target_set->bonds.size(), 1u);
    EXPECT_GT(data.target_set->bonds[0].samples, 0u);
    ASSERT_GE(data.artifacts.size(), 2u);
    EXPECT_EQ(data.artifacts[0].kind, "reference_targets_json");
    EXPECT_EQ(data.artifacts[1].kind, "xtb_optimized_xyz");
    // The trajectory entry is optional, so its kind is checked only when a third artifact is
    // present, while the first two must be there in this order.
    if (data.artifacts.size() == 3) {
        EXPECT_EQ(data.artifacts[2].kind, "xtb_reference_trajectory");
    }
}

}  // namespace

}  // namespace fitting_extraction_test
