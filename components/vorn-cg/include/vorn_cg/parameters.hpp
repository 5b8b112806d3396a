#pragma once
// Statistics of sampled bonded values (population spreads for bonds and angles, circular ones for
// dihedrals) and the angles and proper dihedrals implied by a list of bead connections.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn_cg {

struct BondStats {
    std::size_t bead_i = 0;
    std::size_t bead_j = 0;
    double mean = 0.0;  // length unit of the sampled positions
    double std = 0.0;   // population standard deviation
    std::size_t samples = 0;

    bool operator==(const BondStats&) const = default;
};

struct AngleStats {
    std::size_t bead_i = 0;
    std::size_t bead_j = 0;  // vertex
    std::size_t bead_k = 0;
    double mean_deg = 0.0;
    double std_deg = 0.0;
    std::size_t samples = 0;

    bool operator==(const AngleStats&) const = default;
};

struct DihedralStats {
    std::size_t bead_i = 0;
    std::size_t bead_j = 0;
    std::size_t bead_k = 0;
    std::size_t bead_l = 0;
    double mean_deg = 0.0;  // circular mean in (-180, 180]
    double std_deg = 0.0;   // circular standard deviation
    std::size_t samples = 0;

    bool operator==(const DihedralStats&) const = default;
};

struct BondedStats {
    std::vector<BondStats> bonds;
    std::vector<AngleStats> angles;
    std::vector<DihedralStats> dihedrals;

    bool operator==(const BondedStats&) const = default;
};

using BondKey = std::array<std::size_t, 2>;
using AngleKey = std::array<std::size_t, 3>;
using DihedralKey = std::array<std::size_t, 4>;
using BondValueMap = std::map<BondKey, std::vector<double>>;
using AngleValueMap = std::map<AngleKey, std::vector<double>>;
using DihedralValueMap = std::map<DihedralKey, std::vector<double>>;

// One record per key with at least one value, sorted by the bead indices.
std::vector<BondStats> stats_from_values(const BondValueMap& bonds);
BondedStats bonded_stats_from_values(BondValueMap bonds, AngleValueMap angles, DihedralValueMap dihedrals);

struct BondedTermDefinitions {
    std::vector<AngleKey> angles;        // (a, vertex, b), sorted
    std::vector<DihedralKey> dihedrals;  // (i, j, k, l) with i < l, sorted
};

// Connections naming a bead at or beyond `bead_count` are ignored.
BondedTermDefinitions bonded_term_definitions(std::size_t bead_count,
                                              const std::vector<std::pair<std::size_t, std::size_t>>& connections);

}  // namespace vorn_cg
