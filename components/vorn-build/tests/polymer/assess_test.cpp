#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorn_build/polymer/assess.hpp"

using namespace vorn_build::polymer;
namespace fs = std::filesystem;

namespace {

fs::path data(const char* name) {
    const char* root = std::getenv("QUOR_SOURCE_DIR");
    return fs::path(root ? root : ".") / "components/vorn-build/tests/data" / name;
}

// The RDKit polyethylene trimer with atom H1 of HEA (serial 3) moved to `h1_bond` Å from C1 along
// its bond, and extra CONECT lines appended.
std::string distorted(const std::string& tag, float h1_bond, const std::string& extra_conect = "") {
    std::ifstream in(data("polyethylene_trimer.pdb"));
    std::stringstream out;
    std::string line;
    const float c1[3] = {2.609f, 0.340f, 0.918f}, h1[3] = {3.033f, -0.038f, 1.873f};
    float u[3] = {h1[0] - c1[0], h1[1] - c1[1], h1[2] - c1[2]};
    const float l = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    while (std::getline(in, line)) {
        if (line.rfind("END", 0) == 0 && line.rfind("CONECT", 0) != 0) out << extra_conect;
        if (line.rfind("ATOM      3 ", 0) == 0 && h1_bond > 0) {
            char xyz[32];
            std::snprintf(xyz, sizeof xyz, "%8.3f%8.3f%8.3f", c1[0] + u[0] / l * h1_bond, c1[1] + u[1] / l * h1_bond,
                          c1[2] + u[2] / l * h1_bond);
            line.replace(30, 24, xyz);
        }
        out << line << "\n";
    }
    const fs::path p = fs::temp_directory_path() / ("vorn_assess_" + tag + ".pdb");
    std::ofstream(p) << out.str();
    return p.string();
}

std::vector<GraphNodeSpec> nodes() { return {{"HEA", "HEA", "HEA"}, {"REP", "REP", "REP"}, {"TAI", "TAI", "TAI"}}; }

TEST(TrainingAssessment, QualityReasonsAndSource) {
    struct Case {
        std::string tag;
        float h1;
        std::string conect;
        std::string quality;
        std::vector<std::string> reasons;
    };
    const std::vector<Case> cases = {
        {"clean", 0.0f, "", "trusted", {}},
        {"stretched", 1.109f * 1.2f, "", "risky", {"stretched_local_bonds"}},
        {"severe", 1.109f * 1.4f, "", "unreliable", {"severely_stretched_local_bonds", "no_strong_parameter_source_available"}},
        // C1 of HEA bonded to H3 of REP as well: five neighbours.
        {"valence", 0.0f, "CONECT    1   12\n", "unreliable", {}},
    };
    for (const Case& c : cases) {
        const auto a = assess_training_source(distorted(c.tag, c.h1, c.conect), std::nullopt, std::nullopt,
                                              std::nullopt, nodes(), {});
        EXPECT_EQ(a.quality, c.quality) << c.tag;
        if (c.tag == "valence") {
            EXPECT_EQ(a.metrics.impossible_valence_count, 1u);
            EXPECT_EQ(a.reasons.front(), "impossible_valence_detected");
            EXPECT_EQ(a.reasons.back(), "no_strong_parameter_source_available");
        } else {
            EXPECT_EQ(a.reasons, c.reasons) << c.tag;
        }
        EXPECT_EQ(a.parameter_source, c.quality == "unreliable" ? "rejected" : "synthetic_pdb") << c.tag;
    }
    const auto clean = assess_training_source(data("polyethylene_trimer.pdb").string(), std::nullopt, std::nullopt,
                                              std::nullopt, nodes(), {});
    ASSERT_TRUE(clean.metrics.max_local_bond_ratio);
    EXPECT_LT(*clean.metrics.max_local_bond_ratio, 1.15f);
    const auto j = training_source_assessment_to_json(clean);
    EXPECT_EQ(j.dump().rfind(R"({"quality":"trusted","parameter_source":"synthetic_pdb","reasons":[],"metrics":{"min_)", 0), 0u);
}

TEST(TrainingAssessment, FallbacksAndJunctions) {
    const std::string bad = distorted("fallback", 1.109f * 1.4f);
    const fs::path prmtop = fs::temp_directory_path() / "vorn_assess_source.PRMTOP";
    std::ofstream(prmtop) << "x";
    auto a = assess_training_source(bad, std::nullopt, prmtop.string(), std::nullopt, nodes(), {});
    EXPECT_EQ(a.quality, "unreliable");
    EXPECT_EQ(a.parameter_source, "source_topology_ref");
    EXPECT_EQ(a.reasons.back(), "switched_to_source_topology_ref");

    const fs::path ff = fs::temp_directory_path() / "vorn_assess_ff.xml";
    std::ofstream(ff) << "<ForceField><Residues/></ForceField>";
    a = assess_training_source(bad, std::nullopt, (fs::temp_directory_path() / "x.top").string(), ff.string(),
                               nodes(), {});
    EXPECT_EQ(a.parameter_source, "rejected");
    ASSERT_GE(a.reasons.size(), 2u);
    EXPECT_EQ(a.reasons[a.reasons.size() - 2], "ffxml_unsupported_feature");
    EXPECT_EQ(a.reasons.back(), "ffxml_validation_failed:invalid config: ffxml is missing residue template 'HEA'");

    // A junction atom the template lacks.
    std::map<std::string, TokenJunctionNames> junctions;
    junctions["REP"] = {{"C9"}, {}};
    a = assess_training_source(data("polyethylene_trimer.pdb").string(), std::nullopt, std::nullopt, std::nullopt,
                               nodes(), junctions);
    EXPECT_FALSE(a.metrics.junction_consistency_ok);
    EXPECT_EQ(a.quality, "risky");
    EXPECT_EQ(a.reasons, std::vector<std::string>{"junction_geometry_inconsistent"});
}

}  // namespace
