/* Coordinate rewriting and cell geometry: rotations about a bond, wrapping into the cell, rigid moves,
   random ion placement, selection gathering, cell replication, and small per-frame geometric
   quantities (chirality volumes, torsion states, bounding boxes, point-sampled surface, cell volume,
   native contacts). Coordinate outputs are plain x, y, z triplets. */

__global__ void rotate_dihedral_apply(const Float4* coords, const unsigned int* mask, int n_atoms, int n_frames,
                                      const Float4* pivots, const Float4* axes, const float* angles,
                                      float* out)
{
    int frame = blockIdx.y;
    int atom = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || atom >= n_atoms) return;
    int idx = frame * n_atoms + atom;
    Float4 p = coords[idx];
    float* o = out + (long long)idx * 3;
    Float4 axis = axes[frame];
    float len = sqrtf(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
    if (mask[atom] == 0u || len == 0.0f) {
        o[0] = p.x;
        o[1] = p.y;
        o[2] = p.z;
        return;
    }
    float ax = axis.x / len, ay = axis.y / len, az = axis.z / len;
    Float4 pivot = pivots[frame];
    float c = cosf(angles[frame]);
    float s = sinf(angles[frame]);
    float vx = p.x - pivot.x, vy = p.y - pivot.y, vz = p.z - pivot.z;
    float cx = ay * vz - az * vy;
    float cy = az * vx - ax * vz;
    float cz = ax * vy - ay * vx;
    float k = (ax * vx + ay * vy + az * vz) * (1.0f - c);
    o[0] = pivot.x + (vx * c + cx * s + ax * k);
    o[1] = pivot.y + (vy * c + cy * s + ay * k);
    o[2] = pivot.z + (vz * c + cz * s + az * k);
}

__global__ void image_coords(const Float4* coords, int n_atoms, int n_frames, const Float4* cell,
                             const Float4* inv, const unsigned int* mask, float* out)
{
    int frame = blockIdx.y;
    int atom = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || atom >= n_atoms) return;
    int idx = frame * n_atoms + atom;
    Float4 p = coords[idx];
    float* o = out + (long long)idx * 3;
    if (mask[atom] == 0u) {
        o[0] = p.x;
        o[1] = p.y;
        o[2] = p.z;
        return;
    }
    Float4 a = cell[frame * 3], b = cell[frame * 3 + 1], c = cell[frame * 3 + 2];
    Float4 i0 = inv[frame * 3], i1 = inv[frame * 3 + 1], i2 = inv[frame * 3 + 2];
    float s0 = i0.x * p.x + i1.x * p.y + i2.x * p.z;
    float s1 = i0.y * p.x + i1.y * p.y + i2.y * p.z;
    float s2 = i0.z * p.x + i1.z * p.y + i2.z * p.z;
    s0 -= floorf(s0);
    s1 -= floorf(s1);
    s2 -= floorf(s2);
    /* a fraction that rounds up to 1 (a tiny negative one) is the image at 0 */
    if (!(s0 < 1.0f)) s0 = 0.0f;
    if (!(s1 < 1.0f)) s1 = 0.0f;
    if (!(s2 < 1.0f)) s2 = 0.0f;
    o[0] = s0 * a.x + s1 * b.x + s2 * c.x;
    o[1] = s0 * a.y + s1 * b.y + s2 * c.y;
    o[2] = s0 * a.z + s1 * b.z + s2 * c.z;
}

__global__ void chirality_volume(const Float4* coms, int n_frames, int n_centers, float* out)
{
    int frame = blockIdx.y;
    int center = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || center >= n_centers) return;
    int base = frame * (n_centers * 4) + center * 4;
    Float4 a = coms[base], b = coms[base + 1], c = coms[base + 2], d = coms[base + 3];
    float ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
    float vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
    float wx = d.x - a.x, wy = d.y - a.y, wz = d.z - a.z;
    float nx = uy * vz - uz * vy;
    float ny = uz * vx - ux * vz;
    float nz = ux * vy - uy * vx;
    out[frame * n_centers + center] = nx * wx + ny * wy + nz * wz;
}

__global__ void torsion_diffusion_counts(const Float4* coords, const unsigned int* torsions, int n_torsions,
                                         int n_atoms, int n_frames, unsigned int* counts)
{
    int frame = blockIdx.y;
    int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || t >= n_torsions) return;
    int base = frame * n_atoms;
    Float4 a = coords[base + torsions[t * 4]];
    Float4 b = coords[base + torsions[t * 4 + 1]];
    Float4 c = coords[base + torsions[t * 4 + 2]];
    Float4 d = coords[base + torsions[t * 4 + 3]];
    float phi = dihedral_from_vectors(a.x - b.x, a.y - b.y, a.z - b.z, c.x - b.x, c.y - b.y, c.z - b.z,
                                      d.x - c.x, d.y - c.y, d.z - c.z, 1, 0);
    int category;
    if (phi > 150.0f || phi < -150.0f) {
        category = 0;
    } else if (fabsf(phi) < 30.0f) {
        category = 1;
    } else if (phi > 0.0f) {
        category = 2;
    } else {
        category = 3;
    }
    atomicAdd(&counts[frame * 4 + category], 1u);
}

__global__ void bbox_minmax(const Float4* coords, const unsigned int* sel, int n_sel, int n_atoms, int n_frames,
                            float* min_x, float* min_y, float* min_z, float* max_x, float* max_y,
                            float* max_z)
{
    int frame = blockIdx.y;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || k >= n_sel) return;
    Float4 p = coords[frame * n_atoms + sel[k]];
    atomicMinFloat(&min_x[frame], p.x);
    atomicMinFloat(&min_y[frame], p.y);
    atomicMinFloat(&min_z[frame], p.z);
    atomicMaxFloat(&max_x[frame], p.x);
    atomicMaxFloat(&max_y[frame], p.y);
    atomicMaxFloat(&max_z[frame], p.z);
}

__global__ void bbox_area(const float* min_x, const float* min_y, const float* min_z, const float* max_x,
                          const float* max_y, const float* max_z, int n_frames, float* out)
{
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) return;
    float dx = max_x[frame] - min_x[frame];
    float dy = max_y[frame] - min_y[frame];
    float dz = max_z[frame] - min_z[frame];
    if (dx < 0.0f) dx = 0.0f;
    if (dy < 0.0f) dy = 0.0f;
    if (dz < 0.0f) dz = 0.0f;
    out[frame] = 2.0f * (dx * dy + dy * dz + dx * dz);
}

__global__ void sasa_approx(const Float4* coords, const unsigned int* sel, const float* radii,
                            const Float4* sphere_points, int n_sel, int n_points, int n_atoms, int n_frames,
                            float* out)
{
    long long per_frame = (long long)n_sel * (long long)n_points;
    long long total = (long long)n_frames * per_frame;
    long long stride = (long long)blockDim.x * (long long)gridDim.x;
    for (long long t = (long long)blockIdx.x * blockDim.x + threadIdx.x; t < total; t += stride) {
        int point = (int)(t % n_points);
        int pos = (int)((t / n_points) % n_sel);
        int frame = (int)(t / per_frame);
        float ri = radii[pos];
        if (ri <= 0.0f) continue;
        int base = frame * n_atoms;
        Float4 c = coords[base + sel[pos]];
        Float4 dir = sphere_points[point];
        float px = c.x + dir.x * ri;
        float py = c.y + dir.y * ri;
        float pz = c.z + dir.z * ri;
        bool buried = false;
        for (int j = 0; j < n_sel; ++j) {
            if (j == pos) continue;
            float rj = radii[j];
            if (rj <= 0.0f) continue;
            Float4 q = coords[base + sel[j]];
            float dx = px - q.x, dy = py - q.y, dz = pz - q.z;
            if (dx * dx + dy * dy + dz * dz < rj * rj) {
                buried = true;
                break;
            }
        }
        if (!buried) atomicAdd(&out[frame], 12.566370614359172f * ri * ri / (float)n_points);
    }
}

__global__ void volume_orthorhombic(const Float4* boxes, int n_frames, float* out)
{
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) return;
    Float4 b = boxes[frame];
    out[frame] = b.x * b.y * b.z;
}

__global__ void volume_cell(const Float4* cell, int n_frames, float* out)
{
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) return;
    Float4 a = cell[frame * 3], b = cell[frame * 3 + 1], c = cell[frame * 3 + 2];
    float det = a.x * (b.y * c.z - b.z * c.y) - a.y * (b.x * c.z - b.z * c.x) + a.z * (b.x * c.y - b.y * c.x);
    out[frame] = fabsf(det);
}

__global__ void randomize_ions_apply(const Float4* coords, const unsigned int* mask, const float* rand_vals,
                                     int n_atoms, int n_frames, const Float4* cell, float* out)
{
    int frame = blockIdx.y;
    int atom = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || atom >= n_atoms) return;
    int idx = frame * n_atoms + atom;
    long long o3 = (long long)idx * 3;
    float* o = out + o3;
    if (mask[atom] == 0u) {
        Float4 p = coords[idx];
        o[0] = p.x;
        o[1] = p.y;
        o[2] = p.z;
        return;
    }
    Float4 a = cell[frame * 3], b = cell[frame * 3 + 1], c = cell[frame * 3 + 2];
    float rx = rand_vals[o3], ry = rand_vals[o3 + 1], rz = rand_vals[o3 + 2];
    o[0] = rx * a.x + ry * b.x + rz * c.x;
    o[1] = rx * a.y + ry * b.y + rz * c.y;
    o[2] = rx * a.z + ry * b.z + rz * c.z;
}

__global__ void shift_coords(const Float4* coords, int n_atoms, int n_frames, const Float4* shifts, float* out)
{
    int frame = blockIdx.y;
    int atom = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || atom >= n_atoms) return;
    int idx = frame * n_atoms + atom;
    Float4 p = coords[idx];
    Float4 s = shifts[frame];
    float* o = out + (long long)idx * 3;
    o[0] = p.x + s.x;
    o[1] = p.y + s.y;
    o[2] = p.z + s.z;
}

__global__ void translate_coords(const Float4* coords, int n_atoms, int n_frames, float dx, float dy, float dz,
                                 float* out)
{
    int frame = blockIdx.y;
    int atom = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || atom >= n_atoms) return;
    int idx = frame * n_atoms + atom;
    Float4 p = coords[idx];
    float* o = out + (long long)idx * 3;
    o[0] = p.x + dx;
    o[1] = p.y + dy;
    o[2] = p.z + dz;
}

__global__ void scale_coords(const Float4* coords, int n_atoms, int n_frames, float scale, float* out)
{
    int frame = blockIdx.y;
    int atom = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || atom >= n_atoms) return;
    int idx = frame * n_atoms + atom;
    Float4 p = coords[idx];
    float* o = out + (long long)idx * 3;
    o[0] = p.x * scale;
    o[1] = p.y * scale;
    o[2] = p.z * scale;
}

__global__ void transform_coords(const Float4* coords, int n_atoms, int n_frames, const float* rot,
                                 const float* trans, float* out)
{
    int frame = blockIdx.y;
    int atom = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || atom >= n_atoms) return;
    int idx = frame * n_atoms + atom;
    Float4 p = coords[idx];
    float* o = out + (long long)idx * 3;
    o[0] = rot[0] * p.x + rot[1] * p.y + rot[2] * p.z + trans[0];
    o[1] = rot[3] * p.x + rot[4] * p.y + rot[5] * p.z + trans[1];
    o[2] = rot[6] * p.x + rot[7] * p.y + rot[8] * p.z + trans[2];
}

__global__ void native_contacts_count(const Float4* coords, const unsigned int* pairs, int n_pairs, int n_atoms,
                                      int n_frames, const Float4* boxes, float cutoff, unsigned int* counts)
{
    int frame = blockIdx.y;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || k >= n_pairs) return;
    int base = frame * n_atoms;
    Float4 pi = coords[base + pairs[k * 2]];
    Float4 pj = coords[base + pairs[k * 2 + 1]];
    Float4 box = boxes[frame];
    float dx = wrap_pbc(pj.x - pi.x, box.x);
    float dy = wrap_pbc(pj.y - pi.y, box.y);
    float dz = wrap_pbc(pj.z - pi.z, box.z);
    if (dx * dx + dy * dy + dz * dz <= cutoff * cutoff) atomicAdd(&counts[frame], 1u);
}

__global__ void gather_selection(const Float4* coords, const unsigned int* sel, int n_sel, int n_atoms,
                                 int n_frames, float* out)
{
    int frame = blockIdx.y;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || k >= n_sel) return;
    Float4 p = coords[frame * n_atoms + sel[k]];
    float* o = out + ((long long)frame * n_sel + k) * 3;
    o[0] = p.x;
    o[1] = p.y;
    o[2] = p.z;
}

__global__ void replicate_cell(const Float4* coords, const unsigned int* sel, int n_sel, int n_atoms,
                               int n_frames, const Float4* cell, int rx, int ry, int rz, float* out)
{
    int frame = blockIdx.y;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    int reps = rx * ry * rz;
    int total = n_sel * reps;
    if (frame >= n_frames || k >= total) return;
    int replica = k / n_sel;
    int position = k - replica * n_sel;
    int iz = replica % rz;
    int iy = (replica / rz) % ry;
    int ix = replica / (ry * rz);
    Float4 a = cell[frame * 3], b = cell[frame * 3 + 1], c = cell[frame * 3 + 2];
    Float4 p = coords[frame * n_atoms + sel[position]];
    float fx = (float)ix, fy = (float)iy, fz = (float)iz;
    float* o = out + ((long long)frame * total + k) * 3;
    o[0] = p.x + fx * a.x + fy * b.x + fz * c.x;
    o[1] = p.y + fx * a.y + fy * b.y + fz * c.y;
    o[2] = p.z + fx * a.z + fy * b.z + fz * c.z;
}
