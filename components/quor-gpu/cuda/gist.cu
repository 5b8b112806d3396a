/* Grid inhomogeneous solvation theory: direct solute-water and water-water energies per water, voxel and
   orientation-bin placement of water oxygens, and the persistent voxel/orientation histograms. One
   thread per water, one frame per launch. */

__device__ __forceinline__ int gist_find_exception(unsigned int atom_i, unsigned int atom_j,
                                                   const unsigned int* ex_i, const unsigned int* ex_j,
                                                   int n_ex)
{
    for (int e = 0; e < n_ex; ++e) {
        unsigned int a = ex_i[e];
        unsigned int b = ex_j[e];
        if ((a == atom_i && b == atom_j) || (a == atom_j && b == atom_i)) return e;
    }
    return -1;
}

/* Lennard-Jones plus Coulomb energy of one atom pair, with exceptions replacing the combining rules.
   138.935456 converts e^2/nm to kJ/mol. */
__device__ __forceinline__ float gist_pair_energy(
    const Float4* coords, int frame_base, unsigned int atom_i, unsigned int atom_j, const float* charges,
    const float* sigmas, const float* epsilons, const unsigned int* ex_i, const unsigned int* ex_j,
    const float* ex_qprod, const float* ex_sigma, const float* ex_epsilon, int n_ex, int pbc_mode, float lx,
    float ly, float lz, float c00, float c01, float c02, float c10, float c11, float c12, float c20, float c21,
    float c22, float r00, float r01, float r02, float r10, float r11, float r12, float r20, float r21, float r22,
    float cutoff, float length_scale)
{
    if (atom_i == atom_j) return 0.0f;
    Float4 pi = coords[frame_base + atom_i];
    Float4 pj = coords[frame_base + atom_j];
    float dx = (pi.x - pj.x) * length_scale;
    float dy = (pi.y - pj.y) * length_scale;
    float dz = (pi.z - pj.z) * length_scale;
    if (pbc_mode == 1) {
        dx = wrap_pbc(dx, lx);
        dy = wrap_pbc(dy, ly);
        dz = wrap_pbc(dz, lz);
    } else if (pbc_mode == 2) {
        Float4 c0 = {c00, c01, c02, 0.0f};
        Float4 c1 = {c10, c11, c12, 0.0f};
        Float4 c2 = {c20, c21, c22, 0.0f};
        Float4 i0 = {r00, r01, r02, 0.0f};
        Float4 i1 = {r10, r11, r12, 0.0f};
        Float4 i2 = {r20, r21, r22, 0.0f};
        wrap_triclinic(&dx, &dy, &dz, c0, c1, c2, i0, i1, i2);
    }
    float r2 = dx * dx + dy * dy + dz * dz;
    if (r2 <= 0.0f) return 0.0f;
    float r = sqrtf(r2);
    if (r > cutoff) return 0.0f;
    float qprod, sigma, epsilon;
    int ex = gist_find_exception(atom_i, atom_j, ex_i, ex_j, n_ex);
    if (ex >= 0) {
        qprod = ex_qprod[ex];
        sigma = ex_sigma[ex];
        epsilon = ex_epsilon[ex];
    } else {
        qprod = charges[atom_i] * charges[atom_j];
        sigma = 0.5f * (sigmas[atom_i] + sigmas[atom_j]);
        epsilon = sqrtf(epsilons[atom_i] * epsilons[atom_j]);
    }
    float energy = 0.0f;
    if (epsilon != 0.0f && sigma != 0.0f) {
        float sr = sigma / r;
        float sr2 = sr * sr;
        float sr6 = sr2 * sr2 * sr2;
        float sr12 = sr6 * sr6;
        energy += 4.0f * epsilon * (sr12 - sr6);
    }
    if (qprod != 0.0f) energy += 138.935456f * qprod / r;
    return energy;
}

__global__ void gist_direct_energy(
    const Float4* coords, int n_atoms, int frame, const unsigned int* water_offsets,
    const unsigned int* water_atoms, int n_waters, const unsigned int* solute_atoms, int n_solute,
    const float* charges, const float* sigmas, const float* epsilons, const unsigned int* ex_i,
    const unsigned int* ex_j, const float* ex_qprod, const float* ex_sigma, const float* ex_epsilon, int n_ex,
    int pbc_mode, float lx, float ly, float lz, float c00, float c01, float c02, float c10, float c11, float c12,
    float c20, float c21, float c22, float r00, float r01, float r02, float r10, float r11, float r12, float r20,
    float r21, float r22, float cutoff, float length_scale, float* out_sw, float* out_ww)
{
    int w = blockIdx.x * blockDim.x + threadIdx.x;
    if (w >= n_waters) return;
    int frame_base = frame * n_atoms;
    unsigned int w_start = water_offsets[w];
    unsigned int w_end = water_offsets[w + 1];
    float e_sw = 0.0f;
    if (n_solute > 0) {
        for (unsigned int a = w_start; a < w_end; ++a) {
            unsigned int atom_i = water_atoms[a];
            for (int s = 0; s < n_solute; ++s) {
                e_sw += gist_pair_energy(coords, frame_base, atom_i, solute_atoms[s], charges, sigmas, epsilons,
                                         ex_i, ex_j, ex_qprod, ex_sigma, ex_epsilon, n_ex, pbc_mode, lx, ly, lz,
                                         c00, c01, c02, c10, c11, c12, c20, c21, c22, r00, r01, r02, r10, r11,
                                         r12, r20, r21, r22, cutoff, length_scale);
            }
        }
    }
    out_sw[w] = e_sw;
    float e_ww = 0.0f;
    for (int v = 0; v < n_waters; ++v) {
        if (v == w) continue;
        unsigned int v_start = water_offsets[v];
        unsigned int v_end = water_offsets[v + 1];
        for (unsigned int a = w_start; a < w_end; ++a) {
            unsigned int atom_i = water_atoms[a];
            for (unsigned int b = v_start; b < v_end; ++b) {
                e_ww += gist_pair_energy(coords, frame_base, atom_i, water_atoms[b], charges, sigmas, epsilons,
                                         ex_i, ex_j, ex_qprod, ex_sigma, ex_epsilon, n_ex, pbc_mode, lx, ly, lz,
                                         c00, c01, c02, c10, c11, c12, c20, c21, c22, r00, r01, r02, r10, r11,
                                         r12, r20, r21, r22, cutoff, length_scale);
            }
        }
    }
    out_ww[w] = 0.5f * e_ww;
}

/* Atom indices are checked as signed values against n_atoms; a negative value (a corrupt index with the
   top bit set) is rejected as well, so no read can fall before the frame. */
__global__ void gist_counts_orient(const Float4* coords, int n_atoms, int frame, const unsigned int* oxy_idx,
                                   const unsigned int* h1_idx, const unsigned int* h2_idx,
                                   const unsigned int* orient_valid, int n_waters, float center_x,
                                   float center_y, float center_z, float origin_x, float origin_y,
                                   float origin_z, float spacing, int dim_x, int dim_y, int dim_z,
                                   int orientation_bins, float length_scale, unsigned int* out_cell,
                                   unsigned int* out_bin)
{
    int w = blockIdx.x * blockDim.x + threadIdx.x;
    if (w >= n_waters) return;
    out_cell[w] = 0xFFFFFFFFu;
    out_bin[w] = 0xFFFFFFFFu;
    int oxy = (int)oxy_idx[w];
    if (oxy < 0 || oxy >= n_atoms) return;
    int frame_base = frame * n_atoms;
    Float4 po = coords[frame_base + oxy];
    float ox = po.x * length_scale, oy = po.y * length_scale, oz = po.z * length_scale;
    float fx = (ox - origin_x) / spacing;
    float fy = (oy - origin_y) / spacing;
    float fz = (oz - origin_z) / spacing;
    if (fx < 0.0f || fy < 0.0f || fz < 0.0f) return;
    fx = floorf(fx);
    fy = floorf(fy);
    fz = floorf(fz);
    // Compared as floats before the conversion, so that an unbounded quotient cannot give an index.
    if (!(fx >= 0.0f && fx < (float)dim_x && fy >= 0.0f && fy < (float)dim_y && fz >= 0.0f &&
          fz < (float)dim_z)) {
        return;
    }
    int ix = (int)fx, iy = (int)fy, iz = (int)fz;
    unsigned int voxel = (unsigned int)(ix + dim_x * (iy + dim_y * iz));
    out_cell[w] = voxel;
    if (orient_valid[w] == 0u) return;
    int h1 = (int)h1_idx[w];
    int h2 = (int)h2_idx[w];
    if (h1 < 0 || h1 >= n_atoms || h2 < 0 || h2 >= n_atoms) return;
    Float4 ph1 = coords[frame_base + h1];
    Float4 ph2 = coords[frame_base + h2];
    float mx = 0.5f * (ph1.x + ph2.x) * length_scale;
    float my = 0.5f * (ph1.y + ph2.y) * length_scale;
    float mz = 0.5f * (ph1.z + ph2.z) * length_scale;
    float hx = mx - ox, hy = my - oy, hz = mz - oz;
    float rx = ox - center_x, ry = oy - center_y, rz = oz - center_z;
    float hn = sqrtf(hx * hx + hy * hy + hz * hz);
    float rn = sqrtf(rx * rx + ry * ry + rz * rz);
    if (hn <= 0.0f || rn <= 0.0f) return;
    float cos_theta = (hx * rx + hy * ry + hz * rz) / (hn * rn);
    if (cos_theta > 1.0f) cos_theta = 1.0f;
    if (cos_theta < -1.0f) cos_theta = -1.0f;
    int bin = (int)floorf(((cos_theta + 1.0f) * 0.5f) * (float)orientation_bins);
    if (bin > orientation_bins - 1) bin = orientation_bins - 1;
    if (bin < 0) bin = 0;
    out_bin[w] = (unsigned int)bin;
}

__global__ void gist_accumulate_hist(const unsigned int* cell_idx, const unsigned int* bin_idx, int n_waters,
                                     int orientation_bins, unsigned int* counts, unsigned int* orient_counts)
{
    int w = blockIdx.x * blockDim.x + threadIdx.x;
    if (w >= n_waters) return;
    unsigned int cell = cell_idx[w];
    if (cell == 0xFFFFFFFFu) return;
    atomicAdd(&counts[cell], 1u);
    unsigned int bin = bin_idx[w];
    if (bin == 0xFFFFFFFFu || (int)bin < 0 || (int)bin >= orientation_bins) return;
    atomicAdd(&orient_counts[(unsigned long long)cell * (unsigned int)orientation_bins + bin], 1u);
}
