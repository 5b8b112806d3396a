#pragma once
// Statistics of sampled bonded values (population spreads for bonds and angles, circular ones for
// dihedrals) and the angles and proper dihedrals implied by a list of bead connections.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <type_traits>
#include <vector>

#include "vorn_common/record.hpp"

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

// The pooled samples of one term group: its label, its first member, all members and the values
// of every member in sampling order (lengths, or degrees for angles and dihedrals).
struct BondValueSeries {
    std::optional<std::string> label;
    std::size_t bead_i = 0;
    std::size_t bead_j = 0;
    std::vector<BondKey> members;
    std::vector<double> values;

    bool operator==(const BondValueSeries&) const = default;
};

struct AngleValueSeries {
    std::optional<std::string> label;
    std::size_t bead_i = 0;
    std::size_t bead_j = 0;
    std::size_t bead_k = 0;
    std::vector<AngleKey> members;
    std::vector<double> values;

    bool operator==(const AngleValueSeries&) const = default;
};

struct DihedralValueSeries {
    std::optional<std::string> label;
    std::size_t bead_i = 0;
    std::size_t bead_j = 0;
    std::size_t bead_k = 0;
    std::size_t bead_l = 0;
    std::vector<DihedralKey> members;
    std::vector<double> values;

    bool operator==(const DihedralValueSeries&) const = default;
};

// One entry per group with at least one member, in the order of the term set's groups.
struct BondedValueSeries {
    std::vector<BondValueSeries> constraints;
    std::vector<BondValueSeries> bonds;
    std::vector<AngleValueSeries> angles;
    std::vector<DihedralValueSeries> dihedrals;

    bool operator==(const BondedValueSeries&) const = default;
};

// JSON records: keys in declared order, indices and counts as integers, statistics and sampled
// values as numbers (null when not finite).
vorn_common::RecordDescriber<BondStats> describe_record;
vorn_common::RecordDescriber<AngleStats> describe_record;
vorn_common::RecordDescriber<DihedralStats> describe_record;
vorn_common::RecordDescriber<BondedStats> describe_record;
vorn_common::RecordDescriber<BondValueSeries> describe_record;
vorn_common::RecordDescriber<AngleValueSeries> describe_record;
vorn_common::RecordDescriber<DihedralValueSeries> describe_record;
vorn_common::RecordDescriber<BondedValueSeries> describe_record;

// A statistics record, a list of them or a series record as pretty-printed JSON text.
template <class T>
std::string to_json_text(const T& value) {
    return vorn_common::write_json_text(value, true, vorn_common::FloatText::Shortest);
}

// The same as an in-memory JSON value with the keys in declared order.
template <class T>
vorn_common::OrderedJson to_json_value(const T& value) {
    return vorn_common::write_declared_order(value);
}
using BondValueMap = std::map<BondKey, std::vector<double>>;
using AngleValueMap = std::map<AngleKey, std::vector<double>>;
using DihedralValueMap = std::map<DihedralKey, std::vector<double>>;

// One record per key with at least one value, sorted by the bead indices.
std::vector<BondStats> stats_from_values(const BondValueMap& bonds);
BondedStats bonded_stats_from_values(BondValueMap bonds, AngleValueMap angles, DihedralValueMap dihedrals);

// Sums of the sines and cosines (sine first) of the sampled values of dihedral terms, by key.
using DihedralUnitSums = std::map<DihedralKey, std::array<double, 2>>;

// The same, with the circular statistics of a dihedral key found in `sums` taken from its sums
// rather than recomputed from its values.
BondedStats bonded_stats_from_values(BondValueMap bonds, AngleValueMap angles, DihedralValueMap dihedrals,
                                     const DihedralUnitSums& sums);

struct BondedTermDefinitions {
    std::vector<AngleKey> angles;        // (a, vertex, b), sorted
    std::vector<DihedralKey> dihedrals;  // (i, j, k, l) with i < l, sorted
};

// Connections naming a bead at or beyond `bead_count` are ignored.
BondedTermDefinitions bonded_term_definitions(std::size_t bead_count,
                                              const std::vector<std::pair<std::size_t, std::size_t>>& connections);

}  // namespace vorn_cg
