#pragma once
// Movebad: the molecules of each structure that overlap or break their constraints the most are
// put again next to a well-placed molecule of the same structure (or at random), and a
// constrained molecule that lands outside its region is fitted by short GENCAN runs.

#include <cstdint>
#include <optional>
#include <vector>

#include "pack_ops.hpp"
#include "vorn_pack/streaming.hpp"
#include "quor_core/spatial_hash_grid.hpp"

namespace vorn_pack {

struct MovebadIndex {
    std::vector<std::vector<std::int32_t>> molecules_by_structure;  // 1-based molecule numbers
    std::vector<std::vector<std::size_t>> atoms_by_molecule;
};

MovebadIndex build_movebad_index(const std::vector<AtomRecord>& atoms, const std::vector<std::size_t>& mol_structures,
                                 std::size_t molecule_count, std::size_t structure_count);

// Uniform index in [0, count) from two generator words, by widening multiplication with rejection.
std::uint64_t draw_index(quor_core::ChaChaRng& rng, std::uint64_t count);

struct MovebadState {
    const PackConfig& config;
    const std::vector<TemplateEntry>& templates;
    std::vector<AtomRecord>& atoms;
    std::vector<Row3>& positions;
    std::vector<AtomParams>& params;
    quor_core::SpatialHashGrid& grid;
    std::vector<Pose>& poses;
    const Row3& box_size;
    const Row3& origin;
    const std::optional<quor_core::PbcBox>& pbc;
    quor_core::ChaChaRng& rng;
    const std::vector<std::size_t>& mol_structures;
    const MovebadIndex& index;
    const StreamEmitter* emitter = nullptr;  // told a tick for every re-placed molecule
};

void run_movebad_pass(MovebadState& st, std::optional<std::size_t> active_structure, bool include_overlap);

}  // namespace vorn_pack
