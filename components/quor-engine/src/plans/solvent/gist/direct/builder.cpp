// GistDirectPlan construction: option checks in their documented order and the exception map.

#include <algorithm>

#include "quor_core/error.hpp"
#include "state.hpp"

namespace quor_engine::plans::gist {

using quor_core::TrajError;

namespace {

// Throws on the first index that is not below n_params; with n_params 3, index 2 passes and 3
// throws. An empty list passes. The caller's message tells which list was wrong.
void check_params(std::span<const std::uint32_t> atoms, std::size_t n_params, const char* message) {
    for (const std::uint32_t a : atoms)
        if (a >= n_params) throw TrajError::mismatch(message);
}

}  // namespace

// When several arguments are wrong, the order of the checks decides which error is reported, so
// moving a check changes what callers see. The exception map is filled during the checks, while
// the parameter vectors are moved in only after the last one.
GistDirectPlan GistDirectPlan::make_auto(std::vector<std::uint32_t> oxygen_indices,
                                         std::vector<std::uint32_t> hydrogen1_indices,
                                         std::vector<std::uint32_t> hydrogen2_indices,
                                         std::vector<bool> orientation_valid, std::vector<std::uint32_t> water_offsets,
                                         double spacing, double padding, double cutoff,
                                         std::vector<std::uint32_t> water_atoms,
                                         std::vector<std::uint32_t> solute_indices, std::vector<double> charges,
                                         std::vector<double> sigmas, std::vector<double> epsilons,
                                         const std::vector<GistException>& exceptions,
                                         std::uint32_t orientation_bins, bool periodic) {
    // Written as a negated comparison so that NaN is refused too; `spacing <= 0.0` would let it
    // through.
    if (!(spacing > 0.0)) throw TrajError::parse("gist spacing must be > 0");
    if (padding < 0.0) throw TrajError::parse("gist padding must be non-negative");
    // An infinite cut-off passes. On the host the cell-list searches then decline the frame and
    // every pair is measured.
    if (!(cutoff > 0.0)) throw TrajError::parse("gist cutoff must be > 0");
    GistDirectPlan plan;
    plan.waters_ = Waters{std::move(oxygen_indices), std::move(hydrogen1_indices), std::move(hydrogen2_indices),
                          std::move(orientation_valid)};
    check_water_lengths(plan.waters_);
    // Both sizes are taken once: charges is moved into the plan further down, and the index checks
    // all compare with this n_params.
    const std::size_t n_waters = plan.waters_.size(), n_params = charges.size();
    if (charges.empty() || sigmas.size() != n_params || epsilons.size() != n_params)
        throw TrajError::mismatch("gist nonbonded vectors must be non-empty and match in length");
    // Water w owns water_atoms from water_offsets[w] up to, not including, water_offsets[w + 1];
    // two waters of three atoms give {0, 3, 6}. Checking the length first guarantees at least one
    // entry for the [0] and back() reads below.
    if (water_offsets.size() != n_waters + 1) throw TrajError::mismatch("gist water_offsets must be n_waters + 1");
    if (water_offsets[0] != 0) throw TrajError::mismatch("gist water_offsets[0] must be 0");
    // Equal neighbours are allowed and describe a water without atoms, whose energies stay zero.
    for (std::size_t w = 1; w < water_offsets.size(); ++w)
        if (water_offsets[w] < water_offsets[w - 1] || water_offsets[w] > water_atoms.size())
            throw TrajError::mismatch("gist water_offsets must be non-decreasing within bounds");
    // No atom may be left over after the last water: near_water_pairs fills its atom-to-water
    // table through the offsets, and an unclaimed atom would keep the entry 0 and count as part of
    // the first water.
    if (water_offsets.back() != water_atoms.size())
        throw TrajError::mismatch("gist water_offsets end must equal water_atoms length");
    // The three parameter vectors have equal length by now, so one bound covers charges, sigmas
    // and epsilons alike.
    check_params(plan.waters_.oxygen, n_params, "gist oxygen index exceeds nonbonded parameter length");
    check_params(plan.waters_.hydrogen1, n_params, "gist hydrogen1 index exceeds nonbonded parameter length");
    check_params(plan.waters_.hydrogen2, n_params, "gist hydrogen2 index exceeds nonbonded parameter length");
    check_params(water_atoms, n_params, "gist water atom index exceeds nonbonded parameter length");
    check_params(solute_indices, n_params, "gist solute atom index exceeds nonbonded parameter length");
    for (const GistException& e : exceptions) {
        if (e.atom_i >= n_params || e.atom_j >= n_params)
            throw TrajError::mismatch("gist exception index exceeds nonbonded parameter length");
        // A later exception with the same key replaces an earlier one: charge products 0.2 and
        // then 0.1 leave 0.1. pair_energy looks pairs up through the same pair_key, so the two
        // must change together.
        plan.exceptions_[pair_key(e.atom_i, e.atom_j)] = PairParams{e.charge_product, e.sigma, e.epsilon};
    }
    // Copied element by element because the plan keeps the offsets as a wider integer type than
    // the argument.
    plan.water_offsets_.assign(water_offsets.begin(), water_offsets.end());
    plan.water_atoms_ = std::move(water_atoms);
    plan.solute_ = std::move(solute_indices);
    plan.charges_ = std::move(charges);
    plan.sigmas_ = std::move(sigmas);
    plan.epsilons_ = std::move(epsilons);
    plan.cutoff_ = cutoff;
    plan.periodic_ = periodic;
    plan.grid_.spacing = spacing;
    plan.grid_.padding = padding;
    // Zero bins become one, so the orientation histogram has at least one bin.
    plan.grid_.orientation_bins = std::max<std::uint32_t>(orientation_bins, 1);
    return plan;
}

GistDirectPlan::~GistDirectPlan() = default;
GistDirectPlan::GistDirectPlan(GistDirectPlan&&) noexcept = default;
GistDirectPlan& GistDirectPlan::operator=(GistDirectPlan&&) noexcept = default;

GistDirectPlan& GistDirectPlan::with_frame_indices(std::optional<std::vector<std::uint64_t>> indices) {
    frames_.select(std::move(indices));
    return *this;
}

}  // namespace quor_engine::plans::gist
