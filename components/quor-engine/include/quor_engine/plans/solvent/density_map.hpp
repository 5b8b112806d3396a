#pragma once
// Densities of a selection averaged over frames: a 2-D map over the plane perpendicular to an
// averaging axis (DensityMapPlan: counts, areal or number density per cell) and a profile along one
// axis (LinearDensityPlan: weighted counts per slice, raw and per slice volume). The first frame
// fixes the bins: from its orthorhombic box (positions are then wrapped into every frame's box) or
// from the extent of the selection (atoms outside those bounds are then dropped). Lengths are in
// the scaled unit, coordinates (Å) times length_scale; the map's areal and number densities are
// per nm^2 and per nm^3 of the trajectory's space, as their unit names say, whatever the scale.
// CPU only; whole frames.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

// "x", "y" or "z" (trimmed, any case) as 0, 1, 2; anything else gives 3, which the plans refuse.
std::size_t parse_axis_text(std::string_view text);

enum class DensityUnit : std::uint8_t { NumberDensity, AreaDensity, Count };
// "nm-3" / "number" / "number_density", "nm-2" / "area_density" / "column_density", "count".
// Parse error "densmap unit must be one of nm-3, nm-2, count" otherwise.
DensityUnit parse_density_unit(std::string_view text);

struct DensityMapOptions {
    std::size_t average = 2;
    double bin = 2.5;  // Å with length_scale 1
    std::optional<std::size_t> n1, n2;
    std::optional<double> xmin, xmax;
    DensityUnit unit = DensityUnit::NumberDensity;
    double length_scale = 1.0;
};

class DensityMapPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "DensityMapPlan", .area = "membrane",
        .cell = executor::CellRule::AnyOptions};

    DensityMapPlan(quor_core::Selection selection, DensityMapOptions options)
        : selection_(std::move(selection)), opt_(options) {}

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    void first_frame(const quor_core::FrameChunk& chunk, std::size_t f);

    quor_core::Selection selection_;
    DensityMapOptions opt_;
    std::size_t axis1_ = 0, axis2_ = 1;
    std::size_t n1_ = 0, n2_ = 0;
    double lo1_ = 0, hi1_ = 0, lo2_ = 0, hi2_ = 0, span_ = 0;
    std::vector<double> grid_;
    double sum_l1_ = 0, sum_l2_ = 0;
    std::size_t n_frames_ = 0;
    bool used_box_ = false;
    bool initialised_ = false;
};

enum class DensityWeight : std::uint8_t { Number, Mass, Charge };
enum class DensityNorm : std::uint8_t { Count, Density };
// "number" / "count", "mass", "charge"; Parse "lineardensity weight must be one of number, mass, charge".
DensityWeight parse_density_weight(std::string_view text);
// "count" / "raw", "density" / "volume"; Parse "lineardensity norm must be one of count, density".
DensityNorm parse_density_norm(std::string_view text);

struct LinearDensityOptions {
    std::size_t axis = 2;
    double bin = 1.0;
    std::optional<std::pair<double, double>> range;
    DensityWeight weight = DensityWeight::Number;
    DensityNorm norm = DensityNorm::Count;
    std::optional<double> cross_section_area;
    double length_scale = 1.0;
};

// Matrix of one row per slice: centre, normalised weighted count per frame, raw weighted count per
// frame. The density norm divides each frame by its own slice volume: the cross-section (given, or
// the frame's box) times `bin`, and when the slices follow the box, times the frame's box length
// over the first frame's.
class LinearDensityPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "LinearDensityPlan", .area = "membrane",
        .cell = executor::CellRule::AnyOptions};

    LinearDensityPlan(quor_core::Selection selection, LinearDensityOptions options)
        : selection_(std::move(selection)), opt_(options) {}
    LinearDensityPlan with_charges(std::vector<double> charges) &&;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    void first_frame(const quor_core::FrameChunk& chunk, std::size_t f);

    quor_core::Selection selection_;
    LinearDensityOptions opt_;
    std::optional<std::vector<double>> charges_;
    std::vector<double> weights_;  // per selected atom
    std::size_t n_ = 0;
    double lo_ = 0, hi_ = 0;
    std::vector<double> norm_acc_, raw_acc_;
    double extent_sum_ = 0;
    std::size_t n_frames_ = 0;
    bool used_box_ = false;
    bool initialised_ = false;
};

}  // namespace quor_engine::plans
