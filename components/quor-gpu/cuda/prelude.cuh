/* Shared part of the carried kernel source: the coordinate record and the device functions that
   kernels of several families call. The build concatenates this file first and then every .cu
   file of this directory in sorted order, all inside one extern "C" block, so kernels keep their
   plain names in the compiled module.

   Rules for every file of this directory:
   - No #include, no macros, no templates, no global device variables, no static __shared__
     arrays: only CUDA built-ins (single-precision math, atomicAdd on float / unsigned int /
     unsigned long long, atomicCAS, __int_as_float, __float_as_int, __syncthreads).
   - Device functions are `__device__ __forceinline__`; kernels are `__global__ void`.
   - Dynamic shared memory is declared exactly `extern __shared__ float smem[];` (one name and
     one type for the whole source); a kernel that needs other element types carves them from
     it, e.g. `unsigned int* sidx = (unsigned int*)(smem + blockDim.x);`.
   - Coordinates are Float4 records, frame-major (atom a of frame f is element f * n_atoms + a),
     x, y, z in angstrom; kernels ignore w of coordinates.
   - Thread mapping:
       item x frame:     frame = blockIdx.y, item = blockIdx.x * blockDim.x + threadIdx.x,
                         return when frame >= n_frames or item >= count;
       per frame:        frame = blockIdx.x * blockDim.x + threadIdx.x;
       block per frame:  frame = blockIdx.x, threads stride over the items by blockDim.x and
                         reduce in smem by halving (power-of-two block, __syncthreads after each
                         step; the early exit must not split a block);
       one thread/frame: frame = blockIdx.x, only thread 0 works.
   - Indices are 32-bit signed int arithmetic; 0xFFFFFFFF marks "no value" in unsigned index
     outputs and -1.0f in float index outputs.
   - Sums are single-precision atomicAdd, so results may differ in the last bits between runs. */

struct Float4 {
    float x;
    float y;
    float z;
    float w;
};

/* One component of a difference vector wrapped into an orthorhombic box edge; an edge that is
   0, negative or NaN turns wrapping off. roundf rounds halves away from zero, so +box/2 maps
   to -box/2. */
__device__ __forceinline__ float wrap_pbc(float d, float box)
{
    if (box > 0.0f) {
        return d - roundf(d / box) * box;
    }
    return d;
}

/* Wraps (dx, dy, dz) to its nearest image: c0..c2 are the cell vectors as rows, r0..r2 the rows of
   the inverse of that matrix. One rounding step in fractional coordinates, then, where the rounded
   image is long enough for a neighbouring one to be shorter (its length times the reciprocal height
   of the cell across some vector exceeds the fractional margin), the images one cell vector away
   along each axis; the shortest wins, a tie keeps the rounded image. That finds the nearest image
   in every reduced cell a simulation program writes. */
__device__ __forceinline__ void wrap_triclinic(float* dx, float* dy, float* dz, Float4 c0, Float4 c1,
                                               Float4 c2, Float4 r0, Float4 r1, Float4 r2)
{
    float fx = r0.x * *dx + r1.x * *dy + r2.x * *dz;
    float fy = r0.y * *dx + r1.y * *dy + r2.y * *dz;
    float fz = r0.z * *dx + r1.z * *dy + r2.z * *dz;
    fx = fx - roundf(fx);
    fy = fy - roundf(fy);
    fz = fz - roundf(fz);
    float bx = fx * c0.x + fy * c1.x + fz * c2.x;
    float by = fx * c0.y + fy * c1.y + fz * c2.y;
    float bz = fx * c0.z + fy * c1.z + fz * c2.z;
    float best = bx * bx + by * by + bz * bz;
    const float r = sqrtf(best);
    const float hx = r * sqrtf(r0.x * r0.x + r1.x * r1.x + r2.x * r2.x);
    const float hy = r * sqrtf(r0.y * r0.y + r1.y * r1.y + r2.y * r2.y);
    const float hz = r * sqrtf(r0.z * r0.z + r1.z * r1.z + r2.z * r2.z);
    if (hx + fabsf(fx) >= 1.0f || hy + fabsf(fy) >= 1.0f || hz + fabsf(fz) >= 1.0f) {
        const float ox = bx, oy = by, oz = bz;
        for (int a = -1; a <= 1; ++a) {
            for (int b = -1; b <= 1; ++b) {
                for (int c = -1; c <= 1; ++c) {
                    const float tx = ox + (float)a * c0.x + (float)b * c1.x + (float)c * c2.x;
                    const float ty = oy + (float)a * c0.y + (float)b * c1.y + (float)c * c2.y;
                    const float tz = oz + (float)a * c0.z + (float)b * c1.z + (float)c * c2.z;
                    const float t = tx * tx + ty * ty + tz * tz;
                    if (t < best) {
                        best = t;
                        bx = tx;
                        by = ty;
                        bz = tz;
                    }
                }
            }
        }
    }
    *dx = bx;
    *dy = by;
    *dz = bz;
}

/* Atomic minimum of floats by compare-and-swap on the bit pattern; compares as floats, so it
   works for negative values and infinities. A NaN on either side never replaces anything.
   Returns the last value read at addr. */
__device__ __forceinline__ float atomicMinFloat(float* addr, float value)
{
    float old = *addr;
    while (value < old) {
        float assumed = old;
        old = __int_as_float(atomicCAS((int*)addr, __float_as_int(assumed), __float_as_int(value)));
        if (__float_as_int(old) == __float_as_int(assumed)) {
            break;
        }
    }
    return old;
}

/* Atomic maximum of floats; see atomicMinFloat. */
__device__ __forceinline__ float atomicMaxFloat(float* addr, float value)
{
    float old = *addr;
    while (value > old) {
        float assumed = old;
        old = __int_as_float(atomicCAS((int*)addr, __float_as_int(assumed), __float_as_int(value)));
        if (__float_as_int(old) == __float_as_int(assumed)) {
            break;
        }
    }
    return old;
}

/* Angle between two vectors, in radians or (degrees != 0) degrees; 0 when either is zero. The
   cosine is clamped so that rounding above 1 gives 0, not NaN. */
__device__ __forceinline__ float angle_from_vectors(float v1x, float v1y, float v1z, float v2x, float v2y,
                                                    float v2z, int degrees)
{
    float dot = v1x * v2x + v1y * v2y + v1z * v2z;
    float n1 = sqrtf(v1x * v1x + v1y * v1y + v1z * v1z);
    float n2 = sqrtf(v2x * v2x + v2y * v2y + v2z * v2z);
    if (n1 == 0.0f || n2 == 0.0f) {
        return 0.0f;
    }
    float c = dot / (n1 * n2);
    if (c > 1.0f) {
        c = 1.0f;
    }
    if (c < -1.0f) {
        c = -1.0f;
    }
    float angle = acosf(c);
    if (degrees) {
        angle = angle * 57.29577951308232f;
    }
    return angle;
}

/* Dihedral angle of the bond vectors b0 = a - b, b1 = c - b, b2 = d - c, in (-pi, pi] or
   (-180, 180]; range360 maps negative angles into [0, 2 pi) or [0, 360). 0 when b1 is zero. */
__device__ __forceinline__ float dihedral_from_vectors(float b0x, float b0y, float b0z, float b1x, float b1y,
                                                       float b1z, float b2x, float b2y, float b2z, int degrees,
                                                       int range360)
{
    float n = sqrtf(b1x * b1x + b1y * b1y + b1z * b1z);
    if (n == 0.0f) {
        return 0.0f;
    }
    float ux = b1x / n;
    float uy = b1y / n;
    float uz = b1z / n;
    float p0 = b0x * ux + b0y * uy + b0z * uz;
    float vx = b0x - p0 * ux;
    float vy = b0y - p0 * uy;
    float vz = b0z - p0 * uz;
    float p2 = b2x * ux + b2y * uy + b2z * uz;
    float wx = b2x - p2 * ux;
    float wy = b2y - p2 * uy;
    float wz = b2z - p2 * uz;
    float x = vx * wx + vy * wy + vz * wz;
    float mx = uy * vz - uz * vy;
    float my = uz * vx - ux * vz;
    float mz = ux * vy - uy * vx;
    float y = mx * wx + my * wy + mz * wz;
    float angle = atan2f(y, x);
    if (degrees) {
        angle = angle * 57.29577951308232f;
        if (range360 && angle < 0.0f) {
            angle = angle + 360.0f;
        }
    } else if (range360 && angle < 0.0f) {
        angle = angle + 6.283185307179586f;
    }
    return angle;
}

/* dihedral_from_vectors, NaN where the dihedral is undefined: b1 zero, or b0 or b2 with no part off
   the line of b1 beyond single-precision rounding (coincident or collinear points). */
__device__ __forceinline__ float dihedral_or_nan(float b0x, float b0y, float b0z, float b1x, float b1y, float b1z,
                                                 float b2x, float b2y, float b2z, int degrees, int range360)
{
    float bb = b1x * b1x + b1y * b1y + b1z * b1z;
    if (!(bb > 0.0f)) {
        return __int_as_float(0x7fc00000);
    }
    float n = sqrtf(bb);
    float ux = b1x / n;
    float uy = b1y / n;
    float uz = b1z / n;
    float p0 = b0x * ux + b0y * uy + b0z * uz;
    float p2 = b2x * ux + b2y * uy + b2z * uz;
    float a2 = b0x * b0x + b0y * b0y + b0z * b0z;
    float c2 = b2x * b2x + b2y * b2y + b2z * b2z;
    float vx = b0x - p0 * ux;
    float vy = b0y - p0 * uy;
    float vz = b0z - p0 * uz;
    float wx = b2x - p2 * ux;
    float wy = b2y - p2 * uy;
    float wz = b2z - p2 * uz;
    float va = vx * vx + vy * vy + vz * vz;
    float vc = wx * wx + wy * wy + wz * wz;
    if (!(va > 1e-10f * a2) || !(vc > 1e-10f * c2)) {
        return __int_as_float(0x7fc00000);
    }
    return dihedral_from_vectors(b0x, b0y, b0z, b1x, b1y, b1z, b2x, b2y, b2z, degrees, range360);
}
