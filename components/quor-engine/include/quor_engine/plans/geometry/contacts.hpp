#pragma once
// Native contacts: the atom pairs within `cutoff` in a reference structure (the System's reference
// coordinates, or the run's first frame), and per frame the fraction of them still within it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/device.hpp"
#include "quor_engine/executor/plan_declaration.hpp"
#include "quor_engine/executor/plan_output.hpp"
#include "quor_engine/plans/geometry/geometry_math.hpp"

namespace quor_engine::plans {

struct ContactsGpuState;

class NativeContactsPlan {
public:
    static constexpr executor::PlanDeclaration declaration{
        .name = "NativeContactsPlan", .area = "protein", .whole = executor::WholeRule::OwnAtoms};

    // `sel_b` absent: the pairs of `sel_a` with itself. A negative or NaN `min_cutoff` counts as 0.
    NativeContactsPlan(quor_core::Selection sel_a, std::optional<quor_core::Selection> sel_b, bool reference_frame0,
                       double cutoff, bool pbc, std::optional<double> min_cutoff);
    ~NativeContactsPlan();
    NativeContactsPlan(NativeContactsPlan&&) noexcept;

    void init(const quor_core::System& system, const executor::Device& device);
    void process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System& system,
                       const executor::Device& device);
    executor::PlanOutput finalize();

    // Builds the native pairs from `coords` (one row per atom), at the minimum image `image`.
    void build_reference(std::span<const Row4> coords, const quor_core::MinimumImage& image);
    // The reference pairs of a triclinic cell from its cell list; false (nothing added) when it cannot serve.
    bool triclinic_reference(std::span<const Row4> coords, const quor_core::MinimumImage& image);
    void upload_pairs(const executor::Device& device);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs() const noexcept { return pairs_; }

private:
    bool in_contact(const Row4& a, const Row4& b, const quor_core::MinimumImage& image) const;

    quor_core::Selection sel_a_, sel_b_;
    bool reference_frame0_;
    double cutoff_;
    std::optional<double> min_cutoff_;
    bool pbc_;
    bool same_selection_ = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
    bool reference_built_ = false;
    std::vector<float> values_;
    std::unique_ptr<ContactsGpuState> gpu_state_;
};

}  // namespace quor_engine::plans
