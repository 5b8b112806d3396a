/* Hydrogen-bond counts and the all-pairs time-correlation engine: every (origin i, frame j) pair of a
   stored series is one thread column; its time difference maps to a lag index, and per-lag sums and
   pair counts are accumulated for MSD, orientation and cross correlations, charge-current
   (conductivity) correlations and ion-pair persistence. The host divides sums by counts.

   Lag mapping of the time-based kernels: lag = floor((t_j - t_i + eps_num) / dt0 + eps_add), kept for
   1..ndframe. Origin thinning (when enabled) skips origins with m = i + 1 > frame_dec_start that are not
   multiples of frame_dec_stride; lag thinning skips lags above dt_cut2 not divisible by dt_stride2, then
   lags above dt_cut1 not divisible by dt_stride1. A stride that is not positive thins nothing. */

__global__ void hbond_count(const Float4* coords, const unsigned int* donors, const unsigned int* acceptors,
                            int n_donors, int n_acceptors, int n_atoms, int n_frames, float dist2,
                            unsigned int* counts)
{
    int frame = blockIdx.y;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || k >= n_donors * n_acceptors) return;
    int d = k / n_acceptors;
    int a = k - d * n_acceptors;
    unsigned int donor = donors[d];
    unsigned int acceptor = acceptors[a];
    if (donor == acceptor) return;
    int base = frame * n_atoms;
    Float4 pd = coords[base + donor];
    Float4 pa = coords[base + acceptor];
    float dx = pa.x - pd.x, dy = pa.y - pd.y, dz = pa.z - pd.z;
    if (dx * dx + dy * dy + dz * dz <= dist2) atomicAdd(&counts[frame], 1u);
}

__global__ void hbond_count_angle(const Float4* coords, const unsigned int* donors, const unsigned int* hydrogens,
                                  const unsigned int* acceptors, int n_donors, int n_acceptors, int n_atoms,
                                  int n_frames, float dist2, float cos_cutoff, unsigned int* counts)
{
    int frame = blockIdx.y;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || k >= n_donors * n_acceptors) return;
    int d = k / n_acceptors;
    int a = k - d * n_acceptors;
    unsigned int donor = donors[d];
    unsigned int acceptor = acceptors[a];
    if (donor == acceptor) return;
    int base = frame * n_atoms;
    Float4 pd = coords[base + donor];
    Float4 pa = coords[base + acceptor];
    float dx = pa.x - pd.x, dy = pa.y - pd.y, dz = pa.z - pd.z;
    if (!(dx * dx + dy * dy + dz * dz <= dist2)) return;
    Float4 ph = coords[base + hydrogens[d]];
    float ux = pd.x - ph.x, uy = pd.y - ph.y, uz = pd.z - ph.z;
    float wx = pa.x - ph.x, wy = pa.y - ph.y, wz = pa.z - ph.z;
    float uu = ux * ux + uy * uy + uz * uz;
    float ww = wx * wx + wy * wy + wz * wz;
    if (uu == 0.0f || ww == 0.0f) return;
    float cosv = (ux * wx + uy * wy + uz * wz) / sqrtf(uu * ww);
    if (cosv >= cos_cutoff) atomicAdd(&counts[frame], 1u);
}

__global__ void msd_time_lag(const float* com, const float* times, const unsigned int* type_ids,
                             const unsigned int* type_counts, int n_groups, int n_types, int n_frames, int ndframe,
                             float dt0, float eps_num, float eps_add, int frame_dec_start, int frame_dec_stride,
                             int frame_dec_enabled, int dt_cut1, int dt_stride1, int dt_cut2, int dt_stride2,
                             int dt_dec_enabled, int axis_enabled, float ax, float ay, float az, float* out,
                             unsigned int* n_diff)
{
    int j = blockIdx.x * blockDim.x + threadIdx.x;
    int i = blockIdx.y;
    int g = blockIdx.z;
    if (j >= n_frames || i >= n_frames || g >= n_groups || j <= i) return;
    if (frame_dec_enabled != 0) {
        int m = i + 1;
        if (m > frame_dec_start && frame_dec_stride > 0 && m % frame_dec_stride != 0) return;
    }
    float lag = floorf((times[j] - times[i] + eps_num) / dt0 + eps_add);
    if (!(lag >= 1.0f && lag <= (float)ndframe)) return;
    int idt = (int)lag;
    if (dt_dec_enabled != 0) {
        if (idt > dt_cut2 && dt_stride2 > 0 && idt % dt_stride2 != 0) return;
        if (idt > dt_cut1 && dt_stride1 > 0 && idt % dt_stride1 != 0) return;
    }
    if (g == 0) atomicAdd(&n_diff[idt], 1u);
    const float* ci = com + ((long long)i * n_groups + g) * 3;
    const float* cj = com + ((long long)j * n_groups + g) * 3;
    float dx = ci[0] - cj[0], dy = ci[1] - cj[1], dz = ci[2] - cj[2];
    float comp[5];
    comp[0] = dx * dx;
    comp[1] = dy * dy;
    comp[2] = dz * dz;
    int n_comp = 4;
    if (axis_enabled != 0) {
        float proj = dx * ax + dy * ay + dz * az;
        comp[3] = proj * proj;
        n_comp = 5;
    }
    comp[n_comp - 1] = comp[0] + comp[1] + comp[2];
    unsigned int t = type_ids[g];
    unsigned int t_count = type_counts[t];
    float w_t = t_count != 0u ? 1.0f / (float)t_count : 0.0f;
    float w_all = 1.0f / (float)n_groups;
    int cols = n_types + 1;
    for (int c = 0; c < n_comp; ++c) {
        float* row = out + ((long long)idt * n_comp + c) * cols;
        atomicAdd(&row[t], comp[c] * w_t);
        atomicAdd(&row[n_types], comp[c] * w_all);
    }
}

__global__ void rotacf_time_lag(const float* orient, const float* times, const unsigned int* type_ids,
                                const unsigned int* type_counts, int n_groups, int n_types, int n_frames,
                                int ndframe, float dt0, float eps_num, float eps_add, int frame_dec_start,
                                int frame_dec_stride, int frame_dec_enabled, int dt_cut1, int dt_stride1,
                                int dt_cut2, int dt_stride2, int dt_dec_enabled, float* corr, float* corr_p2,
                                unsigned int* n_diff)
{
    int j = blockIdx.x * blockDim.x + threadIdx.x;
    int i = blockIdx.y;
    int g = blockIdx.z;
    if (j >= n_frames || i >= n_frames || g >= n_groups || j <= i) return;
    if (frame_dec_enabled != 0) {
        int m = i + 1;
        if (m > frame_dec_start && frame_dec_stride > 0 && m % frame_dec_stride != 0) return;
    }
    float lag = floorf((times[j] - times[i] + eps_num) / dt0 + eps_add);
    if (!(lag >= 1.0f && lag <= (float)ndframe)) return;
    int idt = (int)lag;
    if (dt_dec_enabled != 0) {
        if (idt > dt_cut2 && dt_stride2 > 0 && idt % dt_stride2 != 0) return;
        if (idt > dt_cut1 && dt_stride1 > 0 && idt % dt_stride1 != 0) return;
    }
    if (g == 0) atomicAdd(&n_diff[idt], 1u);
    const float* oi = orient + ((long long)i * n_groups + g) * 3;
    const float* oj = orient + ((long long)j * n_groups + g) * 3;
    float c = oi[0] * oj[0] + oi[1] * oj[1] + oi[2] * oj[2];
    unsigned int t = type_ids[g];
    unsigned int t_count = type_counts[t];
    float w_t = t_count != 0u ? 1.0f / (float)t_count : 0.0f;
    float w_all = 1.0f / (float)n_groups;
    long long row = (long long)idt * (n_types + 1);
    atomicAdd(&corr[row + t], c * w_t);
    atomicAdd(&corr[row + n_types], c * w_all);
    float c2 = c * c;
    atomicAdd(&corr_p2[row + t], c2 * w_t);
    atomicAdd(&corr_p2[row + n_types], c2 * w_all);
}

__global__ void xcorr_time_lag(const float* vec_a, const float* vec_b, int n_frames, int ndframe, float* out,
                               unsigned int* n_diff)
{
    int j = blockIdx.x * blockDim.x + threadIdx.x;
    int i = blockIdx.y;
    if (j >= n_frames || i >= n_frames || j <= i) return;
    int lag = j - i;
    if (lag > ndframe) return;
    atomicAdd(&n_diff[lag], 1u);
    const float* a = vec_a + (long long)j * 3;
    const float* b = vec_b + (long long)i * 3;
    atomicAdd(&out[lag], a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
}

__global__ void timecorr_series_lag(const float* vec_a, const float* vec_b, int n_frames, int n_items,
                                    int ndframe, float* out, unsigned int* n_diff)
{
    int j = blockIdx.x * blockDim.x + threadIdx.x;
    int i = blockIdx.y;
    int item = blockIdx.z;
    if (j >= n_frames || i >= n_frames || item >= n_items || j <= i) return;
    int lag = j - i;
    if (lag > ndframe) return;
    if (item == 0) atomicAdd(&n_diff[lag], 1u);
    const float* a = vec_a + ((long long)j * n_items + item) * 3;
    const float* b = vec_b + ((long long)i * n_items + item) * 3;
    atomicAdd(&out[lag], a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
}

__global__ void conductivity_total(const float* com, const float* times, const float* charges, int n_groups,
                                   int n_frames, int ndframe, float dt0, float eps_num, float eps_add,
                                   int frame_dec_start, int frame_dec_stride, int frame_dec_enabled, int dt_cut1,
                                   int dt_stride1, int dt_cut2, int dt_stride2, int dt_dec_enabled, int cols,
                                   float* out, unsigned int* n_diff)
{
    int j = blockIdx.x * blockDim.x + threadIdx.x;
    int i = blockIdx.y;
    if (j >= n_frames || i >= n_frames || j <= i) return;
    if (frame_dec_enabled != 0) {
        int m = i + 1;
        if (m > frame_dec_start && frame_dec_stride > 0 && m % frame_dec_stride != 0) return;
    }
    float lag = floorf((times[j] - times[i] + eps_num) / dt0 + eps_add);
    if (!(lag >= 1.0f && lag <= (float)ndframe)) return;
    int idt = (int)lag;
    if (dt_dec_enabled != 0) {
        if (idt > dt_cut2 && dt_stride2 > 0 && idt % dt_stride2 != 0) return;
        if (idt > dt_cut1 && dt_stride1 > 0 && idt % dt_stride1 != 0) return;
    }
    atomicAdd(&n_diff[idt], 1u);
    const float* ci = com + (long long)i * n_groups * 3;
    const float* cj = com + (long long)j * n_groups * 3;
    float mx = 0.0f, my = 0.0f, mz = 0.0f;
    for (int g = 0; g < n_groups; ++g) {
        float q = charges[g];
        mx += q * (ci[g * 3] - cj[g * 3]);
        my += q * (ci[g * 3 + 1] - cj[g * 3 + 1]);
        mz += q * (ci[g * 3 + 2] - cj[g * 3 + 2]);
    }
    atomicAdd(&out[(long long)idt * cols + (cols - 1)], mx * mx + my * my + mz * mz);
}

__global__ void conductivity_transference(const float* com, const float* times, const float* charges,
                                          const unsigned int* type_ids, const float* type_charge, int n_groups,
                                          int n_types, int n_frames, int ndframe, float dt0, float eps_num,
                                          float eps_add, int frame_dec_start, int frame_dec_stride,
                                          int frame_dec_enabled, int dt_cut1, int dt_stride1, int dt_cut2,
                                          int dt_stride2, int dt_dec_enabled, int cols, float* out)
{
    int pair = blockIdx.x * blockDim.x + threadIdx.x;
    int i = blockIdx.y;
    int j = blockIdx.z;
    if (pair >= n_groups * n_groups || i >= n_frames || j >= n_frames || j <= i) return;
    if (frame_dec_enabled != 0) {
        int m = i + 1;
        if (m > frame_dec_start && frame_dec_stride > 0 && m % frame_dec_stride != 0) return;
    }
    float lag = floorf((times[j] - times[i] + eps_num) / dt0 + eps_add);
    if (!(lag >= 1.0f && lag <= (float)ndframe)) return;
    int idt = (int)lag;
    if (dt_dec_enabled != 0) {
        if (idt > dt_cut2 && dt_stride2 > 0 && idt % dt_stride2 != 0) return;
        if (idt > dt_cut1 && dt_stride1 > 0 && idt % dt_stride1 != 0) return;
    }
    int k = pair / n_groups;
    int l = pair - k * n_groups;
    if (l < k) return;
    unsigned int type_k = type_ids[k];
    unsigned int type_l = type_ids[l];
    if (type_charge[type_k] == 0.0f || type_charge[type_l] == 0.0f) return;
    const float* ik = com + ((long long)i * n_groups + k) * 3;
    const float* jk = com + ((long long)j * n_groups + k) * 3;
    const float* il = com + ((long long)i * n_groups + l) * 3;
    const float* jl = com + ((long long)j * n_groups + l) * 3;
    float qk = charges[k], ql = charges[l];
    float vkx = qk * (ik[0] - jk[0]), vky = qk * (ik[1] - jk[1]), vkz = qk * (ik[2] - jk[2]);
    float vlx = ql * (il[0] - jl[0]), vly = ql * (il[1] - jl[1]), vlz = ql * (il[2] - jl[2]);
    float f = k == l ? 1.0f : 2.0f;
    long long col = (long long)type_l + (long long)type_k * n_types;
    atomicAdd(&out[(long long)idt * cols + col], f * (vkx * vlx + vky * vly + vkz * vlz));
}

__global__ void ion_pair_frame_cat(const float* com, const float* box_l, const unsigned int* cat_indices,
                                   const unsigned int* ani_indices, int n_cat, int n_ani, int n_groups,
                                   int n_frames, int max_cluster, float rclust, unsigned int* idx_pair,
                                   unsigned int* idx_cluster)
{
    int c = blockIdx.x * blockDim.x + threadIdx.x;
    int frame = blockIdx.y;
    if (c >= n_cat || frame >= n_frames) return;
    long long ion = (long long)frame * n_cat + c;
    unsigned int* slots = idx_cluster + ion * max_cluster;
    for (int s = 0; s < max_cluster; ++s) slots[s] = 0xFFFFFFFFu;
    unsigned int partner = 0xFFFFFFFFu;
    float best = 1.0e30f;
    int filled = 0;
    float lx = box_l[frame * 3], ly = box_l[frame * 3 + 1], lz = box_l[frame * 3 + 2];
    const float* pc = com + ((long long)frame * n_groups + cat_indices[c]) * 3;
    for (int a = 0; a < n_ani; ++a) {
        unsigned int group = ani_indices[a];
        const float* pa = com + ((long long)frame * n_groups + group) * 3;
        float dx = pa[0] - pc[0], dy = pa[1] - pc[1], dz = pa[2] - pc[2];
        if (lx > 0.0f) {
            dx -= roundf(dx / lx) * lx;
            dy -= roundf(dy / ly) * ly;
            dz -= roundf(dz / lz) * lz;
        }
        float r = sqrtf(dx * dx + dy * dy + dz * dz);
        if (r < rclust) {
            if (filled < max_cluster) slots[filled++] = group;
            if (r < best) {
                best = r;
                partner = group;
            }
        }
    }
    idx_pair[ion] = partner;
}

__global__ void ion_pair_frame_ani(const float* com, const float* box_l, const unsigned int* cat_indices,
                                   const unsigned int* ani_indices, int n_cat, int n_ani, int n_groups,
                                   int n_frames, int max_cluster, float rclust, unsigned int* idx_pair,
                                   unsigned int* idx_cluster)
{
    int a = blockIdx.x * blockDim.x + threadIdx.x;
    int frame = blockIdx.y;
    if (a >= n_ani || frame >= n_frames) return;
    long long ion = (long long)frame * n_ani + a;
    unsigned int* slots = idx_cluster + ion * max_cluster;
    for (int s = 0; s < max_cluster; ++s) slots[s] = 0xFFFFFFFFu;
    unsigned int partner = 0xFFFFFFFFu;
    float best = 1.0e30f;
    int filled = 0;
    float lx = box_l[frame * 3], ly = box_l[frame * 3 + 1], lz = box_l[frame * 3 + 2];
    const float* pa = com + ((long long)frame * n_groups + ani_indices[a]) * 3;
    for (int c = 0; c < n_cat; ++c) {
        unsigned int group = cat_indices[c];
        const float* pc = com + ((long long)frame * n_groups + group) * 3;
        float dx = pc[0] - pa[0], dy = pc[1] - pa[1], dz = pc[2] - pa[2];
        if (lx > 0.0f) {
            dx -= roundf(dx / lx) * lx;
            dy -= roundf(dy / ly) * ly;
            dz -= roundf(dz / lz) * lz;
        }
        float r = sqrtf(dx * dx + dy * dy + dz * dz);
        if (r < rclust) {
            if (filled < max_cluster) slots[filled++] = group;
            if (r < best) {
                best = r;
                partner = group;
            }
        }
    }
    idx_pair[ion] = partner;
}

__global__ void ion_pair_corr_cat(const unsigned int* idx_pair, const unsigned int* idx_cluster, int n_frames,
                                  int n_cat, int max_cluster, unsigned int* ip_out, unsigned int* cp_out)
{
    int j = blockIdx.x * blockDim.x + threadIdx.x;
    int i = blockIdx.y;
    int c = blockIdx.z;
    if (j >= n_frames || i >= n_frames || c >= n_cat || j < i) return;
    int dt = j - i;
    long long ion_i = (long long)i * n_cat + c;
    long long ion_j = (long long)j * n_cat + c;
    if (idx_pair[ion_i] == idx_pair[ion_j]) atomicAdd(&ip_out[dt], 1u);
    const unsigned int* si = idx_cluster + ion_i * max_cluster;
    const unsigned int* sj = idx_cluster + ion_j * max_cluster;
    for (int s = 0; s < max_cluster; ++s) {
        if (si[s] != sj[s]) return;
    }
    atomicAdd(&cp_out[dt], 1u);
}

__global__ void ion_pair_corr_ani(const unsigned int* idx_pair, const unsigned int* idx_cluster, int n_frames,
                                  int n_ani, int max_cluster, unsigned int* ip_out, unsigned int* cp_out)
{
    int j = blockIdx.x * blockDim.x + threadIdx.x;
    int i = blockIdx.y;
    int a = blockIdx.z;
    if (j >= n_frames || i >= n_frames || a >= n_ani || j < i) return;
    int dt = j - i;
    long long ion_i = (long long)i * n_ani + a;
    long long ion_j = (long long)j * n_ani + a;
    if (idx_pair[ion_i] == idx_pair[ion_j]) atomicAdd(&ip_out[dt], 1u);
    const unsigned int* si = idx_cluster + ion_i * max_cluster;
    const unsigned int* sj = idx_cluster + ion_j * max_cluster;
    for (int s = 0; s < max_cluster; ++s) {
        if (si[s] != sj[s]) return;
    }
    atomicAdd(&cp_out[dt], 1u);
}
