#pragma once
// Atomistic trajectories mapped onto beads frame by frame: bead centres, virtual sites, whole
// molecules, shape metrics, bonded samples and their statistics, and the bead trajectory written
// out. Lengths in ångström; Rg in nm and the surface in nm².

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_io/reader.hpp"
#include "vorn_cg/model/bonded_terms.hpp"
#include "vorn_cg/model/parameters.hpp"
#include "vorn_cg/trajectory/metrics.hpp"
#include "vorn_cg/trajectory/options.hpp"

namespace vorn_cg {

// Lower-cased explicit format when it is not blank, else the lower-cased extension of the path's
// last component. Throws CgError "trajectory format could not be inferred from path".
std::string format_token(const std::filesystem::path& path, const std::optional<std::string>& format);

// The reader for the token (dcd, xtc, trr, tng, h5md, gro, g96, cpt, pdb, pdbqt, xyz). Throws
// CgError with the reader's own message, or "unsupported trajectory format: {}".
std::unique_ptr<quor_io::TrajReader> open_reader(const std::filesystem::path& path, const std::optional<std::string>& format,
                                                 std::optional<float> length_scale);

struct NativeTrajectoryMapping {
    std::optional<MetricSummary> rg;    // nm
    std::optional<MetricSummary> sasa;  // nm²
    std::vector<double> sasa_radii_nm;  // one per physical bead when the surface was measured
    BondedStats bonded_stats;
    BondedValueSeries series;
    std::optional<std::vector<quor_core::Row3>> first_frame;  // ångström
    std::size_t frames_read = 0;                              // whole chunks
    std::size_t frames_written = 0;
};

// Streams the trajectory chunk by chunk; memory does not grow with its length except for the
// sampled values. The output (xtc, dcd, gro, g96, cpt, trr or h5md, by extension) is created before
// the first frame is read. Throws CgError.
NativeTrajectoryMapping map_native_trajectory_with_terms(const std::filesystem::path& path,
                                                         const std::optional<std::filesystem::path>& output,
                                                         const BeadMapping& mapping, const BondedTermSet& terms,
                                                         const NativeTrajectoryOptions& options);

}  // namespace vorn_cg
