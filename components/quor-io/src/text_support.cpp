/*
 * Shared groundwork for text trajectory formats: picking values out of title and box lines,
 * turning nanometres into the ångströms frames are held in, and checking, formatting and buffering
 * output. Reading goes from parsed words through a finite-number check into a chunk builder,
 * either frame by frame or from models already held in memory. For writing, field widths are
 * checked apart from the formatting, because the formatting pads short text but does not cut long
 * text. Written text collects in the writer's buffer and reaches the descriptor when the buffer is
 * full, on flush, or at destruction.
 */
#include "text_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "format_support.hpp"
#include "quor_core/error.hpp"

namespace quor_io::text {

using quor_core::TrajError;

// Takes the word after the first "t=", with or without blanks between them: "water t= 10.5 step=
// 7" gives 10.5. No "t=" or a word that is not a number gives nullopt rather than an error, since
// a title is free text.
std::optional<float> time_after_t_equals(std::string_view title) noexcept {
    const std::size_t at = title.find("t=");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = quor_core::trim_white_space_start(title.substr(at + 2));
    std::size_t end = 0;
    while (end < rest.size() && quor_core::white_space_length(rest, end) == 0) ++end;
    return quor_core::parse_f32(rest.substr(0, end));
}

// Works as the time lookup does, but parses a 64-bit integer, so large step numbers keep every
// digit, which a float would not.
std::optional<std::int64_t> step_after_step_equals(std::string_view title) noexcept {
    const std::size_t at = title.find("step=");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = quor_core::trim_white_space_start(title.substr(at + 5));
    std::size_t end = 0;
    while (end < rest.size() && quor_core::white_space_length(rest, end) == 0) ++end;
    return quor_core::parse_i64(rest.substr(0, end));
}

// ---------------------------------------------------------------------------------------------
// Frames and boxes

void append_text_frame(const TextFrame& frame, std::size_t n_atoms, std::string_view format,
                       quor_core::FrameChunkBuilder& out) {
    // Checked before start_frame, so a frame of another size throws without having opened a frame
    // in the chunk.
    if (frame.positions.size() != n_atoms) {
        throw TrajError::mismatch(std::string(format) + " frame atom count " + std::to_string(frame.positions.size()) +
                                  " does not match first frame " + std::to_string(n_atoms));
    }
    auto rows = out.start_frame(out.include_box ? frame.box : quor_core::FrameBox::none(),
                                out.include_time ? frame.time : std::nullopt);
    if (frame.step) out.set_frame_step(*frame.step);
    for (std::size_t i = 0; i < n_atoms; ++i) {
        const quor_core::Row3& p = frame.positions[i];
        rows[i] = {p[0], p[1], p[2], 1.0f};
    }
    // The span only views the frame's own velocities. The extras call is made even when there are
    // none, which records their absence for this frame.
    std::optional<std::span<const quor_core::Row3>> vel;
    if (frame.velocities && out.include_velocities) vel = std::span<const quor_core::Row3>(*frame.velocities);
    out.set_frame_extras(vel, std::nullopt, std::nullopt);
}

// The check covers the converted value, as a finite input can overflow: 1e38 nm is a valid float,
// but ten times that is not. The error quotes the text as it stood in the file.
float finite_nm(float value, std::string_view text, std::string_view field, const NumberSite& site) {
    const auto converted = quor_core::finite_after_conversion(value, detail::kNmToAngstrom);
    if (!converted) throw TrajError::parse(quor_core::non_finite_number_message(site.path, site.line, field, text));
    return *converted;
}

// Returns nullopt for a blank line, and a box in ångströms for three or nine values. Nine values
// come diagonal first: "3 4 5 0 0 1 0 1 1" gives the rows (3,0,0), (1,4,0), (1,1,5) before the
// conversion, which multiplies each by ten.
std::optional<quor_core::FrameBox> parse_box_line(std::string_view line, std::string_view format,
                                                  std::string_view count_error, const NumberSite& site) {
    using quor_core::FrameBox;
    float v[9] = {};
    std::size_t count = 0;
    quor_core::WordCursor words(line);
    std::string_view word;
    while (words.next(word)) {
        const auto x = quor_core::parse_f32(word);
        if (!x) throw TrajError::parse("invalid " + std::string(format) + " box value '" + std::string(word) + "'");
        // Words past the ninth are still parsed and counted but not stored, so ten values end in
        // the count error and do not overrun v.
        if (count < 9) v[count] = finite_nm(*x, word, "box", site);
        ++count;
    }
    switch (count) {
        case 0:
            return std::nullopt;
        case 3:
            return FrameBox::orthorhombic(v[0], v[1], v[2]);
        case 9:
            return FrameBox::triclinic({{{v[0], v[3], v[4]}, {v[5], v[1], v[6]}, {v[7], v[8], v[2]}}});
        default:
            throw TrajError::parse(std::string(count_error));
    }
}

namespace {

// "{format} {what} '{v}'{whose} exceeds fixed-column width", or "is not a finite number".
[[noreturn]] void refuse_field(std::string_view format, std::string_view what, float v, std::string_view whose) {
    // v is already in the unit that would be written, so the message shows the file's number, not
    // the one held in memory.
    throw TrajError::invalid(std::string(format) + " " + std::string(what) + " '" + std::to_string(v) + "'" +
                             std::string(whose) +
                             (std::isfinite(v) ? " exceeds fixed-column width" : " is not a finite number"));
}

}  // namespace

// Throws at the first value that does not fit its column and writes nothing itself, so calling it
// before a frame's first put keeps a refused frame from being left half written.
void check_fixed_fields(std::string_view format, std::span<const quor_core::Row3> positions,
                        std::optional<std::span<const quor_core::Row3>> velocities, const quor_core::FrameBox& box,
                        FixedField position, FixedField velocity, FixedField cell) {
    static constexpr std::string_view kAxes[3] = {"x ", "y ", "z "};
    auto check = [&](std::span<const quor_core::Row3> rows, FixedField field, std::string_view what) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            for (int k = 0; k < 3; ++k) {
                const float v = rows[i][k] * detail::kAngstromToNm;
                // Sign and point count towards the width: with 3 decimals in 8 characters 9999.999
                // just fits, while -9999.999 needs nine.
                if (!quor_core::fits_fixed_field(v, field.decimals, field.width))
                    refuse_field(format, std::string(kAxes[k]) + std::string(what), v, " of atom " + std::to_string(i + 1));
            }
    };
    check(positions, position, "coordinate");
    if (velocities) check(*velocities, velocity, "velocity");
    // Three lengths or nine matrix elements; a box of another kind leaves this empty and nothing
    // is checked.
    std::vector<float> values;
    if (box.kind == quor_core::FrameBox::Kind::Orthorhombic) values.assign(box.lengths.begin(), box.lengths.end());
    if (box.kind == quor_core::FrameBox::Kind::Triclinic)
        for (const auto& row : box.matrix) values.insert(values.end(), row.begin(), row.end());
    for (const float v : values)
        if (!quor_core::fits_fixed_field(v * detail::kAngstromToNm, cell.decimals, cell.width))
            refuse_field(format, "box value", v * detail::kAngstromToNm, "");
}

bool off_diagonal_negligible(const quor_core::Mat3f& m) noexcept {
    const float off[6] = {m[0][1], m[0][2], m[1][0], m[1][2], m[2][0], m[2][1]};
    for (float v : off) {
        // Written as a negated comparison so that NaN, which compares false with everything,
        // counts as not negligible.
        if (!(std::fabs(v) <= 1e-6f)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Writing

TextWriter::TextWriter(const std::filesystem::path& path) : path_(path.string()) {
    // A signal can interrupt open before it finishes, so EINTR means try again. An existing file
    // is emptied here, before anything is put.
    do {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw detail::file_error(errno, path_);
}

// A destructor must not throw, so a failed last write is swallowed here. Callers that need to know
// call flush() first.
TextWriter::~TextWriter() {
    if (fd_ < 0) return;
    try {
        drain();
    } catch (...) {
        // Output that cannot be written when the writer goes away is lost; flush() reports it.
    }
    ::close(fd_);
}

// write may take fewer bytes than offered, so it loops until all are out. If 60 of 100 bytes go
// out and the next call fails, the other 40 move to the front and len_ becomes 40, so a retry
// neither repeats nor skips bytes.
void TextWriter::drain() {
    std::size_t done = 0;
    while (done < len_) {
        const ssize_t put = ::write(fd_, buf_.data() + done, len_ - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            // Keep what was not written so a later flush can try again.
            std::memmove(buf_.data(), buf_.data() + done, len_ - done);
            len_ -= done;
            throw detail::file_error(err, path_);
        }
        done += static_cast<std::size_t>(put);
    }
    len_ = 0;
}

void TextWriter::flush() { drain(); }

void TextWriter::put(std::string_view s) {
    while (!s.empty()) {
        // Draining must come before n is worked out: with a full buffer n would be 0 and the loop
        // would never end. Text longer than the buffer passes through in pieces.
        if (len_ == buf_.size()) drain();
        const std::size_t n = std::min(s.size(), buf_.size() - len_);
        std::memcpy(buf_.data() + len_, s.data(), n);
        len_ += n;
        s.remove_prefix(n);
    }
}

// Text wider than the column is written whole and shifts what follows it on the line.
void TextWriter::put_right(std::string_view s, std::size_t width) {
    for (std::size_t k = s.size(); k < width; ++k) put(' ');
    put(s);
}

void TextWriter::put_left(std::string_view s, std::size_t width) {
    put(s);
    for (std::size_t k = s.size(); k < width; ++k) put(' ');
}

void TextWriter::put_uint(std::uint64_t v, std::size_t width) {
    // The largest 64-bit value has 20 digits, so the conversion always fits.
    char tmp[24];
    const auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
    put_right(std::string_view(tmp, static_cast<std::size_t>(res.ptr - tmp)), width);
}

void TextWriter::put_fixed(float v, int decimals, std::size_t width) {
    // The widest float in fixed notation is 39 integer digits plus sign, point and decimals.
    char tmp[96];
    // to_chars ignores the locale, so the decimal point is always a dot, and it adds no
    // terminating zero, hence the length taken from res.ptr.
    const auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, decimals);
    put_right(std::string_view(tmp, static_cast<std::size_t>(res.ptr - tmp)), width);
}

// ---------------------------------------------------------------------------------------------
// Frames held in memory

std::size_t copy_stored_frames(std::span<const quor_core::Row3> coords, std::size_t n_atoms,
                               std::size_t n_frames, std::span<const quor_core::FrameBox> boxes,
                               const std::vector<std::size_t>* selection, std::size_t max_frames,
                               std::size_t& cursor, quor_core::FrameChunkBuilder& out) {
    // A request for 0 frames is served as one, so a return of 0 means that the stored frames are
    // used up.
    const std::size_t n = max_frames == 0 ? 1 : max_frames;
    const std::size_t rows_per_frame = selection ? selection->size() : n_atoms;
    out.reset(rows_per_frame, n);
    std::size_t appended = 0;
    while (appended < n && cursor < n_frames) {
        auto rows =
            out.start_frame(boxes.empty() ? quor_core::FrameBox::none() : boxes[cursor], std::nullopt);
        // Frames lie back to back: with 3 atoms each, the frame at cursor 2 starts at row 6.
        const quor_core::Row3* src = coords.data() + cursor * n_atoms;
        if (selection) {
            for (std::size_t j = 0; j < rows_per_frame; ++j) {
                // Selection entries count from the frame's first atom and are not checked here, so
                // they must already be below n_atoms. Rows come out in selection order.
                const quor_core::Row3& p = src[(*selection)[j]];
                rows[j] = {p[0], p[1], p[2], 1.0f};
            }
        } else {
            for (std::size_t i = 0; i < n_atoms; ++i) rows[i] = {src[i][0], src[i][1], src[i][2], 1.0f};
        }
        // These formats have no velocities, forces or lambda: say so, so that a consumer wanting
        // them gets none instead of a chunk that fails its checks.
        out.set_frame_extras(std::nullopt, std::nullopt, std::nullopt);
        // The cursor belongs to the caller and carries over between calls: five frames read two at
        // a time return 2, 2, 1, then 0.
        ++cursor;
        ++appended;
    }
    return appended;
}

}  // namespace quor_io::text
