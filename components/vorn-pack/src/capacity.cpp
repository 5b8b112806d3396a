// Whether the molecules of a packing can fit the room they are given, told before anything is
// placed.
#include "vorn_pack/pack.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "quor_core/spatial_hash_grid.hpp"
#include "spatial_hash.hpp"

namespace vorn_pack {

namespace {

constexpr double kPi = 3.14159265358979323846;

double ball(double r) { return 4.0 / 3.0 * kPi * r * r * r; }

std::string figure(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", x);
    return text;
}

double exclusive_volume(std::span<const Row3> positions, std::span<const float> radii) {
    // Balls of their radii around the atoms of two molecules never overlap. Inside one molecule,
    // the atoms taken one by one whose balls miss every ball taken before give disjoint balls too,
    // so their volume is room no other molecule can use.
    const std::size_t n = std::min(positions.size(), radii.size());
    float largest = 0.0f;
    const float inf = std::numeric_limits<float>::infinity();
    Row3 lo{inf, inf, inf}, hi{-inf, -inf, -inf};
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isfinite(radii[i])) largest = std::max(largest, radii[i]);
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::fmin(lo[k], positions[i][k]);
            hi[k] = std::fmax(hi[k], positions[i][k]);
        }
    }
    if (!(largest > 0.0f)) return 0.0;
    quor_core::SpatialHashGrid taken(lo, hi, 2.0f * largest);
    double volume = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const float r = radii[i];
        if (!(r > 0.0f) || !std::isfinite(r)) continue;
        bool clear = true;
        for_each_neighbor(taken, positions[i], [&](std::size_t j) {
            const float reach = r + radii[j];
            clear = dist2(positions[i], positions[j]) >= reach * reach;
            return clear;
        });
        if (!clear) continue;
        taken.insert(i, positions[i]);
        volume += ball(r);
    }
    return volume;
}

}  // namespace

PackedMolecules measure_molecules(std::string name, std::uint64_t count, std::span<const Row3> positions,
                                  std::span<const float> radii) {
    PackedMolecules out{std::move(name), count, exclusive_volume(positions, radii), {}};
    if (!positions.empty()) {
        Row3 lo = positions[0], hi = positions[0];
        for (const Row3& p : positions)
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::fmin(lo[k], p[k]);
                hi[k] = std::fmax(hi[k], p[k]);
            }
        for (int k = 0; k < 3; ++k) out.extent[k] = hi[k] - lo[k];
    }
    return out;
}

std::optional<CapacityShortfall> capacity_shortfall(std::span<const PackedMolecules> kinds, const Row3& box, bool periodic,
                                              float reach) {
    double need = 0.0;
    std::uint64_t molecules = 0;
    std::size_t largest = 0;
    const auto share_of = [&](const PackedMolecules& m) {
        if (periodic)
            for (int k = 0; k < 3; ++k)
                if (!(m.extent[k] + 2.0f * reach <= box[k])) return 0.0;
        return static_cast<double>(m.count) * m.volume_each;
    };
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        need += share_of(kinds[i]);
        molecules += kinds[i].count;
        if (share_of(kinds[i]) > share_of(kinds[largest])) largest = i;
    }
    // A closed box holds the balls of the atoms at its faces too.
    double room = 1.0;
    for (int k = 0; k < 3; ++k) room *= static_cast<double>(box[k]) + (periodic ? 0.0 : 2.0 * reach);
    if (!(need > room)) return std::nullopt;
    const PackedMolecules& most = kinds[largest];
    return CapacityShortfall{largest, std::to_string(molecules) + " molecules need at least " + figure(need) + " A^3 (" + std::to_string(most.count) +
           " " + most.name + " at " + figure(most.volume_each) + " A^3 each" + (kinds.size() > 1 ? ", and the rest" : "") +
           "), more than the " + (periodic ? "periodic " : "") + "box of " + figure(box[0]) + " x " + figure(box[1]) + " x " +
           figure(box[2]) + " A holds (" + figure(room) +
           " A^3): atoms of different molecules stay at least the sum of their radii apart"};
}

}  // namespace vorn_pack
