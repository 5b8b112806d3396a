// Virtual-site construction with GROMACS's definitions.

#include "vorn_cg/trajectory/virtual_sites.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "vorn_cg/error.hpp"
#include "quor_core/math.hpp"

namespace vorn_cg {

namespace {

using V = std::array<float, 3>;

// Returns v scaled to length 1, or throws when the length is at or below the bound. The test is
// written as a negated "greater than" so that a NaN length throws too instead of being divided by.
V unit(const V& v) {
    const float len = std::sqrt(quor_core::dot(v, v));
    if (!(len > 1.1920929e-7f)) throw CgError("virtual site definition uses a zero-length vector");
    return quor_core::scale(v, 1.0f / len);
}

std::string one_based(std::size_t i) { return std::to_string(i + 1); }

// What a fixed-size construction takes: an exact number of defining beads and a minimum number of
// parameters.
struct Construction {
    std::size_t beads;
    std::size_t parameters;
};

// Doubles as the support test: apply_virtual_sites rejects a kind and function pair that gives
// nullopt here. Kind "n" is absent because its bead count is free, so callers must handle it
// before asking.
std::optional<Construction> construction_of(const std::string& kind, unsigned function) {
    if (kind == "2" && (function == 1 || function == 2)) return Construction{2, 1};
    if (kind == "3" && (function == 1 || function == 2 || function == 3)) return Construction{3, 2};
    if (kind == "3" && function == 4) return Construction{3, 3};
    if (kind == "4" && function == 2) return Construction{4, 3};
    return std::nullopt;
}

// Falls back to 1.0 when there are no masses, the bead is past their end, or the mass is zero,
// negative or not finite. With masses {72, 0} the two beads therefore weigh 72 and 1, and no bead
// drops out of a centre for lack of a mass.
double mass_of(std::size_t bead, const std::optional<std::vector<double>>& masses) {
    if (masses && bead < masses->size()) {
        const double m = (*masses)[bead];
        if (std::isfinite(m) && m > 0.0) return m;
    }
    return 1.0;
}

// Weighted mean position, summed in double and narrowed to float at the end. `weights` must be at
// least as long as `beads`, and the bead indices must be valid for `x`; neither is checked here.
// Beads at 0 and 3 with weights 1 and 2 give 6 / 3 = 2.
V centre(const std::vector<V>& x, const std::vector<std::size_t>& beads, const std::vector<double>& weights) {
    double sx = 0.0, sy = 0.0, sz = 0.0, total = 0.0;
    for (std::size_t n = 0; n < beads.size(); ++n) {
        const double w = weights[n];
        // A skipped weight counts in neither the sums nor the total, so weights {2, -1} return the
        // first bead's position.
        if (!(std::isfinite(w) && w > 0.0)) continue;
        const V& p = x[beads[n]];
        sx += w * p[0];
        sy += w * p[1];
        sz += w * p[2];
        total += w;
    }
    // Reached when `beads` is empty or every weight was skipped; it prevents a division by zero.
    if (!(total > 0.0)) throw CgError("virtual site center has zero total weight");
    return {static_cast<float>(sx / total), static_cast<float>(sy / total), static_cast<float>(sz / total)};
}

// Computes one site from coordinates already in `x`. Bead indices, bead count and parameter count
// are read unchecked for the fixed kinds, so the checks in apply_virtual_sites must run first.
V construct(const VirtualSiteTerm& t, const std::vector<V>& x, const std::optional<std::vector<double>>& masses) {
    if (t.kind == "n") {
        if (t.defining_beads.empty()) throw CgError("virtual site " + one_based(t.site) + " requires defining beads");
        if (t.function == 3 && t.parameters.size() != t.defining_beads.size())
            throw CgError("virtual_sitesn function 3 for site " + one_based(t.site) +
                          " requires one weight per defining bead");
        std::vector<double> weights;
        weights.reserve(t.defining_beads.size());
        for (std::size_t n = 0; n < t.defining_beads.size(); ++n) {
            // Function 3 is GROMACS's centre of weights: the weights alone, not weight × mass.
            if (t.function == 1) weights.push_back(1.0);
            else if (t.function == 2) weights.push_back(mass_of(t.defining_beads[n], masses));
            else weights.push_back(t.parameters[n]);
        }
        return centre(x, t.defining_beads, weights);
    }

    std::vector<float> p(t.parameters.begin(), t.parameters.end());
    const V& xi = x[t.defining_beads[0]];
    const V& xj = x[t.defining_beads[1]];
    const V rij = quor_core::sub(xj, xi);
    if (t.kind == "2") {
        // Linear interpolation: p[0] = 0.25 with beads at 0 and 4 gives 1. Function 2 below takes
        // p[0] as a distance instead, so the same input gives 0.25.
        if (t.function == 1) return quor_core::add(quor_core::scale(xi, 1.0f - p[0]), quor_core::scale(xj, p[0]));
        return quor_core::add(xi, quor_core::scale(unit(rij), p[0]));
    }
    const V& xk = x[t.defining_beads[2]];
    const V rik = quor_core::sub(xk, xi);
    const V rjk = quor_core::sub(xk, xj);
    if (t.kind == "3") {
        switch (t.function) {
            case 1: return quor_core::add(xi, quor_core::add(quor_core::scale(rij, p[0]), quor_core::scale(rik, p[1])));
            // Aims from xi at the point a fraction p[0] of the way from xj to xk, then goes the
            // distance p[1] along that direction.
            case 2: return quor_core::add(xi, quor_core::scale(unit(quor_core::add(rij, quor_core::scale(rjk, p[0]))), p[1]));
            case 3: {
                const float theta = p[0] * quor_core::kDegToRad<float>;
                // Removes from rjk its part along rij, leaving the in-plane direction on xk's
                // side: rij (1,0,0) and rjk (1,2,0) give (0,2,0). Coincident xi and xj make this
                // 0/0, but unit(rij) then throws before the result is used.
                const V perp = quor_core::sub(rjk, quor_core::scale(rij, quor_core::dot(rij, rjk) / quor_core::dot(rij, rij)));
                const V uij = unit(rij);
                const V up = unit(perp);
                return quor_core::add(xi, quor_core::add(quor_core::scale(uij, p[1] * std::cos(theta)), quor_core::scale(up, p[1] * std::sin(theta))));
            }
            // Function 4: the in-plane sum of function 1 plus a step out of the plane. The cross
            // product has the dimension of length squared, so p[2] is an inverse length.
            default: return quor_core::add(xi, quor_core::add(quor_core::add(quor_core::scale(rij, p[0]), quor_core::scale(rik, p[1])), quor_core::scale(quor_core::cross(rij, rik), p[2])));
        }
    }
    const V ril = quor_core::sub(x[t.defining_beads[3]], xi);
    // Normal of the plane through xj and the points reached by scaling rik by p[0] and ril by
    // p[1]. The order of the factors fixes which side a positive p[2] lies on.
    const V m = quor_core::cross(quor_core::sub(quor_core::scale(rik, p[0]), rij), quor_core::sub(quor_core::scale(ril, p[1]), rij));
    return quor_core::add(xi, quor_core::scale(unit(m), p[2]));
}

}  // namespace

// Centre of mass under the mass_of fallback, hence the plain geometric centre without masses. An
// empty `beads` throws.
std::array<float, 3> weighted_center(const std::vector<std::array<float, 3>>& coordinates,
                                     const std::vector<std::size_t>& beads,
                                     const std::optional<std::vector<double>>& masses) {
    std::vector<double> weights;
    for (std::size_t b : beads) weights.push_back(mass_of(b, masses));
    return centre(coordinates, beads, weights);
}

// Modifies `x` in place. If a term throws, the growth and the sites placed before it remain.
void apply_virtual_sites(std::vector<std::array<float, 3>>& x, const BondedTermSet& terms,
                         const std::optional<std::vector<double>>& masses) {
    if (terms.virtual_sites.empty()) return;
    // Only site indices drive the growth: 9 coordinates with sites 9 and 11 become 12,
    // zero-filled. Existing entries are kept and `x` never shrinks.
    std::size_t needed = 0;
    for (const VirtualSiteTerm& t : terms.virtual_sites) needed = std::max(needed, t.site + 1);
    if (x.size() < needed) x.resize(needed, V{0.0f, 0.0f, 0.0f});

    // Terms run in list order and each result is stored before the next is built, so a site
    // defined by another site must come after it; otherwise it reads the earlier or zero
    // coordinates.
    for (const VirtualSiteTerm& t : terms.virtual_sites) {
        for (std::size_t b : t.defining_beads)
            if (b >= x.size())
                throw CgError("virtual site " + one_based(t.site) + " uses defining bead " + one_based(b) +
                              " but mapped coordinate count is " + std::to_string(x.size()));
        if (t.kind.size() != 1 || (t.kind != "n" && !construction_of(t.kind, t.function)) ||
            (t.kind == "n" && (t.function < 1 || t.function > 3)))
            throw CgError("unsupported virtual site kind virtual_sites" + t.kind + " function " +
                          std::to_string(t.function));
        if (t.kind != "n") {
            const Construction c = *construction_of(t.kind, t.function);
            if (t.defining_beads.size() != c.beads)
                throw CgError("virtual site " + one_based(t.site) + " requires " + std::to_string(c.beads) +
                              " defining beads");
            // Surplus parameters are accepted and ignored, whereas the bead count above must match
            // exactly.
            if (t.parameters.size() < c.parameters)
                throw CgError("virtual site " + one_based(t.site) + " requires " + std::to_string(c.parameters) +
                              " parameters");
        }
        x[t.site] = construct(t, x, masses);
    }
}

}  // namespace vorn_cg
