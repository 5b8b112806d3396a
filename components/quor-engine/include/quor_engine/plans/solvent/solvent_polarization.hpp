#pragma once
// Polarisation of solvent molecules around a solute: per molecule and frame the distance from its
// reference atom to the nearest solute reference point (histogrammed into shells), and for
// molecules in a distance window the dipole magnitude (debye, whatever length_scale), its radial
// component, and that component after subtracting a reference dipole along the molecule's own axis.
// Molecules are atom triplets or general groups given by offsets. CPU only; whole frames.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"

namespace quor_engine::plans {

class SolventPolarizationPlan {
public:
    static constexpr executor::PlanDeclaration declaration{.name = "SolventPolarizationPlan", .area = "solvent",
        .cell = executor::CellRule::AnyOptions};

    // Molecule i is (atom1[i], atom2[i], atom3[i]); lists of unequal length are refused by init.
    SolventPolarizationPlan(quor_core::Selection solute, const std::vector<std::uint32_t>& atom1,
                            const std::vector<std::uint32_t>& atom2, const std::vector<std::uint32_t>& atom3,
                            std::vector<double> charges, double r_min = 0.0, double r_max = 3.2, double bin = 0.1);
    // General molecules: molecule k is atoms[offsets[k] .. offsets[k + 1]); the axis runs from local
    // atom direction[0] to the midpoint of local atoms direction[1] and direction[2].
    SolventPolarizationPlan with_molecules(std::vector<std::uint32_t> atoms, std::vector<std::size_t> offsets,
                                           std::array<std::size_t, 3> direction) &&;

    bool use_com = false;
    std::size_t reference_atom = 0;
    double refdip = 0.0;
    std::optional<double> r_hist_max;
    double length_scale = 1.0;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

private:
    quor_core::Selection solute_;
    std::vector<std::uint32_t> atoms_;
    std::vector<std::size_t> offsets_;
    std::array<std::size_t, 3> direction_{0, 1, 2};
    bool uneven_triplets_ = false;
    std::vector<double> charges_;
    double r_min_, r_max_, bin_;
    bool ready_ = false, used_box_ = false;
    std::size_t nb_ = 0;
    double hmax_ = 0.0;
    std::vector<std::uint64_t> shells_;
    std::uint64_t window_count_ = 0;
    double sum_mu_ = 0, sum_mu2_ = 0, sum_radial_ = 0, sum_polar_ = 0;
    std::size_t n_frames_ = 0;
};

}  // namespace quor_engine::plans
