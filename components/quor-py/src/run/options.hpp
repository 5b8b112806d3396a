#pragma once
// Option texts of the plan-class constructors, turned into the engine's option values. A rejected
// text raises the Python exception that lists the accepted values.
#include <cstdint>
#include <string_view>

#include "quor_engine/plans/geometry/molecules.hpp"
#include "quor_engine/plans/transport/grouping.hpp"

namespace quor_py {

enum class LagMode : std::uint8_t { Auto, MultiTau, Ring, Fft };
enum class DensityMapUnit : std::uint8_t { PerVolume, PerArea, Count };

// Trimmed and lower-cased: "x", "y", "z" give 0, 1, 2. ValueError otherwise.
std::uint32_t parse_axis(std::string_view text);
// Exact: "atom", "resid", "chain", "resid_chain" or "chain_resid". RuntimeError with the engine's
// parse error text otherwise.
quor_engine::plans::GroupBy parse_group_by(std::string_view text);
// Exact: "auto", "multi_tau" or "multi-tau", "ring", "fft". RuntimeError otherwise.
LagMode parse_lag_mode(std::string_view text);
// Exact: "dist", "covar", "mwcovar", "correl" give the matrix plan's modes 0 to 3.
std::uint32_t parse_matrix_mode(std::string_view text);
// Exact: "rms", "nofit", "dme" give the pairwise RMSD plan's metrics 0 to 2.
std::uint32_t parse_pairwise_metric(std::string_view text);
// Trimmed and lower-cased; ValueError otherwise.
DensityMapUnit parse_density_map_unit(std::string_view text);
// Exact: "none" gives false, "orthorhombic" true (minimum-image distances in an orthorhombic box).
bool parse_pbc(std::string_view text);
// Exact: "auto", "nojump", "none" (positions as read). ValueError otherwise.
quor_engine::plans::TimeUnwrap parse_time_unwrap(std::string_view text);

}  // namespace quor_py
