/*
 * Builds histograms of bond, constraint, angle and dihedral samples and scores how far one set of
 * them lies from another by earth mover's distance. Raw series go through
 * from_values_with_transform, which converts lengths to nanometres, rescales bond groups and calls
 * from_samples once per term. compare_with_config then pairs terms by kind and members, and
 * combines the distances into group values and a total. Histograms are compared bin by bin, so
 * both sets need to be built with the same bin settings. The descriptions at the end give the sets
 * their JSON form.
 */
#include "vorn_cg/fitting/reference.hpp"

#include "vorn_common/record_policies.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include "quor_core/math.hpp"

namespace vorn_cg::reference {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Zero, negative, infinite and NaN widths all fall back to 1, so later divisions have a usable
// divisor.
double effective_width(double bin_width) { return std::isfinite(bin_width) && bin_width > 0.0 ? bin_width : 1.0; }

// EMD of p against q over their first m bins.
double linear_distance(std::span<const double> p, std::span<const double> q, std::size_t m, double width) {
    // The running difference is the mass that still has to be carried into the next bin. For p =
    // 1,0,0 and q = 0,0,1 with width 0.5 it is 1, 1, 0, so the total is 1.0: a mass of one carried
    // over two bins.
    double cumulative = 0.0;
    double total = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        cumulative += p[j] - q[j];
        total += std::abs(cumulative) * width;
    }
    return total;
}

// EMD of p against q on a circle of m bins: the mass that crosses the boundary between the last
// and the first bin is a constant c added to every cumulative difference, and the cheapest flow
// takes c at the median of those differences. A distribution moved round the circle costs what
// the move carries, so two distributions half a turn apart are as far apart as they can be.
double circular_distance(std::span<const double> p, std::span<const double> q, std::size_t m, double width) {
    // For p = 1,0,0,0 and q = 0,0,0,1 the differences are 1,1,1,0 and the median is 1, leaving a
    // cost of one bin: the short way across the boundary. The linear distance would be three bins.
    std::vector<double> cumulative(m);
    double running = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        running += p[j] - q[j];
        cumulative[j] = running;
    }
    std::vector<double> sorted = cumulative;
    // For an even m this is the upper of the two middle values; any c between the two gives the
    // same total. m must be at least 1, which earth_mover_distance ensures by returning early on
    // empty input.
    const auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(m / 2);
    std::nth_element(sorted.begin(), mid, sorted.end());
    const double c = *mid;
    double total = 0.0;
    for (const double d : cumulative) total += std::abs(d - c) * width;
    return total;
}

// Order counts: the same members listed in another order do not match.
bool same_members(const std::vector<BeadList>& a, const std::vector<BeadList>& b) { return a == b; }

}  // namespace

// Capitalised names, separate from the lowercase ones the JSON uses. A value outside the enum
// gives "Bond".
const char* term_kind_name(ReferenceTermKind kind) {
    switch (kind) {
    case ReferenceTermKind::Constraint: return "Constraint";
    case ReferenceTermKind::Bond: return "Bond";
    case ReferenceTermKind::Angle: return "Angle";
    case ReferenceTermKind::Dihedral: return "Dihedral";
    }
    return "Bond";
}

// Rounds up so that the bins cover the whole range: 0 to 180 with width 50 gives 4 bins. Throws if
// more than kMaxHistogramBins would be needed.
std::size_t checked_bin_count(double lower, double upper, double bin_width) {
    const double width = effective_width(bin_width);
    const double quotient = std::ceil((upper - lower) / width);
    if (!(quotient >= 1.0)) return 1;  // negative, zero or NaN
    // Tested while still a double, so that a huge or infinite quotient never reaches the integer
    // cast.
    if (quotient > static_cast<double>(kMaxHistogramBins)) {
        throw std::invalid_argument("a histogram over [" + std::to_string(lower) + ", " + std::to_string(upper) +
                                    "] with bin width " + std::to_string(width) + " would need " +
                                    std::to_string(quotient) + " bins, more than the limit of " +
                                    std::to_string(kMaxHistogramBins));
    }
    return static_cast<std::size_t>(quotient);
}

// Builds the histogram and the summary numbers in one go. Probabilities cover only the samples
// within the bin edges, while samples counts every value passed in, so the two can differ in what
// they describe.
ReferenceDistributionTarget ReferenceDistributionTarget::from_samples(ReferenceTermKind kind, std::optional<std::string> label,
                                                                      BeadList beads, std::vector<BeadList> members,
                                                                      std::span<const double> values, double lower,
                                                                      double upper, double bin_width, std::string units,
                                                                      bool periodic) {
    const double width = effective_width(bin_width);
    const std::size_t n = checked_bin_count(lower, upper, width);
    ReferenceDistributionTarget t;
    t.kind = kind;
    t.label = std::move(label);
    t.beads = std::move(beads);
    t.members = std::move(members);
    t.units = std::move(units);
    t.periodic = periodic;
    t.bin_edges.resize(n + 1);
    // Each edge is computed from its index, so rounding errors do not add up along the range. The
    // last edge can lie above upper: 0 to 1 with width 0.3 ends at 1.2.
    for (std::size_t i = 0; i <= n; ++i) t.bin_edges[i] = static_cast<double>(i) * width + lower;

    std::vector<double> counts(n, 0.0);
    double counted = 0.0;
    double lo = kInf, hi = -kInf;
    bool any_finite = false;
    const double first = t.bin_edges.front(), last = t.bin_edges.back();
    for (const double v : values) {
        if (!std::isfinite(v)) continue;
        any_finite = true;
        // The domain is widened before the range test, so it also shows finite samples that fall
        // outside the histogram.
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        if (v < first || v > last) continue;
        // Number of edges <= v, minus one, at most n - 1.
        const auto it = std::upper_bound(t.bin_edges.begin(), t.bin_edges.end(), v);
        // Bins include their lower edge: with edges 0, 1, 2 a value of 1 goes into the second bin.
        // A value equal to the last edge would land one past the end, so the next line moves it
        // into the last bin.
        std::size_t k = static_cast<std::size_t>(it - t.bin_edges.begin()) - 1;
        if (k > n - 1) k = n - 1;
        counts[k] += 1.0;
        counted += 1.0;
    }
    // Divides by the samples that were binned, so the probabilities add up to 1 up to rounding. If
    // none were, they all stay zero and the division by zero is avoided.
    if (counted > 0.0)
        for (double& c : counts) c /= counted;
    t.probabilities = std::move(counts);
    t.domain = any_finite ? std::array<double, 2>{lo, hi} : std::array<double, 2>{lower, upper};

    const std::size_t count = values.size();
    t.samples = count;
    if (count == 0) {
        t.mean = 0.0;
        t.std = 0.0;
    } else if (!periodic) {
        double sum = 0.0;
        for (const double v : values) sum += v;
        const double mean = sum / static_cast<double>(count);
        double ss = 0.0;
        for (const double v : values) ss += (v - mean) * (v - mean);
        t.mean = mean;
        // Population form, divided by the count and not by the count minus one, so a single sample
        // gives 0.
        t.std = std::sqrt(ss / static_cast<double>(count));
    } else {
        // Angles in degrees are averaged as unit vectors, because a plain mean fails at the wrap:
        // 170 and -170 average to 0, while their vectors point to 180.
        double s = 0.0, c = 0.0;
        for (const double v : values) {
            s += std::sin(v * quor_core::kDegToRad<double>);
            c += std::cos(v * quor_core::kDegToRad<double>);
        }
        t.mean = std::atan2(s, c) * quor_core::kRadToDeg<double>;
        // r is the length of the mean vector, near 1 for aligned angles and near 0 for scattered
        // ones. For 170 and -170 it is about 0.985, which gives a deviation of about 10 degrees.
        const double r = std::sqrt(s * s + c * c) / static_cast<double>(count);
        // The floor keeps the logarithm finite when the vectors cancel out.
        t.std = std::sqrt(-2.0 * std::log(std::max(r, 1e-12))) * quor_core::kRadToDeg<double>;
    }
    return t;
}

// Bin width and periodicity are taken from this target, not from the candidate. Bins are paired by
// index, and those beyond the shorter histogram are ignored. An empty histogram on either side
// gives infinity.
double ReferenceDistributionTarget::earth_mover_distance(const ReferenceDistributionTarget& candidate) const {
    const auto& p = probabilities;
    const auto& q = candidate.probabilities;
    if (p.empty() || q.empty()) return kInf;
    const std::size_t m = std::min(p.size(), q.size());
    const double width = bin_edges.size() >= 2 ? bin_edges[1] - bin_edges[0] : 1.0;
    return periodic ? circular_distance(p, q, m, width) : linear_distance(p, q, m, width);
}

// Appends one score per reference term, in reference order, and returns their sum. A term without
// a counterpart scores infinity, which carries through to the sum; candidate terms unknown to the
// reference are not scored.
double score_group(std::span<const ReferenceDistributionTarget> reference,
                   std::span<const ReferenceDistributionTarget> candidate, std::vector<ReferenceTermScore>& scores) {
    double sum = 0.0;
    for (const auto& ref : reference) {
        const ReferenceDistributionTarget* match = nullptr;
        for (const auto& cand : candidate) {
            // Kind and members identify a term; label and beads play no part. The first match wins
            // if the candidate holds duplicates.
            if (cand.kind == ref.kind && same_members(cand.members, ref.members)) {
                match = &cand;
                break;
            }
        }
        const double score = match ? ref.earth_mover_distance(*match) : kInf;
        scores.push_back({ref.beads, ref.members, ref.kind, score});
        sum += score;
    }
    return sum;
}

ReferenceScore ReferenceTargetSet::compare_with_config(const ReferenceTargetSet& candidate,
                                                       const ReferenceCompareConfig& config) const {
    ReferenceScore out;
    out.bonds_to_angles_factor = config.bonds_to_angles_factor;
    // The four groups are appended to one list, and the sizes noted in between mark where each
    // group ends. The norm calls below rely on this order.
    out.raw_constraints_emd = score_group(constraints, candidate.constraints, out.terms);
    const std::size_t n_constraints = out.terms.size();
    out.raw_bonds_emd = score_group(bonds, candidate.bonds, out.terms);
    const std::size_t n_bonds_end = out.terms.size();
    out.raw_angles_emd = score_group(angles, candidate.angles, out.terms);
    const std::size_t n_angles_end = out.terms.size();
    out.raw_dihedrals_emd = score_group(dihedrals, candidate.dihedrals, out.terms);

    // Combines the scores in a half-open range, as a plain sum or as the root of the summed
    // squares. The factor is applied to each score before squaring; the scores in terms stay
    // unscaled.
    const auto norm = [&](std::size_t from, std::size_t to, double factor) {
        double acc = 0.0;
        for (std::size_t i = from; i < to; ++i) {
            const double x = out.terms[i].score * factor;
            acc += config.l2_norm ? x * x : x;
        }
        return config.l2_norm ? std::sqrt(acc) : acc;
    };
    const double f = config.bonds_to_angles_factor;
    out.constraints_emd = norm(0, n_constraints, f);
    out.bonds_emd = norm(n_constraints, n_bonds_end, f);
    out.angles_emd = norm(n_bonds_end, n_angles_end, 1.0);
    out.dihedrals_emd = norm(n_angles_end, out.terms.size(), 1.0);
    // Under the L2 norm, constraints and bonds are combined as one group, not by adding their
    // norms: scaled scores of 3 and 4 give 5, against 7 for the plain sum.
    out.constraints_bonds_emd = config.l2_norm ? norm(0, n_bonds_end, f) : out.constraints_emd + out.bonds_emd;
    // The parts are simply added even under the L2 norm, so one unmatched reference term makes the
    // total infinite unless its factor is zero.
    out.total = out.constraints_bonds_emd + out.angles_emd + out.dihedrals_emd;
    return out;
}

// An empty list means no filter and returns everything. Names must match exactly, and unknown ones
// are ignored, so a list with only unknown names gives a set without terms.
ReferenceTargetSet ReferenceTargetSet::filter_terms(std::span<const std::string> groups) const {
    if (groups.empty()) return *this;
    const auto has = [&](std::string_view name) { return std::find(groups.begin(), groups.end(), name) != groups.end(); };
    ReferenceTargetSet out;
    out.version = version;
    out.bin_config = bin_config;
    if (has("constraints")) out.constraints = constraints;
    if (has("bonds")) out.bonds = bonds;
    if (has("angles")) out.angles = angles;
    if (has("dihedrals")) out.dihedrals = dihedrals;
    return out;
}

// Picks one factor for a bond group. A usable general scaling comes first, then the minimum length
// if the mean falls short of it, then a specific target length, and otherwise 1. Settings that are
// not finite and positive are treated as absent.
double bond_group_scale(std::span<const double> values, const std::optional<std::string>& label, std::size_t position,
                        std::string_view prefix, std::optional<double> bond_scaling, std::optional<double> min_bond_length_nm,
                        const std::map<std::string, double>& specific_bond_lengths_nm) {
    const auto usable = [](const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0.0; };
    double sum = 0.0;
    std::size_t finite = 0;
    for (const double v : values) {
        if (!std::isfinite(v)) continue;
        sum += v;
        ++finite;
    }
    const double mean = finite ? sum / static_cast<double>(finite) : 0.0;
    if (usable(bond_scaling)) return *bond_scaling;
    // Lifts the group's mean to the minimum: a mean of 0.16 with a minimum of 0.2 gives 1.25. A
    // group already long enough goes on to the specific lengths.
    if (usable(min_bond_length_nm) && mean > 0.0 && mean < *min_bond_length_nm) return *min_bond_length_nm / mean;
    // Keys count from 1, so the first group with prefix "B" is looked up as "B1". That key takes
    // precedence over the label.
    const std::string key = std::string(prefix) + std::to_string(position + 1);
    auto it = specific_bond_lengths_nm.find(key);
    if (it == specific_bond_lengths_nm.end() && label) it = specific_bond_lengths_nm.find(*label);
    if (it != specific_bond_lengths_nm.end() && std::isfinite(it->second) && it->second > 0.0 && mean > 0.0)
        return it->second / mean;
    return 1.0;
}

// Ten angstroms make one nanometre. Angles and dihedrals are copied unchanged. Nothing marks a
// series as converted, so a second call would divide by ten again.
BondedValueSeries bonded_lengths_angstrom_to_nm(const BondedValueSeries& series) {
    BondedValueSeries out = series;
    // The list holds pointers so that the loop changes the groups of out itself and not copies of
    // them.
    for (auto* group : {&out.constraints, &out.bonds})
        for (BondValueSeries& s : *group)
            for (double& v : s.values) v /= 10.0;
    return out;
}

// Returns a rescaled copy. Lengths must already be in nanometres, because the minimum and specific
// lengths they are compared with are.
BondedValueSeries ReferenceTransformConfig::apply(const BondedValueSeries& series) const {
    BondedValueSeries out = series;
    if (empty()) return out;
    const auto scale_group = [&](std::vector<BondValueSeries>& group, std::string_view prefix) {
        for (std::size_t position = 0; position < group.size(); ++position) {
            BondValueSeries& s = group[position];
            const double scale = bond_group_scale(s.values, s.label, position, prefix, bond_scaling, min_bond_length_nm,
                                                  specific_bond_lengths_nm);
            // Leaves the values bit for bit unchanged when the factor is 1 within rounding.
            if (std::abs(scale - 1.0) <= std::numeric_limits<double>::epsilon()) continue;
            for (double& v : s.values) v *= scale;
        }
    };
    // Constraints and bonds are numbered separately, each from 1, so "C1" and "B1" name different
    // groups.
    scale_group(out.constraints, "C");
    scale_group(out.bonds, "B");
    return out;
}

namespace {

template <std::size_t N>
std::vector<BeadList> member_lists(const std::vector<std::array<std::size_t, N>>& members) {
    std::vector<BeadList> out;
    out.reserve(members.size());
    for (const auto& m : members) out.emplace_back(m.begin(), m.end());
    return out;
}

}  // namespace

ReferenceTargetSet ReferenceTargetSet::from_values_with_transform(const BondedValueSeries& series,
                                                                  const ReferenceBinConfig& bins,
                                                                  const std::optional<ReferenceTransformConfig>& transform) {
    // Conversion has to come before the transform, whose length settings are in nanometres.
    // Without a transform a default-constructed one is applied.
    const BondedValueSeries nm = transform.value_or(ReferenceTransformConfig{}).apply(bonded_lengths_angstrom_to_nm(series));
    ReferenceTargetSet set;
    set.version = 1;
    set.bin_config = bins;
    // Shared by constraints and bonds. Lengths beyond the last bin edge drop out of the histogram
    // but still count in the mean, the domain and the number of samples.
    const auto lengths = [&](const std::vector<BondValueSeries>& group, ReferenceTermKind kind) {
        std::vector<ReferenceDistributionTarget> out;
        out.reserve(group.size());
        for (const BondValueSeries& s : group)
            out.push_back(ReferenceDistributionTarget::from_samples(kind, s.label, BeadList{s.bead_i, s.bead_j},
                                                                    member_lists(s.members), s.values, 0.0,
                                                                    bins.bonded_max_range_nm, bins.bond_bin_width_nm, "nm",
                                                                    false));
        return out;
    };
    set.constraints = lengths(nm.constraints, ReferenceTermKind::Constraint);
    set.bonds = lengths(nm.bonds, ReferenceTermKind::Bond);
    for (const AngleValueSeries& s : nm.angles)
        set.angles.push_back(ReferenceDistributionTarget::from_samples(
            ReferenceTermKind::Angle, s.label, BeadList{s.bead_i, s.bead_j, s.bead_k}, member_lists(s.members), s.values,
            0.0, 180.0, bins.angle_bin_width_deg, "deg", false));
    // Dihedrals are the only periodic terms, as -180 and 180 are the same angle. The flag selects
    // the circular mean here and the circular distance in later comparisons.
    for (const DihedralValueSeries& s : nm.dihedrals)
        set.dihedrals.push_back(ReferenceDistributionTarget::from_samples(
            ReferenceTermKind::Dihedral, s.label, BeadList{s.bead_i, s.bead_j, s.bead_k, s.bead_l},
            member_lists(s.members), s.values, -180.0, 180.0, bins.dihedral_bin_width_deg, "deg", true));
    return set;
}

// ---------------------------------------------------------------------------------------------
// Documents

namespace {
using F64 = vorn_common::NullWrittenF64Codec;
using F64List = vorn_common::ListCodec<F64>;
using Domain = vorn_common::FixedArrayCodec<F64, 2, vorn_common::ArrayExcess::Trailing>;
using vorn_common::RecordDescription;
using vorn_common::required_field;
}  // namespace

// These texts and the field names in the descriptions below form the JSON format. Changing one
// affects documents already written, even if the C++ names stay the same.
VORN_ENUM_DESCRIPTION(ReferenceTermKind,
                      {ReferenceTermKind::Constraint, "constraint"},
                      {ReferenceTermKind::Bond, "bond"},
                      {ReferenceTermKind::Angle, "angle"},
                      {ReferenceTermKind::Dihedral, "dihedral"})

VORN_RECORD_DESCRIPTION(vorn_common::array_record, ReferenceBinConfig,
            required_field<F64>("bond_bin_width_nm", &R::bond_bin_width_nm),
            required_field<F64>("angle_bin_width_deg", &R::angle_bin_width_deg),
            required_field<F64>("dihedral_bin_width_deg", &R::dihedral_bin_width_deg),
            required_field<F64>("bonded_max_range_nm", &R::bonded_max_range_nm))

VORN_RECORD_DESCRIPTION(vorn_common::array_record, ReferenceDistributionTarget,
            required_field("kind", &R::kind),
            vorn_common::optional_field("label", &R::label, vorn_common::WriteWhen::NullIfAbsent),
            required_field("beads", &R::beads), required_field("members", &R::members),
            required_field("units", &R::units), required_field("periodic", &R::periodic),
            required_field<F64>("mean", &R::mean), required_field<F64>("std", &R::std),
            required_field("samples", &R::samples), required_field<Domain>("domain", &R::domain),
            required_field<F64List>("bin_edges", &R::bin_edges),
            required_field<F64List>("probabilities", &R::probabilities))

VORN_RECORD_DESCRIPTION(vorn_common::array_record, ReferenceTargetSet,
            required_field("version", &R::version), required_field("bin_config", &R::bin_config),
            required_field("constraints", &R::constraints), required_field("bonds", &R::bonds),
            required_field("angles", &R::angles), required_field("dihedrals", &R::dihedrals))

std::string write_target_set_json(const ReferenceTargetSet& set) {
    return vorn_common::write_json_text(set, true, vorn_common::FloatText::Shortest);
}

// Exceptions from the reader are not caught here and reach the caller.
ReferenceTargetSet read_target_set_json(std::string_view text) { return vorn_common::read_json_document<ReferenceTargetSet>(text, vorn_common::kValueFaultsNamePath); }

// Gives a JSON tree instead of text, so a single target can be placed inside a larger document.
nlohmann::json target_value(const ReferenceDistributionTarget& target) { return vorn_common::write_json_tree(target); }

}  // namespace vorn_cg::reference
