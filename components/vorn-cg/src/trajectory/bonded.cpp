// Bonded samples: lengths, angles and dihedrals of bead frames, pooled per group.

#include "vorn_cg/trajectory/bonded.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include "quor_core/math.hpp"

namespace vorn_cg {

namespace {

using D3 = std::array<double, 3>;

// atan(k / 8) for k = 0..8, correctly rounded.
constexpr std::array<double, 9> kAtanEighths = {0.0,
                                                0.12435499454676144,
                                                0.24497866312686414,
                                                0.35877067027057225,
                                                0.4636476090008061,
                                                0.5585993153435624,
                                                0.6435011087932844,
                                                0.7188299996216245,
                                                0.7853981633974483};

// std::atan2 (radians, in the quadrant of (x, y)) within three units in the last place, at a
// fraction of the library's cost. The ratio t = min / max of |x|, |y| in [0, 1] is taken relative
// to the nearest c = k / 8: atan t = atan c + atan u with u = (t - c) / (1 + t c) and |u| <= 1/16,
// where the odd series of atan u up to u^13 leaves a relative error below 1e-18. Non-finite
// arguments and (0, 0) go to the library.
double atan2_quadrant(double y, double x) {
    const double ax = std::fabs(x), ay = std::fabs(y);
    if (!(ax <= std::numeric_limits<double>::max() && ay <= std::numeric_limits<double>::max()) ||
        (ax == 0.0 && ay == 0.0))
        return std::atan2(y, x);
    const bool steep = ay > ax;
    const double t = steep ? ax / ay : ay / ax;
    const int k = static_cast<int>(t * 8.0 + 0.5);
    const double c = 0.125 * k;
    const double u = (t - c) / (1.0 + t * c);
    const double u2 = u * u;
    double p = 1.0 / 13.0;
    p = p * u2 - 1.0 / 11.0;
    p = p * u2 + 1.0 / 9.0;
    p = p * u2 - 1.0 / 7.0;
    p = p * u2 + 1.0 / 5.0;
    p = p * u2 - 1.0 / 3.0;
    double a = kAtanEighths[static_cast<std::size_t>(k)] + (u + u * u2 * p);
    if (steep) a = (quor_core::kPi<double> / 2.0) - a;
    if (x < 0.0) a = quor_core::kPi<double> - a;
    return std::signbit(y) ? -a : a;
}

// Difference formed in single precision, then widened.
D3 diff(const std::array<float, 3>& a, const std::array<float, 3>& b) {
    return {static_cast<double>(a[0] - b[0]), static_cast<double>(a[1] - b[1]), static_cast<double>(a[2] - b[2])};
}
double bonded_dot(const D3& a, const D3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
D3 bonded_cross(const D3& a, const D3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
D3 axpy(const D3& v, double s, const D3& n) { return {v[0] - s * n[0], v[1] - s * n[1], v[2] - s * n[2]}; }

template <std::size_t N>
bool in_range(const std::array<std::size_t, N>& m, std::size_t n) {
    return std::all_of(m.begin(), m.end(), [&](std::size_t i) { return i < n; });
}

template <class Groups, class Measure>
void accumulate(GroupSeries& series, const Groups& groups, const BeadPositions& p, Measure measure) {
    const std::size_t count = std::min(series.size(), groups.size());
    for (std::size_t g = 0; g < count; ++g)
        for (const auto& m : groups[g].members)
            if (in_range(m, p.size())) series[g].push_back(measure(m));
}

template <class Map, class Groups, class Key>
Map single_values(const Groups& groups, GroupSeries series, Key key) {
    Map out;
    const std::size_t count = std::min(series.size(), groups.size());
    for (std::size_t g = 0; g < count; ++g)
        if (groups[g].members.size() == 1) out[key(groups[g].members[0])] = std::move(series[g]);
    return out;
}

}  // namespace

double bond_length(const std::array<float, 3>& a, const std::array<float, 3>& b) {
    const D3 d = diff(a, b);
    return std::sqrt(bonded_dot(d, d));
}

double angle_degrees(const std::array<float, 3>& i, const std::array<float, 3>& j, const std::array<float, 3>& k) {
    // From the sine and cosine parts (|u x v| and u . v): accurate near 0 and 180 degrees, where the
    // arc cosine is not. A zero arm gives 0.
    const D3 u = diff(i, j), v = diff(k, j);
    const D3 c = bonded_cross(u, v);
    // Adding +0 turns a cosine part of -0 (a zero arm against a negative component) into +0, for
    // which the angle is 0 rather than 180 degrees.
    return atan2_quadrant(std::sqrt(bonded_dot(c, c)), bonded_dot(u, v) + 0.0) * quor_core::kRadToDeg<double>;
}

namespace {

// The sine and cosine parts (y, x) of a dihedral: its angle is atan2(y, x).
std::array<double, 2> dihedral_parts(const std::array<float, 3>& i, const std::array<float, 3>& j,
                                     const std::array<float, 3>& k, const std::array<float, 3>& l) {
    const D3 b = diff(k, j);
    const double b2 = bonded_dot(b, b);
    D3 n{0.0, 0.0, 0.0};
    if (b2 != 0.0) {
        const double len = std::sqrt(b2);
        n = {b[0] / len, b[1] / len, b[2] / len};
    }
    const D3 ij = diff(i, j), lk = diff(l, k);
    const D3 v = axpy(ij, bonded_dot(ij, n), n);
    const D3 w = axpy(lk, bonded_dot(lk, n), n);
    return {bonded_dot(bonded_cross(n, v), w), bonded_dot(v, w)};
}

}  // namespace

double dihedral_degrees(const std::array<float, 3>& i, const std::array<float, 3>& j, const std::array<float, 3>& k,
                        const std::array<float, 3>& l) {
    const auto [y, x] = dihedral_parts(i, j, k, l);
    return atan2_quadrant(y, x) * quor_core::kRadToDeg<double>;
}

GroupSeries empty_bond_group_values(std::size_t group_count) { return GroupSeries(group_count); }
GroupSeries empty_angle_group_values(std::size_t group_count) { return GroupSeries(group_count); }
GroupSeries empty_dihedral_group_values(std::size_t group_count) { return GroupSeries(group_count); }

void accumulate_bond_group_values(GroupSeries& series, const std::vector<BondTermGroup>& groups,
                                  const BeadPositions& p) {
    accumulate(series, groups, p, [&](const auto& m) { return bond_length(p[m[0]], p[m[1]]); });
}

void accumulate_angle_group_values(GroupSeries& series, const std::vector<AngleTermGroup>& groups,
                                   const BeadPositions& p) {
    accumulate(series, groups, p, [&](const auto& m) { return angle_degrees(p[m[0]], p[m[1]], p[m[2]]); });
}

void accumulate_dihedral_group_values(GroupSeries& series, const std::vector<DihedralTermGroup>& groups,
                                      const BeadPositions& p) {
    accumulate(series, groups, p,
               [&](const auto& m) { return dihedral_degrees(p[m[0]], p[m[1]], p[m[2]], p[m[3]]); });
}

void accumulate_dihedral_group_values(GroupSeries& series, DihedralUnitSeries& sums,
                                      const std::vector<DihedralTermGroup>& groups, const BeadPositions& p) {
    const std::size_t count = std::min(series.size(), groups.size());
    if (sums.size() < count) sums.resize(count, {0.0, 0.0});
    for (std::size_t g = 0; g < count; ++g) {
        for (const auto& m : groups[g].members) {
            if (!in_range(m, p.size())) continue;
            const auto [y, x] = dihedral_parts(p[m[0]], p[m[1]], p[m[2]], p[m[3]]);
            const double degrees = atan2_quadrant(y, x) * quor_core::kRadToDeg<double>;
            series[g].push_back(degrees);
            // The sine and cosine of the angle are y / r and x / r; where that is undefined (both
            // parts 0, or not finite) they come from the angle itself.
            const double r = std::sqrt(y * y + x * x);
            if (r > 0.0 && std::isfinite(r)) {
                sums[g][0] += y / r;
                sums[g][1] += x / r;
            } else {
                sums[g][0] += std::sin(degrees * quor_core::kDegToRad<double>);
                sums[g][1] += std::cos(degrees * quor_core::kDegToRad<double>);
            }
        }
    }
}

BondValueMap single_bond_values(const std::vector<BondTermGroup>& groups, GroupSeries series) {
    return single_values<BondValueMap>(groups, std::move(series), [](const std::array<std::size_t, 2>& m) {
        return BondKey{std::min(m[0], m[1]), std::max(m[0], m[1])};
    });
}

AngleValueMap single_angle_values(const std::vector<AngleTermGroup>& groups, GroupSeries series) {
    return single_values<AngleValueMap>(groups, std::move(series), [](const AngleKey& m) { return m; });
}

DihedralValueMap single_dihedral_values(const std::vector<DihedralTermGroup>& groups, GroupSeries series) {
    return single_values<DihedralValueMap>(groups, std::move(series), [](const DihedralKey& m) { return m; });
}

DihedralUnitSums single_dihedral_unit_sums(const std::vector<DihedralTermGroup>& groups, const DihedralUnitSeries& sums) {
    DihedralUnitSums out;
    const std::size_t count = std::min(sums.size(), groups.size());
    for (std::size_t g = 0; g < count; ++g)
        if (groups[g].members.size() == 1) out[groups[g].members[0]] = sums[g];
    return out;
}

}  // namespace vorn_cg
