// Polymer chain layout and the plans built on it.

#include <cmath>

#include "../plan_test_support.hpp"
#include "quor_engine/plans/stats/polymer.hpp"

namespace quor_engine::plans {
namespace plans_stats_polymer_test {
namespace {

using namespace testing;
using executor::Histogram;
using executor::PersistenceOutput;

// Atoms with the given chain ids and residue numbers.
System chain_system(std::vector<std::uint32_t> chains, std::vector<std::int32_t> resids) {
    quor_core::AtomTable atoms;
    const std::size_t n = chains.size();
    atoms.atom_name_ids.assign(n, 0);
    atoms.residue_name_ids.assign(n, 0);
    atoms.residue_numbers = std::move(resids);
    atoms.chain_ids = std::move(chains);
    atoms.element_ids.assign(n, 0);
    atoms.masses.assign(n, 1.0f);
    return System::with_atoms(std::move(atoms), quor_core::StringInterner(), std::nullopt);
}

std::vector<std::uint32_t> all_of(const System& s) {
    std::vector<std::uint32_t> out(s.n_atoms());
    for (std::uint32_t i = 0; i < out.size(); ++i) out[i] = i;
    return out;
}

Frame frame_of(std::vector<Row4> rows) { return Frame{std::move(rows), FrameBox::none(), std::nullopt}; }

TEST(ChainLayout, ChainsByFirstAppearanceAtomsByResidueNumber) {
    // Chain 1 atoms interleaved with chain 0 and listed first; residue numbers decrease along the
    // table.
    const System s = chain_system({1, 0, 1, 0, 0, 1}, {5, 3, -2, 1, 1, 7});
    const PolymerChains c = PolymerChains::from_selection(s, sel(all_of(s)));
    ASSERT_EQ(c.chains.size(), 2u);
    EXPECT_EQ(c.chains[0], (std::vector<std::size_t>{2, 0, 5}));  // resid -2, 5, 7
    EXPECT_EQ(c.chains[1], (std::vector<std::size_t>{3, 4, 1}));  // resid 1, 1 (atom order), 3
    EXPECT_EQ(c.chain_offsets, (std::vector<std::uint32_t>{0, 3, 6}));
    EXPECT_EQ(c.bond_pairs, (std::vector<std::uint32_t>{2, 0, 0, 5, 3, 4, 4, 1}));
    EXPECT_EQ(c.angle_triplets, (std::vector<std::uint32_t>{2, 0, 5, 3, 4, 1}));
    EXPECT_EQ(histogram_centers(4, 2.0f), (std::vector<float>{0.25f, 0.75f, 1.25f, 1.75f}));
    expect_mismatch([&] { PolymerChains::from_selection(s, sel({})); }, "empty selection for polymer analysis");
}

TEST(ChainLayout, BondedMoleculesAlongTheirBonds) {
    // One chain identifier, two molecules: a linear one listed out of bond order (atoms 0-3,
    // bonds 2-0, 0-3, 3-1) and a branched one (atom 5 bonded to 4, 6 and 7); atom 8 has no bond
    // and keeps the chain-identifier rule.
    System s = chain_system(std::vector<std::uint32_t>(9, 0), std::vector<std::int32_t>(9, 1));
    s.set_topology_metadata({{2, 0}, {0, 3}, {3, 1}, {5, 4}, {5, 6}, {5, 7}}, {});
    const PolymerChains c = PolymerChains::from_selection(s, sel(all_of(s)));
    ASSERT_EQ(c.chains.size(), 3u);
    EXPECT_EQ(c.chains[0], (std::vector<std::size_t>{1, 3, 0, 2}));  // from its first end along the bonds
    EXPECT_EQ(c.chains[1], (std::vector<std::size_t>{4, 5, 6, 7}));
    EXPECT_EQ(c.chains[2], (std::vector<std::size_t>{8}));
    EXPECT_EQ(c.bond_pairs, (std::vector<std::uint32_t>{1, 3, 3, 0, 0, 2, 4, 5, 5, 6, 5, 7}));
    EXPECT_EQ(c.angle_triplets, (std::vector<std::uint32_t>{1, 3, 0, 3, 0, 2, 4, 5, 6, 4, 5, 7, 6, 5, 7}));

    // A selection whose atoms share no bond (a trace) takes consecutive atoms of each molecule.
    const PolymerChains trace = PolymerChains::from_selection(s, sel({0, 1, 4, 6, 7}));
    ASSERT_EQ(trace.chains.size(), 2u);
    EXPECT_EQ(trace.chains[0], (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(trace.bond_pairs, (std::vector<std::uint32_t>{0, 1, 4, 6, 6, 7}));
}

TEST(ChainLayout, EqualLengthRule) {
    struct Case {
        std::vector<std::uint32_t> chains;
        const char* message;
    };
    const Case cases[] = {
        {{0, 0, 0, 1, 1, 1, 2}, "polymer chain must have at least 2 atoms"},
        {{0}, "polymer chain must have at least 2 atoms"},
        {{0, 0, 0, 0, 0, 1, 1, 1, 1, 2}, "all polymer chains must have same length"},
    };
    for (const Case& c : cases) {
        const System s = chain_system(c.chains, std::vector<std::int32_t>(c.chains.size(), 1));
        const PolymerChains chains = PolymerChains::from_selection(s, sel(all_of(s)));
        expect_mismatch([&] { chains.ensure_equal_length(); }, c.message);
    }
    const System ok = chain_system({0, 0, 1, 1}, {1, 2, 1, 2});
    EXPECT_EQ(PolymerChains::from_selection(ok, sel(all_of(ok))).ensure_equal_length(), 2u);
}

TEST(PolymerHistograms, BondLengthsAndAngles) {
    // One chain bent by 90 degrees, then straight: bonds 1, 2, 2 (the last at exactly r_max).
    const System s = chain_system({0, 0, 0, 0}, {1, 2, 3, 4});
    const Frame f = frame_of({row(0, 0, 0), row(1, 0, 0), row(1, 2, 0), row(1, 4, 0)});
    BondLengthDistributionPlan lengths(sel(all_of(s)), 4, 2.0f);
    const Histogram h = std::get<Histogram>(run(lengths, s, {f, f}));
    EXPECT_EQ(h.counts, (std::vector<std::uint64_t>{0, 0, 2, 0}));  // 1.0 in bin 2; 2.0 twice dropped
    EXPECT_EQ(h.centers, (std::vector<float>{0.25f, 0.75f, 1.25f, 1.75f}));

    BondAngleDistributionPlan degrees(sel(all_of(s)), 0, true);  // 0 bins are one bin
    const Histogram a = std::get<Histogram>(run(degrees, s, {f}));
    EXPECT_EQ(a.counts, (std::vector<std::uint64_t>{1}));  // 90 counts, 180 is the upper end
    BondAngleDistributionPlan radians(sel(all_of(s)), 2, false);
    EXPECT_EQ(std::get<Histogram>(run(radians, s, {f})).counts, (std::vector<std::uint64_t>{0, 1}));

    // A zero-length arm skips the angle; a zero-length bond counts in bin 0.
    const Frame stacked = frame_of({row(0, 0, 0), row(0, 0, 0), row(1, 2, 0), row(1, 4, 0)});
    BondAngleDistributionPlan skip(sel(all_of(s)), 2, true);
    EXPECT_EQ(std::get<Histogram>(run(skip, s, {stacked})).counts, (std::vector<std::uint64_t>{0, 1}));  // 153 degrees only
    BondLengthDistributionPlan zero(sel(all_of(s)), 4, 4.0f);
    EXPECT_EQ(std::get<Histogram>(run(zero, s, {stacked})).counts[0], 1u);

    const System pairs = chain_system({0, 0, 1, 1}, {1, 2, 1, 2});
    BondAngleDistributionPlan none(sel(all_of(pairs)), 2, true);
    expect_mismatch([&] { run(none, pairs, {}); }, "no angles in selection");
    const System singles = chain_system({0, 1}, {1, 1});
    BondLengthDistributionPlan no_bonds(sel(all_of(singles)), 2, 2.0f);
    expect_mismatch([&] { run(no_bonds, singles, {}); }, "no bonds in selection");
}

TEST(ChainSize, RadiusContourAndEndToEnd) {
    // Chain 0: two atoms 2 Å apart; chain 1: three atoms in an L; chain 2: one atom.
    const System s = chain_system({0, 0, 1, 1, 1, 2}, {1, 2, 1, 2, 3, 1});
    const Frame f = frame_of({row(0, 0, 0), row(2, 0, 0), row(0, 0, 0), row(3, 0, 0), row(3, 4, 0), row(7, 7, 7)});
    ChainRgPlan rg(sel(all_of(s)));
    ContourLengthPlan contour(sel(all_of(s)));
    EndToEndPlan e2e(sel(all_of(s)));
    const auto m_rg = matrix(run(rg, s, {f, f}));
    ASSERT_EQ(m_rg.rows, 2u);
    ASSERT_EQ(m_rg.cols, 3u);
    EXPECT_FLOAT_EQ(m_rg.data[0], 1.0f);  // half the two-atom contour
    EXPECT_FLOAT_EQ(m_rg.data[2], 0.0f);
    EXPECT_EQ(matrix(run(contour, s, {f})).data, (std::vector<float>{2.0f, 7.0f, 0.0f}));
    EXPECT_EQ(matrix(run(e2e, s, {f})).data, (std::vector<float>{2.0f, 5.0f, 0.0f}));
    EXPECT_EQ(e2e.preferred_n_atoms_hint(s), std::optional<std::size_t>(6));
    EXPECT_EQ(e2e.io_selection()->size(), 6u);

    ChainRgPlan empty_run(sel(all_of(s)));
    const auto none = matrix(run(empty_run, s, {}));
    EXPECT_EQ(none.rows, 0u);
    EXPECT_EQ(none.cols, 3u);
}

PersistenceOutput persistence(const System& s, std::vector<Frame> frames) {
    PersistenceLengthPlan plan(sel(all_of(s)));
    return std::get<PersistenceOutput>(run(plan, s, std::move(frames)));
}

TEST(Persistence, DegenerateChains) {
    const System line = chain_system({0, 0, 0, 0}, {1, 2, 3, 4});
    // Rigid straight chains: every correlation exactly 1, slope 0, no persistence length.
    const auto straight = persistence(line, {frame_of({row(0, 0, 0), row(1, 0, 0), row(2, 0, 0), row(3, 0, 0)})});
    EXPECT_EQ(straight.bond_autocorrelation, (std::vector<float>{1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(straight.lp, 0.0f);
    EXPECT_EQ(straight.fit, std::vector<float>(3, 0.0f));
    EXPECT_FLOAT_EQ(straight.lb, 1.0f);

    const auto empty = persistence(line, {});
    EXPECT_EQ(empty.bond_autocorrelation, std::vector<float>(3, 0.0f));
    EXPECT_EQ(empty.lb, 0.0f);
    EXPECT_EQ(empty.kuhn_length, 0.0f);

    const System pair = chain_system({0, 0}, {1, 2});
    const auto two = persistence(pair, {frame_of({row(0, 0, 0), row(0, 3, 0)})});
    EXPECT_EQ(two.bond_autocorrelation, (std::vector<float>{1.0f}));
    EXPECT_EQ(two.lp, 0.0f);

    // A zero-length bond adds nothing to the sums but is still counted by the normaliser.
    const auto stacked = persistence(line, {frame_of({row(0, 0, 0), row(0, 0, 0), row(1, 0, 0), row(2, 0, 0)})});
    EXPECT_FLOAT_EQ(stacked.bond_autocorrelation[0], 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(stacked.lb, 1.0f);

    const System uneven = chain_system({0, 0, 0, 1, 1}, {1, 2, 3, 1, 2});
    PersistenceLengthPlan plan(sel(all_of(uneven)));
    expect_mismatch([&] { run(plan, uneven, {}); }, "all polymer chains must have same length");
}

TEST(Persistence, FitsTheDecayWhereItStandsAboveItsNoise) {
    // A planar chain turning by a fixed angle t: <u_k . u_k+l> = cos(l t). ln C = -s / lp is fitted
    // through the origin, each lag weighted by C^2, over the lags up to the first one whose C falls
    // to twice the standard error of its mean (1 / sqrt(3 n) for n products).
    const int n = 24;
    const double t = 0.35;
    std::vector<Row4> rows;
    double x = 0, y = 0;
    for (int k = 0; k < n; ++k) {
        rows.push_back(row(x, y, 0));
        x += 1.5 * std::cos(k * t);
        y += 1.5 * std::sin(k * t);
    }
    std::vector<std::uint32_t> chains(n, 0);
    std::vector<std::int32_t> resids;
    for (int k = 0; k < n; ++k) resids.push_back(k);
    const System s = chain_system(chains, resids);
    const auto out = persistence(s, {frame_of(rows)});
    double sww = 0, swy = 0;
    int used = 0;
    for (int l = 0; l < n - 1; ++l) {
        const double c = std::cos(l * t);
        EXPECT_NEAR(out.bond_autocorrelation[l], c, 1e-5);
        if (l == 0) continue;
        if (c <= 2.0 / std::sqrt(3.0 * (n - 1 - l)) || used < 0) {
            used = -1;
            continue;
        }
        ++used;
        sww += c * c * (l * 1.5) * (l * 1.5);
        swy += c * c * (l * 1.5) * std::log(c);
    }
    const double lp = -sww / swy;
    EXPECT_NEAR(out.lb, 1.5, 1e-5);
    EXPECT_NEAR(out.lp, lp, 1e-3 * lp);
    EXPECT_NEAR(out.kuhn_length, 2 * lp, 2e-3 * lp);
    EXPECT_FLOAT_EQ(out.fit[0], 1.0f);
    EXPECT_NEAR(out.fit[2], std::exp(-3.0 / lp), 1e-4);
}

}  // namespace
}  // namespace plans_stats_polymer_test
}  // namespace quor_engine::plans
