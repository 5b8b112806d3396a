// GIST kernels (direct energies, voxel and orientation placement, histograms), run on the CPU harness
// and checked against plain host computations.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "kernel_harness.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "kernel_source.hpp"
#pragma GCC diagnostic pop

namespace kernels_gist_test {

namespace {

using quor_harness::kBlock256;

constexpr unsigned int kNone = 0xFFFFFFFFu;

Float4 f4(float x, float y, float z, float w = 1.0f) { return Float4{x, y, z, w}; }

struct Periodic {
    int mode = 0;
    std::array<float, 3> l{0, 0, 0};
    std::array<float, 9> c{};  // cell vectors, row-major
    std::array<float, 9> r{};  // inverse rows
};

// Waters and solute with non-bonded parameters and exceptions.
struct GistSystem {
    std::vector<Float4> coords;  // two frames
    int n_atoms = 0;
    std::vector<unsigned int> water_offsets, water_atoms, solute;
    std::vector<float> q, sig, eps;
    std::vector<unsigned int> ex_i, ex_j;
    std::vector<float> ex_q, ex_s, ex_e;
    float cutoff = 0.9f, length_scale = 0.1f;

    double pair(int frame, unsigned int i, unsigned int j, const Periodic& pbc) const {
        if (i == j) return 0;
        const Float4& a = coords[frame * n_atoms + i];
        const Float4& b = coords[frame * n_atoms + j];
        double d[3] = {(double(a.x) - b.x) * length_scale, (double(a.y) - b.y) * length_scale,
                       (double(a.z) - b.z) * length_scale};
        if (pbc.mode == 1) {
            for (int k = 0; k < 3; ++k) {
                if (pbc.l[k] > 0) d[k] -= std::round(d[k] / pbc.l[k]) * pbc.l[k];
            }
        } else if (pbc.mode == 2) {
            double s[3];
            for (int k = 0; k < 3; ++k) {
                s[k] = pbc.r[k] * d[0] + pbc.r[3 + k] * d[1] + pbc.r[6 + k] * d[2];
                s[k] -= std::round(s[k]);
            }
            for (int k = 0; k < 3; ++k) d[k] = s[0] * pbc.c[k] + s[1] * pbc.c[3 + k] + s[2] * pbc.c[6 + k];
            // The nearest image: the shortest of the rounded one and its neighbours.
            double best[3] = {d[0], d[1], d[2]}, best_sq = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            for (int a = -1; a <= 1; ++a)
                for (int b = -1; b <= 1; ++b)
                    for (int c = -1; c <= 1; ++c) {
                        double t[3];
                        for (int k = 0; k < 3; ++k) t[k] = d[k] + a * pbc.c[k] + b * pbc.c[3 + k] + c * pbc.c[6 + k];
                        const double t_sq = t[0] * t[0] + t[1] * t[1] + t[2] * t[2];
                        if (t_sq < best_sq) {
                            best_sq = t_sq;
                            for (int k = 0; k < 3; ++k) best[k] = t[k];
                        }
                    }
            for (int k = 0; k < 3; ++k) d[k] = best[k];
        }
        double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        if (r2 <= 0) return 0;
        double r = std::sqrt(r2);
        if (r > cutoff) return 0;
        double qq = double(q[i]) * q[j], s = 0.5 * (double(sig[i]) + sig[j]), e = std::sqrt(double(eps[i]) * eps[j]);
        for (std::size_t k = 0; k < ex_i.size(); ++k) {
            if ((ex_i[k] == i && ex_j[k] == j) || (ex_i[k] == j && ex_j[k] == i)) {
                qq = ex_q[k], s = ex_s[k], e = ex_e[k];
                break;
            }
        }
        double energy = 0;
        if (e != 0 && s != 0) energy += 4 * e * (std::pow(s / r, 12) - std::pow(s / r, 6));
        if (qq != 0) energy += 138.935456 * qq / r;
        return energy;
    }
};

GistSystem make_system() {
    GistSystem s;
    std::mt19937 rng(41);
    std::uniform_real_distribution<float> u(0.0f, 12.0f);
    std::uniform_real_distribution<float> jitter(-1.0f, 1.0f);
    // Solute atoms 0..2, then 5 waters of three atoms (O, H, H).
    for (int i = 0; i < 3; ++i) {
        s.solute.push_back(static_cast<unsigned int>(i));
        s.q.push_back(i == 0 ? -0.5f : 0.25f);
        s.sig.push_back(0.3f);
        s.eps.push_back(0.4f);
    }
    s.water_offsets.push_back(0);
    for (int w = 0; w < 5; ++w) {
        for (int k = 0; k < 3; ++k) {
            s.water_atoms.push_back(static_cast<unsigned int>(3 + w * 3 + k));
            s.q.push_back(k == 0 ? -0.834f : 0.417f);
            s.sig.push_back(k == 0 ? 0.315f : 0.0f);
            s.eps.push_back(k == 0 ? 0.636f : 0.0f);
        }
        s.water_offsets.push_back(static_cast<unsigned int>(s.water_atoms.size()));
    }
    s.n_atoms = 18;
    for (int f = 0; f < 2; ++f) {
        for (int i = 0; i < 3; ++i) s.coords.push_back(f4(u(rng), u(rng), u(rng)));
        for (int w = 0; w < 5; ++w) {
            Float4 o = f4(u(rng), u(rng), u(rng));
            s.coords.push_back(o);
            s.coords.push_back(f4(o.x + 0.9572f, o.y, o.z));
            s.coords.push_back(f4(o.x - 0.24f, o.y + 0.93f, o.z + 0.1f * jitter(rng)));
        }
    }
    // Exceptions: solute atom 1 with the first water's oxygen excluded; a scaled pair between two
    // waters.
    s.ex_i = {3, 6};
    s.ex_j = {1, 9};
    s.ex_q = {0.0f, 0.1f};
    s.ex_s = {0.2f, 0.3f};
    s.ex_e = {0.0f, 0.2f};
    return s;
}

void run_direct(const GistSystem& s, int frame, const Periodic& p, std::vector<float>& sw, std::vector<float>& ww,
                int n_solute) {
    const int n_waters = static_cast<int>(s.water_offsets.size()) - 1;
    sw.assign(n_waters, -1);
    ww.assign(n_waters, -1);
    quor_harness::launch(gist_direct_energy, quor_harness::grid_per_frame(n_waters), kBlock256, 0, s.coords.data(),
                         s.n_atoms, frame, s.water_offsets.data(), s.water_atoms.data(), n_waters, s.solute.data(),
                         n_solute, s.q.data(), s.sig.data(), s.eps.data(), s.ex_i.data(), s.ex_j.data(),
                         s.ex_q.data(), s.ex_s.data(), s.ex_e.data(), static_cast<int>(s.ex_i.size()), p.mode,
                         p.l[0], p.l[1], p.l[2], p.c[0], p.c[1], p.c[2], p.c[3], p.c[4], p.c[5], p.c[6], p.c[7],
                         p.c[8], p.r[0], p.r[1], p.r[2], p.r[3], p.r[4], p.r[5], p.r[6], p.r[7], p.r[8], s.cutoff,
                         s.length_scale, sw.data(), ww.data());
}

TEST(GistKernels, DirectEnergiesMatchHostPairSumsInEveryPeriodicMode) {
    GistSystem s = make_system();
    Periodic none;
    Periodic ortho;
    ortho.mode = 1;
    ortho.l = {1.2f, 1.2f, 0.0f};  // z not wrapped
    Periodic tric;
    tric.mode = 2;
    tric.c = {1.2f, 0, 0, 0.3f, 1.2f, 0, 0.1f, 0.2f, 1.2f};
    {
        // Inverse of the row matrix, on the host.
        const auto& m = tric.c;
        double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
                tric.r[r * 3 + c] = float((m[r1 * 3 + c1] * m[r2 * 3 + c2] - m[r1 * 3 + c2] * m[r2 * 3 + c1]) / det);
            }
        }
    }
    const int n_waters = 5;
    for (const Periodic* p : {&none, &ortho, &tric}) {
        for (int frame = 0; frame < 2; ++frame) {
            std::vector<float> sw, ww;
            run_direct(s, frame, *p, sw, ww, 3);
            for (int w = 0; w < n_waters; ++w) {
                double e_sw = 0, e_ww = 0;
                for (unsigned int a = s.water_offsets[w]; a < s.water_offsets[w + 1]; ++a) {
                    for (unsigned int b : s.solute) e_sw += s.pair(frame, s.water_atoms[a], b, *p);
                    for (int v = 0; v < n_waters; ++v) {
                        if (v == w) continue;
                        for (unsigned int c = s.water_offsets[v]; c < s.water_offsets[v + 1]; ++c) {
                            e_ww += s.pair(frame, s.water_atoms[a], s.water_atoms[c], *p);
                        }
                    }
                }
                EXPECT_NEAR(sw[w], e_sw, 1e-3 * (1 + std::abs(e_sw))) << "mode " << p->mode << " water " << w;
                EXPECT_NEAR(ww[w], 0.5 * e_ww, 1e-3 * (1 + std::abs(e_ww))) << "mode " << p->mode << " water " << w;
            }
        }
    }
    // Orthorhombic mode with every edge 0 is the same as no wrapping; without solute E_sw is 0.
    Periodic zero_edges;
    zero_edges.mode = 1;
    std::vector<float> sw0, ww0, sw1, ww1;
    run_direct(s, 0, none, sw0, ww0, 3);
    run_direct(s, 0, zero_edges, sw1, ww1, 0);
    EXPECT_EQ(ww0, ww1);
    EXPECT_EQ(sw1, std::vector<float>(n_waters, 0.0f));
}

TEST(GistKernels, ExcludedPairAndCutoffBoundary) {
    // Two one-atom "waters" 5 A apart (0.5 nm with length_scale 0.1) and one solute atom next to
    // the first, excluded by an exception with zero charge product and zero epsilon.
    GistSystem s;
    s.n_atoms = 3;
    s.coords = {f4(0, 0, 0), f4(5, 0, 0), f4(0.5f, 1, 0)};
    s.water_offsets = {0, 1, 2};
    s.water_atoms = {0, 1};
    s.solute = {2};
    s.q = {1.0f, -1.0f, 2.0f};
    s.sig = {0.0f, 0.0f, 0.3f};
    s.eps = {0.0f, 0.0f, 1.0f};
    s.ex_i = {2};
    s.ex_j = {0};
    s.ex_q = {0.0f};
    s.ex_s = {0.3f};
    s.ex_e = {0.0f};
    s.length_scale = 0.1f;
    s.cutoff = 0.5f;  // exactly the water-water distance in the scaled unit
    Periodic none;
    std::vector<float> sw, ww;
    run_direct(s, 0, none, sw, ww, 1);
    EXPECT_EQ(sw[0], 0.0f);  // excluded
    EXPECT_NE(sw[1], 0.0f);  // the second water sees the solute
    const float at_cutoff = 138.935456f * -1.0f / 0.5f;
    EXPECT_NEAR(ww[0], 0.5f * at_cutoff, 1e-3);
    EXPECT_NEAR(ww[1], 0.5f * at_cutoff, 1e-3);
    s.cutoff = 0.4999f;
    run_direct(s, 0, none, sw, ww, 1);
    EXPECT_EQ(ww[0], 0.0f);
    EXPECT_EQ(ww[1], 0.0f);
    // A single water has no water-water energy.
    s.water_offsets = {0, 1};
    run_direct(s, 0, none, sw, ww, 1);
    EXPECT_EQ(ww, std::vector<float>{0.0f});
}

TEST(GistKernels, VoxelAndOrientationPlacementThenHistograms) {
    // Grid origin (1, 1, 1), spacing 0.5, 4 x 2 x 2 voxels, coordinates used as given (scale 1);
    // centre at (0, 0, 0). Waters (O, H1, H2 per water, all in one frame):
    //  0: O on the lower corner, bisector along +radial        -> voxel 0, last bin
    //  1: O at fractional x exactly dim_x (x = 3)              -> outside
    //  2: O inside, bisector against the radial direction      -> first bin
    //  3: O inside, orient_valid 0                             -> voxel, no bin
    //  4: oxygen index beyond n_atoms                          -> nothing
    //  5: O below the origin                                   -> nothing
    //  6: O inside, hydrogens on both sides (zero bisector)    -> voxel, no bin
    std::vector<Float4> c;
    auto water = [&](Float4 o, Float4 h1, Float4 h2) {
        c.push_back(o);
        c.push_back(h1);
        c.push_back(h2);
    };
    water(f4(1, 1, 1), f4(1.1f, 1.1f, 1.1f), f4(1.1f, 1.1f, 1.1f));
    water(f4(3, 1.2f, 1.2f), f4(3, 1.3f, 1.2f), f4(3, 1.2f, 1.3f));
    water(f4(2.2f, 1.6f, 1.7f), f4(2.2f - 0.22f, 1.6f - 0.16f, 1.7f - 0.17f), f4(2.2f - 0.22f, 1.6f - 0.16f, 1.7f - 0.17f));
    water(f4(1.3f, 1.3f, 1.3f), f4(1.4f, 1.3f, 1.3f), f4(1.3f, 1.4f, 1.3f));
    water(f4(1.3f, 1.3f, 1.3f), f4(1.4f, 1.3f, 1.3f), f4(1.3f, 1.4f, 1.3f));
    water(f4(0.9f, 1.3f, 1.3f), f4(1.0f, 1.3f, 1.3f), f4(0.9f, 1.4f, 1.3f));
    water(f4(2.75f, 1.75f, 1.75f), f4(3.0f, 1.75f, 1.75f), f4(2.5f, 1.75f, 1.75f));
    const int n_waters = 7, n_atoms = 21, bins = 5;
    std::vector<unsigned int> oxy, h1, h2;
    for (int w = 0; w < n_waters; ++w) {
        oxy.push_back(static_cast<unsigned int>(w * 3));
        h1.push_back(static_cast<unsigned int>(w * 3 + 1));
        h2.push_back(static_cast<unsigned int>(w * 3 + 2));
    }
    oxy[4] = 21;
    std::vector<unsigned int> valid = {1, 1, 1, 0, 1, 1, 1};
    // Two frames; the kernel reads frame 1 (frame 0 holds junk).
    std::vector<Float4> coords(n_atoms, f4(-100, -100, -100));
    coords.insert(coords.end(), c.begin(), c.end());
    std::vector<unsigned int> cell(n_waters, 7), bin(n_waters, 7);
    quor_harness::launch(gist_counts_orient, quor_harness::grid_per_frame(n_waters), kBlock256, 0, coords.data(),
                         n_atoms, 1, oxy.data(), h1.data(), h2.data(), valid.data(), n_waters, 0.0f, 0.0f, 0.0f, 1.0f,
                         1.0f, 1.0f, 0.5f, 4, 2, 2, bins, 1.0f, cell.data(), bin.data());
    auto voxel = [](int ix, int iy, int iz) { return static_cast<unsigned int>(ix + 4 * (iy + 2 * iz)); };
    EXPECT_EQ(cell, (std::vector<unsigned int>{0, kNone, voxel(2, 1, 1), voxel(0, 0, 0), kNone, kNone,
                                               voxel(3, 1, 1)}));
    EXPECT_EQ(bin, (std::vector<unsigned int>{bins - 1, kNone, 0, kNone, kNone, kNone, kNone}));

    std::vector<unsigned int> counts(16, 0), orient(16 * bins, 0);
    for (int pass = 0; pass < 2; ++pass) {  // persistent across launches
        quor_harness::launch(gist_accumulate_hist, quor_harness::grid_per_frame(n_waters), kBlock256, 0, cell.data(),
                             bin.data(), n_waters, bins, counts.data(), orient.data());
    }
    std::vector<unsigned int> want_counts(16, 0), want_orient(16 * bins, 0);
    want_counts[0] = 4;  // waters 0 and 3, twice
    want_counts[voxel(2, 1, 1)] = 2;
    want_counts[voxel(3, 1, 1)] = 2;
    want_orient[0 * bins + bins - 1] = 2;
    want_orient[voxel(2, 1, 1) * bins + 0] = 2;
    EXPECT_EQ(counts, want_counts);
    EXPECT_EQ(orient, want_orient);
}

}  // namespace

}  // namespace kernels_gist_test
