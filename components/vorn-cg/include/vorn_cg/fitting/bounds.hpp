#pragma once
// The search box of a fit and its parameter names: one closed interval per bonded parameter,
// derived from bonded statistics or from a reference target set. Position k of every candidate
// vector is the parameter that bound k names.

#include "vorn_cg/fitting/reference.hpp"
#include "vorn_cg/fitting/types.hpp"
#include "vorn_cg/model/parameters.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_cg::optimize {

// Two bounds per bond, angle and dihedral (value, then force), in that order.
std::vector<ParameterBound> default_bounds(const vorn_cg::BondedStats& stats);
// One bound per constraint and two per bond, angle and dihedral target.
std::vector<ParameterBound> reference_target_bounds(const reference::ReferenceTargetSet& set);
ParameterBound term_value_bound(const reference::ReferenceDistributionTarget& target);
ParameterBound term_force_bound(const reference::ReferenceDistributionTarget& target);
std::string reference_target_value_name(const reference::ReferenceDistributionTarget& target);
std::optional<std::string> reference_target_force_name(const reference::ReferenceDistributionTarget& target);
// "length_nm" for nm, nanometer(s) (any case, blanks trimmed), else "length_angstrom".
std::string reference_target_length_suffix(std::string_view units);
// Letters, digits, '_', '-' and '.' kept; every run of other characters becomes one '_'; leading
// and trailing '_' removed; "bonded_class" when nothing is left.
std::string parameter_safe_label(std::string_view label);

}  // namespace vorn_cg::optimize
