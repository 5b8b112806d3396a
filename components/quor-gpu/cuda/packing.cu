/* Molecule packer: per-atom overlap measures, the overlap penalty and its gradient over a cell list, the
   short-tolerance penalty, geometric constraint penalties and molecule push-apart displacements. One
   thread per atom.

   Cell walk of the cell-list kernels: the atom is shifted by box_min (and wrapped into [0, L) when all
   three periodic lengths are positive), its cell found with inv_cell (wrapped when periodic, clamped
   otherwise), and the 27 neighbouring cells are visited z outermost, then y, then x; cells are numbered
   (z * ny + y) * nx + x. Without periodicity neighbours outside the grid are skipped. Every cell-list
   kernel walks them through pack_cell_walk and pack_walk_cell. */

__device__ __forceinline__ int wrap_index(int v, int n)
{
    int r = v % n;
    return r < 0 ? r + n : r;
}

/* The cell walk of one atom: its cell (cx, cy, cz) in the nx x ny x nz grid, and whether the grid
   wraps (all three periodic lengths positive). */
struct PackCellWalk {
    int cx, cy, cz;
    int nx, ny, nz;
    bool periodic;
};

__device__ __forceinline__ PackCellWalk pack_cell_walk(Float4 p, Float4 box_min, Float4 box_len, float inv_cell,
                                                       int nx, int ny, int nz)
{
    PackCellWalk w;
    w.nx = nx;
    w.ny = ny;
    w.nz = nz;
    w.periodic = box_len.x > 0.0f && box_len.y > 0.0f && box_len.z > 0.0f;
    float sx = p.x - box_min.x, sy = p.y - box_min.y, sz = p.z - box_min.z;
    if (w.periodic) {
        sx -= floorf(sx / box_len.x) * box_len.x;
        sy -= floorf(sy / box_len.y) * box_len.y;
        sz -= floorf(sz / box_len.z) * box_len.z;
    }
    float fx = floorf(sx * inv_cell), fy = floorf(sy * inv_cell), fz = floorf(sz * inv_cell);
    if (w.periodic) {
        w.cx = wrap_index((int)fx, nx);
        w.cy = wrap_index((int)fy, ny);
        w.cz = wrap_index((int)fz, nz);
    } else {
        w.cx = (int)fminf(fmaxf(fx, 0.0f), (float)(nx - 1));
        w.cy = (int)fminf(fmaxf(fy, 0.0f), (float)(ny - 1));
        w.cz = (int)fminf(fmaxf(fz, 0.0f), (float)(nz - 1));
    }
    return w;
}

/* Cell c + o along an axis of n cells: wrapped on a periodic grid, else -1 outside it. */
__device__ __forceinline__ int pack_walk_axis(int c, int o, int n, bool periodic)
{
    int v = c + o;
    if (periodic) return wrap_index(v, n);
    return v < 0 || v >= n ? -1 : v;
}

/* Number of the k-th of the 27 cells around the walk's cell, k = 0 .. 26 with offsets
   (k % 3 - 1, k / 3 % 3 - 1, k / 9 - 1) in x, y, z (x fastest), or -1 when that cell lies outside a
   grid that does not wrap. */
__device__ __forceinline__ int pack_walk_cell(const PackCellWalk* w, int k)
{
    int z = pack_walk_axis(w->cz, k / 9 - 1, w->nz, w->periodic);
    int y = pack_walk_axis(w->cy, k / 3 % 3 - 1, w->ny, w->periodic);
    int x = pack_walk_axis(w->cx, k % 3 - 1, w->nx, w->periodic);
    if (x < 0 || y < 0 || z < 0) return -1;
    return (z * w->ny + y) * w->nx + x;
}

/* Displacement p - q, wrapped by the periodic lengths box_len when periodic; w is its squared length. */
__device__ __forceinline__ Float4 pack_pair_delta(Float4 p, Float4 q, bool periodic, Float4 box_len)
{
    Float4 d;
    d.x = p.x - q.x;
    d.y = p.y - q.y;
    d.z = p.z - q.z;
    if (periodic) {
        d.x = wrap_pbc(d.x, box_len.x);
        d.y = wrap_pbc(d.y, box_len.y);
        d.z = wrap_pbc(d.z, box_len.z);
    }
    d.w = d.x * d.x + d.y * d.y + d.z * d.z;
    return d;
}

/* The pairs of atom i with the atoms met on its cell walk, in walk order (each cell's atoms as
   cell_atoms lists them): atoms of other molecules; with a movable mask, only those that move when atom i
   does not; with a use_short mask, only those that use it when atom i does not (a mask of 0 lets every
   atom pass); with higher_only, only those numbered above i. pack_next_pair steps to the next pair: its
   atom j, displacement d from j to i (wrapped by the periodic lengths when the walk's grid wraps; d.w is
   its squared length) and contact tolerance, the sum of the two radii. */
struct PackPairWalk {
    PackCellWalk walk;
    Float4 p;
    Float4 box_len;
    int i, mi;
    float ri;
    bool movable_i, short_i, higher_only;
    const Float4* pos;
    const float* radius;
    const int* mol_id;
    const unsigned char* movable;
    const unsigned char* use_short;
    const int* cell_offsets;
    const int* cell_atoms;
    int k;      /* the next of the 27 cells */
    int e, end; /* the next entry of the current cell and one past its last */
    int j;      /* the current pair */
    Float4 d;
    float tol;
};

__device__ __forceinline__ PackPairWalk pack_pair_walk(int i, const Float4* pos, const float* radius,
                                                       const int* mol_id, const unsigned char* movable,
                                                       const unsigned char* use_short, bool higher_only,
                                                       Float4 box_min, Float4 box_len, float inv_cell, int nx,
                                                       int ny, int nz, const int* cell_offsets,
                                                       const int* cell_atoms)
{
    Float4 p = pos[i];
    PackPairWalk w = {pack_cell_walk(p, box_min, box_len, inv_cell, nx, ny, nz), p, box_len, i, mol_id[i], radius[i],
                      movable == 0 || movable[i] != 0, use_short == 0 || use_short[i] != 0, higher_only,
                      pos, radius, mol_id, movable, use_short, cell_offsets, cell_atoms,
                      0, 0, 0, -1, {0.0f, 0.0f, 0.0f, 0.0f}, 0.0f};
    return w;
}

/* Steps the walk to its next pair; false when its 27 cells are done. */
__device__ __forceinline__ bool pack_next_pair(PackPairWalk* w)
{
    for (;;) {
        while (w->e >= w->end) {
            if (w->k >= 27) return false;
            int cell = pack_walk_cell(&w->walk, w->k++);
            if (cell < 0) continue;
            w->e = w->cell_offsets[cell];
            w->end = w->cell_offsets[cell + 1];
        }
        int j = w->cell_atoms[w->e++];
        if (w->higher_only ? j <= w->i : j == w->i) continue;
        if (w->mol_id[j] == w->mi) continue;
        if (!w->movable_i && w->movable[j] == 0) continue;
        if (!w->short_i && w->use_short[j] == 0) continue;
        w->j = j;
        w->d = pack_pair_delta(w->p, w->pos[j], w->walk.periodic, w->box_len);
        w->tol = w->ri + w->radius[j];
        return true;
    }
}

/* Adds f * d to atom i's gradient and takes it from atom j's. */
__device__ __forceinline__ void pack_add_pair_grad(Float4* grad, int i, int j, float f, Float4 d)
{
    float gx = f * d.x, gy = f * d.y, gz = f * d.z;
    atomicAdd(&grad[i].x, gx);
    atomicAdd(&grad[i].y, gy);
    atomicAdd(&grad[i].z, gz);
    atomicAdd(&grad[j].x, -gx);
    atomicAdd(&grad[j].y, -gy);
    atomicAdd(&grad[j].z, -gz);
}

/* Deterministic direction for two coincident atoms, from Knuth's 64-bit LCG constants. */
__device__ __forceinline__ Float4 pack_fallback_dir(int i, int j)
{
    unsigned long long seed =
        (unsigned long long)i * 6364136223846793005ull + (unsigned long long)j + 1442695040888963407ull;
    float x = (float)(seed & 0xFFull) / 255.0f * 2.0f - 1.0f;
    float y = (float)((seed >> 8) & 0xFFull) / 255.0f * 2.0f - 1.0f;
    float z = (float)((seed >> 16) & 0xFFull) / 255.0f * 2.0f - 1.0f;
    float len = sqrtf(x * x + y * y + z * z);
    Float4 r;
    r.w = 0.0f;
    if (len > 1.0e-6f) {
        r.x = x / len;
        r.y = y / len;
        r.z = z / len;
    } else {
        r.x = 1.0f;
        r.y = 0.0f;
        r.z = 0.0f;
    }
    return r;
}

__global__ void pack_overlap_max(const Float4* pos, const float* radius, const int* mol_id, int n_atoms,
                                 Float4 box, float* out_max)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n_atoms) return;
    Float4 p = pos[i];
    float ri = radius[i];
    int mi = mol_id[i];
    float best = 0.0f;
    for (int j = 0; j < n_atoms; ++j) {
        if (j == i || mol_id[j] == mi) continue;
        Float4 q = pos[j];
        float dx = wrap_pbc(p.x - q.x, box.x);
        float dy = wrap_pbc(p.y - q.y, box.y);
        float dz = wrap_pbc(p.z - q.z, box.z);
        float d2 = dx * dx + dy * dy + dz * dz;
        float tol = ri + radius[j];
        if (d2 < tol * tol) {
            float overlap = tol - sqrtf(d2);
            if (overlap > best) best = overlap;
        }
    }
    out_max[i] = best;
}

/* Largest overlap of atom i with an atom of another molecule over its cell walk, 0 when none; with a
   movable mask (else 0), pairs of two fixed atoms are passed over. */
__device__ __forceinline__ float pack_overlap_max_walk(int i, const Float4* pos, const float* radius,
                                                       const int* mol_id, const unsigned char* movable,
                                                       Float4 box_min, Float4 box_len, float inv_cell, int nx,
                                                       int ny, int nz, const int* cell_offsets,
                                                       const int* cell_atoms)
{
    PackPairWalk w = pack_pair_walk(i, pos, radius, mol_id, movable, 0, false, box_min, box_len, inv_cell, nx, ny,
                                    nz, cell_offsets, cell_atoms);
    float best = 0.0f;
    while (pack_next_pair(&w)) {
        if (w.d.w < w.tol * w.tol) {
            float overlap = w.tol - sqrtf(w.d.w);
            if (overlap > best) best = overlap;
        }
    }
    return best;
}

__global__ void pack_overlap_max_cells(const Float4* pos, const float* radius, const int* mol_id, int n_atoms,
                                       Float4 box_min, Float4 box_len, float cell_size, float inv_cell, int nx,
                                       int ny, int nz, const int* cell_offsets, const int* cell_atoms,
                                       float* out_max)
{
    (void)cell_size;
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n_atoms) return;
    out_max[i] = pack_overlap_max_walk(i, pos, radius, mol_id, 0, box_min, box_len, inv_cell, nx, ny, nz,
                                       cell_offsets, cell_atoms);
}

__global__ void pack_overlap_max_cells_movable(const Float4* pos, const float* radius, const int* mol_id,
                                               const unsigned char* movable, int n_atoms, Float4 box_min,
                                               Float4 box_len, float cell_size, float inv_cell, int nx, int ny,
                                               int nz, const int* cell_offsets, const int* cell_atoms,
                                               float* out_max)
{
    (void)cell_size;
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n_atoms) return;
    out_max[i] = pack_overlap_max_walk(i, pos, radius, mol_id, movable, box_min, box_len, inv_cell, nx, ny, nz,
                                       cell_offsets, cell_atoms);
}

/* The overlap penalty of the pairs (i, j > i) closer than their tolerance, into out_penalty[i], and its
   gradient, added to out_grad of both atoms; either output may be 0. */
__device__ __forceinline__ void pack_overlap_penalty_walk(int i, const Float4* pos, const float* radius,
                                                          const float* fscale, const int* mol_id,
                                                          const unsigned char* movable, Float4 box_min,
                                                          Float4 box_len, float inv_cell, int nx, int ny, int nz,
                                                          const int* cell_offsets, const int* cell_atoms,
                                                          float* out_penalty, Float4* out_grad)
{
    float si = fscale[i];
    PackPairWalk w = pack_pair_walk(i, pos, radius, mol_id, movable, 0, true, box_min, box_len, inv_cell, nx, ny,
                                    nz, cell_offsets, cell_atoms);
    float penalty = 0.0f;
    while (pack_next_pair(&w)) {
        float tol2 = w.tol * w.tol;
        if (w.d.w < tol2) {
            float diff = w.d.w - tol2;
            if (out_penalty) penalty += si * fscale[w.j] * diff * diff;
            if (out_grad) pack_add_pair_grad(out_grad, i, w.j, 4.0f * (si * fscale[w.j]) * diff, w.d);
        }
    }
    if (out_penalty) out_penalty[i] = penalty;
}

__global__ void pack_overlap_penalty_cells(const Float4* pos, const float* radius, const float* fscale,
                                           const int* mol_id, const unsigned char* movable, int n_atoms,
                                           Float4 box_min, Float4 box_len, float cell_size, float inv_cell,
                                           int nx, int ny, int nz, const int* cell_offsets, const int* cell_atoms,
                                           float* out_penalty)
{
    (void)cell_size;
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n_atoms) return;
    pack_overlap_penalty_walk(i, pos, radius, fscale, mol_id, movable, box_min, box_len, inv_cell, nx, ny, nz,
                              cell_offsets, cell_atoms, out_penalty, 0);
}

__global__ void pack_overlap_grad_cells(const Float4* pos, const float* radius, const float* fscale,
                                        const int* mol_id, const unsigned char* movable, int n_atoms,
                                        Float4 box_min, Float4 box_len, float cell_size, float inv_cell, int nx,
                                        int ny, int nz, const int* cell_offsets, const int* cell_atoms,
                                        Float4* out_grad)
{
    (void)cell_size;
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n_atoms) return;
    pack_overlap_penalty_walk(i, pos, radius, fscale, mol_id, movable, box_min, box_len, inv_cell, nx, ny, nz,
                              cell_offsets, cell_atoms, 0, out_grad);
}

/* Acts on pairs between the regular tolerance and the short distance; out_penalty starts with the
   caller's values and is added to by its own atom's thread only. */
__global__ void pack_short_tol_penalty_grad_cells(
    const Float4* pos, const float* radius, const float* short_radius, const float* fscale,
    const float* short_scale, const unsigned char* use_short, const int* mol_id, const unsigned char* movable,
    int n_atoms, Float4 box_min, Float4 box_len, float cell_size, float inv_cell, int nx, int ny, int nz,
    const int* cell_offsets, const int* cell_atoms, float* out_penalty, Float4* out_grad)
{
    (void)cell_size;
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n_atoms) return;
    float si = fscale[i];
    PackPairWalk w = pack_pair_walk(i, pos, radius, mol_id, movable, use_short, true, box_min, box_len, inv_cell,
                                    nx, ny, nz, cell_offsets, cell_atoms);
    while (pack_next_pair(&w)) {
        if (w.d.w < w.tol * w.tol) continue;
        int j = w.j;
        float s = short_radius[i] + short_radius[j];
        if (s <= 0.0f) continue;
        float s2 = s * s;
        if (w.d.w < s2) {
            float diff = w.d.w - s2;
            float sw = si * fscale[j] * sqrtf(short_scale[i] * short_scale[j]);
            out_penalty[i] += sw * diff * diff;
            pack_add_pair_grad(out_grad, i, j, 4.0f * sw * diff, w.d);
        }
    }
}

/* Shapes: 0 box, 1 sphere, 2 ellipsoid, 3 cylinder, 4 plane, 5 xy-Gaussian surface. Modes: 0 inside,
   1 outside for shapes 0-3; 0/2 upper side and 1/3 lower side for shapes 4-5; anything else adds nothing. */
__global__ void pack_constraint_penalty(const Float4* pos, const unsigned char* types, const unsigned char* modes,
                                        const Float4* data0, const Float4* data1, const int* atom_offsets,
                                        const int* atom_constraints, int n_atoms, float* out_sum,
                                        Float4* out_grad, float* out_max_val, float* out_max_violation)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n_atoms) return;
    Float4 p = pos[i];
    float pv[3] = {p.x, p.y, p.z};
    float sum = 0.0f, gsx = 0.0f, gsy = 0.0f, gsz = 0.0f, max_val = 0.0f, max_violation = 0.0f;
    for (int e = atom_offsets[i]; e < atom_offsets[i + 1]; ++e) {
        int k = atom_constraints[e];
        int type = types[k];
        int mode = modes[k];
        Float4 d0 = data0[k];
        Float4 d1 = data1[k];
        float value = 0.0f, gx = 0.0f, gy = 0.0f, gz = 0.0f, violation = 0.0f;
        if (type == 0) {
            float lo_b[3] = {d0.x, d0.y, d0.z};
            float hi_b[3] = {d0.w, d1.x, d1.y};
            float g[3] = {0.0f, 0.0f, 0.0f};
            if (mode == 0) {
                for (int a = 0; a < 3; ++a) {
                    float lo = pv[a] - lo_b[a];
                    float hi = pv[a] - hi_b[a];
                    if (lo < 0.0f) {
                        value += lo * lo;
                        g[a] += 2.0f * lo;
                        violation = fmaxf(violation, -lo);
                    }
                    if (hi > 0.0f) {
                        value += hi * hi;
                        g[a] += 2.0f * hi;
                        violation = fmaxf(violation, hi);
                    }
                }
            } else if (mode == 1) {
                bool inside = true;
                for (int a = 0; a < 3; ++a) {
                    if (!(pv[a] > lo_b[a] && pv[a] < hi_b[a])) inside = false;
                }
                if (inside) {
                    for (int a = 0; a < 3; ++a) {
                        float mid = (lo_b[a] + hi_b[a]) / 2.0f;
                        float depth, sign;
                        if (pv[a] <= mid) {
                            depth = pv[a] - lo_b[a];
                            sign = 1.0f;
                        } else {
                            depth = hi_b[a] - pv[a];
                            sign = -1.0f;
                        }
                        value += depth;
                        g[a] += sign;
                        violation = fmaxf(violation, depth);
                    }
                }
            }
            gx = g[0];
            gy = g[1];
            gz = g[2];
        } else if (type == 1) {
            float ex = p.x - d0.x, ey = p.y - d0.y, ez = p.z - d0.z;
            float e2 = ex * ex + ey * ey + ez * ez;
            float r = d0.w;
            if (mode == 0) {
                float w = e2 - r * r;
                if (w > 0.0f) {
                    value = w * w;
                    gx = 4.0f * w * ex;
                    gy = 4.0f * w * ey;
                    gz = 4.0f * w * ez;
                    violation = sqrtf(w);
                }
            } else if (mode == 1) {
                if (e2 < r * r) {
                    float len = sqrtf(e2);
                    float depth = r - len;
                    value = depth * depth;
                    if (len > 1.0e-6f) {
                        float f = -2.0f * depth / len;
                        gx = f * ex;
                        gy = f * ey;
                        gz = f * ez;
                    }
                    violation = depth;
                }
            }
        } else if (type == 2) {
            float rx = d0.w, ry = d1.x, rz = d1.y;
            float qx = (p.x - d0.x) / rx, qy = (p.y - d0.y) / ry, qz = (p.z - d0.z) / rz;
            float s = qx * qx + qy * qy + qz * qz;
            if (mode == 0) {
                float w = s - 1.0f;
                if (w > 0.0f) {
                    value = w * w;
                    gx = 4.0f * w * qx / rx;
                    gy = 4.0f * w * qy / ry;
                    gz = 4.0f * w * qz / rz;
                    violation = w;
                }
            } else if (mode == 1) {
                float w = 1.0f - s;
                if (w > 0.0f) {
                    value = w * w;
                    gx = -4.0f * w * qx / rx;
                    gy = -4.0f * w * qy / ry;
                    gz = -4.0f * w * qz / rz;
                    violation = w;
                }
            }
        } else if (type == 3) {
            float alen = sqrtf(d1.x * d1.x + d1.y * d1.y + d1.z * d1.z);
            if (alen > 1.0e-6f && (mode == 0 || mode == 1)) {
                float ux = d1.x / alen, uy = d1.y / alen, uz = d1.z / alen;
                float vx = p.x - d0.x, vy = p.y - d0.y, vz = p.z - d0.z;
                float h = vx * ux + vy * uy + vz * uz;
                float rhox = vx - h * ux, rhoy = vy - h * uy, rhoz = vz - h * uz;
                float rho = sqrtf(rhox * rhox + rhoy * rhoy + rhoz * rhoz);
                float radius_c = d0.w;
                float height = d1.w;
                if (mode == 0) {
                    if (h < 0.0f) {
                        value += h * h;
                        gx += 2.0f * h * ux;
                        gy += 2.0f * h * uy;
                        gz += 2.0f * h * uz;
                        violation = fmaxf(violation, -h);
                    } else if (h > height) {
                        float over = h - height;
                        value += over * over;
                        gx += 2.0f * over * ux;
                        gy += 2.0f * over * uy;
                        gz += 2.0f * over * uz;
                        violation = fmaxf(violation, over);
                    }
                    if (rho > radius_c) {
                        float depth = rho - radius_c;
                        value += depth * depth;
                        if (rho > 1.0e-6f) {
                            float f = 2.0f * depth / rho;
                            gx += f * rhox;
                            gy += f * rhoy;
                            gz += f * rhoz;
                        }
                        violation = fmaxf(violation, depth);
                    }
                } else if (h >= 0.0f && h <= height && rho < radius_c) {
                    float depth = radius_c - rho;
                    value = depth * depth;
                    if (rho > 1.0e-6f) {
                        float f = -2.0f * depth / rho;
                        gx = f * rhox;
                        gy = f * rhoy;
                        gz = f * rhoz;
                    }
                    violation = depth;
                }
            }
        } else if (type == 4) {
            float w = (p.x - d0.x) * d1.x + (p.y - d0.y) * d1.y + (p.z - d0.z) * d1.z;
            bool upper = mode == 0 || mode == 2;
            bool lower = mode == 1 || mode == 3;
            if ((upper && w < 0.0f) || (lower && w > 0.0f)) {
                value = w * w;
                gx = 2.0f * w * d1.x;
                gy = 2.0f * w * d1.y;
                gz = 2.0f * w * d1.z;
                violation = upper ? -w : w;
            }
        } else if (type == 5) {
            float dx = p.x - d0.x, dy = p.y - d0.y;
            float ex = -(dx * dx) / (2.0f * d1.x * d1.x) - (dy * dy) / (2.0f * d1.y * d1.y);
            float surface = ex <= -50.0f ? d0.z : d0.z + d0.w * expf(ex);
            float w = surface - p.z;
            bool upper = mode == 0 || mode == 2;
            bool lower = mode == 1 || mode == 3;
            if ((upper && w > 0.0f) || (lower && w < 0.0f)) {
                value = w * w;
                gz = -2.0f * w;
                violation = upper ? w : -w;
            }
        }
        if (value > 0.0f) {
            sum += value;
            gsx += gx;
            gsy += gy;
            gsz += gz;
            max_val = fmaxf(max_val, value);
            max_violation = fmaxf(max_violation, fmaxf(violation, value));
        }
    }
    out_sum[i] = sum;
    out_grad[i].x = gsx;
    out_grad[i].y = gsy;
    out_grad[i].z = gsz;
    out_max_val[i] = max_val;
    out_max_violation[i] = max_violation;
}

/* Push-apart step over whole molecules (mol_id is 1-based here); each unordered pair is handled once, at
   its higher-numbered atom. No periodic wrapping. */
__global__ void pack_relax_accum(const Float4* pos, const float* radius, const int* mol_id,
                                 const unsigned char* mol_movable, int n_atoms, int n_mols, Float4 box_min,
                                 float cell_size, float inv_cell, int nx, int ny, int nz, const int* cell_offsets,
                                 const int* cell_atoms, Float4* out_disp, float* out_max)
{
    (void)cell_size;
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n_atoms) return;
    int mol_i = mol_id[i] - 1;
    if (mol_i < 0 || mol_i >= n_mols) return;
    Float4 p = pos[i];
    float ri = radius[i];
    bool movable_i = mol_movable[mol_i] != 0;
    Float4 no_period = {0.0f, 0.0f, 0.0f, 0.0f};
    PackCellWalk walk = pack_cell_walk(p, box_min, no_period, inv_cell, nx, ny, nz);
    for (int k = 0; k < 27; ++k) {
        int cell = pack_walk_cell(&walk, k);
        if (cell < 0) continue;
        for (int e = cell_offsets[cell]; e < cell_offsets[cell + 1]; ++e) {
            int j = cell_atoms[e];
            if (j >= i) continue;
            int mol_j = mol_id[j] - 1;
            if (mol_j < 0 || mol_j >= n_mols || mol_j == mol_i) continue;
            Float4 q = pos[j];
            float dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
            float d2 = dx * dx + dy * dy + dz * dz;
            float tol = ri + radius[j];
            if (!(d2 < tol * tol)) continue;
            float d = sqrtf(d2);
            float overlap = tol - d;
            atomicMaxFloat(out_max, overlap);
            float ux, uy, uz;
            if (d > 1.0e-6f) {
                ux = dx / d;
                uy = dy / d;
                uz = dz / d;
            } else {
                Float4 u = pack_fallback_dir(i, j);
                ux = u.x;
                uy = u.y;
                uz = u.z;
            }
            bool movable_j = mol_movable[mol_j] != 0;
            float step;
            if (movable_i && movable_j) {
                step = overlap / 2.0f;
            } else {
                step = overlap;
            }
            if (movable_i) {
                atomicAdd(&out_disp[mol_i].x, ux * step);
                atomicAdd(&out_disp[mol_i].y, uy * step);
                atomicAdd(&out_disp[mol_i].z, uz * step);
            }
            if (movable_j) {
                atomicAdd(&out_disp[mol_j].x, -ux * step);
                atomicAdd(&out_disp[mol_j].y, -uy * step);
                atomicAdd(&out_disp[mol_j].z, -uz * step);
            }
        }
    }
}
