#pragma once
// The xTB reference pipeline: a SMILES embedded in 3-D, optimised by xTB and run through a short
// xTB dynamics, in a work directory of its own.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_cg {

struct XtbRunConfig {
    std::string gfn = "gfnff";
    double temperature_k = 298.15;
    double time_ps = 10.0;
    double timestep_fs = 1.0;
    double dump_fs = 100.0;
    std::uint64_t seed = 42;  // of the 3-D embedding
};

struct XtbPipelineOutput {
    std::filesystem::path optimized_xyz;
    std::optional<std::filesystem::path> trajectory;  // absent when the dynamics gave none
    std::optional<std::string> dynamics_failure;      // why, when it gave none
};

// Appends the xTB method arguments for `gfn` (trimmed, lower-cased).
void add_gfn_args(std::vector<std::string>& command, std::string_view gfn);

// "initial.xyz" text of atoms given by atomic number and coordinates in ångström.
std::string xtb_xyz_text(const std::vector<int>& atomic_numbers, const std::vector<std::array<double, 3>>& coordinates);
// "md.inp" text of the configuration.
std::string xtb_md_input(const XtbRunConfig& config);

// Works in `work_dir`/"{label}_xtb_work". Throws CgError (or std::system_error when xTB cannot be
// started for the optimisation); a failed dynamics only leaves `trajectory` absent.
XtbPipelineOutput run_xtb_pipeline_with_config(std::string_view label, std::string_view smiles,
                                               const std::filesystem::path& work_dir, const XtbRunConfig& config);

}  // namespace vorn_cg
