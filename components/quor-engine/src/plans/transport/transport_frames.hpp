#pragma once
// The per-frame steps the grouped transport plans share: group centres from the CPU or from the
// device's per-chunk records, and the device state of uploaded groups and masses.

#include <optional>
#include <span>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_engine/plans/transport/group_runtime.hpp"
#include "quor_engine/plans/geometry/molecules.hpp"
#include "quor_engine/plans/transport/grouping.hpp"
#include "quor_gpu/context.hpp"

namespace quor_engine::plans {

// Groups and per-atom masses uploaded once per run.
struct GroupGpuState {
    quor_gpu::GpuContext context;
    quor_gpu::GpuGroups groups;
    quor_gpu::GpuBufferF32 masses;
};

GroupGpuState upload_group_state(const quor_gpu::GpuContext& context, const Groups& groups,
                                 std::span<const float> masses);

// The chunk's group centres on the device: frame-major records, already times `scale`.
std::vector<quor_gpu::Float4> device_chunk_centres(const GroupGpuState& gpu, const quor_core::FrameChunk& chunk,
                                                   double scale);

// Where a frame's centres come from.
struct CentreSource {
    const std::vector<quor_gpu::Float4>* device = nullptr;  // this chunk's device records
    bool selected_full = false;  // chunk rows are the groups' single atoms, in group order
    const Groups* groups = nullptr;
    std::span<const double> masses;
    std::span<const double> inv_group_masses;
    double length_scale = 1.0;
    const plans::WholeGroups* whole = nullptr;  // when set, each group is made whole before its centre
};

// The groups made whole frame by frame, built at the run's first frame (`whole` stays empty for
// groups of single atoms and when `groups` is absent).
void prepare_whole_groups(plans::WholeGroups& whole, bool& ready, const quor_core::System& system,
                          const Groups* groups, const quor_core::FrameChunk& chunk);

void load_frame_centres(const quor_core::FrameChunk& chunk, std::size_t f, const CentreSource& source,
                        std::span<Vec3d> out);

// The system's masses widened to f64.
std::vector<double> system_masses(const quor_core::System& system);

}  // namespace quor_engine::plans
