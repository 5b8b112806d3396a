// Lipid plans on hand-built membranes: grouping, grids, leaflets, flip-flop events, heights,
// thickness, tilt, registration and contacts.

#include <cmath>
#include <random>

#include "../plan_test_support.hpp"
#include "quor_engine/plans/membrane/lipid.hpp"

namespace quor_engine::plans::lipid {
namespace plans_membrane_lipid_test {
namespace {

using namespace quor_engine::plans::testing;
using executor::LipidMatrixOutput;
using quor_core::FrameChunk;

// A System with the given residue number (and chain id) per atom.
System lipid_system(std::vector<std::int32_t> resids, std::vector<std::uint32_t> chains = {}) {
    quor_core::AtomTable atoms;
    const std::size_t n = resids.size();
    atoms.atom_name_ids.assign(n, 0);
    atoms.residue_name_ids.assign(n, 0);
    atoms.residue_numbers = std::move(resids);
    atoms.chain_ids = chains.empty() ? std::vector<std::uint32_t>(n, 0) : std::move(chains);
    atoms.element_ids.assign(n, 0);
    atoms.masses.assign(n, 1.0f);
    return System::with_atoms(std::move(atoms), quor_core::StringInterner(), std::nullopt);
}

std::vector<std::uint32_t> iota(std::uint32_t n) {
    std::vector<std::uint32_t> v(n);
    for (std::uint32_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

Frame boxed(std::vector<Row4> rows, float lx = 10, float ly = 10, float lz = 50) {
    return Frame{std::move(rows), FrameBox::orthorhombic(lx, ly, lz), 0.0f};
}

LipidMatrixOutput lipid_matrix(const executor::PlanOutput& out) { return std::get<LipidMatrixOutput>(out); }

FrameChunk chunk_of(const Frame& f) {
    FrameChunk c;
    c.coords = f.rows;
    c.box = {f.box};
    c.n_atoms = f.rows.size();
    c.n_frames = 1;
    return c;
}

TEST(LipidToolkit, GroupsByChainThenResidue) {
    // A lipid is a run of atoms with one residue number, name and chain: number 7 coming back
    // after 3 (as numbers wrapped past 9,999 in a PDB file come back) is a lipid of its own.
    const System sys = lipid_system({7, 7, 3, 7, 3}, {1, 1, 1, 1, 0});
    const auto groups = groups_for_selection(sys, sel({0, 1, 2, 3, 4}));
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].resid, 3);  // chain id 0 first
    EXPECT_EQ(groups[0].atoms, (std::vector<std::size_t>{4}));
    EXPECT_EQ(groups[1].resid, 7);
    EXPECT_EQ(groups[1].atoms, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(groups[2].resid, 3);
    EXPECT_EQ(groups[3].resid, 7);
    EXPECT_EQ(groups[3].atoms, (std::vector<std::size_t>{3}));
    EXPECT_NE(groups[1].run, groups[3].run);
    expect_mismatch([&] { groups_for_selection(sys, sel({})); }, "lipid analysis selection is empty");
}

TEST(LipidToolkit, CellsGridsSmoothingAndLeafletLookup) {
    EXPECT_EQ(lateral_cell(10.0, 0.0, 10.0, 10.0, 4), 0u);      // upper edge wraps to 0
    EXPECT_EQ(lateral_cell(-0.1, 0.0, 10.0, 10.0, 4), 12u);     // last x cell
    EXPECT_EQ(lateral_cell(NAN, 9.9, 10.0, 10.0, 4), 3u);       // invalid x axis in bin 0
    EXPECT_FALSE(lateral_cell_strict(NAN, 1.0, 10.0, 10.0, 4));
    EXPECT_FALSE(lateral_cell_strict(1.0, 1.0, 10.0, 0.0, 4));

    const System sys = lipid_system({1, 1, 2});
    const Frame f = boxed({row(1, 1, 2), row(1.5, 1, 4), row(2, 2, 9)});
    const FrameChunk c = chunk_of(f);
    const auto lipids = groups_for_selection(sys, sel({0, 1, 2}));
    const auto one = midpoint_grid(c, 0, lipids, 1, 1.0, 10, 10);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_DOUBLE_EQ(one[0], 5.0);
    const auto four = midpoint_grid(c, 0, lipids, 4, 1.0, 10, 10);
    ASSERT_EQ(four.size(), 16u);
    for (const double v : four) EXPECT_DOUBLE_EQ(v, 5.0);  // all atoms in cell 0; others take the mean

    std::vector<double> grid(25, 0.0);
    grid[0] = 1.0;
    EXPECT_EQ(smooth_grid(grid, 5, 0.0), grid);
    for (const double sigma : {0.7, 4.0}) {  // 4.0: a kernel far wider than the grid
        const auto sm = smooth_grid(grid, 5, sigma);
        double total = 0.0;
        for (const double v : sm) total += v;
        EXPECT_NEAR(total, 1.0, 1e-12);
        EXPECT_NEAR(sm[1], sm[4], 1e-15);   // symmetric about cell 0 across the edge
        EXPECT_NEAR(sm[5], sm[20], 1e-15);
        EXPECT_GT(sm[0], sm[1]);
    }
    // The direct sum over every offset gives the same values as the folded kernel.
    std::vector<double> g2(16);
    for (std::size_t i = 0; i < 16; ++i) g2[i] = std::sin(static_cast<double>(i) * 1.3) + 2.0;
    const double sigma = 1.6;
    const int r = static_cast<int>(std::ceil(3 * sigma));
    const auto sm = smooth_grid(g2, 4, sigma);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            double num = 0, den = 0;
            for (int k = -r; k <= r; ++k)
                for (int l = -r; l <= r; ++l) {
                    const double w = std::exp(-(k * k + l * l) / (2 * sigma * sigma));
                    num += w * g2[static_cast<std::size_t>((((i + k) % 4 + 4) % 4) * 4 + (((j + l) % 4 + 4) % 4))];
                    den += w;
                }
            EXPECT_NEAR(sm[static_cast<std::size_t>(i * 4 + j)], num / den, 1e-12);
        }

    const std::vector<std::int8_t> col{1, -1, 0, 1, -1};
    EXPECT_EQ(leaflet_value(col, 5, 1, 1, 0), -1);
    EXPECT_EQ(leaflet_value(col, 5, 1, 1, 1000), -1);
    const std::vector<std::int8_t> m3(15, 1);
    expect_mismatch([&] { leaflet_value(m3, 5, 3, 0, 3); }, "leaflet data does not cover requested frame/residue");
    expect_mismatch([&] { leaflet_value(m3, 5, 2, 0, 0); },
                    "leaflets must have shape (n_residues, n_frames) or (n_residues, 1)");

    const auto empty = lipid_matrix(matrix_output("leaflets", {}, lipids.size(), 0, lipids));
    EXPECT_EQ(empty.rows, 2u);
    EXPECT_EQ(empty.cols, 0u);
    EXPECT_TRUE(empty.values.empty());
    EXPECT_EQ(empty.residue_ids, (std::vector<std::int32_t>{1, 2}));
}

TEST(LipidLeaflets, CentroidAgainstMidplaneAndMidplaneResidues) {
    // Lipids 1 (z 10), 2 (z -10), 3 (z 0: on the midplane), and a sterol 4 near the midplane.
    const System sys = lipid_system({1, 1, 2, 2, 3, 4, 4});
    auto f = [](double sterol_z) {
        return boxed({row(1, 1, 9), row(1, 1, 11), row(5, 5, -9), row(5, 5, -11), row(3, 3, 0), row(7, 7, 0.5),
                      row(7, 7, sterol_z)});
    };
    LipidLeafletPlan plain(sel(iota(7)));
    auto out = lipid_matrix(run(plain, sys, {f(-0.5)}));
    EXPECT_EQ(out.kind, "leaflets");
    EXPECT_EQ(out.residue_ids, (std::vector<std::int32_t>{1, 2, 3, 4}));
    // Midplane: mean z of all atoms = (0 + 0 + 0 + 0.5 - 0.5) / 7 = 0.
    EXPECT_EQ(out.values, (std::vector<float>{1, -1, 1, 1}));

    LipidLeafletPlan zero_cut = LipidLeafletPlan(sel(iota(7))).with_midplane(sel({5, 6}), 0.0);
    EXPECT_EQ(lipid_matrix(run(zero_cut, sys, {f(-0.5)})).values, (std::vector<float>{1, -1, 1, 1}));
    LipidLeafletPlan mid = LipidLeafletPlan(sel(iota(7))).with_midplane(sel({5, 6}), 1.0);
    out = lipid_matrix(run(mid, sys, {f(-0.5), f(-3.0)}));  // second frame: one sterol atom too far
    EXPECT_EQ(out.values, (std::vector<float>{1, 1, -1, -1, 1, 1, 0, -1}));

    LipidLeafletPlan bad(sel(iota(7)));
    bad.length_scale = 0.0;
    quor_test::expect_error<TrajError>([&] { run(bad, sys, {f(0)}); }, TrajError::Kind::Parse,
                                       "lipid_leaflets length_scale must be > 0");
    LipidLeafletPlan huge = LipidLeafletPlan(sel(iota(7))).with_bins(std::size_t{1} << 20);
    quor_test::expect_error<TrajError>([&] { run(huge, sys, {f(0)}); }, TrajError::Kind::Parse,
                                       "lipid_leaflets bins is too large");
    LipidLeafletPlan any(sel(iota(7)));
    expect_mismatch([&] { run(any, sys, {Frame{f(0).rows, FrameBox::none(), 0.0f}}); },
                    "lipid analysis requires orthorhombic box metadata");
    const quor_core::Mat3f tri{10, 0, 0, 0, 10, 0, 1, 0, 50};
    expect_mismatch([&] { run(any, sys, {Frame{f(0).rows, FrameBox::triclinic(tri), 0.0f}}); },
                    std::string("lipid analysis currently requires orthorhombic boxes; this frame's cell is triclinic: the "
                                "lipid analyses take the membrane's lateral period and its area from the box's x and y "
                                "edges, which only a rectangular cell has. A membrane for them is simulated in a "
                                "rectangular box (gmx editconf -bt triclinic -box with right angles); frames of "
                                "another cell are not re-celled here"));
}

TEST(LipidFlipFlop, EventRules) {
    struct Case {
        std::vector<std::int8_t> row;
        std::size_t w;
        std::vector<FlipEvent> expect;
    };
    const std::vector<Case> cases{
        {{1, 1, -1, -1}, 1, {{"Success", 1, 2, -1}}},
        {{1, 1, 0, 0, -1, -1}, 2, {{"Success", 1, 4, -1}}},
        {{1, 1, 0, 0, 1, 1}, 2, {{"Fail", 1, 4, 1}}},
        {{1, 1, -1, -1, 1, 1}, 2, {{"Success", 1, 2, -1}, {"Success", 3, 4, 1}}},
        {{1, 1, 1, 0, 0}, 2, {{"Ongoing", 2, 4, 0}}},
        {{1, -1, -1, 1}, 3, {}},
        {{0, 0, 1, 1, 0, 0}, 2, {{"Success", 1, 4, 0}}},
        {{1, 1, 1}, 1, {}},
    };
    for (const Case& c : cases) {
        const auto got = LipidFlipFlopPlan::events_of(c.row, c.w);
        ASSERT_EQ(got.size(), c.expect.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].label, c.expect[k].label);
            EXPECT_EQ(got[k].start, c.expect[k].start);
            EXPECT_EQ(got[k].end, c.expect[k].end);
            EXPECT_EQ(got[k].to_leaflet, c.expect[k].to_leaflet);
        }
    }

    // Through the executor: residue labels, and a matrix without transitions.
    const System sys = lipid_system({1});
    LipidFlipFlopPlan plan({1, 1, -1, -1, 1, 1, 1, 1}, 2, 4, {11, 12}, 1);
    auto out = std::get<executor::LipidFlipFlopOutput>(run(plan, sys, {boxed({row(0, 0, 0)})}));
    EXPECT_EQ(out.rows, 1u);
    EXPECT_EQ(out.events, (std::vector<std::int32_t>{11, 1, 2, -1}));
    EXPECT_EQ(out.success, (std::vector<std::string>{"Success"}));
    EXPECT_EQ(out.residue_ids, (std::vector<std::int32_t>{11, 12}));
    LipidFlipFlopPlan still({1, 1, -1, -1}, 2, 2, {}, 1);
    out = std::get<executor::LipidFlipFlopOutput>(run(still, sys, {boxed({row(0, 0, 0)})}));
    EXPECT_EQ(out.rows, 0u);
    EXPECT_TRUE(out.events.empty());
    EXPECT_EQ(out.residue_ids, (std::vector<std::int32_t>{0, 1}));
    LipidFlipFlopPlan bad({1, 1, 1}, 2, 2, {}, 1);
    expect_mismatch([&] { run(bad, sys, {boxed({row(0, 0, 0)})}); },
                    "leaflets matrix shape does not match data length");
}

TEST(LipidGeometry, HeightsThicknessAndTilt) {
    // Two lipids: (1) atoms at z 1 and 49 (split across the box in z), (2) atoms at z 20 and 24.
    const System sys = lipid_system({1, 1, 2, 2});
    const Frame f = boxed({row(1, 1, 1), row(1, 1, 49), row(8, 8, 20), row(8, 8, 24)});

    LipidZPositionPlan heights(sel(iota(4)), sel({2, 3}));
    auto out = lipid_matrix(run(heights, sys, {f}));
    EXPECT_EQ(out.kind, "z_positions");
    EXPECT_EQ(out.residue_ids, (std::vector<std::int32_t>{2}));
    // Lipid 1 made whole across the z faces lies at z 0 (its atoms at -1 and 1), lipid 2 at 22: the
    // midplane (the mean height of every atom, taken in the cell centred on the membrane) lies
    // halfway, 11 below lipid 2. Read atom by atom it would be 23.5, above lipid 2.
    EXPECT_NEAR(out.values[0], 11.0, 1e-5);

    LipidZThicknessPlan thick(sel(iota(4)));
    out = lipid_matrix(run(thick, sys, {f}));
    EXPECT_EQ(out.values, (std::vector<float>{2, 4}));
    thick.length_scale = 0.1;
    EXPECT_NEAR(lipid_matrix(run(thick, sys, {f})).values[1], 0.4, 1e-6);

    // Tilt pairs: above, below, lateral 0.6 Lx (wrapped to -0.4 Lx), coincident.
    const System tilt_sys = lipid_system({1, 2, 3, 4, 1, 2, 3, 4});
    const Frame t = boxed({row(0, 0, 5), row(0, 0, -5), row(6, 0, 4), row(1, 1, 1), row(0, 0, 0), row(0, 0, 0),
                           row(0, 0, 0), row(1, 1, 1)});
    LipidZAnglePlan tilt(sel({0, 1, 2, 3}), sel({4, 5, 6, 7}));
    out = lipid_matrix(run(tilt, tilt_sys, {t}));
    EXPECT_EQ(out.residue_ids, (std::vector<std::int32_t>{1, 2, 3, 4}));
    EXPECT_NEAR(out.values[0], 0.0, 1e-5);
    EXPECT_NEAR(out.values[1], 180.0, 1e-5);
    EXPECT_NEAR(out.values[2], std::atan2(4.0, 4.0) * 57.29577951308232, 1e-4);
    EXPECT_TRUE(std::isnan(out.values[3]));
    // Two pairs inside one residue: labels are the pair indices.
    LipidZAnglePlan same(sel({0, 4}), sel({1, 5}), false);
    const System one_res = lipid_system(std::vector<std::int32_t>(8, 1));
    out = lipid_matrix(run(same, one_res, {t}));
    EXPECT_EQ(out.residue_ids, (std::vector<std::int32_t>{0, 1}));
    EXPECT_NEAR(out.values[0], 0.0, 1e-6);
    LipidZAnglePlan uneven(sel({0, 1}), sel({4}));
    expect_mismatch([&] { run(uneven, tilt_sys, {t}); }, "lipid_z_angles atom selections must have equal length");
}

TEST(LipidGeometry, MembraneThicknessAndRegistration) {
    // Four lipids, one atom each: upper at z 20 in cells 0 and 3, lower at -20 in cell 0 only.
    const System sys = lipid_system({1, 2, 3, 4});
    const Frame f = boxed({row(1, 1, 20), row(1, 1, -20), row(9, 9, 20), row(9, 9, 5)}, 10, 10, 100);
    const LeafletMatrix codes{{1, -1, 1, 0}, 4, 1};
    LipidMembraneThicknessPlan thick = LipidMembraneThicknessPlan(sel(iota(4)), codes).with_bins(2);
    auto out = lipid_matrix(run(thick, sys, {f, f, f}));
    EXPECT_EQ(out.rows, 1u);
    EXPECT_EQ(out.values, (std::vector<float>{40, 40, 40}));
    LipidMembraneThicknessPlan none(sel(iota(4)), LeafletMatrix{{1, 0, 1, 0}, 4, 1});
    EXPECT_TRUE(std::isnan(lipid_matrix(run(none, sys, {f})).values[0]));
    LipidMembraneThicknessPlan three(sel(iota(4)), LeafletMatrix{std::vector<std::int8_t>(12, 1), 4, 3});
    expect_mismatch([&] { run(three, sys, {f, f, f, f}); }, "leaflet data does not cover requested frame/residue");
    LipidMembraneThicknessPlan shape(sel(iota(4)), LeafletMatrix{{1, 1, 1}, 3, 1});
    // Leaflets of another selection: both counts, and how their rows are taken.
    expect_mismatch([&] { run(shape, sys, {f}); }, "lipid_membrane_thickness" + leaflet_rows_text(3, 4));
    EXPECT_NE(leaflet_rows_text(3, 4).find("they have 3 rows and the selection holds 4 lipids"), std::string::npos);
    EXPECT_NE(leaflet_rows_text(3, 4).find("\"residue_ids\""), std::string::npos);

    // Registration: residues 1..4, upper and lower selections the same atoms (one each).
    const Frame g = boxed({row(1, 1, 20), row(6, 6, 20), row(1, 1, -20), row(6, 6, -20)});
    LipidRegistrationPlan one_bin(sel(iota(4)), sel(iota(4)), LeafletMatrix{{1, 1, -1, -1}, 4, 1});
    EXPECT_TRUE(std::isnan(lipid_matrix(run(one_bin, sys, {g})).values[0]));
    LipidRegistrationPlan same = LipidRegistrationPlan(sel(iota(4)), sel(iota(4)), LeafletMatrix{{1, 1, -1, -1}, 4, 1})
                                     .with_bins(4);
    EXPECT_NEAR(lipid_matrix(run(same, sys, {g})).values[0], 1.0, 1e-6);
    const Frame h = boxed({row(1, 1, 20), row(1, 6, 20), row(6, 1, -20), row(6, 6, -20)});
    const Frame h2 = boxed({row(1, 1, 20), row(6, 1, 20), row(1, 6, -20), row(6, 6, -20)});
    LipidRegistrationPlan comp =
        LipidRegistrationPlan(sel(iota(4)), sel(iota(4)), LeafletMatrix{{1, 1, -1, -1}, 4, 1}).with_bins(2);
    EXPECT_NEAR(lipid_matrix(run(comp, sys, {h2})).values[0], -1.0, 1e-6);
    LipidRegistrationPlan smooth =
        LipidRegistrationPlan(sel(iota(4)), sel(iota(4)), LeafletMatrix{{1, 1, -1, -1}, 4, 1}, 2.0).with_bins(4);
    EXPECT_NEAR(lipid_matrix(run(smooth, sys, {g})).values[0], 1.0, 1e-6);
    (void)h;
    LipidRegistrationPlan uncovered(sel(iota(4)), sel({0, 1, 2}), LeafletMatrix{{1, 1, -1, -1}, 4, 1});
    expect_mismatch([&] { run(uncovered, sys, {g}); },
                    "lipid_registration selections and leaflets must cover the same residues");
    const System shuffled = lipid_system({1, 2, 3, 4, 1, 2, 3, 5});
    LipidRegistrationPlan order(sel(iota(4)), sel({4, 5, 6, 7}), LeafletMatrix{{1, 1, -1, -1}, 4, 1});
    expect_mismatch([&] { run(order, shuffled, {boxed(std::vector<Row4>(8, row(0, 0, 0)))}); },
                    "lipid_registration upper/lower selections must have matching residue order");
}

TEST(LipidContacts, CountsMatrixAndClusters) {
    // A chain A-B-C 4 Å apart along x, A and C 8 Å apart; D alone across the box, 1 Å from A through
    // the periodic boundary only when D sits at x = Lx - 0.5.
    const System sys = lipid_system({1, 2, 3, 4});
    const Frame chain = boxed({row(10, 10, 10), row(14, 10, 10), row(18, 10, 10), row(30, 30, 10)}, 40, 40, 40);
    LipidNeighbourPlan counts(sel(iota(4)), 4.0);  // exactly the cut-off counts
    auto out = lipid_matrix(run(counts, sys, {chain}));
    EXPECT_EQ(out.kind, "neighbour_counts");
    EXPECT_EQ(out.values, (std::vector<float>{1, 2, 1, 0}));
    LipidLargestClusterPlan largest(sel(iota(4)), 4.0);
    EXPECT_EQ(lipid_matrix(run(largest, sys, {chain})).values, (std::vector<float>{3}));

    const Frame across = boxed({row(0.5, 10, 10), row(20, 10, 10), row(20, 30, 10), row(39.5, 10, 10)}, 40, 40, 40);
    LipidNeighbourMatrixPlan pairs(sel(iota(4)), 1.0);
    out = lipid_matrix(run(pairs, sys, {chain, across}));
    EXPECT_EQ(out.rows, 16u);
    EXPECT_EQ(out.cols, 2u);
    EXPECT_EQ(out.residue_ids.size(), 4u);
    EXPECT_EQ(out.values[3 * 2 + 1], 1.0f);   // (0, 3) in frame 1
    EXPECT_EQ(out.values[12 * 2 + 1], 1.0f);  // (3, 0)
    EXPECT_EQ(out.values[3 * 2 + 0], 0.0f);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(out.values[(i * 4 + i) * 2], 0.0f);

    // Nanometre scale with a 0.45 nm cut-off finds the same contacts as 4.5 Å.
    LipidNeighbourPlan nm(sel(iota(4)), 0.45);
    nm.length_scale = 0.1;
    EXPECT_EQ(lipid_matrix(run(nm, sys, {chain})).values, (std::vector<float>{1, 2, 1, 0}));

    const System single = lipid_system({5});
    LipidLargestClusterPlan alone(sel({0}), 10.0);
    EXPECT_EQ(lipid_matrix(run(alone, single, {boxed({row(1, 1, 1)}), boxed({row(2, 1, 1)})})).values,
              (std::vector<float>{1, 1}));

    for (const double bad : {0.0, -1.0, std::nan("")}) {
        LipidNeighbourPlan a(sel(iota(4)), bad);
        LipidNeighbourMatrixPlan b(sel(iota(4)), bad);
        LipidLargestClusterPlan c(sel(iota(4)), bad);
        quor_test::expect_error<TrajError>([&] { run(a, sys, {chain}); }, TrajError::Kind::Parse,
                                           "lipid_neighbours cutoff must be > 0");
        quor_test::expect_error<TrajError>([&] { run(b, sys, {chain}); }, TrajError::Kind::Parse,
                                           "lipid_neighbour_matrix cutoff must be > 0");
        quor_test::expect_error<TrajError>([&] { run(c, sys, {chain}); }, TrajError::Kind::Parse,
                                           "lipid_largest_cluster cutoff must be > 0");
    }
}

}  // namespace
}  // namespace plans_membrane_lipid_test
}  // namespace quor_engine::plans::lipid

namespace quor_engine::plans::lipid {
namespace plans_membrane_lipid_test {
namespace {

TEST(LipidArea, PeriodicVoronoiCells) {
    using S = std::vector<Site2>;
    EXPECT_NEAR(periodic_voronoi_areas(S{{3, 4}}, 10, 20)[0], 200.0, 1e-9);
    auto two = periodic_voronoi_areas(S{{2.5, 10}, {7.5, 10}}, 10, 20);
    EXPECT_NEAR(two[0], 100.0, 1e-9);
    EXPECT_NEAR(two[1], 100.0, 1e-9);
    // Coincident sites (one of them through a periodic image) share what the others leave them,
    // so the cells still tile the box; on the scanning path and on the grid path (more than 8 sites).
    auto same = periodic_voronoi_areas(S{{2.5, 10}, {2.5, 10}, {7.5, 10}}, 10, 20);
    EXPECT_NEAR(same[0], 50.0, 1e-9);
    EXPECT_NEAR(same[1], 50.0, 1e-9);
    EXPECT_NEAR(same[2], 100.0, 1e-9);
    auto edge = periodic_voronoi_areas(S{{0, 10}, {10 - 1e-13, 10}, {0, 10}, {5, 10}}, 10, 20);
    EXPECT_NEAR(edge[0] + edge[1] + edge[2], 100.0, 1e-9);
    EXPECT_NEAR(edge[1], 100.0 / 3, 1e-9);
    S crowd;
    for (int k = 0; k < 12; ++k) crowd.push_back({1.0 + 4.0 * (k % 4), 2.0 + 5.0 * (k / 4)});
    crowd.push_back(crowd[5]);
    crowd.push_back(crowd[5]);
    const auto shared = periodic_voronoi_areas(crowd, 16, 15);
    double sum = 0;
    for (const double v : shared) sum += v;
    EXPECT_NEAR(sum, 16.0 * 15.0, 1e-7);
    EXPECT_NEAR(shared[5], 20.0 / 3, 1e-9);
    EXPECT_NEAR(shared[13], 20.0 / 3, 1e-9);

    // Many random sites: the cells tile the box, and shifting every site by one periodic offset
    // gives the same cells.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> ux(0, 60), uy(0, 45);
    S sites(400), shifted(400);
    for (std::size_t k = 0; k < sites.size(); ++k) {
        sites[k] = {ux(rng), uy(rng)};
        shifted[k] = {std::fmod(sites[k].x + 23.7, 60.0), std::fmod(sites[k].y + 31.1, 45.0)};
    }
    const auto a = periodic_voronoi_areas(sites, 60, 45), b = periodic_voronoi_areas(shifted, 60, 45);
    double total = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        total += a[k];
        EXPECT_NEAR(a[k], b[k], 1e-8);
    }
    EXPECT_NEAR(total, 60.0 * 45.0, 1e-7);
    // A lattice: every cell is one lattice cell (sites in degenerate, co-circular position).
    S lattice;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 5; ++j) lattice.push_back({i * 10.0 + 5, j * 9.0 + 4.5});
    for (const double v : periodic_voronoi_areas(lattice, 60, 45)) EXPECT_NEAR(v, 90.0, 1e-7);
}

TEST(LipidArea, PlanLeafletsEdgesAndErrors) {
    // Lipids 1 and 2 in the upper leaflet, 3 lower, 4 outside both; lipid 1 at x = Lx reduces to 0.
    const System sys = lipid_system({1, 2, 3, 4});
    const Frame f = boxed({row(10, 5, 20), row(5, 5, 20), row(3, 3, -20), row(6, 6, 0)});
    LipidAreaPlan plan(sel(iota(4)), LeafletMatrix{{1, 1, -1, 0}, 4, 1});
    auto out = lipid_matrix(run(plan, sys, {f, f, f}));
    EXPECT_EQ(out.kind, "area_per_lipid");
    ASSERT_EQ(out.cols, 3u);
    EXPECT_NEAR(out.values[0], 50.0, 1e-4);
    EXPECT_NEAR(out.values[3], 50.0, 1e-4);
    EXPECT_NEAR(out.values[6], 100.0, 1e-4);
    EXPECT_TRUE(std::isnan(out.values[9]));
    plan.length_scale = 0.1;
    EXPECT_NEAR(lipid_matrix(run(plan, sys, {f})).values[2], 1.0, 1e-6);

    LipidAreaPlan two(sel(iota(4)), LeafletMatrix{std::vector<std::int8_t>(8, 1), 4, 2});
    expect_mismatch([&] { run(two, sys, {f, f, f}); }, "lipid_area processed more frames than provided in leaflets");
    LipidAreaPlan shape(sel(iota(4)), LeafletMatrix{{1, 1}, 2, 1});
    expect_mismatch([&] { run(shape, sys, {f}); }, "lipid_area" + leaflet_rows_text(2, 4));
    LipidAreaPlan ragged(sel(iota(4)), LeafletMatrix{{1, 1, 1}, 4, 1});
    expect_mismatch([&] { run(ragged, sys, {f}); },
                    "lipid_area leaflets must have shape (n_residues, n_frames) or (n_residues, 1)");
    LipidAreaPlan no_box(sel(iota(4)), LeafletMatrix{{1, 1, -1, 0}, 4, 1});
    expect_mismatch([&] { run(no_box, sys, {Frame{f.rows, FrameBox::none(), 0.0f}}); },
                    "lipid analysis requires orthorhombic box metadata");
    // A box with a zero edge has no area to share out: refused, not an area of 0 per lipid.
    LipidAreaPlan flat(sel(iota(4)), LeafletMatrix{{1, 1, -1, 0}, 4, 1});
    expect_mismatch([&] { run(flat, sys, {Frame{f.rows, FrameBox::orthorhombic(10, 0, 50), 0.0f}}); },
                    "lipid analysis requires orthorhombic box metadata");
}

}  // namespace
}  // namespace plans_membrane_lipid_test
}  // namespace quor_engine::plans::lipid

namespace quor_engine::plans::lipid {
namespace plans_membrane_lipid_test {
namespace {

TEST(LipidCurvedLeaflets, ClustersRadiiStragglersAndMidplane) {
    // Flat bilayer in a 40 x 40 x 60 box: upper lipids at z 40, lower at z 20 (gap 20 > cut-off 8),
    // spaced 6 apart in x; lipid 7 a straggler at z 34 (nearer the upper leaflet); lipid 8 a
    // sterol at z 30.5 (midplane residue).
    const System sys = lipid_system({1, 2, 3, 4, 5, 6, 7, 8});
    auto frame = [](double sterol_z) {
        return boxed({row(5, 5, 40), row(11, 5, 40), row(17, 5, 40), row(5, 5, 20), row(11, 5, 20), row(17, 5, 20),
                      row(30, 30, 34), row(11, 8, sterol_z)},
                     40, 40, 60);
    };
    LipidCurvedLeafletPlan plan = LipidCurvedLeafletPlan(sel(iota(8)), 8.0).with_midplane(sel({7}), 12.0);
    auto out = lipid_matrix(run(plan, sys, {frame(30.5), frame(44)}));
    EXPECT_EQ(out.kind, "curved_leaflets");
    // Equal radii about the box centre (30, 30 is farther for nobody: same x-y layout): higher wins.
    EXPECT_EQ(out.values, (std::vector<float>{1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, 1, 1, 0, 1}));

    // One cluster (cut-off spans the gap): the height rule; the sterol stays 0.
    LipidCurvedLeafletPlan wide = LipidCurvedLeafletPlan(sel(iota(8)), 30.0).with_midplane(sel({7}), 12.0);
    out = lipid_matrix(run(wide, sys, {frame(30.5)}));
    EXPECT_EQ(out.values, (std::vector<float>{1, 1, 1, -1, -1, -1, 1, 0}));

    LipidCurvedLeafletPlan only_mid = LipidCurvedLeafletPlan(sel({7}), 8.0).with_midplane(sel({7}), 1.0);
    expect_mismatch([&] { run(only_mid, sys, {frame(30)}); }, "lipid_curved_leaflets static selection is empty");
    LipidCurvedLeafletPlan bad_cut(sel(iota(8)), 0.0);
    quor_test::expect_error<TrajError>([&] { run(bad_cut, sys, {frame(30)}); }, TrajError::Kind::Parse,
                                       "lipid_curved_leaflets cutoff must be > 0");
    LipidCurvedLeafletPlan neg_zero = LipidCurvedLeafletPlan(sel(iota(8)), 8.0).with_midplane(sel({7}), -0.0);
    EXPECT_NO_THROW(run(neg_zero, sys, {frame(30)}));
    LipidCurvedLeafletPlan negative = LipidCurvedLeafletPlan(sel(iota(8)), 8.0).with_midplane(sel({7}), -0.1);
    quor_test::expect_error<TrajError>([&] { run(negative, sys, {frame(30)}); }, TrajError::Kind::Parse,
                                       "lipid_curved_leaflets midplane_cutoff must be >= 0");
}

}  // namespace
}  // namespace plans_membrane_lipid_test
}  // namespace quor_engine::plans::lipid

namespace quor_engine::plans::lipid {
namespace plans_membrane_lipid_test {
namespace {

TEST(LipidCurvedLeaflets, FlatBilayerKeepsItsUpperLeafletVesicleItsOuter) {
    // Flat bilayer, 4 x 4 lipids per leaflet 10 apart in a 40 x 40 x 60 box, the leaflets 20 apart
    // and the midplane 1 below or above the box centre: the mean distances from the centre differ
    // by about 5 %, the lower leaflet being the farther one in the first frame, the nearer in the
    // second. The upper leaflet stays +1 in every frame, and the rows show no flip-flop.
    std::vector<std::int32_t> resids(32);
    for (std::int32_t k = 0; k < 32; ++k) resids[static_cast<std::size_t>(k)] = k + 1;
    const System flat_sys = lipid_system(resids);
    auto flat = [](double midplane) {
        std::vector<Row4> rows;
        for (const double z : {midplane + 10, midplane - 10})
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) rows.push_back(row(5 + 10 * i, 5 + 10 * j, z));
        return boxed(std::move(rows), 40, 40, 60);
    };
    LipidCurvedLeafletPlan plan(sel(iota(32)), 11.0);
    const auto out = lipid_matrix(run(plan, flat_sys, {flat(29), flat(31), flat(29.5)}));
    std::vector<std::int8_t> codes;
    for (std::size_t i = 0; i < 32; ++i)
        for (std::size_t t = 0; t < 3; ++t) {
            EXPECT_EQ(out.values[i * 3 + t], i < 16 ? 1.0f : -1.0f) << "lipid " << i << " frame " << t;
            codes.push_back(static_cast<std::int8_t>(out.values[i * 3 + t]));
        }
    LipidFlipFlopPlan flips(codes, 32, 3, resids, 1);
    flips.init(flat_sys, executor::Device());
    EXPECT_EQ(std::get<executor::LipidFlipFlopOutput>(flips.finalize()).rows, 0u);

    // Vesicle about the centre of an 80 A box: 150 lipids on a sphere of radius 24, 40 on one of
    // radius 12, the outer shell 0.5 lower so the height rule alone would call it the lower one.
    auto shell = [](std::vector<Row4>& rows, std::size_t n, double r, double dz) {
        const double golden = M_PI * (3.0 - std::sqrt(5.0));
        for (std::size_t k = 0; k < n; ++k) {
            const double z = 1.0 - 2.0 * (static_cast<double>(k) + 0.5) / static_cast<double>(n);
            const double rho = std::sqrt(1.0 - z * z), phi = golden * static_cast<double>(k);
            rows.push_back(row(40 + r * rho * std::cos(phi), 40 + r * rho * std::sin(phi), 40 + r * z + dz));
        }
    };
    std::vector<Row4> rows;
    shell(rows, 40, 12.0, 0.0);
    shell(rows, 150, 24.0, -0.5);
    std::vector<std::int32_t> vesicle_ids(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) vesicle_ids[k] = static_cast<std::int32_t>(k + 1);
    LipidCurvedLeafletPlan vesicle(sel(iota(static_cast<std::uint32_t>(rows.size()))), 9.0);
    const auto v = lipid_matrix(run(vesicle, lipid_system(vesicle_ids), {boxed(std::move(rows), 80, 80, 80)}));
    for (std::size_t k = 0; k < v.values.size(); ++k) EXPECT_EQ(v.values[k], k < 40 ? -1.0f : 1.0f) << k;
}

TEST(LipidDiffusionAndOrder, LateralMsdAndChainOrder) {
    // Lipid 1 moves 1 along x per frame; lipid 2 stays.
    const System sys = lipid_system({1, 2});
    auto f = [](double x) { return Frame{{row(x, 0, 0), row(5, 5, 5)}, FrameBox::none(), 0.0f}; };
    LipidMsdPlan msd(sel({0, 1}));
    auto out = lipid_matrix(run(msd, sys, {f(0), f(1), f(2)}));
    EXPECT_EQ(out.kind, "lateral_msd");
    EXPECT_EQ(out.values, (std::vector<float>{0, 1, 4, 0, 0, 0}));
    EXPECT_EQ(out.frames, (std::vector<std::size_t>{0, 1, 2}));
    LipidMsdPlan removed = LipidMsdPlan(sel({0})).with_com_removal(sel({0}));
    EXPECT_EQ(lipid_matrix(run(removed, sys, {f(0), f(1), f(2)})).values, (std::vector<float>{0, 0, 0}));
    LipidMsdPlan none(sel({0, 1}));
    none.init(sys, executor::Device());
    out = lipid_matrix(none.finalize());
    EXPECT_EQ(out.rows, 2u);
    EXPECT_EQ(out.cols, 0u);

    // Chains: lipid 1 stacked along z, lipid 2 along x, lipid 3 a single atom.
    const System chains = lipid_system({1, 1, 1, 2, 2, 3});
    const Frame c = boxed({row(1, 1, 1), row(1, 1, 2), row(1, 1, 3), row(2, 2, 2), row(3, 2, 2), row(5, 5, 5)});
    LipidSccPlan along_z(sel({0, 1, 2, 3, 4, 5}));
    out = lipid_matrix(run(along_z, chains, {c}));
    EXPECT_EQ(out.kind, "scc");
    EXPECT_FLOAT_EQ(out.values[0], 1.0f);
    EXPECT_FLOAT_EQ(out.values[1], -0.5f);
    EXPECT_TRUE(std::isnan(out.values[2]));
    std::vector<float> normals{1, 0, 0, 1, 0, 0, 1, 0, 0};  // (1, 0, 0) for every lipid, one frame
    LipidSccPlan along_x = LipidSccPlan(sel({0, 1, 2, 3, 4, 5})).with_normals(normals, 3, 1);
    out = lipid_matrix(run(along_x, chains, {c, c}));
    EXPECT_FLOAT_EQ(out.values[0], -0.5f);
    EXPECT_FLOAT_EQ(out.values[2], 1.0f);
    LipidSccPlan two = LipidSccPlan(sel({0, 1, 2, 3, 4, 5})).with_normals(std::vector<float>(18, 1.0f), 3, 2);
    expect_mismatch([&] { run(two, chains, {c, c, c}); }, "lipid_scc processed more frames than provided in normals");
    LipidSccPlan shape = LipidSccPlan(sel({0, 1, 2, 3, 4, 5})).with_normals(normals, 2, 1);
    expect_mismatch([&] { run(shape, chains, {c}); },
                    "lipid_scc normals must have shape (n_residues, n_frames, 3) or (n_residues, 1, 3)");
}

}  // namespace
}  // namespace plans_membrane_lipid_test
}  // namespace quor_engine::plans::lipid
