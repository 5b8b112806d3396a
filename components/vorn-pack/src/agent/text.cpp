#include "text.hpp"
#include "quor_core/ascii_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vorn_pack::agent::text {

namespace {

bool is_space(std::uint32_t cp) {
    return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The code point starting at `at` and its length in bytes (1 for a malformed byte, which is
// never white space).
std::uint32_t decode(std::string_view s, std::size_t at, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[at]);
    const std::size_t n = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (n <= 1 || at + n > s.size()) {
        len = 1;
        return n == 1 ? b0 : 0xFFFD;
    }
    std::uint32_t cp = b0 & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
    len = n;
    return cp;
}


}  // namespace

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    std::size_t end = s.size();
    bool found = false;
    std::size_t last_end = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        const std::uint32_t cp = decode(s, i, len);
        if (!is_space(cp)) {
            if (!found) begin = i;
            found = true;
            last_end = i + len;
        }
        i += len;
    }
    if (!found) return s.substr(0, 0);
    end = last_end;
    return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string normalized_name(std::string_view s) {
    std::string out(trim(s));
    for (char& c : out) c = quor_core::ascii_lower(c);
    return out;
}

std::string without_space(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        const std::uint32_t cp = decode(s, i, len);
        if (!is_space(cp)) out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

std::string normalized_formula_key(std::string_view s) {
    std::string out = without_space(s);
    for (char& c : out) c = quor_core::ascii_lower(c);
    return out;
}

int read_whole_file(const char* path, std::string& out) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    std::size_t chunk = 4096;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && st.st_size > 0) chunk = static_cast<std::size_t>(st.st_size) + 1;
    out.clear();
    for (;;) {
        const std::size_t held = out.size();
        out.resize(held + chunk);
        const ssize_t n = ::read(fd, out.data() + held, chunk);
        if (n < 0) {
            const int error = errno;
            out.resize(held);
            if (error == EINTR) continue;
            ::close(fd);
            return error;
        }
        out.resize(held + static_cast<std::size_t>(n));
        // A regular file gives less than asked only at its end.
        if (n == 0 || (regular && static_cast<std::size_t>(n) < chunk)) break;
    }
    ::close(fd);
    return 0;
}

}  // namespace vorn_pack::agent::text
