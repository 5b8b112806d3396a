#include "text_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "quor_core/error.hpp"

namespace quor_io::text {

using quor_core::TrajError;

// ---------------------------------------------------------------------------------------------
// Reading

LineReader::LineReader(const std::filesystem::path& path) {
    do {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw TrajError::io_errno(errno);
}

LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

LineReader::LineReader(LineReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pos_(other.pos_), len_(other.len_), buf_(other.buf_) {}

LineReader& LineReader::operator=(LineReader&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        pos_ = other.pos_;
        len_ = other.len_;
        buf_ = other.buf_;
    }
    return *this;
}

bool LineReader::refill() {
    pos_ = len_ = 0;
    for (;;) {
        const ssize_t got = ::read(fd_, buf_.data(), buf_.size());
        if (got >= 0) {
            len_ = static_cast<std::size_t>(got);
            return got > 0;
        }
        if (errno != EINTR) throw TrajError::io_errno(errno);
    }
}

bool LineReader::read_line(std::string& line) {
    line.clear();
    for (;;) {
        if (pos_ == len_ && !refill()) break;
        const char* start = buf_.data() + pos_;
        const std::size_t avail = len_ - pos_;
        const void* nl = std::memchr(start, '\n', avail);
        if (nl) {
            const std::size_t take = static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
            line.append(start, take);
            pos_ += take;
            break;
        }
        line.append(start, avail);
        pos_ = len_;
    }
    if (line.empty()) return false;
    if (!is_valid_utf8(line)) {
        throw TrajError::io("stream did not contain valid UTF-8",
                            std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return true;
}

void strip_all_eol(std::string& line) {
    std::size_t n = line.size();
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
    line.resize(n);
}

void strip_one_eol(std::string& line) {
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
}

bool is_valid_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        // ASCII fast path, eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ULL) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t n;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t k = 2; k < n; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
        }
        p += n;
    }
    return true;
}

std::size_t whitespace_len(std::string_view s, std::size_t i) noexcept {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
    const std::size_t left = s.size() - i;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (c == 0xC2 && left >= 2) return (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;  // NEL, NBSP
    if (left < 3) return 0;
    if (c == 0xE1) return (at(1) == 0x9A && at(2) == 0x80) ? 3 : 0;  // U+1680
    if (c == 0xE2) {
        if (at(1) == 0x80) {
            const unsigned char d = at(2);
            // U+2000..U+200A, U+2028, U+2029, U+202F
            return ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) ? 3 : 0;
        }
        return (at(1) == 0x81 && at(2) == 0x9F) ? 3 : 0;  // U+205F
    }
    if (c == 0xE3) return (at(1) == 0x80 && at(2) == 0x80) ? 3 : 0;  // U+3000
    return 0;
}

std::string_view trim_start(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t w = whitespace_len(s, i);
        if (w == 0) break;
        i += w;
    }
    return s.substr(i);
}

std::string_view trim(std::string_view s) noexcept {
    s = trim_start(s);
    std::size_t end = s.size();
    while (end > 0) {
        // Start of the last character before `end`.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        const std::size_t w = whitespace_len(s.substr(0, end), start);
        if (w == 0 || start + w != end) break;
        end = start;
    }
    return s.substr(0, end);
}

bool Fields::next(std::string_view& field) noexcept {
    while (pos_ < s_.size()) {
        const std::size_t w = whitespace_len(s_, pos_);
        if (w == 0) break;
        pos_ += w;
    }
    if (pos_ >= s_.size()) return false;
    const std::size_t begin = pos_;
    while (pos_ < s_.size() && whitespace_len(s_, pos_) == 0) ++pos_;
    field = s_.substr(begin, pos_ - begin);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Numbers

namespace {

bool iequals_ascii(std::string_view a, std::string_view lower) noexcept {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<float> parse_f32(std::string_view s) noexcept {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    if (!is_digit(s[0]) && s[0] != '.') {
        float special;
        if (iequals_ascii(s, "inf") || iequals_ascii(s, "infinity")) {
            special = std::numeric_limits<float>::infinity();
        } else if (iequals_ascii(s, "nan")) {
            special = std::numeric_limits<float>::quiet_NaN();
        } else {
            return std::nullopt;
        }
        return neg ? -special : special;
    }

    // Check the grammar first: digits, optional fraction, optional exponent, nothing else.
    const std::size_t n = s.size();
    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < n && is_digit(s[i])) ++i, ++int_digits;
    const std::size_t int_end = i;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && is_digit(s[i])) ++i, ++frac_digits;
    }
    const std::size_t mantissa_end = i;
    if (int_digits + frac_digits == 0) return std::nullopt;
    std::int64_t exponent = 0;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_neg = false;
        if (i < n && (s[i] == '+' || s[i] == '-')) exp_neg = s[i++] == '-';
        if (i >= n || !is_digit(s[i])) return std::nullopt;
        while (i < n && is_digit(s[i])) {
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
            ++i;
        }
        if (exp_neg) exponent = -exponent;
    }
    if (i != n) return std::nullopt;

    float value = 0.0f;
    const auto res = std::from_chars(s.data(), s.data() + n, value, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
        // Decide between overflow and underflow from the decimal magnitude of the first
        // significant digit.
        std::int64_t magnitude = 0;
        bool found = false;
        for (std::size_t k = 0; k < int_end; ++k) {
            if (s[k] != '0') {
                magnitude = static_cast<std::int64_t>(int_end - k) - 1;
                found = true;
                break;
            }
        }
        if (!found) {
            for (std::size_t k = int_end + 1; k < mantissa_end; ++k) {
                if (s[k] != '0') {
                    magnitude = -static_cast<std::int64_t>(k - int_end);
                    found = true;
                    break;
                }
            }
        }
        value = (found && magnitude + exponent >= 0) ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (res.ec != std::errc() || res.ptr != s.data() + n) {
        return std::nullopt;
    }
    return neg ? -value : value;
}

std::optional<std::uint64_t> parse_count(std::string_view s) noexcept {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<float> time_after_t_equals(std::string_view title) noexcept {
    const std::size_t at = title.find("t=");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = trim_start(title.substr(at + 2));
    std::size_t end = 0;
    while (end < rest.size() && whitespace_len(rest, end) == 0) ++end;
    return parse_f32(rest.substr(0, end));
}

// ---------------------------------------------------------------------------------------------
// Writing

TextWriter::TextWriter(const std::filesystem::path& path) {
    do {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw TrajError::io_errno(errno);
}

TextWriter::~TextWriter() {
    if (fd_ < 0) return;
    try {
        drain();
    } catch (...) {
        // Output that cannot be written when the writer goes away is lost; flush() reports it.
    }
    ::close(fd_);
}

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
            throw TrajError::io_errno(err);
        }
        done += static_cast<std::size_t>(put);
    }
    len_ = 0;
}

void TextWriter::flush() { drain(); }

void TextWriter::put(std::string_view s) {
    while (!s.empty()) {
        if (len_ == buf_.size()) drain();
        const std::size_t n = std::min(s.size(), buf_.size() - len_);
        std::memcpy(buf_.data() + len_, s.data(), n);
        len_ += n;
        s.remove_prefix(n);
    }
}

void TextWriter::put_right(std::string_view s, std::size_t width) {
    for (std::size_t k = s.size(); k < width; ++k) put(' ');
    put(s);
}

void TextWriter::put_left(std::string_view s, std::size_t width) {
    put(s);
    for (std::size_t k = s.size(); k < width; ++k) put(' ');
}

void TextWriter::put_uint(std::uint64_t v, std::size_t width) {
    char tmp[24];
    const auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
    put_right(std::string_view(tmp, static_cast<std::size_t>(res.ptr - tmp)), width);
}

void TextWriter::put_fixed(float v, int decimals, std::size_t width) {
    // The widest float in fixed notation is 39 integer digits plus sign, point and decimals.
    char tmp[96];
    const auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, decimals);
    put_right(std::string_view(tmp, static_cast<std::size_t>(res.ptr - tmp)), width);
}

// ---------------------------------------------------------------------------------------------
// Frames held in memory

std::size_t copy_stored_frames(std::span<const quor_core::Row3> coords, std::size_t n_atoms,
                               std::size_t n_frames, std::span<const quor_core::FrameBox> boxes,
                               const std::vector<std::size_t>* selection, std::size_t max_frames,
                               std::size_t& cursor, quor_core::FrameChunkBuilder& out) {
    const std::size_t n = max_frames == 0 ? 1 : max_frames;
    const std::size_t rows_per_frame = selection ? selection->size() : n_atoms;
    out.reset(rows_per_frame, n);
    std::size_t appended = 0;
    while (appended < n && cursor < n_frames) {
        auto rows =
            out.start_frame(boxes.empty() ? quor_core::FrameBox::none() : boxes[cursor], std::nullopt);
        const quor_core::Row3* src = coords.data() + cursor * n_atoms;
        if (selection) {
            for (std::size_t j = 0; j < rows_per_frame; ++j) {
                const quor_core::Row3& p = src[(*selection)[j]];
                rows[j] = {p[0], p[1], p[2], 1.0f};
            }
        } else {
            for (std::size_t i = 0; i < n_atoms; ++i) rows[i] = {src[i][0], src[i][1], src[i][2], 1.0f};
        }
        // These formats have no velocities, forces or lambda: say so, so that a consumer wanting
        // them gets none instead of a chunk that fails its checks.
        out.set_frame_extras(std::nullopt, std::nullopt, std::nullopt);
        ++cursor;
        ++appended;
    }
    return appended;
}

}  // namespace quor_io::text
