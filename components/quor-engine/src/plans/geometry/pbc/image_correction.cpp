// Imaging of selected atoms into the primary cell.

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"
#include "quor_engine/plans/geometry/image.hpp"

namespace quor_engine::plans {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;

namespace {

// Whether a position lies inside [0, L) on every axis, compared as the wrap rule compares (the
// value widened to double against the double length), but in single precision: against the
// smallest float not below L, which orders every float exactly as L does. An axis whose length is
// not positive never wraps and always counts as inside; NaN never counts as inside.
class InsideTest {
public:
    explicit InsideTest(const quor_core::Vec3d& len) {
        constexpr float inf = std::numeric_limits<float>::infinity();
        for (int k = 0; k < 3; ++k) {
            if (len[k] > 0.0) {
                float t = static_cast<float>(len[k]);
                if (static_cast<double>(t) < len[k]) t = std::nextafter(t, inf);
                lo_[k] = 0.0f;
                hi_[k] = t;
            } else {
                lo_[k] = -inf;
                hi_[k] = inf;
            }
        }
        lo_[3] = -inf;  // the fourth component passes unless it is NaN
        hi_[3] = inf;
    }

    bool operator()(const Row4& r) const noexcept {
#if defined(__SSE2__)
        const __m128 v = _mm_loadu_ps(r.data());
        const __m128 in = _mm_and_ps(_mm_cmpge_ps(v, _mm_loadu_ps(lo_)), _mm_cmplt_ps(v, _mm_loadu_ps(hi_)));
        return _mm_movemask_ps(in) == 0xF;
#else
        // Non-short-circuit: one branch per atom.
        return static_cast<bool>(static_cast<int>(r[0] >= lo_[0]) & static_cast<int>(r[0] < hi_[0]) &
                                 static_cast<int>(r[1] >= lo_[1]) & static_cast<int>(r[1] < hi_[1]) &
                                 static_cast<int>(r[2] >= lo_[2]) & static_cast<int>(r[2] < hi_[2]));
#endif
    }

private:
    float lo_[4];
    float hi_[4];
};

// v moved by whole lengths into [0, len) as a single-precision value. A value that lands on len
// itself once rounded (a tiny negative v, or v just below len) is the image at 0; an infinite or
// NaN v gives NaN.
inline float wrap_into_length(double v, double len) noexcept {
    const float w = static_cast<float>(v - std::floor(v / len) * len);
    if (std::isnan(w)) return w;  // an infinite or NaN coordinate has no image
    return (w >= 0.0f && static_cast<double>(w) < len) ? w : 0.0f;
}

// Fractional coordinates of a single-precision point in the cell.
inline void fractional_of(const float* p, const quor_core::CellPair& m, double s[3]) noexcept {
    for (int k = 0; k < 3; ++k)
        s[k] = static_cast<double>(p[0]) * m.inv[0][k] + static_cast<double>(p[1]) * m.inv[1][k] +
               static_cast<double>(p[2]) * m.inv[2][k];
}

// The image of r in the cell with every fractional coordinate in [0, 1), written as single
// precision to out[0..2]. Fractions are wrapped in double precision; one within single-precision
// rounding of 1 (a tiny negative fraction) is the image at 0. The rounded point is checked again,
// and where rounding to single precision put it on or over a face, its fraction is moved inside
// by a few units of single-precision rounding (a shift far below the coordinates' own precision).
inline void wrap_into_cell(const Row4& r, const quor_core::CellPair& m, float* out) noexcept {
    constexpr double kNearOne = 1.0 - 0x1p-24;
    double s[3];
    for (int k = 0; k < 3; ++k) {
        s[k] = r[0] * m.inv[0][k] + r[1] * m.inv[1][k] + r[2] * m.inv[2][k];
        s[k] -= quor_core::floor_in_line(s[k]);
        if (!(s[k] < kNearOne)) s[k] = 0.0;
    }
    double step = 0x1p-23;
    for (int attempt = 0; attempt < 8; ++attempt, step *= 2.0) {
        for (int k = 0; k < 3; ++k)
            out[k] = static_cast<float>(s[0] * m.cell[0][k] + s[1] * m.cell[1][k] + s[2] * m.cell[2][k]);
        double t[3];
        fractional_of(out, m, t);
        bool inside = true;
        for (int j = 0; j < 3; ++j) {
            if (!std::isfinite(t[j])) return;
            if (t[j] < 0.0) {
                s[j] = std::max(s[j], 0.0) + step;
                inside = false;
            } else if (t[j] >= 1.0) {
                s[j] = std::min(s[j], 1.0) - step;
                inside = false;
            }
        }
        if (inside) return;
    }
}

#if defined(__SSE2__)
// wrap_into_cell for two rows at once, a row in each lane, by the same operations in the same
// order (so the same values, bit for bit). False, with nothing written, where a lane needs more
// than the one pass (a fraction too large for the exact floor here, one not finite, or a point
// that rounding put on or over a face): then wrap_into_cell takes both rows.
inline bool wrap_two_into_cell(const Row4& r0, const Row4& r1, const quor_core::CellPair& m, const double* margin,
                               float* out0, float* out1) noexcept {
    const __m128d x = _mm_setr_pd(r0[0], r1[0]), y = _mm_setr_pd(r0[1], r1[1]), z = _mm_setr_pd(r0[2], r1[2]);
    const __m128d near_one = _mm_set1_pd(1.0 - 0x1p-24), zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0);
    const __m128d sign_bit = _mm_set1_pd(-0.0), big = _mm_set1_pd(0x1p30);
    __m128d s[3];
    int bad = 0;
    for (int k = 0; k < 3; ++k) {
        const __m128d v = _mm_add_pd(_mm_add_pd(_mm_mul_pd(x, _mm_set1_pd(m.inv[0][k])), _mm_mul_pd(y, _mm_set1_pd(m.inv[1][k]))),
                                     _mm_mul_pd(z, _mm_set1_pd(m.inv[2][k])));
        // floor(v), the sign of a zero kept, where |v| < 2^30 (a NaN fails the test too).
        bad |= _mm_movemask_pd(_mm_cmpnlt_pd(_mm_andnot_pd(sign_bit, v), big));
        const __m128d t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(v));
        __m128d fl = _mm_sub_pd(t, _mm_and_pd(_mm_cmpgt_pd(t, v), one));
        fl = _mm_or_pd(fl, _mm_and_pd(_mm_cmpeq_pd(fl, zero), _mm_and_pd(v, sign_bit)));
        const __m128d w = _mm_sub_pd(v, fl);
        s[k] = _mm_and_pd(w, _mm_cmplt_pd(w, near_one));  // not below 1 - 2^-24: the image at 0
    }
    __m128 o[3];
    for (int k = 0; k < 3; ++k)
        o[k] = _mm_cvtpd_ps(_mm_add_pd(_mm_add_pd(_mm_mul_pd(s[0], _mm_set1_pd(m.cell[0][k])),
                                                  _mm_mul_pd(s[1], _mm_set1_pd(m.cell[1][k]))),
                                       _mm_mul_pd(s[2], _mm_set1_pd(m.cell[2][k]))));
    // Fractions at least `margin` inside both faces stay inside once the point is rounded to single
    // precision: the check below would pass them.
    int deep = 3;
    for (int k = 0; k < 3; ++k)
        deep &= _mm_movemask_pd(_mm_and_pd(_mm_cmpge_pd(s[k], _mm_set1_pd(margin[k])),
                                           _mm_cmple_pd(s[k], _mm_set1_pd(1.0 - margin[k]))));
    const __m128d ox = _mm_cvtps_pd(o[0]), oy = _mm_cvtps_pd(o[1]), oz = _mm_cvtps_pd(o[2]);
    for (int j = 0; j < 3 && deep != 3; ++j) {
        const __m128d t = _mm_add_pd(_mm_add_pd(_mm_mul_pd(ox, _mm_set1_pd(m.inv[0][j])), _mm_mul_pd(oy, _mm_set1_pd(m.inv[1][j]))),
                                     _mm_mul_pd(oz, _mm_set1_pd(m.inv[2][j])));
        // Inside: 0 <= t < 1 (a NaN or an infinity fails it).
        bad |= _mm_movemask_pd(_mm_or_pd(_mm_cmpnge_pd(t, zero), _mm_cmpnlt_pd(t, one)));
    }
    if (bad != 0) return false;
    alignas(16) float lanes[3][4];
    for (int k = 0; k < 3; ++k) _mm_store_ps(lanes[k], o[k]);
    for (int k = 0; k < 3; ++k) {
        out0[k] = lanes[k][0];
        out1[k] = lanes[k][1];
    }
    return true;
}
#endif

// x, y, z of a row into out[0..2]; with `spare` true out[3] may be written too (the caller's next
// value, written over afterwards).
inline void put_xyz(float* out, const Row4& r, bool spare) noexcept {
#if defined(__SSE2__)
    if (spare) {
        _mm_storeu_ps(out, _mm_loadu_ps(r.data()));
        return;
    }
#endif
    out[0] = r[0];
    out[1] = r[1];
    out[2] = r[2];
}

}  // namespace

struct ImageGpuState {
    quor_gpu::DeviceBuffer<std::uint32_t> mask;
};

ImagePlan::ImagePlan(quor_core::Selection selection, ImageMode mode)
    : selection_(std::move(selection)), mode_(mode) {}
ImagePlan::~ImagePlan() = default;
ImagePlan::ImagePlan(ImagePlan&&) noexcept = default;

void ImagePlan::init(const System& system, const executor::Device& device) {
    values_.clear();
    mask_.assign(system.n_atoms(), 0);
    for (const std::uint32_t a : selection_.view())
        if (a < mask_.size()) mask_[a] = 1;
    gpu_state_.reset();
    layout_ = {};
    if (mode_ != ImageMode::Atoms) {
        // Molecules are imaged on the CPU whatever the device.
        std::vector<std::uint32_t> atoms;
        if (mode_ == ImageMode::Molecules) {
            for (std::uint32_t a = 0; a < mask_.size(); ++a)
                if (mask_[a] != 0) atoms.push_back(a);
        } else {
            atoms.resize(system.n_atoms());
            for (std::uint32_t a = 0; a < atoms.size(); ++a) atoms[a] = a;
        }
        std::vector<std::uint32_t> anchor;
        if (mode_ == ImageMode::Anchor)
            for (std::uint32_t a = 0; a < mask_.size(); ++a)
                if (mask_[a] != 0) anchor.push_back(a);
        layout_atoms_ = std::move(atoms);
        layout_anchor_ = std::move(anchor);
        layout_ready_ = false;
        return;
    }
    if (const quor_gpu::GpuContext* gpu = device.gpu()) {
        const std::vector<std::uint32_t> flags(mask_.begin(), mask_.end());
        gpu_state_ = std::make_unique<ImageGpuState>(ImageGpuState{gpu->upload_u32(flags)});
    }
}

void ImagePlan::process_chunk(const FrameChunk& chunk, const System& system, const executor::Device& device) {
    if (mode_ != ImageMode::Atoms) {
        image_molecules(chunk, system);
        return;
    }
    if (gpu_state_ && device.gpu()) {
        const CellRows cells = chunk_cell_mats(chunk);
        const std::vector<float> out =
            device.gpu()->image_coords(chunk_float4(chunk), chunk.n_atoms, chunk.n_frames,
                                       quor_gpu::convert_coords(cells.cell), quor_gpu::convert_coords(cells.inv),
                                       gpu_state_->mask);
        reserve_more(values_, out.size(), run_values(frames_room_, chunk.n_atoms * 3));
        values_.insert(values_.end(), out.begin(), out.end());
        return;
    }
    append_frames(chunk, false);
}

void ImagePlan::append_frames(const FrameChunk& chunk, bool by_molecule) {
    // Each frame is written straight into the output, whose room for the whole chunk is made once;
    // a failing frame leaves the earlier ones.
    reserve_more(values_, chunk.n_frames * chunk.n_atoms * 3, run_values(frames_room_, chunk.n_atoms * 3));
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const std::span<const Row4> rows = chunk.frame(f);
        const std::size_t start = values_.size();
        values_.resize(start + rows.size() * 3);
        try {
            if (by_molecule)
                image_molecules_frame(rows, chunk.box_of(f), values_.data() + start, 3);
            else
                image_atoms_frame(rows, chunk.box_of(f), values_.data() + start, 3);
        } catch (...) {
            values_.resize(start);
            throw;
        }
    }
}

void ImagePlan::rewrite_in_place(FrameChunk& chunk, const System& system) {
    if (mode_ != ImageMode::Atoms) ensure_layout(chunk, system);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        float* rows = chunk.coords.data()[f * chunk.n_atoms].data();
        const std::span<const Row4> frame = chunk.frame(f);
        if (mode_ == ImageMode::Atoms)
            image_atoms_frame(frame, chunk.box_of(f), rows, 4);
        else
            image_molecules_frame(frame, chunk.box_of(f), rows, 4);
    }
}

void ImagePlan::image_atoms_frame(std::span<const Row4> rows, const FrameBox& box, float* out,
                                  std::size_t stride) const {
    if (box.kind == FrameBox::Kind::None) throw TrajError::mismatch("image requires box vectors");
    // Over the frame's own rows an atom that keeps its place is not written at all.
    const bool in_place = stride == 4 && static_cast<const void*>(out) == static_cast<const void*>(rows.data());
    const std::size_t n_mask = std::min(mask_.size(), rows.size());
    if (box.kind == FrameBox::Kind::Orthorhombic) {
        const quor_core::Vec3d len = quor_core::box_lengths(box);
        const InsideTest inside(len);
        for (std::size_t i = 0; i < rows.size(); ++i, out += stride) {
            const Row4& r = rows[i];
            // An atom left alone, or inside [0, L) on every axis, keeps its values: the rule
            // would give v itself there. Only the others take the division.
            if (i >= n_mask || mask_[i] == 0 || inside(r)) {
                if (!in_place) put_xyz(out, r, stride == 4 || i + 1 < rows.size());
                continue;
            }
            for (int k = 0; k < 3; ++k) {
                const double v = r[k];
                const bool wrap = len[k] > 0.0 && !(v >= 0.0 && v < len[k]);
                out[k] = wrap ? wrap_into_length(v, len[k]) : r[k];
            }
        }
        return;
    }
    const quor_core::CellPair m = quor_core::cell_and_inv_from_box(box);
    // How far rounding a point of the cell to single precision can move each of its fractions: a
    // relative 2^-24 of each coordinate (at most the sum of the cell's components along it), or
    // 2^-149 below the normal range, through the inverse; four times that, against the rounding of
    // the sums in double precision.
    double margin[3];
    for (int j = 0; j < 3; ++j) {
        margin[j] = 0.0;
        for (int k = 0; k < 3; ++k)
            margin[j] += (std::fabs(m.cell[0][k]) + std::fabs(m.cell[1][k]) + std::fabs(m.cell[2][k]) + 0x1p-125) *
                         std::fabs(m.inv[k][j]);
        margin[j] *= 0x1p-22;
    }
    const auto imaged = [&](std::size_t i) { return i < n_mask && mask_[i] != 0; };
    for (std::size_t i = 0; i < rows.size(); ++i, out += stride) {
#if defined(__SSE2__)
        // Two imaged atoms at a time where the one pass settles both.
        if (i + 1 < rows.size() && imaged(i) && imaged(i + 1) && wrap_two_into_cell(rows[i], rows[i + 1], m, margin, out, out + stride)) {
            ++i;
            out += stride;
            continue;
        }
#endif
        if (!imaged(i)) {
            if (!in_place)
                for (int k = 0; k < 3; ++k) out[k] = rows[i][k];
            continue;
        }
        wrap_into_cell(rows[i], m, out);
    }
}

executor::PlanOutput ImagePlan::finalize() { return executor::Series{std::exchange(values_, {})}; }

}  // namespace quor_engine::plans
