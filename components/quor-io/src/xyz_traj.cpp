/*
 * Reads a whole XYZ trajectory into memory when it is opened and serves frames from that copy
 * afterwards. Opening walks the text once, appends each frame's rows to one flat array and notes
 * each frame's atom count. The counts must all agree, since a frame is then found by its position
 * alone: frame f starts at row f times the atom count. Reads and skips share one cursor, counted
 * in frames.
 */
#include "quor_io/xyz_traj.hpp"

#include <cmath>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "quor_core/error.hpp"
#include "text_support.hpp"

namespace quor_io {

std::unique_ptr<XyzTrajReader> XyzTrajReader::open(const std::filesystem::path& path) {
    quor_core::LineReader in(path);
    std::vector<Row3> coords;           // all frames back to back
    std::vector<std::uint64_t> counts;  // atoms per frame
    std::string_view line;
    std::uint64_t line_number = 0;
    const std::string name = path.string();
    // Lines are read through here alone, so that line_number stays the 1-based number of the line
    // last read, which fail_line reports.
    auto next = [&] {
        if (!in.next(line)) return false;
        ++line_number;
        return true;
    };
    // Errors name the file, and the line where there is one.
    auto fail_line = [&](const std::string& what) -> void {
        throw TrajError::parse(name + " line " + std::to_string(line_number) + ": " + what);
    };
    auto fail_file = [&](const std::string& what) -> void { throw TrajError::parse(name + ": " + what); };

    for (;;) {
        // Count line; blank lines where it is expected are skipped.
        if (!next()) break;
        const std::string_view count_text = quor_core::trim_white_space(line);
        if (count_text.empty()) continue;
        const auto announced = quor_core::parse_u64(count_text);
        // fail_line throws, so the dereference below is reached only with a value.
        if (!announced) fail_line("invalid atom count in XYZ: " + std::string(count_text));
        const std::uint64_t n = *announced;

        // The comment line is dropped unread. A blank one counts here, unlike a blank line before
        // a count.
        if (!next()) fail_file("unexpected EOF reading XYZ comment line");

        // The count is the file's own claim, so it does not size the memory directly; push_back
        // grows the array whatever was reserved.
        coords.reserve(coords.size() + text::bounded_reserve(n));
        // k starts at 1 for the messages. A count of 0 reads no rows and is still recorded as a
        // frame.
        for (std::uint64_t k = 1; k <= n; ++k) {
            if (!next()) {
                fail_file("unexpected EOF reading atom coordinate line " + std::to_string(k) + "/" + std::to_string(n));
            }
            quor_core::WordCursor fields(line);
            std::string_view piece;
            // An element must be present, but its text is overwritten by the next word. Words
            // after the third coordinate are not looked at.
            if (!fields.next(piece)) fail_line("missing atom element on coordinate line " + std::to_string(k));
            Row3 p{};
            static const char* const kAxes[3] = {"x", "y", "z"};
            for (int c = 0; c < 3; ++c) {
                if (!fields.next(piece)) {
                    fail_line("missing " + std::string(kAxes[c]) + " coordinate on line " + std::to_string(k) +
                              " of the frame's atoms");
                }
                const auto v = quor_core::parse_f32(piece);
                if (!v) {
                    fail_line("invalid " + std::string(kAxes[c]) + " coordinate '" + std::string(piece) + "' on line " +
                              std::to_string(k) + " of the frame's atoms");
                }
                // As the structure readers refuse it.
                if (!std::isfinite(*v))
                    throw TrajError::parse(quor_core::non_finite_number_message(name, line_number, kAxes[c], piece));
                p[c] = *v;
            }
            coords.push_back(p);
        }
        counts.push_back(n);
    }

    // Only the first count is tested for 0: a later 0 differs from it and fails below. Counts of
    // 3, 3, 2 give "frame 2 ... (expected 3, found 2)", with frames numbered from 0.
    if (counts.empty() || counts[0] == 0) fail_file("no atoms found in XYZ");
    for (std::size_t f = 1; f < counts.size(); ++f) {
        if (counts[f] != counts[0]) {
            fail_file("frame " + std::to_string(f) + " atom count mismatch in XYZ (expected " +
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
    // The test keeps the unsigned subtraction from wrapping. With 5 frames and the cursor at 3, a
    // skip of 10 moves 2 and returns 2.
    const std::size_t remaining = cursor_ < n_frames_ ? n_frames_ - cursor_ : 0;
    const std::size_t skipped = std::min(n, remaining);
    cursor_ += skipped;
    return skipped;
}

std::size_t XyzTrajReader::read_chunk_selected(std::size_t max_frames, std::span<const std::uint32_t> indices,
                                               FrameChunkBuilder& out) {
    // The indices are checked before the copy is handed the cursor, so a refused selection leaves
    // the position as it was.
    const std::vector<std::size_t> sel = validate_and_materialize_selection(indices, n_atoms_);
    return text::copy_stored_frames(coords_, n_atoms_, n_frames_, {}, &sel, max_frames, cursor_, out);
}

}  // namespace quor_io
