// Option-text parsers of the plan-class constructors.
#include "run/options.hpp"

#include <nanobind/nanobind.h>

#include <stdexcept>
#include <string>

#include "core/py_core.hpp"
#include "quor_core/error.hpp"

namespace nb = nanobind;

namespace quor_py {

std::uint32_t parse_axis(std::string_view text) {
    const std::string t = trim_lower(text);
    if (t == "x")
        return 0;
    if (t == "y")
        return 1;
    if (t == "z")
        return 2;
    throw nb::value_error("axis must be one of x, y, or z");
}

quor_engine::plans::GroupBy parse_group_by(std::string_view text) {
    try {
        // The engine owns the list of accepted names. Its TrajError is turned into a
        // std::runtime_error with the same text, which Python sees as RuntimeError; other
        // exceptions pass through.
        return quor_engine::plans::GroupBy::parse(text);
    } catch (const quor_core::TrajError& e) {
        throw std::runtime_error(e.what());
    }
}

LagMode parse_lag_mode(std::string_view text) {
    // The comparison is exact, without trimming or lower-casing, so "Auto" is refused.
    if (text == "auto")
        return LagMode::Auto;
    // The analysis catalog names the lag spacing: "log" lags are the multi-tau correlator's, and
    // "linear" (every lag) is the whole-series FFT's.
    if (text == "multi_tau" || text == "multi-tau" || text == "log")
        return LagMode::MultiTau;
    if (text == "ring")
        return LagMode::Ring;
    if (text == "fft" || text == "linear")
        return LagMode::Fft;
    throw std::runtime_error("lag_mode must be 'auto', 'multi_tau', 'ring', or 'fft'");
}

std::uint32_t parse_matrix_mode(std::string_view text) {
    // The position in this array is the mode number handed to the plan: "mwcovar" gives 2.
    // Reordering the names would silently select another analysis, and the loop bound must follow
    // the array's length.
    constexpr std::string_view modes[] = {"dist", "covar", "mwcovar", "correl"};
    for (std::uint32_t i = 0; i < 4; ++i)
        if (text == modes[i])
            return i;
    throw std::runtime_error("mode must be 'dist', 'covar', 'mwcovar', or 'correl'");
}

std::uint32_t parse_pairwise_metric(std::string_view text) {
    // As in parse_matrix_mode, the order is the numbering: "dme" gives 2.
    constexpr std::string_view metrics[] = {"rms", "nofit", "dme"};
    for (std::uint32_t i = 0; i < 3; ++i)
        if (text == metrics[i])
            return i;
    throw std::runtime_error("metric must be 'rms', 'nofit', or 'dme'");
}

DensityMapUnit parse_density_map_unit(std::string_view text) {
    // Several spellings share one unit, so " Number_Density " gives PerVolume just as "nm-3" does.
    const std::string t = trim_lower(text);
    if (t == "nm-3" || t == "number" || t == "number_density")
        return DensityMapUnit::PerVolume;
    if (t == "nm-2" || t == "area_density" || t == "column_density")
        return DensityMapUnit::PerArea;
    if (t == "count")
        return DensityMapUnit::Count;
    throw nb::value_error("densmap unit must be one of nm-3, nm-2, count");
}

bool parse_pbc(std::string_view text) {
    // Matching is exact here, so "None" or a padded text is refused rather than read as no
    // periodicity.
    if (text == "none")
        return false;
    if (text == "orthorhombic")
        return true;
    throw std::runtime_error("pbc must be 'orthorhombic' or 'none'");
}

quor_engine::plans::TimeUnwrap parse_time_unwrap(std::string_view text) {
    using quor_engine::plans::TimeUnwrap;
    if (text == "auto")
        return TimeUnwrap::Auto;
    if (text == "nojump")
        return TimeUnwrap::NoJump;
    if (text == "none")
        return TimeUnwrap::AsRead;
    // nb::value_error reaches Python as ValueError, while parse_pbc's std::runtime_error becomes
    // RuntimeError; changing one for the other changes what callers must catch.
    throw nb::value_error("unwrap must be 'auto', 'nojump' or 'none'");
}

}  // namespace quor_py
