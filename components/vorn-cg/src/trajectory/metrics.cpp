// Radius of gyration, Shrake–Rupley surface and van der Waals radii.

#include "vorn_cg/trajectory/metrics.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "quor_core/system.hpp"
#include "quor_core/ascii_text.hpp"
#include "quor_core/element_tables.hpp"
#include "quor_core/math.hpp"
#include "vorn_common/text_util.hpp"

namespace vorn_cg {

namespace {

constexpr double kGoldenAngle = 2.399963229728653;

std::optional<double> lookup(std::string_view upper) {
    const auto* row = quor_core::find_element_row(quor_core::element_tables::kSurfaceVdwRadiiNm, upper);
    return row ? std::optional<double>(row->value) : std::nullopt;
}



}  // namespace

void RunningMetricStats::push(double value) {
    if (std::isfinite(value)) values_.push_back(value);
}

std::optional<MetricSummary> RunningMetricStats::finish() {
    std::vector<double> values = std::move(values_);
    values_.clear();
    if (values.empty()) return std::nullopt;
    const double n = static_cast<double>(values.size());
    double sum = 0.0;
    for (double v : values) sum += v;
    const double mean = sum / n;
    double sq = 0.0;
    for (double v : values) sq += (v - mean) * (v - mean);
    return MetricSummary{mean, std::sqrt(sq / n), values.size()};
}

std::optional<double> radius_of_gyration(const std::vector<quor_core::Row3>& points,
                                         const std::optional<std::vector<double>>& weights) {
    if (points.empty()) return std::nullopt;
    auto weight = [&](std::size_t i) {
        if (!weights || i >= weights->size()) return 1.0;
        const double w = (*weights)[i];
        return std::isfinite(w) && w > 0.0 ? w : 1.0;
    };
    double total = 0.0;
    std::array<double, 3> centre{0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double w = weight(i);
        total += w;
        for (int k = 0; k < 3; ++k) centre[k] += w * static_cast<double>(points[i][k]);
    }
    for (double& c : centre) c /= total;
    double sum = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        double d2 = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double d = static_cast<double>(points[i][k]) - centre[k];
            d2 += d * d;
        }
        sum += weight(i) * d2;
    }
    return std::sqrt(sum / total);
}

std::vector<std::array<double, 3>> unit_sphere_points(std::size_t n) {
    std::vector<std::array<double, 3>> out(n);
    const double count = static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double y = 1.0 - 2.0 * (static_cast<double>(k) + 0.5) / count;
        const double r = std::sqrt(1.0 - y * y);
        const double phi = static_cast<double>(k) * kGoldenAngle;
        out[k] = {r * std::cos(phi), y, r * std::sin(phi)};
    }
    return out;
}

namespace {

using MetricsPoint = std::array<double, 3>;

double dist2(const MetricsPoint& a, const MetricsPoint& b) {
    double s = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double d = a[k] - b[k];
        s += d * d;
    }
    return s;
}

bool within_reach(const std::vector<MetricsPoint>& p, const std::vector<double>& expanded, std::size_t i, std::size_t j) {
    const double reach = expanded[i] + expanded[j];
    return reach > 0.0 && reach * reach > dist2(p[i], p[j]);
}

// Overlapping pairs of the surface computation, found through a grid of cells at least one largest
// reach wide, so that every overlapping pair lies in the same or adjacent cells. The pair test is
// the same as that of a scan over all pairs; only the order of each list differs. Points with a
// coordinate that is not finite overlap nothing (their distances are not numbers) and stay out of
// the grid.
// The overlapping partners of every point, one list after another.
struct Overlaps {
    std::vector<std::size_t> start;  // n + 1 offsets into `partners`
    std::vector<std::size_t> partners;
};

Overlaps overlapping_pairs(const std::vector<MetricsPoint>& p, const std::vector<double>& expanded) {
    const std::size_t n = p.size();
    Overlaps neighbours{std::vector<std::size_t>(n + 1, 0), {}};
    double largest = 0.0;
    for (double r : expanded) largest = std::max(largest, r);
    if (!(largest > 0.0)) return neighbours;
    std::vector<std::size_t> placed;
    placed.reserve(n);
    MetricsPoint lo{0.0, 0.0, 0.0}, hi{0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(p[i][0]) || !std::isfinite(p[i][1]) || !std::isfinite(p[i][2])) continue;
        for (int k = 0; k < 3; ++k) {
            lo[k] = placed.empty() ? p[i][k] : std::min(lo[k], p[i][k]);
            hi[k] = placed.empty() ? p[i][k] : std::max(hi[k], p[i][k]);
        }
        placed.push_back(i);
    }
    // The margin keeps a pair just within reach from landing two cells apart through rounding.
    double cell = 2.0 * largest * (1.0 + 1e-6);
    std::array<std::size_t, 3> dims{1, 1, 1};
    const double cap = 2.0 * static_cast<double>(placed.size()) + 8.0;
    for (;;) {
        double total = 1.0;
        for (int k = 0; k < 3; ++k) total *= std::floor((hi[k] - lo[k]) / cell) + 1.0;
        if (total <= cap) break;
        cell *= 2.0;
    }
    for (int k = 0; k < 3; ++k) dims[k] = static_cast<std::size_t>(std::floor((hi[k] - lo[k]) / cell)) + 1;
    auto coord = [&](std::size_t i, int k) {
        return std::min(static_cast<std::size_t>(std::floor((p[i][k] - lo[k]) / cell)), dims[k] - 1);
    };
    std::vector<std::size_t> cell_of(n, 0), start(dims[0] * dims[1] * dims[2] + 1, 0), order(placed.size());
    for (std::size_t i : placed) {
        cell_of[i] = (coord(i, 2) * dims[1] + coord(i, 1)) * dims[0] + coord(i, 0);
        ++start[cell_of[i] + 1];
    }
    for (std::size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i : placed) order[fill[cell_of[i]]++] = i;

    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t i : placed) {
        const std::array<std::size_t, 3> c{coord(i, 0), coord(i, 1), coord(i, 2)};
        for (std::size_t z = c[2] > 0 ? c[2] - 1 : 0; z <= std::min(c[2] + 1, dims[2] - 1); ++z)
            for (std::size_t y = c[1] > 0 ? c[1] - 1 : 0; y <= std::min(c[1] + 1, dims[1] - 1); ++y)
                for (std::size_t x = c[0] > 0 ? c[0] - 1 : 0; x <= std::min(c[0] + 1, dims[0] - 1); ++x) {
                    const std::size_t id = (z * dims[1] + y) * dims[0] + x;
                    for (std::size_t m = start[id]; m < start[id + 1]; ++m) {
                        const std::size_t j = order[m];
                        if (j > i && within_reach(p, expanded, i, j)) pairs.emplace_back(i, j);
                    }
                }
    }
    for (const auto& [i, j] : pairs) ++neighbours.start[i + 1], ++neighbours.start[j + 1];
    for (std::size_t i = 1; i <= n; ++i) neighbours.start[i] += neighbours.start[i - 1];
    neighbours.partners.resize(neighbours.start[n]);
    std::vector<std::size_t> next(neighbours.start.begin(), neighbours.start.end() - 1);
    for (const auto& [i, j] : pairs) {
        neighbours.partners[next[i]++] = j;
        neighbours.partners[next[j]++] = i;
    }
    return neighbours;
}

// A neighbour as the burial test reads it: centre and squared expanded radius side by side.
struct Occluder {
    MetricsPoint centre;
    double radius2;
};

// The sphere points split into small regions, each by the direction nearest to its points, with
// a bound on the distance of every point of the region from that direction, so that a neighbour
// can be judged for a whole region at once: burying all of its points, none of them, or some.
// Directions and bounds are kept column by column for the judging loop.
struct SphereRegions {
    std::vector<double> x, y, z, spread;
    std::vector<std::vector<MetricsPoint>> points;
};

// Nothing for few points or for points off the unit sphere, where the plain test is used.
std::optional<SphereRegions> sphere_regions(const std::vector<MetricsPoint>& sphere) {
    if (sphere.size() < 64) return std::nullopt;
    for (const auto& s : sphere) {
        const double norm2 = s[0] * s[0] + s[1] * s[1] + s[2] * s[2];
        if (!(std::abs(norm2 - 1.0) <= 1e-9)) return std::nullopt;
    }
    const auto directions =
        unit_sphere_points(std::min<std::size_t>(1024, static_cast<std::size_t>(2.0 * std::sqrt(static_cast<double>(sphere.size())))));
    std::vector<std::vector<MetricsPoint>> parts(directions.size());
    for (const auto& s : sphere) {
        std::size_t best = 0;
        double best_dot = -2.0;
        for (std::size_t g = 0; g < directions.size(); ++g) {
            const auto& c = directions[g];
            const double dot = c[0] * s[0] + c[1] * s[1] + c[2] * s[2];
            if (dot > best_dot) best_dot = dot, best = g;
        }
        parts[best].push_back(s);
    }
    SphereRegions out;
    for (std::size_t g = 0; g < directions.size(); ++g) {
        if (parts[g].empty()) continue;
        double far = 0.0;
        for (const auto& s : parts[g]) far = std::max(far, std::sqrt(dist2(s, directions[g])));
        out.x.push_back(directions[g][0]);
        out.y.push_back(directions[g][1]);
        out.z.push_back(directions[g][2]);
        out.spread.push_back(far * (1.0 + 1e-9) + 1e-12);
        out.points.push_back(std::move(parts[g]));
    }
    return out;
}

// For one cap: marks the regions whose every point lies above `all_above` along `axis` in `all`,
// and sets `bit` in `some` for those with a point at or above `some_above`.
__attribute__((target_clones("avx2", "default"))) void judge_regions(const SphereRegions& regions, const MetricsPoint& axis, double all_above, double some_above, std::uint64_t bit,
                   std::uint64_t* __restrict all, std::uint64_t* __restrict some) {
    const double* __restrict x = regions.x.data();
    const double* __restrict y = regions.y.data();
    const double* __restrict z = regions.z.data();
    const double* __restrict spread = regions.spread.data();
    const double ax = axis[0], ay = axis[1], az = axis[2];
    for (std::size_t g = 0, count = regions.spread.size(); g < count; ++g) {
        const double along = x[g] * ax + y[g] * ay + z[g] * az;
        all[g] |= along - spread[g] > all_above ? 1 : 0;
        some[g] |= along + spread[g] >= some_above ? bit : 0;
    }
}

// How neighbour k of a sphere of radius r covers it: sphere point s is buried exactly when
// s . axis > cos_cap, up to the rounding of the point test, which `margin` bounds from above (it
// grows with the coordinates' magnitude, `scale`, and as the centres come close). A neighbour at
// the same centre, or any value that is not finite, leaves it unjudged: tested point by point.
struct Cap {
    MetricsPoint axis{0.0, 0.0, 0.0};
    double cos_cap = 0.0;
    double margin = 0.0;
    bool judged = false;
};

Cap cap_of(const MetricsPoint& centre, double r, const MetricsPoint& other, double other_r, double scale) {
    Cap cap;
    const double d = std::sqrt(dist2(centre, other));
    if (!(d > 0.0) || !std::isfinite(d)) return cap;
    for (int k = 0; k < 3; ++k) cap.axis[k] = (other[k] - centre[k]) / d;
    cap.cos_cap = (d * d + r * r - other_r * other_r) / (2.0 * d * r);
    const double size = scale + r + d + other_r;
    cap.margin = 1e-6 + 64.0 * std::numeric_limits<double>::epsilon() * size * size / (r * d);
    cap.judged = std::isfinite(cap.cos_cap) && std::isfinite(cap.margin);
    return cap;
}

}  // namespace

std::optional<double> shrake_rupley_sasa_with_points(const std::vector<quor_core::Row3>& points,
                                                     const std::vector<double>& radii,
                                                     const std::vector<std::array<double, 3>>& sphere_points,
                                                     double probe_radius) {
    if (points.empty() || radii.size() != points.size() || sphere_points.empty()) return std::nullopt;
    if (!std::isfinite(probe_radius) || probe_radius < 0.0) return std::nullopt;
    for (double r : radii)
        if (!std::isfinite(r) || r < 0.0) return std::nullopt;

    const std::size_t n = points.size();
    std::vector<double> expanded(n);
    for (std::size_t i = 0; i < n; ++i) expanded[i] = radii[i] + probe_radius;
    std::vector<MetricsPoint> p(n);
    double scale = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = {static_cast<double>(points[i][0]), static_cast<double>(points[i][1]), static_cast<double>(points[i][2])};
        for (double v : p[i])
            if (std::isfinite(v)) scale = std::max(scale, std::abs(v));
    }
    const auto neighbours = overlapping_pairs(p, expanded);
    const auto regions = sphere_regions(sphere_points);

    // A sphere point is buried when any neighbour covers it, so neighbours that provably bury a
    // whole region of points, or provably none of it, settle the region without the point test,
    // and the rest may be tried in any order: those reaching deepest towards the centre first,
    // and the one that buried the previous point before the others. The count, and so the area,
    // is that of the point test against every neighbour in index order.
    double total = 0.0;
    const double count = static_cast<double>(sphere_points.size());
    std::vector<std::pair<double, std::size_t>> by_depth;
    std::vector<Occluder> near, trial;
    std::vector<Cap> caps;
    std::vector<std::size_t> candidates;
    std::vector<std::uint64_t> maybe;
    std::vector<std::uint64_t> covered;
    auto buries = [](const Occluder& o, const MetricsPoint& q) { return o.radius2 > dist2(q, o.centre); };
    for (std::size_t i = 0; i < n; ++i) {
        const double r = expanded[i];
        if (!(r > 0.0)) continue;
        const MetricsPoint& centre = p[i];
        by_depth.clear();
        for (std::size_t m = neighbours.start[i]; m < neighbours.start[i + 1]; ++m) {
            const std::size_t k = neighbours.partners[m];
            by_depth.emplace_back(std::sqrt(dist2(centre, p[k])) - expanded[k], k);
        }
        std::sort(by_depth.begin(), by_depth.end());
        near.clear();
        caps.clear();
        for (const auto& [depth, k] : by_depth) {
            near.push_back({p[k], expanded[k] * expanded[k]});
            if (regions) caps.push_back(cap_of(centre, r, p[k], expanded[k], scale));
        }
        // Accessible points of `group` against the neighbours listed in `candidates`.
        auto open_points = [&](const std::vector<MetricsPoint>& group) {
            trial.clear();
            for (std::size_t k : candidates) trial.push_back(near[k]);
            std::size_t open = 0, last = 0;
            for (const auto& s : group) {
                const MetricsPoint q{centre[0] + r * s[0], centre[1] + r * s[1], centre[2] + r * s[2]};
                if (!trial.empty() && buries(trial[last], q)) continue;
                bool buried = false;
                for (std::size_t c = 0; c < trial.size(); ++c) {
                    if (c != last && buries(trial[c], q)) {
                        buried = true;
                        last = c;
                        break;
                    }
                }
                if (!buried) ++open;
            }
            return open;
        };

        std::size_t accessible = 0;
        if (!regions) {
            candidates.resize(near.size());
            for (std::size_t k = 0; k < near.size(); ++k) candidates[k] = k;
            accessible = open_points(sphere_points);
        } else {
            // Per region, one bit per neighbour (in trial order) that may bury some of its points,
            // and whether one buries all of them.
            constexpr double kSlack = 1e-12;
            const std::size_t count_regions = regions->spread.size(), words = (near.size() + 63) / 64;
            maybe.assign(count_regions * words, 0);
            covered.assign(count_regions, 0);
            std::uint64_t* all = covered.data();
            for (std::size_t k = 0; k < near.size(); ++k) {
                const Cap& cap = caps[k];
                std::uint64_t* some = maybe.data() + (k / 64) * count_regions;
                const std::uint64_t bit = std::uint64_t{1} << (k % 64);
                if (!cap.judged) {
                    for (std::size_t g = 0; g < count_regions; ++g) some[g] |= bit;
                    continue;
                }
                const double all_above = cap.cos_cap + cap.margin + kSlack, some_above = cap.cos_cap - cap.margin - kSlack;
                judge_regions(*regions, cap.axis, all_above, some_above, bit, all, some);
            }
            for (std::size_t g = 0; g < count_regions; ++g) {
                if (all[g]) continue;
                candidates.clear();
                for (std::size_t w = 0; w < words; ++w)
                    for (std::uint64_t bits = maybe[w * count_regions + g]; bits != 0; bits &= bits - 1)
                        candidates.push_back(64 * w + static_cast<std::size_t>(std::countr_zero(bits)));
                accessible += candidates.empty() ? regions->points[g].size() : open_points(regions->points[g]);
            }
        }
        total += (4.0 * quor_core::kPi<double>) * r * r * static_cast<double>(accessible) / count;
    }
    return total;
}

std::optional<double> radius_from_symbol_nm(std::string_view symbol) {
    const std::string_view trimmed = quor_core::trim_ascii(symbol);
    if (trimmed.empty()) return std::nullopt;
    std::string text(trimmed);
    for (char& c : text) c = quor_core::ascii_upper(c);
    return lookup(text);
}

std::optional<double> system_atom_vdw_radius_nm(const quor_core::System& system, std::size_t atom) {
    if (atom >= system.n_atoms()) return std::nullopt;
    if (atom < system.element_ids().size()) {
        if (const auto r = radius_from_symbol_nm(system.atom_symbol(atom))) return r;
    }
    const auto name = system.resolve(system.atom_name_ids()[atom]);
    if (!name) return std::nullopt;
    std::string letters;
    for (char c : quor_core::trim_ascii(*name))
        if (quor_core::is_ascii_letter(c)) letters.push_back(quor_core::ascii_upper(c));
    if (letters.empty()) return std::nullopt;
    if (const auto r = lookup(std::string_view(letters).substr(0, 2))) return r;
    return lookup(std::string_view(letters).substr(0, 1));
}

std::optional<double> radius_from_exact_element_name_nm(std::string_view name) {
    const std::string_view trimmed = quor_core::trim_ascii(name);
    for (char c : trimmed)
        if (!quor_core::is_ascii_letter(c)) return std::nullopt;
    return radius_from_symbol_nm(trimmed);
}

}  // namespace vorn_cg
