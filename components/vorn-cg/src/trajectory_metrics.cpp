// Radius of gyration, Shrake–Rupley surface and van der Waals radii.

#include "vorn_cg/trajectory_metrics.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "quor_core/system.hpp"
#include "text_util.hpp"

namespace vorn_cg {

namespace {

constexpr double kGoldenAngle = 2.399963229728653;
constexpr double kFourPi = 12.566370614359172;

constexpr std::pair<const char*, double> kRadiiNm[] = {
    {"H", 0.12},   {"C", 0.17},   {"N", 0.155},  {"O", 0.152}, {"F", 0.147},  {"P", 0.18},
    {"S", 0.18},   {"FE", 0.194}, {"CL", 0.175}, {"BR", 0.185}, {"I", 0.198}, {"NA", 0.227},
    {"K", 0.275},  {"MG", 0.173}, {"CA", 0.231}, {"ZN", 0.139},
};

std::optional<double> lookup(std::string_view upper) {
    for (const auto& [symbol, radius] : kRadiiNm)
        if (upper == symbol) return radius;
    return std::nullopt;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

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
    auto dist2 = [](const std::array<double, 3>& a, const quor_core::Row3& b) {
        double s = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double d = a[k] - static_cast<double>(b[k]);
            s += d * d;
        }
        return s;
    };
    auto widen = [](const quor_core::Row3& p) {
        return std::array<double, 3>{static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
    };

    // Pairs are visited with i ascending, so every list is filled in ascending order.
    std::vector<std::vector<std::size_t>> neighbours(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto pi = widen(points[i]);
        for (std::size_t j = i + 1; j < n; ++j) {
            const double reach = expanded[i] + expanded[j];
            if (reach > 0.0 && reach * reach > dist2(pi, points[j])) {
                neighbours[i].push_back(j);
                neighbours[j].push_back(i);
            }
        }
    }

    double total = 0.0;
    const double count = static_cast<double>(sphere_points.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double r = expanded[i];
        if (!(r > 0.0)) continue;
        const auto centre = widen(points[i]);
        std::size_t accessible = 0;
        for (const auto& s : sphere_points) {
            const std::array<double, 3> q{centre[0] + r * s[0], centre[1] + r * s[1], centre[2] + r * s[2]};
            bool buried = false;
            for (std::size_t k : neighbours[i]) {
                if (expanded[k] * expanded[k] > dist2(q, points[k])) {
                    buried = true;
                    break;
                }
            }
            if (!buried) ++accessible;
        }
        total += kFourPi * r * r * static_cast<double>(accessible) / count;
    }
    return total;
}

std::optional<double> radius_from_symbol_nm(std::string_view symbol) {
    const std::string_view trimmed = detail::trim(symbol);
    if (trimmed.empty()) return std::nullopt;
    std::string text(trimmed);
    for (char& c : text) c = upper(c);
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
    for (char c : detail::trim(*name))
        if (is_ascii_letter(c)) letters.push_back(upper(c));
    if (letters.empty()) return std::nullopt;
    if (const auto r = lookup(std::string_view(letters).substr(0, 2))) return r;
    return lookup(std::string_view(letters).substr(0, 1));
}

std::optional<double> radius_from_exact_element_name_nm(std::string_view name) {
    const std::string_view trimmed = detail::trim(name);
    for (char c : trimmed)
        if (!is_ascii_letter(c)) return std::nullopt;
    return radius_from_symbol_nm(trimmed);
}

}  // namespace vorn_cg
