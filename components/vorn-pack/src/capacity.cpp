// Whether the molecules of a packing can fit the room they are given, told before anything is
// placed.
#include "vorn_pack/pack.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "quor_core/spatial_hash_grid.hpp"
#include "spatial_hash.hpp"
#include "quor_core/math.hpp"

namespace vorn_pack {

namespace {

double ball(double r) { return 4.0 / 3.0 * quor_core::kPi<double> * r * r * r; }

std::string figure(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", x);
    return text;
}

// Points of a cubic lattice (spacing 0.2) inside the unit ball: a ball of radius r around an atom
// is sampled by these points scaled by r.
const std::vector<Row3>& unit_ball_points() {
    static const std::vector<Row3> points = [] {
        std::vector<Row3> out;
        constexpr int n = 5;  // 0.2 spacing, cell centres from -0.9 to 0.9
        for (int x = -n; x < n; ++x)
            for (int y = -n; y < n; ++y)
                for (int z = -n; z < n; ++z) {
                    const Row3 p{(x + 0.5f) / n, (y + 0.5f) / n, (z + 0.5f) / n};
                    if (p[0] * p[0] + p[1] * p[1] + p[2] * p[2] <= 1.0f) out.push_back(p);
                }
        return out;
    }();
    return points;
}

double union_volume(std::span<const Row3> positions, std::span<const float> radii) {
    // The volume of the union of balls of their radii around the atoms: each ball adds the share
    // of its lattice points that no ball taken before it covers.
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
    const std::vector<Row3>& unit = unit_ball_points();
    quor_core::SpatialHashGrid taken(lo, hi, 2.0f * largest);
    std::vector<std::size_t> near;
    double volume = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const float r = radii[i];
        if (!(r > 0.0f) || !std::isfinite(r)) continue;
        near.clear();
        for_each_neighbor(taken, positions[i], [&](std::size_t j) {
            const float reach = r + radii[j];
            if (quor_core::squared_distance(positions[i], positions[j]) < reach * reach) near.push_back(j);
            return true;
        });
        std::size_t open = unit.size();
        if (!near.empty()) {
            open = 0;
            for (const Row3& u : unit) {
                const Row3 q{positions[i][0] + r * u[0], positions[i][1] + r * u[1], positions[i][2] + r * u[2]};
                const bool covered = std::any_of(near.begin(), near.end(),
                                                 [&](std::size_t j) { return quor_core::squared_distance(q, positions[j]) < radii[j] * radii[j]; });
                if (!covered) ++open;
            }
        }
        taken.insert(i, positions[i]);
        volume += ball(r) * static_cast<double>(open) / static_cast<double>(unit.size());
    }
    return volume;
}

// The most of a room that molecules placed at random and pushed apart fill. Equal hard balls
// jam at 64% (random close packing); bodies made of several balls fit a little more (Packmol
// fits 710 waters at 2 A in a 20 A box, 64.1% of the room, and gives up at 720), so the bound
// keeps a margin above that and still refuses the packings no program solves.
constexpr double kRandomPackingShare = 0.68;

std::optional<CapacityShortfall> shortfall(std::span<const PackedMolecules> kinds, const std::vector<std::size_t>& members,
                                           const std::vector<double>& shares, double room, const std::string& where) {
    double need = 0.0;
    std::uint64_t molecules = 0;
    std::size_t largest = members.front();
    for (const std::size_t i : members) {
        need += shares[i];
        molecules += kinds[i].count;
        if (shares[i] > shares[largest]) largest = i;
    }
    // A lone molecule is not packed among others: it needs only its own body's room.
    if (molecules == 1) need *= kRandomPackingShare;
    if (!(need > room)) return std::nullopt;
    const PackedMolecules& most = kinds[largest];
    return CapacityShortfall{largest, std::to_string(molecules) + " molecules need at least " + figure(need) + " A^3 (" +
                                          std::to_string(most.count) + " " + most.name + " at " +
                                          figure(most.volume_each * (molecules == 1 ? kRandomPackingShare : 1.0)) +
                                          " A^3 each" + (members.size() > 1 ? ", and the rest" : "") + "), more than " + where +
                                          " holds (" + figure(room) +
                                          " A^3): atoms of different molecules stay at least the tolerance apart, and "
                                          "molecules packed at random fill at most " +
                                          figure(100.0 * kRandomPackingShare) + "% of the room around their atoms"};
}

}  // namespace

PackedMolecules measure_molecules(std::string name, std::uint64_t count, std::span<const Row3> positions,
                                  std::span<const float> radii) {
    PackedMolecules out{std::move(name), count, union_volume(positions, radii) / kRandomPackingShare, {}};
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
    if (kinds.empty()) return std::nullopt;
    std::vector<double> shares;
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const PackedMolecules& m = kinds[i];
        bool counted = true;
        if (periodic)
            for (int k = 0; k < 3; ++k) counted = counted && m.extent[k] + 2.0f * reach <= box[k];
        shares.push_back(counted ? static_cast<double>(m.count) * m.volume_each : 0.0);
        members.push_back(i);
    }
    // A closed box holds the balls of the atoms at its faces too.
    double room = 1.0;
    for (int k = 0; k < 3; ++k) room *= static_cast<double>(box[k]) + (periodic ? 0.0 : 2.0 * reach);
    return shortfall(kinds, members, shares, room,
                     std::string("the ") + (periodic ? "periodic " : "") + "box of " + figure(box[0]) + " x " + figure(box[1]) +
                         " x " + figure(box[2]) + " A");
}

std::optional<CapacityShortfall> region_shortfall(std::span<const PackedMolecules> kinds, std::span<const std::size_t> members,
                                                  double room, const std::string& region) {
    if (members.empty()) return std::nullopt;
    std::vector<double> shares(kinds.size(), 0.0);
    for (const std::size_t i : members) shares[i] = static_cast<double>(kinds[i].count) * kinds[i].volume_each;
    return shortfall(kinds, std::vector<std::size_t>(members.begin(), members.end()), shares, room, region);
}

}  // namespace vorn_pack
