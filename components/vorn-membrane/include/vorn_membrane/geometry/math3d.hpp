#pragma once
// Cell and box arithmetic of the membrane builder: the system's cell vectors, the axis-aligned
// placement box, fractional margins, random and lattice points in a cell, the point-in-cell test
// and the periodic squared distance. Single precision, ångström and degrees. Nothing here
// reports an error: a cell that cannot be built falls back as each operation states.

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quor_core/cancel.hpp"
#include "quor_core/math.hpp"
#include "vorn_membrane/contract/request.hpp"
#include "vorn_membrane/streams.hpp"

namespace vorn_membrane {

using CellVectors = std::array<Triple, 3>;

// Vectors of a unit cell (a, b, c, alpha, beta, gamma), or the message why none exists.
std::variant<CellVectors, std::string> unit_cell_vectors(const std::array<float, 6>& cell);

// The system's box vectors, else the vectors of a convertible unit cell, else nothing.
std::optional<CellVectors> distance_box_vectors(const BuildSystem& system);

// Per-axis extent of the cell's corners, or the box size without a cell.
Triple placement_box_size_angstrom(const BuildSystem& system);

// r as a fraction of the cell thickness along each vector; nothing for a degenerate cell.
std::optional<Triple> fractional_margin_for_radius(const CellVectors& cell, float r);

// A uniform point of the cell kept r away from its faces (three draws unless the cell is
// degenerate, which gives the centre and draws nothing).
Triple random_cell_center(const Triple& centre, const CellVectors& cell, SeededStream& stream, float r);

// Lattice points of spacing d in the cell kept margin_radius from its faces: offsets, then c,
// then b, then a fastest.
std::vector<Triple> cell_center_candidates(const Triple& centre, const CellVectors& cell,
                                           const std::vector<Triple>& offsets, float margin_radius, float d);

// Whether the point lies in the cell shrunk by r (faces inclusive).
bool point_inside_vector_cell(const Triple& point, const Triple& centre, const CellVectors& cell, float r);

// Squared minimum-image distance under the system's periodic axes and cell.
float squared_distance3_for_system(const Triple& p, const Triple& q, const BuildSystem& system);

// The same with the periodic flags and cell resolved once, for loops over many pairs.
class SystemDistance {
public:
    explicit SystemDistance(const BuildSystem& system);
    float squared(const Triple& p, const Triple& q) const {
        Triple d{p[0] - q[0], p[1] - q[1], p[2] - q[2]};
        if (lattice_) return squared_in_cell(d);
        // Nearest image along each wrapped axis of the box; a half period either way gives the
        // same length.
        for (int k = 0; k < 3; ++k)
            if (wrap_[k] != 0.0f) {
                const float periods = d[k] / wrap_[k];
                // Rounded by truncation after a half step away from zero (no library call) while
                // the count fits an integer.
                const float n = std::fabs(periods) < 1e9f ? static_cast<float>(static_cast<std::int64_t>(periods + std::copysign(0.5f, periods)))
                                                          : std::nearbyint(periods);
                d[k] -= wrap_[k] * n;
            }
        return quor_core::dot(d, d);
    }
    bool any_periodic() const { return periodic_[0] || periodic_[1] || periodic_[2]; }

private:
    friend class PeriodicGrid;
    float squared_in_cell(Triple d) const;
    Triple wrap_{};  // box length of each wrapped axis without a cell, 0 elsewhere
    std::array<bool, 3> periodic_{};
    Triple box_{};
    std::optional<CellVectors> cell_;
    Triple inv_[3]{};  // rows b x c, c x a, a x b divided by the signed volume
    bool lattice_ = false;
};

// Cells of at least a given size in the frame of a system's distance: along a periodic axis the
// cells wrap, so every point closer than the cell size to a query (minimum image) lies in one of
// the 27 cells around the query's cell. Holds point indices; callers keep the positions. Every
// clearance test of the builder goes through it, so its queries poll the cancellation check, once
// per kQueriesPerCancelPoll.
class PeriodicGrid {
public:
    // Nothing when a periodic axis holds fewer than three cells (callers then scan everything),
    // unless `few_cells` allows one or two cells along such an axis: the cells around a query
    // then repeat, and each is visited once.
    static std::optional<PeriodicGrid> make(const SystemDistance& distance, float cell_size, bool few_cells = false);

    void insert(std::size_t index, const Triple& p);
    // Calls f(indices) for each cell around p that holds points (each cell once; the 27 cells
    // around p's cell, fewer where a periodic axis has fewer than three).
    template <class F>
    void for_each_near_cell(const Triple& p, F&& f) const {
        poll_.tick();
        const Key k = key_of(p);
        Key seen[27];
        int count = 0;
        for (int i = -1; i <= 1; ++i)
            for (int j = -1; j <= 1; ++j)
                for (int l = -1; l <= 1; ++l) {
                    Key n{};
                    if (!neighbour(k, i, j, l, n)) continue;
                    if (repeats_) {
                        bool again = false;
                        for (int s = 0; s < count && !again; ++s) again = seen[s] == n;
                        if (again) continue;
                        seen[count++] = n;
                    }
                    const auto it = cells_.find(n);
                    if (it == cells_.end()) continue;
                    f(it->second);
                }
    }
    // Calls f(index) for every stored point of the cells around p (each point once).
    template <class F>
    void for_each_near(const Triple& p, F&& f) const {
        for_each_near_cell(p, [&](const std::vector<std::size_t>& cell) {
            for (const std::size_t index : cell) f(index);
        });
    }
    // The cell that holds p's cell's points (nothing when it holds none).
    const std::vector<std::size_t>* cell_of(const Triple& p) const {
        const auto it = cells_.find(key_of(p));
        return it == cells_.end() ? nullptr : &it->second;
    }

private:
    struct Key {
        std::int32_t v[3];
        bool operator==(const Key& o) const { return v[0] == o.v[0] && v[1] == o.v[1] && v[2] == o.v[2]; }
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };
    Key key_of(const Triple& p) const;
    // False when the neighbour lies beyond the range of cell numbers.
    bool neighbour(const Key& k, int i, int j, int l, Key& out) const;

    bool lattice_ = false;
    Triple inv_[3]{};       // fractional rows (lattice frame)
    float scale_[3]{};      // cells per unit of the axis coordinate
    std::int32_t wrap_[3]{};  // cell count of a wrapped axis, 0 when the axis does not wrap
    bool repeats_ = false;    // a wrapped axis has fewer than three cells
    std::unordered_map<Key, std::vector<std::size_t>, KeyHash> cells_;
    static constexpr std::uint64_t kQueriesPerCancelPoll = 4096;
    mutable quor_core::CancelPoll poll_{kQueriesPerCancelPoll};
};

}  // namespace vorn_membrane
