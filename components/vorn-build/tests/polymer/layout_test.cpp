#include <gtest/gtest.h>

#include <cmath>

#include "vorn_build/polymer/layout.hpp"
#include "vorn_pack/error.hpp"

namespace polymer_layout_test {

namespace {

using namespace vorn_build::polymer;

GraphEdgeSpec edge(std::size_t parent, std::size_t child, std::string torsion = "trans") {
    GraphEdgeSpec e;
    e.parent = parent;
    e.child = child;
    e.torsion_mode = std::move(torsion);
    e.branch_spread = "even";
    return e;
}

std::vector<GraphEdgeSpec> chain(std::size_t n) {
    std::vector<GraphEdgeSpec> edges;
    for (std::size_t i = 0; i + 1 < n; ++i) edges.push_back(edge(i, i + 1));
    return edges;
}

std::string message_of(const auto& call) {
    try {
        call();
    } catch (const vorn_pack::PackError& e) {
        return e.message();
    }
    return {};
}

TEST(CentroidLayout, SingleNodeAndExtendedChain) {
    EXPECT_EQ(layout_graph_centroids(1, {}, 0, "extended", 2.5f, {1, 0, 0}, 7, {}),
              (std::vector<Vec3>{{0, 0, 0}}));
    const auto pts = layout_graph_centroids(6, chain(6), 0, "extended", 2.5f, {0, 0, 2}, 7, {0.5f});
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_NEAR(pts[k][0], 0.0f, 1e-5f);
        EXPECT_NEAR(pts[k][1], 0.0f, 1e-5f);
        EXPECT_NEAR(pts[k][2], 2.5f * static_cast<float>(k), 1e-4f);
    }
}

TEST(CentroidLayout, SeededRandomWalkIsReproducibleAndSelfAvoiding) {
    const auto edges = chain(200);
    const auto a = layout_graph_centroids(200, edges, 0, "random_walk", 2.6f, {1, 0, 0}, 11, {});
    EXPECT_EQ(a, layout_graph_centroids(200, edges, 0, "random_walk", 2.6f, {1, 0, 0}, 11, {}));
    EXPECT_NE(a, layout_graph_centroids(200, edges, 0, "random_walk", 2.6f, {1, 0, 0}, 12, {}));
    float closest = 1e9f;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = i + 2; j < a.size(); ++j) {
            const float dx = a[i][0] - a[j][0], dy = a[i][1] - a[j][1], dz = a[i][2] - a[j][2];
            closest = std::min(closest, std::sqrt(dx * dx + dy * dy + dz * dz));
        }
    // Non-neighbouring residues keep at least roughly two collision radii apart.
    EXPECT_GT(closest, 1.2f);
    for (std::size_t i = 0; i + 1 < a.size(); ++i) {
        const float dx = a[i][0] - a[i + 1][0], dy = a[i][1] - a[i + 1][1], dz = a[i][2] - a[i + 1][2];
        EXPECT_NEAR(std::sqrt(dx * dx + dy * dy + dz * dz), 2.6f, 0.5f);
    }
}

// Azimuth of each child about the root's direction (+x), measured from a1 towards a2.
std::vector<float> azimuths(const std::string& torsion) {
    const auto pts = layout_graph_centroids(4, {edge(0, 1, torsion), edge(0, 2, torsion), edge(0, 3, torsion)}, 0,
                                            "extended", 10.0f, {1, 0, 0}, 1, {0.1f, 0.1f, 0.1f, 0.1f});
    // Frame of u = (1, 0, 0): h = (0, 1, 0), a1 = u × h = (0, 0, 1), a2 = u × a1 = (0, -1, 0).
    std::vector<float> out;
    for (std::size_t c = 1; c < 4; ++c) {
        float az = std::atan2(-pts[c][1], pts[c][2]) * 180.0f / 3.14159265f;
        if (az < -1e-3f) az += 360.0f;
        out.push_back(az);
        // Axial part 0.55 against radial part 0.80 at the root.
        EXPECT_NEAR(std::hypot(pts[c][1], pts[c][2]) / pts[c][0], 0.80f / 0.55f, 1e-3f);
    }
    return out;
}

TEST(CentroidLayout, BranchConeAndTorsion) {
    const auto cis = azimuths("cis");
    EXPECT_NEAR(cis[0], 0.0f, 0.05f);
    EXPECT_NEAR(cis[1], 120.0f, 0.05f);
    EXPECT_NEAR(cis[2], 240.0f, 0.05f);
    const auto trans = azimuths("trans");
    EXPECT_NEAR(trans[0], 180.0f, 0.05f);
    EXPECT_NEAR(trans[1], 300.0f, 0.05f);
    EXPECT_NEAR(trans[2], 60.0f, 0.05f);
}

TEST(CentroidLayout, SampleWindowOrderedBounds) {
    // A window given backwards samples inside [-20, 40]; the two orders give the same draw.
    auto e = edge(0, 1, "sample_window");
    auto f = edge(0, 2, "sample_window");
    e.torsion_window_deg = f.torsion_window_deg = std::pair{40.0f, -20.0f};
    const auto a = layout_graph_centroids(3, {e, f}, 0, "extended", 10.0f, {1, 0, 0}, 3, {0.1f});
    e.torsion_window_deg = f.torsion_window_deg = std::pair{-20.0f, 40.0f};
    EXPECT_EQ(a, layout_graph_centroids(3, {e, f}, 0, "extended", 10.0f, {1, 0, 0}, 3, {0.1f}));
    e.torsion_window_deg = std::pair{-INFINITY, 40.0f};
    EXPECT_NE(message_of([&] { layout_graph_centroids(3, {e, f}, 0, "extended", 10.0f, {1, 0, 0}, 3, {}); }), "");
}

TEST(CentroidLayout, Errors) {
    EXPECT_EQ(message_of([] { layout_graph_centroids(3, chain(3), 3, "extended", 2.0f, {1, 0, 0}, 1, {}); }),
              "polymer graph root references invalid node");
    EXPECT_EQ(message_of([] { layout_graph_centroids(3, {edge(0, 1), edge(2, 2)}, 0, "extended", 2.0f, {1, 0, 0}, 1, {}); }),
              "polymer graph edge references invalid node");
    EXPECT_EQ(message_of([] { layout_graph_centroids(3, {edge(0, 1)}, 0, "extended", 2.0f, {1, 0, 0}, 1, {}); }),
              "polymer graph must be connected");
    // Twelve huge residues around one small root cannot all fit one step away.
    std::vector<GraphEdgeSpec> star;
    for (std::size_t c = 1; c <= 12; ++c) star.push_back(edge(0, c));
    std::vector<float> radii(13, 4.0f);
    EXPECT_EQ(message_of([&] { layout_graph_centroids(13, star, 0, "extended", 1.5f, {1, 0, 0}, 1, radii); }),
              "polymer graph self-avoiding placement failed for node 2");
}

}  // namespace

}  // namespace polymer_layout_test
