#pragma once
// A reader that lets through at most a given number of frames of the reader it wraps: the run over
// the first k frames of a trajectory streams straight from the file and simply ends after frame
// k - 1. Skipped frames use up the limit as delivered ones do. The wrapper borrows the inner
// reader, starts wherever it stands, adds no buffering and no errors of its own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quor_io/reader.hpp"

namespace quor_engine::executor {

template <class R = quor_io::TrajReader>
class FrameLimitReader final : public quor_io::TrajReader {
public:
    FrameLimitReader(R& inner, std::uint64_t limit) : inner_(inner), remaining_(limit) {}

    std::size_t n_atoms() const override { return inner_.n_atoms(); }
    // Always a value: the remaining count, lowered to the inner reader's hint when it has one.
    std::optional<std::size_t> n_frames_hint() const override {
        const std::optional<std::size_t> inner = inner_.n_frames_hint();
        return inner ? std::min<std::uint64_t>(remaining_, *inner) : remaining_;
    }
    // The remaining count, lowered to the inner reader's estimate when it has one.
    std::optional<std::size_t> n_frames_estimate() const override {
        const std::optional<std::size_t> inner = inner_.n_frames_estimate();
        return inner ? std::min<std::uint64_t>(remaining_, *inner) : remaining_;
    }
    std::size_t read_chunk(std::size_t max_frames, quor_core::FrameChunkBuilder& out) override {
        if (remaining_ == 0) return 0;
        return take(inner_.read_chunk(request(max_frames), out));
    }
    std::size_t skip_frames(std::size_t n) override {
        if (remaining_ == 0) return 0;
        return take(inner_.skip_frames(static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_))));
    }
    std::size_t read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                    quor_core::FrameChunkBuilder& out) override {
        if (remaining_ == 0) return 0;
        return take(inner_.read_chunk_selected(request(max_frames), indices, out));
    }

    quor_core::CellsReadAsNone take_cells_read_as_none() override { return inner_.take_cells_read_as_none(); }

    std::uint64_t remaining() const noexcept { return remaining_; }

private:
    // A request of 0 frames asks for 1; none asks for more than the limit leaves.
    std::size_t request(std::size_t max_frames) const {
        return static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(max_frames, 1), remaining_));
    }
    std::size_t take(std::size_t delivered) {
        remaining_ -= std::min<std::uint64_t>(delivered, remaining_);
        return delivered;
    }

    R& inner_;
    std::uint64_t remaining_;
};

}  // namespace quor_engine::executor
