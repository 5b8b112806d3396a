#include "quor_io/xyz_traj.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "quor_core/error.hpp"
#include "text_support.hpp"

namespace quor_io {

namespace {

[[noreturn]] void fail_line(const char* what, std::uint64_t number) {
    throw TrajError::parse(std::string(what) + std::to_string(number));
}

}  // namespace

std::unique_ptr<XyzTrajReader> XyzTrajReader::open(const std::filesystem::path& path) {
    quor_core::LineReader in(path);
    std::vector<Row3> coords;           // all frames back to back
    std::vector<std::uint64_t> counts;  // atoms per frame
    std::string_view line;

    for (;;) {
        // Count line; blank lines where it is expected are skipped.
        if (!in.next(line)) break;
        const std::string_view count_text = quor_core::trim_white_space(line);
        if (count_text.empty()) continue;
        const auto announced = quor_core::parse_u64(count_text);
        if (!announced) throw TrajError::parse("invalid atom count in XYZ: " + std::string(count_text));
        const std::uint64_t n = *announced;

        if (!in.next(line)) throw TrajError::parse("unexpected EOF reading XYZ comment line");

        coords.reserve(coords.size() + text::bounded_reserve(n));
        for (std::uint64_t k = 1; k <= n; ++k) {
            if (!in.next(line)) {
                throw TrajError::parse("unexpected EOF reading atom coordinate line " + std::to_string(k) +
                                       "/" + std::to_string(n));
            }
            quor_core::WordCursor fields(line);
            std::string_view piece;
            if (!fields.next(piece)) fail_line("missing atom element on coordinate line ", k);
            Row3 p{};
            static const char* const kMissing[3] = {"missing x coordinate on line ",
                                                    "missing y coordinate on line ",
                                                    "missing z coordinate on line "};
            static const char* const kInvalid[3] = {"invalid x coordinate on line ",
                                                    "invalid y coordinate on line ",
                                                    "invalid z coordinate on line "};
            for (int c = 0; c < 3; ++c) {
                if (!fields.next(piece)) fail_line(kMissing[c], k);
                const auto v = quor_core::parse_f32(piece);
                if (!v) fail_line(kInvalid[c], k);
                p[c] = *v;
            }
            coords.push_back(p);
        }
        counts.push_back(n);
    }

    if (counts.empty() || counts[0] == 0) throw TrajError::parse("no atoms found in XYZ");
    for (std::size_t f = 1; f < counts.size(); ++f) {
        if (counts[f] != counts[0]) {
            throw TrajError::parse("frame " + std::to_string(f) + " atom count mismatch in XYZ (expected " +
                                   std::to_string(counts[0]) + ", found " + std::to_string(counts[f]) + ")");
        }
    }
    auto r = std::unique_ptr<XyzTrajReader>(new XyzTrajReader());
    r->coords_ = std::move(coords);
    r->n_frames_ = counts.size();
    r->n_atoms_ = static_cast<std::size_t>(counts[0]);
    return r;
}

std::size_t XyzTrajReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& out) {
    return text::copy_stored_frames(coords_, n_atoms_, n_frames_, {}, nullptr, max_frames, cursor_, out);
}

std::size_t XyzTrajReader::skip_frames(std::size_t n) {
    const std::size_t remaining = cursor_ < n_frames_ ? n_frames_ - cursor_ : 0;
    const std::size_t skipped = std::min(n, remaining);
    cursor_ += skipped;
    return skipped;
}

std::size_t XyzTrajReader::read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                               FrameChunkBuilder& out) {
    const std::vector<std::size_t> sel = validate_and_materialize_selection(indices, n_atoms_);
    return text::copy_stored_frames(coords_, n_atoms_, n_frames_, {}, &sel, max_frames, cursor_, out);
}

}  // namespace quor_io
