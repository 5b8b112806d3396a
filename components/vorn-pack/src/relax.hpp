#pragma once
// Overlap relaxation: sweeps that push overlapping molecules apart by translation only.

#include <optional>
#include <vector>

#include "pack_ops.hpp"

namespace vorn_pack {

struct RelaxState {
    const PackConfig& config;
    std::vector<AtomRecord>& atoms;
    std::vector<Row3>& positions;
    const std::vector<AtomParams>& params;
    std::vector<Pose>& poses;
    float radius_scale;
    std::size_t molecule_count;
    const std::vector<std::size_t>& mol_structures;
    const std::vector<TemplateEntry>& templates;
    const Row3& origin;
    const Row3& box_size;
    const std::optional<quor_core::PbcBox>& pbc;
};

void relax_overlaps(RelaxState& st);

// The push direction of two coincident atoms, from their indices.
Row3 coincident_direction(std::size_t a, std::size_t j);

}  // namespace vorn_pack
