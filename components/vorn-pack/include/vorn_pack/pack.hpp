#pragma once
// The packer's entry points: normalise the configuration, pack once, optionally check the result
// for overlaps, and hand back the packed system. A run writes only snapshots and restart files;
// callers write the returned system themselves.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorn_pack/config.hpp"
#include "vorn_pack/streaming.hpp"
#include "vorn_structure/records.hpp"

namespace quor_core {
struct PbcBox;
}

namespace vorn_pack {

// How close the returned packing came to a solution.
struct PackSummary {
    // The final state is within `precision` of every tolerance and constraint.
    bool solved = true;
    float precision = 0.01f;
    float tolerance = 2.0f;
    float max_overlap = 0.0f;     // deepest overlap of two atoms' radii, in angstrom
    float max_constraint = 0.0f;  // largest constraint penalty of one atom
    // Smallest distance between atoms of different molecules when it is below the tolerance,
    // else infinity.
    float min_distance = 0.0f;
    // The structure index of every molecule, in molecule order (the order of the atoms' `mol_id`).
    std::vector<std::size_t> molecule_structures;

    // "packing not solved: minimum distance ... largest constraint violation ...".
    std::string describe() const;
};

// Throws PackError. A packing that runs out of loops is returned as the best state reached; the
// summary, when asked for, tells whether it is a solution.
vorn_structure::PackOutput run(const PackConfig& config);
vorn_structure::PackOutput run_with_stream(const PackConfig& config, StreamEmitter emitter,
                                           PackSummary* summary = nullptr);

struct PackProfile {
    std::chrono::nanoseconds templates{0};
    std::chrono::nanoseconds place_core{0};
    std::chrono::nanoseconds movebad{0};
    std::chrono::nanoseconds gencan{0};
    std::chrono::nanoseconds relax{0};

    // "vorn-pack profile (s): total=... templates=... ..." on standard error.
    void report() const;
    std::string line() const;
};

// Room for the molecules of a packing. A molecule keeps its atoms' radii clear of every atom of
// another molecule, so the union of the balls of those radii around its atoms is room no other
// molecule can use; packed at random, such molecules fill at most a share (68%, a little above
// the random close packing of balls) of the room they are given, so each needs its union's
// volume divided by that share.
struct PackedMolecules {
    std::string name;  // how a message names them ("copies of structures[0] (water.pdb)")
    std::uint64_t count = 0;
    double volume_each = 0.0;          // the room each needs, in A^3
    std::array<float, 3> extent{};     // the span of the atom centres along each axis
};
// `count` copies of a molecule with these atom positions and radii.
PackedMolecules measure_molecules(std::string name, std::uint64_t count, std::span<const std::array<float, 3>> positions,
                                  std::span<const float> radii);

// Nothing when the molecules' room fits the box (a closed box holds balls of up to `reach` A
// beyond its faces); otherwise why not, naming the count, the box and the figures, and the kind
// that takes the most room. In a periodic box a molecule that does not fit the box with its balls
// may meet its own images, so its room is not counted.
struct CapacityShortfall {
    std::size_t largest_kind = 0;
    std::string message;
};
std::optional<CapacityShortfall> capacity_shortfall(std::span<const PackedMolecules> kinds, const std::array<float, 3>& box,
                                              bool periodic, float reach);
// The same for the molecules `members` of `kinds` held inside one region of `room` A^3 (the
// region grown by the balls' radius), named by `region` ("the region inside sphere ... of
// structures[1]").
std::optional<CapacityShortfall> region_shortfall(std::span<const PackedMolecules> kinds, std::span<const std::size_t> members,
                                                  double room, const std::string& region);

// Whether two atoms of different molecules lie closer than `tolerance` (with the minimum image
// when a periodic box is given, where a molecule also meets its own images: each molecule's atoms
// are taken as one whole, not wrapped atom by atom).
bool has_overlaps(std::span<const vorn_structure::AtomRecord> atoms, float tolerance,
                  const std::optional<quor_core::PbcBox>& pbc);
// The smallest distance between atoms of different molecules below `cutoff`, else infinity.
float smallest_distance(std::span<const vorn_structure::AtomRecord> atoms, float cutoff,
                        const std::optional<quor_core::PbcBox>& pbc);

}  // namespace vorn_pack
