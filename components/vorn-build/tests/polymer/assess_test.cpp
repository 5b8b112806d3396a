#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorn_build/polymer/assess.hpp"
#include "vorn_build/polymer/templates.hpp"
#include "vorn_pack/error.hpp"

namespace polymer_assess_test {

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

// Copies of the trimer's atoms (no CONECT records) on a grid, residues renumbered per copy.
struct Tiled {
    std::string path;
    std::vector<std::array<float, 3>> xyz;
    std::vector<std::string> element;
};

Tiled tiled(const std::string& tag, int per_side, float spacing) {
    std::ifstream in(data("polyethylene_trimer.pdb"));
    std::vector<std::string> atoms;
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("ATOM", 0) == 0 || line.rfind("HETATM", 0) == 0) atoms.push_back(line);
    Tiled t;
    std::stringstream out;
    int serial = 0, copy = 0;
    for (int x = 0; x < per_side; ++x)
        for (int y = 0; y < per_side; ++y)
            for (int z = 0; z < per_side; ++z, ++copy)
                for (const std::string& a : atoms) {
                    const std::array<float, 3> p{std::stof(a.substr(30, 8)) + x * spacing, std::stof(a.substr(38, 8)) + y * spacing,
                                                 std::stof(a.substr(46, 8)) + z * spacing};
                    std::string l = a;
                    char buf[64];
                    std::snprintf(buf, sizeof buf, "%5d", ++serial % 100000);
                    l.replace(6, 5, buf);
                    std::snprintf(buf, sizeof buf, "%4d", (copy * 3 + std::stoi(a.substr(22, 4))) % 10000);
                    l.replace(22, 4, buf);
                    std::snprintf(buf, sizeof buf, "%8.3f%8.3f%8.3f", p[0], p[1], p[2]);
                    l.replace(30, 24, buf);
                    out << l << "\n";
                    std::snprintf(buf, sizeof buf, "%8.3f%8.3f%8.3f", p[0], p[1], p[2]);
                    t.xyz.push_back({std::stof(std::string(buf, 8)), std::stof(std::string(buf + 8, 8)),
                                     std::stof(std::string(buf + 16, 8))});
                    t.element.push_back(a.substr(76, 2));
                }
    out << "END\n";
    const fs::path p = fs::temp_directory_path() / ("vorn_assess_tiled_" + tag + ".pdb");
    std::ofstream(p) << out.str();
    t.path = p.string();
    return t;
}

// The definition, pair by pair: bonds inferred from distances, then the closest pair that is
// neither bonded nor shares a neighbour.
float brute_force_min_nonbonded(const Tiled& t) {
    const std::size_t n = t.xyz.size();
    const auto d = [&](std::size_t i, std::size_t j) {
        const float dx = t.xyz[i][0] - t.xyz[j][0], dy = t.xyz[i][1] - t.xyz[j][1], dz = t.xyz[i][2] - t.xyz[j][2];
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    };
    std::vector<std::vector<char>> bonded(n, std::vector<char>(n, 0));
    std::vector<std::vector<std::size_t>> adj(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            const float lim = std::min(std::max(covalent_radius_angstrom(t.element[i]) + covalent_radius_angstrom(t.element[j]) + 0.45f, 0.9f), 2.2f);
            if (d(i, j) >= 0.35f && d(i, j) <= lim) {
                bonded[i][j] = bonded[j][i] = 1;
                adj[i].push_back(j);
                adj[j].push_back(i);
            }
        }
    float best = INFINITY;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            bool excluded = bonded[i][j];
            for (std::size_t x : adj[i]) excluded = excluded || bonded[x][j];
            if (!excluded) best = std::min(best, d(i, j));
        }
    return best;
}

TEST(TrainingAssessment, CellGridAgreesWithEveryPair) {
    // Close copies (pairs within a cell) and far copies (the closest pair beyond the first cells).
    for (const auto& [tag, spacing] : {std::pair{"close", 6.5f}, std::pair{"far", 23.0f}}) {
        const Tiled t = tiled(tag, 3, spacing);
        const auto a = assess_training_source(t.path, std::nullopt, std::nullopt, std::nullopt, nodes(), {});
        ASSERT_TRUE(a.metrics.min_nonbonded_distance_angstrom) << tag;
        EXPECT_FLOAT_EQ(*a.metrics.min_nonbonded_distance_angstrom, brute_force_min_nonbonded(t)) << tag;
    }
}

TEST(TrainingAssessment, ClosestPairBeyondTheFirstCells) {
    // Three lone atoms 10 and 20 Å apart: no pair shares or neighbours a 4 Å cell.
    const fs::path p = fs::temp_directory_path() / "vorn_assess_sparse.pdb";
    std::ofstream(p) << "ATOM      1  C1  HEA A   1       0.000   0.000   0.000  1.00  0.00           C\n"
                        "ATOM      2  C1  REP A   2      10.000   0.000   0.000  1.00  0.00           C\n"
                        "ATOM      3  C1  TAI A   3      30.000   0.000   0.000  1.00  0.00           C\nEND\n";
    const auto a = assess_training_source(p.string(), std::nullopt, std::nullopt, std::nullopt, nodes(), {});
    ASSERT_TRUE(a.metrics.min_nonbonded_distance_angstrom);
    EXPECT_FLOAT_EQ(*a.metrics.min_nonbonded_distance_angstrom, 10.0f);
}

TEST(TrainingAssessment, OversizedTrainingStructuresAreRefused) {
    const fs::path big = fs::temp_directory_path() / "vorn_assess_big.pdb";
    std::ofstream(big) << "";
    fs::resize_file(big, kMaxTrainingFileBytes + 1);  // sparse: nothing is written
    try {
        assess_training_source(big.string(), std::nullopt, std::nullopt, std::nullopt, nodes(), {});
        ADD_FAILURE() << "no error";
    } catch (const vorn_pack::PackError& e) {
        EXPECT_NE(std::string(e.what()).find("a training oligomer may have at most 33554432 bytes"), std::string::npos) << e.what();
    }
    fs::remove(big);
    const Tiled t = tiled("many", 18, 6.5f);  // 5832 copies of 20 atoms
    ASSERT_GT(t.xyz.size(), kMaxTrainingAtoms);
    try {
        assess_training_source(t.path, std::nullopt, std::nullopt, std::nullopt, nodes(), {});
        ADD_FAILURE() << "no error";
    } catch (const vorn_pack::PackError& e) {
        EXPECT_NE(std::string(e.what()).find("atoms; a training oligomer may have at most 100000 atoms"), std::string::npos) << e.what();
    }
}

}  // namespace

}  // namespace polymer_assess_test
