/* Group observables (mass-weighted centres, charge dipoles, kinetic energies), unit orientation vectors
   from anchor atoms, and voxel counts of selected atoms. Group kernels run one block column per
   (frame, group): blockIdx.y is the frame, blockIdx.z the group. */

__global__ void group_com_accum(const Float4* coords, const unsigned int* group_offsets,
                                const unsigned int* group_indices, const float* masses, int n_groups,
                                int n_atoms, int n_frames, int max_len, float* sum_x, float* sum_y,
                                float* sum_z, float* mass_sum)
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
    float m = masses[atom];
    int e = frame * n_groups + group;
    atomicAdd(&sum_x[e], m * p.x);
    atomicAdd(&sum_y[e], m * p.y);
    atomicAdd(&sum_z[e], m * p.z);
    atomicAdd(&mass_sum[e], m);
}

__global__ void group_com_finalize(const float* sum_x, const float* sum_y, const float* sum_z,
                                   const float* mass_sum, int n_groups, int n_frames, float scale, Float4* out)
{
    int e = blockIdx.x * blockDim.x + threadIdx.x;
    if (e >= n_groups * n_frames) return;
    float m = mass_sum[e];
    Float4 r;
    r.w = 1.0f;
    if (m == 0.0f) {
        r.x = 0.0f;
        r.y = 0.0f;
        r.z = 0.0f;
    } else {
        r.x = sum_x[e] / m * scale;
        r.y = sum_y[e] / m * scale;
        r.z = sum_z[e] / m * scale;
    }
    out[e] = r;
}

__global__ void group_dipole_accum(const Float4* coords, const unsigned int* group_offsets,
                                   const unsigned int* group_indices, const float* charges, int n_groups,
                                   int n_atoms, int n_frames, int max_len, float* sum_x, float* sum_y,
                                   float* sum_z)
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
    float q = charges[atom];
    int e = frame * n_groups + group;
    atomicAdd(&sum_x[e], q * p.x);
    atomicAdd(&sum_y[e], q * p.y);
    atomicAdd(&sum_z[e], q * p.z);
}

__global__ void group_dipole_finalize(const float* sum_x, const float* sum_y, const float* sum_z, int n_groups,
                                      int n_frames, float scale, Float4* out)
{
    int e = blockIdx.x * blockDim.x + threadIdx.x;
    if (e >= n_groups * n_frames) return;
    Float4 r;
    r.x = sum_x[e] * scale;
    r.y = sum_y[e] * scale;
    r.z = sum_z[e] * scale;
    r.w = 0.0f;
    out[e] = r;
}

/* coords holds velocities here, in the coordinate layout. */
__global__ void group_ke_accum(const Float4* coords, const unsigned int* group_offsets,
                               const unsigned int* group_indices, const float* masses, int n_groups, int n_atoms,
                               int n_frames, int max_len, float vel_scale, float* sum_ke)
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
    Float4 v = coords[frame * n_atoms + atom];
    float vx = v.x * vel_scale, vy = v.y * vel_scale, vz = v.z * vel_scale;
    float m = masses[atom];
    atomicAdd(&sum_ke[frame * n_groups + group], 0.5f * m * (vx * vx + vy * vy + vz * vz));
}

__global__ void orientation_plane(const Float4* coords, const unsigned int* anchors, int n_groups, int n_atoms,
                                  int n_frames, float scale, Float4* out)
{
    int frame = blockIdx.y;
    int group = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || group >= n_groups) return;
    int base = frame * n_atoms;
    Float4 a = coords[base + anchors[group * 3]];
    Float4 b = coords[base + anchors[group * 3 + 1]];
    Float4 c = coords[base + anchors[group * 3 + 2]];
    float ux = (a.x - b.x) * scale, uy = (a.y - b.y) * scale, uz = (a.z - b.z) * scale;
    float wx = (a.x - c.x) * scale, wy = (a.y - c.y) * scale, wz = (a.z - c.z) * scale;
    float nx = uy * wz - uz * wy;
    float ny = uz * wx - ux * wz;
    float nz = ux * wy - uy * wx;
    float len = sqrtf(nx * nx + ny * ny + nz * nz);
    Float4 r;
    r.w = 0.0f;
    if (len == 0.0f) {
        r.x = 0.0f;
        r.y = 0.0f;
        r.z = 0.0f;
    } else {
        r.x = nx / len;
        r.y = ny / len;
        r.z = nz / len;
    }
    out[frame * n_groups + group] = r;
}

__global__ void orientation_vector(const Float4* coords, const unsigned int* anchors, int n_groups, int n_atoms,
                                   int n_frames, float scale, Float4* out)
{
    int frame = blockIdx.y;
    int group = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || group >= n_groups) return;
    int base = frame * n_atoms;
    Float4 a = coords[base + anchors[group * 3]];
    Float4 b = coords[base + anchors[group * 3 + 1]];
    float dx = (b.x - a.x) * scale, dy = (b.y - a.y) * scale, dz = (b.z - a.z) * scale;
    float len = sqrtf(dx * dx + dy * dy + dz * dz);
    Float4 r;
    r.w = 0.0f;
    if (len == 0.0f) {
        r.x = 0.0f;
        r.y = 0.0f;
        r.z = 0.0f;
    } else {
        r.x = dx / len;
        r.y = dy / len;
        r.z = dz / len;
    }
    out[frame * n_groups + group] = r;
}

__global__ void orientation_vector_pbc(const Float4* coords, const unsigned int* anchors, int n_groups,
                                       int n_atoms, int n_frames, const Float4* boxes, float scale, Float4* out)
{
    int frame = blockIdx.y;
    int group = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || group >= n_groups) return;
    int base = frame * n_atoms;
    Float4 a = coords[base + anchors[group * 3]];
    Float4 b = coords[base + anchors[group * 3 + 1]];
    Float4 box = boxes[frame];
    float dx = wrap_pbc((b.x - a.x) * scale, box.x);
    float dy = wrap_pbc((b.y - a.y) * scale, box.y);
    float dz = wrap_pbc((b.z - a.z) * scale, box.z);
    float len = sqrtf(dx * dx + dy * dy + dz * dz);
    Float4 r;
    r.w = 0.0f;
    if (len == 0.0f) {
        r.x = 0.0f;
        r.y = 0.0f;
        r.z = 0.0f;
    } else {
        r.x = dx / len;
        r.y = dy / len;
        r.z = dz / len;
    }
    out[frame * n_groups + group] = r;
}

/* One frame per launch; counts is the plan's persistent per-voxel counter array (x fastest). */
__global__ void water_count(const Float4* coords, const unsigned int* sel, int n_sel, int n_atoms, int frame,
                            float center_x, float center_y, float center_z, float box_x, float box_y,
                            float box_z, float region_x, float region_y, float region_z, int dim_x, int dim_y,
                            int dim_z, float scale, unsigned int* counts)
{
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (k >= n_sel) return;
    Float4 p = coords[frame * n_atoms + sel[k]];
    float x = p.x * scale - center_x;
    float y = p.y * scale - center_y;
    float z = p.z * scale - center_z;
    if (x < 0.0f || y < 0.0f || z < 0.0f) return;
    if (x > region_x || y > region_y || z > region_z) return;
    /* The region is the grid's extent: a point on its upper face belongs to the last voxel. */
    float fx = fminf(floorf(x / box_x), (float)(dim_x - 1)), fy = fminf(floorf(y / box_y), (float)(dim_y - 1)),
          fz = fminf(floorf(z / box_z), (float)(dim_z - 1));
    // Compared as floats before the conversion, so that a degenerate voxel edge cannot give an index.
    if (!(fx >= 0.0f && fx < (float)dim_x && fy >= 0.0f && fy < (float)dim_y && fz >= 0.0f &&
          fz < (float)dim_z)) {
        return;
    }
    int ix = (int)fx, iy = (int)fy, iz = (int)fz;
    atomicAdd(&counts[ix + dim_x * (iy + dim_y * iz)], 1u);
}
