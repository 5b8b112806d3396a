// Imaging by molecule: each molecule made whole along its bonds, then moved as one piece.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>

#include "quor_core/cpu_features.hpp"
#include "quor_core/disjoint_sets.hpp"
#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_core/math.hpp"
#include "quor_engine/plans/geometry/image.hpp"
#include "quor_engine/plans/geometry/molecules.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#define QUOR_IMAGE_AVX2 1
#endif

namespace quor_engine::plans {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::Row4;
using quor_core::System;
using quor_core::TrajError;
using quor_core::Vec3d;

namespace {

#if defined(QUOR_IMAGE_AVX2)
// The first pass of place_near over `n` centres, four at a time in the order they are stored (the
// twelve values of four centres, three vectors: every operation but the squared length is the same
// for each value), each value as the one-centre form sums it: every shift as though its offset
// were its own image, and the index and offset of each one at or beyond `short_sq` listed for the
// search. Returns how many centres it took (a multiple of four) and adds those listed to `count`.
__attribute__((target("avx2"))) std::size_t first_pass_four(const Vec3d* centres, std::size_t n, const Vec3d& anchor,
                                                            const Vec3d& to_centre, double short_sq, Vec3d* shift,
                                                            std::size_t* far, Vec3d* scratch, std::size_t& count) {
    static_assert(sizeof(Vec3d) == 3 * sizeof(double));
    // The anchor and the move repeated across the twelve values: x y z x | y z x y | z x y z.
    const __m256d a[3] = {_mm256_setr_pd(anchor[0], anchor[1], anchor[2], anchor[0]),
                          _mm256_setr_pd(anchor[1], anchor[2], anchor[0], anchor[1]),
                          _mm256_setr_pd(anchor[2], anchor[0], anchor[1], anchor[2])};
    const __m256d t[3] = {_mm256_setr_pd(to_centre[0], to_centre[1], to_centre[2], to_centre[0]),
                          _mm256_setr_pd(to_centre[1], to_centre[2], to_centre[0], to_centre[1]),
                          _mm256_setr_pd(to_centre[2], to_centre[0], to_centre[1], to_centre[2])};
    std::size_t m = 0;
    for (; m + 4 <= n; m += 4) {
        const double* c = centres[m].data();
        alignas(32) double offset[12];
        double* s = shift[m].data();
        for (int j = 0; j < 3; ++j) {
            const __m256d cj = _mm256_loadu_pd(c + 4 * j);
            const __m256d o = _mm256_sub_pd(cj, a[j]);
            _mm256_store_pd(offset + 4 * j, o);
            _mm256_storeu_pd(s + 4 * j, _mm256_add_pd(_mm256_sub_pd(_mm256_add_pd(a[j], o), cj), t[j]));
        }
        for (int j = 0; j < 4; ++j) {
            const double* o = offset + 3 * j;
            far[count] = m + j;
            scratch[count] = {o[0], o[1], o[2]};
            count += o[0] * o[0] + o[1] * o[1] + o[2] * o[2] < short_sq ? 0 : 1;
        }
    }
    return m;
}
#endif

// One frame's cell: the nearest image of a displacement, and the fractional and Cartesian forms of
// a position. Orthorhombic axes whose length is not positive are neither wrapped nor placed.
class ImageCell {
public:
    explicit ImageCell(const FrameBox& box) : kind_(box.kind) {
        if (box.kind == FrameBox::Kind::None) throw TrajError::mismatch("image requires box vectors");
        if (box.kind == FrameBox::Kind::Orthorhombic) {
            for (int k = 0; k < 3; ++k) {
                lengths_[k] = static_cast<double>(box.lengths[k]);
                near_[k] = 0.49 * lengths_[k];
            }
        } else {
            cell_ = quor_core::cell_and_inv_from_box(box);
            nearest_.emplace(cell_);
            // Shorter than half of the shortest lattice vector (or of the smallest height, which is
            // no longer), a displacement is nearer the origin than any of its other images.
            const Vec3d h = quor_core::cell_heights(cell_);
            const double reach = 0.49 * std::max(std::min({h[0], h[1], h[2]}), std::sqrt(nearest_->shortest_sq()));
            short_sq_ = reach * reach;
        }
    }

    Vec3d nearest(Vec3d d) const {
        // Shorter than the limit (within half the shortest lattice vector), a displacement has no
        // other image within its own length: it is its own nearest image (a bond of a molecule
        // that is whole already).
        if (kind_ == FrameBox::Kind::Triclinic) return quor_core::dot(d, d) < short_sq_ ? d : (*nearest_)(d);
        // A component well inside half a length is its own nearest image (round gives 0 there and
        // d - 0 is d), so it skips the division; zeros take the rule, which writes -0 as +0.
        for (int k = 0; k < 3; ++k)
            if (lengths_[k] > 0.0 && (!(std::abs(d[k]) < near_[k]) || d[k] == 0.0))
                d[k] -= lengths_[k] * std::round(d[k] / lengths_[k]);
        return d;
    }

    // The lattice translation that takes `p` into the cell spanned from the origin.
    Vec3d into_cell(const Vec3d& p) const {
        Vec3d shift{0.0, 0.0, 0.0};
        if (kind_ == FrameBox::Kind::Triclinic) {
            for (int j = 0; j < 3; ++j) {
                const double f = p[0] * cell_.inv[0][j] + p[1] * cell_.inv[1][j] + p[2] * cell_.inv[2][j];
                const double n = std::floor(f);
                if (!std::isfinite(n)) continue;
                for (int k = 0; k < 3; ++k) shift[k] -= n * cell_.cell[j][k];
            }
            return shift;
        }
        for (int k = 0; k < 3; ++k)
            if (lengths_[k] > 0.0 && std::isfinite(p[k])) shift[k] = -lengths_[k] * std::floor(p[k] / lengths_[k]);
        return shift;
    }

    // Each centre's shift that takes it to its image nearest `anchor`, then on by `to_centre`:
    // anchor + nearest(centre - anchor) - centre + to_centre.
    void place_near(const std::vector<Vec3d>& centres, const Vec3d& anchor, const Vec3d& to_centre,
                    std::vector<Vec3d>& shift, std::vector<std::size_t>& far, std::vector<Vec3d>& scratch) const {
        const auto shift_of = [&](const Vec3d& centre, const Vec3d& offset) {
            return quor_core::add(quor_core::sub(quor_core::add(anchor, offset), centre), to_centre);
        };
        const std::size_t n = centres.size();
        if (kind_ != FrameBox::Kind::Triclinic) {
            for (std::size_t m = 0; m < n; ++m) shift[m] = shift_of(centres[m], nearest(quor_core::sub(centres[m], anchor)));
            return;
        }
        // The offsets shorter than the limit are their own images; the others go to the prepared
        // search together. Each offset is written to the list a component at a time, straight from
        // its registers: copied as one value, it was read back whole from the parts just stored,
        // a stall on every molecule.
        if (far.size() < n) far.resize(n);
        if (scratch.size() < n) scratch.resize(n);
        // Without a branch: about half of the offsets are short, in no order a branch could learn.
        // Every offset is written at the list's end, which moves on past the long ones only; the
        // shift of a long one is written again from its image.
        std::size_t count = 0, m = 0;
#if defined(QUOR_IMAGE_AVX2)
        if (quor_core::have_avx2())
            m = first_pass_four(centres.data(), n, anchor, to_centre, short_sq_, shift.data(), far.data(), scratch.data(),
                                count);
#endif
        for (; m < n; ++m) {
            const Vec3d offset = quor_core::sub(centres[m], anchor);
            shift[m] = shift_of(centres[m], offset);
            far[count] = m;
            Vec3d& to = scratch[count];
            to[0] = offset[0];
            to[1] = offset[1];
            to[2] = offset[2];
            count += quor_core::dot(offset, offset) < short_sq_ ? 0 : 1;
        }
        nearest_->many(scratch.data(), count);
        for (std::size_t k = 0; k < count; ++k) shift[far[k]] = shift_of(centres[far[k]], scratch[k]);
    }

    FrameBox::Kind kind() const noexcept { return kind_; }
    double short_sq() const noexcept { return short_sq_; }
    const Vec3d& lengths() const noexcept { return lengths_; }
    const Vec3d& near_lengths() const noexcept { return near_; }

    // The centre of the cell, (a + b + c) / 2.
    Vec3d centre() const {
        if (kind_ == FrameBox::Kind::Triclinic)
            return {(cell_.cell[0][0] + cell_.cell[1][0] + cell_.cell[2][0]) / 2.0,
                    (cell_.cell[0][1] + cell_.cell[1][1] + cell_.cell[2][1]) / 2.0,
                    (cell_.cell[0][2] + cell_.cell[1][2] + cell_.cell[2][2]) / 2.0};
        Vec3d c;
        for (int k = 0; k < 3; ++k) c[k] = lengths_[k] > 0.0 ? lengths_[k] / 2.0 : 0.0;
        return c;
    }

private:
    FrameBox::Kind kind_;
    Vec3d lengths_{};
    Vec3d near_{};  // 0.49 of each length
    double short_sq_ = 0.0;  // triclinic: below this squared length a displacement is its own image
    quor_core::CellPair cell_{};
    std::optional<quor_core::NearestImage> nearest_;  // triclinic
};

// Weighted centre of positions[from .. to), by `masses`; the plain mean when no weight is positive.
Vec3d centre_of(const std::vector<Vec3d>& positions, const std::vector<double>& masses, std::size_t from,
                std::size_t to) {
    Vec3d weighted{0.0, 0.0, 0.0}, plain{0.0, 0.0, 0.0};
    double total = 0.0;
    for (std::size_t e = from; e < to; ++e) {
        for (int k = 0; k < 3; ++k) {
            weighted[k] += masses[e] * positions[e][k];
            plain[k] += positions[e][k];
        }
        total += masses[e];
    }
    const double n = static_cast<double>(to - from);
    for (int k = 0; k < 3; ++k) {
        weighted[k] = total > 0.0 ? weighted[k] / total : plain[k] / n;
    }
    return weighted;
}

#if defined(QUOR_IMAGE_AVX2)
// Four molecules of one shape (`alike`: the same size, the same links within, the same masses)
// made whole and their centres taken, a molecule to a lane: each lane goes through the steps of
// the one-molecule form in the same order with the same operations, so that every value is that
// form's. Only where every link of all four is its own nearest image (the molecules are whole
// already, as nearly all are); otherwise nothing is written and false is returned.
__attribute__((target("avx2"))) bool whole_four(std::span<const Row4> rows, const MoleculeLayout& layout, std::size_t m,
                                                const ImageCell& cell, std::vector<Vec3d>& position,
                                                std::vector<Vec3d>& centres, std::uint8_t* as_read, bool keep) {
    constexpr std::size_t kMax = 8;
    const std::size_t first = layout.offsets[m];
    const std::size_t size = layout.offsets[m + 1] - first;
    if (size == 0 || size > kMax) return false;
    std::size_t from[4];
    for (int j = 0; j < 4; ++j) from[j] = layout.offsets[m + j];
    __m256d rx[kMax], ry[kMax], rz[kMax], px[kMax], py[kMax], pz[kMax];
    for (std::size_t e = 0; e < size; ++e) {
        __m128 r0 = _mm_loadu_ps(rows[layout.atoms[from[0] + e]].data());
        __m128 r1 = _mm_loadu_ps(rows[layout.atoms[from[1] + e]].data());
        __m128 r2 = _mm_loadu_ps(rows[layout.atoms[from[2] + e]].data());
        __m128 r3 = _mm_loadu_ps(rows[layout.atoms[from[3] + e]].data());
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        rx[e] = _mm256_cvtps_pd(r0);
        ry[e] = _mm256_cvtps_pd(r1);
        rz[e] = _mm256_cvtps_pd(r2);
    }
    const bool triclinic = cell.kind() == FrameBox::Kind::Triclinic;
    const __m256d short_sq = _mm256_set1_pd(cell.short_sq());
    const __m256d magnitude = _mm256_set1_pd(-0.0);
    __m256d own = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));  // every link so far its own image
    px[0] = rx[0], py[0] = ry[0], pz[0] = rz[0];
    for (std::size_t e = 1; e < size; ++e) {
        const std::size_t p = layout.parent[first + e] - first;
        const __m256d dx = _mm256_sub_pd(rx[e], rx[p]), dy = _mm256_sub_pd(ry[e], ry[p]),
                      dz = _mm256_sub_pd(rz[e], rz[p]);
        if (triclinic) {
            const __m256d d2 =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
            own = _mm256_and_pd(own, _mm256_cmp_pd(d2, short_sq, _CMP_LT_OQ));
        } else {
            const __m256d d[3] = {dx, dy, dz};
            for (int k = 0; k < 3; ++k) {
                if (!(cell.lengths()[k] > 0.0)) continue;
                const __m256d inside = _mm256_cmp_pd(_mm256_andnot_pd(magnitude, d[k]),
                                                     _mm256_set1_pd(cell.near_lengths()[k]), _CMP_LT_OQ);
                const __m256d nonzero = _mm256_cmp_pd(d[k], _mm256_setzero_pd(), _CMP_NEQ_UQ);
                own = _mm256_and_pd(own, _mm256_and_pd(inside, nonzero));
            }
        }
        px[e] = _mm256_add_pd(px[p], dx);
        py[e] = _mm256_add_pd(py[p], dy);
        pz[e] = _mm256_add_pd(pz[p], dz);
    }
    if (_mm256_movemask_pd(own) != 0xF) return false;
    __m256d wx = _mm256_setzero_pd(), wy = wx, wz = wx, qx = wx, qy = wx, qz = wx;
    double total = 0.0;
    for (std::size_t e = 0; e < size; ++e) {
        const __m256d w = _mm256_set1_pd(layout.masses[first + e]);
        wx = _mm256_add_pd(wx, _mm256_mul_pd(w, px[e]));
        wy = _mm256_add_pd(wy, _mm256_mul_pd(w, py[e]));
        wz = _mm256_add_pd(wz, _mm256_mul_pd(w, pz[e]));
        qx = _mm256_add_pd(qx, px[e]);
        qy = _mm256_add_pd(qy, py[e]);
        qz = _mm256_add_pd(qz, pz[e]);
        total += layout.masses[first + e];
    }
    const bool weighted = total > 0.0;
    const __m256d by = _mm256_set1_pd(weighted ? total : static_cast<double>(size));
    alignas(32) double c[3][4];
    _mm256_store_pd(c[0], _mm256_div_pd(weighted ? wx : qx, by));
    _mm256_store_pd(c[1], _mm256_div_pd(weighted ? wy : qy, by));
    _mm256_store_pd(c[2], _mm256_div_pd(weighted ? wz : qz, by));
    // Made whole, the atoms are nearly always where they were read, bit for bit (each link's
    // difference and its sum back are exact): the positions are then not stored, and the
    // molecules are written out from the frame's rows (`as_read`), unless they are to be `keep`t.
    __m256i same = _mm256_set1_epi64x(-1);
    for (std::size_t e = 1; e < size; ++e) {
        const __m256i x = _mm256_cmpeq_epi64(_mm256_castpd_si256(px[e]), _mm256_castpd_si256(rx[e]));
        const __m256i y = _mm256_cmpeq_epi64(_mm256_castpd_si256(py[e]), _mm256_castpd_si256(ry[e]));
        const __m256i z = _mm256_cmpeq_epi64(_mm256_castpd_si256(pz[e]), _mm256_castpd_si256(rz[e]));
        same = _mm256_and_si256(same, _mm256_and_si256(_mm256_and_si256(x, y), z));
    }
    const bool read_as_is = !keep && _mm256_movemask_pd(_mm256_castsi256_pd(same)) == 0xF;
    for (int j = 0; j < 4; ++j) as_read[j] = read_as_is ? 1 : 0;
    for (int j = 0; j < 4; ++j) centres[m + j] = {c[0][j], c[1][j], c[2][j]};
    if (read_as_is) return true;
    // Each atom's lanes turned into one x, y, z row per molecule. Every row but a molecule's last
    // is stored four values wide, its fourth landing on the next row of the same molecule, which
    // is stored after it; the last row is stored three wide.
    const __m256d zero = _mm256_setzero_pd();
    for (std::size_t e = 0; e < size; ++e) {
        const __m256d xy_even = _mm256_unpacklo_pd(px[e], py[e]), xy_odd = _mm256_unpackhi_pd(px[e], py[e]);
        const __m256d z_even = _mm256_unpacklo_pd(pz[e], zero), z_odd = _mm256_unpackhi_pd(pz[e], zero);
        const __m256d row[4] = {_mm256_permute2f128_pd(xy_even, z_even, 0x20),
                                _mm256_permute2f128_pd(xy_odd, z_odd, 0x20),
                                _mm256_permute2f128_pd(xy_even, z_even, 0x31),
                                _mm256_permute2f128_pd(xy_odd, z_odd, 0x31)};
        for (int j = 0; j < 4; ++j) {
            double* at = position[from[j] + e].data();
            if (e + 1 < size) {
                _mm256_storeu_pd(at, row[j]);
            } else {
                _mm_storeu_pd(at, _mm256_castpd256_pd128(row[j]));
                _mm_store_sd(at + 2, _mm256_extractf128_pd(row[j], 1));
            }
        }
    }
    return true;
}

// Each molecule's atoms written out plus its shift, as the one-atom form writes them (the float
// widened to double, the shift added, the sum narrowed), an atom's three values at once: from the
// frame's rows where the molecule stands as read, else from its positions. Into rows three wide,
// an atom followed in the list by the atom after it (`then_next`) is stored four values wide, its
// fourth landing where that atom is written next.
__attribute__((target("avx2"))) void write_molecules(const MoleculeLayout& layout, std::span<const Row4> rows,
                                                     const std::vector<Vec3d>& position,
                                                     const std::vector<Vec3d>& shift,
                                                     const std::vector<std::uint8_t>& as_read,
                                                     const std::vector<std::uint8_t>& then_next, float* out,
                                                     std::size_t stride) {
    const std::size_t n_molecules = layout.anchored.size();
    const __m256i three = _mm256_setr_epi64x(-1, -1, -1, 0);
    for (std::size_t m = 0; m < n_molecules; ++m) {
        const __m256d by = _mm256_maskload_pd(shift[m].data(), three);
        const bool from_rows = as_read[m] != 0;
        for (std::size_t e = layout.offsets[m]; e < layout.offsets[m + 1]; ++e) {
            const std::uint32_t a = layout.atoms[e];
            if (a >= rows.size()) continue;
            const __m256d at = from_rows ? _mm256_cvtps_pd(_mm_loadu_ps(rows[a].data()))
                                         : _mm256_maskload_pd(position[e].data(), three);
            const __m128 v = _mm256_cvtpd_ps(_mm256_add_pd(at, by));
            float* to = out + stride * a;
            if (stride == 3 && then_next[e] != 0 && a + 1 < rows.size()) {
                _mm_storeu_ps(to, v);
            } else {
                _mm_storel_pi(reinterpret_cast<__m64*>(to), v);
                _mm_store_ss(to + 2, _mm_movehl_ps(v, v));
            }
        }
    }
}

#endif

}  // namespace

MoleculeLayout build_molecule_layout(const System& system, std::span<const std::uint32_t> atoms,
                                     std::span<const std::uint32_t> anchor, std::span<const Row4> frame,
                                     const FrameBox& box) {
    const std::size_t n = system.n_atoms();
    MoleculeLayout out;
    out.offsets.push_back(0);
    const std::vector<MoleculeLink> links = molecule_links(system, atoms, frame, box);

    // Molecule of every member atom, as a union-find forest over the links.
    const std::vector<std::uint32_t> root = quor_core::smallest_of_parts(n, links);

    // Partners of every member atom along the links.
    std::vector<std::uint32_t> degree_offsets(n + 1, 0), partners(2 * links.size());
    for (const auto& [a, b] : links) {
        ++degree_offsets[a + 1];
        ++degree_offsets[b + 1];
    }
    for (std::size_t i = 0; i < n; ++i) degree_offsets[i + 1] += degree_offsets[i];
    {
        std::vector<std::uint32_t> fill(degree_offsets.begin(), degree_offsets.end() - 1);
        for (const auto& [a, b] : links) {
            partners[fill[a]++] = b;
            partners[fill[b]++] = a;
        }
    }

    // Members of each molecule, molecules in the order of their first atom.
    std::vector<std::vector<std::uint32_t>> molecules;
    std::vector<std::size_t> slot(n, SIZE_MAX);
    for (const std::uint32_t a : atoms) {
        if (a >= n) continue;
        const std::uint32_t r = root[a];
        if (slot[r] == SIZE_MAX) {
            slot[r] = molecules.size();
            molecules.emplace_back();
        }
        molecules[slot[r]].push_back(a);
    }

    std::vector<std::uint8_t> is_anchor(n, 0);
    for (const std::uint32_t a : anchor)
        if (a < n) is_anchor[a] = 1;
    std::vector<std::uint8_t> placed(n, 0);
    const auto& masses = system.atoms().masses;
    for (const std::vector<std::uint32_t>& mol : molecules) {
        bool anchored = false;
        const std::size_t start = out.atoms.size();
        const auto place = [&](std::uint32_t atom, std::size_t from) {
            placed[atom] = 1;
            out.atoms.push_back(atom);
            out.parent.push_back(from);
            const double m = atom < masses.size() ? static_cast<double>(masses[atom]) : 0.0;
            out.masses.push_back(m > 0.0 ? m : 0.0);
            anchored = anchored || is_anchor[atom] != 0;
        };
        // Breadth first from the lowest atom, so every atom follows a linked neighbour.
        place(mol.front(), start);
        for (std::size_t head = start; head < out.atoms.size(); ++head) {
            const std::uint32_t a = out.atoms[head];
            for (std::uint32_t k = degree_offsets[a]; k < degree_offsets[a + 1]; ++k)
                if (placed[partners[k]] == 0) place(partners[k], head);
        }
        out.offsets.push_back(out.atoms.size());
        out.anchored.push_back(anchored ? 1 : 0);
    }
    return out;
}

void ImagePlan::ensure_layout(const FrameChunk& chunk, const System& system) {
    if (layout_ready_ || chunk.n_frames == 0) return;
    // Links that need positions (backbone contacts, guessed bonds) come from the first frame.
    const FrameBox first = chunk.box_of(0);
    if (first.kind == FrameBox::Kind::None) throw TrajError::mismatch("image requires box vectors");
    layout_ = build_molecule_layout(system, layout_atoms_, layout_anchor_, chunk.frame(0), first);
    layout_system_atoms_ = system.n_atoms();
    layout_ready_ = true;
    whole_.assign(layout_.atoms.size(), Vec3d{});
    // Runs of four molecules of one shape: the same size, each atom linked to the same place
    // within its molecule, the same masses (bit for bit).
    const std::size_t n_molecules = layout_.anchored.size();
    four_alike_.assign(n_molecules, 0);
    const auto alike = [&](std::size_t a, std::size_t b) {
        const std::size_t fa = layout_.offsets[a], fb = layout_.offsets[b];
        const std::size_t size = layout_.offsets[a + 1] - fa;
        if (layout_.offsets[b + 1] - fb != size) return false;
        for (std::size_t e = 0; e < size; ++e)
            if (layout_.parent[fa + e] - fa != layout_.parent[fb + e] - fb ||
                std::memcmp(&layout_.masses[fa + e], &layout_.masses[fb + e], sizeof(double)) != 0)
                return false;
        return true;
    };
    for (std::size_t m = 0; m + 4 <= n_molecules; ++m)
        four_alike_[m] = alike(m, m + 1) && alike(m, m + 2) && alike(m, m + 3) ? 1 : 0;
    then_next_.assign(layout_.atoms.size(), 0);
    for (std::size_t e = 0; e + 1 < layout_.atoms.size(); ++e)
        then_next_[e] = layout_.atoms[e + 1] == layout_.atoms[e] + 1 ? 1 : 0;
    anchored_.clear();
    for (std::size_t m = 0; m < n_molecules; ++m)
        if (layout_.anchored[m] != 0) anchored_.push_back(m);
    centres_.assign(layout_.anchored.size(), Vec3d{});
    as_read_.assign(layout_.anchored.size(), 0);
    shift_.assign(layout_.anchored.size(), Vec3d{});
}

void ImagePlan::image_molecules(const FrameChunk& chunk, const System& system) {
    if (chunk.n_frames == 0) return;
    ensure_layout(chunk, system);
    append_frames(chunk, true);
}

void ImagePlan::image_molecules_frame(std::span<const Row4> rows, const FrameBox& box, float* out,
                                      std::size_t stride) {
    const MoleculeLayout& layout = layout_;
    const std::size_t n_molecules = layout.anchored.size();
    const bool anchor_mode = mode_ == ImageMode::Anchor && !anchored_.empty();
    const ImageCell cell(box);
    const auto raw = [&](std::uint32_t a) -> Vec3d { return {rows[a][0], rows[a][1], rows[a][2]}; };

    // Whole molecules: every atom at the nearest image of its bond (or predecessor) from the
    // atom it is reached from, the root where it was read.
    std::vector<Vec3d>& position = whole_;
    std::vector<Vec3d>& centres = centres_;
    std::vector<std::uint8_t>& as_read = as_read_;  // per molecule: its atoms stand where they were read
#if defined(QUOR_IMAGE_AVX2)
    const bool by_four = quor_core::have_avx2();
#endif
    for (std::size_t m = 0; m < n_molecules; ++m) {
#if defined(QUOR_IMAGE_AVX2)
        if (by_four && m + 4 <= n_molecules && four_alike_[m] != 0 &&
            whole_four(rows, layout, m, cell, position, centres, as_read.data() + m,
                       layout.anchored[m] != 0 || layout.anchored[m + 1] != 0 || layout.anchored[m + 2] != 0 ||
                           layout.anchored[m + 3] != 0)) {
            m += 3;
            continue;
        }
#endif
        as_read[m] = 0;
        const std::size_t from = layout.offsets[m], to = layout.offsets[m + 1];
        position[from] = raw(layout.atoms[from]);
        for (std::size_t e = from + 1; e < to; ++e) {
            const std::size_t p = layout.parent[e];
            position[e] =
                quor_core::add(position[p], cell.nearest(quor_core::sub(raw(layout.atoms[e]), raw(layout.atoms[p]))));
        }
        centres[m] = centre_of(position, layout.masses, from, to);
    }

    // The shift of each molecule.
    std::vector<Vec3d>& shift = shift_;
    std::fill(shift.begin(), shift.end(), Vec3d{0.0, 0.0, 0.0});
    if (anchor_mode) {
        // Anchor molecules gather around the first one, then every molecule takes the image of
        // its centre nearest the anchor's centre, and the anchor moves to the cell's centre.
        std::optional<Vec3d> first;
        for (const std::size_t m : anchored_) {
            if (!first) {
                first = centres[m];
                continue;
            }
            shift[m] = quor_core::sub(quor_core::add(*first, cell.nearest(quor_core::sub(centres[m], *first))), centres[m]);
        }
        Vec3d weighted{0.0, 0.0, 0.0}, plain{0.0, 0.0, 0.0};
        double total = 0.0;
        std::size_t count = 0;
        for (const std::size_t m : anchored_) {  // only anchored molecules hold selected atoms
            for (std::size_t e = layout.offsets[m]; e < layout.offsets[m + 1]; ++e) {
                if (layout.atoms[e] >= mask_.size() || mask_[layout.atoms[e]] == 0) continue;
                const Vec3d p = quor_core::add(position[e], shift[m]);
                for (int k = 0; k < 3; ++k) {
                    weighted[k] += layout.masses[e] * p[k];
                    plain[k] += p[k];
                }
                total += layout.masses[e];
                ++count;
            }
        }
        Vec3d anchor;
        for (int k = 0; k < 3; ++k)
            anchor[k] = total > 0.0 ? weighted[k] / total : plain[k] / static_cast<double>(count);
        const Vec3d to_centre = quor_core::sub(cell.centre(), anchor);
        cell.place_near(centres, anchor, to_centre, shift, far_, scratch_);
    } else {
        for (std::size_t m = 0; m < n_molecules; ++m) shift[m] = cell.into_cell(centres[m]);
    }

    // Atoms outside the molecules keep their positions; over the frame's own rows they are left.
    // Molecules that hold every atom of the frame (each atom once) leave none to copy.
    const bool all_placed = layout.atoms.size() == rows.size() && rows.size() == layout_system_atoms_;
    if (!all_placed && static_cast<const void*>(out) != static_cast<const void*>(rows.data()))
        for (std::size_t i = 0; i < rows.size(); ++i)
            for (int k = 0; k < 3; ++k) out[stride * i + k] = rows[i][k];
    // Molecule m's atoms at their positions (`at`(entry, atom, axis)) plus its shift. A molecule
    // whole where it was read takes them from the frame's rows, which are its positions.
    const auto write = [&](std::size_t m, auto&& at) {
        for (std::size_t e = layout.offsets[m]; e < layout.offsets[m + 1]; ++e) {
            const std::uint32_t a = layout.atoms[e];
            if (a >= rows.size()) continue;
            for (int k = 0; k < 3; ++k) out[stride * a + k] = static_cast<float>(at(e, a, k) + shift[m][k]);
        }
    };
#if defined(QUOR_IMAGE_AVX2)
    if (by_four) {
        write_molecules(layout, rows, position, shift, as_read, then_next_, out, stride);
        return;
    }
#endif
    for (std::size_t m = 0; m < n_molecules; ++m) {
        if (as_read[m] != 0)
            write(m, [&](std::size_t, std::uint32_t a, int k) { return static_cast<double>(rows[a][k]); });
        else
            write(m, [&](std::size_t e, std::uint32_t, int k) { return position[e][k]; });
    }
}

}  // namespace quor_engine::plans
