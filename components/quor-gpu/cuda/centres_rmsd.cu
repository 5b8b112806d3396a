/* Centre geometry, radius of gyration, mean squared displacement and RMSD sums.

   The centre kernels (one thread per frame) turn per-frame centres, computed beforehand, into an
   angle, a dihedral or a distance, wrapping the differences with the frame's orthorhombic box.
   The reductions (one thread per selected atom and frame) add into per-frame sums that the
   launcher zero-fills; they use the coordinates as they are, without wrapping. */

/* Angle at the middle of the frame's three centres (coms[f * 3 + 0..2]). */
__global__ void angle_from_com(const Float4* coms, int n_frames, const Float4* boxes, int degrees, float* out)
{
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) {
        return;
    }
    Float4 box = boxes[frame];
    Float4 a = coms[frame * 3];
    Float4 b = coms[frame * 3 + 1];
    Float4 c = coms[frame * 3 + 2];
    float ux = wrap_pbc(a.x - b.x, box.x);
    float uy = wrap_pbc(a.y - b.y, box.y);
    float uz = wrap_pbc(a.z - b.z, box.z);
    float wx = wrap_pbc(c.x - b.x, box.x);
    float wy = wrap_pbc(c.y - b.y, box.y);
    float wz = wrap_pbc(c.z - b.z, box.z);
    out[frame] = angle_from_vectors(ux, uy, uz, wx, wy, wz, degrees);
}

/* Dihedral of the frame's four centres (coms[f * 4 + 0..3]). */
__global__ void dihedral_from_com(const Float4* coms, int n_frames, const Float4* boxes, int degrees, int range360,
                                  float* out)
{
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) {
        return;
    }
    Float4 box = boxes[frame];
    Float4 a = coms[frame * 4];
    Float4 b = coms[frame * 4 + 1];
    Float4 c = coms[frame * 4 + 2];
    Float4 d = coms[frame * 4 + 3];
    float b0x = wrap_pbc(a.x - b.x, box.x);
    float b0y = wrap_pbc(a.y - b.y, box.y);
    float b0z = wrap_pbc(a.z - b.z, box.z);
    float b1x = wrap_pbc(c.x - b.x, box.x);
    float b1y = wrap_pbc(c.y - b.y, box.y);
    float b1z = wrap_pbc(c.z - b.z, box.z);
    float b2x = wrap_pbc(d.x - c.x, box.x);
    float b2y = wrap_pbc(d.y - c.y, box.y);
    float b2z = wrap_pbc(d.z - c.z, box.z);
    out[frame] = dihedral_or_nan(b0x, b0y, b0z, b1x, b1y, b1z, b2x, b2y, b2z, degrees, range360);
}

/* Distance between the frame's two centres (coms[f * 2 + 0..1]). */
__global__ void distance_from_com(const Float4* coms, int n_frames, const Float4* boxes, float* out)
{
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) {
        return;
    }
    Float4 box = boxes[frame];
    Float4 a = coms[frame * 2];
    Float4 b = coms[frame * 2 + 1];
    float dx = wrap_pbc(b.x - a.x, box.x);
    float dy = wrap_pbc(b.y - a.y, box.y);
    float dz = wrap_pbc(b.z - a.z, box.z);
    out[frame] = sqrtf(dx * dx + dy * dy + dz * dz);
}

/* The smallest centre distance over the chunk, into one cell that the launcher sets to +inf. */
__global__ void distance_from_com_min(const Float4* coms, int n_frames, const Float4* boxes, float* out_min)
{
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) {
        return;
    }
    Float4 box = boxes[frame];
    Float4 a = coms[frame * 2];
    Float4 b = coms[frame * 2 + 1];
    float dx = wrap_pbc(b.x - a.x, box.x);
    float dy = wrap_pbc(b.y - a.y, box.y);
    float dz = wrap_pbc(b.z - a.z, box.z);
    atomicMinFloat(out_min, sqrtf(dx * dx + dy * dy + dz * dz));
}

/* Radius of gyration, step 1: weighted position sums and the weight sum per frame. */
__global__ void rg_accum(const Float4* coords, const unsigned int* sel, const float* masses, int n_sel, int n_atoms,
                         int n_frames, int mass_weighted, float* sum_x, float* sum_y, float* sum_z, float* mass_sum)
{
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_sel) {
        return;
    }
    Float4 p = coords[frame * n_atoms + (int)sel[idx]];
    float m = mass_weighted ? masses[idx] : 1.0f;
    atomicAdd(&sum_x[frame], m * p.x);
    atomicAdd(&sum_y[frame], m * p.y);
    atomicAdd(&sum_z[frame], m * p.z);
    atomicAdd(&mass_sum[frame], m);
}

/* Radius of gyration, step 2: weighted squared distances from the frame's centre. */
__global__ void rg_sumsq(const Float4* coords, const unsigned int* sel, const float* masses, int n_sel, int n_atoms,
                         int n_frames, int mass_weighted, const float* sum_x, const float* sum_y, const float* sum_z,
                         const float* mass_sum, float* sum_sq)
{
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_sel) {
        return;
    }
    float total = mass_sum[frame];
    if (total == 0.0f) {
        return;
    }
    float cx = sum_x[frame] / total;
    float cy = sum_y[frame] / total;
    float cz = sum_z[frame] / total;
    Float4 p = coords[frame * n_atoms + (int)sel[idx]];
    float m = mass_weighted ? masses[idx] : 1.0f;
    float dx = p.x - cx;
    float dy = p.y - cy;
    float dz = p.z - cz;
    atomicAdd(&sum_sq[frame], m * (dx * dx + dy * dy + dz * dz));
}

/* Radius of gyration, step 3: sqrt(sum_sq / M) per frame, 0 when the weights sum to 0. */
__global__ void rg_finalize(const float* mass_sum, const float* sum_sq, int n_frames, float* out)
{
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) {
        return;
    }
    float total = mass_sum[frame];
    out[frame] = total == 0.0f ? 0.0f : sqrtf(sum_sq[frame] / total);
}

/* Mean squared displacement from one origin per selection position: the squared sums. */
__global__ void msd_accum(const Float4* coords, const Float4* origin, const unsigned int* sel, int n_sel, int n_atoms,
                          int n_frames, float* sum_sq)
{
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_sel) {
        return;
    }
    Float4 p = coords[frame * n_atoms + (int)sel[idx]];
    Float4 o = origin[idx];
    float dx = p.x - o.x;
    float dy = p.y - o.y;
    float dz = p.z - o.z;
    atomicAdd(&sum_sq[frame], dx * dx + dy * dy + dz * dz);
}

/* Mean squared displacement: sum_sq / n_sel per frame, 0 for an empty selection. */
__global__ void msd_finalize(const float* sum_sq, int n_frames, int n_sel, float* out)
{
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) {
        return;
    }
    out[frame] = n_sel == 0 ? 0.0f : sum_sq[frame] / (float)n_sel;
}

/* RMSD with superposition, step 1: plain position sums of the frame (sum_x) and of the reference
   (sum_y), three values per frame. The reference is read by selection position. */
__global__ void rmsd_centroid(const Float4* coords, const Float4* ref, const unsigned int* sel, int n_sel, int n_atoms,
                              int n_frames, float* sum_x, float* sum_y)
{
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_sel) {
        return;
    }
    Float4 p = coords[frame * n_atoms + (int)sel[idx]];
    Float4 r = ref[idx];
    atomicAdd(&sum_x[frame * 3], p.x);
    atomicAdd(&sum_x[frame * 3 + 1], p.y);
    atomicAdd(&sum_x[frame * 3 + 2], p.z);
    atomicAdd(&sum_y[frame * 3], r.x);
    atomicAdd(&sum_y[frame * 3 + 1], r.y);
    atomicAdd(&sum_y[frame * 3 + 2], r.z);
}

/* RMSD with superposition, step 2: the covariance of the centred frame (x) and centred reference
   (y), cov[f * 9 + 3 i + j] = sum x_i y_j, with the squared norms of x and y. */
__global__ void rmsd_cov(const Float4* coords, const Float4* ref, const unsigned int* sel, int n_sel, int n_atoms,
                         int n_frames, const float* sum_x, const float* sum_y, float* cov, float* sum_x2,
                         float* sum_y2)
{
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_sel) {
        return;
    }
    float n = (float)n_sel;
    Float4 p = coords[frame * n_atoms + (int)sel[idx]];
    Float4 r = ref[idx];
    float x[3];
    float y[3];
    x[0] = p.x - sum_x[frame * 3] / n;
    x[1] = p.y - sum_x[frame * 3 + 1] / n;
    x[2] = p.z - sum_x[frame * 3 + 2] / n;
    y[0] = r.x - sum_y[frame * 3] / n;
    y[1] = r.y - sum_y[frame * 3 + 1] / n;
    y[2] = r.z - sum_y[frame * 3 + 2] / n;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            atomicAdd(&cov[frame * 9 + 3 * i + j], x[i] * y[j]);
        }
    }
    atomicAdd(&sum_x2[frame], x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    atomicAdd(&sum_y2[frame], y[0] * y[0] + y[1] * y[1] + y[2] * y[2]);
}

/* RMSD without superposition, step 1: squared distances from the reference per frame. */
__global__ void rmsd_raw_accum(const Float4* coords, const Float4* ref, const unsigned int* sel, int n_sel,
                               int n_atoms, int n_frames, float* sum_sq)
{
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_sel) {
        return;
    }
    Float4 p = coords[frame * n_atoms + (int)sel[idx]];
    Float4 r = ref[idx];
    float dx = p.x - r.x;
    float dy = p.y - r.y;
    float dz = p.z - r.z;
    atomicAdd(&sum_sq[frame], dx * dx + dy * dy + dz * dz);
}

/* RMSD without superposition, step 2: sqrt(sum_sq / n_sel) per frame, 0 for an empty selection. */
__global__ void rmsd_finalize(const float* sum_sq, int n_frames, int n_sel, float* out)
{
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) {
        return;
    }
    out[frame] = n_sel == 0 ? 0.0f : sqrtf(sum_sq[frame] / (float)n_sel);
}
