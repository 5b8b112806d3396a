// Bonded statistics and bonded-term definitions.

#include "vorn_cg/model/parameters.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include "quor_core/math.hpp"

namespace vorn_cg {

namespace {

// Mean and population standard deviation, dividing by n and not n - 1: the values 1 and 3 give 2
// and 1, and a single value gives a deviation of 0. The list must not be empty, or the division is
// 0/0; the callers skip empty lists.
std::pair<double, double> linear_stats(const std::vector<double>& values) {
    const double n = static_cast<double>(values.size());
    double sum = 0.0;
    for (double v : values) sum += v;
    const double mean = sum / n;
    double sq = 0.0;
    for (double v : values) sq += (v - mean) * (v - mean);
    return {mean, std::sqrt(sq / n)};
}

// Mean and spread of angles from the sums of their sines (s) and cosines (c), with results in
// degrees. Angles of 170 and -170 have sines that cancel and a negative cosine sum, so the mean is
// 180 and the deviation about 10. A plain average would give 0, the opposite direction. The count
// must not be zero.
std::pair<double, double> circular_stats(double s, double c, std::size_t count) {
    const double inv = 1.0 / static_cast<double>(count);
    const double sbar = s * inv, cbar = c * inv;
    const double mean = std::atan2(sbar, cbar) * quor_core::kRadToDeg<double>;
    // r is the length of the mean unit vector: 1 when all angles agree, near 0 when they cancel.
    // The lower limit avoids log(0) and caps the deviation at about 426 degrees. The upper limit
    // stops rounding from pushing r above 1, which would put a negative number under the root.
    const double r = std::min(std::max(std::sqrt(cbar * cbar + sbar * sbar), 1e-12), 1.0);
    return {mean, std::sqrt(-2.0 * std::log(r)) * quor_core::kRadToDeg<double>};
}

// Takes angles in degrees and forms the two sums for the overload above.
std::pair<double, double> circular_stats(const std::vector<double>& values) {
    double s = 0.0, c = 0.0;
    for (double v : values) {
        s += std::sin(v * quor_core::kDegToRad<double>);
        c += std::cos(v * quor_core::kDegToRad<double>);
    }
    return circular_stats(s, c, values.size());
}

}  // namespace

// Keys without values produce no entry, so the result can be shorter than the map. Sorting by bead
// indices makes the output independent of the map's own order.
std::vector<BondStats> stats_from_values(const BondValueMap& bonds) {
    std::vector<BondStats> out;
    for (const auto& [key, values] : bonds) {
        if (values.empty()) continue;
        const auto [mean, std] = linear_stats(values);
        out.push_back(BondStats{key[0], key[1], mean, std, values.size()});
    }
    std::sort(out.begin(), out.end(), [](const BondStats& a, const BondStats& b) {
        return std::tie(a.bead_i, a.bead_j) < std::tie(b.bead_i, b.bead_j);
    });
    return out;
}

// With no precomputed sums, every dihedral is calculated from its listed values.
BondedStats bonded_stats_from_values(BondValueMap bonds, AngleValueMap angles, DihedralValueMap dihedrals) {
    return bonded_stats_from_values(std::move(bonds), std::move(angles), std::move(dihedrals), {});
}

// Bonds and angles get ordinary statistics, while dihedrals get circular ones because they wrap
// around at 180 degrees. Each of the three lists is sorted by its bead indices.
BondedStats bonded_stats_from_values(BondValueMap bonds, AngleValueMap angles, DihedralValueMap dihedrals,
                                     const DihedralUnitSums& sums) {
    BondedStats out;
    out.bonds = stats_from_values(bonds);
    for (const auto& [key, values] : angles) {
        if (values.empty()) continue;
        const auto [mean, std] = linear_stats(values);
        out.angles.push_back(AngleStats{key[0], key[1], key[2], mean, std, values.size()});
    }
    std::sort(out.angles.begin(), out.angles.end(), [](const AngleStats& a, const AngleStats& b) {
        return std::tie(a.bead_i, a.bead_j, a.bead_k) < std::tie(b.bead_i, b.bead_j, b.bead_k);
    });
    for (const auto& [key, values] : dihedrals) {
        if (values.empty()) continue;
        const auto found = sums.find(key);
        // Where sums exist for a key, element 0 is the sine sum and element 1 the cosine sum, and
        // the values themselves supply only the count. The sums must therefore cover exactly as
        // many samples as the list holds, or the mean vector gets the wrong length and the
        // deviation is wrong.
        const auto [mean, std] = found != sums.end() ? circular_stats(found->second[0], found->second[1], values.size())
                                                     : circular_stats(values);
        out.dihedrals.push_back(DihedralStats{key[0], key[1], key[2], key[3], mean, std, values.size()});
    }
    std::sort(out.dihedrals.begin(), out.dihedrals.end(), [](const DihedralStats& a, const DihedralStats& b) {
        return std::tie(a.bead_i, a.bead_j, a.bead_k, a.bead_l) < std::tie(b.bead_i, b.bead_j, b.bead_k, b.bead_l);
    });
    return out;
}

namespace {

using vorn_common::F64OrNullCodec;
using vorn_common::FixedArrayCodec;
using vorn_common::ListCodec;
using vorn_common::RecordDescription;
using vorn_common::UsizeCodec;

// The helpers from here on shorten the record tables below. Each takes a pointer to a member, from
// which the compiler deduces the record type, so a table entry needs only a key and a member.
template <class R>
RecordDescription<R> record(std::string name, std::vector<vorn_common::RecordField<R>> fields = {}) {
    RecordDescription<R> d;
    d.name = std::move(name);
    d.fields = std::move(fields);
    return d;
}

template <class R>
auto index_field(const char* key, std::size_t R::*member) {
    return vorn_common::required_field<UsizeCodec, R>(key, member);
}

template <class R>
auto number_field(const char* key, double R::*member) {
    return vorn_common::required_field<F64OrNullCodec, R>(key, member);
}

// The key is fixed to "label", so a record can use this helper for one member only. The same holds
// for the "members" and "values" helpers.
template <class R>
auto label_field(std::optional<std::string> R::*member) {
    return vorn_common::nullable_field<vorn_common::JsonCodec<std::optional<std::string>>, R>("label", member);
}

// N, the number of beads in one member, is deduced from the array type, so the same helper serves
// pairs, triples and quadruples.
template <class R, std::size_t N>
auto members_field(std::vector<std::array<std::size_t, N>> R::*member) {
    return vorn_common::required_field<ListCodec<FixedArrayCodec<UsizeCodec, N>>, R>("members", member);
}

template <class R>
auto values_field(std::vector<double> R::*member) {
    return vorn_common::required_field<ListCodec<F64OrNullCodec>, R>("values", member);
}

}  // namespace

// The key strings are given separately from the C++ members. Renaming a member leaves the keys as
// they are, while editing a string changes the data format.
VORN_RECORD_DESCRIPTION(record, BondStats,
            index_field("bead_i", &R::bead_i), index_field("bead_j", &R::bead_j),
            number_field("mean", &R::mean), number_field("std", &R::std),
            index_field("samples", &R::samples))

VORN_RECORD_DESCRIPTION(record, AngleStats,
            index_field("bead_i", &R::bead_i), index_field("bead_j", &R::bead_j), index_field("bead_k", &R::bead_k),
            number_field("mean_deg", &R::mean_deg), number_field("std_deg", &R::std_deg),
            index_field("samples", &R::samples))

VORN_RECORD_DESCRIPTION(record, DihedralStats,
            index_field("bead_i", &R::bead_i), index_field("bead_j", &R::bead_j),
            index_field("bead_k", &R::bead_k), index_field("bead_l", &R::bead_l),
            number_field("mean_deg", &R::mean_deg), number_field("std_deg", &R::std_deg),
            index_field("samples", &R::samples))

VORN_RECORD_DESCRIPTION(record, BondedStats,
            vorn_common::required_field("bonds", &R::bonds),
            vorn_common::required_field("angles", &R::angles),
            vorn_common::required_field("dihedrals", &R::dihedrals))

VORN_RECORD_DESCRIPTION(record, BondValueSeries,
            label_field(&R::label), index_field("bead_i", &R::bead_i),
            index_field("bead_j", &R::bead_j), members_field(&R::members),
            values_field(&R::values))

VORN_RECORD_DESCRIPTION(record, AngleValueSeries,
            label_field(&R::label), index_field("bead_i", &R::bead_i), index_field("bead_j", &R::bead_j),
            index_field("bead_k", &R::bead_k), members_field(&R::members), values_field(&R::values))

VORN_RECORD_DESCRIPTION(record, DihedralValueSeries,
            label_field(&R::label), index_field("bead_i", &R::bead_i), index_field("bead_j", &R::bead_j),
            index_field("bead_k", &R::bead_k), index_field("bead_l", &R::bead_l), members_field(&R::members),
            values_field(&R::values))

VORN_RECORD_DESCRIPTION(record, BondedValueSeries,
            vorn_common::required_field("constraints", &R::constraints),
            vorn_common::required_field("bonds", &R::bonds),
            vorn_common::required_field("angles", &R::angles),
            vorn_common::required_field("dihedrals", &R::dihedrals))

BondedTermDefinitions bonded_term_definitions(std::size_t bead_count,
                                              const std::vector<std::pair<std::size_t, std::size_t>>& connections) {
    // Derives angles and dihedrals from the bead connections. The chain 0-1-2-3 gives the angles
    // (0,1,2) and (1,2,3) and the dihedral (0,1,2,3). Connections naming a bead outside the count
    // are ignored here and again in the dihedral loop, which indexes the neighbour lists with
    // them.
    std::vector<std::vector<std::size_t>> neighbours(bead_count);
    for (const auto& [a, b] : connections) {
        if (a >= bead_count || b >= bead_count) continue;
        neighbours[a].push_back(b);
        neighbours[b].push_back(a);
    }
    for (auto& list : neighbours) {
        // Sorting brings repeated neighbours together for unique. It also means that p < q below
        // implies a lower bead index, so each angle appears once, with its smaller end first.
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }

    BondedTermDefinitions out;
    // Bead c is the middle of the angle and each pair of its neighbours forms the ends: three
    // neighbours give three angles, and a bead with fewer than two gives none.
    for (std::size_t c = 0; c < bead_count; ++c)
        for (std::size_t p = 0; p < neighbours[c].size(); ++p)
            for (std::size_t q = p + 1; q < neighbours[c].size(); ++q)
                out.angles.push_back(AngleKey{neighbours[c][p], c, neighbours[c][q]});
    std::sort(out.angles.begin(), out.angles.end());

    std::set<DihedralKey> seen;
    // Each connection serves as the central bond j-k, extended by one neighbour on either side.
    for (const auto& [j, k] : connections) {
        if (j >= bead_count || k >= bead_count) continue;
        for (std::size_t i : neighbours[j]) {
            if (i == k) continue;
            for (std::size_t l : neighbours[k]) {
                // When l equals i the three beads form a triangle, and there is no fourth bead for
                // a dihedral.
                if (l == j || l == i) continue;
                // A dihedral read from either end is the same term, so the key starts with the
                // smaller end. Connection (2,1) with i = 3 and l = 0 becomes (0,1,2,3), just as
                // (1,2) would give.
                const DihedralKey key = i < l ? DihedralKey{i, j, k, l} : DihedralKey{l, k, j, i};
                // A connection listed twice, or once in each direction, yields the same keys
                // again, and the set lets only the first through.
                if (seen.insert(key).second) out.dihedrals.push_back(key);
            }
        }
    }
    std::sort(out.dihedrals.begin(), out.dihedrals.end());
    return out;
}

}  // namespace vorn_cg
