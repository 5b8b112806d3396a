#pragma once
// Pieces shared by the optimisers' checkpoint documents: the signature of the parameter box a
// checkpoint belongs to, the run generator's state as key bytes, stream and word position, and
// the quiet file writing and reading (a failure never stops a run).

#include "quor_core/chacha.hpp"
#include "vorn_cg/fitting/types.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn_cg::optimize {

struct BoundSignature {
    std::string name;
    double min = 0.0;
    double max = 0.0;

    // Byte-identical names and exactly equal limits (a NaN limit never matches).
    bool operator==(const BoundSignature& o) const { return name == o.name && min == o.min && max == o.max; }
};

std::vector<BoundSignature> bound_signature(std::span<const ParameterBound> bounds);

// The generator's state as written: key bytes, stream number, next output word.
struct RngState {
    std::array<std::uint8_t, 32> seed{};
    std::uint64_t stream = 0;
    quor_core::ChaChaWordPos word_pos = 0;

    static RngState of(const quor_core::ChaChaRng& rng);
    quor_core::ChaChaRng restore() const;
};

vorn_common::RecordDescriber<BoundSignature> describe_record;
vorn_common::RecordDescriber<RngState> describe_record;

// Creates the parent directories and writes `text` in one write; failures are ignored.
void write_checkpoint_file(const std::filesystem::path& path, const std::string& text);
// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_checkpoint_file(const std::filesystem::path& path);

// The first bound that cannot be searched (reversed, NaN or infinite ends, or an infinite span),
// as a message naming it; nothing when every bound is usable.
std::optional<std::string> invalid_bound_message(std::span<const ParameterBound> bounds);

}  // namespace vorn_cg::optimize
