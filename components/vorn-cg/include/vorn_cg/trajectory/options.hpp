#pragma once
// The options and bead mapping of atomistic trajectory mapping.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn_cg {

struct NativeSasaOptions {
    double probe_radius_nm = 0.0;
    std::size_t n_sphere_points = 0;  // 0 switches the surface estimate off
    std::optional<std::vector<double>> radii_nm;
    double fallback_radius_nm = 0.0;  // not finite and > 0: 0.235
};

struct NativeTrajectoryOptions {
    std::optional<std::string> format;
    std::optional<std::string> topology;
    std::optional<std::string> topology_format;
    std::optional<std::size_t> start;
    std::optional<std::size_t> stop;
    std::optional<std::size_t> stride;  // 0 counts as 1
    std::optional<float> length_scale;  // DCD only
    std::optional<std::string> target_selection;
    std::optional<std::vector<std::size_t>> atom_indices;  // wins over target_selection
    bool mass_weighted = false;
    bool make_whole = false;
    // The atom bonds molecules are made whole along, as positions in the source-atom list (a source
    // run's settled bonds); absent: the topology's bonds, else the chain through the source atoms.
    std::optional<std::vector<std::pair<std::size_t, std::size_t>>> whole_bonds;
    std::optional<std::size_t> chunk_frames;  // 0 counts as 1; 128 when absent
    NativeSasaOptions sasa;
};

// One entry per physical bead: its name and its atoms as positions in the source-atom list.
struct BeadMapping {
    std::vector<std::string> bead_names;
    std::vector<std::vector<std::size_t>> atom_indices;
};

}  // namespace vorn_cg
