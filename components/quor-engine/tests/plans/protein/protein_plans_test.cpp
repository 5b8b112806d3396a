// The DSSP, Kabsch-Sander, Ramachandran and hydrogen-bond count plans through the executor.

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <random>

#include "host_backend.hpp"
#include "protein_test_support.hpp"
#include "quor_engine/plans/protein/dssp.hpp"
#include "quor_engine/plans/protein/hbond.hpp"
#include "quor_engine/plans/protein/kabsch_sander.hpp"
#include "quor_engine/plans/protein/rama.hpp"

namespace quor_engine::plans {
namespace plans_protein_protein_plans_test {
namespace {

using namespace plans::testing;

quor_core::FrameChunk chunk_of(const Frame& f) {
    quor_core::FrameChunk c;
    c.n_atoms = f.rows.size();
    c.n_frames = 1;
    c.coords = f.rows;
    c.box.push_back(f.box);
    return c;
}

std::vector<Frame> copies(const Frame& f, std::size_t n) {
    std::vector<Frame> out(n, f);
    for (std::size_t k = 0; k < n; ++k) out[k].time.reset();
    return out;
}

TEST(DsspPlan, ClassesPerFrameFromTheBackboneOnly) {
    auto residues = backbone(helix_angles(10));
    residues.push_back({"HOH", 100, "W", {{"OW", {30, 30, 30}}}});
    residues[3].atoms.push_back({"CB", {1, 2, 3}});
    const Protein p = make_protein(residues);

    // The water is no amino acid: it gets no column.
    DsspPlan dssp(sel({}));
    const auto m = matrix(run(dssp, p.system, copies(p.frame, 3)));
    EXPECT_EQ(m.rows, 3u);
    ASSERT_EQ(m.cols, 10u);
    EXPECT_EQ(dssp.model().labels.back(), "ALA:10");
    for (std::size_t f = 0; f < 3; ++f) {
        EXPECT_EQ(m.data[f * 10 + 0], 0.0f);
        for (std::size_t r = 1; r <= 8; ++r) EXPECT_EQ(m.data[f * 10 + r], 1.0f);
        EXPECT_EQ(m.data[f * 10 + 9], 0.0f);
    }
    // The backbone atoms, not the side chain or the water, are what the plan reads.
    ASSERT_TRUE(dssp.io_selection());
    EXPECT_EQ(dssp.io_selection()->size(), 40u);

    // The energy list has the same residues: the water is none of them. One chunk per frame.
    KabschSanderPlan ks(sel({}));
    const auto e = matrix(run(ks, p.system, copies(p.frame, 2), 1));
    const auto& layout = ks.layout();
    EXPECT_EQ(layout.frames, 2u);
    EXPECT_EQ(layout.residues, 10u);
    EXPECT_EQ(ks.model().labels.back(), "ALA:10");
    ASSERT_EQ(layout.offsets.size(), 3u);
    const std::size_t per_frame = layout.offsets[1];
    ASSERT_GT(per_frame, 0u);
    ASSERT_EQ(layout.offsets[2], 2 * per_frame);
    ASSERT_EQ(e.cols, 1u);
    ASSERT_EQ(e.rows, 2 * per_frame);
    bool helix_bond = false;
    for (std::size_t k = 0; k < per_frame; ++k) {
        const std::uint32_t a = layout.acceptor[k], d = layout.donor[k];
        EXPECT_TRUE(a + 2 <= d || d + 2 <= a) << a << " " << d;
        EXPECT_LT(e.data[k], -0.5f);
        if (k > 0) {
            EXPECT_TRUE(std::pair(layout.acceptor[k - 1], layout.donor[k - 1]) < std::pair(a, d));
        }
        helix_bond = helix_bond || (a == 0 && d == 4);
        // Both frames hold the same pairs with the same energies.
        EXPECT_EQ(layout.acceptor[per_frame + k], a);
        EXPECT_EQ(layout.donor[per_frame + k], d);
        EXPECT_EQ(e.data[per_frame + k], e.data[k]);
    }
    EXPECT_TRUE(helix_bond);
}

// The pairs of the energy list are those of the full energy matrix below the bond threshold,
// with the same energies, on a sheet folded across a periodic box edge.
TEST(KabschSanderPlan, PairsAreTheMatrixEntriesBelowTheThreshold) {
    auto residues = backbone(helix_angles(12));
    auto strand = backbone({{-139, 135}, {-139, 135}, {-139, 135}, {-139, 135}, {-139, 135}}, 20);
    for (auto& r : strand) {
        r.chain = "B";
        for (auto& a : r.atoms) a.pos = vadd(a.pos, {4.8, 1.0, 0.5});
    }
    residues.insert(residues.end(), strand.begin(), strand.end());
    Protein p = make_protein(residues);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> jitter(-0.3f, 0.3f);
    std::vector<Frame> frames;
    for (int f = 0; f < 3; ++f) {
        Frame frame = p.frame;
        frame.time.reset();
        frame.box = FrameBox::orthorhombic(25, 25, 25);
        for (auto& x : frame.rows)
            for (int k = 0; k < 3; ++k) {
                const float moved = x[k] + jitter(rng) + 20.0f;
                x[k] = moved - 25.0f * std::floor(moved / 25.0f);  // stored wrapped into the box
            }
        frames.push_back(frame);
    }
    KabschSanderPlan ks(sel({}));
    const auto e = matrix(run(ks, p.system, frames, 2));
    const auto& layout = ks.layout();
    const std::size_t n = layout.residues;
    ASSERT_EQ(n, 17u);
    ASSERT_EQ(layout.frames, 3u);
    const BackboneModel model = build_backbone_model(p.system, sel({}), BackboneResidues::AminoAcids);
    for (std::size_t f = 0; f < 3; ++f) {
        const BackboneFrame full = compute_backbone_frame(model, chunk_of(frames[f]), 0, BackboneDetail::AllEnergies,
                                                          AmideHydrogens::Carbonyl);
        std::vector<float> listed(n * n, std::numeric_limits<float>::quiet_NaN());
        for (std::uint64_t k = layout.offsets[f]; k < layout.offsets[f + 1]; ++k)
            listed[layout.acceptor[k] * n + layout.donor[k]] = e.data[k];
        std::size_t bonds = 0;
        for (std::size_t k = 0; k < n * n; ++k) {
            const float want = static_cast<float>(full.energy[k]);
            if (want < -0.5f) {
                ++bonds;
                EXPECT_EQ(listed[k], want) << f << " " << k;
            } else {
                EXPECT_TRUE(std::isnan(listed[k])) << f << " " << k;
            }
        }
        EXPECT_GE(bonds, 6u);
    }
}

TEST(DsspPlan, ZeroFramesAndSelectionsWithoutAminoAcids) {
    auto residues = backbone(helix_angles(4));
    residues.push_back({"HOH", 7, "W", {{"OW", {30, 30, 30}}}});
    residues.push_back({"NA", 8, "W", {{"NA", {20, 30, 30}}}});
    const Protein p = make_protein(residues);
    DsspPlan dssp(sel({}));
    KabschSanderPlan ks(sel({}));
    const auto zero = matrix(run(dssp, p.system, {}));
    EXPECT_EQ(zero.rows, 0u);
    EXPECT_EQ(zero.cols, 4u);
    EXPECT_EQ(matrix(run(ks, p.system, {})).rows, 0u);
    EXPECT_EQ(ks.layout().residues, 4u);
    EXPECT_EQ(ks.layout().frames, 0u);
    EXPECT_EQ(ks.layout().offsets, std::vector<std::uint64_t>{0});

    // Solvent alone, a backbone without its carbonyl O, or a system without atoms holds no amino
    // acid: refused when the run starts, naming the selection's text where it has one.
    const executor::Device cpu;
    const std::string none = " holds no amino acid (a residue with N, CA, C and a carbonyl O)";
    const Selection water{"resname HOH NA", sel({16, 17}).indices};
    expect_mismatch([&] { DsspPlan(water).init(p.system, cpu); }, "dssp selection 'resname HOH NA'" + none);
    expect_mismatch([&] { KabschSanderPlan(water).init(p.system, cpu); },
                    "kabsch_sander selection 'resname HOH NA'" + none);
    const Selection indices{"__indices__", sel({0, 1, 2, 4, 5, 6}).indices};  // N, CA, C of two residues
    expect_mismatch([&] { DsspPlan(indices).init(p.system, cpu); }, "dssp selection" + none);
    expect_mismatch([&] { KabschSanderPlan(sel({})).init(make_system(0), cpu); }, "kabsch_sander selection" + none);
}

TEST(DsspPlan, SelectedChunksMustCarryTheBackboneList) {
    auto residues = backbone(helix_angles(3));
    residues[1].atoms.insert(residues[1].atoms.begin() + 1, {"H", {0, 0, 0}});  // N, H, CA, C, O
    const Protein p = make_protein(residues);
    const executor::Device cpu;
    DsspPlan dssp(sel({}));
    KabschSanderPlan ks(sel({}));
    dssp.init(p.system, cpu);
    ks.init(p.system, cpu);
    std::vector<std::uint32_t> sorted(13);
    for (std::uint32_t k = 0; k < 13; ++k) sorted[k] = k;
    quor_core::FrameChunk chunk;
    chunk.n_atoms = 13;
    expect_mismatch([&] { dssp.process_chunk_selected(chunk, sorted, p.system, cpu); },
                    "dssp selected chunk does not match expected backbone selection");
    expect_mismatch([&] { ks.process_chunk_selected(chunk, sorted, p.system, cpu); },
                    "kabsch_sander selected chunk does not match expected backbone selection");
    // DSSP places every amide hydrogen itself, so it reads no H; the energy matrix reads the
    // topology's.
    const std::vector<std::uint32_t> io(dssp.io_selection()->begin(), dssp.io_selection()->end());
    const std::vector<std::uint32_t> io_ks(ks.io_selection()->begin(), ks.io_selection()->end());
    EXPECT_EQ(io.size(), 12u);
    EXPECT_EQ(io_ks.size(), 13u);
    chunk.n_atoms = 11;
    expect_mismatch([&] { dssp.process_chunk_selected(chunk, io, p.system, cpu); },
                    "dssp selected chunk atom count does not match backbone selection");
    chunk.n_atoms = 12;
    expect_mismatch([&] { ks.process_chunk_selected(chunk, io_ks, p.system, cpu); },
                    "kabsch_sander selected chunk atom count does not match backbone selection");
    EXPECT_EQ(matrix(dssp.finalize()).rows, 0u);
}

TEST(DsspPlan, AverageFractions) {
    const std::vector<std::uint8_t> classes{4, 0, 1, 9};
    const auto avg = dssp_output_average_fractions(classes, 2, 2);
    ASSERT_EQ(avg.size(), 16u);
    EXPECT_EQ(avg[4 * 2 + 0], 0.5f);
    EXPECT_EQ(avg[1 * 2 + 0], 0.5f);
    EXPECT_EQ(avg[0 * 2 + 1], 0.5f);
    EXPECT_EQ(avg[7 * 2 + 1], 0.5f);
    float total = 0;
    for (float v : avg) total += v;
    EXPECT_EQ(total, 2.0f);
    EXPECT_EQ(dssp_output_average_fractions({}, 0, 3), std::vector<float>(24, 0.0f));
}

TEST(RamaPlan, AnglesNeighboursAndRange) {
    auto residues = backbone(helix_angles(5));
    auto second = backbone({{-139, 135}, {-139, 135}, {-139, 135}}, 1);
    for (auto& r : second) {
        r.chain = "B";
        for (auto& a : r.atoms) a.pos = vadd(a.pos, {0, 0, 20});
        for (auto& a : r.atoms)
            if (a.name == "CA") a.name = "ca";
    }
    residues.insert(residues.end(), second.begin(), second.end());
    const Protein p = make_protein(residues);
    RamaPlan rama(sel({}), false);
    const auto m = matrix(run(rama, p.system, {p.frame, p.frame}));
    ASSERT_EQ(m.cols, 16u);
    EXPECT_EQ(m.rows, 2u);
    EXPECT_TRUE(std::isnan(m.data[0]));  // phi of the first residue
    for (std::size_t r = 1; r < 4; ++r) {
        EXPECT_NEAR(m.data[2 * r], -57.0f, 1e-3);
        EXPECT_NEAR(m.data[2 * r + 1], -47.0f, 1e-3);
    }
    // A chain start has no phi and a chain end no psi: chain B starts at residue 5.
    EXPECT_TRUE(std::isnan(m.data[2 * 5]));
    EXPECT_TRUE(std::isnan(m.data[2 * 4 + 1]));
    EXPECT_NEAR(m.data[2 * 6], -139.0f, 1e-3);
    EXPECT_NEAR(m.data[2 * 6 + 1], 135.0f, 1e-3);
    EXPECT_TRUE(std::isnan(m.data[15]));  // psi of the last residue
    EXPECT_EQ(rama.labels()[5], "ALA:1");

    RamaPlan wide(sel({}), true);
    const auto w = matrix(run(wide, p.system, {p.frame}));
    EXPECT_NEAR(w.data[3], 313.0f, 1e-3);
    EXPECT_NEAR(w.data[13], 135.0f, 1e-3);

    // One residue selected inside its chain: its neighbours are still the chain's.
    RamaPlan one(sel({6}), false);
    const auto o = matrix(run(one, p.system, {p.frame}));
    ASSERT_EQ(o.cols, 2u);
    const auto at = std::find(rama.labels().begin(), rama.labels().end(), one.labels()[0]) - rama.labels().begin();
    EXPECT_EQ(o.data[0], m.data[2 * at]);
    EXPECT_FALSE(std::isnan(o.data[0]));
    EXPECT_EQ(o.data[1], m.data[2 * at + 1]);

    RamaPlan empty(sel({}), false);
    const auto e = matrix(run(empty, make_system(0), {}));
    EXPECT_EQ(e.rows + e.cols, 0u);
}

// Atoms: donor D0 (0), its hydrogen H0 (1), acceptors A0 (2), A1 (3); D1 (4) also an acceptor,
// with hydrogen H1 (5).
Frame hbond_frame(double bend_deg, std::optional<float> time) {
    const double b = bend_deg * M_PI / 180.0;
    // H0 at 1 A from D0 along +x; A0 at 2 A from H0 such that the angle D-H-A is 180 - bend.
    Frame f;
    f.rows = {row(0, 0, 0), row(1, 0, 0), row(1 + 2 * std::cos(b), 2 * std::sin(b), 0), row(0, 3.0, 0),
              row(0, 0, 2.5), row(0, 0, 2.5)};
    f.time = time;
    return f;
}

TEST(HbondPlan, DistanceAndAngleCounts) {
    const System s = make_system(6);
    // Distance only: D0 reaches A0 and A1 (both exactly at the cut-off) and D1 (2.5); D1 reaches only
    // D0. No atom pairs with itself.
    HbondPlan dist(sel({0, 4}), sel({2, 3, 4, 0}), 3.0);
    const auto t = std::get<executor::TimeSeries>(run(dist, s, {hbond_frame(0, std::nullopt)}));
    EXPECT_EQ(t.cols, 1u);
    EXPECT_EQ(t.data, (std::vector<float>{4}));

    // Angle at the hydrogen: 180 - 155 = 25 degrees counts with a 30 degree cut-off, straight does
    // not; the hydrogen of D1 coincides with it, so D1 counts nothing.
    HbondPlan angle = HbondPlan(sel({0, 4}), sel({2}), 3.5).with_hydrogens(sel({1, 5}), 30.0);
    const auto a = std::get<executor::TimeSeries>(
        run(angle, s, {hbond_frame(155, 2.0f), hbond_frame(0, 4.0f), hbond_frame(155, std::nullopt)}, 2));
    EXPECT_EQ(a.data, (std::vector<float>{1, 0, 1}));
    EXPECT_EQ(a.time, (std::vector<float>{2, 4, 2}));  // the third frame's ordinal

    HbondPlan untimed(sel({0}), sel({2}), 3.5);
    std::vector<Frame> frames(5, hbond_frame(0, std::nullopt));
    EXPECT_EQ(std::get<executor::TimeSeries>(run(untimed, s, frames, 2)).time, (std::vector<float>{0, 1, 2, 3, 4}));

    const auto zero = std::get<executor::TimeSeries>(run(untimed, s, {}));
    EXPECT_EQ(zero.rows + zero.time.size(), 0u);
    EXPECT_EQ(zero.cols, 1u);  // the count column of the form stays

    HbondPlan empty(sel({}), sel({2}), 3.5);
    EXPECT_EQ(std::get<executor::TimeSeries>(run(empty, s, frames)).data, std::vector<float>(5, 0.0f));

    HbondPlan short_h = HbondPlan(sel({0, 2, 3, 4}), sel({2}), 3.5).with_hydrogens(sel({1, 5, 5}), 30.0);
    expect_mismatch([&] { short_h.init(s, executor::Device()); },
                    "hydrogen selection must match donor selection length (3 hydrogens for 4 donors): the k-th "
                    "hydrogen belongs to the k-th donor, so repeat a donor once per hydrogen; a GRO or PDB without "
                    "CONECT records holds no bonds to pair them by, so take the donor-hydrogen bonds from the run's "
                    "topology (PySystem.from_file(\"topol.top\"), ParmEd or the TPR) and pass both lists with "
                    "select_indices in that order");
}

TEST(HbondPlan, CellSearchCountsWhatTheFullScanCounts) {
    // A water-like cloud: donor/hydrogen pairs (a donor listed once per hydrogen, out of order),
    // acceptors that include donors, one atom with a NaN coordinate and one at infinity; the whole
    // cloud near the origin and far from it (float cells at large coordinates).
    const std::size_t n = 900;
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> box(0.0, 24.0), unit(-1.0, 1.0);
    std::vector<std::uint32_t> donors, hydrogens, acceptors;
    for (std::uint32_t w = 0; w < n / 3; ++w) {
        donors.insert(donors.end(), {3 * w, 3 * w});
        hydrogens.insert(hydrogens.end(), {3 * w + 1, 3 * w + 2});
        acceptors.push_back(3 * w);
    }
    std::shuffle(donors.begin(), donors.end(), rng);  // keeps each pair's own order below
    for (std::size_t k = 0; k < donors.size(); ++k) hydrogens[k] = donors[k] + 1 + static_cast<std::uint32_t>(k % 2);
    using quor_core::Vec3d;
    const auto reference = [&](const std::vector<Row4>& rows, double cutoff, std::optional<double> angle) {
        const double cut2 = cutoff * cutoff, cosmin = angle ? std::cos(*angle * 0.017453292519943295) : 0.0;
        const auto at = [&](std::uint32_t i) { return Vec3d{rows[i][0], rows[i][1], rows[i][2]}; };
        float count = 0;
        for (std::size_t k = 0; k < donors.size(); ++k) {
            const Vec3d d = at(donors[k]), h = at(hydrogens[k]), u = quor_core::sub(d, h);
            if (angle && quor_core::dot(u, u) == 0.0) continue;
            for (const std::uint32_t a : acceptors) {
                if (a == donors[k]) continue;
                const Vec3d r = quor_core::sub(at(a), d), w = quor_core::sub(at(a), h);
                if (!(quor_core::dot(r, r) <= cut2)) continue;  // a position not finite bonds with nothing
                if (!angle) {
                    ++count;
                } else if (quor_core::dot(w, w) != 0.0 &&
                           quor_core::dot(u, w) / (std::sqrt(quor_core::dot(u, u)) * std::sqrt(quor_core::dot(w, w))) >=
                               cosmin) {
                    ++count;
                }
            }
        }
        return count;
    };
    const System s = make_system(n);
    for (const double offset : {0.0, 3.0e4}) {
        std::vector<Frame> frames;
        for (int f = 0; f < 2; ++f) {
            Frame fr;
            for (std::size_t w = 0; w < n / 3; ++w) {
                const double x = box(rng) + offset, y = box(rng) - offset, z = box(rng);
                fr.rows.push_back(row(x, y, z));
                for (int h = 0; h < 2; ++h) fr.rows.push_back(row(x + unit(rng), y + unit(rng), z + unit(rng)));
            }
            if (f == 1) {
                fr.rows[30][0] = std::numeric_limits<float>::quiet_NaN();
                fr.rows[60][2] = std::numeric_limits<float>::infinity();
            }
            frames.push_back(std::move(fr));
        }
        for (const double cutoff : {0.0, 1.5, 3.0, 3.5, 60.0, -3.0}) {
            for (const std::optional<double> angle : {std::optional<double>{}, std::optional<double>{150.0}}) {
                HbondPlan plan(sel(donors), sel(acceptors), cutoff);
                if (angle) plan.with_hydrogens(sel(hydrogens), *angle);
                const auto got = std::get<executor::TimeSeries>(run(plan, s, frames, 1)).data;
                ASSERT_EQ(got.size(), 2u);
                for (std::size_t f = 0; f < 2; ++f)
                    EXPECT_EQ(got[f], reference(frames[f].rows, cutoff, angle))
                        << "offset " << offset << " cut-off " << cutoff << " angle " << angle.has_value()
                        << " frame " << f;
                if (offset == 0.0 && cutoff == 3.0) {
                    EXPECT_GT(got[0], 100.0f);
                }
            }
        }
    }
}

TEST(HbondPlan, DeviceCountsMatchTheCpu) {
    quor_gpu::testing::HostDevice host = quor_gpu::testing::open_host_device();
    const executor::Device gpu = executor::Device::cuda(host.context);
    const System s = make_system(6);
    std::vector<Frame> frames;
    for (int k = 0; k < 7; ++k) frames.push_back(hbond_frame(125.0 + 10.0 * k, std::nullopt));
    const auto cases = [] {
        std::vector<HbondPlan> out;
        out.emplace_back(sel({0, 4}), sel({2, 3, 4, 0}), 3.0);
        out.push_back(HbondPlan(sel({0, 4}), sel({2, 3}), 3.5).with_hydrogens(sel({1, 5}), 30.0));
        out.push_back(HbondPlan(sel({0}), sel({}), 3.5).with_hydrogens(sel({1}), 30.0));
        return out;
    };
    auto cpu_plans = cases();
    auto gpu_plans = cases();
    for (std::size_t k = 0; k < cpu_plans.size(); ++k) {
        const auto c = std::get<executor::TimeSeries>(run(cpu_plans[k], s, frames, 3));
        const auto g = std::get<executor::TimeSeries>(run(gpu_plans[k], s, frames, 3, gpu));
        EXPECT_EQ(c.data, g.data) << k;
        EXPECT_EQ(c.time, g.time) << k;
        EXPECT_EQ(g.rows, 7u);
    }
}

}  // namespace
}  // namespace plans_protein_protein_plans_test
}  // namespace quor_engine::plans
