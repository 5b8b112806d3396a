#include "text_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cwctype>
#include <locale.h>

namespace vorn_structure::textio {

namespace {

constexpr bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Decodes the character at byte i of valid UTF-8 text and advances i.
char32_t decode(std::string_view s, std::size_t& i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    const std::size_t len = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
    if (len == 1 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

// Byte length of a white-space character at the start of s, or 0.
std::size_t leading_space(std::string_view s) noexcept {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return is_unicode_space(b0) ? 1 : 0;
    std::size_t i = 0;
    const char32_t c = decode(s, i);
    return is_unicode_space(c) ? i : 0;
}

std::size_t trailing_space(std::string_view s) noexcept {
    if (s.empty()) return 0;
    const auto last = static_cast<unsigned char>(s.back());
    if (last < 0x80) return is_unicode_space(last) ? 1 : 0;
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    std::size_t i = start;
    const char32_t c = decode(s, i);
    return (i == s.size() && is_unicode_space(c)) ? s.size() - start : 0;
}

[[noreturn]] void throw_errno() { throw StructureError::io_errno(errno != 0 ? errno : EIO); }

}  // namespace

// ---- UTF-8 and white space ----

bool valid_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned char b0 = *p;
        if (b0 < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (!is_continuation(p[k])) return false;
        }
        p += len;
    }
    return true;
}

bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) noexcept {
    while (std::size_t n = leading_space(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

void split_words(std::string_view s, std::vector<std::string_view>& words) {
    words.clear();
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII fast path; other bytes go through the decoder.
        while (i < n) {
            const auto b = static_cast<unsigned char>(s[i]);
            if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
                ++i;
            } else if (b >= 0x80) {
                const std::size_t len = leading_space(s.substr(i));
                if (len == 0) break;
                i += len;
            } else {
                break;
            }
        }
        if (i >= n) break;
        const std::size_t start = i;
        while (i < n) {
            const auto b = static_cast<unsigned char>(s[i]);
            if (b == ' ' || (b >= 0x09 && b <= 0x0D)) break;
            if (b >= 0x80) {
                if (leading_space(s.substr(i)) != 0) break;
                decode(s, i);
            } else {
                ++i;
            }
        }
        words.push_back(s.substr(start, i - start));
    }
}

std::size_t char_count(std::string_view s) noexcept {
    std::size_t count = 0;
    for (char c : s) count += is_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
    return count;
}

std::string_view first_chars(std::string_view s, std::size_t n) noexcept {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) decode(s, i);
    return s.substr(0, i);
}

std::string_view first_bytes(std::string_view s, std::size_t n) noexcept {
    if (s.size() <= n) return s;
    while (n > 0 && is_continuation(static_cast<unsigned char>(s[n]))) --n;
    return s.substr(0, n);
}

char32_t first_char(std::string_view s) noexcept {
    std::size_t i = 0;
    return s.empty() ? U'\0' : decode(s, i);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string unicode_lower(std::string_view s) {
    static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
            ++i;
            continue;
        }
        const std::size_t start = i;
        const char32_t c = decode(s, i);
        if (utf8_locale != nullptr && c != 0xFFFD) {
            append_utf8_char(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale)));
        } else {
            out.append(s.substr(start, i - start));
        }
    }
    return out;
}

bool is_ascii_alnum(char32_t c) noexcept {
    return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

std::optional<std::string> path_extension(std::string_view path) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const auto slash = p.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

StructureError from_traj_error(const quor_core::TrajError& error) {
    using K = quor_core::TrajError::Kind;
    switch (error.kind()) {
        case K::Io: return StructureError::io(error.message(), error.io_code());
        case K::Parse: return StructureError::parse(error.message());
        default: return StructureError::invalid(error.message());
    }
}

// ---- input ----

LineInput::LineInput(const std::filesystem::path& path) : buffer_(std::size_t{1} << 20) {
    errno = 0;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw_errno();
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw StructureError::io_errno(EISDIR);
    }
}

LineInput::~LineInput() {
    if (fd_ >= 0) ::close(fd_);
}

bool LineInput::fill() {
    if (eof_) return false;
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    for (;;) {
        const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        if (got == 0) {
            eof_ = true;
            return false;
        }
        end_ += static_cast<std::size_t>(got);
        return true;
    }
}

bool LineInput::next_unchecked(std::string_view& line) {
    std::size_t scan = begin_;
    for (;;) {
        const char* start = buffer_.data() + scan;
        const void* nl = std::memchr(start, '\n', end_ - scan);
        if (nl != nullptr) {
            const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
            std::size_t len = stop - begin_;
            raw_length_ = len + 1;
            if (len > 0 && buffer_[begin_ + len - 1] == '\r') --len;
            line = std::string_view(buffer_.data() + begin_, len);
            begin_ = stop + 1;
            return true;
        }
        const std::size_t scanned = end_ - begin_;
        if (!fill()) {
            if (begin_ == end_) return false;
            // Last line without terminator.
            std::size_t len = end_ - begin_;
            raw_length_ = len;
            line = std::string_view(buffer_.data() + begin_, len);
            begin_ = end_;
            return true;
        }
        scan = begin_ + scanned;
    }
}

bool LineInput::next(std::string_view& line) {
    if (!next_unchecked(line)) return false;
    if (!valid_utf8(line)) {
        throw StructureError::io("stream did not contain valid UTF-8",
                                 std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return true;
}

// ---- output ----

OutputFile::OutputFile(const std::filesystem::path& path) {
    errno = 0;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw_errno();
    buffer_.reserve(kFlushSize + 4096);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) {
        try {
            flush();
        } catch (...) {
        }
        ::close(fd_);
    }
}

void OutputFile::flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t put = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            buffer_.clear();
            throw_errno();
        }
        done += static_cast<std::size_t>(put);
    }
    buffer_.clear();
}

void OutputFile::close() {
    flush();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_errno();
}

// ---- formatting ----

void append_spaces(std::string& out, std::size_t n) { out.append(n, ' '); }

void append_right(std::string& out, std::string_view text, std::size_t width) {
    const std::size_t n = char_count(text);
    if (n < width) out.append(width - n, ' ');
    out.append(text);
}

void append_left(std::string& out, std::string_view text, std::size_t width) {
    const std::size_t n = char_count(text);
    out.append(text);
    if (n < width) out.append(width - n, ' ');
}

void append_int(std::string& out, std::int64_t value, std::size_t width) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    append_right(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), width);
}

void append_uint(std::string& out, std::uint64_t value, std::size_t width) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    append_right(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), width);
}

void append_hex(std::string& out, std::uint64_t value, std::size_t width) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value, 16);
    for (char* p = buf; p < r.ptr; ++p) {
        if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
    }
    append_right(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), width);
}

void append_fixed(std::string& out, float value, int decimals, std::size_t width) {
    if (std::isnan(value)) {
        append_right(out, "NaN", width);
        return;
    }
    if (std::isinf(value)) {
        append_right(out, value < 0 ? "-inf" : "inf", width);
        return;
    }
    char buf[128];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::fixed, decimals);
    append_right(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), width);
}

std::string shortest_decimal(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[128];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, static_cast<std::size_t>(r.ptr - buf));
}

// ---- cells ----

namespace {

float norm(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

float angle_degrees(const Vec3& u, const Vec3& v) {
    const float nu = norm(u);
    const float nv = norm(v);
    if (nu <= 1e-8f || nv <= 1e-8f) return 90.0f;
    float c = (u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) / (nu * nv);
    c = std::clamp(c, -1.0f, 1.0f);
    return std::acos(c) * 57.29578f;
}

}  // namespace

CellParameters cell_parameters(const Mat3& rows) {
    CellParameters p;
    p.a = norm(rows[0]);
    p.b = norm(rows[1]);
    p.c = norm(rows[2]);
    p.alpha = angle_degrees(rows[1], rows[2]);
    p.beta = angle_degrees(rows[0], rows[2]);
    p.gamma = angle_degrees(rows[0], rows[1]);
    return p;
}

Mat3 cryst1_rows(const PackOutput& record, float margin) {
    if (record.box) return *record.box;
    Mat3 m{};
    for (int k = 0; k < 3; ++k) m[k][k] = record.box_lengths[k] + margin;
    return m;
}

bool has_off_diagonal(const Mat3& m, float tolerance) noexcept {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            if (r != c && std::fabs(m[r][c]) > tolerance) return true;
        }
    }
    return false;
}

Mat3 gromacs_box(const PackOutput& record, float scale, float margin) {
    Mat3 m{};
    if (record.box && has_off_diagonal(*record.box)) {
        m = *record.box;
    } else if (record.box) {
        for (int k = 0; k < 3; ++k) m[k][k] = (*record.box)[k][k] + margin;
    } else {
        for (int k = 0; k < 3; ++k) m[k][k] = record.box_lengths[k] + margin;
    }
    for (auto& row : m) {
        for (float& v : row) v *= scale;
    }
    return m;
}

}  // namespace vorn_structure::textio
