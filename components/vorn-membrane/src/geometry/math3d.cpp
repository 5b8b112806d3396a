// Cell and box arithmetic of the membrane builder.

#include <algorithm>
#include <cmath>
#include <limits>

#include "vorn_membrane/geometry/math3d.hpp"
#include "quor_core/math.hpp"
#include "quor_core/unit_cell.hpp"

namespace vorn_membrane {

namespace {

// Builds the cell vectors of a system and does the arithmetic on them: centres drawn or gridded
// inside the cell, containment with a margin, nearest-image distances and hashing of points into
// grid cells. Placement works in fractions of the three vectors, measured from the corner that
// lies half the vector sum below the centre. SystemDistance settles once which axes wrap and holds
// the inverse cell. PeriodicGrid::make copies that state, so grid keys and distances agree on
// periodicity, and key_of and neighbour then depend on the wrap counts it chose.
Triple corner_of(const Triple& centre, const CellVectors& v) {
    Triple c{};
    for (int k = 0; k < 3; ++k) c[k] = centre[k] - (v[0][k] + v[1][k] + v[2][k]) / 2.0f;
    return c;
}

// The negated test sends NaN to 0 along with negatives and values below one, so 2.9 gives 2 and
// 0.4 gives 0. The upper bound rounds to 2^64 as a float, which stops the cast from seeing a value
// it cannot represent.
std::uint64_t saturating_floor_count(float v) {
    const float f = std::floor(v);
    if (!(f > 0.0f)) return 0;
    if (f >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(f);
}

}  // namespace

std::variant<CellVectors, std::string> unit_cell_vectors(const std::array<float, 6>& cell) {
    // The vectors are the core's (quor_core::cell_from_parameters); a request's cell must keep a
    // and b apart, and c off their plane, by more than the core's limits.
    const auto made = quor_core::cell_from_parameters(cell[0], cell[1], cell[2], cell[3], cell[4], cell[5]);
    // A sine near zero means a and b are parallel. This test comes before the volume test so that
    // such a cell is reported as a gamma problem.
    if (std::fabs(std::sin(cell[5] * quor_core::kDegToRad<float>)) <= 1e-6f)
        return std::string("system.unit_cell_angstrom gamma angle cannot define a stable unit cell");
    const CellVectors v = made.box ? quor_core::box_rows(*made.box) : CellVectors{};
    // A cell the core could not make arrives here as zero vectors and fails as well. The square
    // must exceed 1e-6, so the third component of c has to be larger than about 0.001 in size; NaN
    // is refused by the negation.
    if (!(v[2][2] * v[2][2] > 1e-6f)) return std::string("system.unit_cell_angstrom angles cannot define a non-zero volume");
    return v;
}

// Explicit box vectors win over unit cell parameters. A unit cell that cannot be built yields no
// value and its message is dropped, so placement falls back to the plain box size.
std::optional<CellVectors> distance_box_vectors(const BuildSystem& system) {
    if (system.box_vectors_angstrom) return *system.box_vectors_angstrom;
    if (system.unit_cell_angstrom) {
        auto v = unit_cell_vectors(*system.unit_cell_angstrom);
        if (auto* cell = std::get_if<CellVectors>(&v)) return *cell;
    }
    return std::nullopt;
}

Triple placement_box_size_angstrom(const BuildSystem& system) {
    const auto cell = distance_box_vectors(system);
    if (!cell) return system.box_size_angstrom;
    const auto& [a, b, c] = *cell;
    Triple out{};
    for (int k = 0; k < 3; ++k) {
        // The extent on each axis is the spread over all eight corners, because a tilted vector
        // can reach below zero. With a = (10,0,0), b = (-5,8,0) and c = (0,0,6), x runs from -5 to
        // 10 and gives 15, not 10.
        const float corners[8] = {0.0f, a[k], b[k], c[k], a[k] + b[k], a[k] + c[k], b[k] + c[k], a[k] + b[k] + c[k]};
        float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
        for (const float x : corners) {
            lo = fmin_num(lo, x);
            hi = fmax_num(hi, x);
        }
        out[k] = hi - lo;
    }
    return out;
}

// Volume divided by a face area is the thickness between the two opposite faces, so each result is
// the radius as a fraction of that thickness. A 20 x 10 x 10 cell with r = 2 gives 0.1, 0.2, 0.2.
// A negative radius counts as zero, and a nearly flat cell gives no value.
std::optional<Triple> fractional_margin_for_radius(const CellVectors& cell, float r) {
    const auto& [a, b, c] = cell;
    const float volume = std::fabs(quor_core::dot(a, quor_core::cross(b, c)));
    const float bc = quor_core::norm(quor_core::cross(b, c)), ca = quor_core::norm(quor_core::cross(c, a));
    const float ab = quor_core::norm(quor_core::cross(a, b));
    if (volume <= 1e-8f || bc <= 1e-8f || ca <= 1e-8f || ab <= 1e-8f) return std::nullopt;
    return Triple{std::fmax(r / (volume / bc), 0.0f), std::fmax(r / (volume / ca), 0.0f), std::fmax(r / (volume / ab), 0.0f)};
}

Triple random_cell_center(const Triple& centre, const CellVectors& cell, SeededStream& stream, float r) {
    Triple f{0.5f, 0.5f, 0.5f};
    if (const auto m = fractional_margin_for_radius(cell, r)) {
        for (int k = 0; k < 3; ++k) {
            // An axis too thin for the radius stays at its middle and takes nothing from the
            // stream. The number of draws therefore depends on cell and radius, and changing this
            // condition shifts all later random values.
            if ((*m)[k] < 0.5f) {
                const float u = static_cast<float>(stream.unit());
                // Squeezes the unit interval into the range between the margins: with a margin of
                // 0.2, a draw of 0 gives 0.2 and a draw of 0.5 gives 0.5.
                f[k] = u * (1.0f - 2.0f * (*m)[k]) + (*m)[k];
            }
        }
    }
    const Triple corner = corner_of(centre, cell);
    Triple p{};
    for (int k = 0; k < 3; ++k) p[k] = corner[k] + f[0] * cell[0][k] + f[1] * cell[1][k] + f[2] * cell[2][k];
    return p;
}

// Candidates come out offset by offset, then along c, b and a, with a changing fastest; callers
// that take the first match depend on this order.
std::vector<Triple> cell_center_candidates(const Triple& centre, const CellVectors& cell,
                                           const std::vector<Triple>& offsets, float margin_radius, float d) {
    std::vector<Triple> out;
    const auto m = fractional_margin_for_radius(cell, margin_radius);
    // A margin of exactly 0.5 is still accepted and collapses that axis onto the cell middle;
    // anything larger leaves no room for a centre.
    if (!m || (*m)[0] > 0.5f || (*m)[1] > 0.5f || (*m)[2] > 0.5f) return out;
    const std::uint64_t na = saturating_floor_count(quor_core::norm(cell[0]) / d);
    const std::uint64_t nb = saturating_floor_count(quor_core::norm(cell[1]) / d);
    const std::uint64_t nc = saturating_floor_count(quor_core::norm(cell[2]) / d);
    if (na == 0 || nb == 0 || nc == 0 || offsets.empty()) return out;
    const Triple corner = corner_of(centre, cell);
    const auto frac = [](std::uint64_t i, float o, std::uint64_t n) {
        // Puts points at the middle of n equal slots, shifted by the offset in slot units. With n
        // = 4 and no offset the fractions are 0.125, 0.375, 0.625 and 0.875.
        return (static_cast<float>(i) + 0.5f + o) / static_cast<float>(n);
    };
    for (const Triple& o : offsets) {
        for (std::uint64_t j = 0; j < nc; ++j) {
            const float tc = frac(j, o[2], nc);
            // Tested before the margin is applied, on the raw fraction: slot 3 of 4 with offset
            // 0.6 gives 1.025 and is skipped.
            if (tc > 1.0f) continue;
            const float fc = tc * (1.0f - 2.0f * (*m)[2]) + (*m)[2];
            for (std::uint64_t k = 0; k < nb; ++k) {
                const float tb = frac(k, o[1], nb);
                if (tb > 1.0f) continue;
                const float fb = tb * (1.0f - 2.0f * (*m)[1]) + (*m)[1];
                for (std::uint64_t l = 0; l < na; ++l) {
                    const float ta = frac(l, o[0], na);
                    if (ta > 1.0f) continue;
                    const float fa = ta * (1.0f - 2.0f * (*m)[0]) + (*m)[0];
                    Triple p{};
                    for (int q = 0; q < 3; ++q) p[q] = fa * cell[0][q] + fb * cell[1][q] + fc * cell[2][q] + corner[q];
                    out.push_back(p);
                }
            }
        }
    }
    return out;
}

// Solves for the fractional coordinates with cross products and the signed determinant, so
// left-handed cells work too. Points exactly on the margin count as inside, and a degenerate cell
// contains nothing.
bool point_inside_vector_cell(const Triple& point, const Triple& centre, const CellVectors& cell, float r) {
    const auto& [a, b, c] = cell;
    const Triple bc = quor_core::cross(b, c), ca = quor_core::cross(c, a), ab = quor_core::cross(a, b);
    const float det = quor_core::dot(a, bc);
    if (std::fabs(det) <= 1e-8f) return false;
    const auto m = fractional_margin_for_radius(cell, r);
    if (!m) return false;
    const Triple corner = corner_of(centre, cell);
    const Triple v{point[0] - corner[0], point[1] - corner[1], point[2] - corner[2]};
    const float s[3] = {quor_core::dot(bc, v) / det, quor_core::dot(ca, v) / det, quor_core::dot(ab, v) / det};
    for (int k = 0; k < 3; ++k)
        if (!((*m)[k] <= 0.5f && (*m)[k] <= s[k] && s[k] <= 1.0f - (*m)[k])) return false;
    return true;
}

SystemDistance::SystemDistance(const BuildSystem& system)
    : periodic_(pbc_axes(system.pbc)), box_(system.box_size_angstrom), cell_(distance_box_vectors(system)) {
    // Plain box wrapping is used only when there are no cell vectors. A zero, negative or infinite
    // length leaves that axis open even if it is marked periodic.
    for (int k = 0; k < 3; ++k)
        if (!cell_ && periodic_[k] && box_[k] > 0.0f && std::isfinite(box_[k])) wrap_[k] = box_[k];
    if (cell_ && any_periodic()) {
        const auto& [a, b, c] = *cell_;
        const float det = quor_core::dot(a, quor_core::cross(b, c));
        // Only an invertible cell turns on lattice mode. The rows stored below are the inverse, so
        // the dot product of row k with a displacement is its fraction along vector k.
        if (std::fabs(det) > 1e-8f) {
            lattice_ = true;
            const Triple rows[3] = {quor_core::cross(b, c), quor_core::cross(c, a), quor_core::cross(a, b)};
            for (int k = 0; k < 3; ++k)
                for (int q = 0; q < 3; ++q) inv_[k][q] = rows[k][q] / det;
        }
    }
}

// Needs the inverse and cell vectors set up by the constructor. Each periodic fraction is moved to
// the nearest image, so 0.7 becomes -0.3, while open axes keep their full displacement; the result
// is turned back into Cartesian form before squaring.
float SystemDistance::squared_in_cell(Triple d) const {
    float s[3];
    for (int k = 0; k < 3; ++k) {
        s[k] = quor_core::dot(inv_[k], d);
        if (periodic_[k]) s[k] -= std::round(s[k]);
    }
    const auto& v = *cell_;
    for (int k = 0; k < 3; ++k) d[k] = s[0] * v[0][k] + s[1] * v[1][k] + s[2] * v[2][k];
    return quor_core::dot(d, d);
}

// Rebuilds the whole distance state for a single pair, so loops over many pairs should hold one
// SystemDistance instead.
float squared_distance3_for_system(const Triple& p, const Triple& q, const BuildSystem& system) {
    return SystemDistance(system).squared(p, q);
}

}  // namespace vorn_membrane

namespace vorn_membrane {

namespace {
// Converting an out-of-range double or NaN to an integer is undefined behaviour, so the extremes
// are clamped and NaN maps to 0.
std::int32_t saturating_cell(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}
}  // namespace

// A periodic axis needs at least three cells for the steps -1, 0 and +1 to reach different cells.
// With fewer, the call gives no grid unless few_cells is set, and then repeats_ records that
// neighbour steps can land on the same cell twice.
std::optional<PeriodicGrid> PeriodicGrid::make(const SystemDistance& distance, float cell_size, bool few_cells) {
    PeriodicGrid g;
    const double size = std::fmax(cell_size, 1e-3f);
    g.lattice_ = distance.lattice_;
    for (int k = 0; k < 3; ++k) {
        if (g.lattice_) {
            // Thickness of the cell across the faces of the other two vectors.
            const float row = quor_core::norm(distance.inv_[k]);
            const double thickness = row > 0.0f ? 1.0 / row : 0.0;
            g.inv_[k] = distance.inv_[k];
            if (distance.periodic_[k]) {
                // Rounding down keeps each cell at least the requested size, so points within that
                // distance sit in the same or adjoining cells. A thickness of 10 with size 3 gives
                // three cells of 3.33.
                double n = std::floor(thickness / size);
                if (!(n >= 3.0)) {
                    if (!few_cells) return std::nullopt;
                    n = n >= 2.0 ? 2.0 : 1.0;
                    g.repeats_ = true;
                }
                g.wrap_[k] = saturating_cell(n);
                // Lattice coordinates are already fractions of a period, so the scale is just the
                // cell count; the box branch has to divide by the length as well.
                g.scale_[k] = static_cast<float>(g.wrap_[k]);
            } else {
                g.scale_[k] = static_cast<float>(thickness / size);
            }
        } else {
            const float len = distance.box_[k];
            if (distance.periodic_[k] && len > 0.0f && std::isfinite(len)) {
                double n = std::floor(len / size);
                if (!(n >= 3.0)) {
                    if (!few_cells) return std::nullopt;
                    n = n >= 2.0 ? 2.0 : 1.0;
                    g.repeats_ = true;
                }
                g.wrap_[k] = saturating_cell(n);
                g.scale_[k] = static_cast<float>(g.wrap_[k]) / len;
            } else {
                g.scale_[k] = static_cast<float>(1.0 / size);
            }
        }
    }
    return g;
}

std::size_t PeriodicGrid::KeyHash::operator()(const Key& k) const {
    std::uint64_t h = static_cast<std::uint32_t>(k.v[0]);
    // The unsigned 32-bit casts keep negative indices from spreading sign bits over the high half
    // of the hash.
    h = h * 0x9e3779b97f4a7c15ULL ^ static_cast<std::uint32_t>(k.v[1]);
    h = h * 0x9e3779b97f4a7c15ULL ^ static_cast<std::uint32_t>(k.v[2]);
    return static_cast<std::size_t>(stream_mix(h));
}

PeriodicGrid::Key PeriodicGrid::key_of(const Triple& p) const {
    Key k{};
    for (int a = 0; a < 3; ++a) {
        const double coord = lattice_ ? static_cast<double>(quor_core::dot(inv_[a], p)) : static_cast<double>(p[a]);
        double c = coord * scale_[a];
        if (wrap_[a] > 0) {
            // Fractions of the wrapped axis: scale maps one period onto wrap_ cells.
            c = std::floor(c);
            // The remainder keeps the sign of its input, so negative cells need one period added:
            // with three cells, cell -1 becomes 2.
            const double r = std::fmod(c, static_cast<double>(wrap_[a]));
            k.v[a] = saturating_cell(r < 0 ? r + wrap_[a] : r);
            if (k.v[a] >= wrap_[a]) k.v[a] = 0;
        } else {
            k.v[a] = saturating_cell(std::floor(c));
        }
    }
    return k;
}

bool PeriodicGrid::neighbour(const Key& k, int i, int j, int l, Key& out) const {
    const int d[3] = {i, j, l};
    for (int a = 0; a < 3; ++a) {
        // Added in 64 bits so that a saturated index cannot overflow. On a wrapped axis of four
        // cells, 0 - 1 becomes 3. On an open axis a step beyond the 32-bit range returns false,
        // and out may then be partly filled.
        std::int64_t v = static_cast<std::int64_t>(k.v[a]) + d[a];
        if (wrap_[a] > 0) v = ((v % wrap_[a]) + wrap_[a]) % wrap_[a];
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
        out.v[a] = static_cast<std::int32_t>(v);
    }
    return true;
}

// Only the index is kept, so the caller must hold the points in an order that stays valid for the
// life of the grid.
void PeriodicGrid::insert(std::size_t index, const Triple& p) { cells_[key_of(p)].push_back(index); }

}  // namespace vorn_membrane
