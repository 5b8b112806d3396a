/* Distances between the atoms of one or two selections, a fixed point, reference positions or
   per-frame probe points, and their reductions to minima, neighbour counts, Hausdorff distances
   and nearest-atom indices. Minimum searches start from 1.0e30 and are brute force; a strict
   less-than keeps the first minimum in loop order. Atom indices travel through float outputs
   (exact below 2^24), -1.0 meaning none. */

/* Distance of every selected atom from one point, wrapped per axis: out[f * n_sel + i]. */
__global__ void distance_to_point(const Float4* coords, const unsigned int* sel, int n_sel, int n_atoms, int n_frames,
                                  Float4 point, const Float4* boxes, float* out)
{
    int frame = blockIdx.y;
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || i >= n_sel) {
        return;
    }
    Float4 box = boxes[frame];
    Float4 p = coords[frame * n_atoms + (int)sel[i]];
    float dx = wrap_pbc(p.x - point.x, box.x);
    float dy = wrap_pbc(p.y - point.y, box.y);
    float dz = wrap_pbc(p.z - point.z, box.z);
    out[frame * n_sel + i] = sqrtf(dx * dx + dy * dy + dz * dz);
}

/* Distance of every selected atom from its reference position (by selection position). */
__global__ void distance_to_reference(const Float4* coords, const Float4* ref, const unsigned int* sel, int n_sel,
                                      int n_atoms, int n_frames, const Float4* boxes, float* out)
{
    int frame = blockIdx.y;
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || i >= n_sel) {
        return;
    }
    Float4 box = boxes[frame];
    Float4 p = coords[frame * n_atoms + (int)sel[i]];
    Float4 r = ref[i];
    float dx = wrap_pbc(p.x - r.x, box.x);
    float dy = wrap_pbc(p.y - r.y, box.y);
    float dz = wrap_pbc(p.z - r.z, box.z);
    out[frame * n_sel + i] = sqrtf(dx * dx + dy * dy + dz * dz);
}

/* All pair distances, pair q = a * n_sel_b + b: out[f * n_sel_a * n_sel_b + q]. */
__global__ void pairwise_distance(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b,
                                  int n_sel_a, int n_sel_b, int n_atoms, int n_frames, const Float4* boxes,
                                  float* out)
{
    int frame = blockIdx.y;
    int q = blockIdx.x * blockDim.x + threadIdx.x;
    int n_pairs = n_sel_a * n_sel_b;
    if (frame >= n_frames || q >= n_pairs) {
        return;
    }
    int a = q / n_sel_b;
    int b = q - a * n_sel_b;
    Float4 box = boxes[frame];
    Float4 pa = coords[frame * n_atoms + (int)sel_a[a]];
    Float4 pb = coords[frame * n_atoms + (int)sel_b[b]];
    float dx = wrap_pbc(pb.x - pa.x, box.x);
    float dy = wrap_pbc(pb.y - pa.y, box.y);
    float dz = wrap_pbc(pb.z - pa.z, box.z);
    out[frame * n_pairs + q] = sqrtf(dx * dx + dy * dy + dz * dz);
}

/* Smallest pair distance of the frame, one block of threads per frame; 0 when there is no pair.
   Dynamic shared memory: one float per thread. */
__global__ void mindist_pairs(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b, int n_sel_a,
                              int n_sel_b, int n_atoms, int n_frames, const Float4* boxes, float* out)
{
    extern __shared__ float smem[];
    int frame = blockIdx.x;
    if (frame >= n_frames) {
        return;
    }
    int t = threadIdx.x;
    int n_pairs = n_sel_a * n_sel_b;
    Float4 box = boxes[frame];
    float m = 1.0e30f;
    for (int q = t; q < n_pairs; q += blockDim.x) {
        int a = q / n_sel_b;
        int b = q - a * n_sel_b;
        Float4 pa = coords[frame * n_atoms + (int)sel_a[a]];
        Float4 pb = coords[frame * n_atoms + (int)sel_b[b]];
        float dx = wrap_pbc(pb.x - pa.x, box.x);
        float dy = wrap_pbc(pb.y - pa.y, box.y);
        float dz = wrap_pbc(pb.z - pa.z, box.z);
        float d = sqrtf(dx * dx + dy * dy + dz * dz);
        if (d < m) {
            m = d;
        }
    }
    smem[t] = m;
    __syncthreads();
    for (int offset = blockDim.x / 2; offset > 0; offset >>= 1) {
        if (t < offset && smem[t + offset] < smem[t]) {
            smem[t] = smem[t + offset];
        }
        __syncthreads();
    }
    if (t == 0) {
        out[frame] = smem[0] >= 1.0e29f ? 0.0f : smem[0];
    }
}

/* Index of the selected atom nearest to one point (wrapped), one block per frame; -1.0 for an
   empty selection. Dynamic shared memory: one float and one unsigned int per thread. Among equal
   minima of different threads the reduction tree decides; within a thread the earliest wins. */
__global__ void closest_atom_point(const Float4* coords, const unsigned int* sel, int n_sel, int n_atoms, int n_frames,
                                   Float4 point, const Float4* boxes, float* out)
{
    extern __shared__ float smem[];
    unsigned int* sidx = (unsigned int*)(smem + blockDim.x);
    int frame = blockIdx.x;
    if (frame >= n_frames) {
        return;
    }
    int t = threadIdx.x;
    Float4 box = boxes[frame];
    float best = 1.0e30f;
    unsigned int best_idx = 0;
    for (int i = t; i < n_sel; i += blockDim.x) {
        unsigned int atom = sel[i];
        Float4 p = coords[frame * n_atoms + (int)atom];
        float dx = wrap_pbc(p.x - point.x, box.x);
        float dy = wrap_pbc(p.y - point.y, box.y);
        float dz = wrap_pbc(p.z - point.z, box.z);
        float d = dx * dx + dy * dy + dz * dz;
        if (d < best) {
            best = d;
            best_idx = atom;
        }
    }
    smem[t] = best;
    sidx[t] = best_idx;
    __syncthreads();
    for (int offset = blockDim.x / 2; offset > 0; offset >>= 1) {
        if (t < offset && smem[t + offset] < smem[t]) {
            smem[t] = smem[t + offset];
            sidx[t] = sidx[t + offset];
        }
        __syncthreads();
    }
    if (t == 0) {
        out[frame] = smem[0] >= 1.0e29f ? -1.0f : (float)sidx[0];
    }
}

/* Counts the sel_b atoms within cutoff (inclusive) of at least one sel_a atom, per frame. */
__global__ void search_neighbors_count(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b,
                                       int n_sel_a, int n_sel_b, int n_atoms, int n_frames, const Float4* boxes,
                                       float cutoff, unsigned int* counts)
{
    int frame = blockIdx.y;
    int b = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || b >= n_sel_b) {
        return;
    }
    Float4 box = boxes[frame];
    Float4 pb = coords[frame * n_atoms + (int)sel_b[b]];
    float m = 1.0e30f;
    for (int a = 0; a < n_sel_a; ++a) {
        Float4 pa = coords[frame * n_atoms + (int)sel_a[a]];
        float dx = wrap_pbc(pb.x - pa.x, box.x);
        float dy = wrap_pbc(pb.y - pa.y, box.y);
        float dz = wrap_pbc(pb.z - pa.z, box.z);
        float d = dx * dx + dy * dy + dz * dz;
        if (d < m) {
            m = d;
        }
    }
    if (m <= cutoff * cutoff) {
        atomicAdd(&counts[frame], 1u);
    }
}

/* For every sel_a atom, its smallest distance to sel_b (orthorhombic wrapping). */
__global__ void min_dist_a(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b, int n_sel_a,
                           int n_sel_b, int n_atoms, int n_frames, const Float4* boxes, float* out)
{
    int frame = blockIdx.y;
    int a = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || a >= n_sel_a) {
        return;
    }
    Float4 box = boxes[frame];
    Float4 pa = coords[frame * n_atoms + (int)sel_a[a]];
    float m = 1.0e30f;
    for (int b = 0; b < n_sel_b; ++b) {
        Float4 pb = coords[frame * n_atoms + (int)sel_b[b]];
        float dx = wrap_pbc(pb.x - pa.x, box.x);
        float dy = wrap_pbc(pb.y - pa.y, box.y);
        float dz = wrap_pbc(pb.z - pa.z, box.z);
        float d = sqrtf(dx * dx + dy * dy + dz * dz);
        if (d < m) {
            m = d;
        }
    }
    out[frame * n_sel_a + a] = m;
}

/* For every sel_b atom, its smallest distance to sel_a (orthorhombic wrapping). */
__global__ void min_dist_b(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b, int n_sel_a,
                           int n_sel_b, int n_atoms, int n_frames, const Float4* boxes, float* out)
{
    int frame = blockIdx.y;
    int b = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || b >= n_sel_b) {
        return;
    }
    Float4 box = boxes[frame];
    Float4 pb = coords[frame * n_atoms + (int)sel_b[b]];
    float m = 1.0e30f;
    for (int a = 0; a < n_sel_a; ++a) {
        Float4 pa = coords[frame * n_atoms + (int)sel_a[a]];
        float dx = wrap_pbc(pb.x - pa.x, box.x);
        float dy = wrap_pbc(pb.y - pa.y, box.y);
        float dz = wrap_pbc(pb.z - pa.z, box.z);
        float d = sqrtf(dx * dx + dy * dy + dz * dz);
        if (d < m) {
            m = d;
        }
    }
    out[frame * n_sel_b + b] = m;
}

/* min_dist_a with triclinic wrapping (cell and inverse rows, three records per frame). */
__global__ void min_dist_a_triclinic(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b,
                                     int n_sel_a, int n_sel_b, int n_atoms, int n_frames, const Float4* cell,
                                     const Float4* inv, float* out)
{
    int frame = blockIdx.y;
    int a = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || a >= n_sel_a) {
        return;
    }
    Float4 c0 = cell[frame * 3];
    Float4 c1 = cell[frame * 3 + 1];
    Float4 c2 = cell[frame * 3 + 2];
    Float4 r0 = inv[frame * 3];
    Float4 r1 = inv[frame * 3 + 1];
    Float4 r2 = inv[frame * 3 + 2];
    Float4 pa = coords[frame * n_atoms + (int)sel_a[a]];
    float m = 1.0e30f;
    for (int b = 0; b < n_sel_b; ++b) {
        Float4 pb = coords[frame * n_atoms + (int)sel_b[b]];
        float dx = pb.x - pa.x;
        float dy = pb.y - pa.y;
        float dz = pb.z - pa.z;
        wrap_triclinic(&dx, &dy, &dz, c0, c1, c2, r0, r1, r2);
        float d = sqrtf(dx * dx + dy * dy + dz * dz);
        if (d < m) {
            m = d;
        }
    }
    out[frame * n_sel_a + a] = m;
}

/* min_dist_b with triclinic wrapping. */
__global__ void min_dist_b_triclinic(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b,
                                     int n_sel_a, int n_sel_b, int n_atoms, int n_frames, const Float4* cell,
                                     const Float4* inv, float* out)
{
    int frame = blockIdx.y;
    int b = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || b >= n_sel_b) {
        return;
    }
    Float4 c0 = cell[frame * 3];
    Float4 c1 = cell[frame * 3 + 1];
    Float4 c2 = cell[frame * 3 + 2];
    Float4 r0 = inv[frame * 3];
    Float4 r1 = inv[frame * 3 + 1];
    Float4 r2 = inv[frame * 3 + 2];
    Float4 pb = coords[frame * n_atoms + (int)sel_b[b]];
    float m = 1.0e30f;
    for (int a = 0; a < n_sel_a; ++a) {
        Float4 pa = coords[frame * n_atoms + (int)sel_a[a]];
        float dx = pb.x - pa.x;
        float dy = pb.y - pa.y;
        float dz = pb.z - pa.z;
        wrap_triclinic(&dx, &dy, &dz, c0, c1, c2, r0, r1, r2);
        float d = sqrtf(dx * dx + dy * dy + dz * dz);
        if (d < m) {
            m = d;
        }
    }
    out[frame * n_sel_b + b] = m;
}

/* For every per-frame probe point, its smallest distance to the selected atoms; wrapped
   (triclinic) only when image is on, and cell / inv are not read otherwise. */
__global__ void min_dist_points(const Float4* coords, const unsigned int* sel, int n_sel, const Float4* points,
                                int n_points, int n_atoms, int n_frames, const Float4* cell, const Float4* inv,
                                int image, float* out)
{
    int frame = blockIdx.y;
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || i >= n_points) {
        return;
    }
    Float4 x = points[frame * n_points + i];
    Float4 c0 = {0.0f, 0.0f, 0.0f, 0.0f};
    Float4 c1 = c0;
    Float4 c2 = c0;
    Float4 r0 = c0;
    Float4 r1 = c0;
    Float4 r2 = c0;
    if (image) {
        c0 = cell[frame * 3];
        c1 = cell[frame * 3 + 1];
        c2 = cell[frame * 3 + 2];
        r0 = inv[frame * 3];
        r1 = inv[frame * 3 + 1];
        r2 = inv[frame * 3 + 2];
    }
    float m = 1.0e30f;
    for (int j = 0; j < n_sel; ++j) {
        Float4 p = coords[frame * n_atoms + (int)sel[j]];
        float dx = x.x - p.x;
        float dy = x.y - p.y;
        float dz = x.z - p.z;
        if (image) {
            wrap_triclinic(&dx, &dy, &dz, c0, c1, c2, r0, r1, r2);
        }
        float d = sqrtf(dx * dx + dy * dy + dz * dz);
        if (d < m) {
            m = d;
        }
    }
    out[frame * n_points + i] = m;
}

/* For every sel_b atom, its smallest squared distance to sel_a (wrapped, no square root); read by
   closest_topk. */
__global__ void closest_min_dist(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b,
                                 int n_sel_a, int n_sel_b, int n_atoms, int n_frames, const Float4* boxes, float* out)
{
    int frame = blockIdx.y;
    int b = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || b >= n_sel_b) {
        return;
    }
    Float4 box = boxes[frame];
    Float4 pb = coords[frame * n_atoms + (int)sel_b[b]];
    float m = 1.0e30f;
    for (int a = 0; a < n_sel_a; ++a) {
        Float4 pa = coords[frame * n_atoms + (int)sel_a[a]];
        float dx = wrap_pbc(pb.x - pa.x, box.x);
        float dy = wrap_pbc(pb.y - pa.y, box.y);
        float dz = wrap_pbc(pb.z - pa.z, box.z);
        float d = dx * dx + dy * dy + dz * dz;
        if (d < m) {
            m = d;
        }
    }
    out[frame * n_sel_b + b] = m;
}

/* For every sel_a atom, the atom index of its nearest sel_b atom (first in sel_b order on ties),
   -1.0 when sel_b is empty. */
__global__ void atom_map_pairs(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b, int n_sel_a,
                               int n_sel_b, int n_atoms, int n_frames, const Float4* boxes, float* out)
{
    int frame = blockIdx.y;
    int a = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || a >= n_sel_a) {
        return;
    }
    Float4 box = boxes[frame];
    Float4 pa = coords[frame * n_atoms + (int)sel_a[a]];
    float best = 1.0e30f;
    float best_atom = -1.0f;
    for (int b = 0; b < n_sel_b; ++b) {
        unsigned int atom = sel_b[b];
        Float4 pb = coords[frame * n_atoms + (int)atom];
        float dx = wrap_pbc(pb.x - pa.x, box.x);
        float dy = wrap_pbc(pb.y - pa.y, box.y);
        float dz = wrap_pbc(pb.z - pa.z, box.z);
        float d = dx * dx + dy * dy + dz * dz;
        if (d < best) {
            best = d;
            best_atom = (float)atom;
        }
    }
    out[frame * n_sel_a + a] = best_atom;
}

/* Symmetric Hausdorff distance per frame from the two rows of per-atom minima, one block per
   frame; 0 when both rows are empty. Dynamic shared memory: one float per thread. */
__global__ void hausdorff_reduce(const float* min_a, const float* min_b, int n_sel_a, int n_sel_b, int n_frames,
                                 float* out)
{
    extern __shared__ float smem[];
    int frame = blockIdx.x;
    if (frame >= n_frames) {
        return;
    }
    int t = threadIdx.x;
    float m = 0.0f;
    for (int i = t; i < n_sel_a; i += blockDim.x) {
        float v = min_a[frame * n_sel_a + i];
        if (v > m) {
            m = v;
        }
    }
    for (int j = t; j < n_sel_b; j += blockDim.x) {
        float v = min_b[frame * n_sel_b + j];
        if (v > m) {
            m = v;
        }
    }
    smem[t] = m;
    __syncthreads();
    for (int offset = blockDim.x / 2; offset > 0; offset >>= 1) {
        if (t < offset && smem[t + offset] > smem[t]) {
            smem[t] = smem[t + offset];
        }
        __syncthreads();
    }
    if (t == 0) {
        out[frame] = smem[0];
    }
}

/* The k sel_b atoms nearest to sel_a per frame, in increasing squared distance (from
   closest_min_dist), ties in sel_b order, each atom index once; -1.0 fills the slots beyond the
   candidates. One thread per frame. */
__global__ void closest_topk(const float* min_dists, const unsigned int* sel_b, int n_sel_b, int n_frames, int k,
                             float* out)
{
    int frame = blockIdx.x;
    if (threadIdx.x != 0 || frame >= n_frames) {
        return;
    }
    for (int s = 0; s < k; ++s) {
        float best = 1.0e30f;
        float best_atom = -1.0f;
        for (int b = 0; b < n_sel_b; ++b) {
            int atom = (int)sel_b[b];
            int taken = 0;
            for (int r = 0; r < s; ++r) {
                if ((int)out[frame * k + r] == atom) {
                    taken = 1;
                    break;
                }
            }
            if (taken) {
                continue;
            }
            float d = min_dists[frame * n_sel_b + b];
            if (d < best) {
                best = d;
                best_atom = (float)sel_b[b];
            }
        }
        out[frame * k + s] = best_atom;
    }
}
