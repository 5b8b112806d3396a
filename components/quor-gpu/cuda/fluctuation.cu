/* Per-atom and per-frame sums for fluctuations, mean structures, superposition, inertia tensors,
   per-residue deviations, radial distribution histograms and polymer chain metrics. The host turns the
   sums into final quantities. */

__global__ void rmsf_accum(const Float4* coords, const unsigned int* sel, int n_sel, int n_atoms, int n_frames,
                           float* sum_x, float* sum_y, float* sum_z, float* sum_sq)
{
    int frame = blockIdx.y;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || k >= n_sel) return;
    Float4 p = coords[frame * n_atoms + sel[k]];
    atomicAdd(&sum_x[k], p.x);
    atomicAdd(&sum_y[k], p.y);
    atomicAdd(&sum_z[k], p.z);
    atomicAdd(&sum_sq[k], p.x * p.x + p.y * p.y + p.z * p.z);
}

__global__ void mean_structure_accum(const Float4* coords, const unsigned int* sel, int n_sel, int n_atoms,
                                     int n_frames, float* sum_x, float* sum_y, float* sum_z)
{
    int frame = blockIdx.y;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || k >= n_sel) return;
    Float4 p = coords[frame * n_atoms + sel[k]];
    atomicAdd(&sum_x[k], p.x);
    atomicAdd(&sum_y[k], p.y);
    atomicAdd(&sum_z[k], p.z);
}

__global__ void align_centroid(const Float4* coords, const Float4* ref, const unsigned int* sel,
                               const float* weights, int n_sel, int n_atoms, int n_frames, float* sum_x,
                               float* sum_y, float* sum_w)
{
    int frame = blockIdx.y;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || k >= n_sel) return;
    Float4 p = coords[frame * n_atoms + sel[k]];
    Float4 r = ref[k];
    float w = weights[k];
    atomicAdd(&sum_x[frame * 3], w * p.x);
    atomicAdd(&sum_x[frame * 3 + 1], w * p.y);
    atomicAdd(&sum_x[frame * 3 + 2], w * p.z);
    atomicAdd(&sum_y[frame * 3], w * r.x);
    atomicAdd(&sum_y[frame * 3 + 1], w * r.y);
    atomicAdd(&sum_y[frame * 3 + 2], w * r.z);
    atomicAdd(&sum_w[frame], w);
}

__global__ void align_cov(const Float4* coords, const Float4* ref, const unsigned int* sel, const float* weights,
                          int n_sel, int n_atoms, int n_frames, const float* sum_x, const float* sum_y,
                          const float* sum_w, float* cov)
{
    int frame = blockIdx.y;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || k >= n_sel) return;
    float total_w = sum_w[frame];
    if (total_w == 0.0f) return;
    Float4 p = coords[frame * n_atoms + sel[k]];
    Float4 r = ref[k];
    float w = weights[k];
    float x[3];
    float y[3];
    x[0] = p.x - sum_x[frame * 3] / total_w;
    x[1] = p.y - sum_x[frame * 3 + 1] / total_w;
    x[2] = p.z - sum_x[frame * 3 + 2] / total_w;
    y[0] = r.x - sum_y[frame * 3] / total_w;
    y[1] = r.y - sum_y[frame * 3 + 1] / total_w;
    y[2] = r.z - sum_y[frame * 3 + 2] / total_w;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) atomicAdd(&cov[frame * 9 + 3 * i + j], w * x[i] * y[j]);
    }
}

__global__ void inertia_tensor(const Float4* coords, const unsigned int* sel, const float* weights, int n_sel,
                               int n_atoms, int n_frames, const Float4* centers, float* out)
{
    int frame = blockIdx.y;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || k >= n_sel) return;
    Float4 p = coords[frame * n_atoms + sel[k]];
    Float4 c = centers[frame];
    float w = weights[k];
    float x = p.x - c.x, y = p.y - c.y, z = p.z - c.z;
    float* o = out + frame * 6;
    atomicAdd(&o[0], w * (y * y + z * z));
    atomicAdd(&o[1], w * (x * x + z * z));
    atomicAdd(&o[2], w * (x * x + y * y));
    atomicAdd(&o[3], -w * x * y);
    atomicAdd(&o[4], -w * x * z);
    atomicAdd(&o[5], -w * y * z);
}

__global__ void rmsd_per_res_accum(const Float4* coords, const Float4* ref, const unsigned int* group_offsets,
                                   const unsigned int* group_indices, int n_groups, int n_atoms, int n_frames,
                                   int max_len, const float* rotations, const float* cx, const float* cy,
                                   float* out)
{
    (void)max_len;
    int frame = blockIdx.y;
    int group = blockIdx.z;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || group >= n_groups) return;
    unsigned int start = group_offsets[group];
    unsigned int end = group_offsets[group + 1];
    if (end <= start || (unsigned int)k >= end - start) return;
    unsigned int atom = group_indices[start + (unsigned int)k];
    Float4 p = coords[frame * n_atoms + atom];
    const float* rot = rotations + frame * 9;
    float px = p.x - cx[frame * 3];
    float py = p.y - cx[frame * 3 + 1];
    float pz = p.z - cx[frame * 3 + 2];
    float ax = rot[0] * px + rot[1] * py + rot[2] * pz;
    float ay = rot[3] * px + rot[4] * py + rot[5] * pz;
    float az = rot[6] * px + rot[7] * py + rot[8] * pz;
    Float4 r = ref[atom];
    float dx = ax - (r.x - cy[frame * 3]);
    float dy = ay - (r.y - cy[frame * 3 + 1]);
    float dz = az - (r.z - cy[frame * 3 + 2]);
    atomicAdd(&out[frame * n_groups + group], dx * dx + dy * dy + dz * dz);
}

/* The histogram holds r_max / bin_width bins (the launcher passes bin_width = r_max / bins); the count
   is recovered by rounding so that a quotient that rounds up to it for r just below r_max is dropped. */
__global__ void rdf_hist(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b, int n_a,
                         int n_b, int n_atoms, int n_frames, float r_max, float bin_width, int pbc,
                         const float* box_l, unsigned long long* counts, int same_sel)
{
    (void)same_sel;
    int frame = blockIdx.y;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || k >= n_a * n_b) return;
    if (!(bin_width > 0.0f)) return;
    int ia = k / n_b;
    int ib = k - ia * n_b;
    unsigned int atom_a = sel_a[ia];
    unsigned int atom_b = sel_b[ib];
    if (atom_a == atom_b) return;
    int base = frame * n_atoms;
    Float4 pa = coords[base + atom_a];
    Float4 pb = coords[base + atom_b];
    float dx = pb.x - pa.x, dy = pb.y - pa.y, dz = pb.z - pa.z;
    if (pbc != 0) {
        float lx = box_l[frame * 3], ly = box_l[frame * 3 + 1], lz = box_l[frame * 3 + 2];
        dx -= roundf(dx / lx) * lx;
        dy -= roundf(dy / ly) * ly;
        dz -= roundf(dz / lz) * lz;
    }
    float r = sqrtf(dx * dx + dy * dy + dz * dz);
    if (!(r < r_max)) return;
    int n_bins = (int)roundf(r_max / bin_width);
    int bin = (int)(r / bin_width);
    if (bin < n_bins) atomicAdd(&counts[bin], 1ull);
}

__global__ void polymer_end_to_end(const Float4* coords, const unsigned int* chain_offsets,
                                   const unsigned int* chain_indices, int n_chains, int n_atoms, int n_frames,
                                   float* out)
{
    int frame = blockIdx.y;
    int chain = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || chain >= n_chains) return;
    unsigned int start = chain_offsets[chain];
    unsigned int end = chain_offsets[chain + 1];
    float value = 0.0f;
    if (end > start) {
        int base = frame * n_atoms;
        Float4 a = coords[base + chain_indices[start]];
        Float4 b = coords[base + chain_indices[end - 1]];
        float dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
        value = sqrtf(dx * dx + dy * dy + dz * dz);
    }
    out[frame * n_chains + chain] = value;
}

__global__ void polymer_contour_length(const Float4* coords, const unsigned int* chain_offsets,
                                       const unsigned int* chain_indices, int n_chains, int n_atoms,
                                       int n_frames, float* out)
{
    int frame = blockIdx.y;
    int chain = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || chain >= n_chains) return;
    unsigned int start = chain_offsets[chain];
    unsigned int end = chain_offsets[chain + 1];
    int base = frame * n_atoms;
    float total = 0.0f;
    for (unsigned int e = start + 1; e < end; ++e) {
        Float4 a = coords[base + chain_indices[e - 1]];
        Float4 b = coords[base + chain_indices[e]];
        float dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
        total += sqrtf(dx * dx + dy * dy + dz * dz);
    }
    out[frame * n_chains + chain] = total;
}

__global__ void polymer_chain_rg(const Float4* coords, const unsigned int* chain_offsets,
                                 const unsigned int* chain_indices, int n_chains, int n_atoms, int n_frames,
                                 float* out)
{
    int frame = blockIdx.y;
    int chain = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || chain >= n_chains) return;
    unsigned int start = chain_offsets[chain];
    unsigned int end = chain_offsets[chain + 1];
    float value = 0.0f;
    if (end > start) {
        int base = frame * n_atoms;
        float n = (float)(end - start);
        float sx = 0.0f, sy = 0.0f, sz = 0.0f;
        for (unsigned int e = start; e < end; ++e) {
            Float4 p = coords[base + chain_indices[e]];
            sx += p.x;
            sy += p.y;
            sz += p.z;
        }
        float cx = sx / n, cy = sy / n, cz = sz / n;
        float sq = 0.0f;
        for (unsigned int e = start; e < end; ++e) {
            Float4 p = coords[base + chain_indices[e]];
            float dx = p.x - cx, dy = p.y - cy, dz = p.z - cz;
            sq += dx * dx + dy * dy + dz * dz;
        }
        value = sqrtf(sq / n);
    }
    out[frame * n_chains + chain] = value;
}

__global__ void polymer_bond_hist(const Float4* coords, const unsigned int* bond_pairs, int n_bonds,
                                  int n_atoms, int n_frames, float r_max, float bin_width, int bins,
                                  unsigned long long* counts)
{
    int frame = blockIdx.y;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || k >= n_bonds) return;
    if (!(bin_width > 0.0f)) return;
    int base = frame * n_atoms;
    Float4 a = coords[base + bond_pairs[k * 2]];
    Float4 b = coords[base + bond_pairs[k * 2 + 1]];
    float dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
    float r = sqrtf(dx * dx + dy * dy + dz * dz);
    if (!(r < r_max)) return;
    int bin = (int)(r / bin_width);
    if (bin < bins) atomicAdd(&counts[bin], 1ull);
}

__global__ void polymer_angle_hist(const Float4* coords, const unsigned int* angle_triplets, int n_angles,
                                   int n_atoms, int n_frames, float max_angle, float bin_width, int bins,
                                   int degrees, unsigned long long* counts)
{
    int frame = blockIdx.y;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || k >= n_angles) return;
    if (!(bin_width > 0.0f)) return;
    int base = frame * n_atoms;
    Float4 a = coords[base + angle_triplets[k * 3]];
    Float4 b = coords[base + angle_triplets[k * 3 + 1]];
    Float4 c = coords[base + angle_triplets[k * 3 + 2]];
    float ux = a.x - b.x, uy = a.y - b.y, uz = a.z - b.z;
    float wx = c.x - b.x, wy = c.y - b.y, wz = c.z - b.z;
    float lu = sqrtf(ux * ux + uy * uy + uz * uz);
    float lw = sqrtf(wx * wx + wy * wy + wz * wz);
    if (lu == 0.0f || lw == 0.0f) return;
    float cosv = (ux * wx + uy * wy + uz * wz) / (lu * lw);
    cosv = fminf(1.0f, fmaxf(-1.0f, cosv));
    float angle = acosf(cosv);
    if (degrees != 0) angle *= 57.29577951308232f;
    if (!(angle < max_angle)) return;
    int bin = (int)(angle / bin_width);
    if (bin < bins) atomicAdd(&counts[bin], 1ull);
}
