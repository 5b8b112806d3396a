/* Distances of the selected atoms from one centre per frame (computed beforehand by the ring-pucker
   plans): per-frame maxima, distance lists and histograms over [0, range_max], optionally
   normalised to sum 1. Plain Euclidean distances, no wrapping. */

/* Largest distance of a selected atom from the frame's centre, into out[f] (zero-filled). */
__global__ void max_dist_points(const Float4* coords, const unsigned int* sel, int n_sel, const Float4* points,
                                int n_atoms, int n_frames, float* out)
{
    int frame = blockIdx.y;
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || i >= n_sel) {
        return;
    }
    Float4 p = coords[frame * n_atoms + (int)sel[i]];
    Float4 c = points[frame];
    float dx = p.x - c.x;
    float dy = p.y - c.y;
    float dz = p.z - c.z;
    atomicMaxFloat(&out[frame], sqrtf(dx * dx + dy * dy + dz * dz));
}

/* Distance list distances[f * n_sel + i] and the frame's maximum frame_max[f] (zero-filled). */
__global__ void multipucker_distances(const Float4* coords, const unsigned int* sel, int n_sel, const Float4* centers,
                                      int n_atoms, int n_frames, float* distances, float* frame_max)
{
    int frame = blockIdx.y;
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || i >= n_sel) {
        return;
    }
    Float4 p = coords[frame * n_atoms + (int)sel[i]];
    Float4 c = centers[frame];
    float dx = p.x - c.x;
    float dy = p.y - c.y;
    float dz = p.z - c.z;
    float d = sqrtf(dx * dx + dy * dy + dz * dz);
    distances[frame * n_sel + i] = d;
    atomicMaxFloat(&frame_max[frame], d);
}

/* Histogram of the distances of the selected atoms from the frame's centre: bins of width
   range_max / bins from 0; a distance equal to range_max goes into the last bin, larger ones (and
   NaN) are dropped. Nothing is counted when bins <= 0 or range_max <= 0. */
__global__ void multipucker_histogram(const Float4* coords, const unsigned int* sel, int n_sel, const Float4* centers,
                                      int n_atoms, int n_frames, int bins, float range_max, float* out)
{
    int frame = blockIdx.y;
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || i >= n_sel) {
        return;
    }
    if (bins <= 0 || range_max <= 0.0f) {
        return;
    }
    Float4 p = coords[frame * n_atoms + (int)sel[i]];
    Float4 c = centers[frame];
    float dx = p.x - c.x;
    float dy = p.y - c.y;
    float dz = p.z - c.z;
    float d = sqrtf(dx * dx + dy * dy + dz * dz);
    if (!(d <= range_max)) {
        return;
    }
    float scale = (float)bins / range_max;
    int bin = (int)floorf(d * scale);
    if (bin >= bins) {
        bin = bins - 1;
    }
    atomicAdd(&out[frame * bins + bin], 1.0f);
}

/* The same histogram from a distance list written by multipucker_distances. */
__global__ void multipucker_histogram_from_distances(const float* distances, int n_sel, int n_frames, int bins,
                                                     float range_max, float* out)
{
    int frame = blockIdx.y;
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || i >= n_sel) {
        return;
    }
    if (bins <= 0 || range_max <= 0.0f) {
        return;
    }
    float d = distances[frame * n_sel + i];
    if (!(d <= range_max)) {
        return;
    }
    float scale = (float)bins / range_max;
    int bin = (int)floorf(d * scale);
    if (bin >= bins) {
        bin = bins - 1;
    }
    atomicAdd(&out[frame * bins + bin], 1.0f);
}

/* Scales each frame's histogram row to sum 1 (one reciprocal, then products); an empty row stays
   as it is. One thread per frame. */
__global__ void multipucker_normalize_rows(float* hist, int n_frames, int bins)
{
    int frame = blockIdx.x;
    if (frame >= n_frames || bins <= 0 || threadIdx.x != 0) {
        return;
    }
    float sum = 0.0f;
    for (int j = 0; j < bins; ++j) {
        sum += hist[frame * bins + j];
    }
    if (sum <= 0.0f) {
        return;
    }
    float scale = 1.0f / sum;
    for (int j = 0; j < bins; ++j) {
        hist[frame * bins + j] *= scale;
    }
}
