#pragma once
// Records that the GPU analysis launchers of GpuContext return or fill. Device-side records (count
// buffers) are declared with the other device records in quor_gpu/context.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quor_gpu {

// Per-atom sums over the frames of one call, in selection order.
struct RmsfAccum {
    std::vector<float> sum_x;
    std::vector<float> sum_y;
    std::vector<float> sum_z;
    std::vector<float> sum_sq;  // x^2 + y^2 + z^2
};

struct MeanStructureAccum {
    std::vector<float> sum_x;
    std::vector<float> sum_y;
    std::vector<float> sum_z;
};

// Weighted superposition sums per frame, undivided: cov(i, j) = sum w (x_i - cx_i)(y_j - cy_j) with
// x the frame's positions and y the reference rows (row-major), sum_x = sum w x, sum_y = sum w y.
struct AlignCovariance {
    std::vector<std::array<float, 9>> cov;
    std::vector<std::array<float, 3>> sum_x;
    std::vector<std::array<float, 3>> sum_y;
    std::vector<float> sum_w;
};

}  // namespace quor_gpu

namespace quor_gpu {

// Sums per lag bin (entry 0 never receives anything) and the frame pairs counted in each bin.
struct LagSums {
    std::vector<float> out;
    std::vector<std::uint32_t> n_diff;
};

// Orientation correlations per lag bin and type column (n_types + 1 columns, the last over all
// groups): corr sums u(0).u(t), corr_p2 its square.
struct RotAcfSums {
    std::vector<float> corr;
    std::vector<float> corr_p2;
    std::vector<std::uint32_t> n_diff;
};

// Conductivity sums: (ndframe + 1) rows of `cols` columns, the last the total; with transference
// column ta * n_types + tb holds the type-pair contributions.
struct ConductivitySums {
    std::vector<float> out;
    std::vector<std::uint32_t> n_diff;
    std::size_t cols = 0;
};

// Persistence counts per lag 0 .. n_frames - 1 of the nearest counter-ion (ip) and of the whole
// neighbour list (cp), for cations and anions.
struct IonPairCorrelations {
    std::vector<std::uint32_t> ip_cat;
    std::vector<std::uint32_t> ip_ani;
    std::vector<std::uint32_t> cp_cat;
    std::vector<std::uint32_t> cp_ani;
};

// Per-water GIST energies: e_sw with the solute, e_ww half of the energy with all other waters.
struct GistEnergies {
    std::vector<float> e_sw;
    std::vector<float> e_ww;
};

// Periodic description of the GIST energies: mode 1 orthorhombic (lengths), 2 triclinic (cell rows
// and the rows of its inverse, row-major), anything else none.
struct GistPeriodic {
    int mode = 0;
    std::array<float, 3> lengths{};
    std::array<float, 9> cell{};
    std::array<float, 9> inverse{};
};

// Multi-pucker distances: n_frames * n_sel distances to the frame's centre and each frame's maximum.
struct CentreDistances {
    std::vector<float> distances;
    std::vector<float> frame_max;
};

}  // namespace quor_gpu
