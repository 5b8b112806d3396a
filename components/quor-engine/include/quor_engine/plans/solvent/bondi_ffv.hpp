#pragma once
// Fractional free volume of a periodic system by the Bondi method: random test points in the
// orthorhombic box (SplitMix64 stream per frame position and seed), a point occupied when it lies
// inside an atom's sphere of generalised-Born radius plus probe (nearest image per axis). Per frame
// (TimeSeries, six columns): box volume, occupied volume, raw free volume, raw free fraction f,
// fractional free volume 1 - bondi_scale (1 - f), and mass density in g/cm^3. CPU only.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

class BondiFfvPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "BondiFfvPlan", .area = "solvent",
        .cell = executor::CellRule::AnyOptions};

    explicit BondiFfvPlan(quor_core::Selection selection) : selection_(std::move(selection)) {}
    BondiFfvPlan with_ninsert_per_nm3(std::uint64_t count) &&;

    double bondi_scale = 1.3;
    double probe_radius = 0.0;
    std::uint64_t seed = 0;
    double length_scale = 1.0;

    std::uint64_t ninsert_per_nm3() const { return ninsert_per_nm3_; }
    // The selection's mass in daltons, known once a run has started.
    double molar_mass() const { return molar_mass_; }

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    // Appends frame f's row (g its index in the run) from the free share free / n_points of `volume`.
    void record(const quor_core::FrameChunk& chunk, std::size_t f, std::size_t g, double volume, std::uint64_t free,
                std::uint64_t n_points);
    quor_core::Selection selection_;
    std::uint64_t ninsert_per_nm3_ = 1000;
    std::vector<double> radii_;
    double molar_mass_ = 0.0;
    std::size_t frames_before_ = 0;
    std::vector<float> time_, data_;
};

}  // namespace quor_engine::plans
