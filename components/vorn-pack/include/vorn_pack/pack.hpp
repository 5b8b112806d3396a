#pragma once
// The packer's entry points: normalise the configuration, pack once, optionally check the result
// for overlaps, and hand back the packed system. A run writes only snapshots and restart files;
// callers write the returned system themselves.

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "vorn_pack/config.hpp"
#include "vorn_pack/streaming.hpp"
#include "vorn_structure/records.hpp"

namespace quor_core {
struct PbcBox;
}

namespace vorn_pack {

// Throws PackError.
vorn_structure::PackOutput run(const PackConfig& config);
vorn_structure::PackOutput run_with_stream(const PackConfig& config, StreamEmitter emitter);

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

}  // namespace vorn_pack
