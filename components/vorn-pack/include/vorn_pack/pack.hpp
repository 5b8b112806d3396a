#pragma once
// The packer's entry points: normalise the configuration, pack once, optionally check the result
// for overlaps, and hand back the packed system. A run writes only snapshots and restart files;
// callers write the returned system themselves.

#include <chrono>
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

// Whether two atoms of different molecules lie closer than `tolerance` (with the minimum image
// when a periodic box is given).
bool has_overlaps(std::span<const vorn_structure::AtomRecord> atoms, float tolerance,
                  const std::optional<quor_core::PbcBox>& pbc);
// The smallest distance between atoms of different molecules below `cutoff`, else infinity.
float smallest_distance(std::span<const vorn_structure::AtomRecord> atoms, float cutoff,
                        const std::optional<quor_core::PbcBox>& pbc);

}  // namespace vorn_pack
